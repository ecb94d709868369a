// The status and janitor commands on real configuration files: golden output
// and the validation failures that print nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "commands/status.hpp"
#include "config/config.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

using testing::output_of;

std::string storage_tail(const fs::path& root, int days) {
  return "[pos]\nkind = \"k\"\n\n[storage]\nvideo_dir = \"" + (root / "video").string() + "\"\nspool_dir = \"" +
         (root / "spool").string() + "\"\nretention_days = " + std::to_string(days) +
         "\nmax_spool_size_gb = 50\n\n[network]\nupload_bandwidth_mbps = 10\n";
}

TEST(StatusCommand, GoldenOutput) {
  TempDir tmp;
  struct Case {
    std::string head;
    std::string expected_head;
    std::string cameras;
    std::string expected_cameras;
  };
  const std::vector<Case> cases = {
      {"device_id = \"dev-1\"\nsite_id = \"store-9\"\nterminal_id = \"\"\n"
       "cloud_url = \"https://ops:hunter2@ingest.example.com/\"\n",
       "Device ID:   dev-1\nSite ID:     store-9\nTerminal ID: \nCameras:     2\n"
       "Cloud URL:   https://ops:***@ingest.example.com/\n",
       "[[cameras]]\nid = \"cam1\"\nlabel = \"Front door\"\nrtsp_url_main = \"rtsp://admin:secret@10.0.0.5/main\"\n"
       "rtsp_url_sub = \"rtsp://admin:secret@10.0.0.5/sub\"\n"
       "[[cameras]]\nid = \"cam2\"\nlabel = \"Old style\"\nrtsp_url = \"rtsp://10.0.0.6/stream\"\n"
       "rtsp_url_main = \"\"\nposition = \"till 2\"\n",
       "  [cam1] Front door (unknown)\n"
       "      sub:  rtsp://admin:***@10.0.0.5/sub\n"
       "      main: rtsp://admin:***@10.0.0.5/main\n"
       "  [cam2] Old style (till 2)\n"
       "      sub:  rtsp://10.0.0.6/stream\n"
       "      main: (none \u2014 no local HD evidence buffer)\n"},
      {"cloud_url = \"https://ingest.example.com/base?key=k-31f7\"\n",
       "Cameras:     1\nCloud URL:   https://ingest.example.com/base?key=***\n",
       "[[cameras]]\nid = \"c\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n",
       "  [c] L (unknown)\n      sub:  rtsp://s\n      main: (none \u2014 no local HD evidence buffer)\n"},
  };
  for (const auto& c : cases) {
    write_file(tmp / "c.toml", c.head + c.cameras + storage_tail(tmp.path(), 0));
    EXPECT_EQ(output_of([&] { show_status(tmp / "c.toml"); }),
              "Ombrix Edge Agent Status\n" + std::string(45, '=') + "\n" + c.expected_head +
                  "Video Dir:   " + (tmp / "video").string() + "\nSpool Dir:   " + (tmp / "spool").string() +
                  "\nRetention:   0 days\n\nCameras:\n" + c.expected_cameras +
                  "\nHealth:\n  Disk Free:   unknown\n  Spool Items: 0\n  Oldest Spool: 0s\n");
  }
  // status does not create the storage folders; a video folder that is not
  // there has no free share to show, and a spool that is not there holds nothing.
  EXPECT_FALSE(fs::exists(tmp / "video"));
}

TEST(StatusCommand, MeasuresTheVideoVolumeAndThePendingSpoolFiles) {
  testing::TmpfsMount vol(64ull << 20);
  ASSERT_TRUE(vol.mounted());
  write_file(vol / "video" / "filler", std::string(24u << 20, 'x'));
  auto now = system_clock::now();
  auto make = [&](const std::string& name, seconds age) {
    write_file(vol / "spool" / name, "x");
    fs::last_write_time(vol / "spool" / name, file_clock::from_sys(now - age));
  };
  make("segment_c_20261215T070000.mp4.pending", 600s);
  make("txns_20261215T070000.json.pending", 60s);
  make("segment_c_20261214T070000.mp4.uploaded", 48h);
  make("heartbeat-last.json", 48h);
  // Pending names that are no regular file: run parks them unsent, so they are
  // neither items nor the oldest one.
  const auto age = [&](const fs::path& p, seconds a) { fs::last_write_time(p, file_clock::from_sys(now - a)); };
  fs::create_directories(vol / "spool" / "segment_c_20261213T070000.mp4.pending");
  age(vol / "spool" / "segment_c_20261213T070000.mp4.pending", 3600s);
  ASSERT_EQ(::mkfifo((vol / "spool" / "txns_20261213T070000.json.pending").c_str(), 0600), 0);
  age(vol / "spool" / "txns_20261213T070000.json.pending", 3600s);
  make("old-target", 7200s);
  fs::create_symlink(vol / "spool" / "old-target", vol / "spool" / "frames_c_20261213T070000.tar.pending");
  write_file(vol / "c.toml", "cloud_url = \"https://x\"\n[[cameras]]\nid = \"c\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n" +
                                 storage_tail(vol.path(), 7));
  std::string out = output_of([&] { show_status(vol / "c.toml"); });
  auto space = fs::space(vol / "video");
  double pct = static_cast<double>(space.available) / static_cast<double>(space.capacity) * 100.0;
  ASSERT_LT(pct, 70.0);
  auto at = out.find("  Disk Free:   ");
  ASSERT_NE(at, std::string::npos) << out;
  double shown = std::stod(out.substr(at + 15));
  EXPECT_NEAR(shown, pct, 0.2) << out;
  EXPECT_NE(out.find("  Spool Items: 2\n"), std::string::npos) << out;
  at = out.find("  Oldest Spool: ");
  ASSERT_NE(at, std::string::npos);
  auto oldest = std::stoull(out.substr(at + 16));
  EXPECT_GE(oldest, 600u);
  EXPECT_LE(oldest, 660u);
}

TEST(StatusCommand, HealthFiguresUseOneDecimal) {
  Config cfg;
  cfg.cameras.push_back({"c", "L", std::nullopt, "rtsp://s", std::nullopt, std::nullopt});
  HealthState h = new_health_state();
  h.disk_free_pct = 4.25;
  h.spool_pending = 12;
  h.spool_oldest_age_s = 21601;
  auto t = status_text(cfg, h);
  EXPECT_NE(t.find("  Disk Free:   4.2%\n  Spool Items: 12\n  Oldest Spool: 21601s\n"), std::string::npos) << t;
}

TEST(StatusCommand, InvalidConfigurationPrintsNothing) {
  TempDir tmp;
  write_file(tmp / "none.toml", "cloud_url = \"x\"\ncameras = []\n" + storage_tail(tmp.path(), 1));
  write_file(tmp / "nosub.toml", "cloud_url = \"x\"\n[[cameras]]\nid = \"c\"\nlabel = \"L\"\n" + storage_tail(tmp.path(), 1));
  write_file(tmp / "nocloud.toml",
             "cloud_url = \"\"\n[[cameras]]\nid = \"c\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n" +
                 storage_tail(tmp.path(), 1));
  for (auto name : {"none.toml", "nosub.toml", "nocloud.toml", "missing.toml"}) {
    auto out = output_of([&] { show_status(tmp / name); });
    EXPECT_TRUE(out.starts_with("error: ")) << name << ": " << out;
    auto out2 = output_of([&] { run_janitor_once(tmp / name); });
    EXPECT_TRUE(out2.starts_with("error: ")) << name << ": " << out2;
  }
}

}  // namespace
}  // namespace ombrix::commands
