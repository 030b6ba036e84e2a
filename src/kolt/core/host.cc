/*
 * Adapts malloc and free to the allocator interface; a null from malloc makes runPath return
 * workMemoryUnavailable.
 */
#include "kolt/core/host.h"

#include <cstdlib>

namespace kolt {

HostAllocator standardAllocator() {
  HostAllocator allocator;
  allocator.allocate = [](void*, std::size_t bytes) -> void* { return std::malloc(bytes); };
  allocator.release = [](void*, void* block) { std::free(block); };
  return allocator;
}

}  // namespace kolt
