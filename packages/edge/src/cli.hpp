#pragma once
// The parsed command line: one variant per subcommand, each carrying that
// subcommand's option values (the `config` path already resolved).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ombrix::cli {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Run { std::filesystem::path config; };
struct CamerasList { std::filesystem::path config; };
struct CamerasAdd {
  std::filesystem::path config;
  std::string label;
  std::string url;
  std::optional<std::string> main_url;
  std::optional<std::string> position;
  std::optional<std::string> id;
};
struct CamerasRemove {
  std::filesystem::path config;
  std::string id;
};
struct CamerasTest { std::string url; };
struct DiscoverCameras {
  std::filesystem::path config;
  std::uint64_t timeout_secs = 5;
  std::optional<Ipv4> interface;
  std::optional<std::string> user;
  bool password_stdin = false;
  bool sweep = false;
  bool add = false;
  bool json = false;
};
struct Status { std::filesystem::path config; };
struct Doctor { std::filesystem::path config; };
struct Janitor { std::filesystem::path config; };
struct Version {};

using CliCommand = std::variant<Run, CamerasList, CamerasAdd, CamerasRemove, CamerasTest,
                                DiscoverCameras, Status, Doctor, Janitor, Version>;

struct Cli {
  CliCommand command;
};

}  // namespace ombrix::cli
