function kolt_gateway_test_poisson()
% kolt_denoise with 'noise', 'poisson-gaussian': counts in their own units,
% the model given or estimated and returned, and bad values refused by name.
  addpath(fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab'), '-end');
  rand('seed', 3);
  randn('seed', 3);
  [~, grey] = kolt_test_image(256, 256, 0);
  clean = 5 + 40 * grey;
  counts = poissonCounts(clean) + 2 * randn(size(clean));

  [est, model] = kolt_denoise(counts, [], 'noise', 'poisson-gaussian', 'gain', 1, 'readNoiseVariance', 4);
  if ~isequal(model, [1 4]) || ~isa(est, 'double') || ~isequal(size(est), size(counts))
    error('kolt_test:poisson', 'given model came back as %s, estimate %s %s', mat2str(model), class(est), ...
          mat2str(size(est)));
  end
  if mean((est(:) - clean(:)) .^ 2) > mean((counts(:) - clean(:)) .^ 2) / 3
    error('kolt_test:poisson', 'the estimate is not much closer to the clean counts than the noisy ones');
  end
  [est, model] = kolt_denoise(single(counts), [], 'noise', 'poisson-gaussian');
  if ~isa(est, 'single') || abs(model(1) - 1) > 0.25 || abs(sqrt(model(2)) - 2) > 0.8
    error('kolt_test:poisson', 'estimated model %s (true [1 4]), class %s', mat2str(model, 3), class(est));
  end

  % name-value pairs, identifier, text the message must contain
  cases = {
    {'noise', 'poisson-gaussian', 'gain', -1},  'kolt_denoise:badOption', '''gain'' must be a finite real scalar of at least 0'
    {'noise', 'poisson-gaussian', 'readNoiseVariance', NaN}, 'kolt_denoise:badOption', '''readNoiseVariance'' must be'
    {'noise', 'poisson-gaussian', 'gain', 0, 'readNoiseVariance', 0}, 'kolt_denoise:badOption', 'must not both be 0'
    {'gain', 1},                                'kolt_denoise:badOption', 'need ''noise'', ''poisson-gaussian'''
    {'noise', 'poisson'},                       'kolt_denoise:badOption', '''gaussian'' or ''poisson-gaussian'''
  };
  kolt_test_refused('poisson', @(varargin) kolt_denoise(counts, [], varargin{:}), cases);
  try
    kolt_denoise(counts, 3, 'noise', 'poisson-gaussian');
    error('kolt_test:poisson', 'no error for a SIGMA with Poisson noise');
  catch err
    if ~strcmp(err.identifier, 'kolt_denoise:badSigma')
      error('kolt_test:poisson', 'SIGMA with Poisson noise: got %s: %s', err.identifier, err.message);
    end
  end
end

function k = poissonCounts(lambda)
% Poisson deviates by inversion, all pixels at once.
  u = rand(size(lambda));
  k = zeros(size(lambda));
  p = exp(-lambda);
  cumulative = p;
  while any(u(:) > cumulative(:))
    more = u > cumulative;
    k = k + more;
    p = p .* lambda ./ max(k, 1);
    cumulative = cumulative + more .* p;
  end
end
