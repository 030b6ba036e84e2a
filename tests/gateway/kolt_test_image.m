function [noisy, clean] = kolt_test_image(rows, cols, seed)
% KOLT_TEST_IMAGE  A small piecewise-smooth test image on 0..1 (a ramp, a
%   bright square and a dark disc) and a copy with Gaussian noise of sigma
%   25/255 from a fixed seed.
  [x, y] = meshgrid(1:cols, 1:rows);
  clean = 0.2 + 0.5 * x / cols;
  clean(abs(x - cols / 3) < cols / 6 & abs(y - rows / 3) < rows / 6) = 0.9;
  clean((x - 2 * cols / 3) .^ 2 + (y - 2 * rows / 3) .^ 2 < (min(rows, cols) / 5) ^ 2) = 0.1;
  randn('state', seed);
  noisy = clean + (25 / 255) * randn(rows, cols);
end
