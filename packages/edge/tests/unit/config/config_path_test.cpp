#include "config/config_path.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;

struct PathFolders : platform::KnownFolders {
  std::optional<fs::path> roaming;
  std::optional<fs::path> home;
  std::optional<fs::path> roaming_app_data() const override { return roaming; }
  std::optional<fs::path> profile() const override { return home; }
};

struct PathRow {
  const char* name;
  std::string text;
  std::optional<std::string> roaming;
  std::optional<std::string> home;
  std::string expected;
};
void PrintTo(const PathRow& row, std::ostream* os) { *os << row.name; }


class ResolveConfigPath : public ::testing::TestWithParam<PathRow> {};

TEST_P(ResolveConfigPath, FirstMatchingRuleWins) {
  const PathRow& row = GetParam();
  PathFolders folders;
  if (row.roaming) folders.roaming = *row.roaming;
  if (row.home) folders.home = *row.home;
  // '|' in the table: the separator the resolution puts between the parts.
  std::string expected = row.expected;
  std::replace(expected.begin(), expected.end(), '|', static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(text::utf8_of(resolve_config_path(row.text, folders)), expected);
}

const std::optional<std::string> kRoaming = "/home/u/.config";
const std::optional<std::string> kHome = "/home/u";
const std::optional<std::string> kNone;

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveConfigPath,
    ::testing::Values(
        PathRow{"empty_is_default", "", kRoaming, kHome, "/home/u/.config|ombrix-edge|config.toml"},
        PathRow{"literal_is_default", "~/.config/ombrix-edge/config.toml", "/xdg", kHome, "/xdg|ombrix-edge|config.toml"},
        PathRow{"literal_in_other_case_is_home_relative", "~/.config/Ombrix-edge/config.toml", "/xdg", kHome,
            "/home/u|.config/Ombrix-edge/config.toml"},
        PathRow{"default_without_roaming_folder", "", kNone, kHome, ".|ombrix-edge|config.toml"},
        PathRow{"roaming_folder_ending_in_slash", "", "/r/", kHome, "/r/ombrix-edge|config.toml"},
        PathRow{"home_file", "~/x.toml", kRoaming, kHome, "/home/u|x.toml"},
        PathRow{"home_alone", "~/", kRoaming, kHome, "/home/u|"},
        PathRow{"home_ending_in_slash", "~/x.toml", kRoaming, "/", "/x.toml"},
        PathRow{"absolute_rest_stays_beneath_home", "~//etc/x", kRoaming, kHome, "/home/u|/etc/x"},
        PathRow{"home_unavailable_keeps_text", "~/x.toml", kRoaming, kNone, "~/x.toml"},
        PathRow{"tilde_alone", "~", kRoaming, kHome, "~"},
        PathRow{"tilde_user", "~user/x", kRoaming, kHome, "~user/x"},
        PathRow{"tilde_backslash", "~\\x.toml", kRoaming, kHome, "~\\x.toml"},
        PathRow{"no_environment_expansion", "$HOME/x", kRoaming, kHome, "$HOME/x"},
        PathRow{"relative_name", "config.toml", kRoaming, kHome, "config.toml"},
        PathRow{"absolute_path", "/etc/ombrix/config.toml", kRoaming, kHome, "/etc/ombrix/config.toml"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
