function post_install(desc)
% POST_INSTALL  Run by pkg install: the modules' help texts (the m-files of
%   the same name) go beside the modules, where help looks for them.
  modules = dir(fullfile(desc.archprefix, '*', '*.mex'));
  for k = 1:numel(modules)
    [~, name] = fileparts(modules(k).name);
    text = fullfile(desc.dir, [name '.m']);
    if exist(text, 'file')
      copyfile(text, modules(k).folder);
    end
  end
end
