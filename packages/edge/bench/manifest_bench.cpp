// The manifest writer's two costs: hashing a page-cached segment (1 GiB by
// default, OMBRIX_BENCH_HASH_MIB) beside OpenSSL's in-memory SHA-256 rate (the
// limit: `openssl speed -evp sha256 -bytes 1048576`) and `sha256sum`, and the
// recount of a full 16-camera day file (92,160 lines) beside a Python
// json.loads of every line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "recording/manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

// MiB to bytes by a shift: the default 1024 << 20 is 1,073,741,824.
std::uint64_t hash_bytes() { return bench::env_or("OMBRIX_BENCH_HASH_MIB", 1024) << 20; }

// Cleared and recreated on the first call, so files from an earlier run never count; main removes
// it again before exit.
fs::path dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-manifest";
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Written on the first call, seed 1, to the size hash_bytes() gives.
const fs::path& big_file() {
  static const fs::path p = [] {
    fs::path f = dir() / "segment.mp4";
    bench::write_random_file(f, hash_bytes(), 1);
    return f;
  }();
  return p;
}

// 16 cameras times two streams (main and sub) times 2880 lines each: 92,160.
constexpr int kDayLines = 16 * 2 * 2880;

const fs::path& day_file() {
  static const fs::path p = [] {
    fs::path f = dir() / "2026-12-15.jsonl";
    std::ofstream out(f, std::ios::binary);
    for (int i = 0; i < kDayLines; ++i) {
      // Line i carries sequence i / 32 + 1, camera i % 16, and the sub stream for i % 32 below 16,
      // else main; e.g. i = 20 gives sequence 1, cam4, main.
      ombrix::ManifestEntry e{static_cast<std::uint64_t>(i / 32 + 1), fmt::format("cam{}", i % 16),
                              (i / 16) % 2 ? "main" : "sub", "20261215T071000", "2026-12-15T07:10:00.000Z", 30000,
                              2'500'000, std::string(64, 'a')};
      out << *ombrix::format_manifest_line(e) << '\n';
    }
    return f;
  }();
  return p;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void BM_HashSegment(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ec;
    benchmark::DoNotOptimize(ombrix::sha256_file(big_file(), ec));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hash_bytes()));
}
BENCHMARK(BM_HashSegment)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecountFullDay(benchmark::State& state) {
  // Each iteration reads the whole day file and recounts it for cam3, so the read is part of the
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::recount_day_text(read_all(day_file()), "cam3"));
}
BENCHMARK(BM_RecountFullDay)->Unit(benchmark::kMillisecond);

// What the writer pays per append at the end of the day: the tally parses one line.
void BM_RecountAppendedLine(benchmark::State& state) {
  // A copy, so the appends below leave the day file intact for the other benchmarks and main.
  fs::path f = dir() / "tally.jsonl";
  fs::copy_file(day_file(), f, fs::copy_options::overwrite_existing);
  ombrix::DayTally tally;
  // Primed over the whole file before timing, so each timed recount follows exactly one append.
  tally.recount(f, "cam3");
  // Above any sequence in the day file, whose largest is 92,159 / 32 + 1 = 2,880.
  std::uint64_t seq = 100000;
  for (auto _ : state) {
    // For cam3, the camera the tally counts, so each append lands in it.
    ombrix::ManifestEntry e{seq++, "cam3", "sub", "s", "t", 1, 1, ""};
    (void)ombrix::append_manifest_line(f, *ombrix::format_manifest_line(e));
    benchmark::DoNotOptimize(tally.recount(f, "cam3"));
  }
}
BENCHMARK(BM_RecountAppendedLine)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // Rounds alternate the three so that a change in the machine's load falls on
  // all of them; each keeps its best round.
  const double mib = static_cast<double>(hash_bytes() >> 20);
  // Decimal MB for the rates; mib only labels the figures.
  const double mb = static_cast<double>(hash_bytes()) / 1e6;
  double ours = 0;
  std::optional<double> limit, sha256sum;
  for (int round = 0; round < 3; ++round) {
    double s = bench::seconds_of_fn([] {
      std::error_code ec;
      benchmark::DoNotOptimize(ombrix::sha256_file(big_file(), ec));
    });
    ours = std::max(ours, mb / s);
    // Its last line: "sha256  <rate in 1000s of bytes per second>k".
    if (auto out = bench::output_of("openssl speed -seconds 2 -evp sha256 -bytes 1048576 2>/dev/null | tail -1")) {
      // E.g. "sha256  2000000.00k": the k marks the end of the number, the last space before it
      // its start, and dividing by 1000 turns thousands of bytes per second into MB/s, here 2000.
      std::size_t k = out->rfind('k');
      std::size_t at = out->find_last_of(' ', k);
      if (k != std::string::npos && at != std::string::npos) {
        double v = std::strtod(out->c_str() + at + 1, nullptr) / 1000;
        // A round whose output does not parse leaves limit unchanged; if none parse, its row has
        // no anchor.
        if (v > 0) limit = std::max(limit.value_or(0), v);
      }
    }
    // Whole-process wall time, so sha256sum's start-up counts against it.
    if (auto t = bench::seconds_of("sha256sum '" + big_file().string() + "' > /dev/null"))
      sha256sum = std::max(sha256sum.value_or(0), mb / *t);
  }
  std::printf("sha256 of a page-cached %.0f MiB file: %.0f MB/s; openssl speed (in memory): %.0f MB/s (%.2f);"
              " sha256sum: %.0f MB/s\n",
              mib, ours, limit.value_or(0), limit ? ours / *limit : 0.0, sha256sum.value_or(0));
  const std::string figure = fmt::format("manifest: SHA-256 of a page-cached {:.0f} MiB segment", mib);
  bench::row(figure, ours, "MB/s", "openssl speed -evp sha256 -bytes 1048576 (in memory: the limit)", limit);
  bench::row(figure, ours, "MB/s", "sha256sum", sha256sum);

  // A single run, after the benchmarks have already read the day file.
  double recount =
      bench::seconds_of_fn([] { benchmark::DoNotOptimize(ombrix::recount_day_text(read_all(day_file()), "cam3")); });
  // The Python time includes starting the interpreter.
  auto python = bench::seconds_of("python3 -c 'import json,sys;[json.loads(l) for l in open(sys.argv[1])]' '" +
                                  day_file().string() + "'");
  std::printf("full recount of %d lines: %.0f ms; python3 json.loads per line: %.0f ms\n", kDayLines,
              recount * 1e3, python.value_or(0) * 1e3);
  bench::row(fmt::format("manifest: recount a full 16-camera day ({} lines)", kDayLines), recount * 1e3, "ms",
             "python3 json.loads per line", python ? std::optional(*python * 1e3) : std::nullopt);
  // Removes the segment, the day file and tally.jsonl together.
  fs::remove_all(dir());
  benchmark::Shutdown();
  return 0;
}
