#pragma once
// What the high-level MEX entries share: char arrays as text, MATLAB's
// letter-case-blind option names, and the answer to each kind of failure,
// carried out of the C++ scope to be raised with its identifier.

#include <cctype>
#include <new>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_interrupt.h"
#include "kolt/api/denoise.h"
#include "mex.h"

namespace kolt::gateway {

// Text of a char array, or nothing when it is not one.
inline bool readText(const mxArray* array, std::string& text) {
  if (array == nullptr || !mxIsChar(array)) return false;
  char* chars = mxArrayToString(array);
  if (chars == nullptr) return false;
  text = chars;
  mxFree(chars);
  return true;
}

inline bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// The spelling among `names` of the name given in any case (an unknown
// name passes through to be refused).
inline std::string canonicalName(const std::string& given, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (sameLetters(name, given)) return name;
  }
  return given;
}

// A failure with its own identifier.
class CallError : public std::runtime_error {
 public:
  CallError(const char* id, const std::string& message) : std::runtime_error(message), identifier(id) {}
  const char* identifier;
};

struct Failure {
  char identifier[64] = {};
  char message[1024] = {};
  void set(const char* id, const char* text) {
    std::snprintf(identifier, sizeof identifier, "%s", id);
    std::snprintf(message, sizeof message, "%s", text);
  }
};

// Runs body(outputs), which sets outputs[0] (and outputs[1] when nlhs > 1),
// and answers as the entries do: an interrupt as the host's Ctrl-C, a bad
// argument as kolt_denoise:badArgument, no memory as kolt_denoise:outOfMemory
// with `memoryMessage`.  Every C++ object of the body is gone before the host
// raises: mexErrMsgIdAndTxt does not return and would skip their destructors.
template <class Body>
void runEntry(int nlhs, mxArray* plhs[], const char* memoryMessage, Body&& body) {
  Failure failure;
  bool interrupted = false;
  mxArray* outputs[2] = {nullptr, nullptr};
  try {
    body(outputs);
  } catch (const kolt::Cancelled&) {
    interrupted = true;
  } catch (const kolt::DenoiseError& e) {
    failure.set("kolt_denoise:badArgument", e.what());
  } catch (const CallError& e) {
    failure.set(e.identifier, e.what());
  } catch (const std::bad_alloc&) {
    failure.set("kolt_denoise:outOfMemory", memoryMessage);
  } catch (const std::exception& e) {
    failure.set("kolt_denoise:failed", e.what());
  }
  if (interrupted || failure.identifier[0] != '\0') {
    for (mxArray* output : outputs) {
      if (output != nullptr) mxDestroyArray(output);
    }
  }
  if (interrupted) {
    raiseInterrupt("kolt_denoise:interrupted");
    return;
  }
  if (failure.identifier[0] != '\0') mexErrMsgIdAndTxt(failure.identifier, "%s", failure.message);
  plhs[0] = outputs[0];
  if (nlhs > 1) plhs[1] = outputs[1];
}

}  // namespace kolt::gateway
