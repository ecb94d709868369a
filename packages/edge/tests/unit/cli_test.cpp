#include "cli.hpp"

#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ombrix::cli {
namespace {

namespace fs = std::filesystem;

struct FakeFolders : platform::KnownFolders {
  std::optional<fs::path> roaming_app_data() const override { return fs::path("/r"); }
  std::optional<fs::path> profile() const override { return fs::path("/h"); }
};

const std::string kDefault = "/r/ombrix-edge/config.toml";

// Separators in the system's preferred form: the resolution joins the folder
// and the file with it (tested in config_path_test.cpp).
std::string config_text(fs::path config) { return text::utf8_of(config.make_preferred()); }

std::string describe(const CliCommand& c) {
  std::ostringstream os;
  auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (requires { v.config; }) os << "config=" << config_text(v.config) << " ";
        if constexpr (std::is_same_v<T, CamerasAdd>) {
          os << "CamerasAdd label=" << v.label << " url=" << v.url << " main_url=" << opt(v.main_url)
             << " position=" << opt(v.position) << " id=" << opt(v.id);
        } else if constexpr (std::is_same_v<T, CamerasRemove>) {
          os << "CamerasRemove id=" << v.id;
        } else if constexpr (std::is_same_v<T, CamerasTest>) {
          os << "CamerasTest url=" << v.url;
        } else if constexpr (std::is_same_v<T, DiscoverCameras>) {
          os << "DiscoverCameras timeout=" << v.timeout_secs << " interface=";
          if (v.interface) {
            for (int i = 0; i < 4; ++i) os << (i ? "." : "") << int((*v.interface)[i]);
          } else {
            os << "none";
          }
          os << " user=" << opt(v.user) << " flags=" << v.password_stdin << v.sweep << v.add << v.json;
        } else {
          os << "variant #" << c.index();
        }
      },
      c);
  return os.str();
}

// The config path compared as text: path equality ignores doubled separators.
std::string config_text(const CliCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (requires { v.config; }) {
          return config_text(v.config);
        } else {
          return "";
        }
      },
      c);
}

struct Exit {
  int status;
  Stream stream;
  std::vector<std::string> contains;
};

struct CliRow {
  const char* name;
  std::vector<std::string> words;  // after argv[0]
  std::variant<CliCommand, Exit> expected;
};
void PrintTo(const CliRow& row, std::ostream* os) { *os << row.name; }


class ParseWords : public ::testing::TestWithParam<CliRow> {};

TEST_P(ParseWords, Table) {
  const CliRow& row = GetParam();
  std::vector<std::string> words{"/usr/bin/ombrix"};
  words.insert(words.end(), row.words.begin(), row.words.end());
  auto got = parse_words(words, FakeFolders{});
  if (const auto* want = std::get_if<CliCommand>(&row.expected)) {
    const auto* cli = std::get_if<Cli>(&got);
    ASSERT_NE(cli, nullptr) << std::get<ParseExit>(got).text;
    EXPECT_TRUE(cli->command == *want) << "got:  " << describe(cli->command) << "\nwant: " << describe(*want);
    EXPECT_EQ(config_text(cli->command), config_text(*want));
  } else {
    const auto& want_exit = std::get<Exit>(row.expected);
    const auto* exit = std::get_if<ParseExit>(&got);
    ASSERT_NE(exit, nullptr) << describe(std::get<Cli>(got).command);
    EXPECT_EQ(exit->status, want_exit.status) << exit->text;
    EXPECT_EQ(exit->stream, want_exit.stream) << exit->text;
    for (const auto& needle : want_exit.contains) {
      EXPECT_NE(exit->text.find(needle), std::string::npos) << "missing \"" << needle << "\" in\n" << exit->text;
    }
    if (want_exit.status == 2 && !exit->text.starts_with("Ombrix")) {
      EXPECT_NE(exit->text.find("Usage: ombrix"), std::string::npos) << "a usage error shows a usage line";
    }
  }
}

Exit usage_error(std::vector<std::string> contains = {}) { return {2, Stream::Stderr, std::move(contains)}; }
Exit help_out(std::vector<std::string> contains) { return {0, Stream::Stdout, std::move(contains)}; }

DiscoverCameras discover(std::uint64_t timeout = 5) {
  DiscoverCameras d;
  d.config = kDefault;
  d.timeout_secs = timeout;
  return d;
}

DiscoverCameras discover_all() {
  DiscoverCameras d = discover(0);
  d.config = "d.toml";
  d.interface = Ipv4{10, 0, 0, 5};
  d.user = "admin";
  d.password_stdin = d.sweep = d.add = d.json = true;
  return d;
}

DiscoverCameras discover_user(std::string user) {
  DiscoverCameras d = discover();
  d.user = std::move(user);
  return d;
}

const auto kTopHelp = std::vector<std::string>{"Ombrix Edge Agent - Retail loss-prevention", "Usage: ombrix <COMMAND>",
                                               "discover-cameras", "Show version"};

INSTANTIATE_TEST_SUITE_P(
    Subcommands, ParseWords,
    ::testing::Values(
        CliRow{"run", {"run"}, Run{kDefault}},
        CliRow{"run_config_empty", {"run", "--config", ""}, Run{kDefault}},
        CliRow{"run_config_equals_empty", {"run", "--config="}, Run{kDefault}},
        CliRow{"run_config_literal", {"run", "-c", "~/.config/ombrix-edge/config.toml"}, Run{kDefault}},
        CliRow{"run_config_home", {"run", "-c", "~/a.toml"}, Run{"/h/a.toml"}},
        CliRow{"run_config_equals", {"run", "--config=x=y.toml"}, Run{"x=y.toml"}},
        CliRow{"run_config_dash_value", {"run", "-c", "-x"}, Run{"-x"}},
        CliRow{"cameras", {"cameras", "-c", "c.toml"}, CamerasList{"c.toml"}},
        CliRow{"status", {"status"}, Status{kDefault}},
        CliRow{"doctor", {"doctor"}, Doctor{kDefault}},
        CliRow{"janitor", {"janitor", "--config", "/etc/o.toml"}, Janitor{"/etc/o.toml"}},
        CliRow{"version", {"version"}, Version{}},
        CliRow{"add_camera_minimum", {"add-camera", "-l", "Till", "-u", "rtsp://h/s"},
            CamerasAdd{kDefault, "Till", "rtsp://h/s", std::nullopt, std::nullopt, std::nullopt}},
        CliRow{"add_camera_all", {"add-camera", "--id", "c1", "-p", "door", "--main-url", "rtsp://h/m", "--url=rtsp://h/s",
                               "--label", "L", "-c", "a.toml"},
            CamerasAdd{"a.toml", "L", "rtsp://h/s", "rtsp://h/m", "door", "c1"}},
        CliRow{"add_camera_empty_texts", {"add-camera", "-l", "", "-u", "", "-p", ""},
            CamerasAdd{kDefault, "", "", std::nullopt, "", std::nullopt}},
        CliRow{"add_camera_unicode", {"add-camera", "-l", "Caisse \u00E9 \u6F22", "-u", "u"},
            CamerasAdd{kDefault, "Caisse \u00E9 \u6F22", "u", std::nullopt, std::nullopt, std::nullopt}},
        CliRow{"remove_camera", {"remove-camera", "-i", "cam1"}, CamerasRemove{kDefault, "cam1"}},
        CliRow{"test_camera", {"test-camera", "-u", "rtsp://u:p@h"}, CamerasTest{"rtsp://u:p@h"}},
        CliRow{"test_camera_empty_url", {"test-camera", "--url="}, CamerasTest{""}},
        CliRow{"discover_defaults", {"discover-cameras"}, discover()},
        CliRow{"discover_everything", {"discover-cameras", "--json", "--add", "--sweep", "--password-stdin", "-u", "admin",
                                    "--interface", "10.0.0.5", "--timeout-secs", "0", "-c", "d.toml"},
            discover_all()},
        CliRow{"discover_user_short", {"discover-cameras", "-u", "op"}, discover_user("op")},
        CliRow{"timeout_u64_max", {"discover-cameras", "--timeout-secs", "18446744073709551615"},
            discover(18446744073709551615ull)},
        CliRow{"timeout_leading_zero_is_decimal", {"discover-cameras", "--timeout-secs", "010"}, discover(10)}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Refused, ParseWords,
    ::testing::Values(
        CliRow{"timeout_2_pow_64", {"discover-cameras", "--timeout-secs", "18446744073709551616"},
            usage_error({"--timeout-secs <TIMEOUT_SECS>", "18446744073709551616"})},
        CliRow{"timeout_negative", {"discover-cameras", "--timeout-secs", "-1"}, usage_error({"'-1'"})},
        CliRow{"timeout_unit", {"discover-cameras", "--timeout-secs", "5s"}, usage_error({"'5s'"})},
        CliRow{"timeout_hex", {"discover-cameras", "--timeout-secs", "0x10"}, usage_error({"'0x10'"})},
        CliRow{"timeout_plus", {"discover-cameras", "--timeout-secs", "+5"}, usage_error({"'+5'"})},
        CliRow{"timeout_empty", {"discover-cameras", "--timeout-secs="}, usage_error({"--timeout-secs"})},
        CliRow{"interface_out_of_range", {"discover-cameras", "--interface", "10.0.0.256"}, usage_error({"10.0.0.256"})},
        CliRow{"interface_name", {"discover-cameras", "--interface", "eth0"}, usage_error({"eth0"})},
        CliRow{"interface_three_parts", {"discover-cameras", "--interface", "10.0.0"}, usage_error()},
        CliRow{"interface_leading_zero", {"discover-cameras", "--interface", "010.0.0.1"}, usage_error()},
        CliRow{"interface_blank", {"discover-cameras", "--interface", " 10.0.0.1"}, usage_error()},
        CliRow{"flag_twice", {"discover-cameras", "--sweep", "--sweep"}, usage_error({"--sweep", "multiple"})},
        CliRow{"option_twice", {"run", "-c", "a", "--config", "b"}, usage_error({"--config <CONFIG>", "multiple"})},
        CliRow{"flag_with_value", {"discover-cameras", "--sweep=true"}, usage_error({"--sweep", "'true'"})},
        CliRow{"flag_with_empty_value", {"discover-cameras", "--json="}, usage_error({"--json"})},
        CliRow{"missing_value", {"run", "-c"}, usage_error({"--config <CONFIG>"})},
        CliRow{"missing_value_before_an_option", {"discover-cameras", "--interface", "--timeout-secs", "1"},
            usage_error({"a value is required for '--interface <INTERFACE>' but none was supplied"})},
        CliRow{"missing_value_before_a_short_option", {"discover-cameras", "-u", "-c", "x"},
            usage_error({"a value is required for '--user <USER>' but none was supplied"})},
        CliRow{"missing_value_before_an_option_with_its_value", {"discover-cameras", "-c", "--user=x"},
            usage_error({"a value is required for '--config <CONFIG>' but none was supplied"})},
        CliRow{"invalid_utf8", {"run", "-c", "bad\xFF"}, usage_error({"UTF-8"})},
        CliRow{"version_flag", {"--version"}, usage_error({"'--version'"})},
        CliRow{"short_version_flag", {"-V"}, usage_error({"'-V'"})},
        CliRow{"no_password_option", {"discover-cameras", "--password", "x"}, usage_error({"'--password'"})},
        CliRow{"option_before_subcommand", {"-c", "x", "run"}, usage_error({"'-c'"})},
        CliRow{"second_subcommand", {"run", "cameras"}, usage_error({"'cameras'"})},
        CliRow{"unknown_subcommand", {"record"}, usage_error({"'record'"})},
        CliRow{"no_prefix_inference", {"run", "--conf", "x"}, usage_error({"'--conf'"})},
        CliRow{"no_attached_short_value", {"run", "-cx"}, usage_error({"'-cx'"})},
        CliRow{"test_camera_has_no_config", {"test-camera", "-u", "x", "--config", "c"}, usage_error({"'--config'"})},
        CliRow{"version_has_no_config", {"version", "-c", "x"}, usage_error({"'-c'"})},
        CliRow{"u_is_url_under_add_camera", {"add-camera", "-l", "L", "--user", "x"}, usage_error({"'--user'"})},
        CliRow{"add_camera_names_every_missing_option", {"add-camera"},
            usage_error({"--label <LABEL>", "--url <URL>", "Usage: ombrix add-camera [OPTIONS] --label <LABEL> --url <URL>"})},
        CliRow{"remove_camera_needs_id", {"remove-camera"}, usage_error({"--id <ID>"})},
        CliRow{"test_camera_needs_url", {"test-camera"}, usage_error({"--url <URL>"})},
        CliRow{"help_nosuch", {"help", "nosuch"}, usage_error({"'nosuch'"})},
        CliRow{"help_extra_word", {"help", "run", "x"}, usage_error({"'x'"})}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Help, ParseWords,
    ::testing::Values(
        CliRow{"no_argument_is_help_on_stderr", {}, Exit{2, Stream::Stderr, kTopHelp}},
        CliRow{"long_help", {"--help"}, help_out(kTopHelp)},
        CliRow{"short_help", {"-h"}, help_out(kTopHelp)},
        CliRow{"help_subcommand", {"help"}, help_out(kTopHelp)},
        CliRow{"help_of_help", {"help", "--help"}, help_out(kTopHelp)},
        CliRow{"help_help_is_the_help_of_help", {"help", "help"},
            help_out({"Print this message or the help of the given subcommand", "Usage: ombrix help [COMMAND]"})},
        CliRow{"help_help_extra_word", {"help", "help", "x"}, usage_error({"'x'"})},
        CliRow{"help_add_camera", {"help", "add-camera"},
            help_out({"Add a new camera", "Usage: ombrix add-camera [OPTIONS] --label <LABEL> --url <URL>",
                      "This is the stream that is uploaded and analysed \u2014 required"})},
        CliRow{"help_after_subcommand_beats_missing_options", {"add-camera", "-h"}, help_out({"Add a new camera"})},
        CliRow{"help_after_options", {"run", "-c", "x", "--help"}, help_out({"Start the edge agent"})},
        CliRow{"help_discover_is_long", {"help", "discover-cameras"},
            help_out({"There is deliberately no `--password` flag: it would put the camera password in `ps aux` for "
                      "every local user and in the shell history."})}),
    [](const auto& info) { return std::string(info.param.name); });

std::string help_text(std::vector<std::string> words) {
  words.insert(words.begin(), "ombrix");
  return std::get<ParseExit>(parse_words(words, FakeFolders{})).text;
}

TEST(CliHelp, TopHelpListsSubcommandsInVariantOrder) {
  std::string help = help_text({"--help"});
  std::size_t at = 0;
  for (const auto& sub : build_cli_command().subcommands) {
    std::size_t found = help.find("  " + std::string(sub.name) + " ", at);
    ASSERT_NE(found, std::string::npos) << sub.name;
    EXPECT_NE(help.find(sub.description, found), std::string::npos);
    at = found;
  }
}

TEST(CliHelp, AddCameraListsOptionsInFieldOrder) {
  std::string help = help_text({"help", "add-camera"});
  std::size_t at = 0;
  for (const char* option : {"--config <CONFIG>", "--label <LABEL>", "--url <URL>", "--main-url <MAIN_URL>",
                             "--position <POSITION>", "--id <ID>"}) {
    std::size_t found = help.find(option, at);
    ASSERT_NE(found, std::string::npos) << option << " out of order in\n" << help;
    at = found;
  }
}

TEST(CliHelp, EveryHelpTextAppearsWholeInShortAndLongHelp) {
  for (const auto& sub : build_cli_command().subcommands) {
    std::string brief = help_text({std::string(sub.name), "-h"});
    std::string full = help_text({std::string(sub.name), "--help"});
    EXPECT_EQ(full, help_text({"help", std::string(sub.name)}));
    for (const auto& o : sub.options) {
      EXPECT_NE(brief.find(o.help), std::string::npos) << sub.name << " " << o.id;
      std::string_view long_text = o.long_help.empty() ? o.help : o.long_help;
      // The long text is indented line by line; check its first paragraph whole.
      EXPECT_NE(full.find(long_text.substr(0, long_text.find('\n'))), std::string::npos) << sub.name << " " << o.id;
    }
  }
  EXPECT_EQ(help_text({"discover-cameras", "-h"}).find("deliberately"), std::string::npos);
}

TEST(CliHelp, NamesTheProgramByTheLastComponentOfArgv0) {
  EXPECT_NE(std::get<ParseExit>(parse_words({"./bin/foo", "--help"}, FakeFolders{})).text.find("Usage: foo <COMMAND>"),
            std::string::npos);
  EXPECT_NE(std::get<ParseExit>(parse_words({"", "x"}, FakeFolders{})).text.find("Usage: ombrix <COMMAND>"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix::cli
