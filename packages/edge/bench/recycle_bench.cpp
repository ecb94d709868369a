// The janitor's recycling pass over a video tree of 1,300,000 segment files
// (OMBRIX_BENCH_VIDEO_FILES; 16 cameras at 14 days; sparse files of 1 MiB,
// ages generated) that must free 200 GiB, so that it deletes the oldest
// 200,000 or so: the growth of the resident set while it runs (VmHWM after the
// peak is reset) beside collecting the whole tree first, as recycling once did,
// and its time beside `find` walking the same tree. (The pass runs first, so
// memory that the collection leaves to the allocator cannot hide its growth.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "evidence/janitor.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

const std::uint64_t kFiles = bench::env_or("OMBRIX_BENCH_VIDEO_FILES", 1'300'000);
constexpr std::uint64_t kFileBytes = 1u << 20;

void make_tree(const fs::path& video) {
  fs::remove_all(video);
  const auto now = file_clock::now();
  std::mt19937_64 rng(25);
  std::uniform_int_distribution<std::int64_t> age_s(0, 14 * 86'400);
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    fs::path folder = video / fmt::format("cam_{:08x}", i % 16) / "sub" / fmt::format("{:03}", (i / 16) % 1000);
    if (i < 16'000) fs::create_directories(folder);
    fs::path p = folder / fmt::format("seg_{:09}.mp4", i);
    if (std::FILE* f = std::fopen(p.c_str(), "wb")) std::fclose(f);
    std::error_code ec;
    fs::resize_file(p, kFileBytes, ec);
    fs::last_write_time(p, now - seconds(age_s(rng)), ec);
  }
}

std::uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  return 0;
}

// Resets VmHWM to the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path root = fs::temp_directory_path() / "ombrix-bench-recycle";
  const fs::path video = root / "video";
  make_tree(video);
  auto find = bench::seconds_of("find '" + video.string() + "' -type f -name '*.mp4' -printf '%T@ %s\\n' > /dev/null");

  ombrix::StorageConfig cfg;
  cfg.video_dir = video;
  cfg.spool_dir = root / "spool";
  cfg.min_free_gb = 198.0;  // free 0: needs 200 GiB
  ombrix::RetentionJanitor janitor(cfg, [](const fs::path&) { return std::optional<double>(0.0); });
  reset_peak();
  std::uint64_t before = rss_kib();
  double pass = bench::seconds_of_fn([&] { janitor.recycle_storage(); });
  const double growth_mib = static_cast<double>(bench::peak_rss_kib() - before) / 1024.0;
  // As recycling once did: every file with its path in memory, sorted.
  reset_peak();
  before = rss_kib();
  std::size_t listed = 0;
  {
    auto all = ombrix::list_files_oldest_first(video, {"mp4"});
    listed = all.size();
  }
  const double collect_growth_mib = static_cast<double>(bench::peak_rss_kib() - before) / 1024.0;

  std::uint64_t left = 0;
  for (const auto& e : fs::recursive_directory_iterator(video)) left += e.is_regular_file() ? 1 : 0;

  std::printf("recycling over %llu video files (%zu listed): deleted %llu in %.1f s, RSS growth %.1f MiB; "
              "collecting the whole tree first: %.1f MiB (of the files left); find walk %.1f s\n",
              static_cast<unsigned long long>(kFiles), listed, static_cast<unsigned long long>(kFiles - left), pass,
              growth_mib, collect_growth_mib, find.value_or(0));
  bench::row(fmt::format("janitor recycling pass, {} video files: RSS growth", kFiles), growth_mib, "MiB",
             "the whole tree collected and sorted", collect_growth_mib);
  bench::row(fmt::format("janitor recycling pass, {} video files (200 GiB freed)", kFiles), pass * 1e3, "ms",
             "find -type f -printf", find ? std::optional(*find * 1e3) : std::nullopt);
  fs::remove_all(root);
  benchmark::Shutdown();
  return 0;
}
