// Console stop requests, end to end: a small program waits like `run` does and
// is sent each stop signal.
#include <csignal>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "runtime/shutdown.hpp"
#include "support/paths.hpp"
#include "support/proc.hpp"
#include "support/wait.hpp"
#include "support/text_match.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using platform::ConsoleEvent;

// Builds the command for the shutdown helper: its first argument is the stop delay in
// milliseconds, and with `pending` the word "pending" is appended as a second argument.
testing::Command helper(std::string delay_ms, bool pending = false) {
  testing::Command c;
  c.program = testing::shutdown_helper();
  c.args = {std::move(delay_ms)};
  if (pending) c.args.push_back("pending");
  return c;
}

// Sums the occurrences of every console event's shutdown message, so a result of 1 means exactly
// one stop line of any kind was printed.
std::size_t stop_lines(const std::string& out) {
  std::size_t n = 0;
  for (auto e : platform::kConsoleEvents) n += testing::count_of(out, std::string(runtime::shutdown_message(e)));
  return n;
}

TEST(ShutdownSignal, EachStopSignalLogsItsOneLineAndEndsTheWait) {
  struct Case {
    int sig;
    std::string line;
  };
  const Case cases[] = {
      {SIGINT, " INFO ombrix: Received Ctrl-C, shutting down...\n"},
      {SIGQUIT, " INFO ombrix: Received Ctrl-Break, shutting down...\n"},
      {SIGHUP, " INFO ombrix: Console closing, shutting down...\n"},
      {SIGTERM, " INFO ombrix: System shutting down, stopping...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    testing::Process p(helper("300"));
    // The signal is sent only after "ready" shows on stderr, so it reaches the helper while it is
    // waiting rather than before.
    ASSERT_TRUE(testing::wait_until([&] { return p.err().find("ready") != std::string::npos; }));
    auto sent = std::chrono::steady_clock::now();
    p.signal(c.sig);
    auto status = p.wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (testing::ExitStatus{0, 0}));
    // The helper was given a 300 ms delay, so an exit at least 300 ms after the signal shows the
    // delay ran after the wait ended.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);  // the wait ended; the stop delay ran
    std::string out = p.out();
    EXPECT_EQ(testing::count_of(out, c.line), 1u) << out;
    // The matching line appears once, and no other event's stop line appears.
    EXPECT_EQ(stop_lines(out), 1u) << out;
    EXPECT_NE(out.find("ombrix: Stopped"), std::string::npos) << out;
  }
}

TEST(ShutdownSignal, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A 5000 ms stop delay keeps the first stop running while the second signal arrives.
    testing::Process p(helper("5000"));
    ASSERT_TRUE(testing::wait_until([&] { return p.err().find("ready") != std::string::npos; }));
    p.signal(sig);
    ASSERT_TRUE(testing::wait_until([&] { return stop_lines(p.out()) == 1; }));
    auto sent = std::chrono::steady_clock::now();
    p.signal(sig);
    auto status = p.wait(3s);
    ASSERT_TRUE(status.has_value());
    // ExitStatus{-1, sig} means the process died of the signal itself, well inside the 5 s delay
    // and without printing "Stopped".
    EXPECT_EQ(*status, (testing::ExitStatus{-1, sig}));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
    EXPECT_EQ(p.out().find("Stopped"), std::string::npos);
  }
}

TEST(ShutdownSignal, AnyOfSeveralReadyEventsMayWin) {
  // SIGINT and SIGTERM both arrive before the wait looks; the check starts
  // at a random source, so Ctrl-C wins one run in four: over 80 runs each wins
  // at least once but for a chance of 1e-10 (a fixed order fails with certainty).
  std::size_t ctrl_c = 0, shutdown = 0;
  // The loop stops early once both events have won, so it runs at most 80 times.
  for (int i = 0; i < 80 && (ctrl_c == 0 || shutdown == 0); ++i) {
    auto r = testing::run(helper("0", true), 5s);
    ASSERT_EQ(r.status, (testing::ExitStatus{0, 0})) << r;
    ASSERT_EQ(stop_lines(r.out), 1u) << r.out;
    ctrl_c += testing::count_of(r.out, "Received Ctrl-C");
    shutdown += testing::count_of(r.out, "System shutting down");
  }
  EXPECT_GT(ctrl_c, 0u);
  EXPECT_GT(shutdown, 0u);
}

// Slots map to events as 0 CtrlC, 1 CtrlBreak, 2 Close, 3 Shutdown. For example, {F,T,T,F} from 3
// checks 3, wraps to 0, then finds 1, giving CtrlBreak.
TEST(ShutdownChoice, TheCheckStartsAtTheGivenSourceAndWraps) {
  using R = std::array<bool, 4>;
  EXPECT_EQ(runtime::choose_ready(R{false, false, false, false}, 0), std::nullopt);
  EXPECT_EQ(runtime::choose_ready(R{true, false, false, true}, 0), ConsoleEvent::CtrlC);
  EXPECT_EQ(runtime::choose_ready(R{true, false, false, true}, 1), ConsoleEvent::Shutdown);
  EXPECT_EQ(runtime::choose_ready(R{true, false, false, true}, 3), ConsoleEvent::Shutdown);
  EXPECT_EQ(runtime::choose_ready(R{false, true, true, false}, 3), ConsoleEvent::CtrlBreak);
  EXPECT_EQ(runtime::choose_ready(R{false, false, true, false}, 0), ConsoleEvent::Close);
}

}  // namespace
}  // namespace ombrix
