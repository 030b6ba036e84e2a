function [out, sigma] = kolt_denoise(z, sigma, varargin)
%KOLT_DENOISE Remove white Gaussian noise from a grey-scale or colour image.
%   OUT = KOLT_DENOISE(Z, SIGMA) denoises the image Z, a real two-dimensional
%   matrix corrupted by white Gaussian noise of standard deviation SIGMA on
%   the 0..255 scale (SIGMA = 25 means 25/255 of the full range, as for the
%   command-line tool 'kolt', whatever the class of Z). OUT has the size and
%   the class of Z. The result is the basic estimate of block matching and
%   collaborative hard thresholding, computed by the fast engine (double
%   arithmetic, within 0.01 dB of the exact engine); 'exact', true gives the
%   bits of kolt_thr_double instead. A second stage follows by default,
%   collaborative Wiener filtering of Z guided by that estimate; 'stages', 1
%   returns the basic estimate alone.
%
%   Z may be
%     double, single  on the scale 0 to 1 (OUT is not clipped to it);
%     uint8, uint16   on their full range, 0 to 255 or 0 to 65535;
%     int16           on its full range, -32768 (black) to 32767 (white),
%   as MATLAB's image functions read them. An integer OUT is rounded to the
%   nearest value and saturated to the class's range. Every pixel must be
%   finite; a double or single image far outside 0..1 (for example 0..255)
%   gets the warning kolt_denoise:imageScale.
%
%   A colour Z is M x N x 3 (R, G, B; M x N x 2 and M x N x 4 are refused:
%   leave alpha out). It is denoised in a luminance-chrominance space, the
%   groups found on the luminance serving all three channels; SIGMA is one
%   level for R, G and B or a 3-vector, one each; estimated, it is one per
%   channel and the second output is 1 x 3.
%
%   OUT = KOLT_DENOISE(Z) and KOLT_DENOISE(Z, []) estimate SIGMA from Z (a
%   robust measure of its finest diagonal detail). [OUT, SIGMA] =
%   KOLT_DENOISE(...) also returns the noise level used, on the 0..255 scale.
%   SIGMA must be positive and at most 25500 (kolt_denoise:badSigma). A
%   SIGMA below 1 looks like the 0..1 scale and gets the warning
%   kolt_denoise:sigmaScale, naming the channel for R, G, B.
%
%   OUT = KOLT_DENOISE(Z, SIGMA, 'Name', Value, ...) sets options; names may
%   be written in any letter case:
%     'profile'   'default' (8 x 8 blocks on a two-level wavelet pair),
%                 'quality', 'dct', 'fast' or 'large'; see 'kolt profiles'.
%     'threads'   worker threads, 0 (the default) for one per CPU this
%                 process may use (its affinity, capped by its cgroup CPU
%                 quota). The result is the same for every thread count.
%     'exact'     true to run the exact engine (several times slower).
%     any parameter of the profile, by its name: blockSize, refStep,
%     maxGroupSize, searchRadius, stepSwitchCount, predictiveRadius,
%     fullSearchPeriod, thresholdFactor, matchThreshold, prefilterFactor,
%     kaiserBeta, thresholdScale (numbers), transform ('firstFixedPair',
%     'secondFixedPair', 'dct') and groupTransform ('haar', 'haarMatrices',
%     'dctMatrices'); the second stage's stages (1 or 2), wienerBlockSize,
%     wienerSearchRadius, wienerMaxGroupSize, wienerMatchThreshold,
%     wienerRefStep and wienerKaiserBeta; clipCorrection, 1 for an image whose
%     noisy values were clipped to 0..1 (read from an integer file), to undo
%     the bias the clipping leaves (the default for uint8, uint16 and int16,
%     and for doubles that lie in 0..1 with one in a thousand at 0 or 1 but
%     with exact, which keeps the noise model it is given; 0 for noise that
%     was never clipped);
%     coarsePasses (0 to 8), how many times the image is halved and denoised
%     at half the noise to take over the lowest frequencies (the profiles
%     use 2 at strong noise); adaptToContent, 1 (the profiles' value) to
%     fit the coarse passes, the second stage's blocks and the threshold to
%     how flat the noisy image is and, below sigma 30 on grey images, the
%     threshold to its risk measured on a sample, 0 to take the profile's
%     values as they are; thresholdRisk, 1 (the profiles' value) to measure
%     that risk, 0 not to.
%     A value may be a number, a logical (true, false) or the text the
%     command line takes.
%
%   On an image smaller than the profile's block the block shrinks to the
%   image (on the DCT); a block size, transform, searchRadius or refStep you
%   give is used as given or refused. Values that make no sense (NaN or
%   negative thresholds, a refStep above blockSize that would leave pixels
%   no block covers, a searchRadius beyond the image, settings that need
%   more memory than the machine has) raise kolt_denoise:badArgument naming
%   the setting. Ctrl-C stops a long call within a fraction of a second.
%
%   For the same image, noise level and options the result has the same bits
%   as 'kolt denoise' on the command line.
%
%   Signal-dependent noise, var(Z) = gain * signal + readNoiseVariance
%   (photon counts, raw sensor data):
%     [OUT, MODEL] = KOLT_DENOISE(Z, [], 'noise', 'poisson-gaussian', ...
%                                 'gain', A, 'readNoiseVariance', B)
%   takes Z in its own units (counts; integers are not scaled), stabilises
%   the noise, denoises and inverts without bias. Leave 'gain' or
%   'readNoiseVariance' out to estimate it from Z (per channel for RGB).
%   OUT is double (single for single Z), estimates of the mean of Z; MODEL is
%   [A B] per channel (1 x 2, or 3 x 2 for RGB), the values used.
%
%   Example:
%     img = imread('photo.png');                  % uint8
%     est = kolt_denoise(img, 25);                % uint8 again
%     [est, sigma] = kolt_denoise(img);           % noise level estimated
%     rgb = kolt_denoise(imread('colour.png'), [20 25 30]);  % M x N x 3, a level per channel
%     clean = double(img) / 255;
%     noisy = clean + 25/255 * randn(size(clean));
%     est = kolt_denoise(noisy, 25, 'Profile', 'quality', 'searchRadius', 10);
%     [est, model] = kolt_denoise(counts, [], 'noise', 'poisson-gaussian');  % model = [a b]
%
%   See also KOLT_THR_DOUBLE, KOLT_BUILD.

  if nargin < 1
    error('kolt_denoise:notEnoughInputs', 'kolt_denoise needs an image Z (and the noise level SIGMA, or [] to estimate it).');
  end
  if nargin < 2
    sigma = [];
  end
  if isnumeric(z) && ndims(z) == 3 && any(size(z, 3) == [2 4])
    error('kolt_denoise:badImage', ...
          ['Z must be M x N (grey) or M x N x 3 (RGB), was %d x %d x %d: an alpha channel is not denoised; ', ...
           'pass Z(:, :, 1) (grey) or Z(:, :, 1:3) (colour) and keep the alpha apart.'], ...
          size(z, 1), size(z, 2), size(z, 3));
  end
  if ~(isnumeric(z) && isreal(z) && ~issparse(z) && (ndims(z) == 2 || (ndims(z) == 3 && size(z, 3) == 3)) ...
       && ~isempty(z))
    error('kolt_denoise:badImage', ...
          ['Z must be a non-empty, real M x N (grey) or M x N x 3 (RGB) array of class double, single, ', ...
           'uint8, uint16 or int16.']);
  end
  colour = ndims(z) == 3;
  kind = class(z);
  if isfloat(z) && ~any(cellfun(@(v) ischar(v) && strcmpi(v, 'poisson-gaussian'), varargin))
    % Values beyond what noise on a 0..1 image reaches.
    top = double(max(abs(z(:))));
    if top > 4
      warning('kolt_denoise:imageScale', ...
              ['Z has values up to %g, far outside 0..1: a %s image must be on the 0..1 scale ', ...
               '(for an 8-bit image use double(img) / 255, or pass the uint8 image itself).'], top, kind);
    end
  end
  % Poisson-Gaussian noise: its own options, Z in its own units.
  [poisson, model, varargin] = kolt_poisson_options(varargin);
  if poisson
    [out, sigma] = kolt_poisson_call(@kolt_denoise_mex, z, sigma, model, varargin);
    return;
  end
  [out, sigma] = kolt_gaussian_call(@kolt_denoise_mex, z, sigma, colour, varargin);
end
