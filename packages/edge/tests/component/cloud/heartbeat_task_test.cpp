#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "cloud/heartbeat.hpp"
#include "runtime/clock.hpp"
#include "support/http_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedHttpServer;

class HeartbeatTask : public testing::RuntimeTest {
 protected:
  std::shared_ptr<Config> config(const std::string& cloud_url) {
    auto c = std::make_shared<Config>();
    c->device_id = "dev-1";
    c->device_token = "tok-secret";
    c->cloud_url = cloud_url;
    c->storage.spool_dir = tmp.path();
    CameraConfig cam;
    cam.id = "front";
    c->cameras.push_back(cam);
    return c;
  }

  // Starts the task; with `sleeps` large only the first cycle runs in a test.
  runtime::TaskHandle start(std::shared_ptr<Config> c, int sleeps = 100000,
                            std::chrono::milliseconds send_timeout = 5s) {
    return spawn("heartbeat", run_heartbeat(c, health, running, HeartbeatTimings{10ms, sleeps, send_timeout}));
  }

  void stop(const runtime::TaskHandle& task) {
    running->store(false);
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }, 2s));
  }

  fs::path snapshot() const { return tmp / "heartbeat-last.json"; }

  testing::TempDir tmp;
  SharedHealth health = std::make_shared<HealthCell>([] {
    HealthState h = new_health_state();
    h.measured = true;  // as after the monitor's first cycle
    return h;
  }());
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(HeartbeatTask, SendsOneHeartbeatPerPeriodAndStopsWhenTheFlagClears) {
  ScriptedHttpServer server;
  log::ScopedCapture cap;
  auto task = start(config(server.url("//")), 5);
  ASSERT_TRUE(server.wait_for_requests(3));
  stop(task);
  const auto reqs = server.requests();
  const std::size_t seen = reqs.size();
  // Cycles are about five 10 ms sleeps apart, not back to back.
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 45ms);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ingest/heartbeat");
    std::vector<std::string> ours;
    for (const auto& name : r.header_names()) {
      if (name == "X-Device-Id" || name == "Authorization" || name == "Content-Type") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-Device-Id", "Authorization", "Content-Type"}));
    EXPECT_EQ(*r.header("X-Device-Id"), "dev-1");
    EXPECT_EQ(*r.header("Authorization"), "Bearer tok-secret");
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body.find_first_of(" \n"), std::string::npos);
  }
  // The last cycle's snapshot holds what it sent.
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(snapshot())), nlohmann::json::parse(reqs.back().body));
  EXPECT_EQ(cap.find("Heartbeat sent to cloud").size(), seen);
  const auto generated = cap.find("Heartbeat generated");
  ASSERT_EQ(generated.size(), seen);
  EXPECT_EQ(generated[0].level, log::Level::Info);
  EXPECT_EQ(generated[0].target, "ombrix::heartbeat");
  EXPECT_EQ(*generated[0].field("device_id"), "dev-1");
  EXPECT_EQ(*generated[0].field("uptime_s"), "0");
  EXPECT_EQ(*generated[0].field("conditions"), "1");
  // The client is gone with the task and has closed its connections: nothing further can arrive.
  ASSERT_TRUE(testing::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(server.requests().size(), seen);
}

TEST_F(HeartbeatTask, RefusalsAndFailuresAreOneWarningAndTheSnapshotIsStillWritten) {
  struct Case {
    Reply reply;
    std::string message;
    std::string field;
    std::string value;  // prefix
  };
  const std::vector<Case> cases = {
      {Reply::status_of(500, "boom"), "Cloud rejected heartbeat", "status", "500 Internal Server Error"},
      {Reply::redirect(302, "/elsewhere"), "Cloud rejected heartbeat", "status", "302 Found"},
      {Reply::stall(), "Failed to send heartbeat to cloud", "error", "error sending request for url (http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + " " + c.value);
    ScriptedHttpServer server;
    server.script(c.reply);
    log::ScopedCapture cap;
    fs::remove(snapshot());
    running->store(true);
    auto task = start(config(server.url("/")), 100000, 300ms);
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(snapshot()); }));
    stop(task);
    const auto warned = cap.find(c.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].field(c.field)->starts_with(c.value)) << *warned[0].field(c.field);
    EXPECT_EQ(server.requests().size(), 1u);  // no retry, no redirect followed
    EXPECT_FALSE(testing::read_file(snapshot()).ends_with("\n"));
    for (const auto& e : cap.events()) {
      EXPECT_EQ(e.message.find("tok-secret"), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find("tok-secret"), std::string::npos) << f.name;
    }
  }
}

TEST_F(HeartbeatTask, A2xxHeadWhoseDeclaredBodyNeverComesIsSentAtOnce) {
  // "200, Content-Length: 100" and no body: sent, not held for the 10 s time-out.
  ScriptedHttpServer server;
  Reply headless = Reply::head_then_stall(200);
  headless.stalled_length = 100;
  server.script(headless);
  log::ScopedCapture cap;
  auto began = std::chrono::steady_clock::now();
  auto task = start(config(server.url("/")), 100000, 10s);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(snapshot()); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  stop(task);
  EXPECT_EQ(cap.find("Heartbeat sent to cloud").size(), 1u);
  EXPECT_TRUE(cap.find("Failed to send heartbeat to cloud").empty());
}

TEST_F(HeartbeatTask, NotEnrolledSendsNothingAndKeepsTheSnapshot) {
  ScriptedHttpServer server;
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto c = config(server.url("/"));
    if (variant == 0) c->device_id = "";
    if (variant == 1) c->device_token.reset();
    if (variant == 2) c->cloud_url = "///";
    log::ScopedCapture cap;
    fs::remove(snapshot());
    running->store(true);
    auto task = start(c);
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(snapshot()); }));
    stop(task);
    const auto warned = cap.find("Device not enrolled; heartbeat retained locally only");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(warned[0].fields.empty());
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HeartbeatTask, TheFirstHeartbeatCarriesTheMonitorsFirstFiguresOrWaitsForThemAtMostAMinute) {
  ScriptedHttpServer server;
  runtime::TestClock clock;
  for (bool measured : {true, false}) {
    SCOPED_TRACE(measured ? "measured after 59 s" : "never measured");
    health = make_shared_health();  // before the monitor's first cycle
    running->store(true);
    const std::size_t before = server.requests().size();
    auto task = spawn("heartbeat", run_heartbeat(config(server.url("/")), health, running, HeartbeatTimings{}));
    if (measured) {
      for (int i = 0; i < 30; ++i) clock.advance(1s);  // at most half the wait, whenever the task began
      health->write([](HealthState& h) {
        h.spool_pending = 20'000;  // a backlog whose first listing took its time
        h.measured = true;
      });
      // The task looks again at its next poll, on this clock: it may have
      // looked once more before the figures came, however the threads ran.
      auto looked = 0ms;
      ASSERT_TRUE(testing::wait_until([&] {
        if (looked < 29s) {
          clock.advance(HeartbeatTimings{}.figures_poll);
          looked += HeartbeatTimings{}.figures_poll;
        }
        return server.requests().size() > before;
      }));
    } else {
      // Once the wait is over the report goes with what there is.
      ASSERT_TRUE(testing::wait_until([&] {
        clock.advance(1s);
        return server.requests().size() > before;
      }));
    }
    auto body = nlohmann::json::parse(server.requests()[before].body);
    EXPECT_EQ(body["spool_pending"], measured ? 20'000 : 0);
    EXPECT_GE(body["uptime_s"], measured ? 0 : 60);
    running->store(false);
    clock.advance(1s);
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
  }
}

TEST_F(HeartbeatTask, SnapshotFailuresAreOnlyDebugEvents) {
  ScriptedHttpServer server;
  for (bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder);
    auto c = config(server.url("/"));
    if (as_folder) {
      fs::create_directories(snapshot());
    } else {
      testing::write_file(tmp / "blocked", "");
      c->storage.spool_dir = tmp / "blocked" / "spool";  // cannot be made
    }
    log::ScopedCapture cap;
    running->store(true);
    const std::size_t before = server.requests().size();
    auto task = start(c, 3);
    ASSERT_TRUE(testing::wait_until(
        [&] { return cap.find("Could not persist local heartbeat snapshot").size() >= 2; }));
    stop(task);
    const auto failed = cap.find("Could not persist local heartbeat snapshot");
    EXPECT_EQ(failed[0].level, log::Level::Debug);
    EXPECT_NE(failed[0].field("error"), nullptr);
    EXPECT_GE(server.requests().size(), before + 2);  // sending goes on
  }
}

}  // namespace
}  // namespace ombrix
