function kolt_gateway_test_no_output()
% A cell in input 1 with blockSize other than 8 returns no output at all: a
% call without an output works, and asking for one fails in the host, not in
% the module.
  p = kolt_test_params(kolt_test_image(12, 12, 2), 7);
  p.groupForward = cell(1, 3);
  args = kolt_test_args(p);
  kolt_thr_double(args{:});
  try
    out = kolt_thr_double(args{:});
  catch err
    if strncmp(err.identifier, 'kolt_thr_double:', 16)
      error('kolt_test:no_output', 'the module raised %s: %s', err.identifier, err.message);
    end
    if isempty(strfind(err.message, 'undefined'))
      error('kolt_test:no_output', 'unexpected error: %s', err.message);
    end
    return;
  end
  error('kolt_test:no_output', 'an output was returned');
end
