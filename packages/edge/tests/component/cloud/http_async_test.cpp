// The awaitable HTTP exchange: runs on the blocking pool, and an aborted task
// stops waiting at once while its transfer is told to stop and lets go of
// the client, the socket and the body file.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "cloud/http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/http_server.hpp"
#include "support/tempdir.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::ScriptedHttpServer;

struct Outcome {
  std::mutex mutex;
  std::optional<HttpResult> result;
  bool cancelled = false;
  std::atomic<bool> ended{false};
};

boost::asio::awaitable<void> exchange(HttpClient client, HttpRequest request, std::shared_ptr<Outcome> out) {
  try {
    HttpResult r = co_await async_perform(std::move(client), std::move(request));
    std::lock_guard lock(out->mutex);
    out->result.emplace(std::move(r));
  } catch (...) {
    out->cancelled = runtime::is_cancellation(std::current_exception());
    out->ended = true;
    throw;
  }
  out->ended = true;
}

HttpRequest async_post(std::string url, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.method = HttpMethod::Post;
  r.url = std::move(url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::string("{}");
  r.timeout = timeout;
  r.read_body_otherwise = true;
  return r;
}

TEST(HttpAsync, RunsTheExchangeOnTheBlockingPool) {
  ScriptedHttpServer server;
  server.script(Reply::status_of(401, "who are you"));
  auto out = std::make_shared<Outcome>();
  {
    runtime::Runtime rt(2);
    auto task = runtime::spawn_task("exchange", exchange(HttpClient(), async_post(server.url("/ingest/heartbeat"), 5s), out));
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }));
  }
  std::lock_guard lock(out->mutex);
  ASSERT_TRUE(out->result && out->result->ok());
  EXPECT_EQ(out->result->response().status, 401);
  EXPECT_EQ(out->result->response().body, "who are you");
}

TEST(HttpAsync, AbortingTheTaskReturnsAtOnceAndTheTransferEndsSoonAfter) {
  testing::TempDir dir;
  testing::write_file(dir / "seg.pending", std::string(1000, 's'));
  std::error_code ec;
  auto file = FileBody::open(dir / "seg.pending", ec);
  ASSERT_TRUE(file);
  std::weak_ptr<const platform::FileReader> file_alive = file->file;

  ScriptedHttpServer server;
  server.script(Reply::stall());
  HttpClient client;
  auto out = std::make_shared<Outcome>();
  auto start = std::chrono::steady_clock::now();
  {
    runtime::Runtime rt(2);
    HttpRequest req = async_post(server.url("/ingest/segments"), 120s);
    req.body = std::move(*file);
    file.reset();
    auto task = runtime::spawn_task("upload", exchange(client, std::move(req), out));
    ASSERT_TRUE(server.wait_for_requests(1));
    auto aborted = std::chrono::steady_clock::now();
    task.abort();
    ASSERT_TRUE(testing::wait_until([&] { return task.finished(); }, 1500ms));
    EXPECT_LE(std::chrono::steady_clock::now() - aborted, 1500ms);
    // the transfer notices its flag and lets go of the body file
    ASSERT_TRUE(testing::wait_until([&] { return file_alive.expired(); }, 1500ms));
  }  // the runtime's blocking pool joins without waiting for the 120 s time-out
  EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(out->cancelled);
  EXPECT_FALSE(out->result);

  // the client is free again
  server.script(Reply::status_of(200));
  HttpResult again = client.perform(async_post(server.url("/ingest/segments"), 2s));
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_EQ(again.response().status, 200);
}

TEST(HttpAsync, ACancelFlagStopsABlockingTransferWithinASecond) {
  ScriptedHttpServer server;
  server.script(Reply::stall());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread raiser([&] {
    server.wait_for_requests(1);
    cancel->store(true);
  });
  auto start = std::chrono::steady_clock::now();
  HttpResult r = HttpClient().perform(async_post(server.url("/x"), 60s), cancel);
  raiser.join();
  EXPECT_LE(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "error sending request for url (" + server.url("/x") + "): the transfer was cancelled");
}

}  // namespace
}  // namespace ombrix
