// The recorder with the real ffmpeg against GStreamer's RTSP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "support/agent_fixture.hpp"
#include "support/media.hpp"
#include "support/proc.hpp"
#include "support/recorder_fixture.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::playable;
using testing::wait_until;

class RtspRecorderTest : public testing::RecorderTest {};

// The segment files of `folder`, oldest first.
std::vector<fs::path> segment_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with("seg_") && name.ends_with(".mp4")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(RtspRecorderTest, RecordsUtcSegmentsAnnouncesThemInOrderAndRewritesTheFrame) {
  testing::RtspServer server;
  Recorder rec = make_recorder(StreamKind::Sub, server.url("sub"), 2);
  rec.timings = RecorderTimings{};  // the product's periods
  fs::path frame = *rec.frame_file;
  auto running = start(std::move(rec));

  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 3; }, 40s));
  auto segs = announced_->get();
  auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    SCOPED_TRACE(segs[i].segment_id);
    EXPECT_EQ(segs[i].path, dir_ / "cam1" / "sub" / ("seg_" + segs[i].segment_id + ".mp4"));
    EXPECT_LT(std::chrono::abs(now - segs[i].start), 30s);  // stamped in UTC
    EXPECT_EQ(segs[i].dur_ms, 2000u);
    EXPECT_GT(segs[i].bytes, 0u);
    EXPECT_TRUE(playable(segs[i].path));
    // Fragmented MP4 that a browser-style player's demuxer reads too.
    EXPECT_GE(testing::frames_decoded_by_gstreamer(segs[i].path), 10);
    if (i > 0) {
      EXPECT_LT(segs[i - 1].segment_id, segs[i].segment_id);
    }
  }
  // A segment is handed on before the stream's status is updated: wait for the status.
  EXPECT_TRUE(wait_until([&] { return status().state == "recording"; }, 10s)) << status().state;

  ASSERT_TRUE(fs::exists(frame));
  auto t1 = fs::last_write_time(frame);
  ASSERT_TRUE(wait_until([&] { return fs::last_write_time(frame) != t1; }, 10s));

  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
  // Every file was announced, once, the one open at the stop too (closed by
  // ffmpeg's exit), except a file opened so late that it holds no media yet
  // (a stop that outlasted the grace period): that one is reported instead.
  auto stems = list_segment_stems(dir_ / "cam1" / "sub");
  auto final_segs = announced_->get();
  if (stems.size() == final_segs.size() + 1) {
    const fs::path cut = dir_ / "cam1" / "sub" / ("seg_" + stems.back() + ".mp4");
    std::error_code ec;
    EXPECT_FALSE(segment_has_media(cut, ec)) << transcript();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(events("Segment holds no media; not announced").size(), 1u) << transcript();
    stems.pop_back();
  }
  ASSERT_EQ(final_segs.size(), stems.size()) << transcript();
  for (std::size_t i = 0; i < final_segs.size(); ++i) EXPECT_EQ(final_segs[i].segment_id, stems[i]);
  // Stopped with SIGTERM, so the last announced file is finalised.
  EXPECT_TRUE(playable(dir_ / "cam1" / "sub" / ("seg_" + stems.back() + ".mp4")));
}

TEST_F(RtspRecorderTest, ALostServerMarksTheStreamDownAndRecordingResumesWhenItIsBack) {
  auto server = std::make_unique<testing::RtspServer>();
  int port = server->port();
  Recorder rec = make_recorder(StreamKind::Sub, server->url("sub"), 2);
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 40s));
  EXPECT_TRUE(wait_until([&] { return status().state == "recording"; }, 10s)) << status().state;

  server->stop();
  // The exit is logged before the last scan and the stream's mark: wait for the mark itself.
  ASSERT_TRUE(wait_until([&] { return status().state == "offline" && !status().sub_up; }, 40s)) << transcript();
  EXPECT_FALSE(events("ffmpeg exited; recording stopped for this stream").empty());

  std::size_t before = announced_->size();
  testing::RtspServerOptions same_port;
  same_port.port = port;
  server = std::make_unique<testing::RtspServer>(same_port);
  ASSERT_TRUE(wait_until([&] { return announced_->size() > before + 1; }, 30s));
  EXPECT_TRUE(wait_until([&] { return status().state == "recording"; }, 10s)) << status().state;
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
}

// A camera that stops sending with its connection open: both streams' ffmpeg
// end and are started again within 15 s, with the product's pause.
TEST_F(RtspRecorderTest, AFrozenServerHasBothStreamsRestartedWithinFifteenSeconds) {
  testing::RtspServer server;
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  for (StreamKind stream : {StreamKind::Main, StreamKind::Sub}) {
    Recorder rec = make_recorder(stream, server.url(std::string(stream_label(stream))), 2);
    rec.timings = RecorderTimings{};
    running.push_back(start(std::move(rec)));
  }
  auto of = [this](const char* message, const char* stream) {
    std::vector<log::Event> out;
    for (auto& e : events(message)) {
      if (*e.field("stream") == stream) out.push_back(e);
    }
    return out;
  };
  auto announced = [this](StreamKind stream) {
    auto segs = announced_->get();
    return std::count_if(segs.begin(), segs.end(), [&](const FinishedSegment& s) { return s.stream == stream; });
  };
  ASSERT_TRUE(wait_until([&] { return announced(StreamKind::Main) >= 1 && announced(StreamKind::Sub) >= 1; }, 40s));
  server.freeze();
  auto frozen_at = std::chrono::system_clock::now();
  ASSERT_TRUE(wait_until(
      [&] { return of("Spawned ffmpeg", "main").size() >= 2 && of("Spawned ffmpeg", "sub").size() >= 2; }, 20s))
      << transcript();
  for (const char* stream : {"main", "sub"}) {
    SCOPED_TRACE(stream);
    ASSERT_FALSE(of("ffmpeg exited; recording stopped for this stream", stream).empty()) << transcript();
    auto restarted = of("Spawned ffmpeg", stream)[1].time - frozen_at;
    EXPECT_LT(restarted, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(restarted).count() << " ms";
  }
  server.thaw();
  for (auto& r : running) r->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 2; }, 10s));
}

// ffmpeg killed without warning, as an out-of-memory kill would: the segment
// it was writing stays playable up to its last key frame.
TEST_F(RtspRecorderTest, ASegmentCutBySigkillIsPlayable) {
  for (StreamKind stream : {StreamKind::Main, StreamKind::Sub}) {
    SCOPED_TRACE(stream_label(stream));
    testing::RtspServer server;
    Recorder rec = make_recorder(stream, server.url(std::string(stream_label(stream))), 4);
    fs::path folder = rec.segment_dir;
    auto running = start(std::move(rec));
    // Two fragments written: the first of them is whole.
    fs::path cut;
    ASSERT_TRUE(wait_until([&] {
      auto files = segment_files(folder);
      if (files.size() < 2) return false;  // the first file may start long before its first frame
      cut = files.back();
      return testing::count_of(testing::read_file(cut), "moof") >= 2;
    }, 40s)) << transcript();
    const char* exited = "ffmpeg exited; recording stopped for this stream";
    std::size_t exits = events(exited).size(), stops = events("Recorder stopped").size();
    auto children = testing::processes_naming(folder.string());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(children[0], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return events(exited).size() > exits; }, 10s));
    EXPECT_TRUE(playable(cut)) << cut;
    EXPECT_GE(testing::frames_decoded_by_ffprobe(cut), 10) << cut;  // a second of the test camera's 10 fps
    EXPECT_GE(testing::frames_decoded_by_gstreamer(cut), 10) << cut;
    running->store(false);
    ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == stops + 1; }, 10s));
  }
}

TEST_F(RtspRecorderTest, AWrongPasswordIsReportedMaskedAndNeverLogged) {
  testing::RtspServerOptions auth;
  auth.user = "admin";
  auth.password = "right-pw";
  testing::RtspServer server(auth);
  auto running = start(make_recorder(StreamKind::Sub, server.url("sub", "admin:wr0ng-pw"), 2));
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return !events(exited).empty(); }, 15s));
  auto e = events(exited)[0];
  std::string expected = "rtsp://admin:***@127.0.0.1:" + std::to_string(server.port()) +
                         "/sub: Server returned 401 Unauthorized (authorization failed)";
  EXPECT_NE(e.field("stderr")->find(expected), std::string::npos) << *e.field("stderr");
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
  for (const auto& ev : all_events()) {
    EXPECT_EQ(ev.message.find("wr0ng-pw"), std::string::npos) << ev.message;
    for (const auto& f : ev.fields) EXPECT_EQ(f.value.find("wr0ng-pw"), std::string::npos) << f.value;
  }
}

TEST_F(RtspRecorderTest, RecordsWithDigestAuthAndAnEncodedPassword) {
  testing::RtspServerOptions auth;
  auth.user = "admin";
  auth.password = "p:w@1";
  auth.digest = true;
  testing::RtspServer server(auth);
  auto running = start(make_recorder(StreamKind::Sub, server.url("sub", "admin:p%3Aw%401"), 2));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 40s));
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
  EXPECT_TRUE(events("ffmpeg exited; recording stopped for this stream").empty());
}

TEST_F(RtspRecorderTest, APercentInTheVideoFolderIsNotExpanded) {
  testing::RtspServer server;
  Recorder rec = make_recorder(StreamKind::Sub, server.url("sub"), 2);
  rec.video_dir = dir_ / "v%Y%d";
  rec.segment_dir = rec.video_dir / "cam1" / "sub";
  rec.frame_file = rec.video_dir / "frames" / "cam1" / "current.jpg";
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 40s));
  EXPECT_EQ(announced_->get()[0].path.parent_path(), dir_ / "v%Y%d" / "cam1" / "sub");
  // The frame comes from the decoding branch, which may lag behind the copied segments.
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ / "v%Y%d" / "frames" / "cam1" / "current.jpg"); }, 20s));
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
}

// The still frame's folder removed while recording: the sub child fails on
// the frame, and its successor must find the folder again.
TEST_F(RtspRecorderTest, ARemovedFramesFolderIsMadeAgainAndTheSubStreamKeepsRecording) {
  testing::RtspServer server;
  Recorder rec = make_recorder(StreamKind::Sub, server.url("sub"), 2);
  fs::path frame = *rec.frame_file;
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1 && fs::exists(frame); }, 40s));
  fs::remove_all(dir_ / "frames");
  ASSERT_TRUE(wait_until([&] { return fs::exists(frame); }, 20s)) << transcript();
  std::size_t before = announced_->size();
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= before + 3; }, 20s)) << transcript();
  // One child may have ended on the missing folder; none after the new one started.
  EXPECT_LE(events("ffmpeg exited; recording stopped for this stream").size(), 1u) << transcript();
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
}

}  // namespace
}  // namespace ombrix
