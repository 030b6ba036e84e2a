// Runs one call through the C++ core without any MEX host, on inputs that an
// Octave test wrote with kolt_test_write_inputs.m, so that the test can compare
// the module's output with the core's bit for bit.
//
//   kolt_reference_call INPUTS OUTPUT
//
// INPUTS, little-endian: uint32 input count, then each array as
//   uint8 kind (0 missing, 1 real double, 2 cell, 3 any other class),
//   uint64 rows, uint64 cols,
//   kind 1: rows * cols doubles, column-major; kind 2: rows * cols arrays.
// OUTPUT receives rows * cols doubles.  Exit status: 0 output written,
// 3 argument error (identifier and message on stdout), 4 no output,
// 5 work memory unavailable, 1 unreadable inputs or unwritable output.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"
#include "kolt/core/host.h"

namespace {

struct StoredArray {
  kolt::ArgumentArray description;
  std::vector<double> data;
  std::vector<StoredArray> elements;  // cell elements, linear order
};

template <typename T>
bool readValue(std::istream& in, T& value) {
  return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
}

bool readArray(std::istream& in, StoredArray& array, int depth) {
  std::uint8_t kind = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  if (!readValue(in, kind) || !readValue(in, rows) || !readValue(in, cols) || kind > 3 ||
      depth > 1) {
    return false;
  }
  constexpr kolt::ArrayClass kClasses[] = {kolt::ArrayClass::missing, kolt::ArrayClass::real,
                                           kolt::ArrayClass::cell, kolt::ArrayClass::other};
  kolt::ArgumentArray& d = array.description;
  d.arrayClass = kClasses[kind];
  d.rows = rows;
  d.cols = cols;
  d.count = rows * cols;
  if (d.arrayClass == kolt::ArrayClass::real) {
    array.data.resize(d.count);
    if (!in.read(reinterpret_cast<char*>(array.data.data()),
                 static_cast<std::streamsize>(d.count * sizeof(double)))) {
      return false;
    }
    d.data = array.data.data();
  } else if (d.arrayClass == kolt::ArrayClass::cell) {
    array.elements.resize(d.count);
    for (StoredArray& element : array.elements) {
      if (!readArray(in, element, depth + 1)) return false;
    }
  }
  return true;
}

const std::vector<StoredArray>* gInputs = nullptr;

const StoredArray* cellElement(int input, std::size_t index) {
  if (input < 0 || static_cast<std::size_t>(input) >= gInputs->size()) return nullptr;
  const StoredArray& cell = (*gInputs)[static_cast<std::size_t>(input)];
  if (cell.description.arrayClass != kolt::ArrayClass::cell || index >= cell.elements.size()) {
    return nullptr;
  }
  return &cell.elements[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kolt_reference_call INPUTS OUTPUT\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::uint32_t count = 0;
  if (!readValue(in, count)) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<StoredArray> inputs(count);
  for (StoredArray& input : inputs) {
    if (!readArray(in, input, 0)) {
      std::cerr << "malformed inputs in " << argv[1] << "\n";
      return 1;
    }
  }
  gInputs = &inputs;
  std::vector<kolt::ArgumentArray> descriptions;
  for (const StoredArray& input : inputs) descriptions.push_back(input.description);

  kolt::ArgumentView view;
  view.inputs = descriptions;
  view.cellElement = [](const void*, int input, std::size_t index) {
    const StoredArray* element = cellElement(input, index);
    return element != nullptr ? element->description : kolt::ArgumentArray{};
  };
  kolt::PreparedCall call;
  if (const std::optional<kolt::ArgumentError> error = kolt::prepareCall(view, call)) {
    std::cout << error->identifier << "\n" << error->message << "\n";
    return 3;
  }
  if (!call.producesOutput) return 4;

  std::vector<double> output(static_cast<std::size_t>(call.params.rows) *
                             static_cast<std::size_t>(call.params.cols));
  kolt::GroupMatrixLookup groupMatrices;
  groupMatrices.matrixData = [](const void*, int input, std::size_t index) -> const double* {
    const StoredArray* element = cellElement(input, index);
    return element != nullptr ? element->description.data : nullptr;
  };
  if (kolt::runDenoiser(call.params, call.path, output.data(), kolt::standardAllocator(),
                        groupMatrices) != kolt::DenoiseStatus::done) {
    return 5;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()),
            static_cast<std::streamsize>(output.size() * sizeof(double)));
  return out ? 0 : 1;
}
