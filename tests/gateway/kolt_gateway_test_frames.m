function kolt_gateway_test_frames()
% kolt_denoise_frames on M x N x T and M x N x 3 x T: a single frame is
% kolt_denoise, the stack has the bits of 'kolt denoise-frames' on the same
% multi-page TIFF, classes and sizes come back, the stack beats frame by
% frame on a moving scene, and bad calls are named.
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'), '-end');
  cli = getenv('KOLT_CLI');
  [work, cleanup] = kolt_test_folder(); %#ok<ASGLU>

  rows = 40;
  cols = 44;
  count = 5;
  [~, scene] = kolt_test_image(rows + 2 * count, cols + 2 * count, 0);
  clean = zeros(rows, cols, count);
  for t = 1:count
    clean(:, :, t) = scene(t:t + rows - 1, 2 * t - 1:2 * t + cols - 2);
  end
  randn('seed', 3);
  noisy = clean + 25 / 255 * randn(size(clean));

  % One frame: kolt_denoise's bits.  (M x N x 3 is three grey frames: the
  % host drops a trailing singleton, so one colour frame is kolt_denoise's.)
  if ~isequal(kolt_denoise_frames(noisy(:, :, 1), 25), kolt_denoise(noisy(:, :, 1), 25))
    error('kolt_test:frames', 'one frame differs from kolt_denoise');
  end
  rgb = permute(cat(4, noisy(:, :, 1:3), 1 - noisy(:, :, 1:3), 0.5 * noisy(:, :, 1:3)), [1 2 4 3]);
  [colourOut, colourSigma] = kolt_denoise_frames(single(rgb), [20 25 30]);
  if ~isa(colourOut, 'single') || ~isequal(size(colourOut), size(rgb)) || ~isequal(colourSigma, [20 25 30])
    error('kolt_test:frames', 'colour frames came back as %s %s', class(colourOut), mat2str(size(colourOut)));
  end

  % The stack beats frame by frame.
  stack = kolt_denoise_frames(noisy, 25);
  alone = zeros(size(noisy));
  for t = 1:count
    alone(:, :, t) = kolt_denoise(noisy(:, :, t), 25);
  end
  gain = 10 * log10(mean((alone(:) - clean(:)) .^ 2) / mean((stack(:) - clean(:)) .^ 2));
  if ~(gain > 0.5)
    error('kolt_test:frames', 'the stack gains only %.2f dB over frame by frame', gain);
  end

  % uint8 frames: the command line's bits on the same frames.
  samples = uint8(round(255 * min(max(noisy, 0), 1)));
  mkdir(fullfile(work, 'in'));
  for t = 1:count
    imwrite(samples(:, :, t), fullfile(work, 'in', sprintf('f%d.png', t)));
  end
  command = sprintf('"%s" denoise-frames "%s" --out-dir "%s" --sigma 25 --temporal-radius 1', cli, ...
                    fullfile(work, 'in'), fullfile(work, 'out'));
  [status, text] = system(command);
  if status ~= 0
    error('kolt_test:frames', '%s failed: %s', command, text);
  end
  est = kolt_denoise_frames(samples, 25, 'temporalRadius', 1);
  if ~isa(est, 'uint8') || ~isequal(size(est), size(samples))
    error('kolt_test:frames', 'uint8 frames came back as %s %s', class(est), mat2str(size(est)));
  end
  for t = 1:count
    if ~isequal(est(:, :, t), imread(fullfile(work, 'out', sprintf('f%d.png', t))))
      error('kolt_test:frames', 'frame %d differs from the command line''s', t);
    end
  end
  [~, used] = kolt_denoise_frames(samples);
  if abs(used - 25) > 6
    error('kolt_test:frames', 'estimated level %g is far from 25', used);
  end

  bad = {
    {zeros(20, 20, 2, 3), 10}, 'kolt_denoise:badImage', 'M x N x 3 x T';
    {noisy, [10 20 30]}, 'kolt_denoise:badSigma', 'SIGMA';
    {noisy, 25, 'temporalRadius', 17}, 'kolt_denoise:badArgument', 'temporalRadius';
    {noisy, 25, 'TRACKEDMATCHES', 0}, 'kolt_denoise:badArgument', 'trackedMatches';
    {noisy, 25, 'exact', true}, 'kolt_denoise:badArgument', 'exact';
  };
  kolt_test_refused('frames', @kolt_denoise_frames, bad);
end
