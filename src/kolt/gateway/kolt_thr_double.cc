// The MEX entry of kolt_thr_double: describes the host's arrays to the core,
// which checks them all, then creates the output and runs the estimate with the
// host's allocator.
//
// mexErrMsgIdAndTxt does not return and need not run destructors, so nothing
// here owns memory through a C++ object: the argument descriptions live on the
// stack (or, for absurd input counts, in mxMalloc memory that the host reclaims
// when the call is aborted), and the error record is plain characters.  Only
// the documented MEX C API and the host's interrupt flag (host_interrupt.h)
// are used, so the same source builds for MATLAB and for GNU Octave.

#include <cstddef>
#include <new>
#include <optional>
#include <span>

#include "mex.h"

#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"
#include "kolt/core/host.h"
#include "host_interrupt.h"

namespace {

// Calls pass eighteen inputs (nineteen once a thread count is accepted); this
// covers any sensible call without touching the heap.
constexpr std::size_t kInlineInputs = 32;

struct HostInputs {
  const mxArray* const* arrays;
  int count;
};

kolt::ArgumentArray describeArray(const mxArray* array) {
  kolt::ArgumentArray description;
  if (array == nullptr) {
    return description;  // an unset cell element
  }
  if (mxIsCell(array)) {
    description.arrayClass = kolt::ArrayClass::cell;
    // Octave 7 keeps a cell argument in its own form until an element is read,
    // and the dimensions asked of that form leak (16 bytes a call); reading an
    // element first turns it into a plain cell array.  Element 0 of an empty
    // cell is nullptr, safely.
    (void)mxGetCell(array, 0);
  } else if (mxIsDouble(array)) {
    description.arrayClass = kolt::ArrayClass::real;
  } else {
    description.arrayClass = kolt::ArrayClass::other;
  }
  description.complex = mxIsComplex(array);
  description.sparse = mxIsSparse(array);
  description.dimensionCount = mxGetNumberOfDimensions(array);
  description.rows = mxGetM(array);
  description.cols = mxGetN(array);  // trailing dimensions folded in
  description.count = mxGetNumberOfElements(array);
  // The data of a sparse or complex array is not the plain column-major
  // matrix the core reads; the core rejects those arrays without reading it.
  if (description.arrayClass == kolt::ArrayClass::real && !description.complex &&
      !description.sparse) {
    description.data = static_cast<const double*>(mxGetData(array));
  }
  return description;
}

// Element `index` of input `input` when that input is a cell array holding it,
// otherwise nullptr.
const mxArray* findCellElement(const HostInputs& host, int input, std::size_t index) {
  if (input < 0 || input >= host.count) {
    return nullptr;
  }
  const mxArray* cell = host.arrays[input];
  if (cell == nullptr || !mxIsCell(cell) || index >= mxGetNumberOfElements(cell)) {
    return nullptr;
  }
  return mxGetCell(cell, static_cast<mwIndex>(index));
}

kolt::ArgumentArray describeCellElement(const void* context, int input, std::size_t index) {
  return describeArray(findCellElement(*static_cast<const HostInputs*>(context), input, index));
}

const double* groupMatrixData(const void* context, int input, std::size_t index) {
  const mxArray* element =
      findCellElement(*static_cast<const HostInputs*>(context), input, index);
  return element != nullptr ? static_cast<const double*>(mxGetData(element)) : nullptr;
}

// mxMalloc may raise the host's own out-of-memory error instead of returning
// nullptr (MATLAB does); either way no memory of ours is left behind.
void* allocateWorkBlock(void* /*context*/, std::size_t bytes) { return mxMalloc(bytes); }

void releaseWorkBlock(void* /*context*/, void* block) { mxFree(block); }

// Does not return (mexErrMsgIdAndTxt unwinds to the prompt); the headers do
// not say so, hence the `return` after every call.
void raise(const kolt::ArgumentError& error) {
  mexErrMsgIdAndTxt(error.identifier, "%s", error.message);
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  (void)nlhs;  // the host itself reports a missing output that was asked for
  const std::size_t inputCount = nrhs > 0 ? static_cast<std::size_t>(nrhs) : 0;

  kolt::ArgumentArray inlineInputs[kInlineInputs];
  kolt::ArgumentArray* inputs = inlineInputs;
  if (inputCount > kInlineInputs) {
    void* storage = mxMalloc(inputCount * sizeof(kolt::ArgumentArray));
    if (storage == nullptr) {
      raise(kolt::makeArgumentError("outOfMemory", -1,
                                    "Not enough memory to describe %zu inputs.", inputCount));
      return;
    }
    inputs = static_cast<kolt::ArgumentArray*>(storage);
  }
  for (std::size_t k = 0; k < inputCount; ++k) {
    new (&inputs[k]) kolt::ArgumentArray(describeArray(prhs[k]));
  }

  const HostInputs host{prhs, nrhs};
  const kolt::ArgumentView view{std::span<const kolt::ArgumentArray>(inputs, inputCount), &host,
                                &describeCellElement};
  kolt::PreparedCall call;
  if (const std::optional<kolt::ArgumentError> error = kolt::prepareCall(view, call)) {
    raise(*error);
    return;
  }
  if (inputs != inlineInputs) {
    mxFree(inputs);
  }
  if (!call.producesOutput) {
    return;  // input 1 present with blockSize != 8: the host sees no result
  }

  const mwSize dims[2] = {static_cast<mwSize>(call.params.rows),
                          static_cast<mwSize>(call.params.cols)};
  mxArray* output = mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxREAL);
  if (output == nullptr) {
    raise(kolt::makeArgumentError("outOfMemory", -1, "Not enough memory for the %d x %d output.",
                                  static_cast<int>(call.params.rows),
                                  static_cast<int>(call.params.cols)));
    return;
  }

  const kolt::HostAllocator allocator{nullptr, &allocateWorkBlock, &releaseWorkBlock};
  const kolt::GroupMatrixLookup groupMatrices{&host, &groupMatrixData};
  const kolt::DenoiseStatus status =
      kolt::runDenoiser(call.params, call.path, static_cast<double*>(mxGetData(output)),
                        allocator, groupMatrices, call.threads, kolt::Engine::exact,
                        kolt::gateway::hostCancellation());
  if (status == kolt::DenoiseStatus::workMemoryUnavailable) {
    mxDestroyArray(output);
    raise(kolt::makeArgumentError("outOfMemory", -1,
                                  "Not enough memory for the work block of %zu bytes.",
                                  call.workBytes));
    return;
  }
  if (status == kolt::DenoiseStatus::cancelled) {
    mxDestroyArray(output);
    kolt::gateway::raiseInterrupt("kolt_thr_double:interrupted");
    return;
  }
  plhs[0] = output;
}
