function kolt_gateway_test_interrupt()
% Ctrl-C (SIGINT) stops a long call within a fraction of a second, on one
% thread and on several, and the same session then computes the next call.
% A second Octave runs the calls; this one interrupts it and reads its answers.
  octave = getenv('KOLT_OCTAVE');
  mexDir = getenv('KOLT_MEX_DIR');
  here = fileparts(mfilename('fullpath'));
  matlabDir = fullfile(getenv('KOLT_SOURCE_DIR'), 'matlab');
  % Several seconds of work each when left alone (a second and more on a fast,
  % idle machine): the module on one thread
  % and on four, kolt_denoise on either engine.
  longCalls = {
    'p = kolt_test_params(rand(2400), 8); a = kolt_test_args(p); x = kolt_thr_double(a{:});'
    'p = kolt_test_params(rand(4000), 8); a = kolt_test_args(p); x = kolt_thr_double(a{:}, 4);'
    'x = kolt_denoise(rand(2400), 25, ''exact'', true, ''threads'', 1);'
    'x = kolt_denoise(rand(4000), 25, ''threads'', 2);'
  };
  [in, out, pid] = popen2(octave, {'--no-gui', '--no-history', '--norc', '--quiet', '--no-window-system', ...
                                   '--path', here, '--path', mexDir});
  cleanup = onCleanup(@() stopChild(in, out, pid));
  send(in, sprintf('addpath(''%s'', ''-end''); disp(''ready''); fflush(stdout);', matlabDir));
  expectLine(out, pid, 'ready');
  latencies = zeros(1, numel(longCalls));
  for k = 1:numel(longCalls)
    latencies(k) = interruptLatency(in, out, pid, longCalls{k});
    % A shared machine can stall the child for a second; a call that does not
    % poll for Ctrl-C stays slow on the second try too.
    if latencies(k) > 1
      latencies(k) = min(latencies(k), interruptLatency(in, out, pid, longCalls{k}));
    end
    % Still healthy: a small call gives the bits of a fresh session's.
    send(in, ['q = kolt_test_params(kolt_test_image(26, 30, 3), 8); b = kolt_test_args(q); ' ...
              'y = kolt_thr_double(b{:}); printf(''sum %.17g\n'', sum(y(:))); fflush(stdout);']);
    line = expectLine(out, pid, 'sum');
    q = kolt_test_params(kolt_test_image(26, 30, 3), 8);
    b = kolt_test_args(q);
    y = kolt_thr_double(b{:});
    if sscanf(line, 'sum %f') ~= sum(y(:))
      error('kolt_test:interrupt', 'after interrupting call %d the session computes %s, expected sum %.17g', ...
            k, line, sum(y(:)));
    end
  end
  printf('interrupt to prompt: %s s\n', mat2str(latencies, 3));
  if any(latencies > 1)
    error('kolt_test:interrupt', 'Ctrl-C took %s s to stop the calls', mat2str(latencies, 3));
  end
end

% Starts `call` in the child, interrupts it half a second in and returns the
% seconds from the signal to the child's next prompt.
function latency = interruptLatency(in, out, pid, call)
  send(in, ['disp(''started''); fflush(stdout); ' call ' disp(''finished''); fflush(stdout);']);
  expectLine(out, pid, 'started');
  pause(0.5);
  sent = time();
  kill(pid, SIG().INT);
  % The next command runs once the interrupted one is gone.
  send(in, 'printf(''back %.6f\n'', time()); fflush(stdout);');
  line = expectLine(out, pid, 'back');
  latency = sscanf(line, 'back %f') - sent;
end

function send(in, command)
  fputs(in, [command "\n"]);
  fflush(in);
end

% Reads the child's lines until one starts with `prefix`; a line saying
% 'finished' means the call was not interrupted.
function line = expectLine(out, pid, prefix)
  deadline = time() + 120;
  while time() < deadline
    line = fgetl(out);
    if ~ischar(line)
      % The pipe does not block: no line yet, unless the child is gone.
      if waitpid(pid, WNOHANG()) == pid
        error('kolt_test:interrupt', 'the interrupted Octave exited while %s was expected', prefix);
      end
      fclear(out);
      pause(0.01);
      continue;
    end
    if strncmp(line, prefix, numel(prefix))
      return;
    end
    if strcmp(line, 'finished')
      error('kolt_test:interrupt', 'the long call finished: Ctrl-C did not stop it');
    end
  end
  error('kolt_test:interrupt', 'no line starting with %s within two minutes', prefix);
end

function stopChild(in, out, pid)
  fclose(in);
  fclose(out);
  kill(pid, SIG().KILL);
  waitpid(pid);
end
