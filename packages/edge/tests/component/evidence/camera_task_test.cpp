// Segment spooler (docs/design/spool-handover.md): each notice is spooled,
// offered to the manifest and handed to the sampler, one at a time.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>

#include "base/log.hpp"
#include "evidence/camera_task.hpp"
#include "runtime/queue.hpp"
#include "runtime/wake.hpp"
#include "support/log_match.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using ombrix::testing::read_file;
using ombrix::testing::TempDir;
using ombrix::testing::wait_until;
using ombrix::testing::write_file;
using namespace std::chrono_literals;
using Rx = runtime::Receiver<FinishedSegment>;
using Tx = runtime::Sender<FinishedSegment>;

FinishedSegment sub_segment(const fs::path& video, const std::string& stem) {
  FinishedSegment s;
  s.camera_id = "cam_1";
  s.segment_id = stem;
  s.path = video / "cam_1/sub" / ("seg_" + stem + ".mp4");
  s.start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  s.dur_ms = 30'000;
  s.stream = StreamKind::Sub;
  return s;
}

// spool_segment returns true for a fresh link, for a repeat and for a segment already delivered.
// It returns false when the source is missing or the camera id cannot form a spool name, and each
// outcome has its own log message and level.
TEST(SpoolSegment, LogsEachOutcome) {
  TempDir tmp;
  const fs::path spool = tmp / "spool";
  fs::create_directories(spool);
  log::ScopedCapture logs;

  FinishedSegment seg = sub_segment(tmp / "video", "20250301T101500");
  write_file(seg.path, "segment");
  EXPECT_TRUE(spool_segment(spool, seg));
  const fs::path pending = spool / "segment_cam_1_20250301T101500.mp4.pending";
  // fs::equivalent holds only when both names reach the same file, so the spool entry is a hard
  // link to the recording, not a copy.
  EXPECT_TRUE(fs::equivalent(pending, seg.path));
  // Again: already there, reported as queued.
  EXPECT_TRUE(spool_segment(spool, seg));
  auto queued = logs.find("Segment queued for upload");
  // The fresh link and the repeat both log the same Debug event, with the pending path in the
  // spooled field.
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& e : queued) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "ombrix");
    EXPECT_EQ(*e.field("spooled"), pending.string());
  }

  // gone's file is never written, so spooling it fails for lack of a source. bad_id's file does
  // exist, but its camera id carries a path part.
  FinishedSegment gone = sub_segment(tmp / "video", "20250301T101530");
  FinishedSegment bad_id = sub_segment(tmp / "video", "20250301T101600");
  bad_id.camera_id = "../cam";
  write_file(bad_id.path, "segment");
  EXPECT_FALSE(spool_segment(spool, gone));
  EXPECT_FALSE(spool_segment(spool, bad_id));
  // A later try may take the first; no spool name can ever hold the second.
  auto retried = logs.find("Could not queue segment for upload; it will be tried again");
  ASSERT_EQ(retried.size(), 1u);
  testing::expect_event(retried[0], log::Level::Warn, "ombrix",
                        {{"camera_id", "cam_1"}, {"segment_id", "20250301T101530"}, {"error", "No such file or directory"}});
  auto local = logs.find("Could not queue segment for upload; it stays local only");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].level, log::Level::Error);
  EXPECT_EQ(*local[0].field("segment_id"), "20250301T101600");
  // After both failures the spool still holds only the first pending link, so a failed call leaves
  // no entry behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(spool), fs::directory_iterator()), 1);
  // A name built from the bad id must not appear in the folder above the spool.
  EXPECT_FALSE(fs::exists(tmp / "segment_.._cam_20250301T101600.mp4.pending"));

  // Delivered already: not linked in again.
  FinishedSegment sent = sub_segment(tmp / "video", "20250301T101700");
  write_file(sent.path, "segment");
  // A link with the .uploaded suffix marks the segment as delivered. spool_segment counts that as
  // success and adds no .pending link.
  fs::create_hard_link(sent.path, spool / "segment_cam_1_20250301T101700.mp4.uploaded");
  EXPECT_TRUE(spool_segment(spool, sent));
  EXPECT_FALSE(fs::exists(spool / "segment_cam_1_20250301T101700.mp4.pending"));
  auto delivered = logs.find("Segment delivered already; not queued again");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(*delivered[0].field("segment_id"), "20250301T101700");
}


// Takes only what is queued right now: try_recv yields an empty optional as soon as nothing is
// ready, so this never waits.
std::vector<FinishedSegment> drain(Rx& rx) {
  std::vector<FinishedSegment> out;
  while (auto n = rx.try_recv()) out.push_back(std::move(*n));
  return out;
}

// Everything until the queue has closed: the manifest copies travel through a
// hand-over task of their own, which may still be at work when the spooler ends.
template <typename Rx>
std::vector<FinishedSegment> drain_to_end(Rx& rx) {
  std::vector<FinishedSegment> out;
  // ended() is checked only after the queue is emptied, so items sent just before the close are
  // still collected.
  testing::wait_until([&] {
    while (auto n = rx.try_recv()) out.push_back(std::move(*n));
    return rx.ended();
  });
  return out;
}

// Reduces notices to their ids, in order, so whole sequences compare with one EXPECT_EQ.
std::vector<std::string> ids(const std::vector<FinishedSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.segment_id);
  return out;
}

// Lists the member paths of a GNU tar in archive order. If the file cannot be opened the list is
// empty, and archive_read_free releases the reader either way.
std::vector<std::string> member_names(const fs::path& tar) {
  std::vector<std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_gnutar(a);
  if (archive_read_open_filename(a, tar.c_str(), 10240) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) out.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return out;
}

// Each test gets a fresh temporary tree, a log capture and a wake signal on the runtime's workers.
// SetUp makes only the spool folder.
class SpoolerTest : public ombrix::testing::RuntimeTest {
 protected:
  TempDir tmp;
  fs::path video = tmp / "video";
  fs::path spool = tmp / "spool";
  log::ScopedCapture logs;
  std::shared_ptr<runtime::WakeSignal> wake = std::make_shared<runtime::WakeSignal>(workers());

  void SetUp() override { fs::create_directories(spool); }

  // The stem is "1015" followed by 10+i: i=0 gives ...101510 and i=17 gives ...101527, two digits
  // for each i used here. Passing on_disk=false rebuilds the same id without touching the file,
  // which is how tests get paths for a notice already sent.
  FinishedSegment segment(int i, bool on_disk = true) {
    FinishedSegment s = sub_segment(video, "20250301T1015" + std::to_string(10 + i));
    if (on_disk) write_file(s.path, "segment " + std::to_string(i));
    return s;
  }
  // This is the spool name expected for a cam_1 notice, the same form that spool_segment produced
  // in LogsEachOutcome.
  fs::path pending(const FinishedSegment& s) const {
    return spool / ("segment_cam_1_" + s.segment_id + ".mp4.pending");
  }
};

// Of the three notices, 0 is on disk, 1 has no file, and 2 already has a pending entry with other
// content. All three must still be offered and handed over in order.
TEST_F(SpoolerTest, SpoolsOffersAndPassesOnEveryNoticeInOrder) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  std::vector<FinishedSegment> sent = {segment(0), segment(1, false), segment(2)};
  write_file(pending(sent[2]), "from an earlier run");
  for (const auto& s : sent) ASSERT_EQ(camera_tx.try_send(s), runtime::TrySend::Ok);
  // Dropping the only sender ends the camera queue once its three items are taken, which is what
  // lets the spooler finish.
  camera_tx.reset();

  auto handle = spawn("spooler", queue_segment_for_upload(spool, std::move(camera_rx), std::move(manifest_tx),
                                                          std::move(sampler_tx), wake));
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  // The wake signal is expected to be left raised after the spooler's run.
  EXPECT_TRUE(wake->pending());

  auto offered = drain_to_end(manifest_rx);
  auto handed = drain(sampler_rx);
  EXPECT_EQ(ids(offered), ids(sent));
  EXPECT_EQ(ids(handed), ids(sent));
  ASSERT_EQ(offered.size(), 3u);
  // The notice whose spooling failed is still offered unchanged, path and duration included.
  EXPECT_EQ(offered[1].path, sent[1].path);
  EXPECT_EQ(offered[1].dur_ms, sent[1].dur_ms);
  // The sampler queue ends with the spooler, since the spooler held its only sender.
  EXPECT_TRUE(sampler_rx.ended());

  EXPECT_TRUE(fs::equivalent(pending(sent[0]), sent[0].path));
  EXPECT_FALSE(fs::exists(pending(sent[1])));
  // The earlier pending file keeps its content, yet it still counts as queued: two queued logs,
  // for notices 0 and 2.
  EXPECT_EQ(read_file(pending(sent[2])), "from an earlier run");
  EXPECT_EQ(logs.find("Segment queued for upload").size(), 2u);
  EXPECT_EQ(logs.find("Could not queue segment for upload; it will be tried again").size(), 1u);
}

TEST_F(SpoolerTest, WaitsForTheSamplerAndTakesNothingMeanwhile) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  spawn("spooler", queue_segment_for_upload(spool, std::move(camera_rx), std::move(manifest_tx),
                                            std::move(sampler_tx), wake));
  // Each send waits for the pending link, so the spooler has surely taken notice i before notice
  // i+1 is sent.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(camera_tx.try_send(segment(i)), runtime::TrySend::Ok);
    // The spooler has taken it: spooled and offered.
    ASSERT_TRUE(wait_until([&] { return fs::exists(pending(segment(i, false))); }));
  }
  // Eight wait in sampler_channel, the ninth is held by the blocked spooler;
  // camera_channel now fills after eight more.
  ASSERT_TRUE(wait_until([&] { return logs.find("Segment queued for upload").size() == 9; }));
  // Trace with both capacities at 8: notices 0–7 sit in the sampler queue and 8 is held by the
  // spooler. So 9–16 fill the camera queue and 17 finds it Full.
  for (int i = 9; i < 17; ++i) EXPECT_EQ(camera_tx.try_send(segment(i)), runtime::TrySend::Ok) << i;
  EXPECT_EQ(camera_tx.try_send(segment(17)), runtime::TrySend::Full);
  // No pending link for 9 shows that the spooler takes nothing from the camera queue while it is
  // blocked on the sampler.
  EXPECT_FALSE(fs::exists(pending(segment(9, false))));

  // One taken by the sampler: the ninth goes in, the tenth is spooled.
  auto first = sampler_rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->segment_id, segment(0, false).segment_id);
  EXPECT_TRUE(wait_until([&] { return fs::exists(pending(segment(9, false))); }));
  // Notice 10 stays unspooled because the spooler is blocked again, this time holding 9.
  EXPECT_FALSE(fs::exists(pending(segment(10, false))));
}

TEST_F(SpoolerTest, AFullManifestQueueDelaysOnlyTheManifestLinesAndAGoneOneHoldsNothing) {
  // The manifest writer takes nothing for a while: every notice is spooled
  // and handed to the sampler meanwhile, and the lines follow in order once
  // it takes them, none lost.
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  // A capacity of one makes the manifest queue full after the first notice, so any blocking on it
  // would show up at once.
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 1);
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  spawn("spooler", queue_segment_for_upload(spool, std::move(camera_rx), std::move(manifest_tx),
                                            std::move(sampler_tx), wake));
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(camera_tx.try_send(segment(i)), runtime::TrySend::Ok);
    sent.push_back(segment(i, false).segment_id);
  }
  std::vector<std::string> handed;
  ASSERT_TRUE(wait_until([&] {
    while (auto n = sampler_rx.try_recv()) handed.push_back(n->segment_id);
    return handed.size() == sent.size();
  }));
  EXPECT_EQ(handed, sent);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(pending(segment(i, false)))) << i;
  std::vector<std::string> lines;
  ASSERT_TRUE(wait_until([&] {
    while (auto n = manifest_rx.try_recv()) lines.push_back(n->segment_id);
    return lines.size() == sent.size();
  }));
  EXPECT_EQ(lines, sent);
  // Without a manifest writer (the agent stops) notices still reach the sampler.
  manifest_rx.reset();
  ASSERT_EQ(camera_tx.try_send(segment(6)), runtime::TrySend::Ok);
  ASSERT_EQ(camera_tx.try_send(segment(7)), runtime::TrySend::Ok);
  EXPECT_TRUE(wait_until([&] {
    while (sampler_rx.try_recv()) handed.push_back("");
    return handed.size() == 8;
  }));
  // The test expects no lag warning, either while the writer was slow or after it was gone.
  EXPECT_TRUE(logs.find("Manifest writer lags far behind; a segment gets no manifest line").empty());
}

// With the camera queue closed before it starts, the spooler must end without writing to the spool
// or logging anything.
TEST_F(SpoolerTest, WithoutSubStreamEndsAtOnce) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  camera_tx.reset();
  auto handle = spawn("spooler", queue_segment_for_upload(spool, std::move(camera_rx), manifest_tx,
                                                          std::move(sampler_tx), wake));
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_TRUE(sampler_rx.ended());
  EXPECT_TRUE(fs::is_empty(spool));
  EXPECT_TRUE(logs.events().empty());
}

// With the sampler's receiver dropped first, the one notice is still spooled and offered, and then
// the spooler ends.
TEST_F(SpoolerTest, AfterTheSamplerEndedTheNextNoticeIsStillSpooledAndOffered) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  auto [sampler_tx, sampler_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  sampler_rx.reset();
  auto handle = spawn("spooler", queue_segment_for_upload(spool, std::move(camera_rx), std::move(manifest_tx),
                                                          std::move(sampler_tx), wake));
  ASSERT_EQ(camera_tx.try_send(segment(0)), runtime::TrySend::Ok);
  EXPECT_TRUE(wait_until([&] { return handle.finished(); }));
  EXPECT_TRUE(fs::exists(pending(segment(0, false))));
  EXPECT_EQ(ids(drain_to_end(manifest_rx)), std::vector<std::string>{segment(0, false).segment_id});
  EXPECT_TRUE(manifest_rx.ended());
  // Once the spooler has ended, its camera receiver is gone, so any further send reports Closed.
  EXPECT_EQ(camera_tx.try_send(segment(1)), runtime::TrySend::Closed);
}

class CameraTaskTest : public SpoolerTest {
 protected:
  // The config points the video and spool folders at this test's temporary tree.
  SharedConfig config() const {
    auto c = std::make_shared<Config>();
    c->storage.video_dir = video;
    c->storage.spool_dir = spool;
    return c;
  }
  // This is the live frame file that the sampler reads from.
  fs::path current() const { return video / "frames/cam_1/current.jpg"; }
  // A notice whose window covers the last `back` and the next `ahead`.
  FinishedSegment window(int i, std::chrono::seconds back, std::chrono::seconds ahead) {
    // Example: back=2s and ahead=60s give a start two seconds before the current whole second and
    // dur_ms=62000.
    FinishedSegment s = segment(i);
    s.start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - back;
    s.dur_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(back + ahead).count());
    return s;
  }
  // This is the spool name expected for the frame tar that belongs to notice s.
  fs::path archive(const FinishedSegment& s) const {
    return spool / ("frames_cam_1_" + s.segment_id + ".tar.pending");
  }
};

TEST_F(CameraTaskTest, SamplesFramesIntoTheWindowOfEachSegment) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  write_file(current(), "jpeg 0");
  FinishedSegment seg = window(0, 2s, 60s);
  auto handle = spawn("camera", camera_task("cam_1", std::move(camera_rx), config(), std::move(manifest_tx),
                                            SamplerTimings{100ms}));
  // Whether a sampled frame (not the live file) holds `content`.
  const auto frames_dir = video / "frames/cam_1";
  // The error_code overload makes a missing frames folder count as "not sampled" instead of
  // throwing.
  auto sampled = [&](const std::string& content) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(frames_dir, ec)) {
      if (e.path().extension() == ".jpg" && e.path().filename() != "current.jpg" &&
          testing::read_file(e.path()) == content) {
        return true;
      }
    }
    return false;
  };
  // The first tick copies the frame left from before.
  ASSERT_TRUE(wait_until([&] { return sampled("jpeg 0"); }));
  // A writer standing in for ffmpeg: a new version once the sampler took the
  // last one, put in place whole by a rename, as ffmpeg's atomic writing does
  // (the sampler copies every version it sees, so a half-made one would count).
  auto version = fs::file_time_type::clock::now();
  // Nine versions exist in all (0 plus 1–8), which bounds how many distinct frames can be packed.
  for (int i = 1; i <= 8; ++i) {
    fs::path next = current();
    next += ".tmp";
    write_file(next, "jpeg " + std::to_string(i));
    version += 1s;
    // Each version is stamped one second after the last, so every rename brings a new modification
    // time even if the writes fall within the same second.
    fs::last_write_time(next, version);
    fs::rename(next, current());
    ASSERT_TRUE(wait_until([&] { return sampled("jpeg " + std::to_string(i)); })) << i;
  }
  ASSERT_EQ(camera_tx.try_send(seg), runtime::TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return fs::exists(archive(seg)); }));
  auto names = member_names(archive(seg));
  // The window reaches two seconds back and a minute ahead. At most the nine versions can fall
  // inside it.
  EXPECT_GE(names.size(), 3u);
  EXPECT_LE(names.size(), 9u);
  // Members are expected in name order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(fs::equivalent(pending(seg), seg.path));

  camera_tx.reset();  // the recorder is gone: spooler, then sampler end
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  // At the end the camera task leaves no live frame file behind.
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_EQ(ids(drain_to_end(manifest_rx)), std::vector<std::string>{seg.segment_id});
}

TEST_F(CameraTaskTest, QueuedNoticesAreDrainedBeforeTheEnd) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  write_file(current(), "jpeg");
  std::vector<FinishedSegment> sent = {window(0, 5s, 30s)};
  // These five later notices have windows that do not cover the current moment, unlike the first.
  for (int i = 1; i < 6; ++i) sent.push_back(window(i, -100s * i, 30s));  // windows in the future
  for (const auto& s : sent) ASSERT_EQ(camera_tx.try_send(s), runtime::TrySend::Ok);
  camera_tx.reset();

  auto handle = spawn("camera", camera_task("cam_1", std::move(camera_rx), config(), std::move(manifest_tx),
                                            SamplerTimings{100ms}));
  // wait_until is given a 2 s limit here, for draining six notices.
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }, 2s));
  for (const auto& s : sent) EXPECT_TRUE(fs::exists(pending(s))) << s.segment_id;
  EXPECT_EQ(ids(drain_to_end(manifest_rx)), ids(sent));
  // Each notice must end in exactly one of two results: a tarball or a skip warning.
  EXPECT_EQ(logs.find("Created sidecar tarball").size() +
                logs.find("Segment closed with no frames in window; sidecar skipped").size(),
            sent.size());
  EXPECT_FALSE(fs::exists(current()));
  // The sampler starts once for the whole task, not once per notice.
  EXPECT_EQ(logs.find("Starting frame sampler").size(), 1u);
}

TEST_F(CameraTaskTest, AFramesFolderThatCannotBeMadeStopsNoSpooling) {
  auto [camera_tx, camera_rx] = runtime::make_queue<FinishedSegment>(workers(), 8);
  auto [manifest_tx, manifest_rx] = runtime::make_queue<FinishedSegment>(workers(), 64);
  // A plain file sits where the frames folder belongs, so creating that folder has to fail.
  write_file(video / "frames", "a file where the frames folder belongs");
  auto handle = spawn("camera", camera_task("cam_1", std::move(camera_rx), config(), std::move(manifest_tx),
                                            SamplerTimings{100ms}));
  ASSERT_TRUE(wait_until([&] { return !logs.find("Frames folder cannot be created; sampling waits for it").empty(); }));
  for (int i = 0; i < 3; ++i) {
    // Each send is retried until it is accepted, so all three notices reach the task even while
    // its sampler is stuck.
    ASSERT_TRUE(wait_until([&] { return camera_tx.try_send(segment(i)) == runtime::TrySend::Ok; })) << i;
  }
  ASSERT_TRUE(wait_until([&] {
    for (int i = 0; i < 3; ++i) {
      if (!fs::exists(pending(segment(i, false)))) return false;
    }
    return true;
  }));
  std::vector<std::string> certified;
  ASSERT_TRUE(wait_until([&] {
    while (auto s = manifest_rx.try_recv()) certified.push_back(s->segment_id);
    return certified.size() == 3;
  }));
  // The task keeps running: a sampler that waits for its folder is not a reason to end.
  EXPECT_FALSE(handle.finished());
}
}  // namespace
}  // namespace ombrix
