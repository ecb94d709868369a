// Releasing queue ends while the pool tears down. The strands shut down
// before the channels (their service comes later), destroying what they hold
// queued; a release made there completes a frame still waiting in a channel,
// and that completion, posted to a shut-down strand, is destroyed on the spot:
// the waiter's frame, and the queue ends it holds, are released from inside
// the channel call that completed it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/queue.hpp"

namespace ombrix::runtime {
namespace {

namespace asio = boost::asio;

// Runs `action` when destroyed.
class AtDestroy {
 public:
  explicit AtDestroy(std::function<void()> action) : action_(std::move(action)) {}
  AtDestroy(const AtDestroy&) = delete;
  AtDestroy& operator=(const AtDestroy&) = delete;
  ~AtDestroy() { action_(); }

 private:
  std::function<void()> action_;
};

asio::awaitable<void> receive_all(Receiver<int> rx) {
  while (auto item = co_await rx.recv()) {
  }
}

asio::awaitable<void> send_two(Sender<int> tx) { co_await tx.send(2); }

// Runs `scenario` on its own thread, so that a deadlock is a failure rather
// than a hung test (the stuck thread is left behind).
void ends_within(std::chrono::seconds limit, std::function<void()> scenario) {
  std::packaged_task<void()> task(std::move(scenario));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    FAIL() << "the release did not return within " << limit.count() << " s";
  }
  runner.join();
  done.get();
}

struct Case {
  const char* name;
  bool receiver_waits;  // else a sender waits for room
  // The release made while the strands shut down, with the other end held
  // only by the waiting frame.
  std::function<void(Sender<int>&, Receiver<int>&)> release;
};

TEST(QueueTeardown, AReleaseThatDropsAWaitersFrameReturns) {
  const Case cases[] = {
      {"last sender released: the close ends the recv", true,
       [](Sender<int>& tx, Receiver<int>&) { tx.reset(); }},
      {"try_send hands the item to the waiting recv", true,
       [](Sender<int>& tx, Receiver<int>&) {
         (void)tx.try_send(1);
         tx.reset();
       }},
      {"try_recv takes room for the waiting send", false,
       [](Sender<int>&, Receiver<int>& rx) {
         (void)rx.try_recv();
         rx.reset();
       }},
      {"receiver released: the cancel ends the send", false,
       [](Sender<int>&, Receiver<int>& rx) { rx.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ends_within(std::chrono::seconds(5), [&c] {
      auto pool = std::make_unique<asio::io_context>();
      auto [tx, rx] = make_queue<int>(pool->get_executor(), 1);
      {
        auto strand = asio::make_strand(*pool);  // released before the pool
        if (c.receiver_waits) {
          asio::co_spawn(strand, receive_all(std::move(rx)), asio::detached);
        } else {
          ASSERT_EQ(tx.try_send(1), TrySend::Ok);  // full: the next send waits
          asio::co_spawn(strand, send_two(std::move(tx)), asio::detached);
        }
        pool->poll();  // the frame now waits in the channel
        auto release = std::make_shared<AtDestroy>([&] { c.release(tx, rx); });
        asio::post(strand, [release = std::move(release)] {});  // never run
      }
      pool.reset();
    });
  }
}

}  // namespace
}  // namespace ombrix::runtime
