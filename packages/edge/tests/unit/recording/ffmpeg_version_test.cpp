#include <gtest/gtest.h>

#include "recording/ffmpeg_version.hpp"

namespace ombrix {
namespace {

TEST(FfmpegVersion, TheReportsFirstLineNamesItAndTheTimeOutOptionFollows) {
  struct Case {
    const char* report;
    std::optional<std::pair<int, int>> version;
    const char* text;
    const char* option;
  };
  const Case cases[] = {
      {"ffmpeg version 5.1.2-3 Copyright (c) 2000-2022 the FFmpeg developers\nbuilt with gcc 12", {{5, 1}},
       "5.1.2-3", "-timeout"},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021", {{4, 4}}, "4.4.2-0ubuntu0.22.04.1",
       "-stimeout"},
      {"ffmpeg version 4.3.8-0+deb11u1 Copyright", {{4, 3}}, "4.3.8-0+deb11u1", "-stimeout"},
      {"ffmpeg version n4.4 Copyright", {{4, 4}}, "n4.4", "-stimeout"},
      {"ffmpeg version 5.0 Copyright", {{5, 0}}, "5.0", "-timeout"},
      {"ffmpeg version 7.1.1", {{7, 1}}, "7.1.1", "-timeout"},
      {"ffmpeg version 3.4.8 Copyright", {{3, 4}}, "3.4.8", "-stimeout"},
      {"ffmpeg version N-109421-g0e0f1b1b32-static https://johnvansickle.com", std::nullopt, "", "-timeout"},
      {"ffmpeg version git-2023 Copyright", std::nullopt, "", "-timeout"},
      {"avconv version 12", std::nullopt, "", "-timeout"},
      {"", std::nullopt, "", "-timeout"},
  };
  for (const Case& c : cases) {
    auto v = parse_ffmpeg_version(c.report);
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.report;
    if (v) {
      EXPECT_EQ(std::make_pair(v->major, v->minor), *c.version) << c.report;
      EXPECT_EQ(v->text, c.text);
    }
    EXPECT_EQ(socket_timeout_option(v), c.option) << c.report;
  }
}

TEST(FfmpegVersion, OlderThanFourIsNotDriven) {
  EXPECT_TRUE(older_than_drivable({3, 4, "3.4.8"}));
  EXPECT_FALSE(older_than_drivable({4, 0, "4.0"}));
  EXPECT_FALSE(older_than_drivable({5, 1, "5.1.2"}));
}

}  // namespace
}  // namespace ombrix
