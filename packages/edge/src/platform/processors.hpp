#pragma once
// How many processors this process may run on.
#include <cstddef>

namespace ombrix::platform {

// The processors the process's affinity allows (so a container's or a
// `taskset`'s limit counts), else the machine's count; at least 1.
std::size_t usable_processor_count();

}  // namespace ombrix::platform
