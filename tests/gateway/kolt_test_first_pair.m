function A = kolt_test_first_pair()
% KOLT_TEST_FIRST_PAIR  The two-level 8 x 8 forward matrix whose fingerprint
%   selects the first fixed transform pair, written with the pair's constants.
  a = 0.08350604509028;
  b = 0.48585335325256;
  s = 0.70710678118655;
  A = [b-a,  b+a,  b+a,  b-a,  a,    -a,   -a,   a;
       a,    -a,   -a,   a,    b-a,  b+a,  b+a,  b-a;
       b+a,  b-a,  a-b,  -(b+a), -a, a,    -a,   a;
       -a,   a,    -a,   a,    b+a,  b-a,  a-b,  -(b+a);
       s,    -s,   0,    0,    0,    0,    0,    0;
       0,    0,    s,    -s,   0,    0,    0,    0;
       0,    0,    0,    0,    s,    -s,   0,    0;
       0,    0,    0,    0,    0,    0,    s,    -s];
end
