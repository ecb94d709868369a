#include "platform/umask.hpp"

namespace ombrix::platform {

// Windows has no umask: new files and folders take the access rules their
// folder passes on, which is what keeps them private there.
void withhold_new_file_bits(unsigned /*bits*/) {}

}  // namespace ombrix::platform
