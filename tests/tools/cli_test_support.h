#pragma once
// What the tests of the `kolt` program share: running it in a temporary
// folder, reading what it wrote, and a small grey test picture.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kolt/frontend/image_io.h"
#include "temporary_folder.h"

namespace kolt_cli_test {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first number after `label` in `text`, NaN when there is none.
inline double numberAfter(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*([-+0-9.]+|inf))"))) return std::nan("");
  return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

// A small grey test picture: a gradient, a bright square and a thin dark line.
inline kolt::Image fixture(int rows, int cols, int bitDepth) {
  kolt::Image image{rows, cols, bitDepth, std::vector<double>(static_cast<std::size_t>(rows) * cols)};
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      double v = 0.2 + 0.5 * (i + j) / (rows + cols);
      if (i > rows / 4 && i < rows / 2 && j > cols / 4 && j < cols / 2) v = 0.85;
      if (j == 3 * cols / 4) v = 0.1;
      image.pixels[i + static_cast<std::size_t>(j) * rows] = v;
    }
  }
  return image;
}

class KoltCli : public kolt::test_support::TemporaryFolderTest {
 protected:
  // Runs `kolt args` in the temporary folder, after the shell commands `prefix`.
  Result kolt(const std::string& args, const std::string& prefix = "") const {
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    const std::string command = "cd '" + dir_.string() + "' && " + prefix + "'" KOLT_CLI_PATH "' " + args + " >'" +
                                out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }
};

}  // namespace kolt_cli_test
