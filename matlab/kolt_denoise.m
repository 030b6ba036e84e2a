function out = kolt_denoise(z, sigma, varargin)
%KOLT_DENOISE Remove white Gaussian noise from a grey-scale image.
%   OUT = KOLT_DENOISE(Z, SIGMA) denoises the image Z, a real two-dimensional
%   double matrix on the scale 0 to 1, corrupted by white Gaussian noise of
%   standard deviation SIGMA on the 0..255 scale (SIGMA = 25 means 25/255 of
%   the full range, as for the command-line tool 'kolt'). OUT has the size of
%   Z. The result is the basic estimate of block matching and collaborative
%   hard thresholding, computed by the fast engine (double arithmetic, within
%   0.01 dB of the exact engine; 'exact', true gives the bits of
%   kolt_thr_double instead), followed by a second stage, collaborative
%   Wiener filtering of Z guided by that estimate; 'stages', 1 returns the
%   basic estimate alone.
%
%   OUT = KOLT_DENOISE(Z, SIGMA, 'Name', Value, ...) sets options:
%     'profile'   'default' (8 x 8 blocks on a two-level wavelet pair),
%                 'quality', 'dct', 'fast' or 'large'; see 'kolt profiles'.
%     'threads'   worker threads, 0 (the default) for one per core. The
%                 result is the same for every thread count.
%     'exact'     true to run the exact engine (several times slower).
%     any parameter of the profile, by its name: blockSize, refStep,
%     maxGroupSize, searchRadius, stepSwitchCount, predictiveRadius,
%     fullSearchPeriod, thresholdFactor, matchThreshold, prefilterFactor,
%     kaiserBeta, thresholdScale (numbers), transform ('firstFixedPair',
%     'secondFixedPair', 'dct') and groupTransform ('haar', 'haarMatrices',
%     'dctMatrices'); the second stage's stages (1 or 2), wienerBlockSize,
%     wienerSearchRadius, wienerMaxGroupSize, wienerMatchThreshold,
%     wienerRefStep and wienerKaiserBeta.
%
%   For the same image, noise level and options the result has the same bits
%   as 'kolt denoise' on the command line.
%
%   Example:
%     clean = double(imread('photo.png')) / 255;
%     noisy = clean + 25/255 * randn(size(clean));
%     est = kolt_denoise(noisy, 25);
%     est = kolt_denoise(noisy, 25, 'profile', 'quality', 'searchRadius', 10);
%
%   See also KOLT_THR_DOUBLE, KOLT_BUILD.

  if nargin < 2
    error('kolt_denoise:notEnoughInputs', 'kolt_denoise needs an image Z and a noise level SIGMA.');
  end
  if ~isa(z, 'double') || ~isreal(z) || issparse(z) || ndims(z) ~= 2 || isempty(z)
    error('kolt_denoise:badImage', ...
          'Z must be a non-empty, real, two-dimensional double matrix on the 0..1 scale (for an 8-bit image use double(img) / 255).');
  end
  if ~isa(sigma, 'double') || ~isreal(sigma) || ~isscalar(sigma) || ~isfinite(sigma) || sigma < 0
    error('kolt_denoise:badSigma', 'SIGMA must be a finite real scalar of at least 0 (0..255 scale).');
  end
  if mod(numel(varargin), 2) ~= 0
    error('kolt_denoise:badOption', 'Options come in name-value pairs.');
  end

  profile = 'default';
  names = {};
  values = {};
  for k = 1:2:numel(varargin)
    name = varargin{k};
    value = varargin{k + 1};
    if ~ischar(name) || size(name, 1) ~= 1
      error('kolt_denoise:badOption', 'Option names must be character vectors (option %d).', (k + 1) / 2);
    end
    if strcmpi(name, 'profile')
      if ~ischar(value) || size(value, 1) ~= 1
        error('kolt_denoise:badOption', 'The value of ''profile'' must be a character vector.');
      end
      profile = value;
      continue;
    end
    if ischar(value) && size(value, 1) == 1
      text = value;
    elseif (isnumeric(value) || islogical(value)) && isreal(value) && isscalar(value)
      % Seventeen significant digits carry a double through text exactly.
      text = sprintf('%.17g', double(value));
    else
      error('kolt_denoise:badOption', 'The value of ''%s'' must be a real scalar or a character vector.', name);
    end
    names{end + 1} = name; %#ok<AGROW>
    values{end + 1} = text; %#ok<AGROW>
  end
  out = kolt_denoise_mex(z, sigma / 255, profile, names, values);
end
