// Where the agent cannot read its ffmpeg children's descriptor tables (an
// execute-only ffmpeg, which the system makes undumpable, run by an
// unprivileged account), a segment is still announced only once ffmpeg is
// done with it (docs/design/segment-announcement.md): over several starts,
// every manifest line matches its final file.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/evidence_audit.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

const std::string kNobody = "65534";

testing::Command as_nobody(std::string program, std::vector<std::string> args) {
  testing::Command c;
  c.program = "/usr/bin/setpriv";
  c.args = {"--reuid=" + kNobody, "--regid=" + kNobody, "--clear-groups", std::move(program)};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

fs::path ffmpeg_on_path() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (std::size_t from = 0; from <= path.size();) {
    const auto end = std::min(path.find(':', from), path.size());
    const fs::path candidate = fs::path(path.substr(from, end - from)) / "ffmpeg";
    if (fs::exists(candidate)) return candidate;
    from = end + 1;
  }
  return "/usr/bin/ffmpeg";
}

testing::Result chown_to_nobody(const fs::path& p) {
  testing::Command c;
  c.program = "chown";
  c.args = {"-R", kNobody + ":" + kNobody, p.string()};
  return testing::run(c);
}

TEST(UnreadableWriter, EveryManifestLineMatchesItsFinalFileOverFourStarts) {
  testing::RtspServer server;
  testing::TempDir dir;
  // ffmpeg that may be run but not read: its processes' /proc entries are root's.
  fs::create_directories(dir / "bin");
  fs::copy_file(ffmpeg_on_path(), dir / "bin" / "ffmpeg");
  fs::permissions(dir / "bin" / "ffmpeg", fs::perms(0711));
  testing::write_file(dir / "config.toml",
                      testing::agent_config({{"cam1", server.url("sub"), server.url("main")}},
                                            testing::agent_storage(dir / "video", dir / "spool", 2)));
  fs::create_directories(dir / "video");
  fs::create_directories(dir / "spool");
  for (const char* owned : {"config.toml", "video", "spool"}) {
    ASSERT_EQ(chown_to_nobody(dir / owned).status.code, 0);
  }
  fs::permissions(dir.path(), fs::perms(0755));

  const testing::StreamFolders streams = {{"sub", dir / "video" / "cam1" / "sub"},
                                          {"main", dir / "video" / "cam1" / "main"}};
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    const auto before = testing::segment_files_per_stream(streams);
    testing::Command cmd = as_nobody(testing::ombrix_binary().string(), {"run", "--config", (dir / "config.toml").string()});
    cmd.env.set("PATH", (dir / "bin").string() + ":" + cmd.env.get("PATH").value_or("/usr/bin:/bin"));
    testing::Process agent(std::move(cmd));
    ASSERT_TRUE(wait_until([&] { return testing::child_pids(agent.pid()).size() == 2; }, 20s)) << agent.out();
    if (start == 0) {
      // The case is real: the agent's account may not read its children's descriptors.
      for (int pid : testing::child_pids(agent.pid())) {
        auto listed = testing::run(as_nobody("/bin/ls", {"/proc/" + std::to_string(pid) + "/fd"}));
        EXPECT_NE(listed.status.code, 0) << pid << listed.out;
      }
    }
    ASSERT_TRUE(wait_until([&] { return testing::each_stream_has_more(streams, before, 3); }, 60s)) << agent.out();
    agent.signal(SIGINT);
    ASSERT_EQ(agent.wait(10s), (testing::ExitStatus{0, 0})) << agent.out() << agent.err();
  }

  const auto audit = testing::audit_manifest(dir / "video" / "manifest");
  EXPECT_TRUE(audit.bad_lines.empty()) << audit.bad_lines.front();
  std::vector<fs::path> files;
  for (const auto& line : audit.lines) files.push_back(streams.at(line.stream) / ("seg_" + line.segment_id + ".mp4"));
  const auto digests = testing::sha256sums(files);
  std::size_t checked = 0;
  for (std::size_t i = 0; i < audit.lines.size(); ++i) {
    const auto& line = audit.lines[i];
    SCOPED_TRACE(line.stream + " " + line.segment_id);
    ASSERT_TRUE(digests.contains(files[i]));
    EXPECT_EQ(line.sha256, digests.at(files[i]));
    EXPECT_EQ(line.bytes, fs::file_size(files[i]));
    ++checked;
  }
  EXPECT_GE(checked, 4u * 2u * 2u);  // at least a few per stream and start
  RecordProperty("manifest_lines_checked", std::to_string(checked));
}

}  // namespace
}  // namespace ombrix
