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

struct FakeFolders : platform::KnownFolders {
  std::optional<fs::path> roaming;
  std::optional<fs::path> home;
  std::optional<fs::path> roaming_app_data() const override { return roaming; }
  std::optional<fs::path> profile() const override { return home; }
};

struct Row {
  const char* name;
  std::string text;
  std::optional<std::string> roaming;
  std::optional<std::string> home;
  std::string expected;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }


class ResolveConfigPath : public ::testing::TestWithParam<Row> {};

TEST_P(ResolveConfigPath, FirstMatchingRuleWins) {
  const Row& row = GetParam();
  FakeFolders folders;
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
        Row{"empty_is_default", "", kRoaming, kHome, "/home/u/.config|ombrix-edge|config.toml"},
        Row{"literal_is_default", "~/.config/ombrix-edge/config.toml", "/xdg", kHome, "/xdg|ombrix-edge|config.toml"},
        Row{"literal_in_other_case_is_home_relative", "~/.config/Ombrix-edge/config.toml", "/xdg", kHome,
            "/home/u|.config/Ombrix-edge/config.toml"},
        Row{"default_without_roaming_folder", "", kNone, kHome, ".|ombrix-edge|config.toml"},
        Row{"roaming_folder_ending_in_slash", "", "/r/", kHome, "/r/ombrix-edge|config.toml"},
        Row{"home_file", "~/x.toml", kRoaming, kHome, "/home/u|x.toml"},
        Row{"home_alone", "~/", kRoaming, kHome, "/home/u|"},
        Row{"home_ending_in_slash", "~/x.toml", kRoaming, "/", "/x.toml"},
        Row{"absolute_rest_stays_beneath_home", "~//etc/x", kRoaming, kHome, "/home/u|/etc/x"},
        Row{"home_unavailable_keeps_text", "~/x.toml", kRoaming, kNone, "~/x.toml"},
        Row{"tilde_alone", "~", kRoaming, kHome, "~"},
        Row{"tilde_user", "~user/x", kRoaming, kHome, "~user/x"},
        Row{"tilde_backslash", "~\\x.toml", kRoaming, kHome, "~\\x.toml"},
        Row{"no_environment_expansion", "$HOME/x", kRoaming, kHome, "$HOME/x"},
        Row{"relative_name", "config.toml", kRoaming, kHome, "config.toml"},
        Row{"absolute_path", "/etc/ombrix/config.toml", kRoaming, kHome, "/etc/ombrix/config.toml"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
