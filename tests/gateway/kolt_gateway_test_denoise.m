function kolt_gateway_test_denoise()
% kolt_denoise gives the bits of 'kolt denoise' for the same image and options,
% the same bits for every thread count, and clear errors for bad calls.
  % matlab/ goes last: its kolt_thr_double.m holds only help text.
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'), '-end');
  cli = getenv('KOLT_CLI');
  [work, cleanup] = kolt_test_folder(); %#ok<ASGLU>

  % 8-bit values, so that the file the tool reads holds exactly this image.
  samples = uint8(round(255 * min(max(kolt_test_image(48, 56, 4), 0), 1)));
  noisy = double(samples) / 255;
  input = fullfile(work, 'noisy.pgm');
  writePgm(input, samples);

  cases = {
    {}, '';
    {'profile', 'fast', 'searchRadius', 6}, '--profile fast --set searchRadius=6';
    {'profile', 'dct', 'kaiserBeta', 3.5, 'refStep', 2}, '--profile dct --set kaiserBeta=3.5 --set refStep=2';
    {'exact', true}, '--exact';
    {'exact', 1, 'profile', 'fast'}, '--profile fast --set exact=1';
  };
  for k = 1:size(cases, 1)
    options = cases{k, 1};
    output = fullfile(work, sprintf('out%d.pgm', k));
    command = sprintf('"%s" denoise "%s" "%s" --sigma 20 %s', cli, input, output, cases{k, 2});
    [status, text] = system(command);
    if status ~= 0
      error('kolt_test:denoise', '%s failed: %s', command, text);
    end
    fromCli = readPgm(output);
    % The tool reads integer samples, so it undoes the clipping's bias.
    options = [options, {'clipCorrection', 1}];
    est = kolt_denoise(noisy, 20, options{:});
    % The tool writes 8-bit samples: clipped to 0..1, rounded half up.
    quantised = uint8(floor(min(max(est, 0), 1) * 255 + 0.5));
    if ~isequal(size(est), size(noisy)) || ~isequal(quantised, fromCli)
      error('kolt_test:denoise', 'kolt_denoise and the command line differ for options %s', cases{k, 2});
    end
    one = kolt_denoise(noisy, 20, options{:}, 'threads', 1);
    four = kolt_denoise(noisy, 20, options{:}, 'threads', 4);
    kolt_assert_bits_equal(one, est, 'one thread against all cores');
    kolt_assert_bits_equal(four, est, 'four threads against all cores');
  end

  % Integer images on their full range, as the image functions read them;
  % the result comes back in the class given, rounded and saturated.
  asDouble = noisy;
  classes = {
    'uint8',  @(x) uint8(round(255 * x)),            @(y) uint8(round(255 * y));
    'uint16', @(x) uint16(round(65535 * x)),         @(y) uint16(round(65535 * y));
    'int16',  @(x) int16(round(65535 * x - 32768)),  @(y) int16(round(65535 * y - 32768));
    'single', @(x) single(x),                        @(y) single(y);
  };
  for k = 1:size(classes, 1)
    [kind, toClass, fromDouble] = classes{k, :};
    z = toClass(asDouble);
    switch kind
      case 'uint8', onUnit = double(z) / 255;
      case 'uint16', onUnit = double(z) / 65535;
      case 'int16', onUnit = (double(z) + 32768) / 65535;
      case 'single', onUnit = double(z);
    end
    est = kolt_denoise(z, 20);
    if ~strcmp(class(est), kind) || ~isequal(size(est), size(z))
      error('kolt_test:denoise', '%s image came back as %s of size %s', kind, class(est), mat2str(size(est)));
    end
    % Integer images have their clipping's bias undone, as 'clipCorrection', 1 asks.
    extra = {'clipCorrection', 1};
    if strcmp(kind, 'single')
      extra = {};
    end
    if ~isequal(est, fromDouble(kolt_denoise(onUnit, 20, extra{:})))
      error('kolt_test:denoise', 'the %s image is not denoised on its full range', kind);
    end
  end

  % sigma left out or []: the estimate, which comes back as the second output.
  [est, sigma] = kolt_denoise(noisy);
  [estEmpty, sigmaEmpty] = kolt_denoise(noisy, []);
  if ~(sigma > 10 && sigma < 30) || sigmaEmpty ~= sigma
    error('kolt_test:denoise', 'estimated sigma %g (and %g with []) for noise of 20', sigma, sigmaEmpty);
  end
  kolt_assert_bits_equal(est, kolt_denoise(noisy, sigma), 'the estimated sigma is the one used');
  kolt_assert_bits_equal(estEmpty, est, 'sigma [] against sigma left out');
  [~, given] = kolt_denoise(noisy, 20);
  if given ~= 20
    error('kolt_test:denoise', 'a given sigma of 20 came back as %.17g', given);
  end

  % Option names in any letter case, values as numbers, text or logicals.
  kolt_assert_bits_equal(kolt_denoise(noisy, 20, 'PROFILE', 'fast', 'SearchRadius', 6), ...
                         kolt_denoise(noisy, 20, 'profile', 'fast', 'searchRadius', 6), 'option names in capitals');
  exact = kolt_denoise(noisy, 20, 'exact', 'true');
  kolt_assert_bits_equal(kolt_denoise(noisy, 20, 'Exact', true), exact, 'a logical option value');
  kolt_assert_bits_equal(kolt_denoise(noisy, 20, 'EXACT', 1), exact, 'a numeric option value for a logical');
  kolt_assert_bits_equal(kolt_denoise(noisy, 20, 'exact', false), kolt_denoise(noisy, 20), 'exact false');
  % Every 0/1 setting takes a logical.
  for value = [false true]
    kolt_assert_bits_equal(kolt_denoise(noisy, 20, 'clipCorrection', value), ...
                           kolt_denoise(noisy, 20, 'clipCorrection', double(value)), ...
                           sprintf('clipCorrection %d as a logical', value));
  end

  % Values on the wrong scale are denoised, with a warning that says why.
  warned = {
    {noisy * 255, 20}, 'kolt_denoise:imageScale';
    {single(noisy * 255), 20}, 'kolt_denoise:imageScale';
    {noisy, 0.08}, 'kolt_denoise:sigmaScale';
  };
  for k = 1:size(warned, 1)
    lastwarn('');
    kolt_denoise(warned{k, 1}{:});
    [~, id] = lastwarn();
    if ~strcmp(id, warned{k, 2})
      error('kolt_test:denoise', 'warning %s expected, got ''%s''', warned{k, 2}, id);
    end
  end
  lastwarn('');
  kolt_denoise(noisy, 20);
  kolt_denoise(uint8(255 * noisy), 20);
  [~, id] = lastwarn();
  if ~isempty(id)
    error('kolt_test:denoise', 'a 0..1 image with sigma 20 warned %s', id);
  end

  % A grid that leaves pixels uncovered: the module gives them 0/0 as the
  % method defines, kolt_denoise refuses it (below).
  p = kolt_test_params(kolt_test_image(48, 40, 2), 8);
  p.refStep = 9;
  p.stepSwitchCount = 0;
  args = kolt_test_args(p);
  module = kolt_thr_double(args{:});
  if ~any(isnan(module(:))) || any(isnan(module(1:8, 1)))
    error('kolt_test:denoise', 'kolt_thr_double with refStep 9 gave %d NaN pixels', nnz(isnan(module)));
  end

  withNaN = noisy;
  withNaN(3, 4) = NaN;
  bad = {
    {}, 'kolt_denoise:notEnoughInputs';
    {int8(noisy), 20}, 'kolt_denoise:badImage';
    {logical(noisy > 0.5), 20}, 'kolt_denoise:badImage';
    {withNaN, 20}, 'kolt_denoise:badArgument';
    {withNaN}, 'kolt_denoise:badArgument';
    {noisy, 20, 'refStep', 9}, 'kolt_denoise:badArgument';
    {noisy, 20, 'thresholdFactor', NaN}, 'kolt_denoise:badArgument';
    {noisy, 20, 'searchRadius', 60}, 'kolt_denoise:badArgument';
    {noisy, 20, 'predictiveRadius', 2^20}, 'kolt_denoise:badArgument';
    {zeros(16), []}, 'kolt_denoise:noNoise';
    {noisy, 'a'}, 'kolt_denoise:badSigma';
    {noisy + 1i, 20}, 'kolt_denoise:badImage';
    {noisy, -1}, 'kolt_denoise:badSigma';
    {noisy, 0}, 'kolt_denoise:badSigma';
    {noisy, 1e300}, 'kolt_denoise:badSigma';
    {noisy, [1 2]}, 'kolt_denoise:badSigma';
    {noisy, 20, 'profile'}, 'kolt_denoise:badOption';
    {noisy, 20, 3, 4}, 'kolt_denoise:badOption';
    {noisy, 20, 'searchRadius', [1 2]}, 'kolt_denoise:badOption';
    {noisy, 20, 'profile', 'nope'}, 'kolt_denoise:badArgument';
    {noisy, 20, 'noSuchParameter', 1}, 'kolt_denoise:badArgument';
    {noisy, 20, 'searchRadius', 'wide'}, 'kolt_denoise:badArgument';
    {noisy, 20, 'blockSize', 100}, 'kolt_denoise:badArgument';
    {noisy, 20, 'threads', -1}, 'kolt_denoise:badArgument';
  };
  for k = 1:size(bad, 1)
    try
      kolt_denoise(bad{k, 1}{:});
    catch err
      if ~strcmp(err.identifier, bad{k, 2})
        error('kolt_test:denoise', 'bad call %d raised %s (%s), expected %s', k, err.identifier, err.message, bad{k, 2});
      end
      continue;
    end
    error('kolt_test:denoise', 'bad call %d raised nothing', k);
  end
  % Octave still answers, with the same bits.
  kolt_assert_bits_equal(kolt_denoise(noisy, 20), kolt_denoise(noisy, 20), 'after the bad calls');
end

function writePgm(path, pixels)
  f = fopen(path, 'wb');
  fprintf(f, 'P5\n%d %d\n255\n', size(pixels, 2), size(pixels, 1));
  fwrite(f, pixels', 'uint8');
  fclose(f);
end

function pixels = readPgm(path)
  f = fopen(path, 'rb');
  magic = fgetl(f);
  dims = sscanf(fgetl(f), '%d %d');
  maxval = sscanf(fgetl(f), '%d');
  data = fread(f, [dims(1), dims(2)], 'uint8=>uint8');
  fclose(f);
  if ~strcmp(magic, 'P5') || maxval ~= 255
    error('kolt_test:denoise', '%s is not an 8-bit binary PGM', path);
  end
  pixels = data';
end
