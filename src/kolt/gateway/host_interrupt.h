#pragma once
// Ctrl-C in the host.  The core asks between reference rows, through a
// kolt::CancellationCheck, whether the host has an interrupt pending; the
// gateway then releases what it holds and answers as the host does.  The same
// source builds for both hosts: GNU Octave's mex.h defines HAVE_OCTAVE.

#include "mex.h"

#include "kolt/core/host.h"

#if defined(HAVE_OCTAVE)
#include "quit.h"  // octave_interrupt_state, octave_handle_signal
#else
// MATLAB keeps its interrupt flag in libut, which has no public header.
extern "C" bool utIsInterruptPending(void);
#endif

namespace kolt::gateway {

inline bool hostInterruptPending(void* /*context*/) {
#if defined(HAVE_OCTAVE)
  return octave_interrupt_state > 0;  // > 0 pending, < 0 being handled
#else
  return utIsInterruptPending();
#endif
}

inline CancellationCheck hostCancellation() { return CancellationCheck{nullptr, &hostInterruptPending}; }

// Does not return.  Octave throws its own interrupt, which takes the session
// back to the prompt as Ctrl-C does anywhere else; MATLAB gets an error, and
// its pending interrupt then stops the caller's script too.  Call it with
// nothing left to release.
inline void raiseInterrupt(const char* identifier) {
#if defined(HAVE_OCTAVE)
  octave_handle_signal();  // throws while the interrupt is pending
#endif
  mexErrMsgIdAndTxt(identifier, "Interrupted by Ctrl-C.");
}

}  // namespace kolt::gateway
