// `ombrix status` and `ombrix janitor` through the built binary: exact stdout,
// exit status, and what the janitor leaves on disk.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string config_text(const TempDir& tmp, const std::string& cameras, int days) {
  return "device_id = \"dev-1\"\ncloud_url = \"https://ops:hunter2@ingest.example.com\"\n" + cameras +
         "[pos]\nkind = \"k\"\n\n[storage]\nvideo_dir = \"" + (tmp / "video").string() + "\"\nspool_dir = \"" +
         (tmp / "spool").string() + "\"\nretention_days = " + std::to_string(days) +
         "\nmax_spool_size_gb = 50\n\n[network]\nupload_bandwidth_mbps = 10\n";
}

const std::string kCamera =
    "[[cameras]]\nid = \"cam1\"\nlabel = \"Front\"\nrtsp_url_sub = \"rtsp://admin:secret@10.0.0.5/sub\"\n"
    "position = \"door\"\n";

void make(const fs::path& p, file_clock::time_point t) {
  write_file(p, "x");
  fs::last_write_time(p, t);
}

TEST(StatusCli, PrintsTheSummaryWithMaskedUrls) {
  TempDir tmp;
  write_file(tmp / "c.toml", config_text(tmp, kCamera, 7));
  Result r = run_ombrix({"status", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Ombrix Edge Agent Status\n" + std::string(45, '=') +
                       "\nDevice ID:   dev-1\nCameras:     1\nCloud URL:   https://ops:***@ingest.example.com\n"
                       "Video Dir:   " + (tmp / "video").string() + "\nSpool Dir:   " + (tmp / "spool").string() +
                       "\nRetention:   7 days\n\nCameras:\n  [cam1] Front (door)\n"
                       "      sub:  rtsp://admin:***@10.0.0.5/sub\n"
                       "      main: (none \u2014 no local HD evidence buffer)\n"
                       "\nHealth:\n  Disk Free:   unknown\n  Spool Items: 0\n  Oldest Spool: 0s\n");
}

TEST(StatusCli, AnInvalidConfigurationFailsWithStatus1AndNoOutput) {
  TempDir tmp;
  write_file(tmp / "c.toml", config_text(tmp, "cameras = []\n", 7));
  for (auto cmd : {"status", "janitor"}) {
    Result r = run_ombrix({cmd, "--config", (tmp / "c.toml").string()});
    EXPECT_EQ(r.status.code, 1) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r;
  }
}

TEST(StatusCli, ASpoolThatCannotBeListedIsAnErrorNotZero) {
  // A file in the spool folder's place, and a folder the (unprivileged) reader may not list.
  for (bool as_file : {true, false}) {
    SCOPED_TRACE(as_file ? "a file" : "no read access");
    TempDir tmp;
    write_file(tmp / "c.toml", config_text(tmp, kCamera, 7));
    if (as_file) {
      write_file(tmp / "spool", "not a folder");
    } else {
      write_file(tmp / "spool" / "segment_cam1_20250301T101500.mp4.pending", "x");
      fs::permissions(tmp / "spool", fs::perms::owner_write | fs::perms::owner_exec);
    }
    Command cmd;
    cmd.args = {"status", "--config", (tmp / "c.toml").string()};
    if (!as_file) {
      // Run as another account than root, which would list it anyway.
      fs::permissions(tmp.path(), fs::perms::all);
      Command chown;
      chown.program = "chown";
      chown.args = {"-R", "65534:65534", tmp.path().string()};
      ASSERT_EQ(run(chown).status.code, 0);
      cmd.args.insert(cmd.args.begin(), {"-u", "nobody", "--", ombrix_binary().string()});
      cmd.program = "runuser";
    }
    Result r = run(cmd);
    EXPECT_EQ(r.status.code, 1) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_EQ(r.err, "Error: Cannot list the spool folder " + (tmp / "spool").string() + "\n\nCaused by:\n    " +
                         (as_file ? "Not a directory" : "Permission denied") + "\n")
        << r;
  }
}

TEST(JanitorCli, DeletesExactlyWhatIsPastRetention) {
  TempDir tmp;
  write_file(tmp / "c.toml", config_text(tmp, kCamera, 1));
  auto now = file_clock::now();
  auto v = tmp / "video";
  auto s = tmp / "spool";
  make(v / "cam1" / "main" / "seg_old.mp4", now - 48h);
  make(v / "cam1" / "main" / "seg_23h.mp4", now - 23h);
  make(v / "cam1" / "main" / "seg_future.mp4", now + 1h);
  make(s / "a.mp4.uploaded", now - 48h);
  make(s / "b.pending", now - 48h);
  make(s / "c.rejected", now - 48h);
  make(s / "d.UPLOADED", now - 48h);
  make(tmp / "outside" / "keep.mp4", now - 48h);
  fs::create_directory_symlink(tmp / "outside", v / "link");

  Result r = run_ombrix({"janitor", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "Janitor cleanup complete.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(v / "cam1" / "main" / "seg_old.mp4"));
  EXPECT_FALSE(fs::exists(s / "a.mp4.uploaded"));
  for (auto kept : {v / "cam1" / "main", v / "cam1" / "main" / "seg_23h.mp4", v / "cam1" / "main" / "seg_future.mp4",
                    s / "b.pending", s / "c.rejected", s / "d.UPLOADED", tmp / "outside" / "keep.mp4"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // Without a spool folder it still completes; it creates no folder.
  fs::remove_all(s);
  r = run_ombrix({"janitor", "--config", (tmp / "c.toml").string()});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "Janitor cleanup complete.\n");
  EXPECT_FALSE(fs::exists(s));
}

}  // namespace
}  // namespace ombrix::testing
