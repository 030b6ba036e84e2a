function kolt_gateway_test_denoise()
% kolt_denoise gives the bits of 'kolt denoise' for the same image and options,
% the same bits for every thread count, and clear errors for bad calls.
  % matlab/ goes last: its kolt_thr_double.m holds only help text.
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'), '-end');
  cli = getenv('KOLT_CLI');
  work = tempname();
  mkdir(work);
  cleanup = onCleanup(@() removeFolder(work));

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

  bad = {
    {}, 'kolt_denoise:notEnoughInputs';
    {uint8(noisy), 20}, 'kolt_denoise:badImage';
    {noisy + 1i, 20}, 'kolt_denoise:badImage';
    {noisy, -1}, 'kolt_denoise:badSigma';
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

function removeFolder(folder)
  confirm_recursive_rmdir(false);
  rmdir(folder, 's');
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
