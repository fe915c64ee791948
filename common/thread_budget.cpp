#include "common/thread_budget.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vexilor {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int thread_budget(int asked) {
  const int cores = usable_cores();
  return asked <= 0 ? cores : std::min(asked, cores);
}

}  // namespace vexilor
