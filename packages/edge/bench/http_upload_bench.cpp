// Posting a large file (1 GiB of random bytes by default) through HttpClient,
// beside `curl -H 'Expect:' -X POST -T file` to the same local sink, which
// streams the file the same way. Prints both throughputs, their ratio and the
// growth of this process's peak RSS while our client posted.
// OMBRIX_BENCH_UPLOAD_MIB sets another size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "http.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

std::uint64_t upload_bytes() {
  const char* mib = std::getenv("OMBRIX_BENCH_UPLOAD_MIB");
  return (mib && *mib ? std::stoull(mib) : 1024) * 1024 * 1024;
}

const fs::path& upload_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / "ombrix-bench-upload.bin";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t left = upload_bytes(); left > 0;) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    return p;
  }();
  return path;
}

// A raw sink: reads each request's head and Content-Length bytes, discards
// them and answers 200. One thread per connection.
void serve(tcp::socket socket) {
  try {
    asio::streambuf head;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      std::size_t n = asio::read_until(socket, head, "\r\n\r\n");
      std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
      head.consume(n);
      std::uint64_t length = 0;
      for (const char* key : {"Content-Length:", "content-length:"}) {
        auto at = text.find(key);
        if (at != std::string::npos) length = std::stoull(text.substr(at + 15));
      }
      std::uint64_t buffered = std::min<std::uint64_t>(length, head.size());
      head.consume(static_cast<std::size_t>(buffered));
      for (std::uint64_t left = length - buffered; left > 0;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        left -= socket.read_some(asio::buffer(chunk.data(), want));
      }
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    }
  } catch (const std::exception&) {
  }
}

struct Sink {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();

  Sink() {
    std::thread([this] {
      for (;;) std::thread(serve, acceptor.accept()).detach();
    }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/ingest/segments"; }
};

Sink& sink() {
  static Sink* s = new Sink;  // lives until the process ends, like its threads
  return *s;
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

struct Figures {
  double seconds = 0;
  std::uint64_t bytes = 0;
  double mb_per_s() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};
Figures ours, curl_tool;
std::uint64_t rss_growth_kib = 0;

void BM_HttpClientPostFile(benchmark::State& state) {
  const fs::path& file = upload_file();
  ombrix::HttpClient client;
  const std::uint64_t rss_before = peak_rss_kib();
  for (auto _ : state) {
    std::error_code ec;
    auto body = ombrix::FileBody::open(file, ec);
    ombrix::HttpRequest req;
    req.method = ombrix::HttpMethod::Post;
    req.url = sink().url();
    req.headers = {{"Content-Type", "video/mp4"}};
    req.body = *body;
    req.timeout = std::chrono::minutes(10);
    auto start = std::chrono::steady_clock::now();
    ombrix::HttpResult r = client.perform(req);
    ours.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.bytes += body->size;
    if (!r.ok() || r.response().status != 200) state.SkipWithError("upload failed");
  }
  rss_growth_kib = peak_rss_kib() - rss_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(ours.bytes));
}

void BM_CurlToolPostFile(benchmark::State& state) {
  const fs::path& file = upload_file();
  const std::string command = "curl -s -o /dev/null --noproxy '*' -H 'Expect:' -X POST -T '" + file.string() +
                              "' '" + sink().url() + "'";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    curl_tool.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_tool.bytes += fs::file_size(file);
    if (rc != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(curl_tool.bytes));
}

BENCHMARK(BM_HttpClientPostFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlToolPostFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ombrix::http_global_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("upload of %.0f MiB: HttpClient %.1f MB/s, curl -T %.1f MB/s, ratio %.2f; peak RSS growth %.1f MiB\n",
              static_cast<double>(upload_bytes()) / (1024.0 * 1024.0), ours.mb_per_s(), curl_tool.mb_per_s(),
              curl_tool.mb_per_s() > 0 ? ours.mb_per_s() / curl_tool.mb_per_s() : 0.0,
              static_cast<double>(rss_growth_kib) / 1024.0);
  std::error_code ec;
  fs::remove(upload_file(), ec);
  return 0;
}
