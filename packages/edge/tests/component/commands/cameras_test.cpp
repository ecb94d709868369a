// The camera commands on a real configuration file: exact output, the file
// after each command, and the failures that must leave the file alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <toml++/toml.h>

#include "commands/cameras.hpp"
#include "config/config.hpp"
#include "support/capture.hpp"
#include "support/tempdir.hpp"

namespace ombrix::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kTail =
    "\n[pos]\nkind = \"k\"\n\n[storage]\nvideo_dir = \"v\"\nspool_dir = \"s\"\nretention_days = 14\n"
    "max_spool_size_gb = 50\n\n[network]\nupload_bandwidth_mbps = 10\n";

const std::string kThreeCameras =
    "cloud_url = \"\"\n"
    "[[cameras]]\nid = \"cam1\"\nlabel = \"Front door\"\nrtsp_url_main = \"rtsp://admin:secret@10.0.0.5/main\"\n"
    "rtsp_url_sub = \"rtsp://admin:secret@10.0.0.5/sub\"\nposition = \"above the door\"\n"
    "[[cameras]]\nid = \"cam2\"\nlabel = \"Old style\"\nrtsp_url = \"rtsp://10.0.0.6/stream\"\n"
    "[[cameras]]\nid = \"cam3\"\nlabel = \"Kasse S\u00fcd Ausgang Ost \u6771\u53e3!\"\nrtsp_url_sub = \"\"\n"
    "rtsp_url = \"rtsp://hidden\"\nposition = \"\"\n" +
    kTail;

const std::string kOneCamera = "cloud_url = \"x\"\n[[cameras]]\nid = \"cam1\"\nlabel = \"L\"\nrtsp_url_sub = \"rtsp://s\"\n" + kTail;

using testing::output_of;

TEST(ListCameras, GoldenOutput) {
  TempDir tmp;
  write_file(tmp / "c.toml", kThreeCameras);
  EXPECT_EQ(output_of([&] { list_cameras(tmp / "c.toml"); }),
            "Configured cameras (3):\n"
            "ID                 Label              SUB-STREAM URL                           MAIN   Position\n" +
                std::string(100, '-') +
                "\n"
                "cam1               Front door         rtsp://admin:***@10.0.0.5/sub            yes    above the door\n"
                "cam2               Old style          rtsp://10.0.0.6/stream                   no     -\n"
                "cam3               Kasse S\u00fcd Ausgang Ost \u6771\u53e3! (none)                                   "
                "no     \n");
  EXPECT_NE(read_file(tmp / "c.toml").find("admin:secret@"), std::string::npos);

  write_file(tmp / "empty.toml", "cloud_url = \"\"\ncameras = []\n" + kTail);
  EXPECT_EQ(output_of([&] { list_cameras(tmp / "empty.toml"); }), "No cameras configured.\n");
  EXPECT_EQ(output_of([&] { list_cameras(tmp / "missing.toml"); }),
            "error: Configuration file not found at " + (tmp / "missing.toml").string());
}

TEST(AddCamera, SummaryAndWhatIsWritten) {
  TempDir tmp;
  fs::path p = tmp / "c.toml";
  write_file(p, kOneCamera);
  EXPECT_EQ(output_of([&] {
              add_camera(p, "Back", "rtsp://u:pw@h/sub", "rtsp://u:pw@h/main", "yard", std::string("cam9"));
            }),
            "Camera added successfully:\n"
            "  ID:      cam9\n"
            "  Label:   Back\n"
            "  Sub URL: rtsp://u:***@h/sub\n"
            "  Main URL: rtsp://u:***@h/main\n"
            "  Position: yard\n"
            "\n"
            "Restart the agent to apply changes: ombrix run --config " +
                p.string() + "\n");
  Config c = read_config_file(p);
  ASSERT_EQ(c.cameras.size(), 2u);
  EXPECT_EQ(c.cameras[1].rtsp_url_main, std::optional<std::string>("rtsp://u:pw@h/main"));

  // Without --main-url and --position: the em-dash line, and only three keys written.
  EXPECT_EQ(output_of([&] { add_camera(p, "Side", "", std::nullopt, std::nullopt, std::string("CAM9")); }),
            "Camera added successfully:\n"
            "  ID:      CAM9\n"
            "  Label:   Side\n"
            "  Sub URL: (none)\n"
            "  Main URL: (none \u2014 no local HD evidence buffer)\n"
            "\n"
            "Restart the agent to apply changes: ombrix run --config " +
                p.string() + "\n");
  auto doc = toml::parse_file(p.string());
  const auto* added = doc["cameras"][2].as_table();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->size(), 3u);
  EXPECT_TRUE(added->contains("id") && added->contains("label") && added->contains("rtsp_url_sub"));
  // The defaults the file lacked are now explicit.
  EXPECT_EQ(doc["storage"]["segment_seconds"].value<int64_t>(), 30);
  EXPECT_TRUE(doc["storage"]["min_free_gb"].is_floating_point());
}

TEST(AddCamera, GeneratedIdsAndAFileWithoutCameras) {
  TempDir tmp;
  fs::path p = tmp / "c.toml";
  write_file(p, "cloud_url = \"\"\ncameras = []\n" + kTail);
  (void)output_of([&] { add_camera(p, "A", "rtsp://a", std::nullopt, std::nullopt, std::nullopt); });
  (void)output_of([&] { add_camera(p, "B", "rtsp://b", std::nullopt, std::nullopt, std::nullopt); });
  Config c = read_config_file(p);
  ASSERT_EQ(c.cameras.size(), 2u);
  std::regex form("^cam_[0-9a-f]{8}$");
  EXPECT_TRUE(std::regex_match(c.cameras[0].id, form)) << c.cameras[0].id;
  EXPECT_TRUE(std::regex_match(c.cameras[1].id, form)) << c.cameras[1].id;
  EXPECT_NE(c.cameras[0].id, c.cameras[1].id);
}

TEST(AddCamera, RefusalsLeaveTheFileByteIdentical) {
  TempDir tmp;
  fs::path p = tmp / "c.toml";
  const std::string old = "# keep me\n" + kOneCamera;
  write_file(p, old);
  EXPECT_EQ(output_of([&] { add_camera(p, "L", "u", std::nullopt, std::nullopt, std::string("cam1")); }),
            "error: Camera ID 'cam1' already exists");
  for (const char* bad : {"", "..", "a/b", "x%2e"}) {
    EXPECT_EQ(output_of([&] { add_camera(p, "L", "u", std::nullopt, std::nullopt, std::string(bad)); }),
              std::string("error: camera id '") + bad + "' cannot be used as a folder name");
  }
  EXPECT_EQ(read_file(p), old);
}

TEST(RemoveCamera, RemovesEveryMatchAndRefusesTheLast) {
  TempDir tmp;
  fs::path p = tmp / "c.toml";
  write_file(p, kOneCamera);
  EXPECT_EQ(output_of([&] { remove_camera(p, "nope"); }), "error: Camera 'nope' not found");
  EXPECT_EQ(output_of([&] { remove_camera(p, "cam1"); }),
            "error: Cannot remove the last camera. At least one camera is required.");
  EXPECT_EQ(read_file(p), kOneCamera);

  const std::string three = "cloud_url = \"x\"\n# gone after the save\nunknown = 1\n"
                            "[[cameras]]\nid = \"a\"\nlabel = \"1\"\n[[cameras]]\nid = \"b\"\nlabel = \"2\"\n"
                            "[[cameras]]\nid = \"a\"\nlabel = \"3\"\n" +
                            kTail;
  write_file(p, three);
  EXPECT_EQ(output_of([&] { remove_camera(p, "a"); }), "Camera 'a' removed. 1 cameras remaining.\n");
  Config c = read_config_file(p);
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_EQ(c.cameras[0].id, "b");
  EXPECT_EQ(read_file(p).find("unknown"), std::string::npos);

  write_file(p, "cloud_url = \"x\"\n[[cameras]]\nid = \"a\"\nlabel = \"1\"\n[[cameras]]\nid = \"a\"\nlabel = \"2\"\n" +
                    kTail);
  EXPECT_EQ(output_of([&] { remove_camera(p, "a"); }),
            "error: Cannot remove the last camera. At least one camera is required.");
}

}  // namespace
}  // namespace ombrix::commands
