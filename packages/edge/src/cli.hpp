#pragma once
// The parsed command line: one variant per subcommand, each carrying that
// subcommand's option values (the `config` path already resolved).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/known_folders.hpp"

namespace ombrix::cli {

using Ipv4 = std::array<std::uint8_t, 4>;

struct Run {
  std::filesystem::path config;
  bool operator==(const Run&) const = default;
};
struct CamerasList {
  std::filesystem::path config;
  bool operator==(const CamerasList&) const = default;
};
struct CamerasAdd {
  std::filesystem::path config;
  std::string label;
  std::string url;
  std::optional<std::string> main_url;
  std::optional<std::string> position;
  std::optional<std::string> id;
  bool operator==(const CamerasAdd&) const = default;
};
struct CamerasRemove {
  std::filesystem::path config;
  std::string id;
  bool operator==(const CamerasRemove&) const = default;
};
struct CamerasTest {
  std::string url;
  bool operator==(const CamerasTest&) const = default;
};
struct DiscoverCameras {
  std::filesystem::path config;
  std::uint64_t timeout_secs = 5;
  std::optional<Ipv4> interface;
  std::optional<std::string> user;
  bool password_stdin = false;
  bool sweep = false;
  bool add = false;
  bool json = false;
  bool operator==(const DiscoverCameras&) const = default;
};
struct Status {
  std::filesystem::path config;
  bool operator==(const Status&) const = default;
};
struct Doctor {
  std::filesystem::path config;
  bool operator==(const Doctor&) const = default;
};
struct Janitor {
  std::filesystem::path config;
  bool operator==(const Janitor&) const = default;
};
struct Version {
  bool operator==(const Version&) const = default;
};

using CliCommand = std::variant<Run, CamerasList, CamerasAdd, CamerasRemove, CamerasTest,
                                DiscoverCameras, Status, Doctor, Janitor, Version>;

struct Cli {
  CliCommand command;
};

// The declaration that drives matching, help and usage alike. A small parser
// of our own: the exit statuses, the `help` subcommand, empty values, repeated
// flags, strict decimal values and invalid UTF-8 all have fixed behaviour that
// library parsers only reach through pre-passes.
struct OptionSpec {
  std::string_view id;          // the field; its long name is the id with '_' as '-'
  char short_name = 0;          // 0: none
  std::string_view value_name;  // empty: a flag
  bool required = false;
  std::optional<std::string_view> default_value;  // parsed like a given value
  std::string_view help;
  std::string_view long_help;  // shown by --help in place of `help`
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view description;
  std::vector<OptionSpec> options;  // in field order
};

struct CommandSpec {
  std::string_view name;
  std::string_view description;
  std::vector<SubcommandSpec> subcommands;  // in variant order
};

std::string long_name(const OptionSpec& option);
CommandSpec build_cli_command();
CommandSpec build_subcommands(CommandSpec command);

enum class Stream { Stdout, Stderr };

// The parser's own ending: help (status 0) or a usage error (status 2).
struct ParseExit {
  int status;
  Stream stream;
  std::string text;
};

// Matches `words` (words[0] names the program) against the definition; pure
// but for the known-folder lookups of --config.
std::variant<Cli, ParseExit> parse_words(const std::vector<std::string>& words,
                                         const platform::KnownFolders& folders);

// Keeps the process's words, UTF-8, for parse_cli (called once at process entry).
void set_process_words(std::vector<std::string> words);

// Parses the process's words. On help or a usage error it prints and throws
// ExitRequest with the status; it never returns an invalid command.
CliCommand parse_cli();

}  // namespace ombrix::cli
