function kolt_build(outdir)
%KOLT_BUILD  Build the kolt modules with MEX, from the source folder.
%   KOLT_BUILD compiles the gateways (kolt_thr_double, kolt_denoise_mex
%   behind kolt_denoise and kolt_denoise_frames_mex behind
%   kolt_denoise_frames) and the numeric core with the host's own MEX compiler
%   (MATLAB's mex or GNU Octave's mkoctfile) and writes the modules next to
%   this file, so that adding this folder to the path is all a call needs.
%   KOLT_BUILD(OUTDIR) writes the modules to OUTDIR instead.
%
%   Needs a C++20 compiler set up for mex (MATLAB: "mex -setup C++"; Octave:
%   the liboctave-dev package or its equivalent).
%
%   See also KOLT_THR_DOUBLE, KOLT_DENOISE.

  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  src = fullfile(root, 'src');
  if nargin < 1 || isempty(outdir)
    outdir = here;
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end

  core = librarySources(src, 'kolt_core');
  % The high-level entries also need the call itself, its second stage, the
  % stack of frames, colour, the clipping correction and the caller-side matrices.
  highLevel = [librarySources(src, 'kolt_api'), librarySources(src, 'kolt_wiener'), ...
               librarySources(src, 'kolt_stack'), ...
               {fullfile(src, 'kolt', 'frontend', 'matrices.cc'), fullfile(src, 'kolt', 'frontend', 'noise_estimate.cc'), ...
                fullfile(src, 'kolt', 'frontend', 'colour.cc'), fullfile(src, 'kolt', 'frontend', 'clipping.cc')}];
  modules = {'kolt_thr_double', [core, {fullfile(src, 'kolt', 'gateway', 'kolt_thr_double.cc')}]; ...
             'kolt_denoise_mex', [core, highLevel, {fullfile(src, 'kolt', 'gateway', 'kolt_denoise_mex.cc')}]; ...
             'kolt_denoise_frames_mex', [core, highLevel, ...
                                         {fullfile(src, 'kolt', 'gateway', 'kolt_denoise_frames_mex.cc')}]};
  isOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  for m = 1:size(modules, 1)
    buildModule(modules{m, 1}, modules{m, 2}, src, outdir, isOctave);
  end
end

function buildModule(name, sources, src, outdir, isOctave)
  fprintf('kolt_build: compiling %d files of %s for %s\n', numel(sources), name, hostName(isOctave));

  if isOctave
    % mkoctfile reads its flags from the environment.  C++20, and no fused
    % multiply-adds, so the module computes the same bits as the CMake build;
    % the distribution's hardening flags are left out, as CMake leaves them.
    saved = getenv('CXXFLAGS');
    setenv('CXXFLAGS', '-O2 -std=c++20 -ffp-contract=off -fno-fast-math');
    try
      mex(['-I' src], '-o', fullfile(outdir, [name '.mex']), sources{:});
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
    % libut holds the interrupt flag the modules poll for Ctrl-C.
    mex('-R2018a', flags{:}, ['-I' src], '-outdir', outdir, '-output', name, ...
        sources{:}, '-lut');
  end
  fprintf('kolt_build: wrote %s to %s\n', name, outdir);
end

function files = librarySources(src, library)
% The sources of the core, the second stage and the high-level call are
% listed once, in their add_library(...) of src/CMakeLists.txt; reading them from there keeps this build and the CMake
% build from drifting apart.
  text = fileread(fullfile(src, 'CMakeLists.txt'));
  block = regexp(text, ['add_library\(\s*' library '\s+STATIC([^)]*)\)'], 'tokens', 'once');
  if isempty(block)
    error('kolt_build:sources', 'No add_library(%s STATIC ...) in %s.', library, ...
          fullfile(src, 'CMakeLists.txt'));
  end
  names = regexp(block{1}, '[\w/.-]+\.cc', 'match');
  if isempty(names)
    error('kolt_build:sources', 'add_library(%s ...) in %s lists no .cc file.', library, ...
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
    error('kolt_build:sources', 'Two %s sources share a file name; mex would mix up their objects.', library);
  end
end

function name = hostName(isOctave)
  if isOctave
    name = ['GNU Octave ' OCTAVE_VERSION];
  else
    name = ['MATLAB ' version];
  end
end
