#pragma once
// What the image file tests share: a fresh temporary folder per test, whole
// files read and written as bytes, and a read under a memory limit.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "kolt/frontend/image_io.h"
#include "temporary_folder.h"

namespace kolt::file_test {

using test_support::TemporaryFolderTest;

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs in a death-test child limited to 256 MiB of address space: a reader
// that allocated what the header declares fails with bad_alloc instead.  The
// child exits 0 when the refusal's message contains `expected`.
[[noreturn]] inline void readUnderMemoryLimit(const std::string& file, const std::string& expected) {
  const rlimit limit{256u << 20, 256u << 20};
  ::setrlimit(RLIMIT_AS, &limit);
  try {
    readImageFile(file);
  } catch (const ImageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(std::string(e.what()).find(expected) != std::string::npos ? 0 : 1);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "bad_alloc\n");
    std::exit(2);
  }
  std::exit(3);
}

}  // namespace kolt::file_test
