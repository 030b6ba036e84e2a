#include "kolt/core/cpu_count.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace kolt {

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<long long> parseInteger(std::string_view text) {
  text = trim(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t k = 0; k < field.size(); ++k) {
    if (field[k] == '\\' && k + 3 < field.size()) {
      const std::string_view digits = field.substr(k + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        k += 3;
        continue;
      }
    }
    out += field[k];
  }
  return out;
}

// Whole CPUs a quota of `quota` per `period` allows, rounded up; nothing
// when unlimited or unreadable.
std::optional<long long> quotaCpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return (*quota + *period - 1) / *period;
}

struct CgroupMount {
  bool v2 = false;
  std::string root;        // the cgroup the mount shows at its top
  std::string mountPoint;
};

// The mounts that can hold a CPU quota: cgroup2, and v1 hierarchies with the
// cpu controller.  A line is "id parent dev root mountpoint options
// [optional fields] - fstype source superoptions".
std::vector<CgroupMount> cgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (const std::string_view line : split(mountinfo, '\n')) {
    const auto fields = split(trim(line), ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    const std::string_view type = dash[1];
    bool cpu = false;
    if (type == "cgroup" && fields.end() - dash >= 4) {
      const auto options = split(dash[3], ',');
      cpu = std::find(options.begin(), options.end(), "cpu") != options.end();
    }
    if (type == "cgroup2" || cpu) mounts.push_back({type == "cgroup2", unescape(fields[3]), unescape(fields[4])});
  }
  return mounts;
}

// The process's cgroup in the v2 hierarchy or in the v1 one with the cpu
// controller.  A line is "id:controllers:path", v2's "0::path".
std::optional<std::string> cgroupPath(std::string_view cgroups, bool v2) {
  for (const std::string_view line : split(cgroups, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first), controllers = line.substr(first + 1, second - first - 1);
    const auto names = split(controllers, ',');
    const bool match = v2 ? id == "0" && controllers.empty()
                          : std::find(names.begin(), names.end(), "cpu") != names.end();
    if (match) return std::string(trim(line.substr(second + 1)));
  }
  return std::nullopt;
}

std::optional<long long> directoryCpus(const std::string& dir, bool v2, const TextFileReader& read) {
  if (v2) {
    const auto text = read(dir + "/cpu.max");  // "max 100000" or "<quota> <period>"
    if (!text) return std::nullopt;
    const auto parts = split(trim(*text), ' ');
    if (parts.size() != 2) return std::nullopt;
    return quotaCpus(parseInteger(parts[0]), parseInteger(parts[1]));
  }
  const auto quota = read(dir + "/cpu.cfs_quota_us"), period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quotaCpus(parseInteger(*quota), parseInteger(*period));
}

// The tightest quota from the process's cgroup up to the top of the mount:
// a parent's quota binds its children too.
std::optional<long long> hierarchyCpus(const CgroupMount& mount, const std::string& path,
                                       const TextFileReader& read) {
  std::string relative;  // a cgroup outside the mount's root (another namespace's view) counts as its top
  if (mount.root == "/") {
    relative = path;
  } else if (path == mount.root || path.rfind(mount.root + "/", 0) == 0) {
    relative = path.substr(mount.root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::string top = mount.mountPoint;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string dir = top + relative;
  std::optional<long long> least;
  for (;;) {
    if (const auto cpus = directoryCpus(dir, mount.v2, read)) least = least ? std::min(*least, *cpus) : *cpus;
    if (dir.size() <= top.size()) return least;
    dir.resize(dir.rfind('/'));
    if (dir.size() < top.size()) return least;
  }
}

int affinityCount() {
#if defined(__linux__)
  // A fixed cpu_set_t holds 1024 CPUs; larger machines need a larger set.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool ok = sched_getaffinity(0, bytes, set) == 0;
    const int count = ok ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (ok) return count;
    if (error != EINVAL) break;
  }
#endif
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // /proc and cgroup files report no size: read until the end.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

int usableCpuCount(int affinity, const TextFileReader& read) {
  long long count = std::max(1, affinity);
  const auto cgroups = read("/proc/self/cgroup");
  const auto mountinfo = read("/proc/self/mountinfo");
  if (!cgroups || !mountinfo) return static_cast<int>(count);
  for (const CgroupMount& mount : cgroupMounts(*mountinfo)) {
    const auto path = cgroupPath(*cgroups, mount.v2);
    if (!path) continue;
    if (const auto cpus = hierarchyCpus(mount, *path, read)) count = std::min(count, std::max(1LL, *cpus));
  }
  return static_cast<int>(count);
}

int usableCpuCount() { return usableCpuCount(affinityCount(), readFile); }

}  // namespace kolt
