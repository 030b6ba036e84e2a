// `threads = 0` takes the CPUs the process may run on: its affinity mask,
// capped by the CPU quota of its cgroup and the cgroups above it (v1 and v2).
// The table feeds made-up /proc and cgroup files; the last tests narrow the
// real affinity mask of the calling thread.

#include "kolt/core/cpu_count.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kolt/engine/denoiser.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace kolt {
namespace {

// mountinfo lines as the kernel writes them.
const std::string kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The mount point itself holds a comma, and the optional field shared:9 stands before the " - "
// separator, so the file system type and controller list have to be found from the separator and
// not by counting fields from the left.
const std::string kV1CpuMount =
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
// A v1 hierarchy without the cpu controller. One case lists it ahead of the cpu mount, so taking
// the first v1 mount would look for the quota under the wrong directory.
const std::string kV1MemoryMount = "34 25 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
const std::string kRootMount = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n";

// One made-up machine. files maps a full path to the whole text of that file, and a path left out
// reads as a missing file. An affinity of 0 stands for a mask that could not be determined.
struct CpuCase {
  const char* what;
  int affinity;
  std::map<std::string, std::string> files;
  int expected;
};

// Each expected count is the smaller of the affinity and quota / period rounded up, and at least
// one. For example 250000 / 100000 = 2.5 gives 3, and 20000 / 100000 = 0.2 gives 1. With several
// quotas the tightest wins: affinity 15, a v1 quota of 5 and a v2 quota of 2 give 2.
std::vector<CpuCase> cpuCases() {
  // The mount point from kV2Mount followed by the cgroup path from "0::/batch/job7". The two must
  // stay in step with this string, or the quota files are never found and the case sees only the
  // affinity.
  const std::string v2Job = "/sys/fs/cgroup/batch/job7";
  // Must equal the mount point in kV1CpuMount. Where the mount's root is already the process's
  // cgroup, /docker/ab12, the quota files lie directly here, with no cgroup path appended.
  const std::string v1Cpu = "/sys/fs/cgroup/cpu,cpuacct";
  return {
      {"no cgroup files: the affinity mask", 8, {}, 8},
      {"unknown affinity: at least one", 0, {}, 1},
      {"v2 without a quota", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kRootMount + kV2Mount},
        {v2Job + "/cpu.max", "max 100000\n"}},
       8},
      {"v2 quota of two CPUs", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "200000 100000\n"}},
       2},
      {"v2 quota of 1.5 CPUs rounds up", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "150000 100000\n"}},
       2},
      {"v2 quota below one CPU: one", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "20000 100000\n"}},
       1},
      {"v2 quota above the affinity mask", 4,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "1600000 100000\n"}},
       4},
      {"v2 quota of a parent cgroup binds", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/batch/cpu.max", "300000 100000\n"}},
       3},
      {"v2 in a container's namespace: the mount's top", 15,
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       8},
      {"v2 unreadable quota is no limit", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "lots\n"}},
       8},
      {"v2 zero period is no limit", 8,
       {{"/proc/self/cgroup", "0::/batch/job7\n"}, {"/proc/self/mountinfo", kV2Mount},
        {v2Job + "/cpu.max", "200000 0\n"}},
       8},
      {"v1 cpu controller quota", 15,
       {{"/proc/self/cgroup", "4:memory:/x\n2:cpu,cpuacct:/slurm/job3\n0::/\n"},
        {"/proc/self/mountinfo", kRootMount + kV1MemoryMount + kV1CpuMount},
        {v1Cpu + "/slurm/job3/cpu.cfs_quota_us", "250000\n"},
        {v1Cpu + "/slurm/job3/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 quota -1 is no limit", 6,
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/slurm/job3\n"}, {"/proc/self/mountinfo", kV1CpuMount},
        {v1Cpu + "/slurm/job3/cpu.cfs_quota_us", "-1\n"},
        {v1Cpu + "/slurm/job3/cpu.cfs_period_us", "100000\n"}},
       6},
      {"v1 quota without a period is no limit", 6,
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/slurm/job3\n"}, {"/proc/self/mountinfo", kV1CpuMount},
        {v1Cpu + "/slurm/job3/cpu.cfs_quota_us", "100000\n"}},
       6},
      {"v1 mount whose root is the process's cgroup", 15,
       {{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/ab12\n"},
        {"/proc/self/mountinfo",
         "40 30 0:31 /docker/ab12 /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpuacct,cpu\n"},
        {v1Cpu + "/cpu.cfs_quota_us", "400000\n"}, {v1Cpu + "/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 quota in a hierarchy without the cpu controller is not read", 8,
       {{"/proc/self/cgroup", "4:memory:/x\n"}, {"/proc/self/mountinfo", kV1MemoryMount},
        {"/sys/fs/cgroup/memory/x/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/memory/x/cpu.cfs_period_us", "100000\n"}},
       8},
      {"v1 and v2 mounted together: the tighter", 15,
       {{"/proc/self/cgroup", "2:cpu,cpuacct:/a\n0::/b\n"}, {"/proc/self/mountinfo", kV1CpuMount + kV2Mount},
        {v1Cpu + "/a/cpu.cfs_quota_us", "500000\n"}, {v1Cpu + "/a/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/b/cpu.max", "200000 100000\n"}},
       2},
      {"escaped space in the mount point", 8,
       {{"/proc/self/cgroup", "0::/j\n"},
        {"/proc/self/mountinfo", "30 24 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n"},
        {"/mnt/cg two/j/cpu.max", "100000 100000\n"}},
       1},
  };
}

TEST(UsableCpuCount, AffinityCappedByCgroupQuota) {
  for (const CpuCase& c : cpuCases()) {
    // Stands in for the file system, so the result does not depend on the cgroups of the machine
    // running the test.
    const TextFileReader read = [&](const std::string& path) -> std::optional<std::string> {
      const auto found = c.files.find(path);
      // An absent path gives nullopt, not an empty string. The case with a v1 quota but no period
      // relies on this.
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(usableCpuCount(c.affinity, read), c.expected) << c.what;
  }
}

#if defined(__linux__)
// Narrows the calling thread's affinity mask (what sched_getaffinity(0)
// reports, as `taskset` would for the process) and restores it.
class NarrowedAffinity {
 public:
  // Keeps the lowest-numbered CPUs of the current mask: with CPUs 2, 3 and 5 allowed and cpus = 2,
  // the new mask is 2 and 3. Choosing from the saved mask matters because CPU 0 need not be among
  // those allowed.
  explicit NarrowedAffinity(int cpus) {
    ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    }
    // The short circuit leaves the thread's mask untouched when reading it failed or it held fewer
    // than cpus CPUs.
    ok_ = ok_ && taken == cpus && sched_setaffinity(0, sizeof(narrow), &narrow) == 0;
  }
  ~NarrowedAffinity() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

TEST(UsableCpuCount, FollowsTheRealAffinityMask) {
  // The count includes any cgroup quota, so a machine with many CPUs but a quota of one is skipped
  // too; there the expected 2 could not be reached.
  if (usableCpuCount() < 2) GTEST_SKIP() << "fewer than two usable CPUs here";
  for (const int cpus : {1, 2}) {
    // Lives for one pass of the loop. Its destructor restores the full mask before the next pass,
    // without which the pass for 2 would start from a mask of one CPU. It also runs when the
    // ASSERT below returns early.
    NarrowedAffinity narrowed(cpus);
    ASSERT_TRUE(narrowed.ok());
    EXPECT_EQ(usableCpuCount(), cpus);
    EXPECT_EQ(resolveThreadCount(0), cpus) << "the engine's threads = 0";
    // 5 is above both masks tried, so this shows that an explicit count is not capped by the
    // affinity.
    EXPECT_EQ(resolveThreadCount(5), 5) << "a count given is kept";
  }
}
#endif

}  // namespace
}  // namespace kolt
