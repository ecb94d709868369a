// The health monitor's cycle (once the pending index is built) and the
// janitor's retention sweep over a spool of 1,000,000 entries (about what 30
// days of uploaded files leave; OMBRIX_BENCH_SPOOL_ENTRIES), beside `find`
// listing the same folder with times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "evidence/health.hpp"
#include "evidence/janitor.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

// Read once at static initialisation, before main runs.
const std::uint64_t kEntries = bench::env_or("OMBRIX_BENCH_SPOOL_ENTRIES", 1'000'000);

// Built once, on the first call: empty files ending in .mp4.uploaded, camera i % 16 and index i in
// each name, all with the time of their creation, so none is near 30 days old.
const fs::path& spool() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-spool";
    fs::remove_all(p);
    fs::create_directories(p);
    for (std::uint64_t i = 0; i < kEntries; ++i) {
      std::FILE* f = std::fopen((p / fmt::format("segment_cam{}_0a1b2c3d_{:09}.mp4.uploaded", i % 16, i)).c_str(), "wb");
      if (f != nullptr) std::fclose(f);
    }
    return p;
  }();
  return d;
}

void BM_MonitorCycle(benchmark::State& state) {
  // The spool serves as both of the monitor's folders; one health cell is reused across cycles.
  ombrix::HealthMonitor monitor(spool(), spool());
  ombrix::HealthCell health;
  for (auto _ : state) monitor.run_once(system_clock::now(), health);
}
BENCHMARK(BM_MonitorCycle)->Unit(benchmark::kMillisecond)->Iterations(3);

// Nothing is old enough: the sweep lists and stats every entry and deletes none.
void BM_RetentionSweepOfTheSpool(benchmark::State& state) {
  for (auto _ : state) {
    // 30 * 86,400 = 2,592,000 s, the same 30 days as find's -mmin +43200.
    benchmark::DoNotOptimize(ombrix::purge_files_older_than(spool(), system_clock::now(), 30 * 86'400, true));
  }
}
BENCHMARK(BM_RetentionSweepOfTheSpool)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  ombrix::HealthMonitor monitor(spool(), spool());
  ombrix::HealthCell health;
  monitor.run_once(system_clock::now(), health);  // waits for the pending index's first listing
  // Timed once, after the first cycle, so this is a single cycle over a built index.
  double cycle = bench::seconds_of_fn([&] { monitor.run_once(system_clock::now(), health); });
  double sweep =
      bench::seconds_of_fn([] { ombrix::purge_files_older_than(spool(), system_clock::now(), 30 * 86'400, true); });
  // The anchor lists every entry with its time and sorts them to reach the oldest, the work the
  // monitor cycle is set beside.
  auto find = bench::seconds_of("find '" + spool().string() + "' -maxdepth 1 -printf '%T@\\n' | sort -n | head -1 > /dev/null");
  // 43,200 minutes is 30 days, matching the sweep's age limit.
  auto find_old = bench::seconds_of("find '" + spool().string() + "' -type f -mmin +43200 > /dev/null");
  // Seconds to milliseconds, keeping an empty anchor empty so its row gets none.
  auto ms = [](std::optional<double> s) { return s ? std::optional(*s * 1e3) : std::nullopt; };
  std::printf("over %llu spool entries: monitor cycle %.0f ms, find -maxdepth 1 | sort %.0f ms; retention sweep "
              "%.0f ms, find -type f -mmin +43200 %.0f ms\n",
              static_cast<unsigned long long>(kEntries), cycle * 1e3, find.value_or(0) * 1e3, sweep * 1e3,
              find_old.value_or(0) * 1e3);
  bench::row(fmt::format("health monitor cycle, spool of {} entries", kEntries), cycle * 1e3, "ms",
             "find -maxdepth 1 -printf %T@ | sort", ms(find));
  bench::row(fmt::format("janitor retention sweep, spool of {} entries", kEntries), sweep * 1e3, "ms",
             "find -type f -mmin +43200", ms(find_old));
  // Removes the folder with every entry once the benchmarks and main's timings are done with it.
  fs::remove_all(spool());
  benchmark::Shutdown();
  return 0;
}
