// The spool uploader against a scripted ingest server on 127.0.0.1: what the
// server receives, what each answer does to the file, and the task's cadence
// (docs/design/spool-handover.md).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "cloud/pos.hpp"
#include "cloud/uploader.hpp"
#include "evidence/sampler.hpp"
#include "evidence/spool.hpp"
#include "recording/manifest.hpp"
#include "support/http_server.hpp"
#include "support/proc.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedHttpServer;

// The camera and timestamp in this name become the X-Camera-Id and X-Recorded-At headers, as the
// first case of the header test shows.
constexpr std::string_view kSegment = "segment_cam_0a1b2c3d_20250301T101500.mp4.pending";
// Log messages are matched verbatim by capture_.find, so these texts must match the uploader's own
// exactly.
constexpr std::string_view kParkEvent =
    "Parked a spool file that will never upload; it would otherwise block every newer file behind it";
constexpr std::string_view kNotEnrolledEvent =
    "device_id/device_token are not set; the agent is not enrolled and uploads cannot be authenticated. "
    "Spooled files will be retained until enrolment completes. Run: ombrix-edge enrol --code <CODE>";

// Short waits keep the task tests fast; a stalled reply is given up on after 500 ms.
UploaderTimings fast_uploader_timings() {
  return UploaderTimings{.cycle = 50ms, .failure_wait = 300ms, .stall_timeout = 500ms};
}

std::string sha256_of(const fs::path& path) {
  std::error_code ec;
  // A file that cannot be hashed gives an empty string, which never equals a real digest.
  return sha256_file(path, ec).value_or("");
}

// Names of the headers the uploader sets, in arrival order.
std::vector<std::string> ingest_header_names(const RecordedRequest& r) {
  // Only the uploader's own headers are kept, so headers the HTTP client adds itself, such as
  // Content-Length, do not disturb the order check.
  static const std::vector<std::string> ours = {"X-Device-Id",   "Authorization", "X-Terminal-Id",
                                                "X-Recorded-At", "Content-Type",  "X-Camera-Id"};
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) names.push_back(name);
  }
  return names;
}

class Uploading : public testing::RuntimeTest {
 protected:
  // spool_ exists before every test body, so spool_file can write into it at once.
  Uploading() { fs::create_directories(spool_); }

  // Whatever went wrong, no event carries the device token.
  void TearDown() override {
    // TearDown runs after each test body, failed ones included, and checks both the message and
    // every field of each captured event for the configured token.
    for (const auto& e : capture_.events()) {
      EXPECT_EQ(e.message.find("tok-secret"), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("tok-secret"), std::string::npos) << f.name;
    }
  }

  // Every enrolment field is set, so the uploader sees an enrolled device unless a test clears one
  // of them.
  Config config(std::string cloud_url) const {
    Config c;
    c.device_id = "dev-7";
    c.device_token = "tok-secret";
    c.terminal_id = "till-3";
    c.cloud_url = std::move(cloud_url);
    c.storage.spool_dir = spool_;
    return c;
  }

  Uploader uploader(std::string cloud_url) const { return Uploader::from_config(config(std::move(cloud_url)), fast_uploader_timings()); }

  // A spool file whose last-write time lies `age` in the past.
  fs::path spool_file(std::string_view name, const std::string& content = "content",
                      std::chrono::seconds age = 100s) const {
    // Whole, with its age, before it has its name: a running uploader may take it at once.
    fs::path p = spool_ / std::string(name);
    fs::path part = p;
    part += ".part";
    testing::write_file(part, content);
    // The age is set on the .part name before the rename, and the rename keeps the last-write
    // time, so the uploader never sees the file with a fresh time. Age matters because the oldest
    // pending entry is picked first.
    fs::last_write_time(part, fs::file_time_type::clock::now() - age);
    fs::rename(part, p);
    return p;
  }

  UploadOutcome attempt(const Uploader& u, const fs::path& path) {
    // Runs one upload attempt to its end on the runtime, with 10 s as the limit.
    return block_on(upload_spool_file(u, path), 10s);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(spool_)) out.push_back(e.path().filename().string());
    // Sorted, so comparisons with expected name lists do not depend on directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // dir_ is declared before spool_ because members are initialised in declaration order and spool_
  // is built from dir_.
  testing::TempDir dir_;
  fs::path spool_ = dir_ / "spool";
  log::ScopedCapture capture_;
};

TEST_F(Uploading, SendsEachKindWithItsHeadersInOrderAndTheFileByteExact) {
  struct Case {
    std::string_view name;
    std::string target;
    std::string content_type;
    std::optional<std::string> camera;
    std::string recorded_at;
  };
  const Case cases[] = {
      {kSegment, "/ingest/segments", "video/mp4", "cam_0a1b2c3d", "2025-03-01T10:15:00+00:00"},
      {"frames_back_door_20251231T235959.tar.pending", "/ingest/frames", "application/x-tar", "back_door",
       "2025-12-31T23:59:59+00:00"},
      {"txns_20250301T101512.json.pending", "/ingest/txns", "application/json", std::nullopt,
       "2025-03-01T10:15:12+00:00"},
      // Beyond what a nanosecond clock holds: every four-digit year is sent as it is.
      {"txns_22990615T120000.json.pending", "/ingest/txns", "application/json", std::nullopt,
       "2299-06-15T12:00:00+00:00"},
      {"segment_c_99991231T235959.mp4.pending", "/ingest/segments", "video/mp4", "c", "9999-12-31T23:59:59+00:00"},
      {"frames_c_16770921T001243.tar.pending", "/ingest/frames", "application/x-tar", "c",
       "1677-09-21T00:12:43+00:00"},
  };
  ScriptedHttpServer server;
  // Every request gets 201 unless a reply is scripted, so each case counts as delivered.
  server.set_default(Reply::status_of(201));
  // Trailing slashes are dropped before the path is appended.
  Uploader u = uploader(server.url("//"));
  std::string content;
  // 131 is odd, so over each 256 bytes every byte value occurs once; any change to the bytes in
  // transit alters the digest.
  for (int i = 0; i < 70'000; ++i) content.push_back(static_cast<char>((i * 131) % 256));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    fs::path p = spool_file(c.name, content);
    std::string digest = sha256_of(p);
    // Counting before the attempt lets each case check that it added exactly one request.
    auto before = server.requests().size();
    UploadOutcome out = attempt(u, p);
    EXPECT_TRUE(out.ok()) << out.error.value_or("");
    EXPECT_TRUE(out.delivered);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const RecordedRequest& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    std::vector<std::string> want = {"X-Device-Id", "Authorization", "X-Terminal-Id", "X-Recorded-At",
                                     "Content-Type"};
    if (c.camera) want.push_back("X-Camera-Id");
    EXPECT_EQ(ingest_header_names(r), want);
    std::string camera_line = c.camera ? "X-Camera-Id: " + *c.camera + "\r\n" : "";
    // The raw head must hold these headers back to back in this order, each ended by CRLF, with
    // the camera line last only when the kind carries one.
    EXPECT_THAT(r.head, HasSubstr("\r\nX-Device-Id: dev-7\r\nAuthorization: Bearer tok-secret\r\n"
                                  "X-Terminal-Id: till-3\r\nX-Recorded-At: " +
                                  c.recorded_at + "\r\nContent-Type: " + c.content_type + "\r\n" + camera_line));
    EXPECT_EQ(r.header("X-Camera-Id") != nullptr, c.camera.has_value());
    // No Expect: 100-continue is asked for, so the body follows the head without waiting for an
    // interim answer.
    EXPECT_EQ(r.header("Expect"), nullptr);
    ASSERT_NE(r.header("Content-Length"), nullptr);
    EXPECT_EQ(*r.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(r.body_length, content.size());
    EXPECT_EQ(r.body_sha256, digest);
    // with_state swaps the .pending suffix for .uploaded; the delivered file keeps its bytes under
    // that name and the pending name is gone.
    fs::path uploaded = with_state(p, SpoolState::Uploaded);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(sha256_of(uploaded), digest);
  }
  auto done = capture_.find("Uploaded successfully");
  ASSERT_EQ(done.size(), std::size(cases));
  EXPECT_EQ(done[0].level, log::Level::Info);
  EXPECT_EQ(done[0].target, "ombrix::uploader");
  // The file field carries the pending path, not the renamed one.
  EXPECT_EQ(*done[0].field("file"), (spool_ / std::string(kSegment)).string());
}

TEST_F(Uploading, TerminalIdUnknownWhenAbsentAndEmptyWhenEmpty) {
  ScriptedHttpServer server;
  Config c = config(server.url());
  // With no terminal id set the header says unknown, while an empty id is sent as an empty value
  // with no space after the colon.
  c.terminal_id.reset();
  attempt(Uploader::from_config(c, fast_uploader_timings()), spool_file(kSegment));
  c.terminal_id = "";
  attempt(Uploader::from_config(c, fast_uploader_timings()), spool_file(kSegment));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].head, HasSubstr("\r\nX-Terminal-Id: unknown\r\n"));
  EXPECT_THAT(reqs[1].head, HasSubstr("\r\nX-Terminal-Id:\r\n"));
}

// What each ingest answer does to the file: the table of outcomes.
TEST_F(Uploading, EachAnswerGivesItsFileStateAndText) {
  enum class State { Uploaded, Rejected, Pending };
  struct Case {
    std::string name;
    Reply reply;
    State state;
    std::string text;  // the park reason, or the error (a prefix for transport errors)
    bool prefix = false;
  };
  // This server is only a redirect target; it must see no connection at all, which shows the 307
  // is not followed.
  ScriptedHttpServer elsewhere;
  // Transport errors start with this text, then the request URL, then a closing parenthesis.
  const std::string client_error = "error sending request for url (";
  const Case cases[] = {
      {"201", Reply::status_of(201, "stored"), State::Uploaded, ""},
      {"204", Reply::status_of(204), State::Uploaded, ""},
      {"404 with a body", Reply::status_of(404, "no such device"), State::Rejected,
       "cloud rejected it: HTTP 404 Not Found no such device"},
      {"400 latin-1", Reply::status_of(400, "caf\xe9", {{"Content-Type", "text/plain; charset=iso-8859-1"}}),
       State::Rejected, "cloud rejected it: HTTP 400 Bad Request caf\xc3\xa9"},
      {"413 empty body", Reply::status_of(413), State::Rejected, "cloud rejected it: HTTP 413 Content Too Large "},
      {"404 head, body stalls", Reply::head_then_stall(404), State::Rejected,
       "cloud rejected it: HTTP 404 Not Found "},
      {"429", Reply::status_of(429, "slow down"), State::Pending,
       "ingest upload failed (HTTP 429 Too Many Requests): slow down"},
      {"503", Reply::status_of(503, "busy"), State::Pending,
       "ingest upload failed (HTTP 503 Service Unavailable): busy"},
      {"401", Reply::status_of(401, "token revoked"), State::Pending,
       "ingest upload failed (HTTP 401 Unauthorized): token revoked"},
      {"403", Reply::status_of(403), State::Pending, "ingest upload failed (HTTP 403 Forbidden): "},
      {"407", Reply::status_of(407), State::Pending,
       "ingest upload failed (HTTP 407 Proxy Authentication Required): "},
      {"408", Reply::status_of(408), State::Pending, "ingest upload failed (HTTP 408 Request Timeout): "},
      {"307 is not followed", Reply::redirect(307, elsewhere.url("/ingest/segments")), State::Pending,
       "ingest upload failed (HTTP 307 Temporary Redirect): "},
      {"599 unknown code", Reply::status_of(599, "odd"), State::Pending,
       "ingest upload failed (HTTP 599 <unknown status code>): odd"},
      {"reset before the head", Reply::reset(), State::Pending, client_error, true},
      {"closed without an answer", Reply::close(), State::Pending, client_error, true},
      {"stall", Reply::stall(), State::Pending, client_error, true},
      {"2xx head, body stalls", Reply::head_then_stall(200), State::Uploaded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sink makes every count below belong to this case only.
    capture_.sink().clear();
    // A fresh server per case, so the scripted reply answers this case's single request.
    ScriptedHttpServer server;
    server.script(c.reply);
    fs::path p = spool_file(kSegment);
    UploadOutcome out = attempt(uploader(server.url()), p);
    EXPECT_EQ(server.requests().size(), 1u);
    // Exactly one of the pending, uploaded and rejected names must exist, chosen by the case's
    // state.
    EXPECT_EQ(fs::exists(p), c.state == State::Pending);
    EXPECT_EQ(fs::exists(with_state(p, SpoolState::Uploaded)), c.state == State::Uploaded);
    EXPECT_EQ(fs::exists(with_state(p, SpoolState::Rejected)), c.state == State::Rejected);
    auto parked = capture_.find(kParkEvent);
    auto uploaded = capture_.find("Uploaded successfully");
    switch (c.state) {
      case State::Uploaded:
        EXPECT_TRUE(out.ok() && out.delivered);
        EXPECT_EQ(uploaded.size(), 1u);
        EXPECT_TRUE(parked.empty());
        break;
      case State::Rejected:
        // Parking is not an error to retry: the outcome is ok but not delivered.
        EXPECT_TRUE(out.ok() && !out.delivered);
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_EQ(parked[0].level, log::Level::Error);
        EXPECT_EQ(*parked[0].field("file"), p.string());
        EXPECT_EQ(*parked[0].field("reason"), c.text);
        break;
      case State::Pending:
        ASSERT_FALSE(out.ok());
        if (c.prefix) {
          EXPECT_THAT(*out.error, StartsWith(c.text + server.url("/ingest/segments") + ")"));
        } else {
          EXPECT_EQ(*out.error, c.text);
        }
        EXPECT_TRUE(parked.empty() && uploaded.empty());
        break;
    }
    // Emptying the spool lets the next case reuse the same file name.
    for (const auto& e : fs::directory_iterator(spool_)) fs::remove(e.path());
  }
  EXPECT_EQ(elsewhere.connections(), 0u);
}

TEST_F(Uploading, UntrustedTlsLeavesTheFilePending) {
  // The server presents a generated certificate that the client does not accept, so the handshake
  // fails before any request is recorded and the file stays pending.
  auto cert = testing::TestCertificate::generate(dir_.path());
  testing::ServerOptions options;
  options.tls = &cert;
  ScriptedHttpServer server(options);
  fs::path p = spool_file(kSegment);
  UploadOutcome out = attempt(uploader(server.url()), p);
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(*out.error, StartsWith("error sending request for url (" + server.url("/ingest/segments") + ")"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::exists(p));
}

// Each step of an attempt failing in turn: what stays on disk, what is logged.
TEST_F(Uploading, FailureAtEachStep) {
  ScriptedHttpServer server;
  // Every block below until the renames must leave this server without requests, which is checked
  // after them.
  server.set_default(Reply::status_of(200));

  {
    SCOPED_TRACE("not enrolled: not even an unreadable name is parked");
    Config c = config(server.url());
    // With an empty token, the not-enrolled error comes before the name is read, so even a name
    // that would be parked stays pending.
    c.device_token = "";
    fs::path p = spool_file("foo.pending");
    UploadOutcome out = attempt(Uploader::from_config(c, fast_uploader_timings()), p);
    EXPECT_EQ(out.error, std::string(kNotEnrolledError));
    EXPECT_TRUE(fs::exists(p));
    fs::remove(p);
  }
  Uploader u = uploader(server.url());
  {
    SCOPED_TRACE("names that can never be sent are parked");
    struct Case {
      std::string name;
      std::string reason;
    };
    const Case cases[] = {
        {"foo.pending", "unrecognised spool file name"},
        {"segment_cam1_nodate.mp4.pending", "no parseable timestamp in the file name (written by an older agent?)"},
        {"segment_cam\r\nX-Evil: 1_20250301T101500.mp4.pending", "invalid header value in the file name"},
    };
    for (const Case& c : cases) {
      capture_.sink().clear();
      fs::path p = spool_file(c.name);
      EXPECT_TRUE(attempt(u, p).ok());
      EXPECT_FALSE(fs::exists(p));
      EXPECT_TRUE(fs::exists(with_state(p, SpoolState::Rejected)));
      auto parked = capture_.find(kParkEvent);
      ASSERT_EQ(parked.size(), 1u);
      EXPECT_EQ(*parked[0].field("reason"), c.reason);
    }
  }
  {
    SCOPED_TRACE("the file has vanished: tried again later");
    fs::path vanished = spool_ / std::string(kSegment);
    // The OS text for a missing file is returned as the error; nothing is parked, so a later cycle
    // tries the name again.
    EXPECT_EQ(attempt(u, vanished).error, "No such file or directory");
  }
  {
    SCOPED_TRACE("no regular file: parked at once, nothing of it sent");
    fs::path outside = dir_ / "outside.mp4";
    testing::write_file(outside, "secret bytes");
    auto mkfifo = [](const fs::path& p) {
      testing::Command c;
      c.program = "/usr/bin/mkfifo";
      c.args = {p.string()};
      // mkfifo runs as a child process and is judged by its exit code.
      return testing::run(c).status.code == 0;
    };
    const std::vector<std::pair<std::string, std::function<bool(const fs::path&)>>> cases = {
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
        {"fifo", mkfifo},
        {"link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); return true; }},
        {"link to nowhere", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); return true; }},
    };
    for (const auto& [what, make] : cases) {
      SCOPED_TRACE(what);
      capture_.sink().clear();
      fs::path p = spool_ / std::string(kSegment);
      ASSERT_TRUE(make(p));
      auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(attempt(u, p).ok());
      // Opening a FIFO for reading waits for a writer, so the 2 s bound shows the entry is judged
      // without being opened for its contents.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
      std::error_code ec;
      // symlink_status looks at the entry itself, so a dangling link is still seen and the check
      // is not about its target.
      EXPECT_FALSE(fs::exists(fs::symlink_status(p, ec)));
      fs::path parked = with_state(p, SpoolState::Rejected);
      EXPECT_TRUE(fs::exists(fs::symlink_status(parked, ec)));
      auto events = capture_.find(kParkEvent);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(*events[0].field("reason"), "not a regular file");
      fs::remove(parked);
    }
    // The file a link led to keeps its contents and place: parking moves only the link.
    EXPECT_EQ(testing::read_file(outside), "secret bytes");
  }
  {
    SCOPED_TRACE("the request cannot be sent");
    fs::path p = spool_file(kSegment);
    // A URL of three slashes cannot be sent at all; the error is non-empty and the file stays
    // pending.
    UploadOutcome out = attempt(uploader("///"), p);
    ASSERT_FALSE(out.ok());
    EXPECT_FALSE(out.error->empty());
    EXPECT_TRUE(fs::exists(p));
    Config c = config(server.url());
    // A newline in the device id makes the header invalid; the fault lies in the configuration,
    // not the file, so the file is not parked.
    c.device_id = "dev\nInjected: 1";
    out = attempt(Uploader::from_config(c, fast_uploader_timings()), p);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(*out.error, HasSubstr("invalid HTTP header value"));
    EXPECT_TRUE(fs::exists(p));
    fs::remove(p);
  }
  // Parking, a missing file and unsendable requests have made no request reach the server.
  EXPECT_TRUE(server.requests().empty());
  {
    SCOPED_TRACE("the renames fail");
    capture_.sink().clear();
    fs::path p = spool_file(kSegment);
    // A non-empty folder at the uploaded name makes the rename onto it fail.
    testing::write_file(with_state(p, SpoolState::Uploaded) / "blocker", "x");
    UploadOutcome out = attempt(u, p);
    EXPECT_TRUE(out.ok());
    EXPECT_FALSE(out.delivered);
    EXPECT_TRUE(fs::exists(p));
    // The upload itself succeeded and is logged as such; the outcome reports not delivered and one
    // error event says the file could not be marked.
    EXPECT_EQ(capture_.find("Uploaded successfully").size(), 1u);
    auto not_marked = capture_.find(kNotMarkedEvent);
    ASSERT_EQ(not_marked.size(), 1u);
    EXPECT_EQ(not_marked[0].level, log::Level::Error);
    EXPECT_EQ(*not_marked[0].field("file"), p.string());

    server.script(Reply::status_of(404, "gone"));
    // The same kind of blocker at the rejected name makes parking fail; the park event is still
    // logged once and the file stays pending.
    testing::write_file(with_state(p, SpoolState::Rejected) / "blocker", "x");
    EXPECT_TRUE(attempt(u, p).ok());
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(capture_.find(kParkEvent).size(), 1u);
  }
}

TEST_F(Uploading, PicksTheOldestPendingEntryByName) {
  // This URL is never contacted: picking only looks at the spool.
  Uploader u = uploader("http://127.0.0.1:9");
  fs::remove(spool_);
  // A missing spool folder, and a fresh empty one, both give no candidate rather than an error.
  EXPECT_EQ(pick_oldest_pending(u), std::nullopt);
  fs::create_directories(spool_);
  EXPECT_EQ(pick_oldest_pending(u), std::nullopt);
  // The folder that appeared is watched, then walked on the blocking pool
  // (started by a pick, as the uploader's cycle does).
  ASSERT_TRUE(testing::wait_until([&] {
    // Polls until the index reports it is watching, has walked the folder at least once and still
    // finds nothing to pick.
    return !pick_oldest_pending(u) && u.index->watched() && u.index->ready() && u.index->listings() >= 1;
  }));

  spool_file("X.PENDING", "x", 1000s);
  spool_file("notes.txt", "x", 1000s);
  spool_file("heartbeat-last.json", "x", 1000s);
  spool_file("segment_a_20250301T101500.mp4.pending.partial", "x", 1000s);
  // Differently cased suffixes, other extensions, a longer suffix after .pending and already
  // uploaded names are never picked, however old.
  spool_file("segment_a_20250301T101500.mp4.uploaded", "x", 1000s);
  // An entry is judged by its own time, a link included (it is parked later).
  fs::path link = spool_ / "segment_a_20250301T100000.mp4.pending";
  fs::create_symlink(spool_ / "gone", link);
  // The dangling link has no target to take a time from, so its own time is used, and it is the
  // only pending entry.
  EXPECT_EQ(pick_oldest_pending(u), link);

  spool_file("txns_20250301T101512.json.pending", "x", 10s);
  fs::path oldest = spool_file("frames_a_20250301T101500.tar.pending", "x", 30s);
  spool_file("segment_a_20250301T101530.mp4.pending", "x", 20s);
  // Ages 10 s, 30 s and 20 s: the 30 s frames file is oldest; the link, made just now, is newer
  // than all three.
  EXPECT_EQ(pick_oldest_pending(u), oldest);

  // Equal times: the smaller name wins.
  auto same = fs::last_write_time(oldest);
  fs::path twin = spool_file("segment_a_20250301T101000.mp4.pending");
  fs::last_write_time(twin, same);
  // Both entries carry the same time, and "frames_..." sorts before "segment_..." because 'f' <
  // 's', so oldest wins until it is removed.
  EXPECT_EQ(pick_oldest_pending(u), oldest);
  fs::remove(oldest);
  EXPECT_EQ(pick_oldest_pending(u), twin);
  // A file renamed into a pending name arrives; one renamed out leaves.
  fs::rename(twin, spool_ / "notes2.txt");
  fs::path back = spool_ / "segment_b_20250301T101000.mp4.pending";
  fs::rename(spool_ / "notes2.txt", back);
  // The index follows renames in both directions without a new walk being asked for.
  EXPECT_EQ(pick_oldest_pending(u), back);
}

// The task itself: start events, order, cadence and abort.
class UploaderTask : public Uploading {
 protected:
  runtime::TaskHandle start(Config c, UploaderTimings t = fast_uploader_timings()) {
    // The configuration is shared as const by the running task.
    return spawn("uploader", run_uploader(std::make_shared<const Config>(std::move(c)), t));
  }
};

TEST_F(UploaderTask, DrainsPendingFilesOldestFirstAndLeavesOthersAlone) {
  ScriptedHttpServer server;
  fs::path a = spool_file("segment_cam1_20250301T101500.mp4.pending", "a", 300s);
  fs::path b = spool_file("frames_cam1_20250301T101500.tar.pending", "bb", 200s);
  fs::path c = spool_file("txns_20250301T101512.json.pending", "ccc", 100s);
  // These names are older than every pending file and must stay untouched, since none of them ends
  // in .pending.
  for (auto name : {"X.PENDING", "notes.txt", "heartbeat-last.json"}) spool_file(name, "other", 1000s);
  // A backlog drains without waiting out the pause between files: a pause
  // far longer than three uploads take on any machine tells the two apart.
  UploaderTimings t = fast_uploader_timings();
  t.cycle = 60s;
  start(config(server.url("/")), t);
  ASSERT_TRUE(server.wait_for_requests(3, 30s));
  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].target, "/ingest/segments");
  EXPECT_EQ(reqs[1].target, "/ingest/frames");
  EXPECT_EQ(reqs[2].target, "/ingest/txns");
  // All three arrive within one cycle of 60 s, so no pause was waited out between files.
  EXPECT_LT(reqs[2].arrived - reqs[0].arrived, t.cycle);
  ASSERT_TRUE(testing::wait_until([&] { return capture_.find("Uploaded successfully").size() == 3; }));
  // The delivered name follows the log line.
  const std::vector<std::string> delivered{"X.PENDING",  "frames_cam1_20250301T101500.tar.uploaded",
                                           "heartbeat-last.json", "notes.txt",
                                           "segment_cam1_20250301T101500.mp4.uploaded",
                                           "txns_20250301T101512.json.uploaded"};
  EXPECT_TRUE(testing::wait_until([&] { return names() == delivered; })) << ::testing::PrintToString(names());
  auto started = capture_.find("Starting cloud uploader");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::Info);
  EXPECT_EQ(*started[0].field("spool_dir"), spool_.string());
  // An enrolled device and a loopback URL give neither the not-enrolled error nor the clear-text
  // warning.
  EXPECT_TRUE(capture_.find(kNotEnrolledEvent).empty());
  EXPECT_TRUE(capture_.find("cloud_url is not HTTPS; the device token is sent in the clear").empty());
  // Still three after the renames: no delivered file was sent again.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UploaderTask, FilesNamedBySecondsTakenAlreadyAreAllKeptAndDelivered) {
  using std::chrono::system_clock;
  // A fixed instant, so the names made from it are known in advance.
  const system_clock::time_point t{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 10h};
  // Two exports in one second, then a third after the clock stepped back to it.
  PosSimulator pos = PosSimulator::from_config(config(""));
  // Three exports fall in one second; their names take consecutive seconds ending 00, 01 and 02
  // instead of overwriting each other.
  for (auto at : {t, t + 300ms, t + 600ms}) pos.run_cycle([at] { return at; });
  // The archive of a segment named again after a step back, while the first waits.
  const FinishedSegment seg{"cam1", "20250301T100000", spool_ / "seg.mp4", std::chrono::floor<std::chrono::seconds>(t),
                            30'000, 1, StreamKind::Sub};
  for (const char* frame : {"first", "second"}) {
    testing::write_file(dir_ / frame, frame);
    std::vector<SampledFrame> buffer{{dir_ / frame, t + 1s}};
    // The second tarball for the same segment gets the next second's name, as the archived events
    // below show.
    build_sidecar_tarball("cam1", spool_, seg, buffer);
  }
  ScriptedHttpServer server;
  start(config(server.url("/")));
  // Three exports and two tarballs make five requests.
  ASSERT_TRUE(server.wait_for_requests(5));
  const std::vector<std::string> delivered{"frames_cam1_20250301T100000.tar.uploaded",
                                           "frames_cam1_20250301T100001.tar.uploaded",
                                           "txns_20250301T100000.json.uploaded", "txns_20250301T100001.json.uploaded",
                                           "txns_20250301T100002.json.uploaded"};
  EXPECT_TRUE(testing::wait_until([&] { return names() == delivered; })) << ::testing::PrintToString(names());
  std::set<std::string> bodies;
  for (const auto& r : server.requests()) bodies.insert(r.body_sha256);
  // Five different bodies show no spooled file replaced another.
  EXPECT_EQ(bodies.size(), 5u);
  auto wrote = capture_.find("Wrote POS export");
  ASSERT_EQ(wrote.size(), 3u);
  EXPECT_EQ(*wrote[2].field("file"), (spool_ / "txns_20250301T100002.json.pending").string());
  auto archived = capture_.find("Created sidecar tarball");
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(*archived[1].field("tarball"), (spool_ / "frames_cam1_20250301T100001.tar.pending").string());
}

TEST_F(UploaderTask, RetriesAfterTheFailureWaitAndTheCycle) {
  ScriptedHttpServer server;
  // Two failures are scripted; the third request gets the default reply and succeeds.
  server.script(Reply::status_of(503, "busy"));
  server.script(Reply::status_of(429, "later"));
  fs::path p = spool_file(kSegment);
  start(config(server.url()));
  ASSERT_TRUE(server.wait_for_requests(3));
  ASSERT_TRUE(testing::wait_until([&] { return capture_.find("Uploaded successfully").size() == 1; }));
  auto reqs = server.requests();
  // 350 ms is the 300 ms failure wait plus the 50 ms cycle: each retry waits out both.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_GE(reqs[i].arrived - reqs[i - 1].arrived, 350ms) << i;
  auto failed = capture_.find("Upload failed, will retry");
  // Each failed attempt logs one error naming the file and the HTTP error text.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(*failed[0].field("file"), p.string());
  EXPECT_EQ(*failed[0].field("error"), "ingest upload failed (HTTP 503 Service Unavailable): busy");
  EXPECT_EQ(*failed[1].field("error"), "ingest upload failed (HTTP 429 Too Many Requests): later");
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(with_state(p, SpoolState::Uploaded)); }));
}

TEST_F(UploaderTask, ASpoolThatCannotBeListedIsNamedAndTriedAgain) {
  ScriptedHttpServer server;
  fs::path first = spool_file(kSegment);
  start(config(server.url()));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(first, SpoolState::Uploaded)); }));
  fs::remove_all(spool_);
  // A regular file at the spool path makes listing fail with ENOTDIR.
  testing::write_file(spool_, "a file where the spool belongs");
  ASSERT_TRUE(testing::wait_until([&] { return !capture_.find("Could not pick a file to upload, will retry").empty(); }, 15s));
  auto failed = capture_.find("Could not pick a file to upload, will retry");
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(*failed[0].field("spool_dir"), spool_.string());
  EXPECT_NE(failed[0].field("error")->find("Not a directory"), std::string::npos) << *failed[0].field("error");
  // A listing failure is reported on its own, not as an upload failure.
  EXPECT_TRUE(capture_.find("Upload failed, will retry").empty());
  fs::remove(spool_);
  fs::create_directories(spool_);
  fs::path next = spool_file("txns_20250301T101512.json.pending");
  // Once the folder is back, the next file is found without restarting the task.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(with_state(next, SpoolState::Uploaded)); }, 15s));
}

TEST_F(UploaderTask, NotEnrolledLeavesFilesAloneAndSaysSoOnce) {
  ScriptedHttpServer server;
  Config c = config(server.url());
  // Without a device id the agent is not enrolled; no file is parked and no connection is made.
  c.device_id.reset();
  fs::path p = spool_file("foo.pending");
  start(c);
  // At least two failures prove the notice below is logged once, not once per cycle.
  ASSERT_TRUE(testing::wait_until([&] { return capture_.find("Upload failed, will retry").size() >= 2; }));
  EXPECT_EQ(capture_.find(kNotEnrolledEvent).size(), 1u);
  EXPECT_EQ(capture_.find(kNotEnrolledEvent)[0].level, log::Level::Error);
  // The not-enrolled notice carries no fields, so neither the file nor any configuration value
  // appears in it.
  EXPECT_TRUE(capture_.find(kNotEnrolledEvent)[0].fields.empty());
  auto failed = capture_.find("Upload failed, will retry");
  EXPECT_EQ(*failed[0].field("error"), std::string(kNotEnrolledError));
  EXPECT_EQ(*failed[1].field("file"), p.string());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_TRUE(capture_.find(kParkEvent).empty());
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(UploaderTask, EntriesThatAreNoRegularFilesNeverHoldBackTheFileBehindThem) {
  // A folder, a FIFO and two links as the oldest entries: each is parked with
  // one ERROR, no byte of what a link leads to is sent, and the regular file
  // behind them goes within 25 s.
  ScriptedHttpServer server;
  fs::path outside = dir_ / "outside.json";
  testing::write_file(outside, "not for the cloud");
  // Its own last-write time, `age` ago; a link's own, not its target's.
  auto old = [&](const fs::path& p, std::chrono::seconds age) {
    // touch -h sets the link's own time; std::filesystem::last_write_time would follow the link
    // and set its target's.
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    testing::Command touch;
    touch.program = "/usr/bin/touch";
    touch.args = {"-h", "-d", "@" + std::to_string(t), p.string()};
    return testing::run(touch).status.code == 0;
  };
  fs::path folder = spool_ / "segment_cam1_20250301T101000.mp4.pending";
  fs::create_directory(folder);
  fs::path fifo = spool_ / "segment_cam1_20250301T101100.mp4.pending";
  testing::Command mkfifo;
  mkfifo.program = "/usr/bin/mkfifo";
  mkfifo.args = {fifo.string()};
  ASSERT_EQ(testing::run(mkfifo).status.code, 0);
  fs::path link1 = spool_ / "txns_20250301T101200.json.pending";
  fs::create_symlink(outside, link1);
  fs::path link2 = spool_ / "segment_cam1_20250301T101300.mp4.pending";
  // A link that leads to the spool folder itself, so the link to a folder is covered.
  fs::create_symlink(spool_, link2);
  ASSERT_TRUE(old(folder, 500s) && old(fifo, 400s) && old(link1, 300s) && old(link2, 200s));
  fs::path regular = spool_file(kSegment, "the real one", 100s);
  auto began = std::chrono::steady_clock::now();
  // With a 30 s failure wait, a single park counted as a failure would miss the 25 s bound.
  start(config(server.url()), UploaderTimings{.cycle = 2s, .failure_wait = 30s, .stall_timeout = 10s});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(regular, SpoolState::Uploaded)); }, 25s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 25s);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only the regular file's bytes were sent: nothing behind a link left the device.
  EXPECT_EQ(reqs[0].body, "the real one");
  EXPECT_EQ(capture_.find(kParkEvent).size(), 4u);
  EXPECT_TRUE(capture_.find("Upload failed, will retry").empty());
  std::error_code ec;
  for (const auto& p : {folder, fifo, link1, link2})
    EXPECT_TRUE(fs::exists(fs::symlink_status(with_state(p, SpoolState::Rejected), ec))) << p;
  EXPECT_EQ(testing::read_file(outside), "not for the cloud");
}

TEST_F(UploaderTask, A2xxHeadWhoseDeclaredBodyNeverComesIsNotWaitedFor) {
  // "200, Content-Length: 100" and then nothing, with the product's waits and
  // its 120 s time-out: three files are delivered within 20 s.
  ScriptedHttpServer server;
  Reply headless = Reply::head_then_stall(200);
  // The head declares a 100-byte body that never comes.
  headless.stalled_length = 100;
  server.set_default(headless);
  std::vector<fs::path> files = {spool_file("segment_cam1_20250301T101500.mp4.pending", "a", 300s),
                                 spool_file("frames_cam1_20250301T101500.tar.pending", "b", 200s),
                                 spool_file("txns_20250301T101512.json.pending", "c", 100s)};
  auto began = std::chrono::steady_clock::now();
  // Default timings, the product's own, not the fast ones.
  start(config(server.url()), UploaderTimings{});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return std::all_of(files.begin(), files.end(),
                           [](const fs::path& p) { return fs::exists(with_state(p, SpoolState::Uploaded)); });
      },
      20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(capture_.find("Upload failed, will retry").empty());
}

TEST_F(UploaderTask, AFileDeliveredButNotRenamedIsNotSentAgain) {
  ScriptedHttpServer server;
  fs::path p = spool_file(kSegment, "a", 300s);
  // The blocker folder makes the rename after delivery fail, so the pending name stays on disk.
  testing::write_file(with_state(p, SpoolState::Uploaded) / "blocker", "x");
  fs::path next = spool_file("txns_20250301T101512.json.pending", "b", 100s);
  start(config(server.url()));
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(next, SpoolState::Uploaded)); }));
  // The uploader picks from the process's index only: the first file is
  // out of it for the rest of the run.
  EXPECT_FALSE(PendingIndex::shared_for(spool_)->oldest().has_value());
  EXPECT_EQ(PendingIndex::shared_for(spool_)->summary().count, 0u);
  // One request for each file: the file left pending is not sent again.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(capture_.find(kNotMarkedEvent).size(), 1u);
}

TEST_F(UploaderTask, ADeliveredFileAnnouncedAgainIsNeverSentInALoop) {
  // X.pending beside X.uploaded: rename(2) between two links to one file
  // succeeds and changes nothing, so the pending name must be recognised by
  // device and inode. Whatever the case, X is sent at most once and the
  // newer file goes next without the cycle's pause.
  enum class Twin { OneInode, TwoInodes, PendingOnly, UploadedOnly, LinkedInFlight };
  struct Case {
    const char* what;
    Twin twin;
    std::size_t x_requests;
  };
  const std::vector<Case> cases = {
      {"one inode", Twin::OneInode, 0},
      {"two inodes", Twin::TwoInodes, 1},
      {"pending only", Twin::PendingOnly, 1},
      {"uploaded only", Twin::UploadedOnly, 0},
      {"linked in while in flight", Twin::LinkedInFlight, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    ScriptedHttpServer server;
    if (c.twin == Twin::LinkedInFlight) {
      Reply slow = Reply::status_of(200);
      // 700 ms keeps the request in flight long enough for the hard link below to land before the
      // upload's rename.
      slow.delay = 700ms;
      server.script(slow);
    }
    const fs::path x = spool_ / std::string(kSegment);
    const fs::path x_uploaded = with_state(x, SpoolState::Uploaded);
    // In the uploaded-only case no pending x exists; x_uploaded alone holds old content.
    if (c.twin != Twin::UploadedOnly) spool_file(kSegment, "x now", 300s);
    if (c.twin == Twin::OneInode) fs::create_hard_link(x, x_uploaded);
    if (c.twin == Twin::TwoInodes || c.twin == Twin::UploadedOnly) testing::write_file(x_uploaded, "x before");
    const fs::path y = spool_file("txns_20250301T101512.json.pending", "y", 100s);

    // The pause is far longer than the two uploads take on any machine.
    UploaderTimings t = fast_uploader_timings();
    t.cycle = 60s;
    // The in-flight case's 700 ms reply stays well within this stall limit.
    t.stall_timeout = 5s;
    capture_.sink().clear();
    auto began = std::chrono::steady_clock::now();
    auto task = start(config(server.url()), t);
    if (c.twin == Twin::LinkedInFlight) {
      ASSERT_TRUE(server.wait_for_requests(1));
      fs::create_hard_link(x, x_uploaded);
    }
    // On timeout the failure message lists the request count and every captured event with its
    // fields.
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(y, SpoolState::Uploaded)); }, 30s))
        << server.requests().size() << " requests; " << [&] {
             std::string all;
             for (const auto& e : capture_.events()) {
               all += e.message;
               for (const auto& f : e.fields) all += " " + f.name + "=" + f.value;
               all += "\n";
             }
             return all;
           }();
    std::size_t x_sent = 0;
    auto reqs = server.requests();
    for (const auto& r : reqs) x_sent += r.target == "/ingest/segments" ? 1 : 0;
    EXPECT_EQ(x_sent, c.x_requests);
    EXPECT_EQ(reqs.size(), c.x_requests + 1);
    ASSERT_FALSE(reqs.empty());
    EXPECT_LT(reqs.back().arrived - began, t.cycle) << "the cycle's pause was waited out";
    EXPECT_FALSE(fs::exists(x));
    // The uploaded name holds the newest x content, except in the uploaded-only case where its old
    // content was never replaced.
    EXPECT_EQ(testing::read_file(x_uploaded), c.twin == Twin::UploadedOnly ? "x before" : "x now");
    // One link left: the two names never end as two links to one file.
    EXPECT_EQ(fs::hard_link_count(x_uploaded), 1u);
    EXPECT_TRUE(capture_.find("Upload failed, will retry").empty());
    // Each case's task is aborted and awaited, so the next case runs alone.
    task.abort();
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
  }
}

TEST_F(UploaderTask, PlainHttpBeyondLoopbackIsWarnedOnce) {
  constexpr std::string_view kClearText = "cloud_url is not HTTPS; the device token is sent in the clear";
  // Nothing here is ever sent: every file's name is unreadable, so it is parked.
  auto task = start(config("http://192.0.2.1:9"));
  ASSERT_TRUE(testing::wait_until([&] { return !capture_.find(kClearText).empty(); }));
  EXPECT_EQ(capture_.find(kClearText)[0].level, log::Level::Warn);
  // Each file appears after the one before was parked, so each is taken by a later cycle.
  for (int i = 0; i < 3; ++i) {
    fs::path p = spool_file("unreadable-" + std::to_string(i) + ".pending");
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(p, SpoolState::Rejected)); })) << i;
  }
  // Three later cycles added no second warning.
  EXPECT_EQ(capture_.find(kClearText).size(), 1u);
}

TEST_F(UploaderTask, AFileThatKeepsFailingYieldsToNewerOnesOnlyWhenTheyGo) {
  // The oldest file fails three times in a row; the next one is tried once.
  // Delivered: the failing file waits behind the newer ones. Failed too: the
  // cloud is at fault and the oldest goes first again.
  struct Case {
    const char* what;
    int probe_status;
    std::vector<std::string> order;  // bodies, in arrival order
  };
  const Case cases[] = {
      {"the next one goes", 200, {"a", "a", "a", "b", "c", "a"}},
      {"the next one fails too", 503, {"a", "a", "a", "b", "a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    capture_.sink().clear();
    ScriptedHttpServer server;
    for (int i = 0; i < 3; ++i) server.script(Reply::status_of(503, "not this one"));
    server.script(Reply::status_of(c.probe_status));
    spool_file("segment_cam1_20250301T101500.mp4.pending", "a", 300s);
    spool_file("frames_cam1_20250301T101500.tar.pending", "b", 200s);
    spool_file("txns_20250301T101512.json.pending", "c", 100s);
    UploaderTimings t = fast_uploader_timings();
    // A 50 ms failure wait lets three failures pass quickly; the hold-back of 1 s is how long a
    // yielded file waits.
    t.failure_wait = 50ms;
    t.hold_back = 1s;
    auto task = start(config(server.url()), t);
    ASSERT_TRUE(server.wait_for_requests(c.order.size()));
    ASSERT_TRUE(testing::wait_until([&] { return capture_.find("Uploaded successfully").size() == 3; }));
    std::vector<std::string> bodies;
    for (const auto& r : server.requests()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.order);
    auto yielded = capture_.find(kYieldEvent);
    // Only the case whose probe succeeds yields: its event names the oldest file and its three
    // failures.
    ASSERT_EQ(yielded.size(), c.probe_status == 200 ? 1u : 0u);
    if (!yielded.empty()) {
      EXPECT_EQ(yielded[0].level, log::Level::Warn);
      EXPECT_EQ(*yielded[0].field("file"), (spool_ / "segment_cam1_20250301T101500.mp4.pending").string());
      EXPECT_EQ(*yielded[0].field("failures"), "3");
    }
    task.abort();
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
  }
}

TEST_F(UploaderTask, AHeldBackFileComesBackWhileNewerOnesStillWait) {
  // Newer files that take long to go (each answer comes late): the held-back
  // file is tried again once its wait is over, not only when none is left.
  ScriptedHttpServer server;
  for (int i = 0; i < 3; ++i) server.script(Reply::status_of(503, "not this one"));
  Reply late = Reply::status_of(200);
  // Each newer file takes at least 100 ms, so the 40 of them take at least 4 s, far longer than
  // the 300 ms hold-back.
  late.delay = 100ms;
  server.set_default(late);
  constexpr int kNewer = 40;
  const fs::path held = spool_file("segment_cam1_20250301T101500.mp4.pending", "a", 1000s);
  // Ages fall from 900 s by one second per file, and the names count up 00 to 39, so the newer
  // files go in index order.
  for (int i = 0; i < kNewer; ++i) spool_file(fmt::format("txns_20250301T1016{:02}.json.pending", i), "n", 900s - std::chrono::seconds(i));
  UploaderTimings t = fast_uploader_timings();
  t.failure_wait = 50ms;
  t.hold_back = 300ms;
  auto task = start(config(server.url()), t);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(held, SpoolState::Uploaded)); }, 20s));
  ASSERT_EQ(capture_.find(kYieldEvent).size(), 1u);
  // Newer files sent before its last attempt.
  int newer_before = 0;
  int newer = 0;
  for (const auto& r : server.requests()) {
    newer += r.body == "n";
    // Records how many newer files had been sent when a was sent for the last time.
    if (r.body == "a") newer_before = newer;
  }
  EXPECT_LT(newer_before, kNewer) << "it came back only once every newer file had gone";
  task.abort();
  ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
}

TEST_F(UploaderTask, ParkedFilesCostNoPause) {
  // 50 unreadable names and a real file behind them: the real one goes
  // within the first cycle, whose pause is far longer than parking 50 names
  // and one upload take on any machine.
  ScriptedHttpServer server;
  // Ages 500 s to 451 s keep every stray name older than the real file at 100 s, so all 50 are
  // reached first.
  for (int i = 0; i < 50; ++i) spool_file("stray-" + std::to_string(i) + ".pending", "x", std::chrono::seconds(500 - i));
  fs::path real = spool_file(kSegment, "real", 100s);
  UploaderTimings t = fast_uploader_timings();
  t.cycle = 60s;
  auto began = std::chrono::steady_clock::now();
  start(config(server.url()), t);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(with_state(real, SpoolState::Uploaded)); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, t.cycle);
  // Each stray name is parked exactly once.
  EXPECT_EQ(capture_.find(kParkEvent).size(), 50u);
}

TEST_F(UploaderTask, AbortMidUploadLeavesTheFilePendingAndLogsNothing) {
  ScriptedHttpServer server;
  server.set_default(Reply::stall());
  fs::path p = spool_file(kSegment);
  UploaderTimings t = fast_uploader_timings();
  // A 60 s stall limit means only the abort can end the stalled transfer.
  t.stall_timeout = 60s;
  auto task = start(config(server.url()), t);
  ASSERT_TRUE(server.wait_for_requests(1));
  // Events logged so far; the abort must add none.
  auto logged = capture_.events().size();
  auto aborted = std::chrono::steady_clock::now();
  task.abort();
  // Not held by the stalled transfer, which nothing would end for a minute.
  ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - aborted, 10s);
  // The aborted upload leaves the file under its pending name.
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(capture_.events().size(), logged);
}

}  // namespace
}  // namespace ombrix
