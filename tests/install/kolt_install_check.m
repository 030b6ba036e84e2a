function kolt_install_check(file, folder)
% KOLT_INSTALL_CHECK  Run kolt_thr_double and kolt_denoise on a small fixed
%   image. KOLT_INSTALL_CHECK(FILE) saves the results to FILE (the build
%   tree's run); KOLT_INSTALL_CHECK(FILE, FOLDER) checks that the functions
%   and their help come from FOLDER (an installed copy) and that they give the
%   bits saved in FILE.
  [noisy, clean] = kolt_test_image(48, 40, 3);
  args = kolt_test_args(kolt_test_params(noisy, 8));
  results.module = kolt_thr_double(args{:});
  results.denoised = kolt_denoise(noisy, 25);
  results.integer = kolt_denoise(uint8(round(255 * min(max(noisy, 0), 1))), 25);
  results.frames = kolt_denoise_frames(cat(3, noisy, noisy(:, end:-1:1)), 25);
  if nargin < 2
    save('-binary', file, 'results');
    return;
  end

  for name = {'kolt_thr_double', 'kolt_denoise', 'kolt_denoise_mex', 'kolt_denoise_frames', 'kolt_denoise_frames_mex'}
    where = which(name{1});
    if ~strncmp(where, folder, numel(folder))
      error('kolt_test:path', '%s comes from %s, not from %s', name{1}, where, folder);
    end
  end
  for name = {'kolt_thr_double', 'kolt_denoise'}
    if isempty(strfind(get_help_text(name{1}), upper(name{1})))
      error('kolt_test:help', 'help %s does not show its help text', name{1});
    end
  end
  if mean((results.denoised(:) - clean(:)) .^ 2) > mean((noisy(:) - clean(:)) .^ 2) / 4
    error('kolt_test:quality', 'kolt_denoise removed too little noise');
  end
  saved = load(file);
  for field = fieldnames(saved.results)'
    kolt_assert_bits_equal(double(results.(field{1})), double(saved.results.(field{1})), field{1});
  end
end
