// The health monitor's cycle and the janitor's retention sweep over a spool of
// 1,000,000 entries (about what 30 days of uploaded files leave), beside
// `find -maxdepth 1` listing the same folder with times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "health.hpp"
#include "janitor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kEntries = 1'000'000;

const fs::path& spool() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-spool";
    fs::remove_all(p);
    fs::create_directories(p);
    for (int i = 0; i < kEntries; ++i) {
      std::FILE* f = std::fopen((p / fmt::format("segment_cam{}_0a1b2c3d_{:09}.mp4.uploaded", i % 16, i)).c_str(), "wb");
      if (f != nullptr) std::fclose(f);
    }
    return p;
  }();
  return d;
}

void BM_MonitorCycle(benchmark::State& state) {
  ombrix::HealthMonitor monitor(spool(), spool());
  ombrix::HealthCell health;
  for (auto _ : state) monitor.run_once(system_clock::now(), health);
}
BENCHMARK(BM_MonitorCycle)->Unit(benchmark::kMillisecond)->Iterations(3);

// Nothing is old enough: the sweep lists and stats every entry and deletes none.
void BM_RetentionSweepOfTheSpool(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ombrix::purge_files_older_than(spool(), system_clock::now(), 30 * 86'400, true));
  }
}
BENCHMARK(BM_RetentionSweepOfTheSpool)->Unit(benchmark::kMillisecond)->Iterations(3);

double seconds_of(const std::string& command) {
  auto start = steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  ombrix::HealthMonitor monitor(spool(), spool());
  ombrix::HealthCell health;
  auto start = steady_clock::now();
  monitor.run_once(system_clock::now(), health);
  double cycle = duration<double>(steady_clock::now() - start).count();
  start = steady_clock::now();
  ombrix::purge_files_older_than(spool(), system_clock::now(), 30 * 86'400, true);
  double sweep = duration<double>(steady_clock::now() - start).count();
  double find = seconds_of("find '" + spool().string() + "' -maxdepth 1 -printf '%T@\\n' | sort -n | head -1 > /dev/null");
  double find_old = seconds_of("find '" + spool().string() + "' -type f -mmin +43200 > /dev/null");
  std::printf("over %d spool entries: monitor cycle %.0f ms, find -maxdepth 1 | sort %.0f ms, ratio %.2f\n", kEntries,
              cycle * 1e3, find * 1e3, find > 0 ? cycle / find : 0.0);
  std::printf("retention sweep %.0f ms, find -type f -mmin +43200 %.0f ms, ratio %.2f\n", sweep * 1e3,
              find_old * 1e3, find_old > 0 ? sweep / find_old : 0.0);
  fs::remove_all(spool());
  benchmark::Shutdown();
  return 0;
}
