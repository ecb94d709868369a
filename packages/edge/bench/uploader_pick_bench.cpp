// Choosing the next spool file over a folder of 10,000, 100,000 and 400,000
// entries (mostly uploaded, as retention leaves them), beside `find` picking
// the oldest pending file of the same folder and `ls -U`, the listing floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "config.hpp"
#include "uploader.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;
using namespace std::chrono;

// One pending file in 50, the rest uploaded.
fs::path make_spool(int entries) {
  fs::path d = fs::temp_directory_path() / ("ombrix-bench-spool-" + std::to_string(entries));
  fs::remove_all(d);
  fs::create_directories(d);
  for (int i = 0; i < entries; ++i) {
    std::string state = i % 50 == 0 ? "pending" : "uploaded";
    std::ofstream(d / ("segment_cam_" + std::to_string(i % 8) + "_20260101T" + std::to_string(100000 + i) +
                       ".mp4." + state));
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int entries : {10'000, 100'000, 400'000}) {
    fs::path dir = make_spool(entries);
    ombrix::Config config;
    config.storage.spool_dir = dir;
    ombrix::Uploader uploader = ombrix::Uploader::from_config(config);
    const int runs = entries > 100'000 ? 5 : 20;
    double pick = bench::seconds_of_fn([&] {
                    for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(ombrix::pick_oldest_pending(uploader));
                  }) / runs;
    auto find = bench::seconds_of("find '" + dir.string() +
                                      "' -maxdepth 1 -name '*.pending' -printf '%T@ %p\\n' | sort -n | head -1 > /dev/null",
                                  runs);
    auto ls = bench::seconds_of("ls -U '" + dir.string() + "' > /dev/null", runs);
    auto ms = [](std::optional<double> s) { return s ? std::optional(*s * 1e3) : std::nullopt; };
    std::printf("pick_oldest_pending over %d entries: %.1f ms; find -name '*.pending' | sort: %.1f ms; ls -U: %.1f ms\n",
                entries, pick * 1e3, find.value_or(0) * 1e3, ls.value_or(0) * 1e3);
    bench::row(fmt::format("uploader: pick the oldest pending of {} spool entries", entries), pick * 1e3, "ms",
               "find -maxdepth 1 -name '*.pending' | sort", ms(find));
    bench::row(fmt::format("uploader: pick the oldest pending of {} spool entries", entries), pick * 1e3, "ms",
               "ls -U", ms(ls));
    fs::remove_all(dir);
  }
  benchmark::Shutdown();
  return 0;
}
