/*
 * Runs the simulated POS exporter as a spawned runtime task over a temporary spool path and judges
 * it by captured log events and by the folder's contents. The first case checks that the folder is
 * created, that one start event names the folder and site, and that exactly one txns export
 * appears no sooner than one interval after the start. The second case points the spool under a
 * regular file so that the folder cannot be made, and checks that the task finishes after the
 * start event alone.
 */
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cloud/pos.hpp"
#include "evidence/spool.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PosLoop : public testing::RuntimeTest {};

// The error_code overload makes a missing folder yield an empty list instead of throwing.
std::vector<fs::path> txns_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("txns_") && name.ends_with(".pending")) out.push_back(e.path());
  }
  return out;
}

TEST_F(PosLoop, CreatesTheSpoolFolderAndExportsOneIntervalAfterTheStart) {
  testing::TempDir tmp;
  log::ScopedCapture cap;
  auto config = std::make_shared<Config>();
  config->site_id = "store-7";
  config->storage.spool_dir = tmp / "deep" / "spool";
  const auto started = std::chrono::steady_clock::now();
  spawn("pos", run_pos_simulator(config, PosTimings{1200ms, 10ms}));

  ASSERT_TRUE(testing::wait_until([&] { return fs::is_directory(config->storage.spool_dir); }));
  auto start = cap.find("Starting simulated POS exporter");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(*start[0].field("spool_dir"), config->storage.spool_dir.string());
  EXPECT_EQ(*start[0].field("site_id"), "store-7");

  ASSERT_TRUE(testing::wait_until([&] { return !cap.find("Wrote POS export").empty(); }));
  // The export is not written at start: it comes only after a whole 1200 ms interval has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms);
  const auto files = txns_files(config->storage.spool_dir);
  ASSERT_EQ(files.size(), 1u);
  const auto name = parse_spool_name(files[0]);
  ASSERT_TRUE(std::holds_alternative<SpoolName>(name));
  EXPECT_EQ(std::get<SpoolName>(name).kind, SpoolKind::Txns);
  EXPECT_NE(testing::read_file(files[0]).find("\"site_id\": \"store-7\""), std::string::npos);
  EXPECT_EQ(cap.find("Wrote POS export").size(), 1u);
}

TEST_F(PosLoop, EndsSilentlyWhenTheSpoolFolderCannotBeCreated) {
  testing::TempDir tmp;
  // A regular file stands where a parent folder must go, so creating the spool folder beneath it
  // fails.
  testing::write_file(tmp / "file", "x");
  log::ScopedCapture cap;
  auto config = std::make_shared<Config>();
  config->storage.spool_dir = tmp / "file" / "spool";
  auto task = spawn("pos", run_pos_simulator(config, PosTimings{10ms, 1ms}));
  ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
  // Only the start event is logged: the failed folder creation ends the task without a log line of
  // its own.
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].message, "Starting simulated POS exporter");
}

}  // namespace
}  // namespace ombrix
