function [out, sigma] = kolt_denoise_frames(z, sigma, varargin)
%KOLT_DENOISE_FRAMES Remove white Gaussian noise from a sequence of frames or a volume's slices.
%   OUT = KOLT_DENOISE_FRAMES(Z, SIGMA) denoises the frames of Z together:
%   Z is M x N x T (T grey frames, or slices of a volume) or M x N x 3 x T
%   (T colour frames), of the classes KOLT_DENOISE takes, with noise of
%   standard deviation SIGMA on the 0..255 scale. Each frame's groups are
%   drawn from its own frame and from the frames within the temporal radius
%   of it (M x N x 3 is three grey frames: one colour frame is KOLT_DENOISE's
%   work), the search following the content from frame to frame; the first
%   and last frames get the neighbours they have. OUT has the size and class
%   of Z; a single frame gets exactly KOLT_DENOISE's result.
%
%   OUT = KOLT_DENOISE_FRAMES(Z) and KOLT_DENOISE_FRAMES(Z, []) estimate one
%   SIGMA for the whole stack (one per channel for colour) from up to 16
%   frames spread over it; [OUT, SIGMA] = ... returns the level used.
%
%   Options as for KOLT_DENOISE (profile, threads, the profile's
%   parameters), and
%     'temporalRadius'  frames searched each side, 0 to 16 (the profile's:
%                       5 for 'default', 1 for 'fast', 6 for 'quality')
%     'trackedMatches'  best positions of a frame the next frame's search
%                       starts from (1 to 16, default 2)
%     'trackingRadius'  pixels searched around each of them (0 to 16, default 2)
%     'stillFactor'     how far, in units of the noise alone, a block's
%                       surroundings may differ in every frame within reach
%                       for its group to be averaged over them (0 to 16,
%                       default 1.05; 0: off)
%   The result is the same for every thread count. 'exact' is not available.
%   Doubles are taken as clipped (clipCorrection 1) when those 16 frames
%   show it together, as KOLT_DENOISE takes one image.
%
%   Signal-dependent noise, var(Z) = gain * signal + readNoiseVariance, as
%   for KOLT_DENOISE:
%     [OUT, MODEL] = KOLT_DENOISE_FRAMES(Z, [], 'noise', 'poisson-gaussian', ...
%                                        'gain', A, 'readNoiseVariance', B)
%   Z in its own units (counts); every frame is stabilised with the same A
%   and B (left out: estimated from up to 16 frames, per channel for RGB),
%   the stack denoised together and each frame inverted without bias. OUT is
%   double (single for single Z); MODEL is [A B], one row per channel.
%
%   Example:
%     clip = kolt_denoise_frames(video, 20);                     % M x N x T uint8
%     vol = kolt_denoise_frames(stack, [], 'temporalRadius', 3);  % sigma estimated
%     [est, model] = kolt_denoise_frames(counts, [], 'noise', 'poisson-gaussian');
%
%   See also KOLT_DENOISE.

  if nargin < 1
    error('kolt_denoise:notEnoughInputs', 'kolt_denoise_frames needs frames Z (and SIGMA, or [] to estimate it).');
  end
  if nargin < 2
    sigma = [];
  end
  colour = ndims(z) == 4;
  if ~(isnumeric(z) && isreal(z) && ~issparse(z) && ~isempty(z) && (ndims(z) <= 3 || (colour && size(z, 3) == 3)))
    error('kolt_denoise:badImage', ...
          ['Z must be a non-empty, real M x N x T (grey) or M x N x 3 x T (RGB) array of class double, single, ', ...
           'uint8, uint16 or int16, was %s %s.'], class(z), mat2str(size(z)));
  end
  % Poisson-Gaussian noise: its own options, Z in its own units.
  [poisson, model, varargin] = kolt_poisson_options(varargin);
  if poisson
    [out, sigma] = kolt_poisson_call(@kolt_denoise_frames_mex, z, sigma, model, varargin);
    return;
  end
  [out, sigma] = kolt_gaussian_call(@kolt_denoise_frames_mex, z, sigma, colour, varargin);
end
