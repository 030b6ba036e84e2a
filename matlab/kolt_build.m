function kolt_build(outdir)
%KOLT_BUILD  Build the kolt_thr_double module with MEX, from the source folder.
%   KOLT_BUILD compiles the gateway and the numeric core with the host's own
%   MEX compiler (MATLAB's mex or GNU Octave's mkoctfile) and writes the
%   module next to this file, so that adding this folder to the path is all
%   a call needs.  KOLT_BUILD(OUTDIR) writes the module to OUTDIR instead.
%
%   Needs a C++20 compiler set up for mex (MATLAB: "mex -setup C++"; Octave:
%   the liboctave-dev package or its equivalent).
%
%   See also KOLT_THR_DOUBLE.

  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  src = fullfile(root, 'src');
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end

  sources = [coreSources(src), {fullfile(src, 'kolt', 'gateway', 'kolt_thr_double.cc')}];
  isOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  fprintf('kolt_build: compiling %d files for %s\n', numel(sources), hostName(isOctave));

  if isOctave
    % mkoctfile reads its flags from the environment.  C++20, and no fused
    % multiply-adds, so the module computes the same bits as the CMake build;
    % the distribution's hardening flags are left out, as CMake leaves them.
    saved = getenv('CXXFLAGS');
    setenv('CXXFLAGS', '-O2 -std=c++20 -ffp-contract=off -fno-fast-math');
    try
      mex(['-I' src], '-o', fullfile(outdir, 'kolt_thr_double.mex'), sources{:});
    catch err
      setenv('CXXFLAGS', saved);
      rethrow(err);
    end
    setenv('CXXFLAGS', saved);
  else
    if ispc
      flags = {'COMPFLAGS=$COMPFLAGS /std:c++20 /fp:precise'};
    else
      flags = {'CXXFLAGS=$CXXFLAGS -std=c++20 -ffp-contract=off -fno-fast-math'};
    end
    mex('-R2018a', flags{:}, ['-I' src], '-outdir', outdir, '-output', 'kolt_thr_double', ...
        sources{:});
  end
  fprintf('kolt_build: wrote kolt_thr_double to %s\n', outdir);
end

function files = coreSources(src)
% The core's sources are listed once, in add_library(kolt_core ...) of
% src/CMakeLists.txt; reading them from there keeps this build and the CMake
% build from drifting apart.
  text = fileread(fullfile(src, 'CMakeLists.txt'));
  block = regexp(text, 'add_library\(\s*kolt_core\s+STATIC([^)]*)\)', 'tokens', 'once');
  if isempty(block)
    error('kolt_build:sources', 'No add_library(kolt_core STATIC ...) in %s.', ...
          fullfile(src, 'CMakeLists.txt'));
  end
  names = regexp(block{1}, '[\w/.-]+\.cc', 'match');
  if isempty(names)
    error('kolt_build:sources', 'add_library(kolt_core ...) in %s lists no .cc file.', ...
          fullfile(src, 'CMakeLists.txt'));
  end
  files = cell(1, numel(names));
  bases = cell(1, numel(names));
  for k = 1:numel(names)
    files{k} = fullfile(src, strrep(names{k}, '/', filesep));
    [~, bases{k}] = fileparts(names{k});
  end
  % mex puts every object file in one folder, named after its source.
  if numel(unique(bases)) ~= numel(bases)
    error('kolt_build:sources', 'Two core sources share a file name; mex would mix up their objects.');
  end
end

function name = hostName(isOctave)
  if isOctave
    name = ['GNU Octave ' OCTAVE_VERSION];
  else
    name = ['MATLAB ' version];
  end
end
