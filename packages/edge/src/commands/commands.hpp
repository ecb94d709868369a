#pragma once
// One handler per subcommand. A handler writes its own output through
// ombrix::out and reports failure by throwing ombrix::Error.
#include <boost/asio/awaitable.hpp>

#include "cli.hpp"

namespace ombrix::commands {

template <typename T>
using awaitable = boost::asio::awaitable<T>;

awaitable<void> run_agent(cli::Run options);
awaitable<void> list_cameras(cli::CamerasList options);
awaitable<void> add_camera(cli::CamerasAdd options);
awaitable<void> remove_camera(cli::CamerasRemove options);
awaitable<void> test_camera(cli::CamerasTest options);
awaitable<void> discover_cameras(cli::DiscoverCameras options);
awaitable<void> show_status(cli::Status options);
awaitable<void> run_doctor(cli::Doctor options);
awaitable<void> run_janitor_once(cli::Janitor options);
awaitable<void> print_version(cli::Version options);

}  // namespace ombrix::commands
