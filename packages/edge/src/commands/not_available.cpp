#include <string>

#include "commands/commands.hpp"
#include "error.hpp"

namespace ombrix::commands {

void not_available(const char* command) {
  throw Error(std::string("the ") + command + " command is not available in this build");
}

}  // namespace ombrix::commands
