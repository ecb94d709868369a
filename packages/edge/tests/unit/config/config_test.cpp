// The configuration mapping, validation and writer: TOML text -> exact error
// text, record <-> TOML text in both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <sstream>

#include "base/log.hpp"
#include "config/config.hpp"
#include "evidence/spool.hpp"

namespace ombrix {
namespace {

using ::testing::ElementsAre;

struct ErrorRow {
  const char* name;
  std::string toml;
  std::string message;
  std::optional<TomlPosition> position;
};

}  // namespace
void PrintTo(const TomlPosition& p, std::ostream* os) { *os << p.line << ":" << p.column; }
namespace {

void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.name; }

class MappingErrors : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(MappingErrors, GiveExactMessageAndPosition) {
  const auto& row = GetParam();
  try {
    (void)parse_config_text(row.toml);
    FAIL() << "mapped without error";
  } catch (const TomlError& e) {
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(e.position(), row.position) << e.text();
  }
}

std::optional<TomlPosition> at(std::uint32_t line, std::uint32_t column) { return TomlPosition{line, column}; }

const std::string kCamera = "[[cameras]]\nid = \"c1\"\nlabel = \"L\"\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MappingErrors,
    ::testing::Values(
        // Required keys, in declared order, after the whole table was walked.
        ErrorRow{"empty", "", "missing field `cloud_url`", std::nullopt},
        ErrorRow{"comments_only", "# nothing\n\n# here\n", "missing field `cloud_url`", std::nullopt},
        ErrorRow{"capitalised_key", "Cloud_url = \"x\"\n", "missing field `cloud_url`", std::nullopt},
        ErrorRow{"no_cameras", "cloud_url = \"x\"\n", "missing field `cameras`", std::nullopt},
        ErrorRow{"no_pos", "cloud_url = \"x\"\n" + kCamera, "missing field `pos`", std::nullopt},
        ErrorRow{"no_storage", "cloud_url = \"x\"\ncameras = []\npos = { kind = \"k\" }\n", "missing field `storage`",
                 std::nullopt},
        ErrorRow{"no_network",
                 "cloud_url = \"x\"\ncameras = []\npos = { kind = \"k\" }\nstorage = [\"v\", \"s\", 1, 2]\n",
                 "missing field `network`", std::nullopt},
        // A conversion error beats every missing key; the first in the file wins.
        ErrorRow{"type_before_missing", "cloud_url = 5\n", "invalid type: integer `5`, expected a string", at(1, 13)},
        ErrorRow{"file_order_not_sorted_root", "site_id = 1\ncloud_url = 2\n",
                 "invalid type: integer `1`, expected a string", at(1, 11)},
        ErrorRow{"file_order_not_sorted_storage", "[storage]\nvideo_dir = 5\nretention_days = \"x\"\n",
                 "invalid type: integer `5`, expected path string", at(2, 13)},
        ErrorRow{"implicit_table_counts_where_first_defined",
                 "[storage.extra]\na = 1\n[pos]\nkind = 5\n[storage]\nvideo_dir = 5\n",
                 "invalid type: integer `5`, expected path string", at(6, 13)},
        // Kinds found.
        ErrorRow{"date_time_is_map", "device_id = 1979-05-27T07:32:00Z\n", "invalid type: map, expected a string",
                 at(1, 13)},
        ErrorRow{"array_is_sequence", "cloud_url = [\"a\"]\n", "invalid type: sequence, expected a string", at(1, 13)},
        ErrorRow{"string_escaped",
                 "[storage]\nretention_days = \"a\\\"b\\\\c\\nd\\te\\u0001f\\u007fg\\u0000h\\r\u00e9\"\n",
                 "invalid type: string \"a\\\"b\\\\c\\nd\\te\\u{1}f\\u{7f}g\\0h\\r\u00e9\", expected u32", at(2, 18)},
        ErrorRow{"bool_for_f64", "[storage]\nmin_free_gb = true\n", "invalid type: boolean `true`, expected f64",
                 at(2, 15)},
        ErrorRow{"float_for_u32", "[storage]\nsegment_seconds = 2.5\n",
                 "invalid type: floating point `2.5`, expected u32", at(2, 19)},
        ErrorRow{"whole_float_is_no_default", "[storage]\nsegment_seconds = 30.0\n",
                 "invalid type: floating point `30.0`, expected u32", at(2, 19)},
        ErrorRow{"huge_float_positional", "[storage]\nretention_days = 1e300\n",
                 "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u32", at(2, 18)},
        ErrorRow{"small_float_positional", "[storage]\nretention_days = 1.5e-7\n",
                 "invalid type: floating point `0.00000015`, expected u32", at(2, 18)},
        ErrorRow{"negative_zero", "[storage]\nretention_days = -0.0\n",
                 "invalid type: floating point `-0.0`, expected u32", at(2, 18)},
        ErrorRow{"nan", "[storage]\nretention_days = nan\n", "invalid type: floating point `NaN`, expected u32",
                 at(2, 18)},
        ErrorRow{"minus_inf", "[storage]\nretention_days = -inf\n", "invalid type: floating point `-inf`, expected u32",
                 at(2, 18)},
        // u32 range.
        ErrorRow{"u32_negative", "[storage]\nretention_days = -1\n", "invalid value: integer `-1`, expected u32",
                 at(2, 18)},
        ErrorRow{"u32_too_big", "[storage]\nsegment_seconds = 4294967296\n",
                 "invalid value: integer `4294967296`, expected u32", at(2, 19)},
        // Records and lists.
        ErrorRow{"pos_string", "pos = \"abc\"\n", "invalid type: string \"abc\", expected struct PosConfig", at(1, 7)},
        ErrorRow{"storage_integer", "storage = 5\n", "invalid type: integer `5`, expected struct StorageConfig",
                 at(1, 11)},
        ErrorRow{"network_bool", "network = false\n", "invalid type: boolean `false`, expected struct NetworkConfig",
                 at(1, 11)},
        ErrorRow{"cameras_not_array", "cameras = 5\n", "invalid type: integer `5`, expected a sequence", at(1, 11)},
        ErrorRow{"camera_element_integer", "cameras = [5]\n", "invalid type: integer `5`, expected struct CameraConfig",
                 at(1, 12)},
        ErrorRow{"camera_missing_id_points_at_header", "cloud_url = \"x\"\n\n[[cameras]]\nlabel = \"L\"\n",
                 "missing field `id`", at(3, 1)},
        ErrorRow{"camera_inline_missing_label", "cameras = [{ id = \"c\" }]\n", "missing field `label`", at(1, 12)},
        ErrorRow{"camera_label_type_beats_missing_id", "[[cameras]]\nlabel = 5\n",
                 "invalid type: integer `5`, expected a string", at(2, 9)},
        ErrorRow{"camera_capital_id_is_unknown", "[[cameras]]\nID = \"c\"\nlabel = \"L\"\n", "missing field `id`",
                 at(1, 1)},
        ErrorRow{"second_camera_fails", kCamera + "[[cameras]]\nid = \"c2\"\nrtsp_url_sub = 1\n",
                 "invalid type: integer `1`, expected a string", at(6, 16)},
        ErrorRow{"empty_pos_table", "[pos]\n", "missing field `kind`", at(1, 1)},
        ErrorRow{"empty_network_table", "[network]\n", "missing field `upload_bandwidth_mbps`", at(1, 1)},
        ErrorRow{"storage_missing_in_order", "[storage]\nvideo_dir = \"v\"\nretention_days = 1\n",
                 "missing field `spool_dir`", at(1, 1)},
        ErrorRow{"storage_missing_size", "[storage]\nvideo_dir = \"v\"\nspool_dir = \"s\"\nretention_days = 1\n",
                 "missing field `max_spool_size_gb`", at(1, 1)},
        ErrorRow{"export_path_type", "[pos]\nexport_path = 1\n", "invalid type: integer `1`, expected path string",
                 at(2, 15)},
        ErrorRow{"bandwidth_type", "[network]\nupload_bandwidth_mbps = \"fast\"\n",
                 "invalid type: string \"fast\", expected f64", at(2, 25)},
        // Array form: <n> is the position of the first field that cannot be left out.
        ErrorRow{"camera_array_0", "cameras = [[]]\n", "invalid length 0, expected struct CameraConfig with 6 elements",
                 at(1, 12)},
        ErrorRow{"camera_array_1", "cameras = [[\"c\"]]\n",
                 "invalid length 1, expected struct CameraConfig with 6 elements", at(1, 12)},
        ErrorRow{"camera_array_2", "cameras = [[\"c\", \"L\"]]\n",
                 "invalid length 5, expected struct CameraConfig with 6 elements", at(1, 12)},
        ErrorRow{"camera_array_5", "cameras = [[\"c\", \"L\", \"\", \"rtsp://s\", \"\"]]\n",
                 "invalid length 5, expected struct CameraConfig with 6 elements", at(1, 12)},
        ErrorRow{"camera_array_element_type", "cameras = [[\"c\", 7]]\n", "invalid type: integer `7`, expected a string",
                 at(1, 18)},
        ErrorRow{"storage_array_2", "storage = [\"v\", \"s\"]\n",
                 "invalid length 2, expected struct StorageConfig with 6 elements", at(1, 11)},
        ErrorRow{"storage_array_3", "storage = [\"v\", \"s\", 14]\n",
                 "invalid length 3, expected struct StorageConfig with 6 elements", at(1, 11)},
        ErrorRow{"pos_array_1", "pos = [\"k\"]\n", "invalid length 1, expected struct PosConfig with 3 elements",
                 at(1, 7)},
        ErrorRow{"pos_array_2", "pos = [\"k\", \"c\"]\n", "invalid length 2, expected struct PosConfig with 3 elements",
                 at(1, 7)},
        ErrorRow{"network_array_0", "network = []\n", "invalid length 0, expected struct NetworkConfig with 3 elements",
                 at(1, 11)}));

// A valid document around the pieces a test cares about.
std::string document(const std::string& cameras, const std::string& storage = "video_dir = \"v\"\nspool_dir = \"s\"\n"
                                                                                "retention_days = 14\nmax_spool_size_gb = 50\n",
                     const std::string& extra_root = "") {
  return "cloud_url = \"https://c\"\n" + extra_root + cameras + "\n[pos]\nkind = \"k\"\n\n[storage]\n" + storage +
         "\n[network]\nupload_bandwidth_mbps = 10\n";
}

TEST(Mapping, FillsDefaultsConvertsIntegersAndSkipsUnknownKeys) {
  Config c = parse_config_text(document(kCamera, "video_dir = \"rel/v\"\nspool_dir = \"~/s\"\nretention_days = 0\n"
                                                 "max_spool_size_gb = 50\nunknown = [1, \"x\"]\n",
                                        "device_id = \"\"\nmystery = { a = 1 }\n[[extra]]\nb = true\n"));
  EXPECT_EQ(c.device_id, std::optional<std::string>(""));
  EXPECT_FALSE(c.device_token.has_value());
  EXPECT_EQ(c.storage.video_dir, std::filesystem::path("rel/v"));
  EXPECT_EQ(c.storage.spool_dir, std::filesystem::path("~/s"));
  EXPECT_EQ(c.storage.retention_days, 0u);
  EXPECT_EQ(c.storage.max_spool_size_gb, 50.0);
  EXPECT_EQ(c.storage.segment_seconds, 30u);
  EXPECT_EQ(c.storage.min_free_gb, 20.0);
  EXPECT_EQ(c.network.upload_bandwidth_mbps, 10.0);
  EXPECT_FALSE(c.pos.connection_string.has_value());
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_FALSE(c.cameras[0].rtsp_url_sub.has_value());

  Config big = parse_config_text(document("cameras = []\n", "video_dir = \"v\"\nspool_dir = \"s\"\n"
                                                            "retention_days = 4294967295\nmax_spool_size_gb = 1\n"
                                                            "segment_seconds = 0\nmin_free_gb = 15\n"));
  EXPECT_EQ(big.storage.retention_days, 4294967295u);
  EXPECT_EQ(big.storage.segment_seconds, 0u);
  EXPECT_EQ(big.storage.min_free_gb, 15.0);
  EXPECT_TRUE(big.cameras.empty());
}

TEST(Mapping, CameraAsTableInlineTableAndArrayIsTheSame) {
  Config table = parse_config_text(document("[[cameras]]\nid = \"c\"\nlabel = \"L\"\nrtsp_url_main = \"\"\n"
                                            "rtsp_url_sub = \"rtsp://s\"\nrtsp_url = \"\"\nposition = \"door\"\n"));
  Config inline_table = parse_config_text(document("cameras = [{ id = \"c\", label = \"L\", rtsp_url_main = \"\", "
                                                   "rtsp_url_sub = \"rtsp://s\", rtsp_url = \"\", position = \"door\" }]\n"));
  Config array = parse_config_text(document("cameras = [[\"c\", \"L\", \"\", \"rtsp://s\", \"\", \"door\", \"extra\"]]\n"));
  EXPECT_EQ(table.cameras, inline_table.cameras);
  EXPECT_EQ(table.cameras, array.cameras);
  EXPECT_EQ(array.cameras[0].rtsp_url_main, std::optional<std::string>(""));
}

TEST(Mapping, ArrayFormsOfTheOtherRecords) {
  std::string root = "cloud_url = \"x\"\ncameras = []\n";
  Config four = parse_config_text(root + "pos = [\"k\", \"c\", \"p\"]\nstorage = [\"v\", \"s\", 14, 50]\n"
                                         "network = [1.5, \"08:00\", \"not a time\", 99]\n");
  EXPECT_EQ(four.storage.max_spool_size_gb, 50.0);
  EXPECT_EQ(four.storage.segment_seconds, 30u);
  EXPECT_EQ(four.storage.min_free_gb, 20.0);
  EXPECT_EQ(four.pos.export_path, std::optional<std::filesystem::path>("p"));
  EXPECT_EQ(four.network.trading_hours_end, std::optional<std::string>("not a time"));
  Config five = parse_config_text(root + "pos = { kind = \"k\" }\nstorage = [\"v\", \"s\", 14, 50, 60]\n"
                                         "network = { upload_bandwidth_mbps = -3 }\n");
  EXPECT_EQ(five.storage.segment_seconds, 60u);
  EXPECT_EQ(five.storage.min_free_gb, 20.0);
  EXPECT_EQ(five.network.upload_bandwidth_mbps, -3.0);
}

TEST(Mapping, SyntaxErrorsAndTheRenderedText) {
  try {
    (void)parse_config_text("cloud_url = \"x\"\ncloud_url = \"y\"\n");
    FAIL();
  } catch (const TomlError& e) {
    ASSERT_TRUE(e.position());
    EXPECT_EQ(e.position()->line, 2u);
  }
  try {
    (void)parse_config_text("cloud_url = \"x\"\n[storage]\nsegment_seconds = 30.0\n");
    FAIL();
  } catch (const TomlError& e) {
    EXPECT_EQ(e.text(),
              "TOML parse error at line 3, column 19\n"
              "  |\n"
              "3 | segment_seconds = 30.0\n"
              "  |                   ^\n"
              "invalid type: floating point `30.0`, expected u32");
    EXPECT_EQ(e.path_text(), "storage.segment_seconds");
  }
}

TEST(Mapping, ErrorTextsNeverShowAUrlPassword) {
  try {
    (void)parse_config_text("[storage]\nretention_days = \"rtsp://admin:s3cret@10.0.0.5/x\"\n");
    FAIL();
  } catch (const TomlError& e) {
    EXPECT_EQ(e.message(), "invalid type: string \"rtsp://admin:***@10.0.0.5/x\", expected u32");
    EXPECT_EQ(e.excerpt(), "retention_days = \"rtsp://admin:***@10.0.0.5/x\"");
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
  try {
    (void)parse_config_text("[[cameras]]\nrtsp_url_sub = \"rtsp://user:pass@host/sub\n");  // unterminated
    FAIL();
  } catch (const TomlError& e) {
    EXPECT_EQ(e.excerpt(), "rtsp_url_sub = \"rtsp://user:***@host/sub");
    EXPECT_EQ(std::string(e.what()).find("pass"), std::string::npos) << e.what();
  }
  try {
    // The parser's own description quotes the key it refuses.
    (void)parse_config_text("\"rtsp://u:k3y-pw@h\" = 1\n\"rtsp://u:k3y-pw@h\" = 2\n");
    FAIL();
  } catch (const TomlError& e) {
    EXPECT_NE(e.message().find("u:***@h"), std::string::npos) << e.message();
    EXPECT_EQ(std::string(e.what()).find("k3y-pw"), std::string::npos) << e.what();
  }
}

// A typo in a secret's line is quoted with the secret masked, whatever the typo.
TEST(Mapping, ErrorTextsMaskTheSecretsOfTheQuotedLine) {
  struct Case {
    std::string text;
    std::string excerpt;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"device_token = \"tok-SECRET1\n", "device_token = \"***", ""},
      {"device_token = 'tok-SECRET1\n", "device_token = '***", ""},
      {"device_token = tok-SECRET1\n", "device_token = ***", "Error while parsing boolean: expected 'true', saw '***'"},
      {"device_token = \"tok-SECRET1\" x-SECRET2\n", "device_token = \"***\" ***", ""},
      {"device_token = \"tok-\\qSECRET1\"\n", "device_token = \"***\"",
       "Error while parsing string: unknown escape sequence '***'"},
      {"device_token  \"tok-SECRET1\"\n", "device_token  \"***\"", ""},
      {"\"device_token\" = \"tok-SECRET1\n", "\"device_token\" = \"***", ""},
      {"Device-Tokn = \"tok-SECRET1\n", "Device-Tokn = \"***", ""},
      {"site_id = \"s\" device_token = \"tok-SECRET1\n", "site_id = \"s\" device_token = \"***", ""},
      {"site_id = \"s\"device_token = \"tok-SECRET1\"\n", "site_id = \"s\"device_token = \"***\"", ""},
      {"dev ice_tok.en = \"tok-SECRET1\"\n", "dev ice_tok.en = \"***\"", ""},
      {"device_token = 12345678\n", "device_token = ***", "invalid type: integer `***`, expected a string"},
      {"r2_secret_access_key = \"SECRET1\n", "r2_secret_access_key = \"***", ""},
      {"r2_access_key_id = \"SECRET1\n", "r2_access_key_id = \"***", ""},
      {"[pos]\nconnection_string = \"Pwd=SECRET1\n", "connection_string = \"***", ""},
      {"device_token = \"\"\"tok-SECRET1\nSECRET2\n", "***", "Error while parsing string: encountered end-of-file"},
      {"cloud_url = \"https://h/base?key=SECRET1&v=2\n", "cloud_url = \"https://h/base?key=***&v=***", ""},
      {"cloud_url = \"https://ops:SECRET1@h/b\n", "cloud_url = \"https://ops:***@h/b", ""},
      // Other lines keep their text; a trailing comment after a whole secret stays.
      {"device_token = \"tok-SECRET1\" # issued 2026\nsite_id = x\n", "site_id = x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse_config_text(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const TomlError& e) {
      EXPECT_EQ(e.excerpt(), c.excerpt);
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

// ---- validate_config ---------------------------------------------------------------

CameraConfig cam(std::string id, std::optional<std::string> sub, std::optional<std::string> old = std::nullopt,
                 std::optional<std::string> main = std::nullopt) {
  CameraConfig c;
  c.id = std::move(id);
  c.label = "L";
  c.rtsp_url_sub = std::move(sub);
  c.rtsp_url = std::move(old);
  c.rtsp_url_main = std::move(main);
  return c;
}

Config base_config(std::vector<CameraConfig> cameras) {
  Config c;
  c.cloud_url = "https://cloud";
  c.cameras = std::move(cameras);
  c.pos.kind = "k";
  c.storage.video_dir = "v";
  c.storage.spool_dir = "s";
  return c;
}

const std::string kDeprecated =
    "camera uses the deprecated `rtsp_url` key; treating it as the sub-stream. No main stream will be recorded for "
    "this camera, so there is no local HD evidence buffer. Set rtsp_url_sub and rtsp_url_main explicitly.";
const std::string kNoMain = "no main stream configured; recording sub-stream only";
const std::string kR2 =
    "config contains r2_* credentials; these are ignored since uploads moved to the authenticated cloud ingest API. "
    "Remove them from the config file and revoke the R2 token \u2014 a per-site machine should not hold bucket-wide "
    "storage credentials.";

struct ValidationRow {
  const char* name;
  Config config;
  std::optional<std::string> error;
  std::vector<std::string> events;  // "LEVEL message camera_id"
};

void PrintTo(const ValidationRow& row, std::ostream* os) { *os << row.name; }

class Validation : public ::testing::TestWithParam<ValidationRow> {};

TEST_P(Validation, GivesResultAndEvents) {
  const auto& row = GetParam();
  log::ScopedCapture capture;
  Config before = row.config;
  std::optional<std::string> error;
  try {
    validate_config(row.config);
  } catch (const ConfigError& e) {
    ASSERT_NE(e.get_if<ConfigError::ValidationError>(), nullptr);
    error = e.get_if<ConfigError::ValidationError>()->message;
    EXPECT_EQ(e.message(), "Invalid configuration: " + *error);
    EXPECT_TRUE(e.causes().empty());
  }
  EXPECT_EQ(error, row.error);
  std::vector<std::string> events;
  for (const auto& ev : capture.events()) {
    EXPECT_EQ(ev.target, "ombrix::config");
    const std::string* id = ev.field("camera_id");
    events.push_back(std::string(log::level_name(ev.level)) + " " + ev.message + (id ? " " + *id : ""));
  }
  EXPECT_EQ(events, row.events);
  EXPECT_EQ(row.config, before);
}

Config with(Config c, void (*change)(Config&)) {
  change(c);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        ValidationRow{"no_cameras_beats_cloud_url", with(base_config({}), [](Config& c) { c.cloud_url = ""; }),
                      "At least one camera must be configured", {}},
        ValidationRow{"events_then_failure_of_second_camera",
                      base_config({cam("a", std::nullopt, "rtsp://a"), cam("b", std::nullopt)}),
                      "camera 'b' has no sub-stream URL; set rtsp_url_sub",
                      {"WARN " + kDeprecated + " a", "INFO " + kNoMain + " a"}},
        ValidationRow{"empty_sub_hides_rtsp_url", base_config({cam("a", "", "rtsp://a")}),
                      "camera 'a' has no sub-stream URL; set rtsp_url_sub", {}},
        ValidationRow{"deprecated_with_main", base_config({cam("a", std::nullopt, "rtsp://a", "rtsp://m")}),
                      std::nullopt, {"WARN " + kDeprecated + " a"}},
        ValidationRow{"blank_urls_count", with(base_config({cam("a", " ", std::nullopt, " ")}),
                                               [](Config& c) { c.cloud_url = " "; }),
                      std::nullopt, {}},
        ValidationRow{"empty_cloud_url_after_events", with(base_config({cam("a", "rtsp://s")}),
                                                           [](Config& c) { c.cloud_url = ""; }),
                      "cloud_url must be set", {"INFO " + kNoMain + " a"}},
        ValidationRow{"r2_empty_gives_nothing",
                      with(base_config({cam("a", "s", std::nullopt, "m")}), [](Config& c) { c.r2_bucket = ""; }),
                      std::nullopt, {}},
        ValidationRow{"r2_one", with(base_config({cam("a", "s", std::nullopt, "m")}),
                                     [](Config& c) { c.r2_account_id = "acc"; }),
                      std::nullopt, {"WARN " + kR2}},
        ValidationRow{"r2_two_warn_once", with(base_config({cam("a", "s", std::nullopt, "m")}),
                                               [](Config& c) {
                                                 c.r2_bucket = "b";
                                                 c.r2_secret_access_key = "secret";
                                               }),
                      std::nullopt, {"WARN " + kR2}},
        // Ids name folders: refused before any URL rule or event.
        ValidationRow{"id_dot_dot", base_config({cam("ok", "s"), cam("..", std::nullopt)}),
                      "camera id '..' cannot be used as a folder name", {}},
        ValidationRow{"id_empty", base_config({cam("", "s")}), "camera id '' cannot be used as a folder name", {}},
        ValidationRow{"id_slash", base_config({cam("a/b", "s")}), "camera id 'a/b' cannot be used as a folder name",
                      {}},
        ValidationRow{"id_too_long", base_config({cam("ok", "s"), cam(std::string(300, 'x'), "s")}),
                      "camera id '" + std::string(300, 'x') + "' is too long for a file name (300 bytes, at most 211)",
                      {}},
        ValidationRow{"id_duplicate", base_config({cam("a", "s"), cam("b", "s"), cam("a", "s")}),
                      "camera id 'a' is used by more than one camera", {}}));

TEST(CameraId, RefusesNamesThatAreNoPlainFolderName) {
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "50%", std::string("a\0b", 3), "a\nb", "a\x7f", "a\xc2\x85"}) {
    EXPECT_EQ(camera_id_problem(bad), "camera id '" + bad + "' cannot be used as a folder name");
  }
  for (std::string good : {"cam1", "...", ".hidden", "Kasse 1", "caf\u00e9", "cam_0a1b2c3d"}) {
    EXPECT_EQ(camera_id_problem(good), std::nullopt) << good;
  }
}

TEST(CameraId, TheLongestIdStillMakesEveryFileNameFit) {
  const std::string longest(kMaxCameraIdBytes, 'c');
  EXPECT_EQ(camera_id_problem(longest), std::nullopt);
  const std::string one_more = longest + "c";
  EXPECT_EQ(camera_id_problem(one_more),
            "camera id '" + one_more + "' is too long for a file name (212 bytes, at most 211)");
  // The longest name built from an id: a segment's spool file while it is written.
  auto name = segment_spool_name(longest, "20261215T071037");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size() + partial_suffix.size(), 255u);
  EXPECT_LE(frames_spool_name(longest, "20261215T071037")->size() + partial_suffix.size(), 255u);
}

TEST(StreamUrls, SubFallsBackOnlyWhenKeyAbsentAndEmptyCountsAsNone) {
  struct Row {
    std::optional<std::string> sub, old, main;
    std::optional<std::string> want_sub, want_main;
  };
  const std::optional<std::string> none;
  for (const Row& r : std::vector<Row>{
           {none, none, none, none, none},
           {none, "", "", none, none},
           {none, "rtsp://u", "rtsp://m", "rtsp://u", "rtsp://m"},
           {"", none, none, none, none},
           {"", "rtsp://u", "rtsp://u", none, "rtsp://u"},
           {"rtsp://s", "rtsp://u", none, "rtsp://s", none},
           {" ", "", " ", " ", " "},
       }) {
    CameraConfig c = cam("c", r.sub, r.old, r.main);
    auto sub = sub_stream_url(c);
    auto main = main_stream_url(c);
    EXPECT_EQ(sub ? std::optional<std::string>(*sub) : none, r.want_sub);
    EXPECT_EQ(main ? std::optional<std::string>(*main) : none, r.want_main);
  }
}

// ---- Writing -----------------------------------------------------------------

// Every optional key, present-empty texts, whole floats and awkward characters.
const char* const kFullDocument = R"(# a comment that does not survive
device_id = "dev-1"
device_token = "tok\"en\\with\nnewline\ttab\u007fdel\u0001ctl"
site_id = ""
terminal_id = "Kasse 7 – Köln 東"
cloud_url = "https://ingest.example.test/"
r2_bucket = ""
r2_account_id = "a"
r2_access_key_id = "k"
r2_secret_access_key = "s"

[[cameras]]
label = "Front door"
id = "cam1"
rtsp_url_main = "rtsp://admin:pw@10.0.0.5/main"
rtsp_url_sub = "rtsp://admin:pw@10.0.0.5/sub"
rtsp_url = ""
position = ""

[[cameras]]
id = "cam2"
label = "Old style"
rtsp_url = "rtsp://10.0.0.6/stream"

[network]
trading_hours_end = "22:00"
upload_bandwidth_mbps = 10
trading_hours_start = "07:30"

[storage]
video_dir = "/var/lib/ombrix/video"
spool_dir = "spool dir\\x"
retention_days = 14
max_spool_size_gb = 50
segment_seconds = 15
min_free_gb = 1e300

[pos]
kind = "simulator"
connection_string = "Server=db;Password=p\"w"
export_path = "C:\\exports"
)";

TEST(Writer, RoundTripIsEqualAndStable) {
  Config first = parse_config_text(kFullDocument);
  std::string saved = render_config_toml(first);
  Config second = parse_config_text(saved);
  EXPECT_EQ(second, first);
  EXPECT_EQ(render_config_toml(second), saved);
  EXPECT_EQ(second.cameras[0].position, std::optional<std::string>(""));
  EXPECT_EQ(second.device_token, std::optional<std::string>("tok\"en\\with\nnewline\ttab\x7f" "del\x01" "ctl"));
  // toml++ reads it too, as an independent check of the escapes.
  EXPECT_NO_THROW((void)toml::parse(saved));
}

// Saved as escapes, read back as they were: nothing in the file can drive a
// terminal that prints it.
TEST(Writer, ControlsAndBidirectionalMarksAreSavedEscaped) {
  const std::string marks[] = {"\xC2\x9B", "\xE2\x80\x8E", "\xE2\x80\x8F", "\xD8\x9C", "\xE2\x80\xA8",
                               "\xE2\x80\xA9", "\xE2\x80\xAE", "\xE2\x81\xA6", "\x7F"};
  std::string url = "rtsp://10.0.0.5/sub";
  for (const auto& m : marks) url += m;
  Config c = base_config({});
  CameraConfig cam;
  cam.id = "cam1";
  cam.label = "Door " + marks[1] + "\xC3\xA9";
  cam.rtsp_url_sub = url;
  c.cameras.push_back(cam);
  const std::string saved = render_config_toml(c);
  for (const auto& m : marks) EXPECT_EQ(saved.find(m), std::string::npos) << saved;
  EXPECT_NE(saved.find("rtsp_url_sub = \"rtsp://10.0.0.5/sub\\u009B\\u200E\\u200F\\u061C\\u2028\\u2029\\u202E\\u2066\\u007F\""),
            std::string::npos)
      << saved;
  EXPECT_EQ(parse_config_text(saved), c);
  EXPECT_NO_THROW((void)toml::parse(saved));
}

TEST(Writer, KeysComeOutInDeclaredOrderWithFloatsInFloatForm) {
  std::string saved = render_config_toml(parse_config_text(kFullDocument));
  std::vector<std::string> keys;
  std::istringstream in(saved);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    keys.push_back(line.front() == '[' ? line : line.substr(0, line.find(' ')));
  }
  EXPECT_THAT(keys, ElementsAre("device_id", "device_token", "site_id", "terminal_id", "cloud_url", "r2_bucket",
                                "r2_account_id", "r2_access_key_id", "r2_secret_access_key", "[[cameras]]", "id",
                                "label", "rtsp_url_main", "rtsp_url_sub", "rtsp_url", "position", "[[cameras]]", "id",
                                "label", "rtsp_url", "[pos]", "kind", "connection_string", "export_path", "[storage]",
                                "video_dir", "spool_dir", "retention_days", "max_spool_size_gb", "segment_seconds",
                                "min_free_gb", "[network]", "upload_bandwidth_mbps", "trading_hours_start",
                                "trading_hours_end"));
  EXPECT_NE(saved.find("\nmax_spool_size_gb = 50.0\n"), std::string::npos);
  EXPECT_NE(saved.find("\nupload_bandwidth_mbps = 10.0\n"), std::string::npos);
  EXPECT_NE(saved.find("\nmin_free_gb = 1e+300\n"), std::string::npos);
  EXPECT_EQ(saved.find("comment"), std::string::npos);
}

TEST(Writer, MinimalConfigGainsDefaultsAndEmptyListReadsBack) {
  Config c = parse_config_text(document("cameras = []\n"));
  std::string saved = render_config_toml(c);
  EXPECT_EQ(saved,
            "cloud_url = \"https://c\"\n"
            "cameras = []\n"
            "\n[pos]\nkind = \"k\"\n"
            "\n[storage]\nvideo_dir = \"v\"\nspool_dir = \"s\"\nretention_days = 14\nmax_spool_size_gb = 50.0\n"
            "segment_seconds = 30\nmin_free_gb = 20.0\n"
            "\n[network]\nupload_bandwidth_mbps = 10.0\n");
  EXPECT_EQ(parse_config_text(saved), c);
}

TEST(Writer, FloatsOfEveryShapeReadBackToTheSameValue) {
  for (double v : {20.0, -0.0, 1e-7, 0.1, 123456789.125, 1e300, -2.5, 5e-324,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Config c = base_config({});
    c.storage.min_free_gb = v;
    Config back = parse_config_text(render_config_toml(c));
    EXPECT_EQ(back.storage.min_free_gb, v);
    EXPECT_EQ(std::signbit(back.storage.min_free_gb), std::signbit(v));
  }
  Config c = base_config({});
  c.storage.min_free_gb = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(parse_config_text(render_config_toml(c)).storage.min_free_gb));
}

TEST(Writer, InvalidUtf8IsRefused) {
  Config c = base_config({cam("a", "s")});
#ifdef _WIN32
  // A Windows name is UTF-16: what no UTF-8 spells is a lone surrogate.
  c.storage.spool_dir = std::filesystem::path(std::wstring(L"bad") + static_cast<wchar_t>(0xD800));
#else
  c.storage.spool_dir = std::filesystem::path("bad\xff");
#endif
  try {
    (void)render_config_toml(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
  c = base_config({cam("a", "s")});
  c.cameras[0].label = "L\xc3";
  EXPECT_THROW((void)render_config_toml(c), Error);
}

}  // namespace
}  // namespace ombrix
