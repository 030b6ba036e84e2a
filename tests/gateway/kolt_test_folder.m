function [folder, cleanup] = kolt_test_folder()
% KOLT_TEST_FOLDER  A fresh temporary folder, removed with its contents when
%   CLEANUP is cleared (when the calling test returns or fails).
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() removeFolder(folder));
end

function removeFolder(folder)
  if exist(folder, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(folder, 's');
  end
end
