// The recorder with the real ffmpeg against GStreamer's RTSP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>

#include "support/media.hpp"
#include "support/proc.hpp"
#include "support/recorder_fixture.hpp"
#include "support/rtsp_server.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::playable;
using testing::wait_until;

class RtspRecorderTest : public testing::RecorderTest {};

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
    if (i > 0) {
      EXPECT_LT(segs[i - 1].segment_id, segs[i].segment_id);
    }
  }
  EXPECT_EQ(status().state, "recording");

  ASSERT_TRUE(fs::exists(frame));
  auto t1 = fs::last_write_time(frame);
  ASSERT_TRUE(wait_until([&] { return fs::last_write_time(frame) != t1; }, 3s));

  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
  // Every file was announced, once, the one open at the stop too (closed by ffmpeg's exit).
  auto stems = list_segment_stems(dir_ / "cam1" / "sub");
  auto final_segs = announced_->get();
  ASSERT_EQ(final_segs.size(), stems.size());
  for (std::size_t i = 0; i < final_segs.size(); ++i) EXPECT_EQ(final_segs[i].segment_id, stems[i]);
  // Stopped with SIGTERM, so even the last file is finalised.
  EXPECT_TRUE(playable(dir_ / "cam1" / "sub" / ("seg_" + stems.back() + ".mp4")));
}

TEST_F(RtspRecorderTest, ALostServerMarksTheStreamDownAndRecordingResumesWhenItIsBack) {
  auto server = std::make_unique<testing::RtspServer>();
  int port = server->port();
  Recorder rec = make_recorder(StreamKind::Sub, server->url("sub"), 2);
  auto running = start(std::move(rec));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 40s));
  EXPECT_EQ(status().state, "recording");

  server->stop();
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  ASSERT_TRUE(wait_until([&] { return !events(exited).empty(); }, 40s));
  EXPECT_EQ(status().state, "offline");
  EXPECT_FALSE(status().sub_up);

  std::size_t before = announced_->size();
  testing::RtspServerOptions same_port;
  same_port.port = port;
  server = std::make_unique<testing::RtspServer>(same_port);
  ASSERT_TRUE(wait_until([&] { return announced_->size() > before + 1; }, 30s));
  EXPECT_EQ(status().state, "recording");
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
}

TEST_F(RtspRecorderTest, AFrozenServerLeadsToARestart) {
  testing::RtspServer server;
  auto running = start(make_recorder(StreamKind::Main, server.url("main"), 2));
  ASSERT_TRUE(wait_until([&] { return announced_->size() >= 1; }, 40s));
  server.freeze();
  const char* exited = "ffmpeg exited; recording stopped for this stream";
  // The socket time-out is 10 s; ffmpeg 5.1 takes up to three of them (reading,
  // then its keep-alive and teardown requests) before it exits.
  auto frozen_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !events(exited).empty(); }, 45s));
  EXPECT_GE(std::chrono::steady_clock::now() - frozen_at, 9s);
  server.thaw();
  ASSERT_TRUE(wait_until([&] { return events("Spawned ffmpeg").size() >= 2; }, 10s));
  running->store(false);
  ASSERT_TRUE(wait_until([&] { return events("Recorder stopped").size() == 1; }, 10s));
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

}  // namespace
}  // namespace ombrix
