function kolt_gateway_test_bad_calls()
% Every argument outside the module's limits raises its kolt_thr_double:
% identifier with a message naming the argument, and Octave keeps working:
% the same session then computes a valid call exactly as before.
  image = kolt_test_image(26, 30, 3);
  haar = cell(1, 16);
  for n = [1 2 4 8 16]
    haar{n} = kolt_test_haar(n);
  end
  wrongSize = haar;
  wrongSize{4} = eye(3);
  wrongClass = haar;
  wrongClass{2} = single(haar{2});
  complexElement = haar;
  complexElement{8} = complex(haar{8}, 1);

  bases.general = kolt_test_params(image, 8);
  bases.prefiltered = bases.general;
  bases.prefiltered.prefilterFactor = 2;
  bases.supplied = bases.prefiltered;
  bases.supplied.groupForward = haar;
  bases.supplied.groupInverse = haar;
  big = kolt_test_params(image, 16);
  big.prefilterFactor = 2;

  % label, base, changes ('#inputs' cuts the argument list), identifier,
  % text the message must contain
  cases = {
    'no inputs',                  'general', {'#inputs', 0},  'notEnoughInputs', '18'
    '17 inputs',                  'general', {'#inputs', 17}, 'notEnoughInputs', '18'
    'single image',               'general', {'image', single(image)}, 'notRealDouble', 'Input 1 (image)'
    'int32 blockSize',            'general', {'blockSize', int32(8)}, 'notRealDouble', 'Input 4 (blockSize)'
    'logical refStep',            'general', {'refStep', true}, 'notRealDouble', 'Input 3 (refStep)'
    'char noiseSigma',            'general', {'noiseSigma', 'a'}, 'notRealDouble', 'Input 10 (noiseSigma)'
    'cell thresholdFactor',       'general', {'thresholdFactor', {1}}, 'notRealDouble', 'Input 7 (thresholdFactor)'
    'complex image',              'general', {'image', complex(image, 1)}, 'notRealDouble', 'Input 1 (image)'
    'complex matchThreshold',     'general', {'matchThreshold', 2 + 1i}, 'notRealDouble', 'Input 8 (matchThreshold)'
    'sparse image',               'general', {'image', sparse(image)}, 'notRealDouble', 'Input 1 (image)'
    'sparse forwardMatrix',       'general', {'forwardMatrix', sparse(kolt_test_dct(8))}, 'notRealDouble', 'Input 12 (forwardMatrix)'
    'empty refStep',              'general', {'refStep', []}, 'emptyScalar', 'Input 3 (refStep)'
    'empty prefilterFactor',      'general', {'prefilterFactor', zeros(1, 0)}, 'emptyScalar', 'Input 6 (prefilterFactor)'
    'empty noiseSigma',           'general', {'noiseSigma', []}, 'emptyScalar', 'Input 10 (noiseSigma)'
    '3-D image',                  'general', {'image', cat(3, image, image)}, 'imageNotMatrix', 'Input 1 (image)'
    'forwardMatrix too small',    'general', {'forwardMatrix', ones(1, 63)}, 'tooFewElements', 'Input 12 (forwardMatrix)'
    'inverseMatrix too small',    'general', {'inverseMatrix', ones(7)}, 'tooFewElements', 'Input 13 (inverseMatrix)'
    'thresholdScale too small',   'general', {'thresholdScale', []}, 'tooFewElements', 'Input 15 (thresholdScale)'
    'aggregationWindow too small','general', {'aggregationWindow', ones(8, 7)}, 'tooFewElements', 'Input 16 (aggregationWindow)'
    'blockSize 0',                'general', {'blockSize', 0}, 'blockSizeOutOfRange', 'Input 4 (blockSize)'
    'blockSize 0.4 reads as 0',   'general', {'blockSize', 0.4}, 'blockSizeOutOfRange', 'Input 4 (blockSize)'
    'blockSize negative',         'general', {'blockSize', -3}, 'blockSizeOutOfRange', 'Input 4 (blockSize)'
    'blockSize above min(M, N)',  'general', {'blockSize', 27}, 'blockSizeOutOfRange', 'Input 4 (blockSize)'
    'blockSize on an empty image','general', {'image', zeros(0, 30)}, 'blockSizeOutOfRange', 'Input 4 (blockSize)'
    'searchRadius -2 (reads -1)', 'general', {'searchRadius', -2}, 'searchRadiusOutOfRange', 'Input 9 (searchRadius)'
    'searchRadius above blockRows','general', {'searchRadius', 20}, 'searchRadiusOutOfRange', 'Input 9 (searchRadius)'
    'maxGroupSize 0',             'general', {'maxGroupSize', 0}, 'maxGroupSizeOutOfRange', 'Input 5 (maxGroupSize)'
    'fullSearchPeriod 0',         'general', {'fullSearchPeriod', 0}, 'fullSearchPeriodOutOfRange', 'Input 18 (fullSearchPeriod)'
    'NaN blockSize',              'general', {'blockSize', NaN}, 'notInteger', 'Input 4 (blockSize)'
    'NaN refStep',                'general', {'refStep', NaN}, 'notInteger', 'Input 3 (refStep)'
    'Inf searchRadius',           'general', {'searchRadius', Inf}, 'notInteger', 'Input 9 (searchRadius)'
    '-Inf stepSwitchCount',       'general', {'stepSwitchCount', -Inf}, 'notInteger', 'Input 11 (stepSwitchCount)'
    'maxGroupSize above int32',   'general', {'maxGroupSize', 2^31}, 'notInteger', 'Input 5 (maxGroupSize)'
    'predictiveRadius below int32','general', {'predictiveRadius', -2^31 - 2}, 'notInteger', 'Input 17 (predictiveRadius)'
    'fullSearchPeriod 1e300',     'general', {'fullSearchPeriod', 1e300}, 'notInteger', 'Input 18 (fullSearchPeriod)'
    'blockArea 256, prefiltered', 'big', {}, 'blockAreaTooLarge', 'Input 4 (blockSize)'
    'groupInverse not a cell',    'supplied', {'groupInverse', kolt_test_haar(2)}, 'notCell', 'Input 14 (groupInverse)'
    'groupForward not a cell',    'supplied', {'groupForward', ones(1, 2)}, 'notCell', 'Input 2 (groupForward)'
    'cell element missing',       'supplied', {'groupForward', haar(1:4)}, 'missingCellElement', 'Input 2 (groupForward)'
    'cell element wrong size',    'supplied', {'groupInverse', wrongSize}, 'badCellElement', 'Input 14 (groupInverse) cell element 4'
    'cell element empty',         'supplied', {'groupForward', cell(1, 16)}, 'badCellElement', 'Input 2 (groupForward) cell element 1'
    'cell element single',        'supplied', {'groupForward', wrongClass}, 'badCellElement', 'Input 2 (groupForward) cell element 2'
    'cell element complex',       'supplied', {'groupInverse', complexElement}, 'badCellElement', 'Input 14 (groupInverse) cell element 8'
    'unaddressable work memory',  'general', {'predictiveRadius', 2^31 - 1}, 'predictiveRadiusTooLarge', 'Input 17 (predictiveRadius)'
    'work memory beyond any machine', 'general', {'predictiveRadius', 2^20}, 'predictiveRadiusTooLarge', 'Input 17 (predictiveRadius)'
    'groups beyond any machine',  'general', {'maxGroupSize', 2^31 - 1}, 'maxGroupSizeTooLarge', 'Input 5 (maxGroupSize)'
  };

  valid = kolt_test_args(bases.general);
  before = kolt_thr_double(valid{:});
  failures = {};
  for k = 1:size(cases, 1)
    [label, base, changes, id, text] = cases{k, :};
    if strcmp(base, 'big')
      p = big;
    else
      p = bases.(base);
    end
    count = 18;
    for c = 1:2:numel(changes)
      if strcmp(changes{c}, '#inputs')
        count = changes{c + 1};
      else
        p.(changes{c}) = changes{c + 1};
      end
    end
    args = kolt_test_args(p);
    args = args(1:count);
    expected = ['kolt_thr_double:' id];
    try
      out = kolt_thr_double(args{:});
      failures{end + 1} = sprintf('%s: no error', label);
    catch err
      if ~strcmp(err.identifier, expected)
        failures{end + 1} = sprintf('%s: identifier %s, expected %s (%s)', label, ...
                                    err.identifier, expected, err.message);
      elseif isempty(strfind(err.message, text))
        failures{end + 1} = sprintf('%s: message "%s" does not name "%s"', label, err.message, text);
      end
    end
  end
  if ~isempty(failures)
    error('kolt_test:bad_calls', '%d of %d bad calls misbehaved:\n  %s', numel(failures), ...
          size(cases, 1), strjoin(failures, '\n  '));
  end
  kolt_assert_bits_equal(kolt_thr_double(valid{:}), before, 'valid call after the bad calls');
end
