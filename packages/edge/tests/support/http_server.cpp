/*
 * Provides loopback servers for HTTP client tests: a throwaway CA and leaf certificate written as
 * PEM files, a ScriptedHttpServer that records each request and answers from a queue of scripted
 * Replies, and a RecordingProxy that logs request lines and forwards only to 127.0.0.1. Each
 * server owns an io_context run on its own thread, and its accept loop spawns one coroutine per
 * connection. Test threads read recorded state under the Impl mutex, and the condition variable
 * wakes waiters on each new request or connection. Replies are taken in script order across all
 * connections, with the fallback used once the queue is empty. Destruction stops the context and
 * joins the thread.
 */
#include "support/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace ombrix::testing {

namespace {

// Bodies larger than 1 MiB are counted and optionally hashed but not stored; body_length still
// records the declared size.
constexpr std::size_t kKeepBodyBytes = 1 << 20;

// ASCII case-insensitive comparison; strings of different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a raw head into request line parts and header fields.
void parse_head(RecordedRequest& r) {
  // For "POST /up HTTP/1.1", sp1 is 4 and sp2 is 8, which gives method "POST" and target "/up". A
  // line with no space becomes the whole method and leaves target empty.
  std::string_view head = r.head;
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  r.method = std::string(line.substr(0, sp1));
  if (sp1 != std::string_view::npos) r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    // The blank line that ends the head stops the loop. Fields without a colon are skipped.
    if (field.empty()) break;
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
}

// A missing header means no body. A non-numeric value makes std::stoull throw, which ends that
// connection's coroutine through swallow.
std::uint64_t content_length(const RecordedRequest& r) {
  const std::string* v = r.header("Content-Length");
  return v ? std::stoull(*v) : 0;
}

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab".
std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Wraps an OpenSSL EVP digest context. hex_digest finalizes the digest, so call it at most once
// per object.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
  std::string hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return hex(md, len);
  }
};

// Content-Length is taken from `length` only when the scripted headers set neither Content-Length
// nor Transfer-Encoding. This lets a script declare a length that disagrees with the body actually
// sent.
std::string build_head(const Reply& r, std::uint64_t length) {
  // An odd reason phrase: the client must never show the server's phrase.
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Scripted Reason\r\n";
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    out += name + ": " + value + "\r\n";
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) has_length = true;
  }
  if (!has_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "\r\n";
  return out;
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

// Holds a connection open without ever writing; it ends only when the io_context stops.
awaitable<void> stall_forever() {
  for (;;) co_await sleep_for(std::chrono::hours(1));
}

// co_spawn completion handler that discards any exception, so a failed connection coroutine ends
// quietly instead of escaping io.run.
void swallow(std::exception_ptr) {}

}  // namespace

// Returns the first match, compared case-insensitively. The pointer refers into `headers` and is
// invalidated if that vector changes.
const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

Reply Reply::status_of(int status, std::string body, HeaderList headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Reply Reply::stall() {
  Reply r;
  r.kind = Kind::StallBeforeHead;
  return r;
}

// build_head takes the advertised length from stalled_length, not from the empty body, and the
// body is never sent.
Reply Reply::head_then_stall(int status, HeaderList headers) {
  Reply r = status_of(status, {}, std::move(headers));
  r.kind = Kind::HeadThenStall;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.kind = Kind::ResetBeforeHead;
  return r;
}

Reply Reply::close() {
  Reply r;
  r.kind = Kind::CloseAfterRead;
  return r;
}

Reply Reply::drip(int status, std::string body, std::chrono::milliseconds every) {
  Reply r = status_of(status, std::move(body));
  r.kind = Kind::Drip;
  r.drip_every = every;
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  return status_of(status, {}, {{"Location", std::move(location)}});
}

// The raw text replaces the built head and body for Respond and HeadThenStall; the other kinds
// ignore it.
Reply Reply::raw_bytes(std::string bytes, Kind then) {
  Reply r;
  r.raw = std::move(bytes);
  r.kind = then;
  return r;
}

// ---------------------------------------------------------------- certificate

namespace {

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  // The value 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer given here feeds authority_key_identifier; a self-signed certificate uses itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  add_ext(cert, &ctx, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, &ctx, NID_basic_constraints, "CA:FALSE");
    add_ext(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    add_ext(cert, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, &ctx, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// Writes the certificate when one is given; otherwise writes the private key unencrypted.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// Creates a P-256 CA and a leaf signed by it, then writes ca.pem, server.pem and server.key into
// `dir`. Clients trust ca.pem, and the server loads the other two through ServerOptions.
TestCertificate TestCertificate::generate(const std::filesystem::path& dir) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!ca_key || !key) throw std::runtime_error("cannot generate keys");
  X509* ca = make_cert(ca_key, "Ombrix Test CA", nullptr, nullptr, true, 1);
  X509* leaf = make_cert(key, "127.0.0.1", ca, ca_key, false, 2);
  TestCertificate out{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(out.ca_file, ca, nullptr);
  write_pem(out.cert_file, leaf, nullptr);
  write_pem(out.key_file, nullptr, key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// ---------------------------------------------------------------- server

struct ScriptedHttpServer::Impl {
  asio::io_context io;  // first: destroyed last, after every socket
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Reply> script;
  Reply fallback;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  // Shared: a frame still open when the server goes is destroyed with `io`, after the other members.
  std::shared_ptr<std::atomic<std::size_t>> open_connections = std::make_shared<std::atomic<std::size_t>>(0);

  // Pops the next scripted reply under the lock. Once the queue is empty, every request gets a
  // copy of the fallback.
  Reply next_reply() {
    std::lock_guard lock(mutex);
    if (script.empty()) return fallback;
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }
};

namespace {

using Server = ScriptedHttpServer::Impl;

// `stream` is owned by the caller's frame and lives until this returns; all on
// the server's single thread.
template <class Stream>
awaitable<void> serve_requests(Server* server, std::shared_ptr<Stream> stream, std::size_t connection) {
  // `buffer` carries bytes read past the current head into later steps: body bytes, or the start
  // of a pipelined next request.
  std::string buffer;
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    // A read error, including the peer closing, throws out of this loop and ends the coroutine
    // through swallow.
    std::size_t n = co_await asio::async_read_until(*stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
    RecordedRequest rec;
    rec.connection = connection;
    rec.arrived = std::chrono::steady_clock::now();
    rec.head = buffer.substr(0, n);
    buffer.erase(0, n);
    parse_head(rec);
    std::uint64_t left = content_length(rec);
    rec.body_length = left;
    Sha256 sha;
    auto consume = [&](const char* data, std::size_t len) {
      if (server->options.hash_bodies) sha.update(data, len);
      if (rec.body_length <= kKeepBodyBytes) rec.body.append(data, len);
    };
    // Body bytes already buffered with the head are consumed first. For example, Content-Length 10
    // with 4 bytes already buffered takes 4 here and reads the remaining 6 below.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    consume(buffer.data(), take);
    buffer.erase(0, take);
    left -= take;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      std::size_t got = co_await stream->async_read_some(asio::buffer(chunk.data(), want), use_awaitable);
      consume(chunk.data(), got);
      left -= got;
    }
    // The hash covers the full body even when the body was too large to keep.
    if (server->options.hash_bodies) rec.body_sha256 = sha.hex_digest();
    {
      std::lock_guard lock(server->mutex);
      server->requests.push_back(std::move(rec));
    }
    // The request is recorded before the reply is chosen, so wait_for_requests sees it even when
    // the reply stalls or resets.
    server->changed.notify_all();

    Reply reply = server->next_reply();
    // The delay applies before every kind of reply, including stalls and resets.
    if (reply.delay.count() > 0) co_await sleep_for(reply.delay);
    switch (reply.kind) {
      case Reply::Kind::StallBeforeHead:
        co_await stall_forever();
        co_return;
      case Reply::Kind::ResetBeforeHead: {
        boost::system::error_code ec;
        // A zero linger makes close send a TCP reset instead of a normal FIN.
        stream->lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
        stream->lowest_layer().close(ec);
        co_return;
      }
      case Reply::Kind::CloseAfterRead: {
        boost::system::error_code ec;
        stream->lowest_layer().close(ec);
        co_return;
      }
      case Reply::Kind::HeadThenStall: {
        // Sends the scripted raw text if there is one; otherwise sends a head that advertises
        // stalled_length bytes.
        std::string head = reply.raw ? *reply.raw : build_head(reply, reply.stalled_length);
        co_await asio::async_write(*stream, asio::buffer(head), use_awaitable);
        co_await stall_forever();
        co_return;
      }
      case Reply::Kind::Drip: {
        std::string head = build_head(reply, reply.body.size());
        co_await asio::async_write(*stream, asio::buffer(head), use_awaitable);
        for (char c : reply.body) {
          co_await sleep_for(reply.drip_every);
          co_await asio::async_write(*stream, asio::buffer(&c, 1), use_awaitable);
        }
        break;
      }
      case Reply::Kind::Respond: {
        std::string bytes = reply.raw ? *reply.raw : build_head(reply, reply.body.size()) + reply.body;
        co_await asio::async_write(*stream, asio::buffer(bytes), use_awaitable);
        break;
      }
    }
    // A "Connection: close" reply header ends the connection after sending. Otherwise the loop
    // waits for another request on the same connection.
    bool close = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& h) {
      return iequals(h.first, "Connection") && iequals(h.second, "close");
    });
    if (close) {
      boost::system::error_code ec;
      stream->lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream->lowest_layer().close(ec);
      co_return;
    }
  }
}

// Counts the connection as open for the life of the frame that holds it.
struct OpenConnection {
  std::shared_ptr<std::atomic<std::size_t>> open;
  ~OpenConnection() { --*open; }
};

awaitable<void> serve_plain(Server* server, tcp::socket socket, std::size_t connection) {
  // Decremented on any exit, including exceptions, so open_connections drops when this frame is
  // destroyed.
  OpenConnection open{server->open_connections};
  auto stream = std::make_shared<tcp::socket>(std::move(socket));
  co_await serve_requests(server, stream, connection);
}

awaitable<void> serve_tls(Server* server, tcp::socket socket, std::size_t connection) {
  OpenConnection open{server->open_connections};
  auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *server->tls);
  // A failed handshake throws here and ends the connection; the request loop never runs.
  co_await stream->async_handshake(ssl::stream_base::server, use_awaitable);
  co_await serve_requests(server, stream, connection);
}

awaitable<void> accept_loop(Server* server) {
  for (;;) {
    tcp::socket socket = co_await server->acceptor.async_accept(use_awaitable);
    std::size_t connection;
    {
      std::lock_guard lock(server->mutex);
      // Connection numbers are assigned in accept order starting from 0 and stamped on each
      // request, so tests can tell connections apart.
      connection = server->connections++;
      ++*server->open_connections;
    }
    server->changed.notify_all();
    if (server->tls) {
      asio::co_spawn(server->io, serve_tls(server, std::move(socket), connection), swallow);
    } else {
      asio::co_spawn(server->io, serve_plain(server, std::move(socket), connection), swallow);
    }
  }
}

void listen_on_loopback(tcp::acceptor& acceptor) {
  // Port 0 lets the system choose a free port, which the constructor then reads back.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.tls->cert_file.string());
    impl_->tls->use_private_key_file(options.tls->key_file.string(), ssl::context::pem);
  }
  listen_on_loopback(impl_->acceptor);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), swallow);
  // The io thread gets a raw pointer; impl_ outlives the thread because the destructor joins it
  // before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

void ScriptedHttpServer::script(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void ScriptedHttpServer::set_default(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

std::uint16_t ScriptedHttpServer::port() const { return impl_->port; }

std::string ScriptedHttpServer::url(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t ScriptedHttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t ScriptedHttpServer::open_connections() const { return impl_->open_connections->load(); }

// Returns false on timeout. `n` is a total of all requests recorded so far, not a count of new
// ones.
bool ScriptedHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

// ---------------------------------------------------------------- proxy

struct RecordingProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  bool stall = false;
};

namespace {

using Proxy = RecordingProxy::Impl;

// Copies one direction until a read or write fails (end of stream included), then half-closes `to`
// for sending. The peer sees end of stream while the reverse direction keeps running.
awaitable<void> pipe_bytes(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buffer(64 * 1024);
  try {
    for (;;) {
      std::size_t n = co_await from->async_read_some(asio::buffer(buffer), use_awaitable);
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_awaitable);
    }
  } catch (const boost::system::system_error&) {
  }
  boost::system::error_code ec;
  to->shutdown(tcp::socket::shutdown_send, ec);
}

// "host:port" → endpoint, 127.0.0.1 only.
std::optional<tcp::endpoint> loopback_target(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(0, colon) != "127.0.0.1") return std::nullopt;
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                       static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(colon + 1)))));
}

awaitable<void> proxy_connection(Proxy* proxy, tcp::socket socket) {
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  std::string buffer;
  std::size_t n = co_await asio::async_read_until(*client, asio::dynamic_buffer(buffer), "\r\n\r\n", use_awaitable);
  std::string head = buffer.substr(0, n);
  buffer.erase(0, n);
  std::string line = head.substr(0, head.find("\r\n"));
  bool stall;
  {
    std::lock_guard lock(proxy->mutex);
    proxy->lines.push_back(line);
    stall = proxy->stall;
  }
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string rest_of_line = line.substr(sp2);

  std::string authority, forward;
  if (method == "CONNECT") {
    authority = target;
  } else if (target.starts_with("http://")) {
    std::string_view t = std::string_view(target).substr(7);
    auto slash = t.find('/');
    authority = std::string(t.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    // The absolute-form target is rewritten to origin form, and the remaining header lines plus
    // any body bytes already read are forwarded unchanged.
    forward = method + " " + path + rest_of_line + head.substr(line.size()) + buffer;
  }
  auto endpoint = loopback_target(authority);
  if (!endpoint) {
    std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(refusal), use_awaitable);
    co_return;
  }
  // With stalling on, the tunnel is acknowledged but never connected upstream, so the client's
  // next step, such as a TLS handshake, hangs.
  if (method == "CONNECT" && stall) {
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), use_awaitable);
    co_await stall_forever();
    co_return;
  }
  auto upstream = std::make_shared<tcp::socket>(proxy->io);
  co_await upstream->async_connect(*endpoint, use_awaitable);
  if (method == "CONNECT") {
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(ok), use_awaitable);
    // Bytes the client sent after the CONNECT head are passed upstream first.
    if (!buffer.empty()) co_await asio::async_write(*upstream, asio::buffer(buffer), use_awaitable);
  } else {
    co_await asio::async_write(*upstream, asio::buffer(forward), use_awaitable);
  }
  // One direction runs as its own coroutine while this one copies the other, and each ends on its
  // own error.
  asio::co_spawn(proxy->io, pipe_bytes(client, upstream), swallow);
  co_await pipe_bytes(upstream, client);
}

awaitable<void> proxy_accept_loop(Proxy* proxy) {
  for (;;) {
    tcp::socket socket = co_await proxy->acceptor.async_accept(use_awaitable);
    asio::co_spawn(proxy->io, proxy_connection(proxy, std::move(socket)), swallow);
  }
}

}  // namespace

RecordingProxy::RecordingProxy() : impl_(std::make_shared<Impl>()) {
  listen_on_loopback(impl_->acceptor);
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, proxy_accept_loop(impl_.get()), swallow);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RecordingProxy::~RecordingProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

// Applies only to CONNECT requests that arrive afterwards, since each connection reads the flag
// once; tunnels already open are unaffected.
void RecordingProxy::stall_tunnels(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = stall;
}

std::string RecordingProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Every request line seen, in arrival order, including those that were refused.
std::vector<std::string> RecordingProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace ombrix::testing
