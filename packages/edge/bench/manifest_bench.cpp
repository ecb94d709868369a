// The manifest writer's two costs: hashing a segment (here 1 GiB) beside
// `openssl dgst -sha256`, and the recount of a full 16-camera day file
// (92,160 lines) beside a Python json.loads of every line.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "manifest.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

fs::path dir() {
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-manifest";
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return d;
}

const fs::path& big_file() {
  static const fs::path p = [] {
    fs::path f = dir() / "segment.mp4";
    std::ofstream out(f, std::ios::binary);
    std::mt19937_64 gen(1);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
        auto v = gen();
        std::memcpy(block.data() + k, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return f;
  }();
  return p;
}

constexpr int kDayLines = 16 * 2 * 2880;

const fs::path& day_file() {
  static const fs::path p = [] {
    fs::path f = dir() / "2026-12-15.jsonl";
    std::ofstream out(f, std::ios::binary);
    for (int i = 0; i < kDayLines; ++i) {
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

void BM_HashOneGiB(benchmark::State& state) {
  for (auto _ : state) {
    std::error_code ec;
    benchmark::DoNotOptimize(ombrix::sha256_file(big_file(), ec));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1ll << 30));
}
BENCHMARK(BM_HashOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecountFullDay(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::recount_day_text(read_all(day_file()), "cam3"));
}
BENCHMARK(BM_RecountFullDay)->Unit(benchmark::kMillisecond);

// What the writer pays per append at the end of the day: the tally parses one line.
void BM_RecountAppendedLine(benchmark::State& state) {
  fs::path f = dir() / "tally.jsonl";
  fs::copy_file(day_file(), f, fs::copy_options::overwrite_existing);
  ombrix::DayTally tally;
  tally.recount(f, "cam3");
  std::uint64_t seq = 100000;
  for (auto _ : state) {
    ombrix::ManifestEntry e{seq++, "cam3", "sub", "s", "t", 1, 1, ""};
    (void)ombrix::append_manifest_line(f, *ombrix::format_manifest_line(e));
    benchmark::DoNotOptimize(tally.recount(f, "cam3"));
  }
}
BENCHMARK(BM_RecountAppendedLine)->Unit(benchmark::kMicrosecond);

double seconds_of(const std::string& command) {
  auto start = steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return duration<double>(steady_clock::now() - start).count();
}

template <typename F>
double seconds_of_fn(F fn) {
  auto start = steady_clock::now();
  fn();
  return duration<double>(steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  double ours = seconds_of_fn([] {
    std::error_code ec;
    benchmark::DoNotOptimize(ombrix::sha256_file(big_file(), ec));
  });
  double openssl = seconds_of("openssl dgst -sha256 '" + big_file().string() + "' > /dev/null");
  std::printf("sha256 of 1 GiB: %.0f ms; openssl dgst -sha256: %.0f ms; ratio ours/openssl: %.2f\n", ours * 1e3,
              openssl * 1e3, openssl > 0 ? ours / openssl : 0.0);

  double recount = seconds_of_fn([] { benchmark::DoNotOptimize(ombrix::recount_day_text(read_all(day_file()), "cam3")); });
  double python = seconds_of("python3 -c 'import json,sys;[json.loads(l) for l in open(sys.argv[1])]' '" +
                             day_file().string() + "'");
  std::printf("full recount of %d lines: %.0f ms; python3 json.loads per line: %.0f ms; ratio ours/python: %.2f\n",
              kDayLines, recount * 1e3, python * 1e3, python > 0 ? recount / python : 0.0);
  fs::remove_all(dir());
  benchmark::Shutdown();
  return 0;
}
