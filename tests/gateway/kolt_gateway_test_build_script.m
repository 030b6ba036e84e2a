function kolt_gateway_test_build_script()
% matlab/kolt_build.m builds a working module from the source folder in one
% call, and that module computes what the C++ core computes.
  if exist('kolt_thr_double', 'file') == 3
    error('kolt_test:setup', 'a kolt_thr_double module is already on the path: %s', ...
          which('kolt_thr_double'));
  end
  [outdir, cleanup] = kolt_test_folder(); %#ok<ASGLU>
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'));
  kolt_build(outdir);
  addpath(outdir);
  if exist('kolt_thr_double', 'file') ~= 3
    error('kolt_test:build', 'kolt_build wrote no loadable module to %s', outdir);
  end
  for n = [7 8]
    args = kolt_test_args(kolt_test_params(kolt_test_image(20, 22, 4), n));
    kolt_assert_bits_equal(kolt_thr_double(args{:}), kolt_test_reference(args), ...
                           sprintf('module from kolt_build, %d x %d blocks', n, n));
  end
  % kolt_denoise's module links every source it needs: grey and colour, both stages.
  grey = kolt_test_image(24, 24, 1);
  for z = {grey, cat(3, grey, 1 - grey, grey / 2)}
    est = kolt_denoise(z{1}, 20);
    if ~isequal(size(est), size(z{1})) || ~all(isfinite(est(:)))
      error('kolt_test:build', 'kolt_denoise from kolt_build gave a %s result for a %s image', ...
            mat2str(size(est)), mat2str(size(z{1})));
    end
  end
end
