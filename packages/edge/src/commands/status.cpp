#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> show_status(cli::Status) {
  not_available("status");
  co_return;
}

}  // namespace ombrix::commands
