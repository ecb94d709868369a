// Posting a large file (1 GiB of random bytes by default) through HttpClient,
// beside `curl -H 'Expect:' -X POST -T file` to the same local sink, which
// streams the file the same way. Prints both throughputs, their ratio and the
// growth of this process's peak RSS while our client posted.
// OMBRIX_BENCH_UPLOAD_MIB sets another size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "cloud/http.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = ombrix::bench;

// The size is given in MiB and returned in bytes: the default 1024 gives 1,073,741,824, and
// OMBRIX_BENCH_UPLOAD_MIB=64 gives 67,108,864.
std::uint64_t upload_bytes() { return bench::env_or("OMBRIX_BENCH_UPLOAD_MIB", 1024) * 1024 * 1024; }

// Written once, on the first call, with seed 42, so both benchmarks post the same bytes; main
// removes it at the end.
const fs::path& upload_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-upload.bin";
    bench::write_random_file(p, upload_bytes(), 42);
    return p;
  }();
  return path;
}

// Allocated and never freed, since the sink's threads run until exit; its default answer is 200
// OK, which the status check in BM_HttpClientPostFile expects.
bench::LocalSink& sink() {
  static auto* s = new bench::LocalSink;
  return *s;
}

// Totals over all iterations; the rate is in decimal MB, e.g. 3 GiB in 6 s gives 3,221,225,472 /
// 1e6 / 6, about 536.9 MB/s, and 0 when no time was recorded.
struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};
// Filled by the benchmarks and read by main once RunSpecifiedBenchmarks returns.
Figures ours, curl_tool;
std::uint64_t rss_growth_kib = 0;

void BM_HttpClientPostFile(benchmark::State& state) {
  const fs::path& file = upload_file();
  ombrix::HttpClient client;
  // Nothing here resets VmHWM, so the difference at the end is how far the peak climbed during
  // these posts; a peak already reached earlier hides that much growth.
  const std::uint64_t rss_before = bench::peak_rss_kib();
  for (auto _ : state) {
    std::error_code ec;
    auto body = ombrix::FileBody::open(file, ec);
    ombrix::HttpRequest req;
    req.method = ombrix::HttpMethod::Post;
    req.url = sink().url("/ingest/segments");
    req.headers = {{"Content-Type", "video/mp4"}};
    req.body = *body;
    req.timeout = std::chrono::minutes(10);
    // Only perform() is timed, not opening the body or filling the request.
    auto start = std::chrono::steady_clock::now();
    ombrix::HttpResult r = client.perform(req);
    ours.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.bytes += body->size;
    if (!r.ok() || r.response().status != 200) state.SkipWithError("upload failed");
  }
  rss_growth_kib = bench::peak_rss_kib() - rss_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(ours.bytes));
}

// curl reports its own time_total, so the shell and process start-up stay out of the figure;
// 'Expect:' drops the 100-continue wait and --noproxy keeps the request on 127.0.0.1.
void BM_CurlToolPostFile(benchmark::State& state) {
  const fs::path& file = upload_file();
  const std::string command = "curl -s -o /dev/null --noproxy '*' -w '%{time_total}' -H 'Expect:' -X POST -T '" +
                              file.string() + "' '" + sink().url("/ingest/segments") + "'";
  for (auto _ : state) {
    auto out = bench::output_of(command);
    if (!out) {
      state.SkipWithError("curl failed");
      break;
    }
    curl_tool.seconds += std::stod(*out);
    curl_tool.bytes += fs::file_size(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(curl_tool.bytes));
}

// Real time, because the work happens on the sink's threads and, for curl, in a child process.
BENCHMARK(BM_HttpClientPostFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToolPostFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ombrix::http_global_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double mib = static_cast<double>(upload_bytes()) / (1024.0 * 1024.0);
  std::printf("upload of %.0f MiB: HttpClient %.1f MB/s, curl -T %.1f MB/s, ratio %.2f; peak RSS growth %.1f MiB\n",
              mib, ours.mb_per_s(), curl_tool.mb_per_s(),
              curl_tool.mb_per_s() > 0 ? ours.mb_per_s() / curl_tool.mb_per_s() : 0.0,
              static_cast<double>(rss_growth_kib) / 1024.0);
  bench::row(fmt::format("HttpClient: stream a {:.0f} MiB file to a local sink", mib), ours.mb_per_s(), "MB/s",
             "curl -T, its time_total", curl_tool.mb_per_s());
  bench::row(fmt::format("HttpClient: peak RSS growth while streaming {:.0f} MiB", mib),
             static_cast<double>(rss_growth_kib) / 1024.0, "MiB", "", std::nullopt);
  std::error_code ec;
  fs::remove(upload_file(), ec);
  return 0;
}
