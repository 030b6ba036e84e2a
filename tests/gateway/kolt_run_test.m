function kolt_run_test(name)
% KOLT_RUN_TEST  Run one test function and exit Octave with its verdict
%   (0 passed, 1 failed), printing the error and where it was raised.
  try
    feval(name);
  catch err
    fprintf(2, 'FAILED %s: %s\n', name, err.message);
    if ~isempty(err.identifier)
      fprintf(2, '  identifier: %s\n', err.identifier);
    end
    for k = 1:numel(err.stack)
      fprintf(2, '  at %s line %d\n', err.stack(k).name, err.stack(k).line);
    end
    exit(1);
  end
  fprintf('%s passed\n', name);
  exit(0);
end
