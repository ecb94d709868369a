#include "evidence/janitor.hpp"

#include "base/out.hpp"
#include "commands/commands.hpp"
#include "commands/status.hpp"
#include "config/config.hpp"

namespace ombrix::commands {

void run_janitor_once(const std::filesystem::path& path) {
  Config config = load_config(path);
  RetentionJanitor janitor(config.storage);
  janitor.retention_sweep();
  out::line("Janitor cleanup complete.");
}

awaitable<void> run_janitor_once(cli::Janitor options) {
  run_janitor_once(options.config);
  co_return;
}

}  // namespace ombrix::commands
