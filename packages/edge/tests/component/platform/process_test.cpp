// The child-process wrapper against real programs: lookup, environment,
// descriptors, signal state, stderr pipe, exit statuses, kill on release and
// the parent-death signal.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/runtime_fixture.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using platform::Child;
using platform::ChildSpec;
using platform::ExitStatus;

using testing::Ran;
using testing::run_to_end;

// run spawns the spec on the fixture's workers and blocks on run_to_end, so the Child is released
// only after its status is known; the returned Ran holds the piped stderr text and that status.
class ProcessTest : public testing::RuntimeTest {
 protected:
  Ran run(ChildSpec spec) {
    Child child = Child::spawn(workers(), spec);
    return block_on(run_to_end(&child));
  }
  // The program is the bare name "sh", so it is found through the PATH of the environment passed
  // in, which defaults to the test's own.
  static ChildSpec sh(std::string script, std::vector<std::string> env = platform::current_environment()) {
    return ChildSpec{"sh", {"-c", std::move(script)}, std::move(env)};
  }
};

// Signal 0 only checks that the process exists; a failure other than ESRCH, such as EPERM, still
// means it exists, and an unreaped zombie also counts as alive, so false means gone and reaped.
bool alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST_F(ProcessTest, ProgramOnPathWithPipedStderrAndExitCode) {
  // Only stderr is piped by default, so the line written to stdout never reaches err.
  auto ran = run(sh("echo to-stderr >&2; echo to-stdout; exit 3"));
  EXPECT_EQ(ran.err, "to-stderr\n");
  EXPECT_EQ(ran.status.code, 3);
  EXPECT_EQ(ran.status.to_string(), "exit status: 3");
  EXPECT_FALSE(ran.status.success());
}

// A program's report of itself (`ffmpeg -version`) is on its stdout.
TEST_F(ProcessTest, StdoutCanJoinTheStderrPipeInOrder) {
  ChildSpec spec = sh("echo one; echo two >&2; echo three");
  // With stdout on the same pipe as stderr, the three writes arrive in the order the shell made
  // them.
  spec.stdout_on_pipe = true;
  auto ran = run(spec);
  EXPECT_EQ(ran.err, "one\ntwo\nthree\n");
  EXPECT_EQ(ran.status.code, 0);
}

TEST_F(ProcessTest, AMissingProgramIsTheOperatingSystemsError) {
  try {
    // ENOENT from the lookup becomes an Error whose text is the system's message followed by "(os
    // error 2)".
    Child::spawn(workers(), {"ombrix-no-such-program", {}, platform::current_environment()});
    FAIL() << "spawned";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST_F(ProcessTest, TheChildGetsExactlyTheGivenEnvironmentAndItsPath) {
  // The lookup uses the PATH of the given environment.
  auto ran = run(ChildSpec{"env", {}, {"PATH=/usr/bin:/bin", "TZ=UTC", "ODD=a b"}});
  // env's listing goes to stdout, which is not piped, so err stays empty; the call shows that
  // "env" was found on the given PATH.
  EXPECT_EQ(ran.err, "");
  auto env = platform::current_environment();
  // Setting a name that is already present replaces its entry, so two sets of TZ leave one "TZ="
  // entry.
  platform::set_env(env, "TZ", "Europe/Paris");
  platform::set_env(env, "TZ", "UTC");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("TZ=", 0) == 0; }), 1);
  ran = run(sh("env >&2", {"PATH=/usr/bin:/bin", "TZ=UTC", "ODD=a b"}));
  std::vector<std::string> lines;
  std::istringstream in(ran.err);
  for (std::string l; std::getline(in, l);) {
    // The shell adds PWD, SHLVL and _ itself; apart from these, the child must see exactly the
    // three given entries, including the value with a space.
    if (l.rfind("PWD=", 0) != 0 && l.rfind("SHLVL=", 0) != 0 && l.rfind("_=", 0) != 0) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ODD=a b", "PATH=/usr/bin:/bin", "TZ=UTC"}));
}

TEST_F(ProcessTest, NullStdinAndStdoutAndNoInheritedDescriptor) {
  // F_DUPFD copies to the lowest free number at or above 100 without close-on-exec, so the child
  // would see this descriptor unless the spawn closes it.
  int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100);  // not close-on-exec
  ASSERT_GE(leaked, 100);
  // Builtins only, so that no redirection of a command changes what is seen.
  auto ran = run(sh("set -- /proc/$$/fd/*; "
                    "[ /proc/$$/fd/0 -ef /dev/null ] && echo in-null >&2; "
                    "[ /proc/$$/fd/1 -ef /dev/null ] && echo out-null >&2; "
                    "for f in \"$@\"; do echo ${f##*/} >&2; done"));
  ::close(leaked);
  // The first two lines come from the two -ef tests, and the rest are the descriptor numbers the
  // glob found, so an inherited 100 would show up among them.
  std::istringstream in(ran.err);
  std::string in0, out1;
  std::getline(in, in0);
  std::getline(in, out1);
  EXPECT_EQ(in0, "in-null");
  EXPECT_EQ(out1, "out-null");
  std::vector<int> fds;
  for (std::string l; std::getline(in, l);) fds.push_back(std::stoi(l));
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3}));  // 3: the folder the glob itself reads
}

TEST_F(ProcessTest, TheChildHasAnEmptySignalMaskAndDefaultDispositions) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocking TERM and INT and ignoring PIPE and USR1 here, before the spawn, gives the child a
  // mask and dispositions to inherit unless the spawn resets them.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto old_usr1 = std::signal(SIGUSR1, SIG_IGN);
  // grep reads its own status: dash blocks every signal while it waits for a
  // child, so the shell's status would show that mask half of the time.
  Child child = Child::spawn(workers(), sh("exec grep -E '^Sig(Blk|Ign):' /proc/self/status >&2"));
  // The state is restored right after the spawn, since only the state at the moment of spawning
  // matters.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, old_pipe);
  std::signal(SIGUSR1, old_usr1);
  auto ran = block_on(run_to_end(&child));
  EXPECT_EQ(ran.err, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, TerminateAndKillAreReportedAsTheKillingSignal) {
  struct Case {
    bool term;
    std::string text;
  };
  for (const auto& c : {Case{true, "signal: 15 (SIGTERM)"}, Case{false, "signal: 9 (SIGKILL)"}}) {
    Child child = Child::spawn(workers(), {"sleep", {"30"}, platform::current_environment()});
    // try_wait returns nullopt at once while the child runs, without blocking.
    EXPECT_EQ(child.try_wait(), std::nullopt);
    if (c.term) {
      child.terminate();
    } else {
      child.kill();
    }
    auto ran = block_on(run_to_end(&child));
    EXPECT_EQ(ran.status.to_string(), c.text);
    EXPECT_EQ(child.try_wait(), ran.status);  // kept once seen
    child.kill();                             // harmless once reaped
  }
}

TEST_F(ProcessTest, ReleasingARunningChildKillsIt) {
  int pid;
  {
    Child child = Child::spawn(workers(), {"sleep", {"30"}, platform::current_environment()});
    // The pid is read before the move; when the scope ends, moved kills the child and reaps it, so
    // kill -0 then fails with ESRCH.
    pid = child.pid();
    ASSERT_TRUE(alive(pid));
    Child moved = std::move(child);  // the moved-from handle owns nothing
  }
  EXPECT_FALSE(alive(pid));  // killed and reaped
}

TEST_F(ProcessTest, TheChildDiesWithTheThreadThatSpawnedIt) {
  std::optional<Child> child;
  std::thread spawner([&] {
    // The spawning thread ends as soon as spawn returns, while the Child lives on in the optional;
    // the child is expected to die of SIGKILL without anyone killing it.
    child.emplace(Child::spawn(workers(), {"sleep", {"30"}, platform::current_environment()}));
  });
  spawner.join();
  std::optional<ExitStatus> status;
  // Polls try_wait until a status appears, keeping it in status; the assertion fails if that never
  // happens in time.
  ASSERT_TRUE(testing::wait_until([&] { return (status = child->try_wait()).has_value(); }));
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcessTest, ExitStatusTexts) {
  EXPECT_EQ((ExitStatus{0, std::nullopt, false}).to_string(), "exit status: 0");
  // The fields are exit code, signal and core dump, and a core dump adds its own suffix to the
  // text.
  EXPECT_EQ((ExitStatus{std::nullopt, 11, true}).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(platform::os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace ombrix
