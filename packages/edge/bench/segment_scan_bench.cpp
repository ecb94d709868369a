// One steady-state scan pass over a month of main-stream segments (86,400
// files), beside `ls -U` of the same folder, the raw listing cost.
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
#include "segment_scan.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

constexpr int kFiles = 86'400;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "ombrix-bench-segments";
    fs::remove_all(d);
    fs::create_directories(d);
    sys_seconds t = date::sys_days{date::year{2026} / 1 / 1};
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(d / ("seg_" + date::format("%Y%m%dT%H%M%S", t + seconds(30 * i)) + ".mp4")) << 'x';
    }
    return d;
  }();
  return dir;
}

void BM_ScanPass(benchmark::State& state) {
  ombrix::SegmentFolder f{folder(), "cam1", ombrix::StreamKind::Main, 30};
  ombrix::SeenStems seen(ombrix::list_segment_stems(f.dir));
  ombrix::collect_finished_segments(f, seen);  // first pass trims to the steady state
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::collect_finished_segments(f, seen));
}
BENCHMARK(BM_ScanPass)->Unit(benchmark::kMillisecond);

void BM_ListSegmentStems(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::list_segment_stems(folder()));
}
BENCHMARK(BM_ListSegmentStems)->Unit(benchmark::kMillisecond);

double seconds_per_pass(int runs) {
  ombrix::SegmentFolder f{folder(), "cam1", ombrix::StreamKind::Main, 30};
  ombrix::SeenStems seen(ombrix::list_segment_stems(f.dir));
  ombrix::collect_finished_segments(f, seen);
  auto start = steady_clock::now();
  for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(ombrix::collect_finished_segments(f, seen));
  return duration<double>(steady_clock::now() - start).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const int runs = 20;
  auto ls = bench::seconds_of("ls -U '" + folder().string() + "' > /dev/null", runs);
  double scan = seconds_per_pass(runs);
  double stems = bench::seconds_of_fn([] {
                   for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(ombrix::list_segment_stems(folder()));
                 }) / runs;
  auto ms = [](std::optional<double> s) { return s ? std::optional(*s * 1e3) : std::nullopt; };
  std::printf("scan pass over %d segments: %.2f ms; listing the stems: %.2f ms; ls -U: %.2f ms\n", kFiles,
              scan * 1e3, stems * 1e3, ls.value_or(0) * 1e3);
  bench::row(fmt::format("segment scan: steady pass over {} segments", kFiles), scan * 1e3, "ms", "ls -U", ms(ls));
  bench::row(fmt::format("segment scan: list the stems of {} segments", kFiles), stems * 1e3, "ms", "ls -U", ms(ls));
  fs::remove_all(folder());
  benchmark::Shutdown();
  return 0;
}
