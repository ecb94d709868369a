// A folder the agent writes that is missing, or that a file keeps it from
// making, at the start or while it runs (docs/design/task-failure.md): an
// ERROR naming the folder, every other camera and every other part records
// and delivers on, the agent never ends, and the fault mends itself within
// seconds of the folder being usable. The real `ombrix run` with the real
// ffmpeg, two cameras, a local ingest server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <ostream>

#include "recording/segment_scan.hpp"
#include "support/agent_fixture.hpp"
#include "support/ingest_server.hpp"
#include "support/proc.hpp"
#include "support/rtsp_server.hpp"
#include "support/tempdir.hpp"
#include "support/text_match.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::wait_until;

struct Fault {
  const char* name;
  bool at_start;         // else once both cameras deliver
  const char* folder;    // under the storage root
  bool replace_by_file;  // else only removed
  const char* error;     // the ERROR's message; empty: none expected (made again at once)
  const char* named;     // what the ERROR names, under the storage root
  // Which camera keeps going throughout: every one when the fault is shared.
  bool cam1_spared;
};

const Fault kFaults[] = {
    {"CameraFolderAtStart", true, "video/cam1", true, "Segment folder cannot be created; recording waits for it",
     "video/cam1/sub", false},
    {"CameraFolderWhileRunning", false, "video/cam1", true,
     "Segment folder cannot be created; recording waits for it", "video/cam1/sub", false},
    {"FramesFolderAtStart", true, "video/frames", true,
     "Still-frame folder cannot be created; recording without the still frame", "video/frames/cam1", true},
    {"FramesFolderWhileRunning", false, "video/frames", true,
     "Still-frame folder cannot be created; recording without the still frame", "video/frames/cam1", true},
    {"ManifestFolderAtStart", true, "video/manifest", true,
     "Manifest folder cannot be created; its lines wait until it can", "video/manifest", true},
    {"ManifestFolderWhileRunning", false, "video/manifest", true,
     "Manifest folder cannot be created; its lines wait until it can", "video/manifest", true},
    {"ManifestFolderRemovedWhileRunning", false, "video/manifest", false, "", "", true},
    {"SpoolFolderRemovedWhileRunning", false, "spool", false, "", "", true},
    {"SpoolFolderWhileRunning", false, "spool", true, "Could not queue segment for upload; it will be tried again",
     "spool", true},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FolderFault : public ::testing::TestWithParam<Fault> {};

std::size_t delivered(const testing::IngestServer& ingest, const std::string& kind, const std::string& camera) {
  std::size_t n = 0;
  for (const auto& r : ingest.requests()) {
    const std::string* cam = r.header("X-Camera-Id");
    n += r.kind == kind && r.outcome == "stored" && cam && *cam == camera;
  }
  return n;
}

std::size_t manifest_lines(const fs::path& manifest) {
  std::size_t n = 0;
  std::error_code ec;
  if (!fs::is_directory(manifest, ec)) return 0;
  for (const auto& e : fs::directory_iterator(manifest, ec)) {
    if (e.path().extension() == ".jsonl") n += testing::count_of(testing::read_file(e.path()), "\n");
  }
  return n;
}

TEST_P(FolderFault, IsAnErrorThatStopsNothingElseAndMendsItself) {
  const Fault& f = GetParam();
  testing::RtspServer server;
  testing::IngestServerOptions sink;
  sink.device_id = "dev-test";
  testing::IngestServer ingest(sink);
  testing::TempDir dir;
  testing::write_file(dir / "config.toml",
                      testing::agent_config({{"cam1", server.url("sub"), server.url("main")},
                                             {"cam2", server.url("sub"), server.url("main")}},
                                            testing::enrolled_storage(dir / "video", dir / "spool", 2, ingest.url(),
                                                                      ingest.options().token)));
  const fs::path folder = dir / f.folder;
  // The agent writes into the folder meanwhile, and may make it again at once:
  // moved aside first, then the file put in its place.
  auto apply = [&] {
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      fs::rename(folder, fs::path(folder.string() + ".gone" + std::to_string(i)), ec);
      if (!f.replace_by_file) return;
      fs::create_directories(folder.parent_path());
      std::ofstream(folder) << "a file where a folder belongs";
      if (fs::is_regular_file(folder)) return;
    }
    FAIL() << "the folder kept coming back";
  };
  if (f.at_start) apply();
  auto agent = testing::start_agent(dir / "config.toml");
  ASSERT_NE(agent, nullptr);
  auto out = [&] { return agent->out(); };
  auto main_stems = [&](const char* cam) { return list_segment_stems(dir / "video" / cam / "main").size(); };
  auto segments = [&](const char* cam) { return delivered(ingest, "segments", cam); };
  if (!f.at_start) {
    ASSERT_TRUE(wait_until([&] { return segments("cam1") >= 1 && segments("cam2") >= 1; }, 60s)) << out();
    apply();
  }

  if (*f.error) {
    const std::string named = (dir / f.named).string();
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string o = out();
          return testing::count_of(o, std::string("ERROR ")) > 0 && o.find(f.error) != std::string::npos &&
                 o.find(named) != std::string::npos;
        },
        30s))
        << out();
  }
  // Everything else records and delivers on (with no spool to deliver from, records).
  const bool no_spool = std::string_view(f.folder) == "spool" && f.replace_by_file;
  const auto cam2_main = main_stems("cam2");
  const auto cam2_segments = segments("cam2");
  const auto cam1_segments = segments("cam1");
  const auto cam1_main = main_stems("cam1");
  ASSERT_TRUE(wait_until(
      [&] {
        if (no_spool) return main_stems("cam2") >= cam2_main + 2 && main_stems("cam1") >= cam1_main + 2;
        return main_stems("cam2") >= cam2_main + 2 && segments("cam2") >= cam2_segments + 2 &&
               (!f.cam1_spared || segments("cam1") >= cam1_segments + 2);
      },
      // A pending file that went with its folder costs the uploader one
      // failed attempt, and its 30 s pause, before the others go on.
      std::string_view(f.folder) == "spool" ? 45s : 30s))
      << out();
  EXPECT_FALSE(agent->wait(0ms).has_value()) << out();

  // Usable again: the fault mends itself.
  const auto lines = manifest_lines(dir / "video" / "manifest");
  const auto frames = delivered(ingest, "frames", "cam1");
  const auto cam1_now = segments("cam1");
  const auto cam2_now = segments("cam2");
  if (f.replace_by_file) fs::remove(folder);  // a removed folder needs nothing
  const auto mended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until(
      [&] {
        const bool recording = segments("cam1") >= cam1_now + 1 && segments("cam2") >= cam2_now + 1;
        if (std::string_view(f.folder) == "video/frames") {
          return recording && fs::exists(dir / "video" / "frames" / "cam1" / "current.jpg") &&
                 delivered(ingest, "frames", "cam1") > frames;
        }
        if (std::string_view(f.folder) == "video/manifest") {
          return recording && manifest_lines(dir / "video" / "manifest") > lines;
        }
        return recording;
      },
      45s))
      << out();
  // Once a spool listing failed, the uploader waits out its failure pause (30 s) before it lists again.
  EXPECT_LT(std::chrono::steady_clock::now() - mended, no_spool ? 40s : 15s) << out();

  agent->signal(SIGINT);
  ASSERT_EQ(agent->wait(10s), (testing::ExitStatus{0, 0})) << out() << agent->err();
  EXPECT_EQ(out().find("A task the agent cannot run without has failed"), std::string::npos) << out();
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrix
