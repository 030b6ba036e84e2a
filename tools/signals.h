#pragma once
// Ctrl-C, SIGTERM and SIGHUP stop a run of `kolt`: the handler sets a flag
// that the denoiser and the commands poll, and removes the temporary file of
// a write in progress.

#include <atomic>

namespace kolt::tools {

// The signal that asked the run to stop (SIGINT, SIGTERM, SIGHUP), 0 while
// none has: set by the handler, polled by the denoiser between reference rows
// and by the tool between steps. Lock-free, so a handler may set it.
extern std::atomic<int> stopSignal;

// The denoiser's cancellation check: whether a signal asked the run to stop.
bool stopRequested(void*);

// Ends the work on a file once a signal asked for it (throws Cancelled).
void checkStop();

// Installs the handler of SIGINT, SIGTERM and SIGHUP, and ignores SIGXFSZ.
void installSignalHandlers();

// Says that the run was interrupted; the exit status for the signal.
int interrupted();

}  // namespace kolt::tools
