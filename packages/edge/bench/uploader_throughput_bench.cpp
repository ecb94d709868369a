// How fast the uploader task delivers a backlog of pending files to a local
// sink (product timings: no pause while a backlog waits), as time per file
// beside curl's own transfer time (%{time_total}) for `curl -T` of each file
// to the same sink, with this process's peak RSS.
// OMBRIX_BENCH_SPOOL_FILES and OMBRIX_BENCH_SPOOL_FILE_KIB set the backlog.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "cloud/http.hpp"
#include "cloud/uploader.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

// Clears `dir`, then writes `files` files of `bytes` random bytes each, seeded 7+i so every file
// differs and a rerun gives the same data. The name stamp counts one second per file, e.g. i=3725
// gives 010205; paths come back in write order.
std::vector<fs::path> fill_spool(const fs::path& dir, std::size_t files, std::uint64_t bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files; ++i) {
    // One a second from 00:00:00, so every name carries a valid stamp.
    fs::path p = dir / fmt::format("segment_cam_1_20260101T{:02}{:02}{:02}.mp4.pending", i / 3600 % 24, i / 60 % 60,
                                   i % 60);
    bench::write_random_file(p, bytes, 7 + i);
    paths.push_back(p);
  }
  return paths;
}

// Counts only names ending in ".pending". An error opening or advancing the listing ends the count
// with what it has, so a missing folder reads as 0.
std::size_t pending_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pending") ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ombrix::http_global_init();
  benchmark::Initialize(&argc, argv);
  // Defaults are 300 files of 2048 KiB. The size is given in KiB and scaled to bytes, e.g. 2048 *
  // 1024 = 2097152.
  const std::size_t files = bench::env_or("OMBRIX_BENCH_SPOOL_FILES", 300);
  const std::uint64_t bytes = bench::env_or("OMBRIX_BENCH_SPOOL_FILE_KIB", 2048) * 1024;
  static auto* sink = new bench::LocalSink("201 Created");
  const fs::path dir = fs::temp_directory_path() / "ombrix-bench-upload-spool";
  const std::vector<fs::path> paths = fill_spool(dir, files, bytes);

  // curl's own figure leaves out its process start, which the agent never pays.
  double curl_s = 0;
  // Each file is posted once by curl before the uploader starts. The empty Expect header stops
  // curl from waiting for a 100-continue, and time_total, in seconds, is summed over all files.
  for (const fs::path& p : paths) {
    auto out = bench::output_of("curl -s -o /dev/null --noproxy '*' -w '%{time_total}' -H 'Expect:' "
                                "-H 'Content-Type: video/mp4' -X POST -T '" + p.string() + "' '" +
                                sink->url("/ingest/segments") + "'");
    if (!out) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    curl_s += std::stod(*out);
  }

  ombrix::Config config;
  config.device_id = "bench";
  config.device_token = "bench-token";
  config.cloud_url = sink->url();
  config.storage.spool_dir = dir;
  // The sink's counters already include curl's uploads, so snapshots taken here let the check
  // below count only the uploader's requests.
  const std::uint64_t requests_before = sink->requests();
  const std::uint64_t bytes_before = sink->body_bytes();
  const std::uint64_t rss_before = bench::peak_rss_kib();
  double ours_s = 0;
  {
    // Timing starts before the task is spawned. The task is then aborted inside this scope, so it
    // stops before the two-worker runtime is destroyed.
    ombrix::runtime::Runtime rt(2);
    auto start = steady_clock::now();
    auto task = ombrix::runtime::spawn_task(rt.workers().get_executor(), "uploader",
                                            ombrix::run_uploader(std::make_shared<const ombrix::Config>(config)));
    while (pending_count(dir) > 0) std::this_thread::sleep_for(milliseconds(1));
    ours_s = duration<double>(steady_clock::now() - start).count();
    task.abort();
  }
  // Requires exactly one request per file and all of its bytes since the snapshot, e.g. 300
  // requests and 300 * 2097152 body bytes. Anything else means a file was not delivered whole.
  if (sink->requests() - requests_before != files || sink->body_bytes() - bytes_before != files * bytes) {
    std::fprintf(stderr, "the sink did not receive every file whole (parked?)\n");
    return 1;
  }
  // Per-file time in ms. Files per minute is 60000 / ms, e.g. 40 ms gives 1500.
  const double ours_ms = ours_s * 1e3 / static_cast<double>(files);
  const double curl_ms = curl_s * 1e3 / static_cast<double>(files);
  std::printf("uploader: %zu files of %llu KiB in %.2f s = %.1f ms a file (%.0f files/min); "
              "curl -T: %.1f ms a file; peak RSS %.1f MiB (growth %.1f MiB)\n",
              files, static_cast<unsigned long long>(bytes / 1024), ours_s, ours_ms, 60e3 / ours_ms, curl_ms,
              static_cast<double>(bench::peak_rss_kib()) / 1024.0,
              static_cast<double>(bench::peak_rss_kib() - rss_before) / 1024.0);
  bench::row(fmt::format("uploader: deliver a {} KiB spool file (backlog of {})", bytes / 1024, files), ours_ms,
             "ms", "curl -T, its time_total", curl_ms);
  bench::row("uploader bench: peak RSS of the process", static_cast<double>(bench::peak_rss_kib()) / 1024.0,
             "MiB", "", std::nullopt);
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
