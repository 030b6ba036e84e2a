#pragma once
// What the high-level MEX entries share: char arrays as text, MATLAB's
// letter-case-blind option names, and failures carried out of the C++ scope
// to be raised with their identifier.

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace kolt::gateway
