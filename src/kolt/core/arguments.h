#pragma once
// A host-neutral view of the eighteen input arrays, their decoding, the
// choice of processing path, and the checks that keep a call inside its arrays.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kolt/core/denoise_params.h"

namespace kolt {

enum class ArrayClass {
  missing,  // no array at all (an unset cell element)
  real,     // a double array
  cell,
  other,    // any other class (single, integer, logical, char, struct, ...)
};

// What the core needs to know about one host array.
struct ArgumentArray {
  ArrayClass arrayClass = ArrayClass::missing;
  bool complex = false;
  bool sparse = false;
  std::size_t dimensionCount = 2;
  std::size_t rows = 0;
  std::size_t cols = 0;   // columns, all trailing dimensions folded in
  std::size_t count = 0;  // number of elements
  const double* data = nullptr;  // real data, column-major (double arrays only)
};

// Looks up element `index` (zero-based, linear) of the cell array at input
// `input`; returns a missing array for an element that does not exist.
using CellElementLookup = ArgumentArray (*)(const void* context, int input, std::size_t index);

struct ArgumentView {
  std::span<const ArgumentArray> inputs;  // as many as the caller passed
  const void* cellContext = nullptr;
  CellElementLookup cellElement = nullptr;
};

// The integer rule: (int)(x + 0.5), truncated toward zero.
std::int32_t readInteger(double x);

// The sum of elements 49, 11 and 2 of an 8 x 8 forward matrix, left to right.
double matrixFingerprint(const double* forwardMatrix);

inline constexpr double kFirstPairFingerprint = 1.2222249507904053;
inline constexpr double kSecondPairFingerprint = 0.20358169078826904;
inline constexpr double kFingerprintTolerance = 0.0010000000474974513;

// Input 1 is present unless it has neither rows nor columns.
bool isPresent(const ArgumentArray& array);

// The path for these four inputs, or nothing when the call returns at once
// without an output (input 1 present and blockSize != 8).  forwardMatrix is
// read only for blockSize 8 with a zero prefilterFactor and no input 1.
std::optional<ProcessingPath> selectPath(std::int32_t blockSize, double prefilterFactor,
                                         const double* forwardMatrix, bool groupForwardPresent);

// Reads inputs 4, 0, 2, 6, 7, 8, 9, 10, 12, 14, 15, 16, 17 (after the four of
// path selection) into the record.  Reads no cell element.
DenoiseParams decodeInputs(const ArgumentView& view);

// The machine's physical memory in bytes (the largest value when unknown).
// A work block larger than this on account of predictiveRadius or
// maxGroupSize alone is refused as a setting out of range.
std::uint64_t physicalMemoryBytes();

// A rule broken by a call: identifier "kolt_thr_double:rule" and a message
// naming the argument (1-based, as MATLAB users count) and the rule.  Plain
// character arrays, so that raising it through a host that unwinds without
// running destructors leaks nothing.
struct ArgumentError {
  char identifier[64] = {};
  char message[512] = {};  // "Input 9 (searchRadius) must be ..."
  int input = -1;          // zero-based input the rule is about, -1 for the call as a whole
  char detail[448] = {};   // the message without its "Input k (name) " prefix
};

// What a checked call does: nothing (no output, as the module specifies for
// input 1 present with blockSize != 8), or run the path on the decoded inputs.
struct PreparedCall {
  bool producesOutput = false;
  ProcessingPath path = ProcessingPath::general;
  DenoiseParams params;
  std::size_t workBytes = 0;  // of the single-threaded work block
  int threads = 1;            // from the optional input 18 (0: one per core)
};

// Checks every argument, then selects the path and decodes.  An optional
// nineteenth input (zero-based 18) asks for a thread count; inputs after it
// are ignored, as they always were.  On success fills
// `call` and returns nothing; otherwise returns the first rule broken.  Reads
// the arrays only; allocates nothing.
std::optional<ArgumentError> prepareCall(const ArgumentView& view, PreparedCall& call);

// Builds an error about input `input` (zero-based; -1 for the whole call) whose
// detail is printf-formatted; the message prefixes "Input k (name) ".
ArgumentError makeArgumentError(const char* rule, int input, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

}  // namespace kolt
