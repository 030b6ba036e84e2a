#pragma once
// How many CPUs this process may run on: what `threads = 0` means in every
// front end.  The machine's core count is wrong under `taskset`, a batch
// scheduler's CPU set or a container's CPU quota: threads beyond the CPUs
// the process has only fight over them.

#include <functional>
#include <optional>
#include <string>

namespace kolt {

// The whole text of a small file, or nullopt when it cannot be read.
using TextFileReader = std::function<std::optional<std::string>(const std::string& path)>;

// `affinity` (the CPUs of the process's affinity mask) capped by the CPU
// quota of the process's cgroup and of every cgroup above it: cgroup v2
// `cpu.max`, v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`, a fraction of a
// CPU rounded up.  The cgroup is named in /proc/self/cgroup and found under
// its mount in /proc/self/mountinfo, every file read through `read`.  At
// least 1.
int usableCpuCount(int affinity, const TextFileReader& read);

// The same for the calling process from the real files, its affinity mask
// as sched_getaffinity gives it (std::thread::hardware_concurrency where
// there is no such call).
int usableCpuCount();

}  // namespace kolt
