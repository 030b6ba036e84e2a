function kolt_gateway_test_colour()
% kolt_denoise on M x N x 3: the bits of 'kolt denoise' on the same colour
% image, one level or one per channel, estimated levels per channel, classes
% kept, and clear errors for M x N x 2, M x N x 4 and bad levels.
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'), '-end');
  cli = getenv('KOLT_CLI');
  [work, cleanup] = kolt_test_folder(); %#ok<ASGLU>

  rows = 40;
  cols = 44;
  [~, grey] = kolt_test_image(rows, cols, 0);
  % Three different planes: the scene, upside down, mirrored and darker.
  clean = cat(3, grey, grey(end:-1:1, :), 0.5 * grey(:, end:-1:1) + 0.2);
  randn('seed', 7);
  samples = uint8(round(255 * min(max(clean + 20 / 255 * randn(size(clean)), 0), 1)));
  noisy = double(samples) / 255;
  input = fullfile(work, 'noisy.ppm');
  writePpm(input, samples);

  cases = {20, '20'; [15 20 25], '15,20,25'};
  for k = 1:size(cases, 1)
    output = fullfile(work, sprintf('out%d.ppm', k));
    command = sprintf('"%s" denoise "%s" "%s" --sigma %s', cli, input, output, cases{k, 2});
    [status, text] = system(command);
    if status ~= 0
      error('kolt_test:colour', '%s failed: %s', command, text);
    end
    est = kolt_denoise(noisy, cases{k, 1}, 'clipCorrection', 1);
    quantised = uint8(floor(min(max(est, 0), 1) * 255 + 0.5));
    if ~isequal(size(est), size(noisy)) || ~isequal(quantised, readPpm(output))
      error('kolt_test:colour', 'kolt_denoise and the command line differ for --sigma %s', cases{k, 2});
    end
  end

  % Classes come back as they went in; estimated levels are one per channel.
  [est8, used] = kolt_denoise(samples);
  if ~isa(est8, 'uint8') || ~isequal(size(est8), size(samples)) || ~isequal(size(used), [1 3])
    error('kolt_test:colour', 'uint8 colour with an estimated sigma gave %s %s, sigma %s', class(est8), ...
          mat2str(size(est8)), mat2str(size(used)));
  end
  if any(abs(used - 20) > 6)
    error('kolt_test:colour', 'estimated levels %s are far from 20', mat2str(used, 3));
  end

  bad = {
    {zeros(20, 20, 2), 10}, 'kolt_denoise:badImage', 'M x N x 3';
    {zeros(20, 20, 4), 10}, 'kolt_denoise:badImage', 'alpha channel';
    {zeros(20, 20, 3, 2), 10}, 'kolt_denoise:badImage', 'M x N x 3';
    {noisy, [10 20]}, 'kolt_denoise:badSigma', '3-vector';
    {noisy, [10 -1 20]}, 'kolt_denoise:badSigma', '3-vector';
    {noisy, [10 0 20]}, 'kolt_denoise:badSigma', 'was [10 0 20]';
    {noisy, [10 1e300 20]}, 'kolt_denoise:badSigma', 'SIGMA too large';
    {noisy(:, :, 1), [10 20 30]}, 'kolt_denoise:badSigma', 'scalar';
    {noisy, 20, 'exact', true}, 'kolt_denoise:badArgument', 'exact must be false for colour images';
  };
  % The 0..255 scale warning names the channel whose level looks like 0..1.
  lastwarn('');
  kolt_denoise(noisy, [20 0.5 20]);
  [message, id] = lastwarn();
  if ~strcmp(id, 'kolt_denoise:sigmaScale') || isempty(strfind(message, '0.5 (G)'))
    error('kolt_test:colour', 'sigma [20 0.5 20] warned %s: %s', id, message);
  end

  kolt_test_refused('colour', @kolt_denoise, bad);
end

function writePpm(path, rgb)
  f = fopen(path, 'wb');
  fprintf(f, 'P6\n%d %d\n255\n', size(rgb, 2), size(rgb, 1));
  fwrite(f, permute(rgb, [3 2 1]), 'uint8');
  fclose(f);
end

function rgb = readPpm(path)
  f = fopen(path, 'rb');
  header = {};
  while numel(header) < 4
    line = fgetl(f);
    header = [header, strsplit(strtrim(line))]; %#ok<AGROW>
  end
  cols = str2double(header{2});
  rows = str2double(header{3});
  data = fread(f, Inf, 'uint8=>uint8');
  fclose(f);
  rgb = permute(reshape(data, 3, cols, rows), [3 2 1]);
end
