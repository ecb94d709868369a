#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> run_janitor_once(cli::Janitor) {
  not_available("janitor");
  co_return;
}

}  // namespace ombrix::commands
