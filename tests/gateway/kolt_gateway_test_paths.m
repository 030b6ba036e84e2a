function kolt_gateway_test_paths()
% Every processing path runs from Octave on a small image and returns exactly
% what the C++ core returns for the same inputs.
  [noisy, clean] = kolt_test_image(26, 30, 1);
  haar = cell(1, 16);
  for n = [1 2 4 8 16]
    haar{n} = kolt_test_haar(n);
  end
  A2 = kolt_test_first_pair();

  % name, block size, changes to the general-path defaults
  cases = {
    'general, runtime size 5',       5, {}
    'general, runtime size 5, predictive search', 5, {'fullSearchPeriod', 3}
    'general, 7 x 7',                7, {}
    'general, 8 x 8 (DCT)',          8, {'fullSearchPeriod', 2}
    'first fixed pair',              8, {'forwardMatrix', A2, 'inverseMatrix', inv(A2)'}
    'second fixed pair',             8, {'forwardMatrix', kolt_test_second_pair()}
    'prefiltered, runtime size 5',   5, {'prefilterFactor', 2}
    'prefiltered, NaN factor',       6, {'prefilterFactor', NaN}
    'prefiltered, 8 x 8',            8, {'prefilterFactor', 2, 'fullSearchPeriod', 3}
    'prefiltered, 11 x 11',         11, {'prefilterFactor', 2}
    'supplied group transforms',     8, {'prefilterFactor', 2, 'groupForward', haar, 'groupInverse', haar}
    'supplied group transforms, maxGroupSize 5', 8, ...
        {'groupForward', haar(1:4), 'groupInverse', haar(1:4), 'maxGroupSize', 5}
  };
  for k = 1:size(cases, 1)
    [label, n, changes] = cases{k, :};
    p = kolt_test_params(noisy, n);
    for c = 1:2:numel(changes)
      p.(changes{c}) = changes{c + 1};
    end
    args = kolt_test_args(p);
    out = kolt_thr_double(args{:});
    if ~isa(out, 'double') || ~isreal(out) || ~isequal(size(out), size(noisy))
      error('kolt_test:path', '%s: output is not a real %dx%d double matrix', label, ...
            size(noisy, 1), size(noisy, 2));
    end
    if ~all(isfinite(out(:))) || any(out(:) < 0 | out(:) > 1)
      error('kolt_test:path', '%s: output leaves [0, 1]', label);
    end
    if mean((out(:) - clean(:)) .^ 2) >= mean((noisy(:) - clean(:)) .^ 2)
      error('kolt_test:path', '%s: the estimate is no closer to the clean image than the input', label);
    end
    kolt_assert_bits_equal(out, kolt_test_reference(args), label);
  end
end
