#pragma once
// What the front end's argument tests share: a table of calls, each to be
// refused with std::invalid_argument and exactly its message.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace kolt::test_support {

struct BadArgumentCase {
  const char* name;
  std::function<void()> call;
  const char* message;
};

template <std::size_t N>
void expectRefused(const BadArgumentCase (&cases)[N]) {
  for (const BadArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace kolt::test_support
