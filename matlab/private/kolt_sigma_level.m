function sigmaIn = kolt_sigma_level(sigma, colour)
%KOLT_SIGMA_LEVEL SIGMA (0..255 scale, [] to estimate) checked and on the 0..1 scale; COLOUR allows 3 levels.
  if isempty(sigma) && isnumeric(sigma)
    sigmaIn = [];
  else
    if colour
      % One level for R, G and B, or one each.
      if ~isnumeric(sigma) || ~isreal(sigma) || ~isvector(sigma) || ~any(numel(sigma) == [1 3]) || ...
         ~all(isfinite(sigma(:))) || any(sigma(:) <= 0)
        error('kolt_denoise:badSigma', ['SIGMA must be a finite real scalar or 3-vector (R, G, B) of positive ', ...
                                        'values (0..255 scale), or [] to estimate it; was %s.'], shownValue(sigma));
      end
    elseif ~isnumeric(sigma) || ~isreal(sigma) || ~isscalar(sigma) || ~isfinite(sigma) || sigma <= 0
      error('kolt_denoise:badSigma', ...
            'SIGMA must be a positive finite real scalar (0..255 scale), or [] to estimate it; was %s.', ...
            shownValue(sigma));
    end
    sigma = double(sigma(:)');
    % The command line's limit: beyond it the settings that follow sigma overflow.
    if any(sigma > 25500)
      error('kolt_denoise:badSigma', 'SIGMA too large: at most 25500 on the 0..255 scale, was %s.', mat2str(sigma));
    end
    channels = {' (R)', ' (G)', ' (B)'};
    for c = find(sigma < 1)
      shown = '';
      if numel(sigma) == 3
        shown = channels{c};
      end
      warning('kolt_denoise:sigmaScale', ...
              ['SIGMA is on the 0..255 scale; %g%s is very weak noise (for a sigma of %g on the 0..1 scale ', ...
               'give %g).'], sigma(c), shown, sigma(c), sigma(c) * 255);
    end
    sigmaIn = sigma / 255;
  end
end

% The caller's value as the message quotes it: the numbers, or the class.
function text = shownValue(value)
  if isnumeric(value) || islogical(value)
    text = mat2str(value);
  else
    text = ['a ' class(value)];
  end
end
