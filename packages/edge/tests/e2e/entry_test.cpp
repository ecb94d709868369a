// The built binary's entry: exit statuses, and which stream gets what.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/proc.hpp"
#include "support/tempdir.hpp"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kLongPasswordHelp =
    "There is deliberately no `--password` flag: it would put the camera password in `ps aux` for every local user "
    "and in the shell history.";

// A home of its own, so no configuration of the machine is ever read.
Command in_empty_home(const TempDir& home, std::vector<std::string> args) {
  Command c;
  c.args = std::move(args);
  c.env.set("HOME", home.path().string()).unset("XDG_CONFIG_HOME");
  c.cwd = home.path();
  return c;
}

TEST(Entry, VersionPrintsOneLineWithoutAConfig) {
  TempDir home;
  Result r = run(in_empty_home(home, {"version"}));
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "ombrix-edge 0.2.0\n");
  EXPECT_EQ(r.err, "");
}

TEST(Entry, NoArgumentShowsHelpOnStderrWithStatus2) {
  Result r = run_ombrix({});
  EXPECT_EQ(r.status.code, 2) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: ombrix <COMMAND>"), std::string::npos) << r;
  EXPECT_NE(r.err.find("Ombrix Edge Agent - Retail loss-prevention"), std::string::npos) << r;
}

TEST(Entry, HelpGoesToStdoutWithStatus0) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"help"}, {"help", "add-camera"},
                                               {"add-camera", "-h"}}) {
    Result r = run_ombrix(args);
    EXPECT_EQ(r.status.code, 0) << args.front() << "\n" << r;
    EXPECT_NE(r.out.find("Usage: ombrix"), std::string::npos) << r;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Entry, UsageErrorGoesToStderrWithStatus2) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-c", "x", "run"},
                                               {"discover-cameras", "--sweep", "--sweep"}, {"version", "-c", "x"}}) {
    Result r = run_ombrix(args);
    EXPECT_EQ(r.status.code, 2) << args.front() << "\n" << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r;
    EXPECT_NE(r.err.find("Usage: ombrix"), std::string::npos) << r;
  }
}

TEST(Entry, ProgramIsNamedAsStarted) {
  TempDir dir;
  fs::create_symlink(ombrix_binary(), dir / "foo");
  Command c;
  c.program = dir / "foo";
  c.args = {"--help"};
  Result r = run(std::move(c));
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_NE(r.out.find("Usage: foo <COMMAND>"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("Usage: ombrix"), std::string::npos) << r;
}

TEST(Entry, LongPasswordHelpOnlyForLongHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "discover-cameras"}, {"discover-cameras", "--help"}}) {
    Result r = run_ombrix(args);
    EXPECT_EQ(r.status.code, 0) << r;
    EXPECT_NE(r.out.find(kLongPasswordHelp), std::string::npos) << r;
  }
  Result brief = run_ombrix({"discover-cameras", "-h"});
  EXPECT_EQ(brief.status.code, 0) << brief;
  EXPECT_NE(brief.out.find("Read the password from stdin instead of prompting"), std::string::npos) << brief;
  EXPECT_EQ(brief.out.find("deliberately"), std::string::npos) << brief;
}

TEST(Entry, UnusableWorkerCountIsFatalBeforeParsing) {
  for (const char* value : {"0", "abc", "", "-1", "2x"}) {
    Command c;
    c.args = {"--help"};
    c.env.set("OMBRIX_WORKER_THREADS", value);
    Result r = run(std::move(c));
    EXPECT_EQ(r.status.code, 101) << "OMBRIX_WORKER_THREADS=\"" << value << "\"\n" << r;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("fatal internal error"), std::string::npos) << r;
    EXPECT_NE(r.err.find("OMBRIX_WORKER_THREADS"), std::string::npos) << r;
  }
  Command one;
  one.args = {"version"};
  one.env.set("OMBRIX_WORKER_THREADS", "1");
  Result r = run(std::move(one));
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out, "ombrix-edge 0.2.0\n");
}

TEST(Entry, FailedStdoutWriteIsFatal) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"--help"}, {"test-camera", "-u", "x"}}) {
    Command c;
    c.args = args;
    c.stdout_file = "/dev/full";
    Result r = run(std::move(c));
    EXPECT_EQ(r.status.code, 101) << args.front() << "\n" << r;
    EXPECT_NE(r.err.find("stdout"), std::string::npos) << r;
  }
}

TEST(Entry, HandlerErrorIsOneReportWithStatus1) {
  TempDir home;
  Result r = run(in_empty_home(home, {"janitor", "-c", (home / "missing.toml").string()}));
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r;
  EXPECT_TRUE(r.err.ends_with("\n")) << r;
}

TEST(Entry, MissingConfigIsTheOneLineReport) {
  TempDir home;
  fs::path missing = home / "missing.toml";
  Result r = run(in_empty_home(home, {"cameras", "-c", missing.string()}));
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Configuration file not found at " + missing.string() + "\n");
}

TEST(Entry, ErrorWithACauseIsTheTwoParagraphReport) {
  TempDir home;
  Result r = run(in_empty_home(home, {"cameras", "-c", home.path().string()}));  // a folder
  EXPECT_EQ(r.status.code, 1) << r;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(r.err.starts_with("Error: ")) << r;
  auto caused = r.err.find("\n\nCaused by:\n    ");
  ASSERT_NE(caused, std::string::npos) << r;
  EXPECT_EQ(r.err.find('\n'), caused) << "the outermost message is one line here";
  EXPECT_TRUE(r.err.ends_with("\n")) << r;
  EXPECT_EQ(r.err.find("\n    0: "), std::string::npos) << "one cause is not numbered";
}

TEST(Entry, ConfigPathsResolveAgainstTheChildsHome) {
  TempDir home;
  Result tilde = run(in_empty_home(home, {"cameras", "-c", "~/x.toml"}));
  EXPECT_EQ(tilde.status.code, 1) << tilde;
  EXPECT_EQ(tilde.err, "Error: Configuration file not found at " + (home / "x.toml").string() + "\n");

  Command xdg = in_empty_home(home, {"cameras"});
  xdg.env.set("XDG_CONFIG_HOME", (home / "xdg").string());
  Result by_default = run(std::move(xdg));
  EXPECT_EQ(by_default.err, "Error: Configuration file not found at " + (home / "xdg/ombrix-edge/config.toml").string() +
                                "\n")
      << by_default;

  Result without_xdg = run(in_empty_home(home, {"cameras", "-c", ""}));
  EXPECT_EQ(without_xdg.err,
            "Error: Configuration file not found at " + (home / ".config/ombrix-edge/config.toml").string() + "\n")
      << without_xdg;

  // Help says where that is.
  const std::string path = (home / ".config/ombrix-edge/config.toml").string();
  Result top = run(in_empty_home(home, {"--help"}));
  EXPECT_NE(top.out.find("\nConfiguration file: " + path + " (--config <CONFIG> after the command names another)\n"),
            std::string::npos)
      << top;
  for (const char* command : {"run", "doctor"}) {
    Result sub = run(in_empty_home(home, {command, "-h"}));
    EXPECT_NE(sub.out.find("  -c, --config <CONFIG>  [default: " + path + "]\n"), std::string::npos) << sub;
  }
}

TEST(Entry, TestCameraAlwaysSucceeds) {
  Result r = run_ombrix({"test-camera", "--url", "rtsp://admin:hunter2@10.0.0.9:554/s?a=1&b=2"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out,
            "Testing camera connection: rtsp://admin:***@10.0.0.9:554/s?a=1&b=2\n"
            "Note: Full RTSP test requires ffmpeg. Checking URL format...\n"
            "  URL format: valid RTSP\n"
            "  To test live stream, run: ffmpeg -i rtsp://admin:hunter2@10.0.0.9:554/s?a=1&b=2 -frames 1 test.jpg\n");
  EXPECT_EQ(r.err, "");
  Result empty = run_ombrix({"test-camera", "-u", ""});
  EXPECT_EQ(empty.status.code, 0) << empty;
  EXPECT_TRUE(empty.out.ends_with("  URL format: unrecognized - expected rtsp:// or http://\n")) << empty;
}

TEST(Entry, HelpOfHelp) {
  Result r = run_ombrix({"help", "help"});
  EXPECT_EQ(r.status.code, 0) << r;
  EXPECT_EQ(r.out,
            "Print this message or the help of the given subcommand\n\nUsage: ombrix help [COMMAND]\n\nArguments:\n"
            "  [COMMAND]  Print help for the subcommand\n");
  EXPECT_EQ(r.err, "");
}

// The system refuses a thread at some point of the runtime's start (13 are
// needed: main, 8 workers, 4 blocking): the report and 101 at once, never a
// hang on the threads already started nor an abort. RLIMIT_NPROC counts every
// task of the user, so the child runs under a user id of its own.
TEST(Entry, ThreadsRefusedAtStartAreAFatalReportNotAHang) {
  TempDir home;
  fs::permissions(home.path(), fs::perms(0755));
  const std::string uid = std::to_string(2'000'000'000 + ::getpid() % 100'000);
  for (int limit : {2, 4, 8, 12}) {
    Command c = in_empty_home(home, {});
    c.program = "prlimit";
    c.args = {"--nproc=" + std::to_string(limit), "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
              ombrix_binary().string(), "version"};
    c.env.set("OMBRIX_WORKER_THREADS", "8");
    const auto start = std::chrono::steady_clock::now();
    Result r = run(std::move(c), std::chrono::seconds(10));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(r.timed_out) << limit;
    EXPECT_EQ(r.status.code, 101) << limit << " " << r;
    EXPECT_NE(r.err.find("Failed building the Runtime: Resource temporarily unavailable"), std::string::npos)
        << limit << " " << r;
    EXPECT_EQ(r.out, "") << limit;
    EXPECT_LT(took, std::chrono::seconds(1)) << limit;
  }
  Command c = in_empty_home(home, {});
  c.program = "prlimit";
  c.args = {"--nproc=14", "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", ombrix_binary().string(),
            "version"};
  c.env.set("OMBRIX_WORKER_THREADS", "8");
  Result r = run(std::move(c));
  EXPECT_EQ(r.status.code, 0) << r;
}

}  // namespace
}  // namespace ombrix::testing
