// The log filter (OMBRIX_LOG), the line layout and the writer.
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace ombrix::log {
namespace {

struct FilterCase {
  std::optional<std::string> variable;
  std::string target;
  Level level;
  bool shown;
};

TEST(LogFilter, RunFilterTable) {
  const std::optional<std::string> unset;
  const FilterCase cases[] = {
      // Unset: the agent from INFO, everything else from ERROR.
      {unset, "ombrix", Level::Info, true},
      {unset, "ombrix::config", Level::Info, true},
      {unset, "ombrix::config", Level::Debug, false},
      {unset, "other", Level::Warn, false},
      {unset, "other", Level::Error, true},
      {unset, "ombrixfoo", Level::Info, false},  // :: boundaries only
      // The added directive replaces one for `ombrix` itself...
      {"ombrix=error", "ombrix", Level::Info, true},
      {"ombrix=debug", "ombrix", Level::Debug, false},
      // ...but not one for a target beneath it.
      {"ombrix::config=error", "ombrix::config", Level::Warn, false},
      {"ombrix::config=error", "ombrix", Level::Info, true},
      {"ombrix::recorder=debug", "ombrix::recorder", Level::Debug, true},
      {"ombrix::recorder=debug", "ombrix::recorder::child", Level::Debug, true},
      {"ombrix::recorder=debug", "ombrix::config", Level::Debug, false},
      // A bare level applies where no targeted directive matches.
      {"debug", "other", Level::Debug, true},
      {"debug", "ombrix", Level::Debug, false},
      {"warn,other=trace", "other::deep", Level::Trace, true},
      {"other=trace", "third", Level::Error, false},  // no bare level: nothing
      // Case, blanks, later among equals, off.
      {" other = Warn ", "other", Level::Warn, true},
      {"OTHER=warn", "other", Level::Error, false},  // targets are case-sensitive
      {"other=error,other=debug", "other", Level::Debug, true},
      {"other=debug,other=error", "other", Level::Warn, false},
      {"off", "other", Level::Error, false},
      {"ombrix::config=off", "ombrix::config", Level::Error, false},
      // Nothing valid: the base is ERROR.
      {"=,,bogus=loud", "other", Level::Warn, false},
      {"=,,bogus=loud", "other", Level::Error, true},
      {"", "other", Level::Error, true},
      {"loud", "other", Level::Error, true},
      {"trace,\xff", "other", Level::Warn, false},  // not valid UTF-8
      {"debug,=info,x=", "other", Level::Debug, true},  // bad ones skipped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.variable ? "'" + *c.variable + "'" : "unset") << " " << c.target << " "
                                      << level_name(c.level));
    auto f = Filter::for_run(c.variable ? c.variable->c_str() : nullptr);
    EXPECT_EQ(f.enabled(c.target, c.level), c.shown);
  }
}

TEST(LogFilter, ParseAloneAddsNothing) {
  EXPECT_FALSE(Filter::parse("").enabled("ombrix", Level::Error));
  EXPECT_TRUE(Filter::parse("a::b=info").enabled("a::b::c", Level::Info));
  EXPECT_FALSE(Filter::parse("a::b=info").enabled("a", Level::Error));
}

Event event_at(Fields fields, std::string message = "Spawned ffmpeg", Level level = Level::Info) {
  using namespace std::chrono;
  auto t = sys_days(year{2026} / 12 / 15) + hours(7) + minutes(10) + seconds(37) + microseconds(123456);
  return Event{time_point_cast<system_clock::duration>(t), level, "ombrix::recorder", std::move(message),
               std::move(fields)};
}

TEST(LogLine, LayoutTable) {
  struct Case {
    Event event;
    bool color;
    std::string line;
  };
  const Case cases[] = {
      {event_at({{"camera_id", "cam1"}, {"stream", "sub"}}), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg camera_id=cam1 stream=sub"},
      {event_at({}, "Free", Level::Error), false, "2026-12-15T07:10:37.123456Z ERROR ombrix::recorder: Free"},
      {event_at({}, "x", Level::Warn), true,
       "2026-12-15T07:10:37.123456Z \x1b[33m WARN\x1b[0m ombrix::recorder: x"},
      {event_at({}, "x", Level::Info), true,
       "2026-12-15T07:10:37.123456Z \x1b[32m INFO\x1b[0m ombrix::recorder: x"},
      {event_at({{"n", 42}, {"ok", true}, {"gb", 1.5}}), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg n=42 ok=true gb=1.5"},
      // Quoting: blanks, quotes, empty; backslashes stay raw when unquoted.
      {event_at({{"path", "C:\\video dir"}, {"e", ""}, {"q", "say \"hi\""}, {"w", "C:\\v"}}), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg path=\"C:\\\\video dir\" e=\"\" "
       "q=\"say \\\"hi\\\"\" w=C:\\v"},
      // One event, one line: control characters escaped everywhere.
      {event_at({{"stderr", "a\nb\tc\x01"}}, "two\nlines"), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: two\\nlines stderr=\"a\\nb\\tc\\u{1}\""},
      // C1 controls and bidirectional overrides too; broken UTF-8 replaced.
      {event_at({{"body", "x\xC2\x9B" "2J\xE2\x80\xAEy\xFF"}}, "m\xE2\x81\xA6"), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: m\\u{2066} body=\"x\\u{9b}2J\\u{202e}y\xEF\xBF\xBD\""},
      // Debug forms are written as they are.
      {event_at({Field::debug("device_id", debug_form(std::string("dev \"7\""))), {"cameras", 2u}}), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg device_id=Some(\"dev \\\"7\\\"\") "
       "cameras=2"},
      {event_at({Field::debug("device_id", debug_form(std::nullopt))}), false,
       "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg device_id=None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.event, c.color), c.line);
  }
}

TEST(LogLine, LongMessagesAndFieldValuesAreCutAndMarked) {
  // 4995 bytes whose cut point falls inside a two-byte sequence.
  std::string body(4095, 'a');
  for (int i = 0; i < 450; ++i) body += "\xC3\xA9";
  std::string line = format_line(event_at({{"body", body}, {"short", "ok"}}), false);
  EXPECT_EQ(line, "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: Spawned ffmpeg body=\"" + std::string(4095, 'a') +
                      "\xE2\x80\xA6 [cut, 4995 bytes in all]\" short=ok");
  EXPECT_EQ(format_line(event_at({}, std::string(5000, 'm')), false),
            "2026-12-15T07:10:37.123456Z  INFO ombrix::recorder: " + std::string(4096, 'm') +
                "\xE2\x80\xA6 [cut, 5000 bytes in all]");
  std::string exact(4096, 'b');
  EXPECT_NE(format_line(event_at({{"v", exact}}), false).find("v=" + exact), std::string::npos);
}

TEST(LogLine, DebugFormEscapes) {
  EXPECT_EQ(debug_form(std::string("a\\b\"c\n\r\t")), "Some(\"a\\\\b\\\"c\\n\\r\\t\")");
  EXPECT_EQ(debug_form(std::string("\x1b", 1)), "Some(\"\\u{1b}\")");
  EXPECT_EQ(debug_form(std::string("\0", 1)), "Some(\"\\0\")");
}

TEST(LogLine, ColourUnlessNoColorIsSetAndNonEmpty) {
  EXPECT_TRUE(color_from_env(nullptr));
  EXPECT_TRUE(color_from_env(""));
  EXPECT_FALSE(color_from_env("1"));
  EXPECT_FALSE(color_from_env("0"));
}

TEST(LogWriter, WritesFilteredEventsAsLinesThroughSpdlog) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  auto previous = set_sink(make_writer(Filter::for_run(nullptr), false, sink));
  info("ombrix", "Loading configuration", {{"path", "/etc/ombrix/config.toml"}});
  warn("other", "hidden");
  error("other", "shown");
  set_sink(previous);
  std::string text = out.str();
  const std::string eol = spdlog::details::os::default_eol;  // "\r\n" on Windows
  EXPECT_NE(text.find(" INFO ombrix: Loading configuration path=/etc/ombrix/config.toml" + eol), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("ERROR other: shown" + eol), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LogWriter, EventsAreDroppedUntilInstalledAndASecondInstallationIsFatal) {
  ASSERT_EQ(current_sink(), nullptr);
  ::testing::internal::CaptureStdout();
  info("ombrix", "before");
  init_logging();
  info("ombrix", "after");
  try {
    init_logging();
    ADD_FAILURE() << "installed twice";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "Unable to install global subscriber");
  }
  set_sink(nullptr);
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.find("before"), std::string::npos);
  EXPECT_NE(text.find("INFO"), std::string::npos);
  EXPECT_NE(text.find(" ombrix: after\n"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::log
