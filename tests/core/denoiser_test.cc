// What runDenoiser promises its host: one allocation and one release per call
// (on one thread or several), a refused allocation reported instead of a
// crash, and the same bits whatever floating-point control state the host
// left, with that state given back.

#include "kolt/engine/denoiser.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kolt/core/arguments.h"
#include "kolt/core/floating_point_state.h"

namespace kolt {
namespace {

using fixtures::ArgumentList;

struct CallCase {
  const char* what;
  ProcessingPath path;
  int blockSize;
  std::function<void(ArgumentList&)> change = [](ArgumentList&) {};
  int threads = 1;
};

const std::vector<CallCase>& callCases() {
  using P = ProcessingPath;
  static const std::vector<CallCase> cases = {
      {"general 5 x 5", P::general, 5},
      {"general 7 x 7", P::general, 7},
      {"general 8 x 8", P::general, 8},
      {"first fixed pair", P::firstFixedPair, 8},
      {"second fixed pair", P::secondFixedPair, 8},
      {"prefiltered 5 x 5", P::prefilteredMatching, 5},
      {"prefiltered 11 x 11", P::prefilteredMatching, 11},
      {"supplied group transform", P::suppliedGroupTransform, 8},
      // Only the corner blocks are reference blocks: the middle pixels get 0 / 0.
      {"uncovered pixels", P::general, 5, [](ArgumentList& a) {
         a[kInRefStep] = fixtures::scalar(100);
         a[kInStepSwitchCount] = fixtures::scalar(0);
       }},
      // The parallel mode needs fullSearchPeriod to divide blockCols - 1 (15 - 1, 12 - 1).
      {"general 5 x 5, three threads", P::general, 5,
       [](ArgumentList& a) { a[kInFullSearchPeriod] = fixtures::scalar(2); }, 3},
      {"first fixed pair, three threads", P::firstFixedPair, 8,
       [](ArgumentList& a) { a[kInFullSearchPeriod] = fixtures::scalar(1); }, 3},
      {"supplied group transform, three threads", P::suppliedGroupTransform, 8,
       [](ArgumentList& a) { a[kInFullSearchPeriod] = fixtures::scalar(1); }, 3},
  };
  return cases;
}

// A checked call and its inputs; the list must outlive every use of `call`.
struct Prepared {
  ArgumentList arguments;
  PreparedCall call;
};

Prepared prepare(const CallCase& c) {
  Prepared p{fixtures::validCall(c.path, c.blockSize), {}};
  c.change(p.arguments);
  const auto error = prepareCall(p.arguments.view(), p.call);
  EXPECT_FALSE(error.has_value()) << c.what << ": " << error->message;
  EXPECT_TRUE(p.call.producesOutput) << c.what;
  return p;
}

std::size_t pixels(const PreparedCall& call) { return std::size_t(call.params.rows) * call.params.cols; }

TEST(RunDenoiser, AllocatesOnceAndReleasesOncePerCall) {
  for (const CallCase& c : callCases()) {
    Prepared p = prepare(c);
    fixtures::CountingAllocator counter;
    std::vector<double> output(pixels(p.call), -1.0);
    const auto status = runDenoiser(p.call.params, p.call.path, output.data(), counter.allocator(),
                                    p.arguments.groupMatrices(), c.threads);
    EXPECT_EQ(status, DenoiseStatus::done) << c.what;
    EXPECT_EQ(counter.allocations, 1) << c.what;
    EXPECT_EQ(counter.releases, 1) << c.what;
    EXPECT_EQ(counter.releasedBlock, counter.lastBlock) << c.what;
    if (c.threads == 1) {
      EXPECT_EQ(counter.lastBytes, p.call.workBytes) << c.what;
    } else {
      EXPECT_GT(counter.lastBytes, p.call.workBytes) << c.what << ": one block for every thread";
    }
    // Every pixel is written; the quotient has no guard against a zero weight.
    std::size_t nans = 0;
    for (double v : output) {
      ASSERT_NE(v, -1.0) << c.what;
      nans += std::isnan(v) ? 1 : 0;
    }
    EXPECT_EQ(nans > 0, std::string(c.what) == "uncovered pixels") << c.what;
  }
}

TEST(RunDenoiser, RefusedAllocationIsReportedAndLeavesTheOutputAlone) {
  for (const CallCase& c : callCases()) {
    Prepared p = prepare(c);
    fixtures::CountingAllocator counter;
    counter.fail = true;
    std::vector<double> output(pixels(p.call), -1.0);
    const auto status = runDenoiser(p.call.params, p.call.path, output.data(), counter.allocator(),
                                    p.arguments.groupMatrices(), c.threads);
    EXPECT_EQ(status, DenoiseStatus::workMemoryUnavailable) << c.what;
    EXPECT_EQ(counter.allocations, 1) << c.what;
    EXPECT_EQ(counter.releases, 0) << c.what;
    EXPECT_EQ(output, std::vector<double>(output.size(), -1.0)) << c.what;
  }
}

#if defined(__x86_64__) || defined(__i386__)

// Control states a host may leave behind.  x87: precision control in bits 8-9,
// rounding in bits 10-11, exception masks in bits 0-5.  MXCSR: masks in bits
// 7-12, rounding in bits 13-14, flush-to-zero bit 15, denormals-are-zero bit 6.
struct HostState {
  const char* what;
  std::uint16_t x87;
  std::uint32_t mxcsr;
};

const HostState kHostStates[] = {
    {"x87 at 53-bit precision", 0x027F, 0x1F80},
    {"rounding upward", 0x0B7F, 0x5F80},
    {"x87 at 24-bit precision rounding down, SSE toward zero with flush-to-zero", 0x047F, 0x7F80 | 0x8040},
    {"invalid and divide-by-zero unmasked", 0x037A, 0x1F80 & ~0x0280u},
};

struct ControlState {
  std::uint16_t x87;
  std::uint32_t mxcsr;
};

ControlState readControlState() { return {readX87ControlWord(), readMxcsr()}; }

void writeControlState(ControlState s) {
  writeX87ControlWord(s.x87);
  writeMxcsr(s.mxcsr);
}

// Only the control bits are compared: what becomes of the exception flags is not promised.
constexpr std::uint16_t kX87Control = 0x0F3F;
constexpr std::uint32_t kMxcsrControl = 0xFFC0;

TEST(FloatingPointScope, SetsTheNumericStateAndRestoresTheHosts) {
  const ControlState original = readControlState();
  for (const HostState& h : kHostStates) {
    std::feclearexcept(FE_ALL_EXCEPT);
    writeControlState({h.x87, h.mxcsr});
    ControlState inside{}, after{};
    {
      FloatingPointScope scope;
      inside = readControlState();
    }
    after = readControlState();
    writeControlState(original);
    EXPECT_EQ(inside.x87 & kX87Control, 0x033F) << h.what << ": 64-bit precision, nearest, all masked";
    EXPECT_EQ(inside.mxcsr & kMxcsrControl, 0x1F80u) << h.what << ": nearest, all masked, no flushing";
    EXPECT_EQ(after.x87 & kX87Control, h.x87 & kX87Control) << h.what;
    EXPECT_EQ(after.mxcsr & kMxcsrControl, h.mxcsr & kMxcsrControl) << h.what;
  }
}

std::uint16_t readX87StatusWord() {
  std::uint16_t word;
  asm volatile("fnstsw %0" : "=m"(word) : : "memory");
  return word;
}

// The exception flags the host had raised before the call are still raised
// after it, in the x87 status word and in MXCSR alike, and none of the call's own.
TEST(FloatingPointScope, KeepsTheHostsExceptionFlags) {
  const ControlState original = readControlState();
  std::feclearexcept(FE_ALL_EXCEPT);
  volatile long double third = 1.0L;
  third = third / 3.0L;  // x87 inexact
  writeMxcsr(readMxcsr() | 0x0010);  // SSE underflow flag
  const std::uint16_t x87Before = readX87StatusWord() & 0x3F;
  const std::uint32_t mxcsrBefore = readMxcsr();
  {
    FloatingPointScope scope;
    volatile long double zero = 0.0L;
    volatile double big = 1e300;
    zero = 1.0L / zero;  // x87 divide-by-zero, masked inside
    big = big * big;     // SSE overflow
  }
  const std::uint16_t x87After = readX87StatusWord() & 0x3F;
  const std::uint32_t mxcsrAfter = readMxcsr();
  std::feclearexcept(FE_ALL_EXCEPT);
  writeControlState(original);
  EXPECT_EQ(x87Before, 0x20);
  EXPECT_EQ(x87After, x87Before);
  EXPECT_EQ(mxcsrAfter, mxcsrBefore);
}

TEST(RunDenoiser, SameBitsWhateverControlStateTheHostLeft) {
  const ControlState original = readControlState();
  for (const CallCase& c : callCases()) {
    Prepared p = prepare(c);
    const HostAllocator allocator = standardAllocator();
    std::vector<double> reference(pixels(p.call));
    ASSERT_EQ(runDenoiser(p.call.params, p.call.path, reference.data(), allocator, p.arguments.groupMatrices()),
              DenoiseStatus::done);
    for (const HostState& h : kHostStates) {
      std::vector<double> output(pixels(p.call), -1.0);
      std::feclearexcept(FE_ALL_EXCEPT);
      writeControlState({h.x87, h.mxcsr});
      const DenoiseStatus status =
          runDenoiser(p.call.params, p.call.path, output.data(), allocator, p.arguments.groupMatrices(), c.threads);
      const ControlState after = readControlState();
      writeControlState(original);
      EXPECT_EQ(status, DenoiseStatus::done) << c.what << ", " << h.what;
      EXPECT_EQ(std::memcmp(output.data(), reference.data(), output.size() * sizeof(double)), 0)
          << c.what << ", " << h.what;
      EXPECT_EQ(after.x87 & kX87Control, h.x87 & kX87Control) << c.what << ", " << h.what;
      EXPECT_EQ(after.mxcsr & kMxcsrControl, h.mxcsr & kMxcsrControl) << c.what << ", " << h.what;
    }
  }
}

#else

TEST(RunDenoiser, SameBitsWhateverRoundingModeTheHostLeft) {
  for (const CallCase& c : callCases()) {
    Prepared p = prepare(c);
    const HostAllocator allocator = standardAllocator();
    std::vector<double> reference(pixels(p.call)), output(pixels(p.call));
    ASSERT_EQ(runDenoiser(p.call.params, p.call.path, reference.data(), allocator, p.arguments.groupMatrices()),
              DenoiseStatus::done);
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
      std::fesetround(mode);
      runDenoiser(p.call.params, p.call.path, output.data(), allocator, p.arguments.groupMatrices(), c.threads);
      const int after = std::fegetround();
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(after, mode) << c.what;
      EXPECT_EQ(std::memcmp(output.data(), reference.data(), output.size() * sizeof(double)), 0) << c.what;
    }
  }
}

#endif

}  // namespace
}  // namespace kolt
