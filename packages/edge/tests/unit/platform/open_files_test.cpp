#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/file_info.hpp"
#include "platform/open_files.hpp"
#include "support/proc.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using platform::FileId;
using testing::TempDir;

FileId id_of(const fs::path& p) {
  std::error_code ec;
  auto info = platform::resolved_info(p, ec);
  EXPECT_TRUE(info) << ec.message();
  return info ? FileId{info->device, info->inode} : FileId{};
}

// Asked among other files, one of them gone: only the file's own answer counts.
bool holds(int pid, const fs::path& p) {
  const fs::path asked[] = {p.parent_path() / "gone", p, p.parent_path() / "read"};
  std::error_code ec;
  auto ids = platform::files_open_for_writing(pid, asked, ec);
  EXPECT_FALSE(ec) << ec.message();
  return std::find(ids.begin(), ids.end(), id_of(p)) != ids.end();
}

TEST(OpenFiles, OnlyFilesHeldForWritingByThatProcessCount) {
  TempDir dir;
  testing::write_file(dir / "read", "r");
  testing::write_file(dir / "other", "o");
  testing::Command c;
#ifdef _WIN32
  // Its standard output, opened for it: only the child holds it.
  c.program = "ping";
  c.args = {"-n", "30", "127.0.0.1"};
  c.stdout_file = dir / "written";
  testing::Process child(c);
  EXPECT_TRUE(holds(child.pid(), dir / "written"));
  {
    std::ifstream mine(dir / "read");
    EXPECT_FALSE(holds(platform::this_process_id(), dir / "read"));
  }
#else
  // Written through a link to the folder, read, and written by another process.
  fs::create_directory_symlink(dir.path(), dir / "via");
  c.program = "sh";
  c.args = {"-c", "exec 3>>\"$1\"/via/written 4<\"$1\"/read 5<>\"$1\"/both; touch \"$1\"/ready; exec sleep 30",
            "sh", dir.path().string()};
  testing::Process child(c);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir / "ready"); }));
  EXPECT_TRUE(holds(child.pid(), dir / "written"));
  EXPECT_TRUE(holds(child.pid(), dir / "both"));
#endif
  EXPECT_FALSE(holds(child.pid(), dir / "read"));
  EXPECT_FALSE(holds(child.pid(), dir / "other"));
#ifndef _WIN32
  // Windows tells that a file is written, not by whom.
  EXPECT_FALSE(holds(platform::this_process_id(), dir / "written"));
#endif
  {
    std::ofstream mine(dir / "other", std::ios::app);
    EXPECT_TRUE(holds(platform::this_process_id(), dir / "other"));
  }
  EXPECT_FALSE(holds(platform::this_process_id(), dir / "other"));
  // A process that has ended holds nothing, and that is no error.
  int pid = child.pid();
  child.finish(std::chrono::milliseconds(0));
  EXPECT_FALSE(holds(pid, dir / "written"));
}

}  // namespace
}  // namespace ombrix
