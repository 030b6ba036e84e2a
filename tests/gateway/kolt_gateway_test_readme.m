function kolt_gateway_test_readme()
% The README's Octave set-up lines, run as written (with this build's module
% folder for build/release/mex/octave), reach the module: the help file in
% matlab/ never hides it, whichever of the two folders comes first.  Without
% a module, the call says how to build one.
  source = getenv('KOLT_SOURCE_DIR');
  readme = fileread(fullfile(source, 'README.md'));
  lines = regexp(readme, '\n(addpath\(''build/release/mex/octave''\)[^\n]*)', 'tokens', 'once');
  if isempty(lines)
    error('kolt_test:readme', 'README.md has no line starting addpath(''build/release/mex/octave'')');
  end
  setup = strrep(lines{1}, 'build/release/mex/octave', getenv('KOLT_MEX_DIR'));
  swapped = sprintf('addpath(''matlab''); addpath(''%s'');', getenv('KOLT_MEX_DIR'));

  args = kolt_test_args(kolt_test_params(kolt_test_image(20, 22, 4), 8));
  expected = kolt_test_reference(args);
  saved = path();
  back = pwd();
  cleanup = onCleanup(@() restore(saved, back));
  cd(source);
  % label, lines run, whether the module is reached
  cases = {
    'the README''s lines',    setup,                true
    'the module folder last', swapped,              true
    'no module',              'addpath(''matlab'');', false
  };
  for k = 1:size(cases, 1)
    [label, commands, reached] = cases{k, :};
    path(saved);
    eval(commands);
    if reached
      % Twice: the first call may go through the help file, the second must not.
      for call = 1:2
        kolt_assert_bits_equal(kolt_thr_double(args{:}), expected, sprintf('%s, call %d', label, call));
      end
      if exist('kolt_thr_double', 'file') ~= 3
        error('kolt_test:readme', '%s: kolt_thr_double is %s after a call, not the module', label, ...
              which('kolt_thr_double'));
      end
      est = kolt_denoise(uint8(255 * kolt_test_image(24, 24, 1)), 25);
      if ~isa(est, 'uint8') || ~isequal(size(est), [24 24])
        error('kolt_test:readme', '%s: kolt_denoise gave no 24 x 24 uint8 image', label);
      end
    else
      try
        kolt_thr_double(args{:});
        error('kolt_test:readme', '%s: the call succeeded without a module', label);
      catch err
        if ~strcmp(err.identifier, 'kolt_thr_double:notBuilt')
          error('kolt_test:readme', '%s: expected kolt_thr_double:notBuilt, got %s: %s', label, ...
                err.identifier, err.message);
        end
      end
    end
  end
end

function restore(saved, back)
  path(saved);
  cd(back);
end
