#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> discover_cameras(cli::DiscoverCameras) {
  not_available("discover-cameras");
  co_return;
}

}  // namespace ombrix::commands
