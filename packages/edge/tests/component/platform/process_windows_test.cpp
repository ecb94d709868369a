// The child-process wrapper on Windows against the system's own cmd.exe:
// lookup on PATH with PATHEXT, the exact environment, the stderr pipe, exit
// codes, kill, and kill on release.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "support/child_run.hpp"
#include "support/runtime_fixture.hpp"

namespace ombrix {
namespace {

using platform::Child;
using platform::ChildSpec;
using platform::ExitStatus;

using testing::Ran;
using testing::run_to_end;

std::string system_folder() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return std::filesystem::path(std::wstring(dir, n)).string();
}

class ProcessWindowsTest : public testing::RuntimeTest {
 protected:
  Ran run(ChildSpec spec) {
    Child child = Child::spawn(workers(), spec);
    return block_on(run_to_end(&child));
  }
  // "cmd", found on the given PATH through PATHEXT.
  static ChildSpec cmd(std::string script, std::vector<std::string> env = {}) {
    // With only the system folder on PATH and this PATHEXT, the bare name "cmd" resolves to
    // cmd.exe; /d skips AutoRun commands and /c runs the script, then exits.
    if (env.empty()) env = {"PATH=" + system_folder(), "PATHEXT=.COM;.EXE;.BAT;.CMD"};
    return ChildSpec{"cmd", {"/d", "/c", std::move(script)}, std::move(env)};
  }
};

// A process that cannot be opened counts as not alive; a zero-timeout wait returns WAIT_TIMEOUT
// only while it still runs.
bool child_alive(int pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

TEST_F(ProcessWindowsTest, ProgramOnPathWithPipedStderrAndExitCode) {
  auto ran = run(cmd("echo to-stderr 1>&2& echo to-stdout& exit 3"));
  // In cmd, the space before "1>&2" becomes part of echo's text, and lines end in CRLF, hence
  // "to-stderr \r\n".
  EXPECT_EQ(ran.err, "to-stderr \r\n");
  EXPECT_EQ(ran.status.code, 3);
  EXPECT_EQ(ran.status.to_string(), "exit status: 3");
  ChildSpec joined = cmd("echo one& echo two 1>&2& echo three");
  joined.stdout_on_pipe = true;
  EXPECT_EQ(run(joined).err, "one\r\ntwo \r\nthree\r\n");
}

TEST_F(ProcessWindowsTest, AMissingProgramIsTheOperatingSystemsError) {
  try {
    Child::spawn(workers(), {"ombrix-no-such-program", {}, {"PATH=" + system_folder()}});
    FAIL() << "spawned";
  } catch (const Error& e) {
    // Only the "(os error 2)" suffix is checked, 2 being the Windows code for a file not found.
    EXPECT_TRUE(std::string(e.what()).ends_with("(os error 2)")) << e.what();
  }
}

TEST_F(ProcessWindowsTest, TheChildGetsExactlyTheGivenEnvironment) {
  auto ran = run(cmd("set 1>&2", {"PATH=" + system_folder(), "TZ=UTC", "ODD=a b"}));
  std::vector<std::string> lines;
  std::istringstream in(ran.err);
  for (std::string l; std::getline(in, l);) {
    // getline keeps cmd's carriage return, so it is dropped before comparing.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // cmd sets its prompt and its own name; wine hands every process its own
    // WINE... variables and the system folder's.
    for (const char* added : {"PROMPT=", "COMSPEC=", "WINE", "SystemDrive=", "SystemRoot="}) {
      // A line that starts with one of the added names is blanked and then skipped below.
      if (l.rfind(added, 0) == 0) l.clear();
    }
    if (!l.empty()) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"ODD=a b", "PATH=" + system_folder(), "TZ=UTC"})) << ran.err;
  // Names compare without regard to case, as Windows does.
  auto env = platform::current_environment();
  // The name matches "PATH" regardless of case, so no entry spelled "PATH=" is left afterwards.
  platform::set_env(env, "Path", "C:\\x");
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](auto& e) { return e.rfind("PATH=", 0) == 0; }), 0);
}

TEST_F(ProcessWindowsTest, KillEndsItAndReleasingARunningChildKillsIt) {
  // ping -n 30 keeps the child running for about half a minute, long past the kill.
  Child child = Child::spawn(workers(), cmd("ping -n 30 127.0.0.1 >NUL"));
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  auto ran = block_on(run_to_end(&child));
  // Windows has no signals; the killed child reports exit code 1.
  EXPECT_EQ(ran.status.to_string(), "exit status: 1");
  EXPECT_EQ(child.try_wait(), ran.status);
  child.kill();  // harmless once seen
  int pid;
  {
    Child released = Child::spawn(workers(), cmd("ping -n 30 127.0.0.1 >NUL"));
    pid = released.pid();
    ASSERT_TRUE(child_alive(pid));
  }
  // Leaving the scope released the running child, which kills it.
  EXPECT_FALSE(child_alive(pid));
}

TEST_F(ProcessWindowsTest, ExitStatusTexts) {
  EXPECT_EQ((ExitStatus{0, std::nullopt, false}).to_string(), "exit status: 0");
  // A code this large prints in hex, not as a negative decimal.
  EXPECT_EQ((ExitStatus{static_cast<int>(0xC0000005u), std::nullopt, false}).to_string(), "exit status: 0xC0000005");
  EXPECT_TRUE(platform::os_error_text(ERROR_ACCESS_DENIED).ends_with("(os error 5)"));
}

}  // namespace
}  // namespace ombrix
