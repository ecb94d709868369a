#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> run_doctor(cli::Doctor) {
  not_available("doctor");
  co_return;
}

}  // namespace ombrix::commands
