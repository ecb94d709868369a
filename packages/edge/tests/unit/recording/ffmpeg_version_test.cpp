#include <gtest/gtest.h>

#include "recording/ffmpeg_version.hpp"

namespace ombrix {
namespace {

constexpr const char* kStatic41 =
    "ffmpeg version N-47683-g0e8eb07980-static https://johnvansickle.com/ffmpeg/  Copyright (c) 2000-2018\n"
    "built with gcc 6.3.0 (Debian 6.3.0-18+deb9u1) 20170516\n"
    "configuration: --enable-gpl --enable-version3 --enable-static\n"
    "libavutil      56. 24.101 / 56. 24.101\n"
    "libavcodec     58. 42.100 / 58. 42.100\n"
    "libavformat    58. 24.100 / 58. 24.100\n";

// What the build is (its libavformat) decides over how it names itself; the
// name serves where the report has no library lines.
TEST(FfmpegVersion, EveryLineOfTheReportTellsTheReleaseLineAndTheTimeOutOptionFollows) {
  // parsed tells whether any version comes back. text is the name token kept verbatim. line and
  // option stay empty when neither the name nor a library line tells the release.
  struct Case {
    const char* report;
    bool parsed;
    const char* text;
    std::optional<int> line;
    std::optional<std::string> option;
  };
  const Case cases[] = {
      {"ffmpeg version 5.1.2-3 Copyright (c) 2000-2022 the FFmpeg developers\nbuilt with gcc 12", true, "5.1.2-3", 5,
       "-timeout"},
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021", true, "4.4.2-0ubuntu0.22.04.1", 4,
       "-stimeout"},
      {"ffmpeg version 4.3.8-0+deb11u1 Copyright", true, "4.3.8-0+deb11u1", 4, "-stimeout"},
      {"ffmpeg version n4.4 Copyright", true, "n4.4", 4, "-stimeout"},
      {"ffmpeg version 5.0 Copyright", true, "5.0", 5, "-timeout"},
      {"ffmpeg version 7.1.1", true, "7.1.1", 7, "-timeout"},
      {"ffmpeg version 3.4.8 Copyright", true, "3.4.8", 3, "-stimeout"},
      // static and git builds: only the library tells
      {kStatic41, true, "N-47683-g0e8eb07980-static", 4, "-stimeout"},
      {"ffmpeg version N-109421-g0e0f1b1b32-static https://johnvansickle.com\r\n"
       "libavformat    59. 34.100 / 59. 34.100\r\n",
       true, "N-109421-g0e0f1b1b32-static", 5, "-timeout"},
      {"ffmpeg version git-2023-03-01-abc Copyright\nlibavutil 58. 2.100\nlibavformat 60.  3.100 / 60.  3.100", true,
       "git-2023-03-01-abc", 6, "-timeout"},
      {"ffmpeg version git-2019 Copyright\nlibavformat    58. 29.100", true, "git-2019", 4, "-stimeout"},
      // a loader's warning before the version line
      {"ffmpeg: /lib/x86_64-linux-gnu/libm.so.6: no version information available (required by ffmpeg)\n"
       "ffmpeg version 4.4.2 Copyright (c) 2000-2021\n",
       true, "4.4.2", 4, "-stimeout"},
      {"ffmpeg: /lib/libfoo.so.1: no version information available (required by ffmpeg)\n"
       "ffmpeg version N-1-gabc-static\nlibavformat    58. 76.100 / 58. 76.100\n",
       true, "N-1-gabc-static", 4, "-stimeout"},
      // a library release the name contradicts: the library holds
      {"ffmpeg version 6.0-custom\nlibavformat    58. 76.100", true, "6.0-custom", 4, "-stimeout"},
      {"ffmpeg version N-109421-g0e0f1b1b32-static https://johnvansickle.com", true, "N-109421-g0e0f1b1b32-static",
       std::nullopt, std::nullopt},
      {"avconv version 12", false, "", std::nullopt, std::nullopt},
      {"", false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels each failure with the report that caused it, since the loop shares one test body.
    SCOPED_TRACE(c.report);
    auto v = parse_ffmpeg_version(c.report);
    // ASSERT stops this row before the dereferences below when parsing disagrees.
    ASSERT_EQ(v.has_value(), c.parsed);
    if (v) {
      EXPECT_EQ(v->text, c.text);
      EXPECT_EQ(release_line(*v), c.line);
    }
    // The option is asked of the optional itself, so rows that do not parse must also yield no
    // option.
    EXPECT_EQ(socket_timeout_option(v), c.option);
  }
}

// The option comes from how the RTSP demuxer's help describes it. "-stimeout" counts when listed.
// "-timeout" counts only where it is the socket I/O time-out, not the listening wait in seconds.
// No matching line, or an error text, gives no option.
TEST(FfmpegVersion, TheRtspReadersOwnOptionsTellTheTimeOut) {
  struct Case {
    const char* help;
    std::optional<std::string> option;
  };
  const Case cases[] = {
      {"RTSP demuxer AVOptions:\n  -timeout           <int>        .D....... set maximum timeout (in seconds) to wait "
       "for incoming connections\n  -stimeout          <int>        .D....... set timeout (in microseconds) of socket "
       "TCP I/O operations",
       "-stimeout"},
      {"  -listen_timeout    <int>        .D......... set maximum timeout (in seconds)\n"
       "  -timeout           <int64>      .D......... set timeout (in microseconds) of socket I/O operations",
       "-timeout"},
      {"  -timeout           <int>        .D....... set maximum timeout (in seconds) to wait for incoming connections",
       std::nullopt},
      {"Unknown demuxer 'rtsp'.", std::nullopt},
      {"", std::nullopt},
  };
  // The help text is streamed into the message so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(socket_timeout_from_rtsp_help(c.help), c.option) << c.help;
}

// The lambdas fill the second field with a libavformat major and the third with the name's major.
// Name majors below 4 and library majors below 58 count as too old.
TEST(FfmpegVersion, OlderThanFourIsNotDriven) {
  auto named = [](int major) { return FfmpegVersion{"x", std::nullopt, major}; };
  auto lavf = [](int major) { return FfmpegVersion{"N-1-g2-static", major, std::nullopt}; };
  EXPECT_TRUE(older_than_drivable(named(3)));
  EXPECT_FALSE(older_than_drivable(named(4)));
  EXPECT_FALSE(older_than_drivable(named(5)));
  EXPECT_TRUE(older_than_drivable(lavf(57)));
  EXPECT_FALSE(older_than_drivable(lavf(58)));
  // A version with neither major known is not treated as too old.
  EXPECT_FALSE(older_than_drivable(FfmpegVersion{"N-1-g2-static", std::nullopt, std::nullopt}));
}

// A refusal needs both ffmpeg's own complaint about its options or its RTSP listen, and an exit
// soon after start. The cutoff lies between 2900 ms and 3001 ms. A connection error never counts,
// however quick.
TEST(FfmpegVersion, ARefusalInFfmpegsOwnWordsSoonAfterTheStartAsksAgain) {
  using namespace std::chrono_literals;
  struct Case {
    const char* said;
    std::chrono::milliseconds ran_for;
    bool refused;
  };
  const Case cases[] = {
      {"Unrecognized option 'stimeout'. | Error splitting the argument list: Option not found", 400ms, true},
      {"[rtsp @ 0x55d] Unable to open RTSP for listening | rtsp://cam/sub: Cannot assign requested address", 2900ms,
       true},
      {"Unrecognized option 'stimeout'.", 3001ms, false},  // ran on: something else ended it
      {"rtsp://cam/sub: Connection refused", 100ms, false},
      {"<no stderr captured>", 100ms, false},
  };
  for (const Case& c : cases) EXPECT_EQ(refused_its_options(c.said, c.ran_for), c.refused) << c.said;
}

}  // namespace
}  // namespace ombrix
