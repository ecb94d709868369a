#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "commands/test_camera.hpp"
#include "config/stream_url.hpp"

namespace ombrix {
namespace {

constexpr const char* kHeader = "Note: Full RTSP test requires ffmpeg. Checking URL format...\n";
constexpr const char* kUnrecognized = "  URL format: unrecognized - expected rtsp:// or http://\n";

struct Row {
  const char* name;
  std::string url;
  std::string verdict;  // the lines after the two header lines
  bool stream_url;      // looks_like_stream_url
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class TestCamera : public ::testing::TestWithParam<Row> {};

TEST_P(TestCamera, GoldenOutputAndPredicate) {
  const Row& row = GetParam();
  std::string masked = row.name == std::string("credentials") ? "rtsp://u:***@h/s" : row.url;
  EXPECT_EQ(commands::test_camera_report(row.url), "Testing camera connection: " + masked + "\n" + kHeader + row.verdict);
  EXPECT_EQ(looks_like_stream_url(row.url), row.stream_url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestCamera,
    ::testing::Values(
        Row{"rtsp", "rtsp://10.0.0.9/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsp://10.0.0.9/s -frames 1 test.jpg\n", true},
        Row{"rtsps", "rtsps://cam/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsps://cam/s -frames 1 test.jpg\n", true},
        Row{"http", "http://cam/mjpeg", "  URL format: HTTP stream (supported)\n", true},
        Row{"https", "https://cam/mjpeg", "  URL format: HTTP stream (supported)\n", false},
        Row{"capital_scheme", "RTSP://x", kUnrecognized, false},
        Row{"leading_space", " rtsp://x", kUnrecognized, false},
        Row{"empty", "", kUnrecognized, false},
        Row{"credentials", "rtsp://u:p@h/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsp://u:p@h/s -frames 1 test.jpg\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
