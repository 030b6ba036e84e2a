function kolt_test_refused(label, call, cases)
% KOLT_TEST_REFUSED  Each row of CASES, {arguments, identifier, text}, must
%   make CALL(arguments{:}) raise IDENTIFIER with a message containing TEXT;
%   a failure is reported as kolt_test:LABEL naming the row.
  for k = 1:size(cases, 1)
    try
      call(cases{k, 1}{:});
    catch err
      if ~strcmp(err.identifier, cases{k, 2}) || isempty(strfind(err.message, cases{k, 3}))
        error(['kolt_test:' label], 'case %d: got %s: %s', k, err.identifier, err.message);
      end
      continue;
    end
    error(['kolt_test:' label], 'no error for case %d', k);
  end
end
