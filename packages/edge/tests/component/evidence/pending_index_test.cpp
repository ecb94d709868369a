// The pending index (docs/design/pending-index.md) on a real folder with the
// real folder watch: what it holds after arrivals, renames, deletions, time
// changes, lost events and a replaced folder, and what it cleans at start.
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "evidence/pending_index.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::TempDir;
using testing::wait_until;
using testing::write_file;

void make(const fs::path& p, system_clock::time_point t) {
  write_file(p, "x");
  fs::last_write_time(p, file_clock::from_sys(t));
}

platform::FileTime ft(system_clock::time_point t) { return platform::to_file_time(t); }

TEST(PendingIndex, FollowsArrivalsRenamesDeletionsAndTimeChanges) {
  TempDir tmp;
  auto spool = tmp / "spool";
  auto now = system_clock::now();
  make(spool / "a.mp4.pending", now - 300s);
  make(spool / "b.mp4.uploaded", now - 900s);
  make(spool / "heartbeat-last.json", now - 900s);
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  EXPECT_EQ(index.summary().count, 1u);
  EXPECT_EQ(index.oldest()->name, "a.mp4.pending");

  make(spool / "c.tar.pending", now - 600s);                       // arrives
  EXPECT_EQ(index.oldest()->name, "c.tar.pending");
  fs::last_write_time(spool / "c.tar.pending", file_clock::from_sys(now - 60s));  // its time changes
  EXPECT_EQ(index.oldest()->name, "a.mp4.pending");
  fs::rename(spool / "a.mp4.pending", spool / "a.mp4.uploaded");  // delivered: renamed out
  EXPECT_EQ(index.oldest()->name, "c.tar.pending");
  fs::rename(spool / "b.mp4.uploaded", spool / "b.mp4.pending");  // renamed in
  PendingSummary s = index.summary();
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.oldest, ft(now - 900s));
  fs::remove(spool / "b.mp4.pending");
  fs::remove(spool / "c.tar.pending");
  EXPECT_FALSE(index.oldest().has_value());
  EXPECT_EQ(index.summary().count, 0u);
  EXPECT_EQ(index.listings(), 1u);  // all of it from the watch

  // A name skipped stays out while it is there, and is indexed anew once it
  // has gone and come back.
  make(spool / "d.pending", now - 10s);
  index.skip("d.pending");
  EXPECT_FALSE(index.oldest().has_value());
  fs::last_write_time(spool / "d.pending", file_clock::from_sys(now - 20s));
  EXPECT_FALSE(index.oldest().has_value());
  fs::remove(spool / "d.pending");
  make(spool / "d.pending", now - 10s);
  ASSERT_TRUE(index.oldest().has_value());
  EXPECT_EQ(index.oldest()->name, "d.pending");
}

TEST(PendingIndex, LostEventsAndAReplacedFolderAreListedAgain) {
  TempDir tmp;
  auto spool = tmp / "spool";
  fs::create_directories(spool);
  // Nobody takes the events for a while: the watch drops them for one Overflow.
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  auto now = system_clock::now();
  constexpr int kFiles = 9000;
  for (int i = 0; i < kFiles; ++i) write_file(spool / fmt::format("s_{:05}.pending", i), "");
  fs::last_write_time(spool / "s_04321.pending", file_clock::from_sys(now - 1h));
  (void)index.summary();  // takes the Overflow
  ASSERT_TRUE(wait_until([&] { return index.listings() >= 2 && index.summary().count == kFiles; }));
  EXPECT_EQ(index.oldest()->name, "s_04321.pending");

  // The folder is replaced: watched again and listed as it is now.
  fs::remove_all(spool);
  make(spool / "new.pending", now - 5s);
  ASSERT_TRUE(wait_until([&] { return index.summary().count == 1; }));
  EXPECT_EQ(index.oldest()->name, "new.pending");
  make(spool / "newer.pending", now - 50s);
  EXPECT_EQ(index.oldest()->name, "newer.pending");
}

TEST(PendingIndex, StalePartialFilesAreRemovedAtStart) {
  TempDir tmp;
  auto spool = tmp / "spool";
  auto now = system_clock::now();
  make(spool / "segment_c_20261215T070000.mp4.pending.partial", now - 60s);  // a copy that was killed
  make(spool / "frames_c_20261215T070000.tar.pending.partial", now - 3600s);  // an archive that was killed
  make(spool / "txns_20261215T070000.json.pending.partial", now + 60s);     // written after the start
  fs::create_directories(spool / "folder.partial");
  log::ScopedCapture cap;
  PendingIndex index(spool);
  ASSERT_TRUE(index.wait_ready(5s));
  EXPECT_FALSE(fs::exists(spool / "segment_c_20261215T070000.mp4.pending.partial"));
  EXPECT_FALSE(fs::exists(spool / "frames_c_20261215T070000.tar.pending.partial"));
  EXPECT_TRUE(fs::exists(spool / "txns_20261215T070000.json.pending.partial"));
  EXPECT_TRUE(fs::exists(spool / "folder.partial"));
  auto removed = cap.find("Removed partial spool files left by an interrupted write");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(*removed[0].field("removed"), "2");
  EXPECT_EQ(index.summary().count, 0u);
}

TEST(PendingIndex, OneIndexPerFolderIsShared) {
  TempDir tmp;
  auto a = PendingIndex::shared_for(tmp / "spool");
  auto b = PendingIndex::shared_for(tmp / "spool" / ".");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(PendingIndex::shared_for(tmp / "other").get(), a.get());
}

}  // namespace
}  // namespace ombrix
