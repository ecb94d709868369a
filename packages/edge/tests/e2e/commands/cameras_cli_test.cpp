// The camera commands and the configuration errors as the built binary shows
// them: byte-exact stdout and stderr, exit status, and the file afterwards.
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTail =
    "\n[pos]\nkind = \"k\"\n\n[storage]\nvideo_dir = \"v\"\nspool_dir = \"s\"\nretention_days = 14\n"
    "max_spool_size_gb = 50\n\n[network]\nupload_bandwidth_mbps = 10\n";

const std::string kOneCamera =
    "cloud_url = \"x\"\n[[cameras]]\nid = \"cam1\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n" + kTail;

class CamerasCli : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / "config.toml"; }
  Result ombrix(std::vector<std::string> args) {
    Command c;
    c.args = std::move(args);
    c.env.set("HOME", dir_.path().string()).unset("XDG_CONFIG_HOME");
    c.cwd = dir_.path();
    return run(std::move(c));
  }
  Result with_config(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--config", config().string()});
    return ombrix(std::move(args));
  }
  std::string restart_hint() const {
    return "Restart the agent to apply changes: ombrix run --config " + config().string() + "\n";
  }

  TempDir dir_;
};

TEST_F(CamerasCli, ListShowsMaskedUrlsPaddedByCharacters) {
  write_file(config(),
             "cloud_url = \"\"\n"
             "[[cameras]]\nid = \"cam1\"\nlabel = \"Front door\"\nrtsp_url_main = \"rtsp://admin:secret@10.0.0.5/main\"\n"
             "rtsp_url_sub = \"rtsp://admin:secret@10.0.0.5/sub\"\nposition = \"above the door\"\n"
             "[[cameras]]\nid = \"cam2\"\nlabel = \"Old style\"\nrtsp_url = \"rtsp://10.0.0.6/stream\"\n"
             "[[cameras]]\nid = \"cam3\"\nlabel = \"Kasse S\u00fcd Ausgang Ost \u6771\u53e3!\"\nrtsp_url_sub = \"\"\n"
             "position = \"\"\n" +
                 kTail);
  Result r = with_config({"cameras"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Configured cameras (3):\n"
            "ID                 Label              SUB-STREAM URL                           MAIN   Position\n" +
                std::string(100, '-') +
                "\n"
                "cam1               Front door         rtsp://admin:***@10.0.0.5/sub            yes    above the door\n"
                "cam2               Old style          rtsp://10.0.0.6/stream                   no     -\n"
                "cam3               Kasse S\u00fcd Ausgang Ost \u6771\u53e3! (none)                                   "
                "no     \n");

  write_file(config(), "cloud_url = \"\"\ncameras = []\n" + kTail);
  r = with_config({"cameras"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "No cameras configured.\n");
}

TEST_F(CamerasCli, AddWithGeneratedIdsAndTheEmDashSummary) {
  write_file(config(), "cloud_url = \"\"\ncameras = []\n" + kTail);
  std::regex id_line("  ID:      (cam_[0-9a-f]{8})\n");
  std::vector<std::string> ids;
  for (const char* label : {"A", "B"}) {
    Result r = with_config({"add-camera", "--label", label, "--url", "rtsp://u:pw@h/sub"});
    ASSERT_EQ(r.status.code, 0) << r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, id_line)) << r.out;
    ids.push_back(m[1]);
    EXPECT_EQ(r.out, "Camera added successfully:\n"
                     "  ID:      " + ids.back() + "\n"
                     "  Label:   " + label + "\n"
                     "  Sub URL: rtsp://u:***@h/sub\n"
                     "  Main URL: (none \u2014 no local HD evidence buffer)\n"
                     "\n" + restart_hint());
  }
  EXPECT_NE(ids[0], ids[1]);
  std::string saved = read_file(config());
  EXPECT_NE(saved.find("rtsp_url_sub = \"rtsp://u:pw@h/sub\""), std::string::npos);  // the file keeps the password
}

TEST_F(CamerasCli, AddWithEveryOptionAndTheRefusals) {
  write_file(config(), kOneCamera);
  Result r = with_config({"add-camera", "--label", "Back", "--url", "rtsp://s2", "--main-url", "rtsp://a:b@m",
                          "--position", "yard", "--id", "CAM1"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "Camera added successfully:\n"
                   "  ID:      CAM1\n"
                   "  Label:   Back\n"
                   "  Sub URL: rtsp://s2\n"
                   "  Main URL: rtsp://a:***@m\n"
                   "  Position: yard\n"
                   "\n" + restart_hint());

  const std::string before = read_file(config());
  r = with_config({"add-camera", "--label", "X", "--url", "u", "--id", "cam1"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Camera ID 'cam1' already exists\n");
  r = with_config({"add-camera", "--label", "X", "--url", "u", "--id", "../x"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.err, "Error: camera id '../x' cannot be used as a folder name\n");
  EXPECT_EQ(read_file(config()), before);
}

// A URL pasted from elsewhere: the file and the summary hold its controls,
// bidirectional marks and line separators only as escapes.
TEST_F(CamerasCli, AddSavesControlsAndBidirectionalMarksEscaped) {
  write_file(config(), kOneCamera);
  const std::vector<std::string> marks = {"\xE2\x80\xAE", "\xC2\x9B", "\xE2\x80\x8E", "\xE2\x80\x8F",
                                          "\xD8\x9C",     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x81\xA6",
                                          "\x7F"};
  std::string url = "rtsp://u:pw@h/sub";
  for (const auto& m : marks) url += m;
  Result r = with_config({"add-camera", "--label", "Door" + marks[2], "--url", url, "--id", "cam2"});
  ASSERT_EQ(r.status.code, 0) << r;
  const std::string file = read_file(config());
  for (const auto& m : marks) {
    EXPECT_EQ(file.find(m), std::string::npos) << file;
    EXPECT_EQ(r.out.find(m), std::string::npos) << r.out;
  }
  EXPECT_NE(file.find("rtsp_url_sub = \"rtsp://u:pw@h/sub\\u202E\\u009B\\u200E\\u200F\\u061C\\u2028\\u2029\\u2066\\u007F\""),
            std::string::npos)
      << file;
  // Read back as it was given.
  r = with_config({"cameras"});
  EXPECT_EQ(r.status.code, 0) << r;
  for (const auto& m : marks) EXPECT_EQ(r.out.find(m), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rtsp://u:***@h/sub\\u{202e}\\u{9b}\\u{200e}"), std::string::npos) << r.out;
}

TEST_F(CamerasCli, RemoveCases) {
  write_file(config(), kOneCamera);
  Result r = with_config({"remove-camera", "--id", "nope"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.err, "Error: Camera 'nope' not found\n");
  r = with_config({"remove-camera", "--id", "cam1"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Cannot remove the last camera. At least one camera is required.\n");
  EXPECT_EQ(read_file(config()), kOneCamera);

  write_file(config(), "cloud_url = \"x\"\n[[cameras]]\nid = \"a\"\nlabel = \"1\"\n[[cameras]]\nid = \"b\"\n"
                       "label = \"2\"\n[[cameras]]\nid = \"a\"\nlabel = \"3\"\n" +
                           kTail);
  r = with_config({"remove-camera", "--id", "a"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "Camera 'a' removed. 1 cameras remaining.\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CamerasCli, ConfigurationErrorsAsReported) {
  Result r = with_config({"cameras"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Configuration file not found at " + config().string() + "\n");

  for (const char* command : {"cameras", "status"}) {
    r = ombrix({command, "-c", dir_.path().string()});
    EXPECT_EQ(r.status.code, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: IO error: Is a directory\n\nCaused by:\n    Is a directory\n");
  }

  write_file(config(), "cloud_url = \"x\"\ncameras = 5\n");
  r = with_config({"remove-camera", "--id", "a"});
  EXPECT_EQ(r.status.code, 1) << r;
  const std::string text =
      "TOML parse error at line 2, column 11\n"
      "  |\n"
      "2 | cameras = 5\n"
      "  |           ^\n"
      "invalid type: integer `5`, expected a sequence";
  const std::string indented =
      "TOML parse error at line 2, column 11\n"
      "      |\n"
      "    2 | cameras = 5\n"
      "      |           ^\n"
      "    invalid type: integer `5`, expected a sequence";
  EXPECT_EQ(r.err, "Error: Failed to parse configuration: " + text + "\n\nCaused by:\n    " + indented + "\n");
}

// A closing quote left out: every command that loads the file quotes the line
// in its parse error, with the token, the key and the password masked.
TEST_F(CamerasCli, AParseErrorQuotesTheLineWithItsSecretsMasked) {
  const std::vector<std::string> typos = {
      "device_token = \"tok-9f3kQ7xZ\n", "r2_secret_access_key = \"tok-9f3kQ7xZ\n",
      "cloud_url = \"https://ingest.example.com/base?key=tok-9f3kQ7xZ\n",
      "[[cameras]]\nid = \"c\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://admin:tok-9f3kQ7xZ@10.0.0.5/sub\n"};
  for (const auto& typo : typos) {
    write_file(config(), "device_id = \"dev-1\"\n" + typo + kTail);
    for (const char* command : {"doctor", "run", "status", "janitor", "cameras", "remove-camera"}) {
      SCOPED_TRACE(std::string(command) + ": " + typo);
      std::vector<std::string> args = {command};
      if (std::string_view(command) == "remove-camera") args.insert(args.end(), {"--id", "c"});
      Result r = with_config(args);
      EXPECT_EQ(r.status.code, 1) << r;
      EXPECT_NE((r.out + r.err).find("TOML parse error at line "), std::string::npos) << r;
      EXPECT_NE((r.out + r.err).find("***"), std::string::npos) << r;
      EXPECT_EQ((r.out + r.err).find("9f3kQ7xZ"), std::string::npos) << r;
    }
  }
}

TEST_F(CamerasCli, EscapeSequencesInTheFileNeverReachTheTerminal) {
  // ESC [2J clears the screen, ESC ] 0 ; … BEL retitles the window, U+202E reverses what follows.
  write_file(config(), "cloud_url = \"x\"\n[[cameras]]\nid = \"cam1\"\nlabel = \"\\u001B[2J\\u0007\\u001B]0;owned\\u0007\"\n"
                       "rtsp_url_sub = \"rtsp://s\"\nposition = \"\\u202Eyard\\u009B\"\n" + kTail);
  for (const char* command : {"cameras", "status"}) {
    Result r = with_config({command});
    EXPECT_EQ(r.status.code, 0) << r;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("\xE2\x80\xAE"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r;
    EXPECT_NE(r.out.find("\\u{1b}[2J\\u{7}\\u{1b}]0;owned\\u{7}"), std::string::npos) << r;
    EXPECT_NE(r.out.find("\\u{202e}yard\\u{9b}"), std::string::npos) << r;
  }
  // An id given on the command line is echoed escaped in its refusal.
  Result r = with_config({"add-camera", "--label", "X", "--url", "u", "--id", "a\x1b]0;t\x07"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.err, "Error: camera id 'a\\u{1b}]0;t\\u{7}' cannot be used as a folder name\n");
}

TEST_F(CamerasCli, AnIdTooLongForAFileNameIsRefusedAndTheFileKept) {
  write_file(config(), kOneCamera);
  const std::string id(300, 'x');
  Result r = with_config({"add-camera", "--label", "X", "--url", "rtsp://s", "--id", id});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: camera id '" + id + "' is too long for a file name (300 bytes, at most 211)\n");
  EXPECT_EQ(read_file(config()), kOneCamera);
  r = with_config({"add-camera", "--label", "X", "--url", "rtsp://s", "--id", std::string(211, 'y')});
  EXPECT_EQ(r.status.code, 0) << r;
}

TEST_F(CamerasCli, RunRefusesAnIdTooLongForAFileName) {
  const std::string id(300, 'x');
  write_file(config(), "cloud_url = \"x\"\n[[cameras]]\nid = \"" + id + "\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n" +
                           kTail);
  Result r = with_config({"run"});
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.err,
            "Error: Invalid configuration: camera id '" + id + "' is too long for a file name (300 bytes, at most 211)\n");
  EXPECT_FALSE(fs::exists(dir_ / "v"));  // refused before any folder or task
}

TEST_F(CamerasCli, AFifoAsTheConfigurationIsAnIoErrorAtOnce) {
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  Result r = with_config({"cameras"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.err,
            "Error: IO error: the configuration path is not a regular file\n\nCaused by:\n    the configuration path is "
            "not a regular file\n");
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(CamerasCli, ParallelAddsAllLand) {
  write_file(config(), kOneCamera);
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 12; ++i) {
    Command c;
    c.args = {"add-camera", "--config", config().string(), "--label", "L", "--url", "rtsp://s",
              "--id", "par" + std::to_string(i)};
    c.env.set("HOME", dir_.path().string()).unset("XDG_CONFIG_HOME");
    c.cwd = dir_.path();
    runs.push_back(std::make_unique<Process>(std::move(c)));
  }
  for (auto& p : runs) {
    Result r = p->finish(std::chrono::seconds(20));
    EXPECT_EQ(r.status.code, 0) << r;
  }
  const std::string text = read_file(config());
  for (int i = 0; i < 12; ++i) EXPECT_NE(text.find("id = \"par" + std::to_string(i) + "\""), std::string::npos) << i;
  Result list = with_config({"cameras"});
  EXPECT_NE(list.out.find("Configured cameras (13):"), std::string::npos) << list;
}

}  // namespace
}  // namespace ombrix::testing
