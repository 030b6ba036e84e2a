#pragma once
// Sets the floating-point control state the numeric code relies on for the
// lifetime of a scope and gives the caller's state back at its end.

#include <cfenv>
#include <cstdint>

namespace kolt {

// Hosts may leave the control state changed (x87 precision control at 53 bits,
// a directed rounding mode, flush-to-zero, unmasked exceptions).  Inside the
// scope: round to nearest, full 64-bit x87 precision, denormals kept, every
// exception masked.
class FloatingPointScope {
 public:
  FloatingPointScope();
  ~FloatingPointScope();
  FloatingPointScope(const FloatingPointScope&) = delete;
  FloatingPointScope& operator=(const FloatingPointScope&) = delete;

 private:
#if defined(__x86_64__) || defined(__i386__)
  // The x87 environment (control word, status word with the exception flags,
  // tag word, last instruction) as fnstenv stores it.
  struct X87Environment {
    unsigned char bytes[28];
  };
  X87Environment savedX87_{};
  std::uint32_t savedMxcsr_ = 0;
#else
  std::fenv_t savedEnvironment_{};
#endif
};

#if defined(__x86_64__) || defined(__i386__)
// Exposed for tests that play a host with a changed control state.
std::uint16_t readX87ControlWord();
void writeX87ControlWord(std::uint16_t word);
std::uint32_t readMxcsr();
void writeMxcsr(std::uint32_t word);
#endif

}  // namespace kolt
