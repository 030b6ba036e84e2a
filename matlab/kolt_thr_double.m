function varargout = kolt_thr_double(varargin)
%KOLT_THR_DOUBLE  Basic estimate of a block-matching, collaborative hard-thresholding denoiser.
%   Y = KOLT_THR_DOUBLE(IMAGE, GROUPFORWARD, REFSTEP, BLOCKSIZE, MAXGROUPSIZE,
%       PREFILTERFACTOR, THRESHOLDFACTOR, MATCHTHRESHOLD, SEARCHRADIUS,
%       NOISESIGMA, STEPSWITCHCOUNT, FORWARDMATRIX, INVERSEMATRIX,
%       GROUPINVERSE, THRESHOLDSCALE, AGGREGATIONWINDOW, PREDICTIVERADIUS,
%       FULLSEARCHPERIOD [, THREADS])
%   returns the M x N real double estimate of the noisy grey-scale IMAGE
%   (M x N, real double, values on the scale 0..1).  Every square block of
%   the image is taken into a two-dimensional transform domain; similar blocks
%   are stacked into groups, transformed along the stack, hard-thresholded
%   and transformed back; the filtered blocks are averaged into the output.
%
%   All eighteen inputs are required; a nineteenth, THREADS, shares the work
%   among that many threads (0: one per CPU the process may use, its
%   affinity capped by its cgroup CPU quota; one thread when left out), with
%   the same result to the bit.  Integer inputs are rounded as fix(x + 0.5);
%   scalar inputs use their first element.
%
%    #  input              value
%    1  IMAGE              M x N real double matrix, the noisy image
%    2  GROUPFORWARD       [] for the built-in Haar transform across each
%                          group; or a cell array whose element n holds the
%                          n x n forward group matrix for group size n
%                          (n = 1, 2, 4, ... up to MAXGROUPSIZE; 8 x 8 blocks
%                          only, see below)
%    3  REFSTEP            step between reference blocks while groups keep
%                          many coefficients
%    4  BLOCKSIZE          block side length, 1..min(M, N)
%    5  MAXGROUPSIZE       length of the match list, >= 1; groups hold at
%                          most min(MAXGROUPSIZE, 64) blocks
%    6  PREFILTERFACTOR    0: match on the plain spectra; non-zero or NaN:
%                          match on spectra hard-thresholded at
%                          PREFILTERFACTOR * NOISESIGMA (BLOCKSIZE <= 15)
%    7  THRESHOLDFACTOR    multiplier of the collaborative hard threshold
%    8  MATCHTHRESHOLD     a block joins a group only below this distance
%    9  SEARCHRADIUS       half-width of the search window in block
%                          positions, 0..M - BLOCKSIZE + 1
%   10  NOISESIGMA         standard deviation of the noise (0..1 scale)
%   11  STEPSWITCHCOUNT    a group keeping fewer coefficients than this
%                          makes the next step BLOCKSIZE - 1 instead of
%                          REFSTEP
%   12  FORWARDMATRIX      BLOCKSIZE x BLOCKSIZE forward block transform T
%                          (spectrum T * X * T.')
%   13  INVERSEMATRIX      BLOCKSIZE x BLOCKSIZE inverse transform Ti, the
%                          transpose of inv(T) (T itself when T is
%                          orthonormal)
%   14  GROUPINVERSE       with a cell GROUPFORWARD: cell array whose element
%                          n holds the n x n inverse group matrix B (applied
%                          as B.' * w); otherwise ignored
%   15  THRESHOLDSCALE     BLOCKSIZE^2 per-coefficient threshold factors
%   16  AGGREGATIONWINDOW  BLOCKSIZE^2 per-pixel aggregation weights
%   17  PREDICTIVERADIUS   half-width of the search around the previous
%                          group's members
%   18  FULLSEARCHPERIOD   every FULLSEARCHPERIOD-th block column gets the
%                          full search, the others the predictive one (>= 1)
%   19  THREADS            optional: worker threads, 0 for one per usable CPU; more
%                          than one thread helps when FULLSEARCHPERIOD divides
%                          N - BLOCKSIZE (the last block column gets the
%                          full search)
%
%   Processing paths.  With 8 x 8 blocks, PREFILTERFACTOR 0 and an empty
%   GROUPFORWARD, a FORWARDMATRIX equal to the two-level or the three-level
%   unit-row wavelet matrix selects the built-in fast transform pair of that
%   wavelet instead of matrix products.  A non-empty GROUPFORWARD with
%   8 x 8 blocks uses the supplied group matrices (and prefiltered
%   matching); a non-empty GROUPFORWARD with any other block size returns
%   no output at all, so Y = KOLT_THR_DOUBLE(...) then fails with the host's
%   "value on right hand side of assignment is undefined" error.
%
%   Errors.  An argument outside these limits raises an error whose
%   identifier is kolt_thr_double:<rule> and whose message names the input
%   (1-based) and the rule, e.g. kolt_thr_double:searchRadiusOutOfRange.
%   A PREDICTIVERADIUS or MAXGROUPSIZE whose work memory alone exceeds the
%   machine's memory raises kolt_thr_double:predictiveRadiusTooLarge or
%   kolt_thr_double:maxGroupSizeTooLarge; any other work block that cannot
%   be allocated raises the host's out-of-memory error (or
%   kolt_thr_double:outOfMemory).  The session is not affected.
%
%   Uncovered pixels.  A pixel that no reference block covers (REFSTEP
%   above BLOCKSIZE) has no weight and comes back as 0/0, NaN, as the
%   method defines; KOLT_DENOISE refuses such settings instead.
%
%   Ctrl-C stops the call between reference rows, within a fraction of a
%   second, and returns to the prompt as an interrupt does anywhere else.
%
%   Example (sigma 25 on the 0..255 scale, 8 x 8 DCT blocks):
%     n = 8;  [x, u] = meshgrid(0:n-1);
%     T = sqrt(2/n) * cos((2*x + 1) .* u * pi / (2*n));  T(1, :) = sqrt(1/n);
%     w = ones(n);  sigma = 25/255;
%     noisy = clean + sigma * randn(size(clean));
%     y = kolt_thr_double(noisy, [], 3, n, 16, 0, 0.94, 2.95, 8, sigma, 8, ...
%                         T, T, [], ones(n), w, 2, 1);
%
%   Build the module with KOLT_BUILD (from this folder), or with CMake, which
%   writes it to <build>/mex/octave or <build>/mex/matlab.
%
%   See also KOLT_BUILD.


% The compiled module is the function; this file holds its help text and runs
% only when it comes before the module on the path (or there is no module):
% it then moves the folders of the help text after the module's, so that this
% and every later call reaches the module, or says how to build the module.
  folders = strsplit(path(), pathsep());
  helpFolders = {};
  found = false;
  for k = 1:numel(folders)
    if exist(fullfile(folders{k}, ['kolt_thr_double.' mexext()]), 'file') == 3 || ...
       exist(fullfile(folders{k}, 'kolt_thr_double.mex'), 'file') == 3
      found = true;
      break;
    end
    if exist(fullfile(folders{k}, 'kolt_thr_double.m'), 'file') == 2
      helpFolders{end + 1} = folders{k}; %#ok<AGROW>
    end
  end
  if ~found
    error('kolt_thr_double:notBuilt', ...
          'The kolt_thr_double module is not built or not on the path; run kolt_build first.');
  end
  for k = 1:numel(helpFolders)
    rmpath(helpFolders{k});
    addpath(helpFolders{k}, '-end');
  end
  [~, ~, ext] = fileparts(which('kolt_thr_double'));
  if strcmp(ext, '.m')
    % The current folder comes before the path.
    error('kolt_thr_double:hidden', ...
          'The help file %s hides the kolt_thr_double module; change to another folder.', ...
          which('kolt_thr_double'));
  end
  if nargout > 0
    [varargout{1:nargout}] = kolt_thr_double(varargin{:});
  else
    % A call without outputs still gives the module's result as ans, as the
    % module itself does.
    kolt_thr_double(varargin{:});
    if exist('ans', 'var')
      varargout{1} = ans; %#ok<NOANS>
    end
  end
end
