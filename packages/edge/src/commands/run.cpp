#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> run_agent(cli::Run) {
  not_available("run");
  co_return;
}

}  // namespace ombrix::commands
