function kolt_gateway_test_cells()
% Calls that pass cell arrays, repeated: run under valgrind (leak_check.cmake),
% no memory allocated during a call may be lost.
  % matlab/ goes last: its kolt_thr_double.m holds only help text.
  addpath(fullfile(fileparts(fileparts(fileparts(mfilename('fullpath')))), 'matlab'), '-end');
  image = kolt_test_image(26, 30, 3);
  haar = cell(1, 16);
  for n = [1 2 4 8 16]
    haar{n} = kolt_test_haar(n);
  end
  p = kolt_test_params(image, 8);
  p.prefilterFactor = 2;
  p.groupForward = haar;
  p.groupInverse = haar;
  args = kolt_test_args(p);
  first = kolt_thr_double(args{:});
  for k = 1:10
    kolt_assert_bits_equal(kolt_thr_double(args{:}), first, 'a repeated call with cells');
    kolt_denoise(image, 20, 'searchRadius', 4, 'profile', 'fast');
  end
  % An empty cell where group matrices may go.
  p.groupForward = {};
  p.groupInverse = {};
  args = kolt_test_args(p);
  kolt_thr_double(args{:});
end
