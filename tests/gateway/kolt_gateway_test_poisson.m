function kolt_gateway_test_poisson()
% kolt_denoise and kolt_denoise_frames with 'noise', 'poisson-gaussian':
% counts in their own units, the model given or estimated and returned, and
% bad values refused by name.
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

  % Stacks: one frame is the single-image call; a drifting sequence of
  % counts comes back closer to its means, with the model estimated from all frames.
  small = counts(1:64, 1:64);
  one = kolt_denoise_frames(small, [], 'noise', 'poisson-gaussian', 'gain', 1, 'readNoiseVariance', 4);
  if ~isequal(one, kolt_denoise(small, [], 'noise', 'poisson-gaussian', 'gain', 1, 'readNoiseVariance', 4))
    error('kolt_test:poisson', 'one frame through kolt_denoise_frames is not the single-image call');
  end
  means = zeros(64, 64, 5);
  for t = 1:5
    means(:, :, t) = clean(1:64, (1:64) + 2 * t);
  end
  frames = poissonCounts(means) + 2 * randn(size(means));
  [est, model] = kolt_denoise_frames(single(frames), [], 'noise', 'poisson-gaussian', 'temporalRadius', 2);
  if ~isa(est, 'single') || ~isequal(size(est), size(frames)) || ~isequal(size(model), [1 2])
    error('kolt_test:poisson', 'stack came back as %s %s, model %s', class(est), mat2str(size(est)), mat2str(model));
  end
  if mean((double(est(:)) - means(:)) .^ 2) > mean((frames(:) - means(:)) .^ 2) / 3
    error('kolt_test:poisson', 'the stack estimate is not much closer to the means than the counts');
  end
  try
    kolt_denoise_frames(frames, 3, 'noise', 'poisson-gaussian');
    error('kolt_test:poisson', 'no error for a SIGMA with Poisson frames');
  catch err
    if ~strcmp(err.identifier, 'kolt_denoise:badSigma')
      error('kolt_test:poisson', 'SIGMA with Poisson frames: got %s: %s', err.identifier, err.message);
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
