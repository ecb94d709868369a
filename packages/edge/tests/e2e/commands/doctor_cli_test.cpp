#include <gtest/gtest.h>

#include <regex>

#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using testing::Reply;
using testing::Result;
using testing::ScriptedHttpServer;
using testing::TempDir;

struct DoctorSetup {
  std::string identity = "device_id = \"dev-1\"\nsite_id = \"\"\n";
  std::string cloud_url;
  std::string cameras =
      "[[cameras]]\nid = \"cam1\"\nlabel = \"Front\"\nrtsp_url_sub = \"rtsp://u:p@10.0.0.5/sub\"\n";
  std::string min_free_gb = "0";
  std::string ffmpeg_version = "5.1.2-3";  // what the fake ffmpeg first on PATH reports; "": no ffmpeg
  std::string ffmpeg_report;               // its whole report instead, when not empty
  bool ffmpeg_hangs = false;               // "-version" never ends
};

// The free figure depends on the machine; it becomes "N".
std::string normalise(const std::string& out) {
  static const std::regex free(R"((\(|Only )\d+\.\d GB)");
  return std::regex_replace(out, free, "$1N GB");
}

Result doctor(const TempDir& tmp, const DoctorSetup& s) {
  const std::string text = s.identity + "cloud_url = \"" + s.cloud_url + "\"\n" + s.cameras +
                           "[pos]\nkind = \"k\"\n\n[storage]\nvideo_dir = \"" + (tmp / "video").string() +
                           "\"\nspool_dir = \"" + (tmp / "spool").string() + "\"\nretention_days = 7\nmax_spool_size_gb = 50\nmin_free_gb = " +
                           s.min_free_gb + "\n\n[network]\nupload_bandwidth_mbps = 10\n";
  testing::write_file(tmp / "c.toml", text);
  testing::Command cmd;
  cmd.args = {"doctor", "--config", (tmp / "c.toml").string()};
  if (s.ffmpeg_version.empty()) {
    cmd.env.set("PATH", (tmp / "empty-bin").string());
  } else {
    const std::string path = cmd.env.get("PATH").value_or("/usr/bin:/bin");
    cmd.env.set("PATH", testing::fake_ffmpeg_dir() + ":" + path).set("FAKE_FFMPEG_VERSION", s.ffmpeg_version);
    if (!s.ffmpeg_report.empty()) cmd.env.set("FAKE_FFMPEG_REPORT", s.ffmpeg_report);
    if (s.ffmpeg_hangs) cmd.env.set("FAKE_FFMPEG_HANG", "1").set("FAKE_FFMPEG_LOG", (tmp / "ffmpeg-log").string());
  }
  return testing::run(std::move(cmd), std::chrono::seconds(20));
}

TEST(DoctorCli, ReachableCloudAndAFileAtTheVideoPathPassEverything) {
  TempDir tmp;
  testing::write_file(tmp / "video", "not a folder");
  ScriptedHttpServer server;
  server.script(Reply::redirect(302, "/landing"));
  DoctorSetup s;
  s.cloud_url = server.url("/base");
  const Result r = doctor(tmp, s);
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(normalise(r.out), "Ombrix Edge Doctor\n" + std::string(45, '=') +
                                  "\n"
                                  "Config file... ok\n"
                                  "Cameras configured... ok (1)\n"
                                  "Camera ids... ok\n"
                                  "  Camera 'cam1' sub-stream URL... ok\n"
                                  "  Camera 'cam1' main-stream URL... none (no local HD evidence buffer)\n"
                                  "  Video disk free space... ok (N GB)\n"
                                  "Video directory... ok (" +
                                  (tmp / "video").string() +
                                  ")\n"
                                  "Spool directory... missing (will create on first run)\n"
                                  "ffmpeg version... ok (5.1.2-3; recording uses -timeout)\n"
                                  "Cloud URL reachable... ok\n"
                                  "Device identity... ok\n"
                                  "\n"
                                  "All checks passed!\n");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/base");
  EXPECT_EQ(reqs[1].target, "/landing");
  ASSERT_NE(reqs[0].header("Accept"), nullptr);
  EXPECT_EQ(*reqs[0].header("Accept"), "*/*");
  EXPECT_EQ(reqs[0].header("Authorization"), nullptr);
  EXPECT_EQ(reqs[0].header("X-Device-Id"), nullptr);
  EXPECT_EQ(reqs[0].header("User-Agent"), nullptr);
}

TEST(DoctorCli, WarningsAloneLeaveStatusZero) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "video");
  ScriptedHttpServer server;
  server.script(Reply::status_of(404, "nope"));
  DoctorSetup s;
  s.cloud_url = server.url("/");
  s.identity = "device_id = \"dev-1\"\ndevice_token = \"t\"\n";  // no site_id
  s.cameras += "rtsp_url_main = \"https://10.0.0.5/main\"\n";
  s.min_free_gb = "1e12";
  const Result r = doctor(tmp, s);
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(normalise(r.out), "Ombrix Edge Doctor\n" + std::string(45, '=') +
                                  "\n"
                                  "Config file... ok\n"
                                  "Cameras configured... ok (1)\n"
                                  "Camera ids... ok\n"
                                  "  Camera 'cam1' sub-stream URL... ok\n"
                                  "  Camera 'cam1' main-stream URL... WARN\n"
                                  "  Video disk free space... WARN (N GB, below min_free_gb of 1000000000000.0)\n"
                                  "Video directory... ok (" +
                                  (tmp / "video").string() +
                                  ")\n"
                                  "Spool directory... missing (will create on first run)\n"
                                  "ffmpeg version... ok (5.1.2-3; recording uses -timeout)\n"
                                  "Cloud URL reachable... WARN (HTTP 404 Not Found)\n"
                                  "Device identity... not enrolled\n"
                                  "\n"
                                  "Warnings:\n"
                                  "  - Camera 'cam1' has an unusual main-stream URL\n"
                                  "  - Only N GB free on the video disk; recording stops below 1000000000000.0 GB\n"
                                  "  - Cloud returned HTTP 404 Not Found\n"
                                  "  - Device not enrolled. Run 'ombrix enroll --code <code>' to enroll.\n");
}

TEST(DoctorCli, ErrorsFollowTheWarningsAndExitOne) {
  TempDir tmp;
  std::uint16_t closed = 0;
  { closed = ScriptedHttpServer().port(); }
  DoctorSetup s;
  s.cloud_url = "http://user:pw@127.0.0.1:" + std::to_string(closed) + "/";
  s.cameras = "cameras = []\n";
  s.identity = "site_id = \"s\"\n";
  const Result r = doctor(tmp, s);
  EXPECT_EQ(r.status.code, 1) << r;
  const std::string expected_head = "Ombrix Edge Doctor\n" + std::string(45, '=') +
                                    "\n"
                                    "Config file... ok\n"
                                    "Cameras configured... FAIL\n"
                                    "  Video disk free space... unknown\n"
                                    "Video directory... missing (will create on first run)\n"
                                    "Spool directory... missing (will create on first run)\n"
                                    "ffmpeg version... ok (5.1.2-3; recording uses -timeout)\n"
                                    "Cloud URL reachable... FAIL\n"
                                    "Device identity... not enrolled\n"
                                    "\n"
                                    "Warnings:\n"
                                    "  - Device not enrolled. Run 'ombrix enroll --code <code>' to enroll.\n"
                                    "Errors:\n"
                                    "  - No cameras configured\n"
                                    "  - Cloud unreachable: error sending request for url (http://user:***@127.0.0.1:" +
                                    std::to_string(closed) + "/)";
  EXPECT_TRUE(r.out.starts_with(expected_head)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find("pw@"), std::string::npos);
  EXPECT_EQ(r.out.find("All checks passed!"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

// What run refuses beyond the checks below fails a line of its own with run's
// text, once; the file itself was read, and the other checks still run.
TEST(DoctorCli, RefusesWhatRunRefusesWithRunsText) {
  TempDir tmp;
  ScriptedHttpServer server;
  server.set_default(Reply::status_of(200));
  for (const std::string& id : {std::string(212, 'c'), std::string(".."), std::string("a/b")}) {
    SCOPED_TRACE(id.size() > 20 ? std::to_string(id.size()) + " bytes" : id);
    DoctorSetup s;
    s.cloud_url = server.url("/");
    s.cameras = "[[cameras]]\nid = \"" + id + "\"\nlabel = \"Front\"\nrtsp_url_sub = \"rtsp://10.0.0.5/sub\"\n";
    const Result r = doctor(tmp, s);
    EXPECT_EQ(r.status.code, 1) << r;
    EXPECT_NE(r.out.find("Config file... ok\nCameras configured... ok (1)\nCamera ids... FAIL\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Cloud URL reachable... ok\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("All checks passed!"), std::string::npos) << r.out;
    for (const char* command : {"run", "status"}) {
      SCOPED_TRACE(command);
      const Result refused = testing::run_ombrix({command, "--config", (tmp / "c.toml").string()});
      EXPECT_EQ(refused.status.code, 1) << refused;
      ASSERT_TRUE(refused.err.starts_with("Error: Invalid configuration: camera id '")) << refused.err;
      const std::string text = refused.err.substr(7, refused.err.find('\n') - 7);
      EXPECT_NE(r.out.find("\nErrors:\n  - " + text + "\n"), std::string::npos) << r.out << "\n" << text;
      EXPECT_EQ(r.out.find(text), r.out.rfind(text)) << r.out;  // listed once
    }
  }
}

TEST(DoctorCli, CloudFailuresAreErrors) {
  TempDir tmp;
  const auto cert = testing::TestCertificate::generate(tmp.path());
  testing::ServerOptions tls;
  tls.tls = &cert;
  ScriptedHttpServer untrusted(tls);
  ScriptedHttpServer looping;
  looping.set_default(Reply::redirect(302, "/again"));
  struct Case {
    std::string url;
    std::string entry_prefix;
  };
  const std::vector<Case> cases = {
      {untrusted.url("/"), "Cloud unreachable: error sending request for url (" + untrusted.url("/") + "): "},
      {looping.url("/"), "Cloud unreachable: error following redirect for url ("},
      {"ftp://127.0.0.1/", "Cloud unreachable: builder error"},
      {"", "Cloud unreachable: builder error"},
      {"127.0.0.1/no-scheme", "Cloud unreachable: builder error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    DoctorSetup s;
    s.cloud_url = c.url;
    const Result r = doctor(tmp, s);
    EXPECT_EQ(r.status.code, 1) << r;
    EXPECT_NE(r.out.find("Cloud URL reachable... FAIL\n"), std::string::npos) << r.out;
    const auto errors = r.out.find("\nErrors:\n");
    ASSERT_NE(errors, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  - " + c.entry_prefix, errors), std::string::npos) << r.out;
  }
}

// The version found is printed with the socket time-out option recording
// will use; below the oldest line the recorder drives, with no ffmpeg on PATH,
// or where nothing tells the option, doctor fails.
TEST(DoctorCli, ReportsTheFfmpegVersionAndFailsBelowTheOldestItDrives) {
  TempDir tmp;
  ScriptedHttpServer server;  // 200 to every request
  struct Case {
    std::string version;
    std::string report;
    std::string line;
    int status;
    std::string entry;
    bool hangs = false;
  };
  const std::vector<Case> cases = {
      {"4.4.2-0ubuntu0.22.04.1", "", "ffmpeg version... ok (4.4.2-0ubuntu0.22.04.1; recording uses -stimeout)\n", 0,
       "\nAll checks passed!\n"},
      {"4.0", "", "ffmpeg version... ok (4.0; recording uses -stimeout)\n", 0, "\nAll checks passed!\n"},
      {"3.4.8", "", "ffmpeg version... FAIL (3.4.8)\n", 1,
       "\nErrors:\n  - ffmpeg 3.4.8 is too old: recording needs ffmpeg 4.0 or newer\n"},
      {"", "ffmpeg version N-47683-g0e8eb07980-static https://johnvansickle.com/ffmpeg/\\n"
           "libavutil      56. 24.101 / 56. 24.101\\nlibavformat    58. 24.100 / 58. 24.100",
       "ffmpeg version... ok (N-47683-g0e8eb07980-static, libavformat 58; recording uses -stimeout)\n", 0,
       "\nAll checks passed!\n"},
      {"", "ffmpeg: /lib/libm.so.6: no version information available (required by ffmpeg)\\n"
           "ffmpeg version 4.4.1 Copyright",
       "ffmpeg version... ok (4.4.1; recording uses -stimeout)\n", 0, "\nAll checks passed!\n"},
      {"N-109421-g0e0f1b1b32", "", "ffmpeg version... FAIL (cannot tell which socket time-out option it takes)\n", 1,
       "\nErrors:\n  - ffmpeg does not tell what it is (ffmpeg version N-109421-g0e0f1b1b32 Copyright (c) 2000-2022 "
       "the FFmpeg developers); recording would use -timeout, which ffmpeg before 5.0 takes for a listen time-out\n"},
      {"", "\\c", "ffmpeg version... FAIL (cannot tell which socket time-out option it takes)\n", 1,
       "\nErrors:\n  - ffmpeg does not tell what it is (ffmpeg -version printed nothing); recording would use "
       "-timeout, which ffmpeg before 5.0 takes for a listen time-out\n"},  // printf's \c: no output at all
      {"", "", "ffmpeg version... FAIL\n", 1, "\nErrors:\n  - ffmpeg not found. Install ffmpeg to record video.\n"},
      {"5.1.2", "", "ffmpeg version... FAIL (timed out)\n", 1,
       "\nErrors:\n  - ffmpeg did not answer within 10000 ms\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + c.report);
    DoctorSetup s;
    s.cloud_url = server.url("/");
    s.ffmpeg_version = c.report.empty() ? c.version : "unused";
    s.ffmpeg_report = c.report;
    s.ffmpeg_hangs = c.hangs;
    const Result r = doctor(tmp, s);
    EXPECT_EQ(r.status.code, c.status) << r;
    EXPECT_NE(r.out.find("Spool directory... missing (will create on first run)\n" + c.line +
                         "Cloud URL reachable... ok\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(c.entry), std::string::npos) << r.out;
  }
}

TEST(DoctorCli, UnreadableConfigIsFatal) {
  TempDir tmp;
  testing::write_file(tmp / "c.toml", "cloud_url = \n");
  const Result r = testing::run_ombrix({"doctor", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(r.status.code, 1) << r;
  const std::string head = "Ombrix Edge Doctor\n" + std::string(45, '=') + "\nConfig file... FAIL\n\nErrors:\n  - Config load error: ";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n\nFatal: cannot continue without a parseable config.\n")) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ombrix
