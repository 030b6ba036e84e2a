function out = kolt_test_reference(args)
% KOLT_TEST_REFERENCE  The output of the C++ core for the same inputs, from
%   the kolt_reference_call tool (its path in $KOLT_REFERENCE_CALL).
  tool = getenv('KOLT_REFERENCE_CALL');
  if isempty(tool)
    error('kolt_test:setup', 'KOLT_REFERENCE_CALL is not set');
  end
  base = tempname();
  inputs = [base '.in'];
  output = [base '.out'];
  kolt_test_write_inputs(inputs, args);
  [status, text] = system(sprintf('"%s" "%s" "%s"', tool, inputs, output));
  delete(inputs);
  if status ~= 0
    error('kolt_test:reference', 'kolt_reference_call exited with %d: %s', status, text);
  end
  fid = fopen(output, 'r', 'ieee-le');
  out = fread(fid, Inf, 'double=>double');
  fclose(fid);
  delete(output);
  out = reshape(out, size(args{1}, 1), size(args{1}, 2));
end
