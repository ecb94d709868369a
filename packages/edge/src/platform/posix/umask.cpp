/*
 * Reads the umask by setting it to `bits`, then restores it with `bits` added.
 */
#include "platform/umask.hpp"

#include <sys/stat.h>

namespace ombrix::platform {

void withhold_new_file_bits(unsigned bits) {
  mode_t old = ::umask(static_cast<mode_t>(bits));
  ::umask(old | static_cast<mode_t>(bits));
}

}  // namespace ombrix::platform
