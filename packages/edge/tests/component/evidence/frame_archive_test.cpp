// Frame archives (docs/design/spool-handover.md): the tar layout read back with
// libarchive, and the window rules of build_sidecar_tarball on real files.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>

#include <date/date.h>

#include "base/log.hpp"
#include "evidence/sampler.hpp"
#include "support/log_match.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

// Holds a tar member's header fields as libarchive reports them, together with its data.
struct Member {
  std::string name;
  std::int64_t size;
  unsigned perm;
  int type;
  std::int64_t uid, gid;
  std::int64_t mtime;
  std::string data;
};

// A failed open is recorded as a test failure, but the loop still runs and simply finds no
// headers. Each member's data is read in full and checked against its header size.
std::vector<Member> read_archive(const fs::path& tar) {
  std::vector<Member> out;
  archive* a = archive_read_new();
  archive_read_support_format_gnutar(a);
  EXPECT_EQ(archive_read_open_filename(a, tar.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Member m{archive_entry_pathname(e), archive_entry_size(e), static_cast<unsigned>(archive_entry_perm(e)),
             static_cast<int>(archive_entry_filetype(e)), archive_entry_uid(e), archive_entry_gid(e),
             archive_entry_mtime(e), {}};
    m.data.resize(static_cast<std::size_t>(m.size));
    EXPECT_EQ(archive_read_data(a, m.data.data(), m.data.size()), m.size);
    out.push_back(std::move(m));
  }
  archive_read_free(a);
  return out;
}

// The sys_seconds value is converted to the file clock so that fs::last_write_time can take it.
void set_mtime(const fs::path& p, sys_seconds t) {
  fs::last_write_time(p, file_clock::from_sys(t));
}

TEST(FrameArchive, GnuTarLayoutReadBack) {
  TempDir tmp;
  const sys_seconds mtime = sys_seconds(date::sys_days{date::year{2025} / 3 / 1}) + hours{14} + seconds{5};
  // The third name is "142307.042_" (11 bytes), plus 90, plus ".jpg" (4), which makes 105 bytes.
  // That forces a GNU long-name record.
  const std::string long_id(90, 'k');  // member name over the 100-byte name field
  const std::vector<std::pair<std::string, std::string>> files = {
      {"142305.042_cam.jpg", std::string(9503, 'a')},
      {"142306.042_cam.jpg", std::string()},
      {"142307.042_" + long_id + ".jpg", std::string(512, 'c')},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, content] : files) {
    write_file(tmp / "day" / name, content);
    set_mtime(tmp / "day" / name, mtime);
    paths.push_back(tmp / "day" / name);
  }
  // The missing path goes in second place. It must be skipped without an error, leaving three
  // members in their listed order.
  paths.insert(paths.begin() + 1, tmp / "day" / "gone.jpg");  // left out silently

  ASSERT_EQ(write_frame_archive(tmp / "out.tar", paths), std::nullopt);
  auto members = read_archive(tmp / "out.tar");
  ASSERT_EQ(members.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(members[i].name, files[i].first);
    EXPECT_EQ(members[i].size, static_cast<std::int64_t>(files[i].second.size()));
    EXPECT_EQ(members[i].data, files[i].second);
    // Every member is expected to be read-only, a regular file, owned by uid and gid 0, and to
    // keep its source mtime.
    EXPECT_EQ(members[i].perm, 0444u);
    EXPECT_EQ(members[i].type, AE_IFREG);
    EXPECT_EQ(members[i].uid, 0);
    EXPECT_EQ(members[i].gid, 0);
    EXPECT_EQ(members[i].mtime, mtime.time_since_epoch().count());
  }

  // Raw layout: header + data padded to 512 per member, a long-name record
  // (header + name block) for the third, two zero blocks, nothing more.
  const std::string raw = read_file(tmp / "out.tar");
  // Trace: the 9503 bytes pad to 19 blocks, or 9728. The empty file takes a header only. The long
  // name adds its header and one name block before the real header and one data block. Two end
  // blocks follow, for 13824 in all.
  EXPECT_EQ(raw.size(), (512 + 9728) + 512 + (512 + 512 + 512 + 512) + 1024);
  // Offset 257 holds the GNU magic, 100 the octal mode field, and 156 the type flag, where '0'
  // means a regular file.
  EXPECT_EQ(raw.substr(257, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(raw.substr(100, 8), std::string("0000444\0", 8));
  EXPECT_EQ(raw[156], '0');
  // The 32-byte owner and group name fields that follow the magic are both zero.
  EXPECT_EQ(raw.substr(265, 64), std::string(64, '\0'));  // no owner or group names
  // The third member starts after the first member's header and data and the second member's bare
  // header.
  const std::size_t third = 512 + 9728 + 512;
  EXPECT_EQ(raw[third + 156], 'L');
  EXPECT_EQ(raw.substr(raw.size() - 1024), std::string(1024, '\0'));
}

TEST(FrameArchive, EmptyListIsTwoZeroBlocks) {
  TempDir tmp;
  ASSERT_EQ(write_frame_archive(tmp / "out.tar", {tmp / "gone.jpg"}), std::nullopt);
  EXPECT_EQ(read_file(tmp / "out.tar"), std::string(1024, '\0'));
  // With an empty list but a folder that does not exist, the call returns an error value instead
  // of nullopt.
  EXPECT_TRUE(write_frame_archive(tmp / "missing" / "out.tar", {}).has_value());
}

// Every notice covers [start, start+30s). Each frame file is named by its capture time in
// nanoseconds, and its content records the offset's tick count, so members can be told apart by
// their data.
class SidecarTest : public ::testing::Test {
 protected:
  const sys_seconds start = sys_seconds(date::sys_days{date::year{2025} / 3 / 1}) + hours{10} + minutes{15};
  TempDir tmp;
  fs::path spool = tmp / "spool";
  log::ScopedCapture logs;

  void SetUp() override { fs::create_directories(spool); }

  FinishedSegment notice() const {
    return {"cam_1", "20250301T101500", tmp / "video/cam_1/sub/seg_20250301T101500.mp4", start, 30'000, 100,
            StreamKind::Sub};
  }
  SampledFrame frame(system_clock::duration offset) {
    auto t = system_clock::time_point(start) + offset;
    // Naming by nanoseconds gives each distinct capture time a distinct file.
    fs::path p = tmp / "frames" / (std::to_string(duration_cast<nanoseconds>(t.time_since_epoch()).count()) + ".jpg");
    write_file(p, "jpeg@" + std::to_string(offset.count()));
    return {p, t};
  }
  fs::path archive_path() const { return spool / "frames_cam_1_20250301T101500.tar.pending"; }
  // Names are sorted so that folder listings can be compared as whole vectors.
  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SidecarTest, WindowIncludesStartExcludesEnd) {
  // -1ns lies before the window and 0 is its first instant. 29.999999999s is its last nanosecond,
  // while 30s and 31s fall after it.
  std::vector<SampledFrame> buffer = {frame(-1ns), frame(0ns), frame(29'999'999'999ns), frame(30s), frame(31s)};
  const auto before = buffer[0].path;
  const auto in = std::vector<fs::path>{buffer[1].path, buffer[2].path};
  const auto after = std::vector<fs::path>{buffer[3].path, buffer[4].path};

  build_sidecar_tarball("cam_1", spool, notice(), buffer);

  auto members = read_archive(archive_path());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].name, in[0].filename());
  EXPECT_EQ(members[1].name, in[1].filename());
  // The frame before the window is deleted. The packed frames are deleted too.
  EXPECT_FALSE(fs::exists(before));
  EXPECT_FALSE(fs::exists(in[0]));
  EXPECT_FALSE(fs::exists(in[1]));
  // Only the frames after the window stay, both in the buffer and on disk.
  ASSERT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer[0].path, after[0]);
  EXPECT_EQ(buffer[1].path, after[1]);
  EXPECT_TRUE(fs::exists(after[0]) && fs::exists(after[1]));

  auto info = logs.find("Created sidecar tarball");
  ASSERT_EQ(info.size(), 1u);
  testing::expect_event(info[0], log::Level::Info, "ombrix::sampler",
                        {{"camera_id", "cam_1"},
                         {"segment_id", "20250301T101500"},
                         {"frames", "2"},
                         {"tarball", archive_path().string()}});
  // The spool holds only the finished archive: no temporary file is left.
  EXPECT_EQ(names_in(spool), std::vector<std::string>{archive_path().filename().string()});
}

TEST_F(SidecarTest, NoFramesInWindowSkipsTheArchive) {
  struct Case {
    const char* what;
    std::vector<system_clock::duration> offsets;
    // kept is the number of frames at or after the window's start.
    std::size_t kept;
  };
  const Case cases[] = {
      {"empty buffer", {}, 0},
      {"window after every frame", {-20s, -10s}, 0},
      {"window before every frame", {30s, 40s}, 2},
      {"frames on both sides", {-1s, 30s}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the sink makes each case count its own warning only.
    logs.sink().clear();
    std::vector<SampledFrame> buffer;
    for (auto o : c.offsets) buffer.push_back(frame(o));
    auto all = buffer;
    build_sidecar_tarball("cam_1", spool, notice(), buffer);
    EXPECT_EQ(buffer.size(), c.kept);
    for (const auto& f : all) {
      // Since no frame falls inside the window, a file survives exactly when it was captured at or
      // after start.
      EXPECT_EQ(fs::exists(f.path), f.captured_at >= system_clock::time_point(start)) << f.path;
    }
    auto warn = logs.find("Segment closed with no frames in window; sidecar skipped");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(*warn[0].field("camera_id"), "cam_1");
    EXPECT_EQ(*warn[0].field("segment_id"), "20250301T101500");
    EXPECT_TRUE(names_in(spool).empty());
  }
}

TEST_F(SidecarTest, MissingFrameIsLeftOutButCounted) {
  std::vector<SampledFrame> buffer = {frame(1s), frame(2s), frame(3s)};
  // The second frame disappears after it was buffered, before the archive is built.
  fs::remove(buffer[1].path);
  build_sidecar_tarball("cam_1", spool, notice(), buffer);
  auto members = read_archive(archive_path());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].data, "jpeg@1000000000");
  EXPECT_EQ(members[1].data, "jpeg@3000000000");
  auto info = logs.find("Created sidecar tarball");
  ASSERT_EQ(info.size(), 1u);
  // The frames field counts the three frames in the window, not the two members actually written.
  EXPECT_EQ(*info[0].field("frames"), "3");
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(names_in(tmp / "frames").empty());
}

// A clock that stepped back names a segment again while its first archive
// waits: neither replaces the other.
TEST_F(SidecarTest, AnArchiveNameTakenGetsTheNextFreeSecond) {
  // A 100000-byte file takes the expected name first, so any overwrite would show up in its size.
  write_file(archive_path(), std::string(100'000, 'x'));
  std::vector<SampledFrame> buffer = {frame(1s)};
  build_sidecar_tarball("cam_1", spool, notice(), buffer);
  const fs::path next = spool / "frames_cam_1_20250301T101501.tar.pending";
  ASSERT_EQ(read_archive(next).size(), 1u);
  // One 15-byte member needs a header and one data block, plus the two end blocks: 2048 bytes.
  EXPECT_EQ(fs::file_size(next), 512u + 512u + 1024u);
  EXPECT_EQ(fs::file_size(archive_path()), 100'000u);
  EXPECT_EQ(names_in(spool), (std::vector<std::string>{archive_path().filename().string(), next.filename().string()}));
  auto made = logs.find("Created sidecar tarball");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(*made[0].field("tarball"), next.string());
}

TEST_F(SidecarTest, FailureLogsAndKeepsTheFrameFiles) {
  // A spool folder that cannot be made again.
  fs::remove_all(spool);
  write_file(spool, "a file where the spool folder was");
  std::vector<SampledFrame> buffer = {frame(-1s), frame(1s), frame(2s), frame(40s)};
  auto all = buffer;
  build_sidecar_tarball("cam_1", spool, notice(), buffer);
  auto err = logs.find("Failed to create sidecar tarball");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, log::Level::Error);
  EXPECT_EQ(*err[0].field("camera_id"), "cam_1");
  // The error text names the spool folder that could not be made.
  EXPECT_NE(err[0].field("error")->find("the spool folder " + spool.string() + " cannot be created: "), std::string::npos)
      << *err[0].field("error");
  EXPECT_TRUE(logs.find("Created sidecar tarball").empty());
  // Older frames deleted; packed ones forgotten but left on disk; later ones kept.
  EXPECT_FALSE(fs::exists(all[0].path));
  EXPECT_TRUE(fs::exists(all[1].path) && fs::exists(all[2].path));
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer[0].path, all[3].path);
  EXPECT_EQ(read_file(spool), "a file where the spool folder was");
}

TEST_F(SidecarTest, FailureLeavesNoPendingOrPartialArchive) {
  // The temporary name is taken by a folder: the archive cannot be written.
  fs::path partial = archive_path();
  partial += ".partial";
  // A folder stands at the temporary archive name, so writing the archive there fails.
  write_file(partial / "x", "");
  std::vector<SampledFrame> buffer = {frame(1s)};
  build_sidecar_tarball("cam_1", spool, notice(), buffer);
  EXPECT_EQ(logs.find("Failed to create sidecar tarball").size(), 1u);
  // After the failure the spool holds only that folder: no pending archive was made.
  EXPECT_EQ(names_in(spool), std::vector<std::string>{partial.filename().string()});
  EXPECT_TRUE(fs::is_directory(partial));
}

}  // namespace
}  // namespace ombrix
