// The HTTP client against real servers on 127.0.0.1: scripted answers, TLS
// with a generated CA, a forward proxy, and streamed file bodies.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/redact.hpp"
#include "cloud/http.hpp"
#include "support/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kShortTimeout = 500ms;  // scaled stand-in for the product's 10 s / 120 s

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

HttpRequest post(std::string url, std::string body = "hello") {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  r.headers = {{"X-Device-Id", "dev-1"}, {"Authorization", "Bearer tok"}, {"Content-Type", "video/mp4"}};
  r.body = std::move(body);
  r.timeout = kShortTimeout;
  return r;
}


struct ExchangeCase {
  const char* name;
  Reply reply;
  bool read_2xx = false;
  bool read_other = false;
  // expected
  int status = 0;  // 0: an error
  std::optional<std::string> body;
  bool timed_out = false;
  std::chrono::milliseconds at_most = 2s;
  // a long time-out: the case must end well before it
  bool not_waited_for = false;
  bool end_at_2xx_head = false;
};

std::string raw(std::string s) { return s; }

TEST(HttpClient, ScriptedExchangesGiveTheFinalStatusOrAnErrorInBoundedTime) {
  const std::string big(100 * 1024, 'x');
  Reply large_stalled = Reply::head_then_stall(200);
  large_stalled.stalled_length = 50'000'000;
  Reply small_stalled = Reply::head_then_stall(200);
  small_stalled.stalled_length = 10;
  const ExchangeCase cases[] = {
      {"200 unread", Reply::status_of(200, "{\"ok\":true}"), false, false, 200, std::nullopt},
      {"200 read", Reply::status_of(200, "{\"ok\":true}"), true, false, 200, "{\"ok\":true}"},
      {"404 read", Reply::status_of(404, "no such device"), false, true, 404, "no such device"},
      {"503 unread", Reply::status_of(503, "busy"), false, false, 503, std::nullopt},
      {"stall before head", Reply::stall(), false, false, 0, std::nullopt, true},
      {"reset before head", Reply::reset(), false, false, 0, std::nullopt},
      {"close after read", Reply::close(), false, false, 0, std::nullopt},
      // a 2xx whose body never comes is still the 2xx, and is not waited for
      {"2xx head, large body stalls", large_stalled, false, false, 200, std::nullopt, false, 2s, true},
      {"2xx head, small body stalls", small_stalled, false, false, 200, std::nullopt},
      // uploads and heartbeats: "200, Content-Length: 100" and no body is not waited for
      {"2xx head ends it, small body stalls", small_stalled, false, false, 200, std::nullopt, false, 2s, true, true},
      {"2xx head, body read stalls", large_stalled, true, false, 200, std::nullopt},
      {"4xx head, body read stalls", Reply::head_then_stall(404), false, true, 404, std::nullopt},
      {"chunked head, no chunk",
       Reply::raw_bytes(raw("HTTP/1.1 201 Made\r\nTransfer-Encoding: chunked\r\n\r\n"), Reply::Kind::HeadThenStall),
       false, false, 201, std::nullopt, false, 2s, true},
      {"100 Continue, then final",
       Reply::raw_bytes(raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Taken\r\nContent-Length: 2\r\n\r\nok")),
       true, false, 202, "ok"},
      {"drip", Reply::drip(200, "abcde", 20ms), true, false, 200, "abcde"},
      {"307 is not followed for POST", Reply::redirect(307, "http://127.0.0.1:9/elsewhere"), false, false, 307,
       std::nullopt},
      {"error body capped", Reply::status_of(500, big), false, true, 500, big.substr(0, kMaxErrorBodyBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    server.script(c.reply);
    HttpClient client;
    HttpRequest req = post(server.url("/ingest/segments"));
    req.read_body_on_2xx = c.read_2xx;
    req.read_body_otherwise = c.read_other;
    req.end_at_2xx_head = c.end_at_2xx_head;
    if (c.not_waited_for) req.timeout = 30s;
    auto start = std::chrono::steady_clock::now();
    HttpResult r = client.perform(req);
    auto took = elapsed_since(start);
    EXPECT_LE(took, c.at_most);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, HttpErrorKind::Request);
      EXPECT_THAT(r.error().text, StartsWith("error sending request for url (" + req.url + "): "));
      EXPECT_EQ(r.error().timed_out, c.timed_out) << r.error().text;
      if (c.timed_out) {
        EXPECT_GE(took, kShortTimeout - 50ms);
      }
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.response().status, c.status);
      EXPECT_EQ(r.response().body, c.body);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpClient, SendsHeadersInOrderWithContentTypeAndLengthAndWithoutExpect) {
  ScriptedHttpServer server;
  HttpClient client;
  HttpRequest req = post(server.url("/ingest/segments"), std::string(2 * 1024 * 1024, 'b'));
  req.headers.emplace_back("X-Terminal-Id", "");
  req.headers.emplace_back("X-Camera-Id", "caf\xEF\xBF\xBD");
  HttpResult r = client.perform(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/ingest/segments");
  std::vector<std::string> ours;
  for (const auto& name : got.header_names())
    if (name.starts_with("X-") || name == "Authorization" || name == "Content-Type") ours.push_back(name);
  EXPECT_THAT(ours, ::testing::ElementsAre("X-Device-Id", "Authorization", "Content-Type", "X-Terminal-Id",
                                          "X-Camera-Id"));
  EXPECT_EQ(*got.header("Content-Type"), "video/mp4");
  EXPECT_EQ(*got.header("X-Terminal-Id"), "");
  EXPECT_EQ(*got.header("X-Camera-Id"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(*got.header("Content-Length"), std::to_string(2 * 1024 * 1024));
  EXPECT_EQ(got.header("Expect"), nullptr);
  EXPECT_EQ(*got.header("Accept"), "*/*");
  EXPECT_EQ(got.header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(got.body_length, 2u * 1024 * 1024);
}

TEST(HttpClient, PostWithoutContentTypeStillSendsOne) {
  ScriptedHttpServer server;
  HttpRequest req = post(server.url("/x"));
  req.headers.clear();
  ASSERT_TRUE(HttpClient().perform(req).ok());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].header("Content-Type"), "application/octet-stream");
}

TEST(HttpClient, RefusesBadHeadersAndUrlsBeforeConnecting) {
  ScriptedHttpServer server;
  const std::string url = server.url("/ingest/segments");
  struct Case {
    std::string url;
    std::pair<std::string, std::string> header;
    std::string text;
  };
  const Case cases[] = {
      {url, {"X-Camera-Id", "cam\r\nX-Evil: 1"}, "builder error for url (" + url + "): invalid HTTP header value for X-Camera-Id"},
      {url, {"X-Camera-Id", "cam\n"}, "builder error for url (" + url + "): invalid HTTP header value for X-Camera-Id"},
      {url, {"X-Camera-Id", std::string("c\0m", 3)}, "builder error for url (" + url + "): invalid HTTP header value for X-Camera-Id"},
      {url, {"X-Camera-Id", "c\x7Fm"}, "builder error for url (" + url + "): invalid HTTP header value for X-Camera-Id"},
      {url, {"Bad Name", "v"}, "builder error for url (" + url + "): invalid HTTP header name"},
      {url, {"X:Y", "v"}, "builder error for url (" + url + "): invalid HTTP header name"},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/x", {"A", "b"},
       "builder error for url (ftp://127.0.0.1:" + std::to_string(server.port()) + "/x): URL scheme is not allowed"},
      {"file:///etc/passwd", {"A", "b"}, "builder error for url (file:///etc/passwd): URL scheme is not allowed"},
      // no scheme guessing, and a URL that does not parse is not shown
      {"127.0.0.1:" + std::to_string(server.port()) + "/x", {"A", "b"}, "builder error: "},
      {"///ingest/segments", {"A", "b"}, "builder error: "},
      {"", {"A", "b"}, "builder error: "},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.header.first);
    HttpRequest req = post(c.url);
    req.headers.push_back(c.header);
    HttpResult r = client.perform(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::Builder);
    EXPECT_THAT(r.error().text, StartsWith(c.text));
    if (c.text == "builder error: ") {
      EXPECT_THAT(r.error().text, ::testing::Not(HasSubstr("for url")));
    }
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, ErrorTextsPassTheUrlThroughRedaction) {
  // A port nothing listens on: bind a server, note its port, close it.
  std::uint16_t port;
  {
    ScriptedHttpServer gone;
    port = gone.port();
  }
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(port) + "/ingest/heartbeat";
  HttpResult r = HttpClient().perform(post(url));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, StartsWith("error sending request for url (" + redact_url(url).str() + "): "));
}

TEST(HttpClient, ReusesTheConnectionAcrossRequests) {
  ScriptedHttpServer server;
  server.script(Reply::status_of(200, "{}"));
  server.script(Reply::status_of(404, "nope"));
  HttpClient client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform(post(server.url("/x"))).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClient, GetFollowsRedirectsWithinItsLimitOnly) {
  ScriptedHttpServer target;
  target.script(Reply::status_of(200));
  ScriptedHttpServer origin;
  origin.script(Reply::redirect(302, target.url("/landing")));
  HttpClient client;
  HttpRequest get;
  get.url = origin.url("/");
  get.timeout = kShortTimeout;
  get.max_redirects = 10;
  HttpResult r = client.perform(get);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.response().status, 200);
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/landing");

  // a loop ends as a redirect error
  origin.set_default(Reply::redirect(302, origin.url("/again")));
  r = client.perform(get);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect);
  EXPECT_THAT(r.error().text, StartsWith("error following redirect for url (" + origin.url("/again") + ")"));

  // never to another scheme
  origin.set_default(Reply::redirect(301, "ftp://127.0.0.1/x"));
  r = client.perform(get);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect) << r.error().text;

  // without a limit the 3xx is the answer
  get.max_redirects = 0;
  r = client.perform(get);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 301);
}

TEST(HttpClient, PostNeverFollowsARedirect) {
  ScriptedHttpServer elsewhere;
  ScriptedHttpServer origin;
  origin.script(Reply::redirect(307, elsewhere.url("/steal")));
  HttpRequest req = post(origin.url("/ingest/segments"));
  req.max_redirects = 10;
  HttpResult r = HttpClient().perform(req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response().status, 307);
  EXPECT_EQ(elsewhere.connections(), 0u);
}

class HttpTls : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TestCertificate cert = testing::TestCertificate::generate(dir.path());
  ScriptedHttpServer server{testing::ServerOptions{&cert}};
};

TEST_F(HttpTls, VerifiesThePeerAndTheHostName) {
  // not trusted: nothing is delivered
  HttpResult r = HttpClient().perform(post(server.url("/ingest/segments")));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, StartsWith("error sending request for url (" + server.url("/ingest/segments") + "): "));
  EXPECT_EQ(server.requests().size(), 0u);

  // trusted through the test CA
  HttpClient trusting(HttpClientOptions{cert.ca_file});
  r = trusting.perform(post(server.url("/ingest/segments")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.response().status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "hello");

  // trusted CA, but the certificate names 127.0.0.1 and not localhost
  r = trusting.perform(post("https://localhost:" + std::to_string(server.port()) + "/ingest/segments"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requests().size(), 1u);
}

class HttpProxyTest : public ::testing::Test {
 protected:
  testing::RecordingProxy proxy;
  ScopedEnv env;
  void SetUp() override {
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"}) env.unset(name);
    env.set("http_proxy", proxy.url()).set("https_proxy", proxy.url());
  }
};

TEST_F(HttpProxyTest, HttpGoesThroughTheProxyInAbsoluteForm) {
  ScriptedHttpServer server;
  server.script(Reply::status_of(201));
  HttpResult r = HttpClient().perform(post(server.url("/ingest/txns")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.response().status, 201);
  EXPECT_THAT(proxy.request_lines(), ::testing::ElementsAre("POST " + server.url("/ingest/txns") + " HTTP/1.1"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "hello");
}

TEST_F(HttpProxyTest, NoProxyAndProxyNoneBypassIt) {
  ScriptedHttpServer server;
  HttpRequest local = post(server.url("/onvif/device_service"));
  local.proxy = HttpProxy::None;
  ASSERT_TRUE(HttpClient().perform(local).ok());
  {
    ScopedEnv bypass;
    bypass.set("no_proxy", "127.0.0.1");
    ASSERT_TRUE(HttpClient().perform(post(server.url("/x"))).ok());
  }
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpProxyTest, HttpsTunnelsThroughConnectAndAStalledTunnelIsAnError) {
  testing::TempDir dir;
  auto cert = testing::TestCertificate::generate(dir.path());
  ScriptedHttpServer server{testing::ServerOptions{&cert}};
  HttpClient client(HttpClientOptions{cert.ca_file});
  HttpResult r = client.perform(post(server.url("/ingest/segments")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.response().status, 200);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";
  EXPECT_THAT(proxy.request_lines(), ::testing::ElementsAre(connect));

  // the proxy's "200 Connection established" is never taken for the answer
  proxy.stall_tunnels(true);
  HttpClient fresh(HttpClientOptions{cert.ca_file});
  auto start = std::chrono::steady_clock::now();
  r = fresh.perform(post(server.url("/ingest/segments")));
  ASSERT_FALSE(r.ok()) << r.response().status;
  EXPECT_TRUE(r.error().timed_out) << r.error().text;
  EXPECT_LE(elapsed_since(start), 2s);
  EXPECT_EQ(server.requests().size(), 1u);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(HttpClient, StreamsAFileBodyByteExact) {
  testing::TempDir dir;
  std::string content(8 * 1024 * 1024 + 12345, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  testing::write_file(dir / "seg.pending", content);
  std::error_code ec;
  auto body = FileBody::open(dir / "seg.pending", ec);
  ASSERT_TRUE(body) << ec.message();
  EXPECT_EQ(body->size, content.size());

  ScriptedHttpServer server;
  HttpRequest req = post(server.url("/ingest/segments"));
  req.body = *body;
  req.timeout = 20s;
  HttpResult r = HttpClient().perform(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body_length, content.size());
  EXPECT_EQ(server.requests()[0].body_sha256, sha256_hex(content));
}

TEST(HttpClient, AFileBodyThatCannotBeOpenedOrShrinksIsAnError) {
  testing::TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(FileBody::open(dir.path(), ec));  // a folder
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_FALSE(FileBody::open(dir / "missing.pending", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  testing::write_file(dir / "shrinks.pending", std::string(100'000, 'z'));
  auto body = FileBody::open(dir / "shrinks.pending", ec);
  ASSERT_TRUE(body);
  std::filesystem::resize_file(dir / "shrinks.pending", 10);
  ScriptedHttpServer server;
  HttpRequest req = post(server.url("/ingest/segments"));
  req.body = *body;
  HttpResult r = HttpClient().perform(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text, HasSubstr("the body file is shorter than when it was opened"));
}

}  // namespace
}  // namespace ombrix
