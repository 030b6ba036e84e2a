function [poisson, model, rest] = kolt_poisson_options(args)
%KOLT_POISSON_OPTIONS Takes 'noise', 'gain' and 'readNoiseVariance' out of the name-value pairs.
  poisson = false;
  model = [NaN NaN];
  given = false(1, 2);
  rest = {};
  for k = 1:2:numel(args) - 1
    name = args{k};
    value = args{k + 1};
    if ischar(name) && strcmpi(name, 'noise')
      if ~ischar(value) || ~any(strcmpi(value, {'gaussian', 'poisson-gaussian'}))
        error('kolt_denoise:badOption', 'The value of ''noise'' must be ''gaussian'' or ''poisson-gaussian''.');
      end
      poisson = strcmpi(value, 'poisson-gaussian');
    elseif ischar(name) && any(strcmpi(name, {'gain', 'readNoiseVariance'}))
      index = 1 + strcmpi(name, 'readNoiseVariance');
      if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~isfinite(value) || value < 0
        error('kolt_denoise:badOption', 'The value of ''%s'' must be a finite real scalar of at least 0.', name);
      end
      model(index) = double(value);
      given(index) = true;
    else
      rest(end + 1:end + 2) = {name, value};
    end
  end
  if mod(numel(args), 2) ~= 0
    rest{end + 1} = args{end};
  end
  if any(given) && ~poisson
    error('kolt_denoise:badOption', '''gain'' and ''readNoiseVariance'' need ''noise'', ''poisson-gaussian''.');
  end
  if all(given) && all(model == 0)
    error('kolt_denoise:badOption', '''gain'' and ''readNoiseVariance'' must not both be 0 (that is no noise).');
  end
end
