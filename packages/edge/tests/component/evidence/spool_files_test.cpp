// Spool hand-over (docs/design/spool-handover.md): a pending name appears only
// with its whole content; failures leave neither the name nor a temporary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "evidence/spool.hpp"
#include "support/tempdir.hpp"
#include "support/tmpfs.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::write_file;

std::vector<std::string> spool_names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder on another volume than the temporary folder (the shared-memory tmpfs).
class OtherVolumeDir {
 public:
  OtherVolumeDir() {
    std::string pattern = "/dev/shm/ombrix-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp in /dev/shm failed");
    path_ = pattern;
  }
  ~OtherVolumeDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every write below uses NextFreeSecond. A taken stamp moves forward one second at a time until no
// file with that stem is there, whatever its state suffix. Traced here: 101512 is taken, so the
// second write gets 101513. After the rename, 101512 is .uploaded, 101513 is .pending and 101514
// is .rejected, so the third request for 101512 passes all three and lands on 101515.
TEST(WriteSpoolFile, ATakenStampGetsTheNextFreeSecondAndOnlyTheSnapshotIsReplaced) {
  TempDir spool;
  // Two exports in one second, then the name come round again after a step
  // back of the clock while the first is delivered and a later second parked.
  const std::string name = "txns_20250301T101512.json.pending";
  // Receives the name the file was actually written under, which differs from the requested one
  // whenever the stamp had to move.
  std::string placed;
  EXPECT_EQ(write_spool_file(spool.path(), name, std::string_view("{\"a\":1}"), SpoolPlacement::NextFreeSecond,
                             &placed),
            std::nullopt);
  EXPECT_EQ(placed, name);
  EXPECT_EQ(write_spool_file(spool.path(), name, std::string_view("{}"), SpoolPlacement::NextFreeSecond, &placed),
            std::nullopt);
  EXPECT_EQ(placed, "txns_20250301T101513.json.pending");
  // A delivered name still holds its second: the next request for 101512 must not reuse it.
  fs::rename(spool / name, spool / "txns_20250301T101512.json.uploaded");
  write_file(spool / "txns_20250301T101514.json.rejected", "parked");
  EXPECT_EQ(write_spool_file(spool.path(), name, std::string_view("[]"), SpoolPlacement::NextFreeSecond, &placed),
            std::nullopt);
  EXPECT_EQ(placed, "txns_20250301T101515.json.pending");
  EXPECT_EQ(read_file(spool / "txns_20250301T101512.json.uploaded"), "{\"a\":1}");
  EXPECT_EQ(read_file(spool / "txns_20250301T101513.json.pending"), "{}");
  EXPECT_EQ(read_file(spool / "txns_20250301T101515.json.pending"), "[]");

  // A frame archive's stamp is its segment's (the last stamp of the name).
  write_file(spool / "frames_x_20240101T000000_20250301T235959.tar.pending", "old");
  // Only the last stamp moves, and the step carries across midnight: 20250301T235959 becomes
  // 20250302T000000, while the first stamp stays as it was.
  EXPECT_EQ(write_spool_file(spool.path(), "frames_x_20240101T000000_20250301T235959.tar.pending",
                             std::string_view("new"), SpoolPlacement::NextFreeSecond, &placed),
            std::nullopt);
  EXPECT_EQ(placed, "frames_x_20240101T000000_20250302T000000.tar.pending");
  EXPECT_EQ(read_file(spool / "frames_x_20240101T000000_20250301T235959.tar.pending"), "old");

  // The heartbeat's copy is the one name rewritten in place.
  for (std::string_view content : {"1", "2"}) {
    // With Replace the existing file is overwritten under the same name rather than moved to a
    // free second, so two writes leave one file holding "2".
    EXPECT_EQ(write_spool_file(spool.path(), heartbeat_snapshot_name, content, SpoolPlacement::Replace), std::nullopt);
  }
  EXPECT_EQ(read_file(spool / heartbeat_snapshot_name), "2");
  // The sorted listing shows that no .partial temporary remains, every earlier file is untouched,
  // and the heartbeat snapshot is the only name that was rewritten.
  EXPECT_EQ(spool_names_in(spool.path()),
            (std::vector<std::string>{"frames_x_20240101T000000_20250301T235959.tar.pending",
                                      "frames_x_20240101T000000_20250302T000000.tar.pending", "heartbeat-last.json",
                                      "txns_20250301T101512.json.uploaded", "txns_20250301T101513.json.pending",
                                      "txns_20250301T101514.json.rejected", "txns_20250301T101515.json.pending"}));
}

// The callback overload hands the writer a temporary path; a returned string is taken as the
// failure and is passed back unchanged to the caller.
TEST(WriteSpoolFile, FailuresLeaveNoFinalNameAndNoTemporary) {
  TempDir spool;
  // The writer fails after writing part of the content.
  auto failure = write_spool_file(spool.path(), "frames_c_20250301T101500.tar.pending",
                                  [](const fs::path& partial) -> std::optional<std::string> {
                                    // The temporary is the final name plus ".partial", so a reader
                                    // watching for ".pending" names cannot match it.
                                    EXPECT_EQ(partial.filename(), "frames_c_20250301T101500.tar.pending.partial");
                                    write_file(partial, "half");
                                    return "disk full";
                                  });
  EXPECT_EQ(failure, "disk full");
  // The half-written temporary is removed on failure, leaving the folder empty.
  EXPECT_TRUE(spool_names_in(spool.path()).empty());

  // The final name is taken and has no stamp to move on.
  write_file(spool / "plain.pending" / "x", "");
  // plain.pending is a directory here (write_file made it as the parent of x). The name has no
  // stamp to advance, so the write fails with this text instead of replacing it.
  failure = write_spool_file(spool.path(), "plain.pending", std::string_view("data"));
  EXPECT_EQ(failure, "no free name for plain.pending in the spool folder");
  EXPECT_EQ(spool_names_in(spool.path()), std::vector<std::string>{"plain.pending"});
  fs::remove_all(spool / "plain.pending");

  // The spool folder cannot be made (a file holds its place): named in the failure.
  write_file(spool / "blocked", "");
  failure = write_spool_file(spool / "blocked" / "spool", "txns_20250301T101512.json.pending", std::string_view("{}"));
  // The system's text for the failed directory creation is appended after the folder path; "Not a
  // directory" comes from the file standing where a parent folder should be.
  EXPECT_EQ(failure, "the spool folder " + (spool / "blocked" / "spool").string() + " cannot be created: Not a directory");
  auto linked = link_or_copy_into_spool(spool / "blocked", spool / "blocked" / "spool", "segment_c_20250301T101500.mp4.pending");
  // spooled is an optional, so false here means no outcome was set; the failure is carried in
  // error, with the same text write_spool_file gave.
  EXPECT_FALSE(linked.spooled);
  EXPECT_EQ(linked.error, *failure);
}

TEST(WriteSpoolFile, ASpoolFolderThatIsGoneIsMadeAgain) {
  TempDir tmp;
  write_file(tmp / "seg.mp4", "video");
  EXPECT_EQ(write_spool_file(tmp / "spool", "txns_20250301T101512.json.pending", std::string_view("{}")), std::nullopt);
  EXPECT_EQ(read_file(tmp / "spool" / "txns_20250301T101512.json.pending"), "{}");
  fs::remove_all(tmp / "spool");
  // link_or_copy_into_spool also recreates a missing spool folder before linking, as
  // write_spool_file did above.
  auto linked = link_or_copy_into_spool(tmp / "seg.mp4", tmp / "spool", "segment_c_20250301T101500.mp4.pending");
  EXPECT_EQ(linked.spooled, Spooled::Linked) << linked.error;
}

TEST(WriteSpoolFile, PollingReaderNeverSeesAShortFile) {
  TempDir spool;
  const std::string name = "segment_c_20250301T101500.mp4.pending";
  // 50 MiB (50 << 20 bytes) makes the write slow enough for the reader thread to poll many times
  // while it runs.
  const std::string content(50 << 20, 'v');
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::atomic<int> short_seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::error_code ec;
      // A failed file_size means the name is not there yet, which is allowed; only a name present
      // with fewer or more bytes than the full content counts as a short read.
      auto size = fs::file_size(spool / name, ec);
      if (!ec && size != content.size()) ++short_seen;
      ++looks;
    }
  });
  EXPECT_EQ(write_spool_file(spool.path(), name, std::string_view(content)), std::nullopt);
  done = true;
  reader.join();
  EXPECT_EQ(short_seen.load(), 0);
  // More than one look shows the reader actually ran during the write, so a zero short_seen count
  // is meaningful.
  EXPECT_GT(looks.load(), 1);
  EXPECT_EQ(fs::file_size(spool / name), content.size());
}

TEST(LinkOrCopyIntoSpool, LinksOnTheSameVolume) {
  TempDir tmp;
  write_file(tmp / "video/sub/seg_20250301T101500.mp4", "mp4 bytes");
  fs::create_directories(tmp / "spool");
  const std::string name = "segment_c_20250301T101500.mp4.pending";
  // The source and the spool are in the same TempDir, so a hard link is possible; the link count
  // of 2 below proves no copy was made.
  SpoolOutcome out = link_or_copy_into_spool(tmp / "video/sub/seg_20250301T101500.mp4", tmp / "spool", name);
  EXPECT_EQ(out.spooled, Spooled::Linked);
  EXPECT_TRUE(fs::equivalent(tmp / "spool" / name, tmp / "video/sub/seg_20250301T101500.mp4"));
  EXPECT_EQ(fs::hard_link_count(tmp / "spool" / name), 2u);

  // Present already: left as it is, even when the segment differs.
  write_file(tmp / "video/sub/seg_20250301T101530.mp4", "new");
  // An existing pending name is kept even though the new segment's bytes differ; nothing is
  // overwritten.
  out = link_or_copy_into_spool(tmp / "video/sub/seg_20250301T101530.mp4", tmp / "spool", name);
  EXPECT_EQ(out.spooled, Spooled::AlreadyThere);
  EXPECT_EQ(read_file(tmp / "spool" / name), "mp4 bytes");
}

TEST(LinkOrCopyIntoSpool, ASegmentWhoseDeliveredNameIsThereIsNotLinkedAgain) {
  // A re-announced segment: its uploaded or parked name is there, on this very
  // segment (a link, or a copy with its bytes), so a second pending link would
  // only be sent again. A delivered name on other content (the clock stepped
  // back, a restored spool) is another recording's: this one is spooled.
  struct Case {
    // Each entry is a suffix state, a colon, then how that file is made: a hard link to the
    // segment, a copy of its bytes, different bytes, bytes of the same length, or a directory.
    std::vector<std::string> present;  // "<state>:<link|copy|other|same size|folder>" already in the spool
    // An empty optional would mean failure; every case here expects an outcome and an empty error.
    std::optional<Spooled> outcome;
    bool pending_after;
  };
  const std::vector<Case> cases = {
      {{}, Spooled::Linked, true},
      {{"pending:other"}, Spooled::AlreadyThere, true},
      {{"uploaded:link"}, Spooled::Delivered, false},
      {{"uploaded:copy"}, Spooled::Delivered, false},
      {{"rejected:copy"}, Spooled::Delivered, false},
      {{"uploaded:link", "rejected:other"}, Spooled::Delivered, false},
      {{"rejected:other"}, Spooled::Linked, true},
      {{"uploaded:other"}, Spooled::Linked, true},
      {{"uploaded:same size"}, Spooled::Linked, true},
      {{"uploaded:folder"}, Spooled::Linked, true},
      {{"uploaded:other", "rejected:other"}, Spooled::Linked, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    SCOPED_TRACE(::testing::PrintToString(c.present));
    const fs::path segment = tmp / "video/sub/seg_20250301T101500.mp4";
    write_file(segment, "mp4 bytes");
    fs::create_directories(tmp / "spool");
    const std::string stem = "segment_c_20250301T101500.mp4.";
    for (const auto& entry : c.present) {
      const std::string state = entry.substr(0, entry.find(':')), how = entry.substr(entry.find(':') + 1);
      const fs::path at = tmp / "spool" / (stem + state);
      if (how == "link") fs::create_hard_link(segment, at);
      if (how == "copy") write_file(at, "mp4 bytes");
      if (how == "other") write_file(at, "other");
      // Same length but one byte different, so a match on size alone is not enough to count as
      // this segment: the case expects Linked.
      if (how == "same size") write_file(at, "mp4 bytez");
      if (how == "folder") fs::create_directories(at);
    }
    SpoolOutcome out = link_or_copy_into_spool(segment, tmp / "spool", stem + "pending");
    EXPECT_EQ(out.spooled, c.outcome);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(fs::exists(tmp / "spool" / (stem + "pending")), c.pending_after);
    // Only Linked adds a name to the spool; Delivered and AlreadyThere leave the file count as it
    // was set up.
    EXPECT_EQ(spool_names_in(tmp / "spool").size(), c.present.size() + (c.outcome == Spooled::Linked ? 1 : 0));
  }
}

TEST(LinkOrCopyIntoSpool, ACopyOntoAFullVolumeFailsWithTheSystemsText) {
  // A 1 MiB tmpfs cannot hold the 3 MiB segment, and since it is a separate mount the segment must
  // be copied there, not linked.
  testing::TmpfsMount volume(1 << 20);
  ASSERT_TRUE(volume.mounted());
  TempDir video;
  write_file(video / "seg.mp4", std::string(3 << 20, 's'));
  SpoolOutcome out = link_or_copy_into_spool(video / "seg.mp4", volume.path(), "segment_c_20250301T101500.mp4.pending");
  EXPECT_EQ(out.spooled, std::nullopt);
  EXPECT_EQ(out.error, "No space left on device");
  // The failed copy leaves no partial file and no pending name on the full volume.
  EXPECT_TRUE(spool_names_in(volume.path()).empty());
}

TEST(LinkOrCopyIntoSpool, CopiesAcrossVolumes) {
  TempDir video;
  OtherVolumeDir spool;
  const std::string content(3 << 20, 's');
  write_file(video / "seg.mp4", content);
  const std::string name = "segment_c_20250301T101500.mp4.pending";
  SpoolOutcome out = link_or_copy_into_spool(video / "seg.mp4", spool.path(), name);
  EXPECT_EQ(out.spooled, Spooled::Copied);
  EXPECT_EQ(read_file(spool.path() / name), content);
  // Not equivalent means a real copy was made, not a link across the mount.
  EXPECT_FALSE(fs::equivalent(spool.path() / name, video / "seg.mp4"));
  EXPECT_EQ(spool_names_in(spool.path()), std::vector<std::string>{name});

  // Delivered, then announced again: the copy's bytes show it is this segment.
  const std::string uploaded = "segment_c_20250301T101500.mp4.uploaded";
  fs::rename(spool.path() / name, spool.path() / uploaded);
  // After delivery the uploaded copy's bytes match the segment, so it is recognised as this same
  // segment and no new pending name is created.
  EXPECT_EQ(link_or_copy_into_spool(video / "seg.mp4", spool.path(), name).spooled, Spooled::Delivered);
  EXPECT_EQ(spool_names_in(spool.path()), std::vector<std::string>{uploaded});
}

TEST(LinkOrCopyIntoSpool, VanishedSegmentFailsWithTheCopyError) {
  TempDir tmp;
  fs::create_directories(tmp / "spool");
  // The source does not exist, so the copy fails and its system text is reported as the error.
  SpoolOutcome out = link_or_copy_into_spool(tmp / "gone.mp4", tmp / "spool", "segment_c_20250301T101500.mp4.pending");
  EXPECT_EQ(out.spooled, std::nullopt);
  EXPECT_EQ(out.error, "No such file or directory");
  EXPECT_TRUE(spool_names_in(tmp / "spool").empty());
}

}  // namespace
}  // namespace ombrix
