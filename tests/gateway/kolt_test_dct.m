function T = kolt_test_dct(n)
% KOLT_TEST_DCT  The orthonormal n-point DCT-II matrix, T(u+1, x+1) =
%   c(u) cos((2x + 1) u pi / (2n)); orthonormal, so it is its own inverse input.
  [x, u] = meshgrid(0:n-1, 0:n-1);
  T = sqrt(2 / n) * cos((2 * x + 1) .* u * pi / (2 * n));
  T(1, :) = sqrt(1 / n);
end
