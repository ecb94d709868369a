#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> print_version(cli::Version) {
  not_available("version");
  co_return;
}

}  // namespace ombrix::commands
