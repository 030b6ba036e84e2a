function p = kolt_test_params(image, blockSize)
% KOLT_TEST_PARAMS  A valid set of the eighteen inputs, by name, for the
%   general path with blocks of blockSize x blockSize (orthonormal DCT, Kaiser
%   window, sigma 25/255).  Tests change fields to reach the other paths.
  n = blockSize;
  w = kolt_test_kaiser(n, 2);
  p.image = image;
  p.groupForward = [];
  p.refStep = 3;
  p.blockSize = n;
  p.maxGroupSize = 16;
  p.prefilterFactor = 0;
  p.thresholdFactor = 0.94;
  p.matchThreshold = 2.95;
  p.searchRadius = min(4, size(image, 1) - n + 1);
  p.noiseSigma = 25 / 255;
  p.stepSwitchCount = 8;
  p.forwardMatrix = kolt_test_dct(n);
  p.inverseMatrix = kolt_test_dct(n);
  p.groupInverse = [];
  p.thresholdScale = ones(n);
  p.aggregationWindow = w * w';
  p.predictiveRadius = 2;
  p.fullSearchPeriod = 1;
end
