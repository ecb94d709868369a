// The pending index at a 30-day store: a spool of 2,760,000 entries
// (OMBRIX_BENCH_SPOOL_ENTRIES; one in 50 pending, the rest delivered, names and
// ages generated over 30 days, empty files) in a temporary folder on this disk;
// OMBRIX_BENCH_SPOOL_PENDING_EVERY=1 makes every entry pending (a month's
// backlog). Beside `ls -U` of the same folder: building the index (its first
// walk), the first offer to the uploader, picking the next pending file, a
// pick followed by its delivery rename, the health monitor's cycle, and a
// relisting after lost events; the peak RSS growth over all of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <atomic>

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
const std::uint64_t kPendingEvery = std::max<std::uint64_t>(bench::env_or("OMBRIX_BENCH_SPOOL_PENDING_EVERY", 50), 1);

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
    std::string state = i % kPendingEvery == 0 ? "pending" : "uploaded";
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

  const std::uint64_t rss_before = bench::peak_rss_kib();
  std::shared_ptr<ombrix::PendingIndex> index = ombrix::PendingIndex::shared_for(dir);
  std::atomic<double> offered{0};
  const auto t0 = steady_clock::now();
  index->when_deliverable([&] { offered = duration<double>(steady_clock::now() - t0).count(); });
  double build = bench::seconds_of_fn([&] { index->wait_ready(minutes(10)); });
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

  // Lost events: more changes than the watch queues, untaken, then one query;
  // the relisting replaces the held files in place.
  for (int i = 0; i < 20'000; ++i) {
    if (std::FILE* f = std::fopen((dir / fmt::format("lost_{:05}.json.pending", i)).c_str(), "wb")) std::fclose(f);
  }
  const std::uint64_t listings = index->listings();
  double relist = bench::seconds_of_fn([&] {
    (void)index->summary();
    while (index->listings() == listings) std::this_thread::sleep_for(milliseconds(1));
  });
  const bool exact = index->summary().count == pending + 20'000 - static_cast<std::uint64_t>(delivered);
  const double rss_growth_mib = static_cast<double>(bench::peak_rss_kib() - rss_before) / 1024.0;

  std::printf("spool of %llu entries (%llu pending): index build %.0f ms, first offer %.0f ms; pick %.4f ms; "
              "pick + delivery rename %.4f ms; health cycle %.3f ms; relisting %.0f ms (count %s); peak RSS "
              "growth %.1f MiB; ls -U %.0f ms\n",
              static_cast<unsigned long long>(kEntries), static_cast<unsigned long long>(pending), build * 1e3,
              offered.load() * 1e3, pick * 1e3, deliver * 1e3, cycle * 1e3, relist * 1e3, exact ? "exact" : "WRONG",
              rss_growth_mib, ls.value_or(0) * 1e3);
  const std::string of = fmt::format("spool of {} entries, {} pending", kEntries, pending);
  bench::row(fmt::format("pending index: first offer to the uploader, {}", of), offered.load() * 1e3, "ms", "ls -U",
             ms(ls));
  bench::row(fmt::format("pending index: relisting after lost events, {}", of), relist * 1e3, "ms", "ls -U", ms(ls));
  bench::row(fmt::format("pending index: peak RSS growth, build and relisting, {}", of), rss_growth_mib, "MiB", "",
             std::nullopt);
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
