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

FloatingPointScope::FloatingPointScope()
    : savedX87Control_(readX87ControlWord()), savedMxcsr_(readMxcsr()) {
  // Pending x87 exception flags would fault on the next fldcw that unmasks
  // them; clear them before taking over.
  asm volatile("fnclex" : : : "memory");
  writeX87ControlWord(kX87Control);
  writeMxcsr(kMxcsr);
}

FloatingPointScope::~FloatingPointScope() {
  asm volatile("fnclex" : : : "memory");
  writeX87ControlWord(savedX87Control_);
  writeMxcsr(savedMxcsr_);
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
