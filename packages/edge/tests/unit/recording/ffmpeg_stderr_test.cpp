#include <gtest/gtest.h>

#include "base/log.hpp"
#include "recording/ffmpeg_stderr.hpp"

namespace ombrix {
namespace {

std::vector<std::string> split(std::vector<std::string> chunks, bool finish = true) {
  LineSplitter s;
  std::vector<std::string> out;
  auto sink = [&](std::string_view l) { out.emplace_back(l); };
  for (const auto& c : chunks) s.feed(c, sink);
  if (finish) s.finish(sink);
  return out;
}

TEST(LineSplitter, SplitsOnLineFeedAndDropsOneCarriageReturn) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\r\n", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(split({"par", "tial\r", "\nnext\n"}), (V{"partial", "next"}));
  EXPECT_EQ(split({"x\r\r\n"}), (V{"x\r"}));
  EXPECT_EQ(split({"ends in cr\r"}), (V{"ends in cr\r"}));
  EXPECT_EQ(split({"\n\n"}), (V{"", ""}));
  EXPECT_EQ(split({"no end"}, false), V{});
}

TEST(LineSplitter, CapsAnOverlongLine) {
  std::string huge(1024 * 1024, 'x');
  auto lines = split({huge, huge, "\nafter\n"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(lines[1], "after");
  auto last = split({huge});  // no newline, then the end
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].size(), LineSplitter::kMaxLine);
}

TEST(StderrTail, KeepsTheNewestTwentyAndJoinsThem) {
  StderrTail tail;
  EXPECT_EQ(tail.joined(), "<no stderr captured>");
  for (int i = 1; i <= 25; ++i) tail.push("line " + std::to_string(i));
  auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front(), "line 6");
  EXPECT_EQ(lines.back(), "line 25");
  StderrTail two;
  two.push("a");
  two.push("b");
  EXPECT_EQ(two.joined(), "a | b");
}

TEST(UrlPassword, IsThePartAfterTheFirstColonOfTheUserInformation) {
  EXPECT_EQ(url_password("rtsp://admin:s3cret@10.0.0.5:554/sub"), "s3cret");
  EXPECT_EQ(url_password("rtsp://admin:p/a:ss@10.0.0.5/sub"), "p/a:ss");
  EXPECT_EQ(url_password("rtsp://admin:p%3Aw%401@h/sub"), "p%3Aw%401");
  EXPECT_EQ(url_password("rtsp://admin@h/sub"), "");
  EXPECT_EQ(url_password("rtsp://h/sub"), "");
}

TEST(MaskSecret, MasksRawAndDecodedForms) {
  EXPECT_EQ(mask_secret("x p%3Aw%401 y p:w@1 z", "p%3Aw%401"), "x *** y *** z");
  EXPECT_EQ(mask_secret("nothing here", ""), "nothing here");
  EXPECT_EQ(mask_secret("aaa", "a"), "*********");
  EXPECT_EQ(mask_secret("x 123 y", "123", 4), "x 123 y");
  EXPECT_EQ(mask_secret("x %31%32%33 y 123", "%31%32%33", 4), "x *** y 123");  // each form by its own length
  EXPECT_EQ(mask_secret("x \u00e9\u00e9\u00e9\u00e9 y", "\u00e9\u00e9\u00e9\u00e9", 4), "x *** y");  // characters, not bytes
  EXPECT_EQ(mask_secret("x \u00e9\u00e9 y", "\u00e9\u00e9", 4), "x \u00e9\u00e9 y");
}

struct Logged {
  log::ScopedCapture capture;
  SharedStderrTail tail = std::make_shared<StderrTail>();
};

TEST(FfmpegStderrLog, LogsEachLineWithCameraAndStream) {
  Logged t;
  FfmpegStderrLog reader("cam1", StreamKind::Sub, t.tail, "");
  reader.line("Connection refused");
  auto events = t.capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "ombrix::recorder");
  EXPECT_EQ(events[0].message, "ffmpeg: Connection refused");
  EXPECT_EQ(*events[0].field("camera_id"), "cam1");
  EXPECT_EQ(*events[0].field("stream"), "sub");
  EXPECT_EQ(t.tail->lines(), std::vector<std::string>{"Connection refused"});
}

TEST(FfmpegStderrLog, NoiseIsCountedAcrossPatternsAndLoggedEveryThousandth) {
  Logged t;
  FfmpegStderrLog reader("cam1", StreamKind::Main, t.tail, "");
  for (int i = 0; i < 2500; ++i) {
    reader.line(i % 2 ? "Non-monotonic DTS in output stream" : "[rtsp] Past duration 0.99 too large");
  }
  auto events = t.capture.events();
  ASSERT_EQ(events.size(), 3u);
  const char* expected[] = {"1", "1001", "2001"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*events[i].field("occurrences"), expected[i]);
    EXPECT_TRUE(events[i].message.starts_with("ffmpeg (repeating, suppressed): ")) << events[i].message;
  }
  EXPECT_EQ(reader.noise_count(), 2500u);
  EXPECT_EQ(t.tail->lines().size(), 20u);  // noise lines are kept in the tail too

  FfmpegStderrLog next("cam1", StreamKind::Main, t.tail, "");  // a new child starts at zero
  next.line("Non-monotonous DTS; changing to 12");
  EXPECT_EQ(next.noise_count(), 1u);
  EXPECT_EQ(t.tail->lines().back(), "Non-monotonous DTS; changing to 12");
}

TEST(FfmpegStderrLog, NeverKeepsOrLogsThePassword) {
  Logged t;
  FfmpegStderrLog reader("cam1", StreamKind::Sub, t.tail, url_password("rtsp://admin:pa/ss@127.0.0.1/sub"));
  reader.line("rtsp://admin:pa/ss@127.0.0.1/sub: Server returned 401 Unauthorized");
  reader.line("rtsp://other:hunter2@10.1.1.1/x: Connection timed out");
  reader.line("bad \xff\xfe bytes\r");
  auto lines = t.tail->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "rtsp://admin:***@127.0.0.1/sub: Server returned 401 Unauthorized");
  EXPECT_EQ(lines[1], "rtsp://other:***@10.1.1.1/x: Connection timed out");
  EXPECT_EQ(lines[2], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\r");
  for (const auto& e : t.capture.events()) {
    EXPECT_EQ(e.message.find("pa/ss"), std::string::npos);
  }
}

// A short password is masked inside URLs only: masked everywhere, "1" would
// blot out every digit of the line.
TEST(FfmpegStderrLog, MasksAShortPasswordOnlyInsideUrls) {
  struct Row {
    const char* url;
    const char* line;
    const char* kept;
  };
  const Row rows[] = {
      {"rtsp://admin:1@127.0.0.1:8554/sub", "rtsp://admin:1@127.0.0.1:8554/sub: Server returned 401 Unauthorized",
       "rtsp://admin:***@127.0.0.1:8554/sub: Server returned 401 Unauthorized"},
      {"rtsp://admin:abc@h/sub", "Opening abc at rtsp://admin:abc@h/sub", "Opening abc at rtsp://admin:***@h/sub"},
      {"rtsp://admin:abcd@h/sub", "Opening abcd at rtsp://admin:abcd@h/sub", "Opening *** at rtsp://admin:***@h/sub"},
      {"rtsp://admin:p%40ss@h/sub", "auth p@ss failed for rtsp://admin:p%40ss@h/sub",
       "auth *** failed for rtsp://admin:***@h/sub"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    Logged t;
    FfmpegStderrLog reader("cam1", StreamKind::Sub, t.tail, url_password(row.url));
    reader.line(row.line);
    ASSERT_EQ(t.tail->lines().size(), 1u);
    EXPECT_EQ(t.tail->lines()[0], row.kept);
  }
}

}  // namespace
}  // namespace ombrix
