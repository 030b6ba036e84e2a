function N = kolt_test_second_pair()
% KOLT_TEST_SECOND_PAIR  The three-level unit-row 8 x 8 matrix whose fingerprint
%   selects the second fixed transform pair: the level-3 low-pass and detail
%   made from the two level-2 low-pass rows of the two-level matrix, then its
%   six detail rows.
  A = kolt_test_first_pair();
  low = A(1, :) + A(2, :);
  detail = A(1, :) - A(2, :);
  N = [low / norm(low); detail / norm(detail); A(3:8, :)];
end
