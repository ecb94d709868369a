/*
 * Counts the processors this process may run on: its affinity mask, else the hardware concurrency,
 * and never fewer than one.
 */
#include "platform/processors.hpp"

#include <sched.h>

#include <thread>

namespace ombrix::platform {

std::size_t usable_processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace ombrix::platform
