// libFuzzer harness: builds an argument view the way a MEX host would
// describe its arrays, from the fuzz bytes, checks it with prepareCall and,
// when the call is accepted, runs the estimate.  Whatever the bytes, nothing
// may read or write outside the arrays (AddressSanitizer) or hit undefined
// behaviour (UndefinedBehaviorSanitizer).
//
// The bytes are read from the front, and a zero byte (or the end of the
// input) always means "the valid default", so a few bytes choose a valid
// call on one processing path and every further byte mutates one argument.
// That keeps the seeds short and lets the fuzzer reach the core as easily as
// the checks.
//
//   byte 0        input count: below 240 all eighteen, 240..247 nineteen,
//                 otherwise (byte % 18) inputs
//   byte 1        preset (byte % 8): 0 general, runtime block size;
//                 1 general 7 x 7; 2 general 8 x 8; 3 first fixed pair;
//                 4 second fixed pair; 5 prefiltered, runtime size;
//                 6 prefiltered 11 x 11; 7 supplied group transforms
//   bytes 2..4    runtime block size, image rows, image columns
//   byte 5        bit 0: the allocation fails; bits 1-2: threads - 1 (a
//                 parallel run must give the serial run's bits)
//   then          per input: a mutation byte (below 160: keep the default,
//                 otherwise one of the mutations of mutateArray) and the
//                 bytes that mutation consumes; inputs 1 and 13 are cells of
//                 group matrices on the supplied preset, with their own
//                 element mutations.
//   the rest      pixel values.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "kolt/core/arguments.h"
#include "kolt/core/denoise_params.h"
#include "kolt/engine/denoiser.h"
#include "kolt/core/host.h"
#include "kolt/frontend/matrices.h"

namespace {

// Above this size the call is checked but not run: the point is the memory
// safety of small calls, not the machine's memory.
constexpr std::size_t kMaxWorkBytes = std::size_t{64} << 20;
// The match list costs time in proportion to its length for every candidate
// (groups stop at 64 members), so very long lists are checked but not run.
constexpr std::int32_t kMaxRunGroupSize = 1024;
constexpr int kMaxSide = 24;

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  double rawDouble() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{byte()} << (8 * i);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  bool exhausted() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One host array: its description and the storage its data points into.
struct FuzzArray {
  kolt::ArgumentArray description;
  std::vector<double> values;
  std::vector<FuzzArray> elements;  // cell elements

  void setMatrix(std::size_t rows, std::size_t cols) {
    description = kolt::ArgumentArray{};
    description.arrayClass = kolt::ArrayClass::real;
    description.rows = rows;
    description.cols = cols;
    description.count = rows * cols;
    values.assign(description.count, 0.0);
  }
  void setScalar(double x) {
    setMatrix(1, 1);
    values[0] = x;
  }
  void setCell(std::size_t count) {
    description = kolt::ArgumentArray{};
    description.arrayClass = kolt::ArrayClass::cell;
    description.rows = count == 0 ? 0 : 1;
    description.cols = count;
    description.count = count;
    values.clear();
    elements.assign(count, FuzzArray{});
  }
  // The data pointer is set last, as the gateway does: only plain real
  // arrays with elements have one.
  void finish() {
    kolt::ArgumentArray& d = description;
    d.data = d.arrayClass == kolt::ArrayClass::real && !d.complex && !d.sparse && d.count > 0 &&
                     values.size() >= d.count
                 ? values.data()
                 : nullptr;
    for (FuzzArray& element : elements) element.finish();
  }
};

constexpr double kSpecialValues[] = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    1e300,
    -1e300,
    2147483647.0,
    2147483647.5,
    2147483648.0,
    -2147483648.0,
    -2147483648.5,
    -2147483649.0,
    4294967296.0,
    0.0,
    -0.0,
    2.5,
    2.4,
    -0.7,
    -1.5,
    0.4999999999999999,
    5e-324,
    -1.0,
    1e-300,
    255.0,
    256.0,
};

double specialValue(ByteReader& in) {
  return kSpecialValues[in.byte() % (sizeof kSpecialValues / sizeof kSpecialValues[0])];
}

// Replaces the default of one array by something else a caller could pass.
void mutateArray(FuzzArray& a, std::uint8_t mutation, ByteReader& in) {
  switch (mutation % 12) {
    case 0:  // first element: a special value
      if (a.values.empty()) a.setScalar(0.0);
      a.values[0] = specialValue(in);
      break;
    case 1:  // first element: any double
      if (a.values.empty()) a.setScalar(0.0);
      a.values[0] = in.rawDouble();
      break;
    case 2:  // first element: a small integer, often just outside a range
      if (a.values.empty()) a.setScalar(0.0);
      a.values[0] = static_cast<double>(static_cast<int>(in.byte() % 80) - 8);
      break;
    case 3:  // another class
      a.description.arrayClass = kolt::ArrayClass::other;
      break;
    case 4:
      a.description.complex = true;
      break;
    case 5:
      a.description.sparse = true;
      break;
    case 6: {  // empty, in one of the shapes MATLAB has for it
      const std::uint8_t shape = in.byte();
      a.setMatrix(shape & 1 ? 0 : (shape >> 1) % 4, shape & 1 ? (shape >> 1) % 4 : 0);
      break;
    }
    case 7: {  // fewer elements than the default
      const std::size_t keep = a.values.empty() ? 0 : in.byte() % a.values.size();
      a.setMatrix(1, keep);
      break;
    }
    case 8:  // three dimensions, trailing ones folded into the columns
      a.description.dimensionCount = 3;
      break;
    case 9:  // a cell array where a number is expected
      a.setCell(in.byte() % 4);
      break;
    case 10:  // an unset cell element passed as an input
      a.description = kolt::ArgumentArray{};
      a.values.clear();
      break;
    default: {  // some element: a special value
      if (a.values.empty()) a.setScalar(0.0);
      a.values[in.byte() % a.values.size()] = specialValue(in);
      break;
    }
  }
}

void fillGroupCell(FuzzArray& cell, std::int32_t maxGroupSize, ByteReader& in) {
  std::size_t length = static_cast<std::size_t>(maxGroupSize < 1 ? 1 : maxGroupSize > 70 ? 70 : maxGroupSize);
  const std::uint8_t shape = in.byte();
  if (shape >= 200) length = shape % 72;  // sometimes too short or too long
  cell.setCell(length);
  for (std::size_t n = 1; n <= length; n *= 2) {
    FuzzArray& element = cell.elements[n - 1];
    element.setMatrix(n, n);
    element.values = kolt::haarGroupMatrix(static_cast<int>(n));
    const std::uint8_t mutation = in.byte();
    if (mutation >= 200) mutateArray(element, mutation, in);
  }
}

struct CountingAllocator {
  bool fail = false;
  int allocations = 0;
  int releases = 0;
  std::size_t bytes = 0;
};

void* countingAllocate(void* context, std::size_t bytes) {
  auto* counter = static_cast<CountingAllocator*>(context);
  ++counter->allocations;
  counter->bytes = bytes;
  return counter->fail ? nullptr : std::malloc(bytes);
}

void countingRelease(void* context, void* block) {
  ++static_cast<CountingAllocator*>(context)->releases;
  std::free(block);
}

const std::vector<FuzzArray>* gInputs = nullptr;

const FuzzArray* cellElement(int input, std::size_t index) {
  if (input < 0 || static_cast<std::size_t>(input) >= gInputs->size()) return nullptr;
  const FuzzArray& cell = (*gInputs)[static_cast<std::size_t>(input)];
  if (cell.description.arrayClass != kolt::ArrayClass::cell || index >= cell.elements.size()) {
    return nullptr;
  }
  return &cell.elements[index];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::uint8_t countByte = in.byte();
  const std::size_t inputCount = countByte < 240 ? 18 : countByte < 248 ? 19 : countByte % 18;
  const int preset = in.byte() % 8;
  const int runtimeSide = 1 + in.byte() % 12;
  int side = runtimeSide;
  if (preset == 1) side = 7;
  if (preset == 2 || preset == 3 || preset == 4 || preset == 7) side = 8;
  if (preset == 6) side = 11;
  const int rows = side + in.byte() % (kMaxSide - side + 1);
  const int cols = side + in.byte() % (kMaxSide - side + 1);
  const std::uint8_t runByte = in.byte();
  CountingAllocator counter;
  counter.fail = (runByte & 1) != 0;
  const int threads = 1 + ((runByte >> 1) & 3);

  const std::size_t area = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  std::vector<FuzzArray> inputs(19);
  inputs[kolt::kInImage].setMatrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
  inputs[kolt::kInGroupForward].setMatrix(0, 0);
  inputs[kolt::kInRefStep].setScalar(3);
  inputs[kolt::kInBlockSize].setScalar(side);
  inputs[kolt::kInMaxGroupSize].setScalar(16);
  inputs[kolt::kInPrefilterFactor].setScalar(preset >= 5 ? 2.0 : 0.0);
  inputs[kolt::kInThresholdFactor].setScalar(0.94);
  inputs[kolt::kInMatchThreshold].setScalar(2.95);
  inputs[kolt::kInSearchRadius].setScalar(std::min(4, rows - side + 1));
  inputs[kolt::kInNoiseSigma].setScalar(0.1);
  inputs[kolt::kInStepSwitchCount].setScalar(8);
  inputs[kolt::kInForwardMatrix].setMatrix(static_cast<std::size_t>(side), static_cast<std::size_t>(side));
  inputs[kolt::kInInverseMatrix].setMatrix(static_cast<std::size_t>(side), static_cast<std::size_t>(side));
  if (preset == 3 || preset == 4) {
    inputs[kolt::kInForwardMatrix].values = preset == 4 ? kolt::threeLevelUnitRowMatrix() : kolt::twoLevelPairMatrix();
  } else {
    inputs[kolt::kInForwardMatrix].values = kolt::dctMatrix(side);
  }
  inputs[kolt::kInInverseMatrix].values = kolt::dctMatrix(side);
  inputs[kolt::kInGroupInverse].setMatrix(0, 0);
  inputs[kolt::kInThresholdScale].setMatrix(area, 1);
  inputs[kolt::kInAggregationWindow].setMatrix(static_cast<std::size_t>(side), static_cast<std::size_t>(side));
  for (double& v : inputs[kolt::kInThresholdScale].values) v = 1.0;
  for (double& v : inputs[kolt::kInAggregationWindow].values) v = 1.0;
  inputs[kolt::kInPredictiveRadius].setScalar(2);
  inputs[kolt::kInFullSearchPeriod].setScalar(1);
  inputs[18].setScalar(1);  // the thread count a later call may pass

  for (int k = 0; k < 19; ++k) {
    if (preset == 7 && (k == kolt::kInGroupForward || k == kolt::kInGroupInverse)) continue;
    const std::uint8_t mutation = in.byte();
    if (mutation >= 160) mutateArray(inputs[static_cast<std::size_t>(k)], mutation, in);
  }
  if (preset == 7) {
    const FuzzArray& g = inputs[kolt::kInMaxGroupSize];
    const double x = g.values.empty() ? 1.0 : g.values[0];
    const std::int32_t maxGroupSize = x > 0 && x < 1e6 ? static_cast<std::int32_t>(x + 0.5) : 64;
    fillGroupCell(inputs[kolt::kInGroupForward], maxGroupSize, in);
    fillGroupCell(inputs[kolt::kInGroupInverse], maxGroupSize, in);
  }

  // Pixels: mostly on 0..1; byte 255 stands for a special value.
  std::vector<double>& image = inputs[kolt::kInImage].values;
  for (double& v : image) {
    if (in.exhausted()) break;
    const std::uint8_t b = in.byte();
    v = b == 255 ? specialValue(in) : b / 254.0;
  }
  for (FuzzArray& input : inputs) input.finish();

  std::vector<kolt::ArgumentArray> descriptions;
  for (std::size_t k = 0; k < inputCount; ++k) descriptions.push_back(inputs[k].description);
  gInputs = &inputs;
  kolt::ArgumentView view;
  view.inputs = descriptions;
  view.cellElement = [](const void*, int input, std::size_t index) {
    const FuzzArray* element = cellElement(input, index);
    return element != nullptr ? element->description : kolt::ArgumentArray{};
  };

  kolt::PreparedCall call;
  if (kolt::prepareCall(view, call) || !call.producesOutput) return 0;
  if (call.workBytes > kMaxWorkBytes || call.params.maxGroupSize > kMaxRunGroupSize) return 0;

  const std::size_t pixels = static_cast<std::size_t>(call.params.rows) * static_cast<std::size_t>(call.params.cols);
  constexpr double kSentinel = -12345.0;
  std::vector<double> output(pixels, kSentinel);
  const kolt::HostAllocator allocator{&counter, &countingAllocate, &countingRelease};
  kolt::GroupMatrixLookup groupMatrices;
  groupMatrices.matrixData = [](const void*, int input, std::size_t index) -> const double* {
    const FuzzArray* element = cellElement(input, index);
    return element != nullptr ? element->description.data : nullptr;
  };
  const kolt::DenoiseStatus status =
      kolt::runDenoiser(call.params, call.path, output.data(), allocator, groupMatrices, threads);

  // One allocation per call, released before returning; a failed one leaves
  // the output untouched.
  if (counter.allocations != 1) __builtin_trap();
  if (counter.fail) {
    if (status != kolt::DenoiseStatus::workMemoryUnavailable || counter.releases != 0) __builtin_trap();
    for (double v : output) {
      if (v != kSentinel) __builtin_trap();
    }
    return 0;
  }
  if (status != kolt::DenoiseStatus::done || counter.releases != 1) __builtin_trap();
  if (threads > 1) {
    std::vector<double> serial(pixels, kSentinel);
    if (kolt::runDenoiser(call.params, call.path, serial.data(), allocator, groupMatrices, 1) !=
            kolt::DenoiseStatus::done ||
        std::memcmp(serial.data(), output.data(), pixels * sizeof(double)) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
