#pragma once
// What the benchmarks share: a local HTTP sink, sizes from the environment,
// timing of anchor commands, and the rows scripts/bench gathers into its table.
//
//   static auto* sink = new bench::LocalSink("201 Created");   // lives until exit
//   double curl_s = bench::seconds_of("curl ... '" + sink->url("/ingest/segments") + "'");
//   bench::row("upload 1 GiB", ours_mb_s, "MB/s", "curl -T", curl_mb_s);
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace ombrix::bench {

// A whole number from the environment (quick tries), else `fallback`.
inline std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : fallback;
}

// A raw HTTP/1.1 sink on 127.0.0.1: reads each request's head and its
// Content-Length bytes, discards them and answers `status` with an empty body.
// One thread per connection. Never destroyed: its threads run until exit.
class LocalSink {
 public:
  explicit LocalSink(std::string status = "200 OK")
      : answer_("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n") {
    std::thread([this] {
      for (;;) std::thread(&LocalSink::serve, this, acceptor_.accept()).detach();
    }).detach();
  }
  LocalSink(const LocalSink&) = delete;
  LocalSink& operator=(const LocalSink&) = delete;

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Requests answered and body bytes received so far.
  std::uint64_t requests() const { return requests_.load(); }
  std::uint64_t body_bytes() const { return body_bytes_.load(); }

 private:
  static std::uint64_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoull(lower.substr(at + 16));
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    try {
      asio::streambuf head;
      std::vector<char> chunk(1 << 20);
      for (;;) {
        std::size_t n = asio::read_until(socket, head, "\r\n\r\n");
        std::string text(asio::buffers_begin(head.data()),
                         asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
        head.consume(n);
        const std::uint64_t length = content_length(text);
        const std::uint64_t buffered = std::min<std::uint64_t>(length, head.size());
        head.consume(static_cast<std::size_t>(buffered));
        for (std::uint64_t left = length - buffered; left > 0;) {
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
          left -= socket.read_some(asio::buffer(chunk.data(), want));
        }
        body_bytes_ += length;
        ++requests_;
        asio::write(socket, asio::buffer(answer_));
      }
    } catch (const std::exception&) {
      // the peer closed the connection
    }
  }

  std::string answer_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{
      io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
};

// This process's peak resident set (VmHWM), KiB.
inline std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// `bytes` of seeded random data (incompressible, reproducible).
inline void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  for (std::uint64_t left = bytes; left > 0;) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

template <typename F>
double seconds_of_fn(F&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Mean wall time of a shell command over `runs` runs; nullopt when it fails.
inline std::optional<double> seconds_of(const std::string& command, int runs = 1) {
  bool ok = true;
  double total = seconds_of_fn([&] {
    for (int i = 0; i < runs && ok; ++i) ok = std::system(command.c_str()) == 0;
  });
  if (!ok) {
    std::fprintf(stderr, "anchor command failed: %s\n", command.c_str());
    return std::nullopt;
  }
  return total / runs;
}

// A shell command's standard output (trailing newline kept); nullopt when it fails.
inline std::optional<std::string> output_of(const std::string& command) {
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

// One line of scripts/bench's table: our figure beside the anchor tool's,
// measured in the same run. No anchor: "" and nullopt.
inline void row(std::string_view figure, double ours, std::string_view unit, std::string_view anchor,
                std::optional<double> anchor_value) {
  std::printf("@row\t%.*s\t%.6g\t%.*s\t%.*s\t%s\n", static_cast<int>(figure.size()), figure.data(), ours,
              static_cast<int>(unit.size()), unit.data(), static_cast<int>(anchor.size()), anchor.data(),
              anchor_value ? std::to_string(*anchor_value).c_str() : "");
  std::fflush(stdout);
}

}  // namespace ombrix::bench
