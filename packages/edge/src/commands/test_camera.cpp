#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> test_camera(cli::CamerasTest) {
  not_available("test-camera");
  co_return;
}

}  // namespace ombrix::commands
