// How many pending files a minute the uploader task delivers to a local sink
// (product timings: no pause while a backlog waits), beside one
// `curl -T` per file to the same sink, with this process's peak RSS.
// OMBRIX_BENCH_SPOOL_FILES and OMBRIX_BENCH_SPOOL_FILE_KIB set the backlog.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "config.hpp"
#include "http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "uploader.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// Reads each request's head and Content-Length bytes, answers 201.
void serve(tcp::socket socket) {
  try {
    asio::streambuf head;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      std::size_t n = asio::read_until(socket, head, "\r\n\r\n");
      std::string text(asio::buffers_begin(head.data()),
                       asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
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
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")));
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
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

std::vector<fs::path> fill_spool(const fs::path& dir, std::size_t files, std::size_t bytes) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::mt19937_64 rng(7);
  std::string content(bytes, '\0');
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files; ++i) {
    for (std::size_t j = 0; j + 8 <= content.size(); j += 8) {
      std::uint64_t v = rng();
      std::memcpy(content.data() + j, &v, 8);
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "20260101T%06zu", 100000 + i);
    fs::path p = dir / (std::string("segment_cam_1_") + stamp + ".mp4.pending");
    std::ofstream(p, std::ios::binary) << content;
    paths.push_back(p);
  }
  return paths;
}

std::size_t pending_count(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".pending") ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ombrix::http_global_init();
  benchmark::Initialize(&argc, argv);
  const std::size_t files = env_or("OMBRIX_BENCH_SPOOL_FILES", 300);
  const std::size_t bytes = env_or("OMBRIX_BENCH_SPOOL_FILE_KIB", 2048) * 1024;
  static Sink* sink = new Sink;  // lives until the process ends, like its threads
  const fs::path dir = fs::temp_directory_path() / "ombrix-bench-upload-spool";

  std::vector<fs::path> paths = fill_spool(dir, files, bytes);
  double curl_s = 0;
  {
    auto start = steady_clock::now();
    for (const fs::path& p : paths) {
      std::string command = "curl -s -o /dev/null --noproxy '*' -H 'Expect:' -H 'Content-Type: video/mp4' -X POST -T '" +
                            p.string() + "' '" + sink->url() + "/ingest/segments'";
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
      }
    }
    curl_s = duration<double>(steady_clock::now() - start).count();
  }

  ombrix::Config config;
  config.device_id = "bench";
  config.device_token = "bench-token";
  config.cloud_url = sink->url();
  config.storage.spool_dir = dir;
  const std::uint64_t rss_before = peak_rss_kib();
  double ours_s = 0;
  {
    ombrix::runtime::Runtime rt(2);
    auto start = steady_clock::now();
    auto task = ombrix::runtime::spawn_task(rt.workers().get_executor(), "uploader",
                                            ombrix::run_uploader(std::make_shared<const ombrix::Config>(config)));
    while (pending_count(dir) > 0) std::this_thread::sleep_for(milliseconds(20));
    ours_s = duration<double>(steady_clock::now() - start).count();
    task.abort();
  }
  std::printf("uploader: %zu files of %zu KiB in %.2f s = %.0f files/min; curl -T per file: %.0f files/min "
              "(ratio %.2f); peak RSS %.1f MiB (growth %.1f MiB)\n",
              files, bytes / 1024, ours_s, files / ours_s * 60, files / curl_s * 60, curl_s / ours_s,
              static_cast<double>(peak_rss_kib()) / 1024.0,
              static_cast<double>(peak_rss_kib() - rss_before) / 1024.0);
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
