// The local ingest server against the agent's own uploader and heartbeat, and
// the secrets audit: the two test tools the end-to-end tests rely on.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cloud/heartbeat.hpp"
#include "cloud/uploader.hpp"
#include "evidence/sampler.hpp"
#include "evidence/spool.hpp"
#include "recording/manifest.hpp"
#include "support/ingest_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/secrets_audit.hpp"
#include "support/tempdir.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::IngestFailure;
using testing::IngestServer;

// Gives the file's hex digest, or the empty string when sha256_file yields no value, so a failed
// read compares unequal to any real digest.
std::string sha256_hex_of(const fs::path& path) {
  std::error_code ec;
  return sha256_file(path, ec).value_or("");
}

// The explicit length of 24 keeps the whole header, because the literal holds NUL bytes that would
// otherwise end the string at the first one; 50,000 patterned bytes follow, making a 50,024-byte
// body.
std::string fake_mp4() {
  std::string body("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24);
  for (int i = 0; i < 50'000; ++i) body.push_back(static_cast<char>((i * 131) % 256));
  return body;
}

// Each test gets its own ingest server, temporary folder, spool folder and log capture; the
// constructor makes the spool folder so spool files can be written at once.
class Ingest : public testing::RuntimeTest {
 protected:
  Ingest() { fs::create_directories(spool_); }

  // Points the configuration at this fixture's server and spool folder; the token is a parameter
  // so a test can send a wrong one while everything else stays right.
  Config config(std::string token) const {
    Config c;
    c.device_id = server_.options().device_id;
    c.device_token = std::move(token);
    c.cloud_url = server_.url() + "/";
    c.storage.spool_dir = spool_;
    return c;
  }

  fs::path spool_file(const std::string& name, const std::string& content) const {
    fs::path p = spool_ / name;
    testing::write_file(p, content);
    return p;
  }

  // An empty token stands for the server's own, so this helper cannot send an empty token. Each
  // call builds a fresh Uploader with 50 ms cycles and the given stall span, and waits at most 10
  // s for the outcome.
  UploadOutcome attempt(const fs::path& path, std::string token = "", std::chrono::milliseconds timeout = 5s) {
    if (token.empty()) token = server_.options().token;
    Uploader u = Uploader::from_config(config(token), {.cycle = 50ms, .failure_wait = 50ms, .stall_timeout = timeout});
    return block_on(upload_spool_file(u, path), 10s);
  }

  IngestServer server_;
  testing::TempDir dir_;
  // Declared after dir_, so dir_ is already built when this path is formed from it.
  fs::path spool_ = dir_ / "spool";
  log::ScopedCapture capture_;
};

TEST_F(Ingest, StoresWhatTheUploaderAndTheHeartbeatSendByteExact) {
  testing::write_file(dir_ / "f1.jpg", std::string(3000, 'j'));
  // A false result from write_frame_archive is what this test takes as success.
  ASSERT_FALSE(write_frame_archive(spool_ / "frames_cam1_20261215T101500.tar.pending", {dir_ / "f1.jpg"}));
  const fs::path files[] = {
      spool_file("segment_cam1_20261215T101500.mp4.pending", fake_mp4()),
      spool_ / "frames_cam1_20261215T101500.tar.pending",
      spool_file("txns_20261215T101512.json.pending", R"({"site_id": "s1"})"),
  };
  // Paired with files by index, so both arrays must stay in the same order.
  const char* kinds[] = {"segments", "frames", "txns"};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(kinds[i]);
    // Taken before the attempt, to compare against both the digest the server reports and the file
    // it stored.
    std::string digest = sha256_hex_of(files[i]);
    UploadOutcome out = attempt(files[i]);
    ASSERT_TRUE(out.delivered) << out.error.value_or("");
    auto stored = server_.stored(kinds[i]);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].problem, "");
    EXPECT_EQ(stored[0].sha256, digest);
    EXPECT_EQ(sha256_hex_of(stored[0].stored), digest);
    EXPECT_EQ(stored[0].stored.parent_path(), server_.folder(kinds[i]));
    // Only the segment and the frame archive (i < 2) keep camera and time in the stored name; for
    // the txns file at i = 2 the expectation is false.
    EXPECT_EQ(stored[0].stored.filename().string().find("_cam1_20261215T1015") != std::string::npos, i < 2)
        << stored[0].stored;
  }

  HeartbeatPayload payload;
  payload.device_id = server_.options().device_id;
  block_on(post_heartbeat(HttpClient(), server_.url(), server_.options().device_id, server_.options().token, payload),
           10s);
  auto beats = server_.stored("heartbeat");
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(testing::read_file(beats[0].stored), heartbeat_compact_json(payload));
  // Three uploads and one heartbeat: any retry or extra request would raise the count.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(Ingest, RefusesAWrongTokenAndAnyHeaderOutOfOrderOrMissing) {
  fs::path segment = spool_file("segment_cam1_20261215T101500.mp4.pending", fake_mp4());
  UploadOutcome out = attempt(segment, "not-the-token");
  EXPECT_FALSE(out.ok());
  EXPECT_THAT(*out.error, HasSubstr("HTTP 401 Unauthorized"));
  // A refused upload leaves its spool file in place for a later try.
  EXPECT_TRUE(fs::exists(segment));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* problem;
  };
  const std::string token = "Bearer " + server_.options().token;
  const std::string id = server_.options().device_id;
  // Each case's problem text must appear both in the server's record of the refusal and in the
  // response body.
  const Case cases[] = {
      {"no terminal id",
       {{"X-Device-Id", id}, {"Authorization", token}, {"X-Recorded-At", "2026-12-15T10:15:00+00:00"},
        {"Content-Type", "application/json"}},
       "headers ["},
      {"order",
       {{"Authorization", token}, {"X-Device-Id", id}, {"X-Terminal-Id", "unknown"},
        {"X-Recorded-At", "2026-12-15T10:15:00+00:00"}, {"Content-Type", "application/json"}},
       "headers ["},
      {"spelling",
       {{"X-Device-ID", id}, {"Authorization", token}, {"X-Terminal-Id", "unknown"},
        {"X-Recorded-At", "2026-12-15T10:15:00+00:00"}, {"Content-Type", "application/json"}},
       "headers ["},
      {"a fraction in the time",
       {{"X-Device-Id", id}, {"Authorization", token}, {"X-Terminal-Id", "unknown"},
        {"X-Recorded-At", "2026-12-15T10:15:00.5+00:00"}, {"Content-Type", "application/json"}},
       "X-Recorded-At"},
      {"a camera id on a txns upload",
       {{"X-Device-Id", id}, {"Authorization", token}, {"X-Terminal-Id", "unknown"},
        {"X-Recorded-At", "2026-12-15T10:15:00+00:00"}, {"Content-Type", "application/json"}, {"X-Camera-Id", "c"}},
       "headers ["},
      {"wrong device", {{"X-Device-Id", "other"}, {"Authorization", token}}, "X-Device-Id"},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = HttpMethod::Post;
    req.url = server_.url() + "/ingest/txns";
    req.headers = c.headers;
    req.body = std::string("{}");
    req.read_body_otherwise = true;
    HttpResult r = client.perform(req);
    // ok() here means only that an answer came back; the refusal itself shows as a status of 400
    // or more.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_GE(r.response().status, 400);
    auto last = server_.requests().back();
    EXPECT_EQ(last.outcome, "refused");
    EXPECT_THAT(last.problem, HasSubstr(c.problem));
    EXPECT_THAT(r.response().body.value_or(""), HasSubstr(c.problem));
  }
  // No refused request may leave anything stored.
  EXPECT_TRUE(server_.stored("txns").empty());
}

TEST_F(Ingest, FailsOnCommandAndComesBack) {
  fs::path segment = spool_file("segment_cam1_20261215T101500.mp4.pending", fake_mp4());
  struct Case {
    const char* name;
    IngestFailure how;
    const char* error;
    const char* outcome;  // recorded for the attempt; empty: nothing arrives
  };
  // The down case has an empty outcome: no request reaches the server, so none is recorded.
  const Case cases[] = {
      {"status", IngestFailure::Status, "ingest upload failed (HTTP 503 Service Unavailable): simulated outage",
       "failed: status"},
      {"reset", IngestFailure::Reset, "error sending request for url (", "failed: reset"},
      {"stall", IngestFailure::Stall, "error sending request for url (", "failed: stall"},
      {"down", IngestFailure::Down, "error sending request for url (", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.fail(c.how);
    auto before = server_.requests().size();
    // An 800 ms stall span keeps the stall case short.
    UploadOutcome out = attempt(segment, "", 800ms);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(*out.error, HasSubstr(c.error));
    EXPECT_TRUE(fs::exists(segment));
    auto reqs = server_.requests();
    // Tests the first character, so an empty outcome string takes the branch that expects no new
    // request.
    if (*c.outcome) {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().outcome, c.outcome);
      EXPECT_EQ(reqs.back().sha256, sha256_hex_of(segment));
    } else {
      EXPECT_EQ(reqs.size(), before);
    }
    // Each case starts from a working server, so one case's failure cannot leak into the next.
    server_.recover();
  }
  // A failure for a while ends by itself, on the same port.
  server_.fail(IngestFailure::Down, 503, 600ms);
  // Still inside the 600 ms failure span, so this attempt fails.
  EXPECT_FALSE(attempt(segment).ok());
  // 800 ms outlasts the 600 ms span, so the next attempt finds the server back on its port.
  std::this_thread::sleep_for(800ms);
  UploadOutcome out = attempt(segment);
  EXPECT_TRUE(out.delivered) << out.error.value_or("");
  EXPECT_EQ(server_.stored("segments").size(), 1u);
}

class IngestSlowLink : public testing::RuntimeTest {};

TEST_F(IngestSlowLink, AMovingTransferOutlivesTheStallSpanAndASilentOneIsCut) {
  // A window of a few KiB and a reader at 32 KiB/s: 192 KiB take about six
  // stall spans, each of them moving; the file after it follows.
  testing::IngestServerOptions options;
  // A small receive window keeps the sender from pushing the whole body into buffers at once, so
  // progress follows the slow reader.
  options.receive_buffer = 4096;
  IngestServer server(options);
  testing::TempDir dir;
  Config c;
  c.device_id = server.options().device_id;
  c.device_token = server.options().token;
  c.cloud_url = server.url();
  c.storage.spool_dir = dir / "spool";
  std::string big = fake_mp4();
  // 192 × 1024 = 196,608 bytes; at 32,768 bytes/s that is about 6 s, six of the 1 s stall spans.
  big.resize(192 * 1024, 'v');
  const fs::path first = dir / "spool" / "segment_cam1_20261215T101500.mp4.pending";
  const fs::path second = dir / "spool" / "txns_20261215T101530.json.pending";
  testing::write_file(first, big);
  testing::write_file(second, "{\"n\": 1}");
  const Uploader u = Uploader::from_config(c, {.cycle = 50ms, .failure_wait = 50ms, .stall_timeout = 1s});
  log::ScopedCapture capture;

  server.fail(IngestFailure::Slow, 32 * 1024);
  const auto began = std::chrono::steady_clock::now();
  UploadOutcome out = block_on(upload_spool_file(u, first), 60s);
  EXPECT_TRUE(out.delivered) << out.error.value_or("");
  // A transfer that took over 4 s yet was delivered shows the stall span is measured against
  // progress, not total time.
  EXPECT_GT(std::chrono::steady_clock::now() - began, 4s) << "not slow at all: the window was not small";
  // The next file goes through afterwards, so the long transfer left the uploader able to
  // continue.
  out = block_on(upload_spool_file(u, second), 10s);
  EXPECT_TRUE(out.delivered) << out.error.value_or("");
  ASSERT_EQ(server.stored("segments").size(), 1u);
  EXPECT_EQ(testing::read_file(server.stored("segments")[0].stored), big);

  // Read, never answered: cut one span after the body went in.
  server.fail(IngestFailure::Stall);
  // New content for a fresh attempt against a server that reads the body but never answers.
  testing::write_file(second, "{\"n\": 2}");
  const auto silent = std::chrono::steady_clock::now();
  out = block_on(upload_spool_file(u, second), 10s);
  ASSERT_FALSE(out.ok());
  // 1000 ms matches the stall_timeout of 1 s given to this uploader.
  EXPECT_THAT(*out.error, HasSubstr("no progress for 1000 ms"));
  // Cut after about one span, well before the slow transfer's time.
  EXPECT_LT(std::chrono::steady_clock::now() - silent, 4s);
  EXPECT_TRUE(fs::exists(second));
}

TEST(SecretsAudit, FindsEachSecretOutsideItsPlaceInTheConfiguration) {
  testing::TempDir dir;
  const std::string token = "tok-9f8e7d6c";
  const std::string password = "p@ss w0rd!";
  // The token appears twice: its device_token line is its place, while the label line counts as
  // found.
  testing::write_file(dir / "config.toml",
                      "device_token = \"" + token + "\"\n[[cameras]]\nrtsp_url_sub = \"rtsp://u:p%40ss%20w0rd%21@h/s\"\n"
                      "label = \"" + token + "\"\n");
  testing::write_file(dir / "spool" / "heartbeat-last.json", "{\"device_id\": \"d\"}");
  testing::write_file(dir / "video" / "x.bin", std::string("\0\x01", 2) + password + std::string(3, '\0'));
  testing::write_file(dir / "clean.txt", "nothing here");
  // Expected: the label's token, the raw password in the binary file and the percent-encoded one
  // on stdout; the masked URL on stderr and the files without secrets give nothing.
  auto found = testing::audit_secrets({.paths = {dir.path()},
                                       .outputs = {{"stdout", "url rtsp://u:p%40ss%20w0rd%21@h/s"},
                                                   {"stderr", "masked rtsp://u:***@h/s"}},
                                       .secrets = {{"device token", token}, {"camera password", password}},
                                       .config_file = dir / "config.toml"});
  std::vector<std::string> places;
  for (const auto& f : found) places.push_back(f.place + " " + f.secret);
  EXPECT_THAT(places, ::testing::UnorderedElementsAre(
                          (dir / "config.toml").string() + " device token",
                          (dir / "video" / "x.bin").string() + " camera password",
                          "stdout camera password (percent-encoded)"))
      << testing::describe(found);

  // Without a configuration file to allow, the token's own line counts too.
  auto strict = testing::audit_secrets({.paths = {dir / "config.toml"}, .secrets = {{"device token", token}}});
  // Without a configuration file, both of the token's lines in config.toml are reported.
  EXPECT_EQ(strict.size(), 2u) << testing::describe(strict);
  // A three-character secret is refused with invalid_argument rather than searched for.
  EXPECT_THROW(testing::audit_secrets({.secrets = {{"short", "abc"}}}), std::invalid_argument);
}

}  // namespace
}  // namespace ombrix
