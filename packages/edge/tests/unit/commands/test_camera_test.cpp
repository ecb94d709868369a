#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "commands/test_camera.hpp"
#include "config/stream_url.hpp"

namespace ombrix {
namespace {

constexpr const char* kNotice = "Note: Full RTSP test requires ffmpeg. Checking URL format...\n";
constexpr const char* kUnrecognized = "  URL format: unrecognized - expected rtsp:// or http://\n";

struct TestCameraRow {
  const char* name;
  std::string url;
  std::string verdict;  // the lines after the two header lines
  bool stream_url;      // looks_like_stream_url
};

void PrintTo(const TestCameraRow& row, std::ostream* os) { *os << row.name; }

class TestCamera : public ::testing::TestWithParam<TestCameraRow> {};

TEST_P(TestCamera, GoldenOutputAndPredicate) {
  const TestCameraRow& row = GetParam();
  std::string masked = row.name == std::string("credentials") ? "rtsp://u:***@h/s" : row.url;
  EXPECT_EQ(commands::test_camera_report(row.url), "Testing camera connection: " + masked + "\n" + kNotice + row.verdict);
  EXPECT_EQ(looks_like_stream_url(row.url), row.stream_url);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestCamera,
    ::testing::Values(
        TestCameraRow{"rtsp", "rtsp://10.0.0.9/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsp://10.0.0.9/s -frames 1 test.jpg\n", true},
        TestCameraRow{"rtsps", "rtsps://cam/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsps://cam/s -frames 1 test.jpg\n", true},
        TestCameraRow{"http", "http://cam/mjpeg", "  URL format: HTTP stream (supported)\n", true},
        TestCameraRow{"https", "https://cam/mjpeg", "  URL format: HTTP stream (supported)\n", false},
        TestCameraRow{"capital_scheme", "RTSP://x", kUnrecognized, false},
        TestCameraRow{"leading_space", " rtsp://x", kUnrecognized, false},
        TestCameraRow{"empty", "", kUnrecognized, false},
        TestCameraRow{"credentials", "rtsp://u:p@h/s",
            "  URL format: valid RTSP\n  To test live stream, run: ffmpeg -i rtsp://u:p@h/s -frames 1 test.jpg\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
