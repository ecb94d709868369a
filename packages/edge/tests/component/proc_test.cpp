// The process runner that the end-to-end tests stand on.
#include "support/proc.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix::testing {
namespace {

using namespace std::chrono_literals;

// An absolute program path, so no PATH lookup is involved; environment, directory and stdin keep
// their defaults.
Command shell(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

TEST(Proc, SeparatesStreamsAndReportsTheExitCode) {
  Result r = run(shell("printf out; printf err >&2; exit 3"));
  // ExitStatus holds a code and a signal; signal 0 means the child exited normally.
  EXPECT_EQ(r.status, (ExitStatus{3, 0})) << r;
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.timed_out);
}

TEST(Proc, PassesArgv0EnvironmentCwdAndStdin) {
  TempDir dir;
  // ${HOME-unset} prints "unset" only when HOME is absent, showing the child has just the given
  // environment; $(cat) reads stdin to its end.
  Command c = shell("echo \"$0|$ONLY|${HOME-unset}|$(pwd)|$(cat)\"");
  c.argv0 = "named";
  c.env = Environment::empty().set("ONLY", "x").set("PATH", "/usr/bin:/bin");
  c.cwd = dir.path();
  c.stdin_data = "typed";
  Result r = run(std::move(c));
  EXPECT_EQ(r.out, "named|x|unset|" + dir.path().string() + "|typed\n") << r;
}

TEST(Proc, ChildStartsWithDefaultSignalsEvenWhenTheTestIgnoresThem) {
  auto old = std::signal(SIGINT, SIG_IGN);
  // If the child inherited the ignored SIGINT, it would sleep and exit 0; instead the status is
  // code -1 with signal SIGINT.
  Result r = run(shell("kill -INT $$; sleep 5"));
  std::signal(SIGINT, old);
  EXPECT_EQ(r.status, (ExitStatus{-1, SIGINT})) << r;
}

TEST(Proc, SignalsARunningChildAndSeesPartialOutput) {
  Process p(shell("echo ready; exec sleep 30"));
  // out() returns the stdout gathered so far, while the child still runs.
  ASSERT_TRUE(wait_until([&] { return p.out() == "ready\n"; }));
  p.signal(SIGTERM);
  auto status = p.wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{-1, SIGTERM}));
}

TEST(Proc, TimeLimitKillsTheWholeGroup) {
  // The background grandchild holds the pipes; killing only the shell would hang the reader.
  Result r = run(shell("sleep 30 & echo started; wait"), 300ms);
  // After 300 ms the whole group is killed, and output written before that is kept.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
}

TEST(Proc, StdoutCanGoToAFile) {
  TempDir dir;
  Command c = shell("echo hello");
  c.stdout_file = dir / "out.txt";
  Result r = run(std::move(c));
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(read_file(dir / "out.txt"), "hello\n");
}

TEST(Proc, MissingProgramThrows) {
  Command c;
  c.program = "/nonexistent/program";
  EXPECT_THROW(run(std::move(c)), std::runtime_error);
}

}  // namespace
}  // namespace ombrix::testing
