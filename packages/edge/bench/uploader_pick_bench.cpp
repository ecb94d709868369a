// The pending index at a 30-day store: a spool of 2,760,000 entries
// (OMBRIX_BENCH_SPOOL_ENTRIES; one in 50 pending, the rest delivered, names and
// ages generated over 30 days, empty files) in a temporary folder on this disk.
// Beside `ls -U` of the same folder: building the index (one listing), picking
// the next pending file, a pick followed by its delivery rename, and the
// health monitor's cycle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "evidence/health.hpp"
#include "evidence/pending_index.hpp"
#include "evidence/spool.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

const std::uint64_t kEntries = bench::env_or("OMBRIX_BENCH_SPOOL_ENTRIES", 2'760'000);

std::string date_stamp(system_clock::time_point t) { return date::format("%Y%m%dT%H%M%S", floor<seconds>(t)); }

fs::path make_spool() {
  fs::path d = fs::temp_directory_path() / "ombrix-bench-pending-index";
  fs::remove_all(d);
  fs::create_directories(d);
  const auto now = file_clock::now();
  std::mt19937_64 rng(21);
  std::uniform_int_distribution<std::int64_t> age_s(0, 30 * 86'400);
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    const auto age = seconds(age_s(rng));
    const auto stamp = date_stamp(system_clock::now() - age);
    std::string state = i % 50 == 0 ? "pending" : "uploaded";
    fs::path p = d / fmt::format("segment_cam_{:08x}_{}.mp4.{}", i % 16, stamp, state);
    if (std::FILE* f = std::fopen(p.c_str(), "wb")) std::fclose(f);
    std::error_code ec;
    fs::last_write_time(p, now - age, ec);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path dir = make_spool();
  auto ms = [](std::optional<double> s) { return s ? std::optional(*s * 1e3) : std::nullopt; };
  auto ls = bench::seconds_of("ls -U '" + dir.string() + "' > /dev/null", 3);

  std::shared_ptr<ombrix::PendingIndex> index;
  double build = bench::seconds_of_fn([&] {
    index = ombrix::PendingIndex::shared_for(dir);
    index->wait_ready(minutes(10));
  });
  const std::uint64_t pending = index->summary().count;

  constexpr int kPicks = 100'000;
  double pick = bench::seconds_of_fn([&] {
                  for (int i = 0; i < kPicks; ++i) benchmark::DoNotOptimize(index->oldest());
                }) / kPicks;

  // What a delivery does: pick, then rename pending -> uploaded, which the
  // watch reports and the next pick takes in.
  int delivered = 0;
  double deliver = bench::seconds_of_fn([&] {
                     for (; delivered < 2'000; ++delivered) {
                       auto next = index->oldest();
                       if (!next) break;
                       fs::path p = dir / next->name;
                       fs::rename(p, ombrix::with_state(p, ombrix::SpoolState::Uploaded));
                     }
                   }) / std::max(delivered, 1);

  double cycle = 0;
  {
    ombrix::HealthMonitor monitor(dir, dir);
    ombrix::HealthCell health;
    constexpr int kCycles = 200;
    cycle = bench::seconds_of_fn([&] {
              for (int i = 0; i < kCycles; ++i) monitor.run_once(system_clock::now(), health);
            }) / kCycles;
  }

  std::printf("spool of %llu entries (%llu pending): index build %.0f ms; pick %.4f ms; pick + delivery rename "
              "%.4f ms; health cycle %.3f ms; ls -U %.0f ms\n",
              static_cast<unsigned long long>(kEntries), static_cast<unsigned long long>(pending), build * 1e3,
              pick * 1e3, deliver * 1e3, cycle * 1e3, ls.value_or(0) * 1e3);
  bench::row(fmt::format("pending index: build (one listing), spool of {} entries", kEntries), build * 1e3, "ms",
             "ls -U", ms(ls));
  bench::row(fmt::format("uploader: pick the next pending file, spool of {} entries", kEntries), pick * 1e3, "ms",
             "ls -U", ms(ls));
  bench::row(fmt::format("uploader: pick + delivery rename, spool of {} entries", kEntries), deliver * 1e3, "ms",
             "ls -U", ms(ls));
  bench::row(fmt::format("health monitor cycle, spool of {} entries", kEntries), cycle * 1e3, "ms", "ls -U", ms(ls));
  index.reset();  // the last holder: nothing watches the folder while it goes
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
