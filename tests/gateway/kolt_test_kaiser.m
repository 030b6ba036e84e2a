function w = kolt_test_kaiser(n, beta)
% KOLT_TEST_KAISER  The n-point Kaiser window with shape beta, as a column.
  if n == 1
    w = 1;
    return;
  end
  k = (0:n-1)';
  w = besseli(0, beta * sqrt(1 - (2 * k / (n - 1) - 1) .^ 2)) / besseli(0, beta);
end
