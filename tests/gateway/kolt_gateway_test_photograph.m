function kolt_gateway_test_photograph()
% A realistic call: camera.png with Gaussian noise of sigma 25/255, the first
% fixed pair with a Kaiser window, gains at least 6 dB of PSNR over the noisy
% input, and equals the C++ core's result bit for bit.
  file = fullfile(getenv('KOLT_IMAGES_DIR'), 'camera.png');
  if ~exist(file, 'file')
    error('kolt_test:setup', 'test photograph %s not found (set KOLT_IMAGES_DIR)', file);
  end
  clean = double(imread(file)) / 255;
  if ndims(clean) == 3
    clean = 0.2126 * clean(:, :, 1) + 0.7152 * clean(:, :, 2) + 0.0722 * clean(:, :, 3);
  end
  randn('state', 25);
  sigma = 25 / 255;
  noisy = clean + sigma * randn(size(clean));

  p = kolt_test_params(noisy, 8);
  p.forwardMatrix = kolt_test_first_pair();
  p.inverseMatrix = inv(p.forwardMatrix)';
  p.refStep = 3;
  p.maxGroupSize = 16;
  p.searchRadius = 19;
  p.thresholdFactor = 0.94;
  p.matchThreshold = 2.95;
  p.stepSwitchCount = 8;
  p.thresholdScale = ones(8);
  w = kolt_test_kaiser(8, 2);
  p.aggregationWindow = w * w';
  p.predictiveRadius = 2;
  p.fullSearchPeriod = 1;
  p.noiseSigma = sigma;
  p.prefilterFactor = 0;
  args = kolt_test_args(p);

  out = kolt_thr_double(args{:});
  psnr = @(x) 10 * log10(1 / mean((x(:) - clean(:)) .^ 2));
  fprintf('camera.png, sigma 25: noisy %.2f dB, estimate %.2f dB\n', psnr(noisy), psnr(out));
  if psnr(out) < psnr(noisy) + 6
    error('kolt_test:quality', 'PSNR %.2f dB is less than 6 dB above the noisy %.2f dB', ...
          psnr(out), psnr(noisy));
  end
  kolt_assert_bits_equal(out, kolt_test_reference(args), 'camera.png');
end
