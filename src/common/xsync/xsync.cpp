#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "common/xsync/map.h"

namespace zantor::common::xsync {

int parallelism() {
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  int cpus = online > 0 ? static_cast<int>(online) : 1;
  int usable = cpus;
#ifdef __linux__
  // The process may be confined to fewer CPUs (taskset, cgroups cpusets).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) usable = n;
  }
#endif
  return std::min(usable, cpus);
}

int32_t ResizeHelperLimit() {
  static const int32_t limit = std::clamp(parallelism() - 1, 1, 31);
  return limit;
}

namespace {
// Fixed at load, before any map can resize.
[[maybe_unused]] const int32_t loadTimeLimit = ResizeHelperLimit();
}  // namespace

}  // namespace zantor::common::xsync
