#include "signals.h"

#include <unistd.h>

#include <csignal>
#include <iostream>

#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"

namespace kolt::tools {

std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool stopRequested(void*) { return stopSignal != 0; }

// Ends the work on a file once a signal asked for it.
void checkStop() {
  if (stopSignal != 0) throw Cancelled();
}

int interrupted() {
  std::cerr << "\nkolt: interrupted; no output written for the files in progress\n";
  return 128 + stopSignal.load();
}

namespace {

// Ctrl-C and SIGTERM stop the run: the denoiser and the tool poll the flag
// and end the work, and the temporary file of a write in progress is removed
// at once, so that its rename fails and no output appears. A second signal
// ends the process there and then. The status says which signal it was
// (130 for SIGINT, 143 for SIGTERM).
extern "C" void onTerminatingSignal(int signal) {
  removeTemporaryFiles();
  if (stopSignal != 0) ::_exit(128 + signal);
  stopSignal.store(signal);
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // A write beyond the file size limit then fails with EFBIG, and its
  // temporary file is removed, instead of the process ending there.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kolt::tools
