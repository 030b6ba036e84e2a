// Reading the eighteen inputs: the integer rule, the presence of input 1, the
// fingerprint and path selection, decoding, and the checks of prepareCall.

#include "kolt/core/arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kolt/core/work_memory.h"

namespace kolt {
namespace {

using fixtures::ArgumentList;
using fixtures::HostArray;

// NaN compares unequal to itself, so a test that expects it back has to use std::isnan instead of
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Serves as an input value and, with a sign, as the direction in which std::nextafter steps away
// from a boundary.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The table covers both signs, halves, and both ends of the 32-bit range. Because the cast
// truncates toward zero instead of flooring, the rule rounds halves up for positive x but shifts
// negative whole numbers: -1.0 + 0.5 = -0.5, which becomes 0.
TEST(ReadInteger, AddsOneHalfAndTruncatesTowardZero) {
  struct Case {
    double x;
    std::int32_t expected;
  };
  // At the ends of the range, 2147483646.5 + 0.5 is exactly the largest 32-bit integer, while
  // -2147483649.4 + 0.5 = -2147483648.9 truncates to the smallest. The smallest integer itself,
  // passed as -2147483648.0, reads one higher, as -2147483647.
  const Case cases[] = {
      {2.5, 3},   {2.4, 2},  {-0.7, 0}, {-1.5, -1}, {3.0, 3},
      {-0.5, 0},  {-1.0, 0},  // -0.5 truncates to 0: negative whole numbers read one higher
      {-2.5, -2}, {-2.6, -2}, {0.49999999999999994, 1},  // x + 0.5 rounds to 1.0 before truncation
      {2147483646.5, 2147483647}, {-2147483648.0, -2147483647}, {-2147483649.4, -2147483648},
  };
  for (const Case& c : cases) EXPECT_EQ(readInteger(c.x), c.expected) << "x = " << c.x;
}

// Presence is decided by the two dimensions together, not by the number of elements: a 0 x 5 array
// holds nothing and still counts as present. Path selection depends on this, since a present input
// 1 rules out the other paths.
TEST(InputPresence, OnlyAnArrayWithNeitherRowsNorColumnsIsAbsent) {
  struct Case {
    std::size_t rows, cols;
    bool present;
  };
  // Just the dimensions are set here; class and values stay at their defaults, so the result can
  // come from nothing else the test chose.
  for (const Case& c : {Case{0, 0, false}, Case{0, 5, true}, Case{5, 0, true}, Case{1, 1, true}}) {
    ArgumentArray a;
    a.rows = c.rows;
    a.cols = c.cols;
    EXPECT_EQ(isPresent(a), c.present) << c.rows << " x " << c.cols;
  }
}

// A forward matrix whose fingerprint is exactly `s` (element 49 carries it).
std::vector<double> fingerprintMatrix(double s) {
  // An 8 x 8 matrix in one run of 64 values. The two other elements in the fingerprint sum, 11 and
  // 2, stay zero, so adding them leaves s unchanged to the last bit, and a NaN or infinite s comes
  // through as well.
  std::vector<double> m(64, 0.0);
  m[49] = s;
  return m;
}

// Ties real matrices to the paths they take, where the later tests use made-up ones. Note that the
// matrix from secondPairMatrix() takes the general path; the one that selects secondFixedPair is
// the unit-row three-level matrix.
TEST(MatrixFingerprint, OfTheKnownMatricesSelectsTheirPaths) {
  struct Case {
    const char* name;
    std::vector<double> matrix;
    double fingerprint;
    ProcessingPath path;
  };
  const Case cases[] = {
      {"A2", fixtures::firstPairMatrix(), 1.2222248417759765, ProcessingPath::firstFixedPair},
      {"unit-row three-level", fixtures::threeLevelUnitRowMatrix(), 0.2035816854399145,
       ProcessingPath::secondFixedPair},
      {"A3", fixtures::secondPairMatrix(), 1.1145110256870432, ProcessingPath::general},
      {"DCT-II", fixtures::dctMatrix(8), -0.0513402009036934, ProcessingPath::general},
  };
  // The fingerprint adds three elements, each up to 1e-14 off, so it can be off by 3e-14; the
  // bound of 5e-14 leaves some room for rounding in the sum.
  for (const Case& c : cases) {
    // The 14-digit constants put the matrices within 1e-14 per element of the ideal ones.
    EXPECT_NEAR(matrixFingerprint(c.matrix.data()), c.fingerprint, 5e-14) << c.name;
    // Block size 8, a prefilter factor of 0 and no input 1 is the combination in which the
    // fingerprint decides. Any other setting would pick the path without looking at the matrix.
    EXPECT_EQ(selectPath(8, 0.0, c.matrix.data(), false), c.path) << c.name;
  }
}

// Floating-point addition is not associative, so the order of the three terms is part of the rule:
// a reordered sum could move a matrix near the tolerance from one path to another.
TEST(MatrixFingerprint, AddsElement49ThenElement11ThenElement2) {
  std::vector<double> m(64, 0.0);
  // Near 1e16 neighbouring doubles are 2 apart. Adding 1e16 and -1e16 first gives exactly 0, and
  // the small third term then survives whole; added to either large term first, it would be
  // rounded to an even whole number.
  m[49] = 1e16;
  m[11] = -1e16;
  m[2] = kFirstPairFingerprint;
  // Only (m[49] + m[11]) + m[2] keeps m[2]; any other order loses it to rounding.
  EXPECT_EQ(matrixFingerprint(m.data()), kFirstPairFingerprint);
  // The same matrix must also take the fixed path, which shows that path selection uses this order
  // too and not a sum of its own.
  EXPECT_EQ(selectPath(8, 0.0, m.data(), false), ProcessingPath::firstFixedPair);
}

// Probes three neighbouring doubles at each edge of both tolerance intervals. A fingerprint
// exactly one tolerance from the centre is already outside, so replacing < by <= in the selection
// would fail here.
TEST(SelectPath, FingerprintComparisonsAreStrict) {
  const double tol = kFingerprintTolerance;
  struct Case {
    double center;
    ProcessingPath inside;
  };
  for (const Case& c : {Case{kFirstPairFingerprint, ProcessingPath::firstFixedPair},
                        Case{kSecondPairFingerprint, ProcessingPath::secondFixedPair}}) {
    // Both edges are needed: a comparison without the absolute value would pass on one side and
    // fail on the other.
    for (const double sign : {1.0, -1.0}) {
      const double boundary = c.center + sign * tol;
      // Adding the tolerance could round, leaving the distance slightly above or below it. The
      // test at the boundary would then no longer tell a strict comparison from a non-strict one,
      // so the test stops here if the constants ever change that way.
      ASSERT_EQ(std::fabs(boundary - c.center), tol) << "the boundary must be exactly representable";
      // The closest double on the inner side of the boundary, whichever sign is being tried,
      // because the step goes toward the centre.
      const double inside = std::nextafter(boundary, c.center);
      // The sign gives the outward direction: toward +infinity above the centre and toward
      // -infinity below it.
      const double outside = std::nextafter(boundary, sign * kInf);
      const auto at = fingerprintMatrix(boundary), in = fingerprintMatrix(inside), out = fingerprintMatrix(outside);
      // The boundary value itself belongs to the general path; this is the line that fails if the
      // comparison stops being strict.
      EXPECT_EQ(selectPath(8, 0.0, at.data(), false), ProcessingPath::general) << boundary;
      EXPECT_EQ(selectPath(8, 0.0, in.data(), false), c.inside) << inside;
      EXPECT_EQ(selectPath(8, 0.0, out.data(), false), ProcessingPath::general) << outside;
    }
    // A difference of zero must select the pair as well.
    const auto exact = fingerprintMatrix(c.center);
    EXPECT_EQ(selectPath(8, 0.0, exact.data(), false), c.inside);
  }
}

// The rows fix the precedence: a present input 1 is looked at first, then the prefilter factor,
// and the fingerprint last and for block size 8 alone. Changing the order would send some
// combinations, such as block size 8 with both a prefilter factor and input 1, to another path.
TEST(SelectPath, FollowsTheRuleInOrder) {
  const auto a2 = fixtures::firstPairMatrix();
  const auto nan = fingerprintMatrix(kNaN);
  const auto inf = fingerprintMatrix(kInf);
  // An empty optional stands for a call that has no path: input 1 is present but the block size is
  // not 8.
  const std::optional<ProcessingPath> none;
  struct Case {
    const char* what;
    std::int32_t blockSize;
    double prefilterFactor;
    // The null pointer is itself a check: code that formed the fingerprint too early would read
    // elements 49, 11 and 2 through it instead of quietly returning the right path.
    const double* forwardMatrix;  // nullptr where the fingerprint must not be formed
    bool present;
    std::optional<ProcessingPath> expected;
  };
  // Zero is tested by value, so -0.0 counts as zero, while NaN is unequal to zero and therefore
  // means prefiltered. For the fingerprint NaN works the other way: a distance of NaN is not below
  // the tolerance, so the general path is taken.
  const Case cases[] = {
      {"general, block size 5", 5, 0.0, nullptr, false, ProcessingPath::general},
      {"general, block size 7", 7, 0.0, nullptr, false, ProcessingPath::general},
      {"minus zero is zero", 5, -0.0, nullptr, false, ProcessingPath::general},
      {"fixed pair by fingerprint", 8, 0.0, a2.data(), false, ProcessingPath::firstFixedPair},
      {"NaN fingerprint", 8, 0.0, nan.data(), false, ProcessingPath::general},
      {"infinite fingerprint", 8, 0.0, inf.data(), false, ProcessingPath::general},
      {"prefiltered, block size 5", 5, 0.5, nullptr, false, ProcessingPath::prefilteredMatching},
      {"prefiltered, block size 11", 11, -2.0, nullptr, false, ProcessingPath::prefilteredMatching},
      {"NaN prefilterFactor", 5, kNaN, nullptr, false, ProcessingPath::prefilteredMatching},
      {"block size 8 prefiltered: no fingerprint", 8, 2.0, nullptr, false, ProcessingPath::prefilteredMatching},
      {"block size 8, NaN prefilterFactor", 8, kNaN, nullptr, false, ProcessingPath::prefilteredMatching},
      {"supplied group transform", 8, 0.0, nullptr, true, ProcessingPath::suppliedGroupTransform},
      {"supplied group transform, prefiltered", 8, 2.0, nullptr, true, ProcessingPath::suppliedGroupTransform},
      {"supplied group transform, NaN", 8, kNaN, nullptr, true, ProcessingPath::suppliedGroupTransform},
      {"input 1 with block size 5", 5, 0.0, nullptr, true, none},
      {"input 1 with block size 7, prefiltered", 7, 2.0, nullptr, true, none},
      {"input 1 with block size 11", 11, kNaN, nullptr, true, none},
  };
  // The comparison is between optionals, so an empty result equals an empty expectation and
  // differs from every actual path.
  for (const Case& c : cases) EXPECT_EQ(selectPath(c.blockSize, c.prefilterFactor, c.forwardMatrix, c.present), c.expected) << c.what;
}

// Gives the scalars values that differ from one another or show a rule, so that reading a field
// from the wrong input, or rounding a real one, is noticed. Decoding itself checks no ranges;
// prepareCall does that.
TEST(DecodeInputs, ReadsEveryFieldFromItsInput) {
  ArgumentList a = fixtures::validCall(ProcessingPath::general);
  a[kInRefStep] = fixtures::scalar(2.5);
  // 2.4 + 0.5 = 2.9 truncates to 2. The 99 behind it must be ignored: an array of several elements
  // is accepted as a scalar and its first element is read.
  a[kInMaxGroupSize] = fixtures::matrix({2.4, 99.0}, 1, 2);  // the first element counts
  a[kInPrefilterFactor] = fixtures::scalar(0.0);
  a[kInThresholdFactor] = fixtures::scalar(2.75);
  // Real-valued inputs pass through unchanged, infinity and NaN included; finiteness is asked for
  // just where an integer is read.
  a[kInMatchThreshold] = fixtures::scalar(kInf);
  // -0.7 + 0.5 = -0.2 truncates to 0, so a slightly negative radius decodes as a valid zero.
  a[kInSearchRadius] = fixtures::scalar(-0.7);
  a[kInNoiseSigma] = fixtures::scalar(kNaN);
  a[kInStepSwitchCount] = fixtures::scalar(-1.5);
  a[kInPredictiveRadius] = fixtures::scalar(6.0);
  // 7.49 + 0.5 = 7.99, which truncates to 7.
  a[kInFullSearchPeriod] = fixtures::scalar(7.49);
  const ArgumentView view = a.view();
  const DenoiseParams p = decodeInputs(view);
  // The array fields are compared as addresses, not contents: the parameters point into the
  // argument list's own storage. The list must therefore outlive them, and resizing one of its
  // arrays would leave a pointer dangling.
  EXPECT_EQ(p.image, a[kInImage].values.data());
  EXPECT_EQ(p.rows, 16);
  EXPECT_EQ(p.cols, 19);
  EXPECT_EQ(p.refStep, 3);
  EXPECT_EQ(p.blockSize, 5);
  EXPECT_EQ(p.maxGroupSize, 2);
  EXPECT_EQ(p.prefilterFactor, 0.0);
  EXPECT_EQ(p.thresholdFactor, 2.75);
  EXPECT_EQ(p.matchThreshold, kInf);
  EXPECT_EQ(p.searchRadius, 0);
  EXPECT_TRUE(std::isnan(p.noiseSigma));
  EXPECT_EQ(p.stepSwitchCount, -1);
  EXPECT_EQ(p.forwardMatrix, a[kInForwardMatrix].values.data());
  EXPECT_EQ(p.inverseMatrix, a[kInInverseMatrix].values.data());
  EXPECT_EQ(p.thresholdScale, a[kInThresholdScale].values.data());
  EXPECT_EQ(p.aggregationWindow, a[kInAggregationWindow].values.data());
  EXPECT_EQ(p.predictiveRadius, 6);
  EXPECT_EQ(p.fullSearchPeriod, 7);
}

// ---------------------------------------------------------------------------
// prepareCall

struct ValidCase {
  const char* what;
  // The path whose valid arguments serve as the starting point. It may differ from `expected`, as
  // when a NaN prefilter factor turns a general call into a prefiltered one.
  ProcessingPath buildAs;
  // Used twice: to build the arguments, and as the block size the decoded parameters must show. A
  // change that replaces the block size would break the second use.
  int blockSize;
  // Edits the freshly built arguments in place, just before the call.
  std::function<void(ArgumentList&)> change;
  ProcessingPath expected;
};

// Each row is a call at or near a limit that must still pass; several are the accepted neighbour
// of a row in badCases(). With a 16-row image and block size 5 there are 16 - 5 + 1 = 12 block
// rows, so radius 12 is accepted here and 13 is refused there.
TEST(PrepareCall, AcceptsValidCallsOfEveryPath) {
  using P = ProcessingPath;
  const auto none = [](ArgumentList&) {};
  const ValidCase cases[] = {
      {"general, 5 x 5", P::general, 5, none, P::general},
      {"general, 7 x 7", P::general, 7, none, P::general},
      {"general, 8 x 8 DCT", P::general, 8, none, P::general},
      {"general, 1 x 1", P::general, 1, none, P::general},
      {"first fixed pair", P::firstFixedPair, 8, none, P::firstFixedPair},
      {"second fixed pair", P::secondFixedPair, 8, none, P::secondFixedPair},
      {"prefiltered, 5 x 5", P::prefilteredMatching, 5, none, P::prefilteredMatching},
      {"prefiltered, 11 x 11", P::prefilteredMatching, 11, none, P::prefilteredMatching},
      {"prefiltered, 15 x 15 (blockArea 225)", P::prefilteredMatching, 15, [](ArgumentList& a) { a[kInSearchRadius] = fixtures::scalar(2); }, P::prefilteredMatching},
      {"prefiltered by NaN", P::general, 5, [](ArgumentList& a) { a[kInPrefilterFactor] = fixtures::scalar(kNaN); }, P::prefilteredMatching},
      {"prefiltered with A2", P::firstFixedPair, 8, [](ArgumentList& a) { a[kInPrefilterFactor] = fixtures::scalar(1.0); }, P::prefilteredMatching},
      {"supplied group transform", P::suppliedGroupTransform, 8, none, P::suppliedGroupTransform},
      {"supplied, unprefiltered", P::suppliedGroupTransform, 8, [](ArgumentList& a) { a[kInPrefilterFactor] = fixtures::scalar(0.0); }, P::suppliedGroupTransform},
      {"supplied, maxGroupSize 5 with four cell elements", P::suppliedGroupTransform, 8,
       [](ArgumentList& a) {
         // The limit and both cell arrays have to change together, since the matrices each cell
         // must hold depend on the limit.
         a[kInMaxGroupSize] = fixtures::scalar(5);
         a[kInGroupForward] = fixtures::groupMatrixCell(5);
         a[kInGroupInverse] = fixtures::groupMatrixCell(5);
       },
       P::suppliedGroupTransform},
      {"searchRadius = blockRows", P::general, 5, [](ArgumentList& a) { a[kInSearchRadius] = fixtures::scalar(12); }, P::general},
      {"searchRadius 0", P::general, 5, [](ArgumentList& a) { a[kInSearchRadius] = fixtures::scalar(0); }, P::general},
      {"blockSize = min(M, N) = 16: blockArea 256 needs no significance lists", P::general, 16, [](ArgumentList& a) { a[kInSearchRadius] = fixtures::scalar(0); }, P::general},
      {"inputs after the thread count are ignored", P::general, 5, [](ArgumentList& a) {
         // A valid call has 18 inputs, so this one lands in position 19 and is read as the thread
         // count. The one after it is of a class that would be refused anywhere it was read.
         a.inputs.push_back(fixtures::scalar(2));
         a.inputs.push_back(fixtures::otherClass());
       }, P::general},
      {"input 13 of any class off the supplied path", P::general, 5, [](ArgumentList& a) { a[kInGroupInverse] = fixtures::otherClass(); }, P::general},
      {"integer limits", P::general, 5, [](ArgumentList& a) {
         // The range applies to the value after 0.5 is added. These two read as the largest and
         // the smallest 32-bit integer, although the second one as passed lies below the range.
         a[kInRefStep] = fixtures::scalar(2147483646.5);
         a[kInStepSwitchCount] = fixtures::scalar(-2147483649.4);
       }, P::general},
  };
  for (const ValidCase& c : cases) {
    ArgumentList a = fixtures::validCall(c.buildAs, c.blockSize);
    c.change(a);
    PreparedCall call;
    const auto error = prepareCall(a.view(), call);
    // Stops at the first refused call, since the fields checked below are meaningful after success
    // alone. The message is read through `error` just when the assertion fails, so an empty
    // optional is not dereferenced.
    ASSERT_FALSE(error.has_value()) << c.what << ": " << error->message;
    EXPECT_TRUE(call.producesOutput) << c.what;
    EXPECT_EQ(call.path, c.expected) << c.what;
    EXPECT_EQ(call.params.blockSize, c.blockSize) << c.what;
    // The size is computed again from the returned parameters and path, so the reported bytes must
    // agree with the very values the caller will use.
    EXPECT_EQ(call.workBytes, workMemorySize(call.params, call.path)) << c.what;
    // Without this, a size function that returned 0 for both sides would satisfy the equality
    // above.
    EXPECT_GT(call.workBytes, 0u) << c.what;
  }
}

// The optional nineteenth input: absent means one thread, 0 one per core.
TEST(PrepareCall, ReadsTheOptionalThreadCount) {
  struct Case {
    const char* what;
    // Appended after the 18 required inputs; an empty list leaves the thread count out.
    std::vector<fixtures::HostArray> extra;
    int threads;            // expected when accepted
    const char* identifier; // expected when refused
  };
  // By the integer rule -2 reads as -1 and is still negative, whereas -1 would read as 0, the
  // value for one thread per core.
  const Case cases[] = {
      {"absent", {}, 1, nullptr},
      {"four", {fixtures::scalar(4)}, 4, nullptr},
      {"zero: one per core", {fixtures::scalar(0)}, 0, nullptr},
      {"2.5 reads as 3", {fixtures::scalar(2.5)}, 3, nullptr},
      {"negative", {fixtures::scalar(-2)}, 0, "kolt_thr_double:threadsOutOfRange"},
      {"NaN", {fixtures::scalar(kNaN)}, 0, "kolt_thr_double:notInteger"},
      {"not a double", {fixtures::otherClass()}, 0, "kolt_thr_double:notRealDouble"},
  };
  for (const Case& c : cases) {
    ArgumentList a = fixtures::validCall(ProcessingPath::general, 5);
    for (const auto& extra : c.extra) a.inputs.push_back(extra);
    PreparedCall call;
    const auto error = prepareCall(a.view(), call);
    // A null identifier marks a row that must be accepted; `threads` has no meaning in the other
    // rows.
    if (c.identifier == nullptr) {
      ASSERT_FALSE(error.has_value()) << c.what << ": " << error->message;
      EXPECT_EQ(call.threads, c.threads) << c.what;
    } else {
      ASSERT_TRUE(error.has_value()) << c.what;
      EXPECT_STREQ(error->identifier, c.identifier) << c.what;
      EXPECT_EQ(error->input, kInThreads) << c.what;
      // rfind with position 0 can match at the start alone, so this is a prefix test. The message
      // counts inputs from one, while kInThreads is a zero-based index.
      EXPECT_EQ(std::string(error->message).rfind("Input 19 (threads) ", 0), 0u) << error->message;
    }
  }
}

// This combination is neither an error nor a computation: prepareCall reports success with
// producesOutput false, and a caller has to test that flag before it uses the rest of the result.
TEST(PrepareCall, InputOnePresentWithBlockSizeOtherThanEightGivesNoOutput) {
  struct Case {
    const char* what;
    HostArray groupForward;
    int blockSize;
  };
  // Each input 1 here is present by its dimensions, whatever its class. The 0 x 5 and 5 x 0 arrays
  // have no elements, yet one nonzero dimension is enough.
  const Case cases[] = {
      {"1 x 3 cell", fixtures::groupMatrixCell(4), 5},
      {"0 x 5 double array", fixtures::emptyArray(0, 5), 7},
      {"5 x 0 cell", [] { HostArray c = fixtures::cellArray({}); c.rows = 5; c.cols = 0; return c; }(), 11},
  };
  for (const Case& c : cases) {
    ArgumentList a = fixtures::validCall(ProcessingPath::general, c.blockSize);
    a[kInGroupForward] = c.groupForward;
    // Nothing but path selection is read, so nothing else is checked.
    a[kInImage] = fixtures::otherClass();
    // Like the image of the wrong class, a negative radius and an empty threshold scale are
    // refused in an ordinary call, so any check that ran before path selection would return an
    // error here.
    a[kInSearchRadius] = fixtures::scalar(-4);
    a[kInThresholdScale] = fixtures::emptyArray();
    PreparedCall call;
    // Set to true beforehand so that the false expected below must have been written by
    // prepareCall and cannot be a leftover default.
    call.producesOutput = true;
    const auto error = prepareCall(a.view(), call);
    EXPECT_FALSE(error.has_value()) << c.what << ": " << error->message;
    EXPECT_FALSE(call.producesOutput) << c.what;
  }
}

// One broken rule: a valid call built for `buildAs`, the edit that breaks it, and the error
// expected. The edit should leave the other rules intact, or the outcome depends on which check
// runs first.
struct BadCase {
  std::string what;
  ProcessingPath buildAs;
  std::function<void(ArgumentList&)> change;
  std::string identifier;  // after "kolt_thr_double:"
  int input;               // zero-based; -1 for the call as a whole
  std::string message;     // the exact message; empty: checked only for its prefix
};

HostArray complexScalar() {
  // The value stays a valid 1.0 and the flag alone is wrong, so a refusal can come just from the
  // check on complexity.
  HostArray a = fixtures::scalar(1.0);
  a.complex = true;
  return a;
}

HostArray sparseScalar() {
  HostArray a = fixtures::scalar(1.0);
  a.sparse = true;
  return a;
}

// A double array that claims more elements than it holds; rejected before any is read.
HostArray huge(std::size_t rows, std::size_t cols) {
  // One stored value stands in for the whole claimed size, which lets a row describe an image of
  // billions of pixels without allocating it. Such an array suits just those rows that fail before
  // any pixel is read.
  HostArray a = fixtures::scalar(0.5);
  a.rows = rows;
  a.cols = cols;
  return a;
}

// Replaces cell element `index` of input k.
std::function<void(ArgumentList&)> cellElement(int k, std::size_t index, HostArray element) {
  // Captured by value, because the returned function runs long after these parameters are gone.
  // `index` counts from zero while the messages count from one: index 3 is cell element 4, the 4 x
  // 4 matrix.
  return [=](ArgumentList& a) { a[k].elements[index] = element; };
}

std::vector<BadCase> badCases() {
  using P = ProcessingPath;
  using fixtures::scalar;
  // Replaces input k as a whole. Both lambdas hold copies, so a row stays usable after badCases()
  // has returned.
  const auto set = [](int k, HostArray value) {
    return [=](ArgumentList& a) { a[k] = value; };
  };
  // Unless a row changes them, general calls have a 16 x 19 image and 5 x 5 blocks, which explains
  // the limits quoted in the messages: block size at most 16, radius at most 12, matrices of at
  // least 25 elements.
  std::vector<BadCase> cases = {
      {"seventeen inputs", P::general, [](ArgumentList& a) { a.inputs.pop_back(); }, "notEnoughInputs", -1,
       "kolt_thr_double needs 18 inputs, got 17."},
      {"no inputs", P::general, [](ArgumentList& a) { a.inputs.clear(); }, "notEnoughInputs", -1,
       "kolt_thr_double needs 18 inputs, got 0."},
      {"complex image", P::general, set(kInImage, complexScalar()), "notRealDouble", kInImage,
       "Input 1 (image) must be a real, non-sparse double array, was complex."},
      {"sparse image", P::general, set(kInImage, sparseScalar()), "notRealDouble", kInImage,
       "Input 1 (image) must be a real, non-sparse double array, was sparse."},
      {"single image", P::general, set(kInImage, fixtures::otherClass(16, 19)), "notRealDouble", kInImage,
       "Input 1 (image) must be a real, non-sparse double array, was not a double array."},
      {"cell image", P::general, set(kInImage, fixtures::cellArray({})), "notRealDouble", kInImage, ""},
      {"missing image", P::general, set(kInImage, [] { HostArray m; m.arrayClass = ArrayClass::missing; return m; }()),
       "notRealDouble", kInImage, ""},
      {"three-dimensional image", P::general,
       [](ArgumentList& a) { a[kInImage].dimensionCount = 3; }, "imageNotMatrix", kInImage,
       "Input 1 (image) must be a two-dimensional matrix, has 3 dimensions."},
      {"image with 2^31 rows", P::general, set(kInImage, huge(std::size_t{1} << 31, 19)), "tooLarge", kInImage, ""},
      {"empty image", P::general, set(kInImage, fixtures::emptyArray()), "blockSizeOutOfRange", kInBlockSize, ""},
      {"blockSize 0", P::general, set(kInBlockSize, scalar(0)), "blockSizeOutOfRange", kInBlockSize,
       "Input 4 (blockSize) must be an integer from 1 to min(M, N) = 16 for a 16 x 19 image, was 0."},
      {"blockSize above min(M, N)", P::general, set(kInBlockSize, scalar(16.5)), "blockSizeOutOfRange", kInBlockSize,
       "Input 4 (blockSize) must be an integer from 1 to min(M, N) = 16 for a 16 x 19 image, was 16.5."},
      {"blockSize -3", P::general, set(kInBlockSize, scalar(-3)), "blockSizeOutOfRange", kInBlockSize, ""},
      {"blockSize above 46340", P::general,
       [](ArgumentList& a) {
         // The image must be larger than the block, or the row would fail on min(M, N) first. The
         // limit is the largest side whose square fits in 32 bits: 46340^2 = 2147395600 fits below
         // 2147483647, and 46341^2 = 2147488281 does not.
         a[kInImage] = huge(50000, 50000);
         a[kInBlockSize] = scalar(46341);
       },
       "tooLarge", kInBlockSize, "Input 4 (blockSize) must be at most 46340, was 46341."},
      {"blockSize 2^31", P::general, set(kInBlockSize, scalar(2147483648.0)), "notInteger", kInBlockSize,
       "Input 4 (blockSize) must be a finite number in the 32-bit integer range, was 2147483648."},
      {"refStep 2147483647.5", P::general, set(kInRefStep, scalar(2147483647.5)), "notInteger", kInRefStep, ""},
      {"refStep -2147483649.5", P::general, set(kInRefStep, scalar(-2147483649.5)), "notInteger", kInRefStep, ""},
      {"searchRadius infinite", P::general, set(kInSearchRadius, scalar(-kInf)), "notInteger", kInSearchRadius,
       "Input 9 (searchRadius) must be a finite number in the 32-bit integer range, was -inf."},
      {"forwardMatrix one short", P::general, set(kInForwardMatrix, fixtures::column(std::vector<double>(24, 0.0))),
       "tooFewElements", kInForwardMatrix,
       "Input 12 (forwardMatrix) must have at least blockSize^2 = 25 elements, has 24."},
      {"inverseMatrix one short", P::general, set(kInInverseMatrix, fixtures::column(std::vector<double>(24, 0.0))),
       "tooFewElements", kInInverseMatrix, ""},
      {"thresholdScale one short", P::general, set(kInThresholdScale, fixtures::column(std::vector<double>(24, 1.0))),
       "tooFewElements", kInThresholdScale, ""},
      {"aggregationWindow empty", P::general, set(kInAggregationWindow, fixtures::emptyArray()), "tooFewElements",
       kInAggregationWindow, "Input 16 (aggregationWindow) must have at least blockSize^2 = 25 elements, has 0."},
      {"fixed pair's inverseMatrix one short", P::firstFixedPair,
       set(kInInverseMatrix, fixtures::column(std::vector<double>(63, 0.0))), "tooFewElements", kInInverseMatrix, ""},
      {"complex forwardMatrix", P::general, [](ArgumentList& a) { a[kInForwardMatrix].complex = true; },
       "notRealDouble", kInForwardMatrix, ""},
      {"searchRadius -2 (reads -1; the message shows it as passed)", P::general, set(kInSearchRadius, scalar(-2)), "searchRadiusOutOfRange", kInSearchRadius,
       "Input 9 (searchRadius) must be an integer from 0 to the number of block rows M - blockSize + 1 = 12, was -2."},
      {"searchRadius above blockRows", P::general, set(kInSearchRadius, scalar(13)), "searchRadiusOutOfRange",
       kInSearchRadius, ""},
      {"maxGroupSize 0", P::general, set(kInMaxGroupSize, scalar(0)), "maxGroupSizeOutOfRange", kInMaxGroupSize,
       "Input 5 (maxGroupSize) must be at least 1, was 0."},
      {"maxGroupSize -1 (reads 0)", P::general, set(kInMaxGroupSize, scalar(-1)), "maxGroupSizeOutOfRange",
       kInMaxGroupSize, ""},
      {"fullSearchPeriod 0", P::general, set(kInFullSearchPeriod, scalar(0.4)), "fullSearchPeriodOutOfRange",
       kInFullSearchPeriod, "Input 18 (fullSearchPeriod) must be at least 1, was 0.4."},
      {"prefiltered 16 x 16", P::prefilteredMatching,
       [](ArgumentList& a) {
         // 16^2 = 256 is one above the limit of 255. The radius and the four matrices are adapted
         // to the larger block, so that the block area is the rule left to break.
         a[kInBlockSize] = scalar(16);
         a[kInSearchRadius] = scalar(1);
         for (int k : {kInForwardMatrix, kInInverseMatrix, kInThresholdScale, kInAggregationWindow})
           a[k] = fixtures::column(std::vector<double>(256, 1.0));
       },
       "blockAreaTooLarge", kInBlockSize,
       "Input 4 (blockSize) must be at most 15 with prefiltered matching (blockSize^2 must not exceed 255), was 16."},
      {"groupForward a double matrix", P::suppliedGroupTransform, set(kInGroupForward, fixtures::matrix({1, 2, 3}, 1, 3)),
       "notCell", kInGroupForward,
       "Input 2 (groupForward) must be a cell array of group matrices when input 2 (groupForward) is not empty, was "
       "a real double array."},
      {"groupForward 0 x 5 double", P::suppliedGroupTransform, set(kInGroupForward, fixtures::emptyArray(0, 5)),
       "notCell", kInGroupForward, ""},
      {"groupInverse empty", P::suppliedGroupTransform, set(kInGroupInverse, fixtures::emptyArray()), "notCell",
       kInGroupInverse, ""},
      {"groupForward with four elements for maxGroupSize 8", P::suppliedGroupTransform,
       set(kInGroupForward, fixtures::groupMatrixCell(4)), "missingCellElement", kInGroupForward,
       "Input 2 (groupForward) must hold the 8 x 8 group matrix in cell element 8 (maxGroupSize is 8), but that "
       "element is missing."},
      {"groupInverse with two elements", P::suppliedGroupTransform, set(kInGroupInverse, fixtures::groupMatrixCell(2)),
       "missingCellElement", kInGroupInverse, ""},
      {"groupInverse element 4 unset", P::suppliedGroupTransform,
       cellElement(kInGroupInverse, 3, [] { HostArray m; m.arrayClass = ArrayClass::missing; return m; }()),
       "missingCellElement", kInGroupInverse, ""},
      {"groupForward element 4 is 3 x 3", P::suppliedGroupTransform,
       cellElement(kInGroupForward, 3, fixtures::matrix(std::vector<double>(9, 0.0), 3, 3)), "badCellElement",
       kInGroupForward,
       "Input 2 (groupForward) cell element 4 must be a real 4 x 4 double matrix, was a real double array of size 3 x 3."},
      {"groupForward element 1 is 1 x 2", P::suppliedGroupTransform,
       cellElement(kInGroupForward, 0, fixtures::matrix({1.0, 0.0}, 1, 2)), "badCellElement", kInGroupForward, ""},
      {"groupInverse element 2 single", P::suppliedGroupTransform,
       cellElement(kInGroupInverse, 1, fixtures::otherClass(2, 2)), "badCellElement", kInGroupInverse, ""},
      {"groupInverse element 8 complex", P::suppliedGroupTransform,
       [](ArgumentList& a) { a[kInGroupInverse].elements[7].complex = true; }, "badCellElement", kInGroupInverse, ""},
      {"groupForward element 2 a cell", P::suppliedGroupTransform,
       cellElement(kInGroupForward, 1, fixtures::cellArray({fixtures::scalar(1), fixtures::scalar(2)})),
       "badCellElement", kInGroupForward, ""},
      {"spectrum cache beyond 32-bit indices", P::general,
       [](ArgumentList& a) {
         // With block size 1 each matrix needs one element, and radius 20000 is well within the
         // 100000 block rows. The ordinary range checks are thus met, and the size of the tables
         // is what fails, reported against the radius.
         a[kInImage] = huge(100000, 100000);
         a[kInBlockSize] = scalar(1);
         a[kInSearchRadius] = scalar(20000);
         for (int k : {kInForwardMatrix, kInInverseMatrix, kInThresholdScale, kInAggregationWindow}) a[k] = scalar(1);
       },
       "tooLarge", kInSearchRadius, ""},
      // Settings that ask for more memory than any machine has are out of
      // range, not a shortage of memory.
      {"work memory beyond the address space", P::general, set(kInPredictiveRadius, scalar(2147483646)),
       "predictiveRadiusTooLarge", kInPredictiveRadius, ""},
      {"predictiveRadius 2^20", P::general, set(kInPredictiveRadius, scalar(1 << 20)), "predictiveRadiusTooLarge",
       kInPredictiveRadius, ""},
      {"maxGroupSize 2^31 - 1", P::general, set(kInMaxGroupSize, scalar(2147483647.0)), "maxGroupSizeTooLarge",
       kInMaxGroupSize, ""},
      {"predictiveRadius 20 with a tenth of the memory in groups", P::general,
       [](ArgumentList& a) {
         // 25-pixel blocks: a member takes 480 bytes, a candidate window of 41^2 entries 6724.
         a[kInPredictiveRadius] = scalar(20);
         // At 480 bytes a member, physical memory / 4800 members take a tenth of the memory. A
         // window of (2 * 20 + 1)^2 = 1681 entries is about 14 times as large as a member, so the
         // error must name the radius and not the group size.
         a[kInMaxGroupSize] = scalar(static_cast<double>(physicalMemoryBytes() / 4800));
       },
       "predictiveRadiusTooLarge", kInPredictiveRadius, ""},
  };

  // Every numeric scalar, by kind.
  const int integers[] = {kInRefStep, kInBlockSize, kInMaxGroupSize, kInSearchRadius, kInStepSwitchCount,
                          kInPredictiveRadius, kInFullSearchPeriod};
  // These get no NaN or infinity rows, because such values are legal for them: a NaN prefilter
  // factor, for one, selects prefiltered matching.
  const int reals[] = {kInPrefilterFactor, kInThresholdFactor, kInMatchThreshold, kInNoiseSigma};
  for (int k : integers) {
    // The message is left empty, so the test checks the identifier, the input and the message's
    // prefix but not its full wording. The value 3e9 is finite yet above 2147483647.
    cases.push_back({std::string(inputName(k)) + " NaN", P::general, set(k, scalar(kNaN)), "notInteger", k, ""});
    cases.push_back({std::string(inputName(k)) + " +inf", P::general, set(k, scalar(kInf)), "notInteger", k, ""});
    cases.push_back({std::string(inputName(k)) + " 3e9", P::general, set(k, scalar(3e9)), "notInteger", k, ""});
  }
  // The two arrays have different lengths and so different types; the loop goes over pointers to
  // their first elements instead, and the end is looked up from the pointer.
  for (const int* list : {std::begin(integers), std::begin(reals)}) {
    const int* end = list == std::begin(integers) ? std::end(integers) : std::end(reals);
    for (const int* k = list; k != end; ++k) {
      const std::string name = inputName(*k);
      // A 1 x 0 array has one nonzero dimension but no first element to read, so for a scalar it
      // counts as empty, unlike the rule for input 1.
      cases.push_back({name + " empty", P::general, set(*k, fixtures::emptyArray(1, 0)), "emptyScalar", *k, ""});
      cases.push_back({name + " single", P::general, set(*k, fixtures::otherClass()), "notRealDouble", *k, ""});
      cases.push_back({name + " complex", P::general, set(*k, complexScalar()), "notRealDouble", *k, ""});
      cases.push_back({name + " sparse", P::general, set(*k, sparseScalar()), "notRealDouble", *k, ""});
      // The cell holds a perfectly good scalar and is refused all the same: cells are not
      // unwrapped.
      cases.push_back({name + " a cell", P::general, set(*k, fixtures::cellArray({scalar(1)})), "notRealDouble", *k, ""});
    }
  }
  // The generated rows check no wording, so these last rows pin the exact text for one empty
  // scalar and one cell.
  cases.push_back({"blockSize empty", P::general, set(kInBlockSize, fixtures::emptyArray()), "emptyScalar", kInBlockSize,
                   "Input 4 (blockSize) must be a scalar, was empty."});
  cases.push_back({"prefilterFactor a cell", P::general, set(kInPrefilterFactor, fixtures::cellArray({})),
                   "notRealDouble", kInPrefilterFactor,
                   "Input 6 (prefilterFactor) must be a real, non-sparse double array, was a cell array."});
  return cases;
}

// Besides the identifier, this checks that the error's parts agree: the index, the name in the
// message, and the detail text must describe the same input.
TEST(PrepareCall, RejectsEveryBrokenRuleNamingTheInput) {
  for (const BadCase& c : badCases()) {
    // General calls are built with 5 x 5 blocks and the others with 8 x 8, the size that the fixed
    // pairs and the supplied group transform require. The expected messages depend on this choice.
    ArgumentList a = fixtures::validCall(c.buildAs, c.buildAs == ProcessingPath::general ? 5 : 8);
    c.change(a);
    PreparedCall call;
    const auto error = prepareCall(a.view(), call);
    // An assertion and not an expectation, since the lines below dereference the error.
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(std::string(error->identifier), "kolt_thr_double:" + c.identifier) << c.what << ": " << error->message;
    EXPECT_EQ(error->input, c.input) << c.what << ": " << error->message;
    // A refused call must not look runnable to a caller that reads just this flag.
    EXPECT_FALSE(call.producesOutput) << c.what;
    const std::string message = error->message;
    // An error about the call as a whole has index -1, for which there is no input name and no
    // prefix.
    if (c.input >= 0) {
      const std::string prefix = "Input " + std::to_string(c.input + 1) + " (" + inputName(c.input) + ") ";
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.what << ": " << message;
      // The full message must be the prefix followed by `detail`, so a caller can use `detail`
      // with a wording of its own for the input.
      EXPECT_EQ(message, prefix + error->detail) << c.what;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace kolt
