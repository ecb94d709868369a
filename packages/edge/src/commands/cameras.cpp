#include "commands/commands.hpp"

namespace ombrix::commands {

awaitable<void> list_cameras(cli::CamerasList) {
  not_available("cameras");
  co_return;
}

awaitable<void> add_camera(cli::CamerasAdd) {
  not_available("add-camera");
  co_return;
}

awaitable<void> remove_camera(cli::CamerasRemove) {
  not_available("remove-camera");
  co_return;
}

}  // namespace ombrix::commands
