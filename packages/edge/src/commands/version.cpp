/*
 * Prints the program name and version string as one line for the version command.
 */
#include "base/out.hpp"
#include "commands/commands.hpp"
#include "ombrix/version.hpp"

namespace ombrix::commands {

awaitable<void> print_version(cli::Version) {
  out::line("ombrix-edge " + std::string(kVersion));
  co_return;
}

}  // namespace ombrix::commands
