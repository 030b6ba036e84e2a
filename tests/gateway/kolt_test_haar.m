function H = kolt_test_haar(n)
% KOLT_TEST_HAAR  The orthonormal n-point Haar matrix (n a power of two) in the
%   coefficient order of the module's group transform: row 1 the scaled sum,
%   then the details from the coarsest (first half against second half) to
%   the finest (adjacent pairs).
  H = zeros(n);
  H(1, :) = 1 / sqrt(n);
  len = n;
  while len >= 2
    blocks = n / len;
    for i = 0:blocks-1
      row = zeros(1, n);
      row(i*len + (1:len/2)) = 1;
      row(i*len + len/2 + (1:len/2)) = -1;
      H(blocks + i + 1, :) = row / sqrt(len);
    end
    len = len / 2;
  end
end
