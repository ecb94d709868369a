// The segment scan's cost against the footage a folder holds: a steady pass
// (one file growing, one closing every 30 passes) and the start-up listing,
// over folders of 0, 8,000 and 86,400 segments (a month of 30 s files), beside
// `ls -U` of the same folder; and what the start-up keeps in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "recording/segment_scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

const int kSizes[] = {0, 8'000, 86'400};

const sys_seconds kFirst = date::sys_days{date::year{2026} / 1 / 1};

// Old footage, well before the day that start-up looks at.
fs::path folder(int files) {
  fs::path d = fs::temp_directory_path() / fmt::format("ombrix-bench-segments-{}", files);
  fs::remove_all(d);
  fs::create_directories(d);
  for (int i = 0; i < files; ++i) std::ofstream(d / ("seg_" + ombrix::segment_stem_at(kFirst + seconds(30 * i)) + ".mp4")) << 'x';
  return d;
}

// A fragment header and its samples: what a closed segment holds.
const std::string kMedia = std::string("\0\0\0\x10" "ftypiso5\0\0\0\0\0\0\0\x09moofx\0\0\0\x0cmdatdata", 37);

// The newest name of a folder made by folder(files), as a manifest would hold it.
std::string newest_stem(int files) { return files == 0 ? std::string() : ombrix::segment_stem_at(kFirst + seconds(30 * (files - 1))); }

ombrix::SegmentFolder segment_folder(const fs::path& dir) { return {dir, "cam1", ombrix::StreamKind::Main, 30}; }

// Mean seconds of one pass while a file grows by 4 KiB per pass and is closed
// (a new one opened) every 30 passes: a recorder's steady second.
double seconds_per_pass(const fs::path& dir, int files, int passes) {
  ombrix::SegmentScanner scanner(segment_folder(dir));
  std::uint64_t removed = 0;
  auto now = system_clock::now();
  scanner.start({true, newest_stem(files)}, now, removed);
  const std::string block(4096, 'v');
  int n = 0;
  auto open_next = [&] {
    std::ofstream out(dir / ("seg_" + ombrix::segment_stem_at(floor<seconds>(now) + seconds(n++)) + ".mp4"),
                      std::ios::binary);
    out << kMedia << std::flush;
    return out;
  };
  std::ofstream growing = open_next();
  duration<double> total{0};
  std::size_t announced = 0;
  for (int i = 0; i < passes; ++i) {
    growing << block << std::flush;
    if (i % 30 == 29) {
      growing.close();
      growing = open_next();
    }
    auto start = steady_clock::now();
    announced += scanner.pass(now).size();
    total += steady_clock::now() - start;
  }
  if (announced + 1 < static_cast<std::size_t>(passes / 30)) std::fprintf(stderr, "too few announced: %zu\n", announced);
  return total.count() / passes;
}

fs::path g_largest;  // the largest folder, kept for the benchmark below
int g_largest_files = 0;

void BM_SteadyPassLargestFolder(benchmark::State& state) {
  const fs::path& dir = g_largest;
  ombrix::SegmentScanner scanner(segment_folder(dir));
  std::uint64_t removed = 0;
  scanner.start({true, newest_stem(g_largest_files)}, system_clock::now(), removed);
  for (auto _ : state) benchmark::DoNotOptimize(scanner.pass(system_clock::now()));
}
BENCHMARK(BM_SteadyPassLargestFolder)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto ms = [](std::optional<double> s) { return s ? std::optional(*s * 1e3) : std::nullopt; };
  const int runs = 5;
  for (int files : kSizes) {
    const fs::path dir = folder(files);
    auto ls = bench::seconds_of("ls -U '" + dir.string() + "' > /dev/null", runs);
    // The start-up's clean-up reads each entry's size, as find does here.
    auto find = bench::seconds_of("find '" + dir.string() + "' -maxdepth 1 -size 0 > /dev/null", runs);
    // What the start-up keeps: measured first, while the peak is still the process's baseline.
    auto before_kib = bench::peak_rss_kib();
    ombrix::SegmentScanner scanner(segment_folder(dir));
    std::uint64_t removed = 0;
    const std::string newest = newest_stem(files);
    double start_s = bench::seconds_of_fn([&] { scanner.start({true, newest}, system_clock::now(), removed); });
    auto start_kib = bench::peak_rss_kib() - before_kib;
    double pass_s = seconds_per_pass(dir, files, 300);
    std::printf("%d segments: steady pass %.4f ms, start-up listing %.2f ms (+%llu KiB peak), ls -U %.2f ms\n", files,
                pass_s * 1e3, start_s * 1e3, static_cast<unsigned long long>(start_kib), ls.value_or(0) * 1e3);
    bench::row(fmt::format("segment scan: steady pass, {} segments in the folder", files), pass_s * 1e3, "ms",
               "ls -U", ms(ls));
    bench::row(fmt::format("segment scan: start-up listing, {} segments in the folder", files), start_s * 1e3, "ms",
               "find -maxdepth 1 -size 0", ms(find));
    if (files == kSizes[std::size(kSizes) - 1]) {
      bench::row(fmt::format("segment scan: start-up peak RSS growth, {} segments", files),
                 static_cast<double>(start_kib) / 1024, "MiB", "", std::nullopt);
      // The former seed, every stem of the folder, for comparison.
      auto seed_before = bench::peak_rss_kib();
      auto all = ombrix::list_segment_stems(dir);
      benchmark::DoNotOptimize(all);
      bench::row(fmt::format("segment scan: every stem of {} segments held (the former seed)", files),
                 static_cast<double>(bench::peak_rss_kib() - seed_before) / 1024, "MiB", "", std::nullopt);
    }
    if (files == kSizes[std::size(kSizes) - 1]) {
      g_largest = dir;
      g_largest_files = files;
    } else {
      fs::remove_all(dir);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  fs::remove_all(g_largest);
  benchmark::Shutdown();
  return 0;
}
