// The POSIX known folders, read from the environment at each call.
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace ombrix::platform {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct FolderRow {
  const char* name;
  const char* home;
  const char* xdg;
  std::optional<std::string> profile;  // "<passwd>": the password database entry
  std::optional<std::string> roaming;
};
void PrintTo(const FolderRow& row, std::ostream* os) { *os << row.name; }


class PosixKnownFolders : public ::testing::TestWithParam<FolderRow> {};

TEST_P(PosixKnownFolders, FollowTheEnvironment) {
  const FolderRow& row = GetParam();
  EnvGuard home("HOME"), xdg("XDG_CONFIG_HOME");
  home.set(row.home);
  xdg.set(row.xdg);
  const KnownFolders& folders = system_known_folders();
  auto profile = folders.profile();
  auto roaming = folders.roaming_app_data();
  if (row.profile == "<passwd>") {
    ASSERT_TRUE(profile.has_value());  // whoever runs the tests has an entry
    EXPECT_TRUE(profile->is_absolute()) << *profile;
    EXPECT_EQ(roaming, profile->string() + (profile->string().ends_with('/') ? "" : "/") + ".config");
  } else {
    EXPECT_EQ(profile, row.profile);
    EXPECT_EQ(roaming, row.roaming);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixKnownFolders,
    ::testing::Values(FolderRow{"home_and_xdg", "/h/u", "/x/cfg", "/h/u", "/x/cfg"},
                      FolderRow{"xdg_unset", "/h/u", nullptr, "/h/u", "/h/u/.config"},
                      FolderRow{"xdg_empty", "/h/u", "", "/h/u", "/h/u/.config"},
                      FolderRow{"xdg_relative", "/h/u", "rel/cfg", "/h/u", "/h/u/.config"},
                      FolderRow{"home_with_trailing_slash", "/h/u/", nullptr, "/h/u/", "/h/u/.config"},
                      FolderRow{"home_empty_uses_passwd", "", nullptr, "<passwd>", std::nullopt},
                      FolderRow{"home_unset_uses_passwd", nullptr, nullptr, "<passwd>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix::platform
