function kolt_gateway_test_entries()
% The MEX entries behind kolt_denoise and kolt_denoise_frames, called
% directly: both read SIGMA, PROFILE and the name-value cells through the same
% code, so a bad one gets its message from either entry, names are taken in
% any letter case, and a stack of one frame gets the single-image bits.
  grey = kolt_test_image(24, 28, 1);
  rgb = cat(3, grey, 1 - grey, 0.5 * grey);
  frames = cat(3, grey, grey(:, end:-1:1));
  single_ = @(varargin) kolt_denoise_mex(varargin{:});
  stack = @(varargin) kolt_denoise_frames_mex(varargin{:});
  poisson = @(varargin) kolt_denoise_mex(varargin{:}, [0.01 0.0001]);
  cellRule = 'parameter names and values must be cell arrays of the same length';
  textRule = 'parameter names and values must be character vectors';

  % entry, Z, SIGMA, PROFILE, names, values, identifier, the whole message
  bad = {
    single_, grey, 'a', 'default', {}, {}, 'badArgument', 'SIGMA must be a real double scalar, or [] to estimate it'
    single_, grey, [0.1 0.1 0.1], 'default', {}, {}, 'badArgument', 'SIGMA must be a real double scalar, or [] to estimate it'
    single_, rgb, [0.1 0.1], 'default', {}, {}, 'badArgument', ...
      'SIGMA must be a real double scalar or 3-vector (R, G, B), or [] to estimate it'
    single_, grey, complex(0.1, 1), 'default', {}, {}, 'badArgument', 'SIGMA must be a real double scalar, or [] to estimate it'
    stack, frames, single(0.1), 'default', {}, {}, 'badArgument', ...
      'SIGMA must be a real double scalar (or 3-vector for RGB), or [] to estimate it'
    single_, grey, 0.1, 5, {}, {}, 'badArgument', 'PROFILE must be a character vector'
    stack, frames, 0.1, {'default'}, {}, {}, 'badArgument', 'PROFILE must be a character vector'
    single_, grey, 0.1, 'default', {'searchRadius'}, {}, 'badArgument', cellRule
    stack, frames, 0.1, 'default', 'searchRadius', {'5'}, 'badArgument', cellRule
    single_, grey, 0.1, 'default', {1}, {'5'}, 'badArgument', textRule
    stack, frames, 0.1, 'default', {'searchRadius'}, {5}, 'badArgument', textRule
    poisson, grey, [], 'default', {'searchRadius'}, {5}, 'badArgument', textRule
    single_, zeros(16), [], 'default', {}, {}, 'noNoise', 'Z shows no measurable noise (estimated sigma 0); give SIGMA'
    stack, zeros(16, 16, 2), [], 'default', {}, {}, 'noNoise', 'Z shows no measurable noise (estimated sigma 0); give SIGMA'
  };
  for k = 1:size(bad, 1)
    try
      bad{k, 1}(bad{k, 2:6});
      error('kolt_test:entries', 'bad call %d was accepted', k);
    catch err
      % Octave puts the entry's name before the message.
      message = regexprep(err.message, '^kolt_denoise(_frames)?_mex: ', '');
      if ~strcmp(err.identifier, ['kolt_denoise:' bad{k, 7}]) || ~strcmp(message, bad{k, 8})
        error('kolt_test:entries', 'bad call %d: "%s" (%s)', k, err.message, err.identifier);
      end
    end
  end

  % Names in any case; the levels used come back as a row.
  [given, used] = kolt_denoise_mex(rgb, [0.1 0.08 0.12], 'default', {'SEARCHRADIUS', 'stages'}, {'6', '1'});
  if ~isequal(given, kolt_denoise_mex(rgb, [0.1 0.08 0.12], 'default', {'searchRadius', 'STAGES'}, {'6', '1'})) || ...
     ~isequal(used, [0.1 0.08 0.12])
    error('kolt_test:entries', 'names in another letter case changed the result, or the levels came back as %s', ...
          mat2str(used));
  end
  [one, used] = kolt_denoise_frames_mex(grey, 0.1, 'fast', {'TemporalRadius', 'searchradius'}, {'2', '6'});
  if ~isequal(one, kolt_denoise_mex(grey, 0.1, 'fast', {'searchRadius'}, {'6'})) || ~isequal(used, 0.1)
    error('kolt_test:entries', 'one frame differs from the single-image entry');
  end
  [~, estimated] = kolt_denoise_frames_mex(cat(4, rgb, rgb), [], 'fast', {}, {});
  if ~isequal(size(estimated), [1 3]) || ~all(estimated > 0)
    error('kolt_test:entries', 'estimated colour levels came back as %s', mat2str(estimated));
  end
end
