#include "kolt/core/floating_point_state.h"

namespace kolt {

#if defined(__x86_64__) || defined(__i386__)

namespace {
// Precision control 64-bit mantissa, round to nearest, all exceptions masked.
constexpr std::uint16_t kX87Control = 0x037F;
// All exceptions masked, round to nearest, no flush-to-zero, no denormals-are-zero.
constexpr std::uint32_t kMxcsr = 0x1F80;
}  // namespace

std::uint16_t readX87ControlWord() {
  std::uint16_t word;
  asm volatile("fnstcw %0" : "=m"(word) : : "memory");
  return word;
}

void writeX87ControlWord(std::uint16_t word) { asm volatile("fldcw %0" : : "m"(word) : "memory"); }

std::uint32_t readMxcsr() {
  std::uint32_t word;
  asm volatile("stmxcsr %0" : "=m"(word) : : "memory");
  return word;
}

void writeMxcsr(std::uint32_t word) { asm volatile("ldmxcsr %0" : : "m"(word) : "memory"); }

// The whole x87 environment is saved and given back, not only the control
// word: the host's exception flags must survive the call, and the call's own
// must not leak out.  Constructor and destructor stay calls (never inlined,
// even by link-time optimisation), so the x87 register stack is empty at both
// and restoring the tag word is safe.
[[gnu::noinline]] FloatingPointScope::FloatingPointScope() : savedMxcsr_(readMxcsr()) {
  asm volatile("fnstenv %0" : "=m"(savedX87_) : : "memory");
  // Pending flags would fault on the first x87 instruction once unmasked.
  asm volatile("fnclex" : : : "memory");
  writeX87ControlWord(kX87Control);
  writeMxcsr(kMxcsr);
}

[[gnu::noinline]] FloatingPointScope::~FloatingPointScope() {
  writeMxcsr(savedMxcsr_);
  asm volatile("fldenv %0" : : "m"(savedX87_) : "memory");
}

#else

FloatingPointScope::FloatingPointScope() {
  std::fegetenv(&savedEnvironment_);
  std::fesetenv(FE_DFL_ENV);
  std::fesetround(FE_TONEAREST);
}

FloatingPointScope::~FloatingPointScope() { std::fesetenv(&savedEnvironment_); }

#endif

}  // namespace kolt
