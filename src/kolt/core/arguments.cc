/*
 * Checks the raw inputs of a kolt_thr_double call and turns them into parameters, a processing
 * path and a work memory size. prepareCall drives it: each check relies on the ones before it, the
 * first failure is the one reported, and decodeInputs reads the values only once they are known to
 * be readable. The Checker collects type and size errors, while range errors are returned directly
 * through makeArgumentError. Inputs are counted from 0 in the code and from 1 in the messages.
 */
#include "kolt/core/arguments.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "kolt/core/work_memory.h"

namespace kolt {

namespace {

// `detail` must be formatted first, since `message` embeds it after the input's position and name.
// A negative `input` means the error belongs to no single input, and the detail then stands alone.
// Texts too long for their buffers are cut by snprintf.
ArgumentError formatArgumentError(const char* rule, int input, const char* format, va_list args) {
  ArgumentError error;
  std::snprintf(error.identifier, sizeof error.identifier, "kolt_thr_double:%s", rule);
  error.input = input;
  std::vsnprintf(error.detail, sizeof error.detail, format, args);
  if (input >= 0) {
    std::snprintf(error.message, sizeof error.message, "Input %d (%s) %s", input + 1, inputName(input), error.detail);
  } else {
    std::snprintf(error.message, sizeof error.message, "%s", error.detail);
  }
  return error;
}

}  // namespace

// For maxGroupSize 0 the message reads "Input 5 (maxGroupSize) must be at least 1, was 0."
ArgumentError makeArgumentError(const char* rule, int input, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ArgumentError error = formatArgumentError(rule, input, format, args);
  va_end(args);
  return error;
}

// The integer rule for all integer inputs: add one half, then truncate toward zero. 2.5 becomes
// 3.0 and gives 3; -3 becomes -2.5 and gives -2. The negated comparisons send NaN to the minimum
// at the first test.
std::int32_t readInteger(double x) {
  const double shifted = x + 0.5;
  // Outside the 32-bit range (or NaN) the conversion would be undefined;
  // checked calls never get here with such values.
  if (!(shifted > -2147483649.0)) return std::numeric_limits<std::int32_t>::min();
  // The largest value still converts: 2147483647 + 0.5 lies below 2^31 and truncates back to
  // 2147483647.
  if (!(shifted < 2147483648.0)) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(shifted);
}

// Reads up to offset 49, so the matrix needs at least 50 elements; selectPath calls it only for
// blockSize 8, where prepareCall has checked for 64.
double matrixFingerprint(const double* forwardMatrix) {
  return (forwardMatrix[49] + forwardMatrix[11]) + forwardMatrix[2];
}

// Only 0 x 0 counts as absent; a 0 x 3 array is present although it holds nothing.
bool isPresent(const ArgumentArray& array) { return array.rows != 0 || array.cols != 0; }

// The order of the tests is the precedence: supplied group matrices win over prefiltering, and
// prefiltering over the fixed pairs. No path (nullopt) comes only from group matrices with a
// blockSize other than 8. With blockSize 11 and no group matrices, prefilterFactor 2 gives
// prefilteredMatching and 0 gives general.
std::optional<ProcessingPath> selectPath(std::int32_t blockSize, double prefilterFactor,
                                         const double* forwardMatrix, bool groupForwardPresent) {
  // A NaN prefilterFactor counts as non-zero.
  if (groupForwardPresent) {
    if (blockSize == 8) return ProcessingPath::suppliedGroupTransform;
    return std::nullopt;
  }
  if (!(prefilterFactor == 0.0)) return ProcessingPath::prefilteredMatching;
  if (blockSize == 8) {
    const double s = matrixFingerprint(forwardMatrix);
    // A tolerance rather than equality, so a matrix computed with slightly different rounding is
    // still recognised. A NaN sum fails both comparisons and ends in the general path.
    if (std::fabs(s - kFirstPairFingerprint) < kFingerprintTolerance) return ProcessingPath::firstFixedPair;
    if (std::fabs(s - kSecondPairFingerprint) < kFingerprintTolerance) return ProcessingPath::secondFixedPair;
  }
  return ProcessingPath::general;
}

namespace {

// Reads the first element without looking at class or count, so Checker::scalar must have passed
// on the array before.
double readReal(const ArgumentArray& array) { return array.data[0]; }
std::int32_t readIntegerInput(const ArgumentArray& array) { return readInteger(array.data[0]); }

// Checks are phrased for MATLAB users: 1-based positions and the input's name.
class Checker {
 public:
  // Keeps a reference, so the view must outlive the checker.
  explicit Checker(const ArgumentView& view) : view_(view) {}

  const ArgumentArray& at(int k) const { return view_.inputs[static_cast<std::size_t>(k)]; }
  bool failed() const { return error_.has_value(); }
  std::optional<ArgumentError> result() const { return error_; }

#if defined(__GNUC__)
  // The positions count the implicit object as argument 1, which makes `format` the fourth and its
  // values start at the fifth.
  __attribute__((format(printf, 4, 5)))
#endif
  void fail(const char* rule, int input, const char* format, ...) {
    // The first error sticks. Callers can therefore run several checks in a row and ask for the
    // result once; the order of the checks decides which error is reported.
    if (error_) return;
    va_list args;
    va_start(args, format);
    error_ = formatArgumentError(rule, input, format, args);
    va_end(args);
  }

  // The other checks start here because they go on to use the elements as doubles, which holds
  // only for a real, full array.
  void realDouble(int k) {
    if (failed()) return;
    const ArgumentArray& a = at(k);
    if (a.arrayClass != ArrayClass::real || a.complex || a.sparse) {
      fail("notRealDouble", k, "must be a real, non-sparse double array, was %s.", describe(a));
    }
  }

  // Asks for at least one element, not exactly one: a larger array passes and its first element is
  // the value read.
  void scalar(int k) {
    realDouble(k);
    if (failed()) return;
    if (at(k).count == 0) {
      fail("emptyScalar", k, "must be a scalar, was empty.");
    }
  }

  // Fractions pass, since readInteger rounds them. What is refused is a value whose conversion
  // would leave the 32-bit range.
  void integer(int k) {
    scalar(k);
    if (failed()) return;
    const double x = at(k).data[0];
    const double shifted = x + 0.5;
    // The same bounds as in readInteger, so a checked value never reaches its clamping. NaN makes
    // both comparisons false and is refused.
    if (!(shifted > -2147483649.0 && shifted < 2147483648.0)) {
      fail("notInteger", k, "must be a finite number in the 32-bit integer range, was %.15g.", x);
    }
  }

  // Only the count matters: extra elements are accepted and the shape is not looked at. `what` is
  // the formula shown to the caller, such as blockSize^2 = 64.
  void elements(int k, std::int64_t needed, const char* what) {
    realDouble(k);
    if (failed()) return;
    if (at(k).count < static_cast<std::uint64_t>(needed)) {
      fail("tooFewElements", k, "must have at least %s = %lld elements, has %zu.", what, static_cast<long long>(needed), at(k).count);
    }
  }

  // The texts complete "was ..." in the messages, also for the elements of a cell array.
  static const char* describe(const ArgumentArray& a) {
    switch (a.arrayClass) {
      case ArrayClass::missing: return "missing";
      case ArrayClass::cell: return "a cell array";
      case ArrayClass::other: return "not a double array";
      case ArrayClass::real:
        if (a.complex) return "complex";
        if (a.sparse) return "sparse";
        return "a real double array";
    }
    return "unknown";
  }

 private:
  const ArgumentView& view_;
  std::optional<ArgumentError> error_;
};

// The group matrices for n = 1, 2, 4, ... up to maxGroupSize in cell elements
// n - 1 of input k.
void checkGroupMatrices(Checker& check, const ArgumentView& view, int k, std::int32_t maxGroupSize) {
  const ArgumentArray& cell = check.at(k);
  if (cell.arrayClass != ArrayClass::cell) {
    check.fail("notCell", k,
               "must be a cell array of group matrices when input 2 (groupForward) is not empty, was %s.",
               Checker::describe(cell));
    return;
  }
  // Only powers of two are looked at: maxGroupSize 20 checks elements 1, 2, 4, 8 and 16, and the
  // elements between may hold anything. With a 64-bit n the doubling cannot overflow even at the
  // largest 32-bit maxGroupSize.
  for (std::int64_t n = 1; n <= maxGroupSize && !check.failed(); n *= 2) {
    const std::size_t index = static_cast<std::size_t>(n - 1);
    // The accessor is asked only for an index inside the cell; otherwise a default ArgumentArray
    // takes the element's place.
    const ArgumentArray element =
        index < cell.count && view.cellElement ? view.cellElement(view.cellContext, k, index) : ArgumentArray{};
    if (element.arrayClass == ArrayClass::missing) {
      check.fail("missingCellElement", k,
                 "must hold the %lld x %lld group matrix in cell element %lld (maxGroupSize is %d), but "
                 "that element is missing.",
                 static_cast<long long>(n), static_cast<long long>(n), static_cast<long long>(n), maxGroupSize);
    } else if (element.arrayClass != ArrayClass::real || element.complex || element.sparse ||
               element.dimensionCount != 2 || element.rows != index + 1 || element.cols != index + 1) {
      check.fail("badCellElement", k, "cell element %lld must be a real %lld x %lld double matrix, was %s of size %zu x %zu.",
                 static_cast<long long>(n), static_cast<long long>(n), static_cast<long long>(n),
                 Checker::describe(element), element.rows, element.cols);
    }
  }
}

// The regions that grow with predictiveRadius or maxGroupSize whatever the
// image: a work block beyond the machine's memory on their account is a
// setting out of range, which the caller should hear as such rather than as a
// shortage of memory.
std::optional<ArgumentError> checkSettingMemory(const DenoiseParams& params, std::uint64_t limit) {
  constexpr std::int64_t kCandidateBytes = sizeof(std::int32_t);
  // Match lists, the group's coefficients and spectra, its means and the
  // group-matrix tables: about this many bytes per member.
  const std::int64_t memberBytes = 16 * std::int64_t{params.blockSize} * params.blockSize + 80;
  // With groups of one block the candidate capacity shows what predictiveRadius costs by itself,
  // so that an excess can be put down to the right input.
  DenoiseParams oneMember = params;
  oneMember.maxGroupSize = 1;
  // The product saturates instead of wrapping, so an enormous setting cannot come out as a small
  // size and pass the limit.
  const auto bytes = [](std::int64_t count, std::int64_t each) {
    return static_cast<std::uint64_t>(saturatingProduct(count, each));
  };
  const std::uint64_t window = bytes(deriveSizes(oneMember).candidateCapacity, kCandidateBytes);
  // For 8 x 8 blocks a member takes 16 * 64 + 80 = 1104 bytes, so a maxGroupSize of 1000000 needs
  // about 1.1e9 bytes.
  const std::uint64_t members = bytes(params.maxGroupSize, memberBytes);
  const std::uint64_t candidates = bytes(deriveSizes(params).candidateCapacity, kCandidateBytes);
  const auto memoryText = [](std::uint64_t b, char* text, std::size_t size) {
    // The largest 64-bit integer marks a saturated product, whose true size is not known, so no
    // figure is printed for it.
    if (b == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      std::snprintf(text, size, "over 2^63");
    } else {
      std::snprintf(text, size, "%.3g", static_cast<double>(b));
    }
    return text;
  };
  // Two buffers, because both sizes appear in the same message.
  char need[32], have[32];
  memoryText(limit, have, sizeof have);
  if (window > limit) {
    return makeArgumentError("predictiveRadiusTooLarge", kInPredictiveRadius,
                             "is too large: its window of (2 * predictiveRadius + 1)^2 candidates per group member "
                             "needs %s bytes, more than the %s bytes of memory this machine has.",
                             memoryText(window, need, sizeof need), have);
  }
  if (members > limit) {
    return makeArgumentError("maxGroupSizeTooLarge", kInMaxGroupSize,
                             "is too large: groups of that many blocks need %s bytes, more than the %s bytes of "
                             "memory this machine has (a group holds at most 64 blocks).",
                             memoryText(members, need, sizeof need), have);
  }
  // Reached when the window and the members each fit but their combination does not; the message
  // therefore gives both settings.
  if (candidates > limit) {
    return makeArgumentError("predictiveRadiusTooLarge", kInPredictiveRadius,
                             "is too large for input 5 (maxGroupSize) = %d: the candidate list of "
                             "(2 * predictiveRadius + 1)^2 * maxGroupSize entries needs %s bytes, more than the %s "
                             "bytes of memory this machine has.",
                             params.maxGroupSize, memoryText(candidates, need, sizeof need), have);
  }
  return std::nullopt;
}

}  // namespace

// sysconf returns -1 when it cannot tell, hence the tests for positive values before the
// conversion to unsigned.
std::uint64_t physicalMemoryBytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
#endif
  // With the size unknown, no byte count exceeds this limit, so checkSettingMemory refuses
  // nothing.
  return std::numeric_limits<std::uint64_t>::max();
}

// Copies values and pointers without any test, so it may run only after prepareCall's checks. The
// matrices and the image stay the caller's and must live as long as the parameters are used.
DenoiseParams decodeInputs(const ArgumentView& view) {
  const auto in = [&](int k) -> const ArgumentArray& { return view.inputs[static_cast<std::size_t>(k)]; };
  DenoiseParams p;
  p.blockSize = readIntegerInput(in(kInBlockSize));
  p.forwardMatrix = in(kInForwardMatrix).data;
  p.prefilterFactor = readReal(in(kInPrefilterFactor));
  p.maxGroupSize = readIntegerInput(in(kInMaxGroupSize));
  p.image = in(kInImage).data;
  // The narrowing is exact because prepareCall refuses sides above 2^31 - 1.
  p.rows = static_cast<std::int32_t>(in(kInImage).rows);
  p.cols = static_cast<std::int32_t>(in(kInImage).cols);
  p.refStep = readIntegerInput(in(kInRefStep));
  p.thresholdFactor = readReal(in(kInThresholdFactor));
  p.matchThreshold = readReal(in(kInMatchThreshold));
  p.searchRadius = readIntegerInput(in(kInSearchRadius));
  p.noiseSigma = readReal(in(kInNoiseSigma));
  p.stepSwitchCount = readIntegerInput(in(kInStepSwitchCount));
  p.inverseMatrix = in(kInInverseMatrix).data;
  // A table of blockSize^2 values here, not a single factor.
  p.thresholdScale = in(kInThresholdScale).data;
  p.aggregationWindow = in(kInAggregationWindow).data;
  p.predictiveRadius = readIntegerInput(in(kInPredictiveRadius));
  p.fullSearchPeriod = readIntegerInput(in(kInFullSearchPeriod));
  return p;
}

// Has three outcomes: an error; no error and producesOutput not set, when group matrices come with
// a blockSize other than 8; or no error and producesOutput true with every field filled. After an
// error `call` may be partly filled.
std::optional<ArgumentError> prepareCall(const ArgumentView& view, PreparedCall& call) {
  call = PreparedCall{};
  // Must come before any use of the checker, whose at() indexes the inputs without a bound check.
  if (view.inputs.size() < kInputCount) {
    return makeArgumentError("notEnoughInputs", -1, "kolt_thr_double needs %d inputs, got %zu.", kInputCount,
                             view.inputs.size());
  }
  Checker check(view);
  // Messages show a value as the caller passed it, before the integer rule.
  const auto asPassed = [&](int k) { return check.at(k).data[0]; };

  // What path selection reads comes first: a call that returns without an
  // output reads nothing else, so it is checked for nothing else.
  check.integer(kInBlockSize);
  check.scalar(kInPrefilterFactor);
  if (check.failed()) return check.result();
  const std::int32_t blockSize = readIntegerInput(check.at(kInBlockSize));
  const bool groupForwardPresent = isPresent(check.at(kInGroupForward));
  // The one case without a path; returning here lets the code below use selectPath's result
  // without testing it.
  if (groupForwardPresent && blockSize != 8) return std::nullopt;

  const ArgumentArray& image = check.at(kInImage);
  check.realDouble(kInImage);
  if (check.failed()) return check.result();
  if (image.dimensionCount != 2) {
    return makeArgumentError("imageNotMatrix", kInImage, "must be a two-dimensional matrix, has %zu dimensions.",
                             image.dimensionCount);
  }
  constexpr std::size_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  if (image.rows > kMaxSide || image.cols > kMaxSide) {
    return makeArgumentError("tooLarge", kInImage, "must have fewer than 2^31 rows and columns, is %zu x %zu.",
                             image.rows, image.cols);
  }
  // An empty image has a smaller side of 0, so no blockSize fits and the call is refused here.
  // Past this test there is at least one block position in each direction.
  const std::int64_t smallerSide = static_cast<std::int64_t>(image.rows < image.cols ? image.rows : image.cols);
  if (blockSize < 1 || blockSize > smallerSide) {
    return makeArgumentError("blockSizeOutOfRange", kInBlockSize,
                             "must be an integer from 1 to min(M, N) = %lld for a %zu x %zu "
                             "image, was %.15g.",
                             static_cast<long long>(smallerSide), image.rows, image.cols, asPassed(kInBlockSize));
  }
  // 46340^2 = 2147395600 is the largest square below 2^31; 46341^2 already exceeds it.
  if (blockSize > 46340) {
    return makeArgumentError("tooLarge", kInBlockSize, "must be at most 46340, was %.15g.",
                             asPassed(kInBlockSize));
  }
  const std::int64_t blockArea = std::int64_t{blockSize} * blockSize;

  // These run without a test in between, as the checker keeps the first error; the result is asked
  // for once all the array checks are done.
  for (int k : {kInRefStep, kInMaxGroupSize, kInSearchRadius, kInStepSwitchCount, kInPredictiveRadius,
                kInFullSearchPeriod}) {
    check.integer(k);
  }
  for (int k : {kInThresholdFactor, kInMatchThreshold, kInNoiseSigma}) check.scalar(k);
  check.elements(kInForwardMatrix, blockArea, "blockSize^2");
  check.elements(kInInverseMatrix, blockArea, "blockSize^2");
  check.elements(kInThresholdScale, blockArea, "blockSize^2");
  check.elements(kInAggregationWindow, blockArea, "blockSize^2");
  if (check.failed()) return check.result();

  // The number of positions a block can take: 64 rows with blockSize 8 give 57.
  const std::int64_t blockRows = static_cast<std::int64_t>(image.rows) - blockSize + 1;
  const std::int64_t blockCols = static_cast<std::int64_t>(image.cols) - blockSize + 1;
  const std::int32_t searchRadius = readIntegerInput(check.at(kInSearchRadius));
  const std::int32_t maxGroupSize = readIntegerInput(check.at(kInMaxGroupSize));
  const std::int32_t fullSearchPeriod = readIntegerInput(check.at(kInFullSearchPeriod));
  // Bounded by the block rows alone; the number of columns enters later, through the size of the
  // spectrum cache.
  if (searchRadius < 0 || searchRadius > blockRows) {
    return makeArgumentError("searchRadiusOutOfRange", kInSearchRadius,
                             "must be an integer from 0 to the number of block rows "
                             "M - blockSize + 1 = %lld, was %.15g.",
                             static_cast<long long>(blockRows), asPassed(kInSearchRadius));
  }
  if (maxGroupSize < 1) {
    return makeArgumentError("maxGroupSizeOutOfRange", kInMaxGroupSize, "must be at least 1, was %.15g.",
                             asPassed(kInMaxGroupSize));
  }
  if (fullSearchPeriod < 1) {
    return makeArgumentError("fullSearchPeriodOutOfRange", kInFullSearchPeriod, "must be at least 1, was %.15g.",
                             asPassed(kInFullSearchPeriod));
  }

  const double prefilterFactor = readReal(check.at(kInPrefilterFactor));
  // The forward matrix is known to hold blockSize^2 elements by now, which the fingerprint needs.
  const auto path = selectPath(blockSize, prefilterFactor, check.at(kInForwardMatrix).data, groupForwardPresent);
  // 15^2 = 225 fits the limit, 16^2 = 256 does not, hence the 15 in the message.
  if (usesSignificanceLists(*path) && blockArea > 255) {
    return makeArgumentError("blockAreaTooLarge", kInBlockSize,
                             "must be at most 15 with prefiltered matching (blockSize^2 must "
                             "not exceed 255), was %.15g.",
                             asPassed(kInBlockSize));
  }
  // The group matrices are read on this path only, so on the others their contents are not
  // checked. maxGroupSize has to be known first, as it sets how many are needed.
  if (*path == ProcessingPath::suppliedGroupTransform) {
    checkGroupMatrices(check, view, kInGroupForward, maxGroupSize);
    checkGroupMatrices(check, view, kInGroupInverse, maxGroupSize);
    if (check.failed()) return check.result();
  }

  // Cache indices are 32-bit.
  const std::int64_t cachedBlocks = (2 * std::int64_t{searchRadius} + 1) * blockCols;
  // For searchRadius 8, 512 columns and blockSize 8 the cache has 17 * 505 = 8585 blocks. The
  // product itself stays below 2^63 for any 32-bit radius and width.
  if (cachedBlocks > std::numeric_limits<std::int32_t>::max()) {
    return makeArgumentError("tooLarge", kInSearchRadius,
                             "gives a spectrum cache of (2 * searchRadius + 1) * (N - blockSize + 1) = %lld blocks, "
                             "more than 2^31 - 1; use a smaller searchRadius.",
                             static_cast<long long>(cachedBlocks));
  }

  call.path = *path;
  call.params = decodeInputs(view);
  // Before the layout, so that a setting too large for the machine is named with its byte count
  // instead of ending in the general message below.
  if (const auto error = checkSettingMemory(call.params, physicalMemoryBytes())) return error;
  const auto layout = layoutWorkMemory(call.params, call.path);
  if (!layout) {
    return makeArgumentError("tooLarge", kInPredictiveRadius,
                             "or input 5 (maxGroupSize) is too large: the work memory cannot be addressed.");
  }
  call.workBytes = layout->totalBytes;
  // The thread count is optional: without it `threads` keeps the default of PreparedCall.
  if (view.inputs.size() > kInThreads) {
    check.integer(kInThreads);
    if (check.failed()) return check.result();
    const std::int32_t threads = readIntegerInput(check.at(kInThreads));
    if (threads < 0) {
      return makeArgumentError("threadsOutOfRange", kInThreads, "must be 0 (one thread per core) or more, was %.15g.",
                               asPassed(kInThreads));
    }
    call.threads = threads;
  }
  // Set last, so it is true only for a call that has passed every check.
  call.producesOutput = true;
  return std::nullopt;
}

}  // namespace kolt
