#include "platform/processors.hpp"

#include <windows.h>

#include <bitset>
#include <thread>

namespace ombrix::platform {

std::size_t usable_processor_count() {
  // The affinity mask covers the process's processor group (at most 64);
  // a process is started inside one group unless it asks for more.
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) != 0) {
    std::size_t n = std::bitset<sizeof(DWORD_PTR) * 8>(process_mask).count();
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace ombrix::platform
