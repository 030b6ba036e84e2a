function sigmaIn = kolt_sigma_level(sigma, colour)
%KOLT_SIGMA_LEVEL SIGMA (0..255 scale, [] to estimate) checked and on the 0..1 scale; COLOUR allows 3 levels.
  if isempty(sigma) && isnumeric(sigma)
    sigmaIn = [];
  else
    if colour
      % One level for R, G and B, or one each.
      if ~isnumeric(sigma) || ~isreal(sigma) || ~isvector(sigma) || ~any(numel(sigma) == [1 3]) || ...
         ~all(isfinite(sigma(:))) || any(sigma(:) < 0)
        error('kolt_denoise:badSigma', ['SIGMA must be a finite real scalar or 3-vector (R, G, B) of values ', ...
                                        'of at least 0 (0..255 scale), or [] to estimate it.']);
      end
    elseif ~isnumeric(sigma) || ~isreal(sigma) || ~isscalar(sigma) || ~isfinite(sigma) || sigma < 0
      error('kolt_denoise:badSigma', 'SIGMA must be a finite real scalar of at least 0 (0..255 scale), or [] to estimate it.');
    end
    sigma = double(sigma(:)');
    if any(sigma > 0 & sigma < 1)
      warning('kolt_denoise:sigmaScale', ...
              ['SIGMA is on the 0..255 scale; %g is very weak noise (for a sigma of %g on the 0..1 scale ', ...
               'give %g).'], sigma(1), sigma(1), sigma(1) * 255);
    end
    sigmaIn = sigma / 255;
  end
end
