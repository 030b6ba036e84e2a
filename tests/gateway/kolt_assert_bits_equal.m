function kolt_assert_bits_equal(actual, expected, label)
% KOLT_ASSERT_BITS_EQUAL  Fail unless both arrays have the same size and the
%   same bits in every element (so NaNs compare equal and -0 differs from 0).
  if ~isequal(size(actual), size(expected))
    error('kolt_test:mismatch', '%s: size %s, expected %s', label, ...
          mat2str(size(actual)), mat2str(size(expected)));
  end
  a = typecast(actual(:), 'uint64');
  e = typecast(expected(:), 'uint64');
  differ = find(a ~= e);
  if ~isempty(differ)
    error('kolt_test:mismatch', '%s: %d of %d elements differ, first at %d (%.17g, expected %.17g)', ...
          label, numel(differ), numel(a), differ(1), actual(differ(1)), expected(differ(1)));
  end
end
