// Files picked up by name (a spool file, the configuration, a sequence file)
// reach the device before their name points at them: each one's content is
// synced while the final name does not yet lead to it.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "evidence/spool.hpp"
#include "platform/file_info.hpp"
#include "platform/file_io.hpp"
#include "recording/manifest.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Identity = std::pair<std::uint64_t, std::uint64_t>;

// Device and inode of the entry at `p`, or nullopt if there is none; a rename keeps them, so a
// file synced under a temporary name matches its final name once it is renamed.
std::optional<Identity> identity(const fs::path& p) {
  std::error_code ec;
  auto info = platform::entry_info(p, ec);
  return info ? std::optional<Identity>(Identity{info->device, info->inode}) : std::nullopt;
}

// The files synced while `final` did not yet name them.
class SyncsBeforeTheName {
 public:
  explicit SyncsBeforeTheName(fs::path final) : final_(std::move(final)) {
    // Runs on every sync and records the synced file unless `final` already names that same file
    // at that moment.
    platform::set_sync_observer([this](std::uint64_t device, std::uint64_t inode) {
      std::lock_guard lock(mutex_);
      if (identity(final_) != Identity{device, inode}) synced_.insert({device, inode});
    });
  }
  // Unregisters the observer, so syncs made after this object is gone do not reach it.
  ~SyncsBeforeTheName() { platform::set_sync_observer({}); }
  SyncsBeforeTheName(const SyncsBeforeTheName&) = delete;
  SyncsBeforeTheName& operator=(const SyncsBeforeTheName&) = delete;

  // True only if the file now at `final` was synced while some other file, or none, held that
  // name.
  bool includes_final() {
    std::lock_guard lock(mutex_);
    auto id = identity(final_);
    return id && synced_.contains(*id);
  }

 private:
  fs::path final_;
  std::mutex mutex_;
  std::set<Identity> synced_;
};

Config sample_config(const fs::path& root) {
  return parse_config_text("cloud_url = \"https://c\"\n[[cameras]]\nid = \"cam1\"\nlabel = \"L\"\n"
                           "rtsp_url_sub = \"rtsp://h/s\"\n[pos]\nkind = \"k\"\n[storage]\nvideo_dir = \"" +
                           (root / "v").generic_string() + "\"\nspool_dir = \"" + (root / "s").generic_string() +
                           "\"\nretention_days = 14\nmax_spool_size_gb = 50\n[network]\nupload_bandwidth_mbps = 10\n");
}

TEST(Durability, SpoolFilesConfigurationSavesAndSequenceFilesAreSyncedBeforeTheirRename) {
  TempDir tmp;
  struct Row {
    const char* what;
    fs::path final;
    std::function<void()> write;
  };
  // The configuration is saved twice: the second save replaces a file that already exists, so the
  // new content must be synced while the name still leads to the old file.
  const Row rows[] = {
      {"a spool document", tmp / "spool" / "txns_20250301T101512.json.pending",
       [&] { ASSERT_EQ(write_spool_file(tmp / "spool", "txns_20250301T101512.json.pending", std::string_view("{}")),
                       std::nullopt); }},
      {"a configuration save", tmp / "config.toml", [&] { save_config(tmp / "config.toml", sample_config(tmp.path())); }},
      {"a configuration rewrite", tmp / "config.toml", [&] { save_config(tmp / "config.toml", sample_config(tmp.path())); }},
      {"a sequence file", tmp / "manifest" / ".seq-cam1-sub",
       [&] {
         fs::create_directories(tmp / "manifest");
         ManifestWriter writer(tmp / "manifest");
         // The first sequence number for a new camera and stream is 1, and taking it writes the
         // sequence file.
         ASSERT_EQ(writer.next_seq("cam1", StreamKind::Sub), 1u);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new observer for each row, removed at the end of that iteration.
    SyncsBeforeTheName syncs(row.final);
    row.write();
    ASSERT_TRUE(fs::exists(row.final));
    EXPECT_TRUE(syncs.includes_final());
  }
}

}  // namespace
}  // namespace ombrix
