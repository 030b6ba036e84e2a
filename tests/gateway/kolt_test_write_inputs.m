function kolt_test_write_inputs(file, args)
% KOLT_TEST_WRITE_INPUTS  Write a call's inputs in the format that
%   kolt_reference_call reads (see tests/gateway/reference_call.cc).
  fid = fopen(file, 'w', 'ieee-le');
  if fid < 0
    error('kolt_test:io', 'cannot write %s', file);
  end
  fwrite(fid, numel(args), 'uint32');
  for k = 1:numel(args)
    write_array(fid, args{k});
  end
  fclose(fid);
end

function write_array(fid, a)
  if iscell(a)
    kind = 2;
  elseif isa(a, 'double') && isreal(a) && ~issparse(a)
    kind = 1;
  else
    kind = 3;
  end
  fwrite(fid, kind, 'uint8');
  dims = size(a);
  fwrite(fid, [dims(1), prod(dims(2:end))], 'uint64');
  if kind == 1
    fwrite(fid, a(:), 'double');
  elseif kind == 2
    for k = 1:numel(a)
      write_array(fid, a{k});
    end
  end
end
