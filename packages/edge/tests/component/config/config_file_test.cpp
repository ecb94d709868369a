// The configuration rewrite (docs/design/config-rewrite.md): reading, folder
// creation and saving on real files, failure cases in forked children
// (unprivileged where permissions matter, since CI runs as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.hpp"
#include "config/config.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and returns its exit code (100 + signal when
// killed). `unprivileged` drops to uid/gid 65534 first.
int in_child(const std::function<int()>& body, bool unprivileged = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 90;
    try {
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                           ::setresuid(kNobody, kNobody, kNobody) != 0)) {
        ::_exit(91);
      }
      code = body();
    } catch (...) {
      code = 92;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::string valid_toml() {
  return "cloud_url = \"https://c\"\n[[cameras]]\nid = \"cam1\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://h/s\"\n"
         "[pos]\nkind = \"k\"\n[storage]\nvideo_dir = \"v\"\nspool_dir = \"s\"\nretention_days = 14\n"
         "max_spool_size_gb = 50\n[network]\nupload_bandwidth_mbps = 10\n";
}

// The ConfigError that `fn` throws.
ConfigError config_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ConfigError& e) {
    return e;
  }
  ADD_FAILURE() << "no ConfigError";
  return ConfigError(ConfigError::ValidationError{"none"});
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

fs::perms mode_of(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// ---- read_config_file ----------------------------------------------------------

TEST(ReadConfigFile, MissingFolderBadBytesAndBom) {
  TempDir tmp;
  auto missing = config_error([&] { (void)read_config_file(tmp / "nope.toml"); });
  ASSERT_NE(missing.get_if<ConfigError::NotFound>(), nullptr);
  EXPECT_EQ(missing.message(), "Configuration file not found at " + (tmp / "nope.toml").string());
  EXPECT_TRUE(missing.causes().empty());

  auto folder = config_error([&] { (void)read_config_file(tmp.path()); });
  ASSERT_NE(folder.get_if<ConfigError::IoError>(), nullptr) << folder.debug();
  EXPECT_EQ(folder.message(), "IO error: Is a directory");
  EXPECT_THAT(folder.causes(), ::testing::ElementsAre("Is a directory"));

  write_file(tmp / "ff.toml", "cloud_url = \"\xff\"\n");
  auto bytes = config_error([&] { (void)read_config_file(tmp / "ff.toml"); });
  ASSERT_NE(bytes.get_if<ConfigError::IoError>(), nullptr);
  EXPECT_EQ(bytes.message(), "IO error: stream did not contain valid UTF-8");

  // Surrogates and overlong forms are not UTF-8 either.
  write_file(tmp / "sur.toml", "# \xed\xa0\x80\n");
  EXPECT_NE(config_error([&] { (void)read_config_file(tmp / "sur.toml"); }).get_if<ConfigError::IoError>(), nullptr);
  write_file(tmp / "over.toml", "# \xc0\xaf\n");
  EXPECT_NE(config_error([&] { (void)read_config_file(tmp / "over.toml"); }).get_if<ConfigError::IoError>(), nullptr);

  write_file(tmp / "bom.toml", "\xEF\xBB\xBF" + valid_toml());
  EXPECT_EQ(read_config_file(tmp / "bom.toml").cameras.at(0).id, "cam1");
}

TEST(ReadConfigFile, ParseErrorCarriesTheReaderTextAsCause) {
  TempDir tmp;
  write_file(tmp / "c.toml", "");
  auto e = config_error([&] { (void)read_config_file(tmp / "c.toml"); });
  const auto* parse = e.get_if<ConfigError::ParseError>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->error.message(), "missing field `cloud_url`");
  EXPECT_EQ(e.message(), "Failed to parse configuration: missing field `cloud_url`");
  EXPECT_THAT(e.causes(), ::testing::ElementsAre("missing field `cloud_url`"));

  write_file(tmp / "c.toml", "cloud_url = \"x\"\n[storage]\nretention_days = -1\n");
  e = config_error([&] { (void)read_config_file(tmp / "c.toml"); });
  EXPECT_EQ(e.message(),
            "Failed to parse configuration: TOML parse error at line 3, column 18\n  |\n3 | retention_days = -1\n"
            "  |                  ^\ninvalid value: integer `-1`, expected u32");
  EXPECT_EQ(e.debug(),
            "ParseError(TomlError { message: \"invalid value: integer `-1`, expected u32\", position: Some((3, 18)), "
            "keys: \"storage.retention_days\" })");
}

TEST(ReadConfigFile, PermissionsInAnUnprivilegedChild) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  write_file(tmp / "locked.toml", valid_toml());
  fs::permissions(tmp / "locked.toml", fs::perms::none);
  write_file(tmp / "private" / "c.toml", valid_toml());
  fs::permissions(tmp / "private", fs::perms::owner_all);

  EXPECT_EQ(in_child(
                [&] {
                  auto e = config_error([&] { (void)read_config_file(tmp / "locked.toml"); });
                  return e.get_if<ConfigError::IoError>() != nullptr ? 0 : 1;
                },
                true),
            0);
  // Any failure to take the metadata is "not found", permission denied included.
  EXPECT_EQ(in_child(
                [&] {
                  auto e = config_error([&] { (void)read_config_file(tmp / "private" / "c.toml"); });
                  return e.get_if<ConfigError::NotFound>() != nullptr ? 0 : 1;
                },
                true),
            0);
}

TEST(ReadConfigFile, WhatIsNoRegularFileOrTooLargeIsRefusedBeforeReading) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  write_file(tmp / "big.toml", valid_toml() + "# " + std::string(4u << 20, 'x') + "\n");
  struct Row {
    fs::path path;
    std::string message;
  };
  const Row rows[] = {
      {tmp / "fifo", "IO error: the configuration path is not a regular file"},  // would block for ever
      {"/dev/zero", "IO error: the configuration path is not a regular file"},   // would never end
      {"/dev/null", "IO error: the configuration path is not a regular file"},
      {tmp / "big.toml", "IO error: the configuration file is larger than 4 MiB"},
  };
  for (const auto& row : rows) {
    auto e = config_error([&] { (void)read_config_file(row.path); });
    EXPECT_NE(e.get_if<ConfigError::IoError>(), nullptr) << row.path;
    EXPECT_EQ(e.message(), row.message) << row.path;
  }
  // Just below the cap is read.
  write_file(tmp / "fits.toml", valid_toml() + "# " + std::string((4u << 20) - valid_toml().size() - 3, 'x') + "\n");
  EXPECT_EQ(fs::file_size(tmp / "fits.toml"), 4u << 20);
  EXPECT_EQ(read_config_file(tmp / "fits.toml"), parse_config_text(valid_toml()));
}

TEST(ExampleConfig, LoadsAndValidates) {
  log::ScopedCapture capture;
  Config c = load_config(fs::path(testing::source_dir()) / "packages/edge/config.example.toml");
  ASSERT_EQ(c.cameras.size(), 2u);
  EXPECT_TRUE(sub_stream_url(c.cameras[0]) && main_stream_url(c.cameras[0]));
  EXPECT_TRUE(sub_stream_url(c.cameras[1]) && !main_stream_url(c.cameras[1]));
  EXPECT_TRUE(c.network.trading_hours_start && c.device_id && c.terminal_id);
  ASSERT_EQ(capture.events().size(), 1u);  // cam2 records its sub-stream only
  EXPECT_EQ(*capture.events()[0].field("camera_id"), "cam2");
}

TEST(LoadConfig, RefusesWhatReadingAccepts) {
  TempDir tmp;
  write_file(tmp / "c.toml", "cloud_url = \"\"\ncameras = []\n[pos]\nkind = \"k\"\n[storage]\nvideo_dir = \"v\"\n"
                             "spool_dir = \"s\"\nretention_days = 1\nmax_spool_size_gb = 1\n[network]\n"
                             "upload_bandwidth_mbps = 1\n");
  EXPECT_TRUE(read_config_file(tmp / "c.toml").cameras.empty());
  auto e = config_error([&] { (void)load_config(tmp / "c.toml"); });
  EXPECT_EQ(e.message(), "Invalid configuration: At least one camera must be configured");
  EXPECT_EQ(e.debug(), "ValidationError(\"At least one camera must be configured\")");
}

// ---- ensure_storage_dirs ---------------------------------------------------------

Config storage_config(fs::path video, fs::path spool) {
  Config c;
  c.storage.video_dir = std::move(video);
  c.storage.spool_dir = std::move(spool);
  return c;
}

TEST(EnsureStorageDirs, CreatesNestedFoldersAndStopsAtTheFirstFailure) {
  TempDir tmp;
  ensure_storage_dirs(storage_config(tmp / "a/b/video", tmp / "c/spool/"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/video"));
  EXPECT_TRUE(fs::is_directory(tmp / "c/spool"));
  ensure_storage_dirs(storage_config(tmp / "a/b/video", tmp / "c/spool"));  // existing folders are fine

  write_file(tmp / "file", "x");
  auto under_file = config_error([&] { ensure_storage_dirs(storage_config(tmp / "file/video", tmp / "spool2")); });
  EXPECT_NE(under_file.get_if<ConfigError::IoError>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp / "spool2"));
  auto is_file = config_error([&] { ensure_storage_dirs(storage_config(tmp / "a", tmp / "file")); });
  EXPECT_NE(is_file.get_if<ConfigError::IoError>(), nullptr);

  auto empty = config_error([&] { ensure_storage_dirs(storage_config("", tmp / "spool3")); });
  EXPECT_EQ(empty.message(), "IO error: video_dir is empty");
  EXPECT_FALSE(fs::exists(tmp / "spool3"));
  auto empty_spool = config_error([&] { ensure_storage_dirs(storage_config(tmp / "v4", "")); });
  EXPECT_EQ(empty_spool.message(), "IO error: spool_dir is empty");

  // A NUL would cut the path short and create another folder.
  auto nul = config_error(
      [&] { ensure_storage_dirs(storage_config(tmp.path().string() + "/x" + std::string(1, '\0') + "y", tmp / "s5")); });
  EXPECT_NE(nul.get_if<ConfigError::IoError>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp / "x"));
}

TEST(EnsureStorageDirs, RelativePathsLandInTheWorkingFolder) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              if (::chdir(tmp.path().c_str()) != 0) return 2;
              ensure_storage_dirs(storage_config("rel/video", "spool"));
              return 0;
            }),
            0);
  EXPECT_TRUE(fs::is_directory(tmp / "rel/video"));
  EXPECT_TRUE(fs::is_directory(tmp / "spool"));
}

// ---- save_config -----------------------------------------------------------------

Config sample() { return parse_config_text(valid_toml()); }

TEST(SaveConfig, NewFileAndFoldersArePrivateAndAnExistingModeIsKept) {
  TempDir tmp;
  fs::path p = tmp / "new/deeper/config.toml";
  save_config(p, sample());
  EXPECT_EQ(mode_of(p), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(tmp / "new"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(tmp / "new/deeper"), fs::perms::owner_all);
  EXPECT_EQ(read_config_file(p), sample());

  auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(p, shared);
  Config changed = sample();
  changed.cameras[0].label = "changed";
  save_config(p, changed);
  EXPECT_EQ(mode_of(p), shared);
  EXPECT_EQ(read_config_file(p), changed);
  EXPECT_EQ(entries(tmp / "new/deeper"), 1u);  // no temporary left behind
}

TEST(SaveConfig, BareFileNameGoesToTheWorkingFolder) {
  TempDir tmp;
  EXPECT_EQ(in_child([&] {
              if (::chdir(tmp.path().c_str()) != 0) return 2;
              save_config("config.toml", sample());
              return 0;
            }),
            0);
  EXPECT_EQ(read_config_file(tmp / "config.toml"), sample());
}

TEST(SaveConfig, UnderAnOpenUmaskOthersGetNoAccessAndRootKeepsTheOwner) {
  TempDir tmp;
  fs::path p = tmp / "c.toml";
  write_file(p, valid_toml());
  fs::permissions(p, fs::perms(0644));  // as `cp config.example.toml` leaves it
  ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  Config changed = sample();
  changed.cameras[0].label = "changed";
  EXPECT_EQ(in_child([&] {
              ::umask(0);
              save_config(p, changed);
              save_config(tmp / "fresh/new.toml", changed);
              return 0;
            }),
            0);
  EXPECT_EQ(mode_of(p), fs::perms(0640));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(read_config_file(p), changed);
  EXPECT_EQ(mode_of(tmp / "fresh/new.toml"), fs::perms(0600));
  EXPECT_EQ(mode_of(tmp / "fresh"), fs::perms(0700));

  // A group-writable file stays so for its group; the other bits go.
  fs::permissions(p, fs::perms(0666));
  save_config(p, sample());
  EXPECT_EQ(mode_of(p), fs::perms(0660));
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(ConfigEditLock, ASecondEditWaitsAndThenGivesUpWithAClearError) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0711));
  fs::path p = tmp / "c.toml";
  write_file(p, valid_toml());
  ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  std::optional<ConfigEditLock> first;
  first.emplace(p);
  const fs::path lock = tmp / ".c.toml.lock";
  EXPECT_EQ(mode_of(lock), fs::perms(0600));
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);  // the service's account can take it later
  try {
    ConfigEditLock second(p, std::chrono::milliseconds(200));
    ADD_FAILURE() << "taken twice";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Another command is changing the configuration file (waited 0.2 s for the lock " +
                               lock.string() + "); try again when it has finished");
  }
  first.reset();
  // Released: the service's account takes the lock file that root created.
  EXPECT_EQ(in_child([&] { ConfigEditLock as_service(p, std::chrono::milliseconds(200)); return 0; }, true), 0);
  // No folder, no file: the read that follows reports it.
  EXPECT_NO_THROW(ConfigEditLock(tmp / "missing/c.toml"));
}

TEST(SaveConfig, ASymbolicLinkKeepsPointingAtTheReplacedFile) {
  TempDir tmp;
  write_file(tmp / "real/config.toml", valid_toml());
  fs::create_symlink("real/config.toml", tmp / "link.toml");
  Config changed = sample();
  changed.site_id = "s";
  save_config(tmp / "link.toml", changed);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(tmp / "link.toml")));
  EXPECT_EQ(read_config_file(tmp / "real/config.toml"), changed);
}

TEST(SaveConfig, FailuresLeaveTheOldFileByteIdentical) {
  TempDir tmp;
  const std::string old = "# hand-written\n" + valid_toml();
  write_file(tmp / "c.toml", old);

  // The disk fills half-way through the write.
  EXPECT_EQ(in_child([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              rlimit limit{64, 64};
              if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
              try {
                save_config(tmp / "c.toml", sample());
              } catch (const Error& e) {
                return e.message() == "File too large" ? 0 : 3;
              }
              return 1;
            }),
            0);
  EXPECT_EQ(read_file(tmp / "c.toml"), old);
  EXPECT_EQ(entries(tmp.path()), 1u);

  // A folder in the target's place.
  fs::create_directory(tmp / "folder.toml");
  EXPECT_THROW(save_config(tmp / "folder.toml", sample()), Error);
  EXPECT_TRUE(fs::is_empty(tmp / "folder.toml"));

  // The parent cannot be created.
  EXPECT_THROW(save_config(tmp / "c.toml/x/config.toml", sample()), Error);
  EXPECT_EQ(read_file(tmp / "c.toml"), old);

  // A value that cannot be written: nothing changes, not even the folder.
  Config bad = sample();
  bad.storage.video_dir = "\xff";
  try {
    save_config(tmp / "later/c.toml", bad);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
  EXPECT_FALSE(fs::exists(tmp / "later"));
  EXPECT_EQ(entries(tmp.path()), 2u);
}

TEST(SaveConfig, ReadOnlyTargetIsRefusedEvenWhenTheFolderIsWritable) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::path dir = tmp / "owned";
  fs::create_directory(dir);
  write_file(dir / "c.toml", valid_toml());
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((dir / "c.toml").c_str(), kNobody, kNobody), 0);
  fs::permissions(dir / "c.toml", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  Config changed = sample();
  changed.cameras[0].id = "other";
  EXPECT_EQ(in_child(
                [&] {
                  try {
                    save_config(dir / "c.toml", changed);
                  } catch (const Error& e) {
                    return e.message() == "Permission denied" ? 0 : 3;
                  }
                  return 1;
                },
                true),
            0);
  EXPECT_EQ(read_file(dir / "c.toml"), valid_toml());
  EXPECT_EQ(entries(dir), 1u);
}

}  // namespace
}  // namespace ombrix
