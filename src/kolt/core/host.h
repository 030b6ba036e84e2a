#pragma once
// What the core receives from its host: the work-block allocator and the cell lookup.

#include <cstddef>

namespace kolt {

// The host's allocator, passed explicitly for every call.  allocate returns
// memory aligned for double, or nullptr when it cannot.
struct HostAllocator {
  void* context = nullptr;
  void* (*allocate)(void* context, std::size_t bytes) = nullptr;
  void (*release)(void* context, void* block) = nullptr;
};

// Looks up the matrix data of zero-based cell element `index` of input 1 or
// input 13 (the group matrices of the supplied-group-transform path).  The
// element has been validated before the core runs.
struct GroupMatrixLookup {
  const void* context = nullptr;
  const double* (*matrixData)(const void* context, int input, std::size_t index) = nullptr;
};

// Asked between reference rows whether the caller wants the call stopped;
// only the caller's thread calls it.  No callback: never cancelled.
struct CancellationCheck {
  void* context = nullptr;
  bool (*cancelled)(void* context) = nullptr;
};

// malloc/free, for callers that are not a MEX host.
HostAllocator standardAllocator();

}  // namespace kolt
