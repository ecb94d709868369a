// Runtime primitives on a real multi-threaded pool: task abort, the failure
// watch (docs/design/task-failure.md), queues, intervals under a frozen clock,
// the wake-up signal and run_blocking.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "platform/signals.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/lock.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "runtime/wake.hpp"
#include "support/runtime_fixture.hpp"
#include "support/wait.hpp"

namespace ombrix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using runtime::TrySend;
using testing::wait_until;

using Flag = std::shared_ptr<std::atomic<bool>>;
using Count = std::shared_ptr<std::atomic<int>>;
Flag flag() { return std::make_shared<std::atomic<bool>>(false); }
Count counter() { return std::make_shared<std::atomic<int>>(0); }

// Sets its flag when the frame that holds it unwinds.
struct SetOnDestroy {
  Flag f;
  ~SetOnDestroy() { f->store(true); }
};

class RuntimeFixture : public testing::RuntimeTest {};

// --- tasks -----------------------------------------------------------------

asio::awaitable<void> sleep_then_set(runtime::Clock::duration d, Flag done) {
  co_await runtime::sleep_for(d);
  done->store(true);
}

asio::awaitable<void> step_then_sleep(Flag in_step, Flag release, Flag step_done, Flag after,
                                      Flag unwound) {
  SetOnDestroy guard{unwound};
  in_step->store(true);
  while (!release->load()) std::this_thread::yield();  // a synchronous step
  step_done->store(true);
  co_await runtime::sleep_for(1h);
  after->store(true);
}

TEST_F(RuntimeFixture, AbortLandsAtTheNextCoAwaitNotInsideASynchronousStep) {
  auto in_step = flag(), release = flag(), step_done = flag(), after = flag(), unwound = flag();
  auto h = spawn("stepper", step_then_sleep(in_step, release, step_done, after, unwound));
  ASSERT_TRUE(wait_until([&] { return in_step->load(); }));
  auto asleep = flag();
  auto other = spawn("sleeper", sleep_then_set(1h, asleep));
  h.abort();
  other.abort();
  // The abort sent just after has landed: a wrongly delivered first one would have too.
  ASSERT_TRUE(wait_until([&] { return other.finished(); }, 1s));
  EXPECT_FALSE(unwound->load());
  release->store(true);
  ASSERT_TRUE(wait_until([&] { return h.finished(); }, 1s));
  EXPECT_TRUE(step_done->load());
  EXPECT_FALSE(after->load());
  EXPECT_TRUE(unwound->load());
}

asio::awaitable<void> swallow_everything(Flag waiting, Count caught, Flag after, Flag rethrown_skipped) {
  waiting->store(true);
  try {
    co_await runtime::sleep_for(1h);
  } catch (...) {
    ++*caught;
  }
  try {
    co_await runtime::sleep_for(1h);
  } catch (...) {
    runtime::rethrow_if_cancelled();
    rethrown_skipped->store(true);
  }
  after->store(true);
}

TEST_F(RuntimeFixture, CatchAllInATaskDoesNotSwallowTheAbort) {
  auto caught = counter();
  auto waiting = flag(), after = flag(), skipped = flag();
  auto h = spawn("swallower", swallow_everything(waiting, caught, after, skipped));
  ASSERT_TRUE(wait_until([&] { return waiting->load(); }));
  h.abort();
  ASSERT_TRUE(wait_until([&] { return h.finished(); }, 1s));
  EXPECT_EQ(caught->load(), 1);
  EXPECT_FALSE(skipped->load());
  EXPECT_FALSE(after->load());
}

asio::awaitable<void> fail_with(std::string text) {
  co_await runtime::sleep_for(1ms);
  throw Error(text, std::vector<std::string>{"the cause"});
}

TEST_F(RuntimeFixture, ReleasingAHandleDetachesAndAFailureEndsOnlyItsTask) {
  auto done = flag();
  ::testing::internal::CaptureStderr();
  { runtime::spawn_task(workers(), "detached", sleep_then_set(20ms, done)); }
  auto failing = spawn("boom", fail_with("it broke"));
  ASSERT_TRUE(wait_until([&] { return failing.finished() && done->load(); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "task 'boom' failed: it broke: the cause\n");
}

asio::awaitable<void> spawn_failing_child(std::string text) {
  // A sub-task of a task, detached, as a task's helpers are.
  (void)runtime::spawn_task(co_await asio::this_coro::executor, "child", fail_with(std::move(text)));
  co_await runtime::sleep_for(1h);
}

asio::awaitable<int> failure_or_timeout(runtime::FailureWatch& watch, runtime::Clock::duration limit) {
  auto won = co_await (watch.wait() || runtime::sleep_for(limit));
  co_return static_cast<int>(won.index());
}

TEST_F(RuntimeFixture, AFailureWatchKeepsTheFirstTaskFailureWhereverTheTaskWasSpawned) {
  ::testing::internal::CaptureStderr();
  auto before = spawn("before", fail_with("too early"));
  ASSERT_TRUE(wait_until([&] { return before.finished(); }));
  runtime::FailureWatch watch(workers());
  // Returning and being aborted are no failures.
  auto returns = spawn("returns", sleep_then_set(1ms, flag()));
  auto aborted = spawn("aborted", sleep_then_set(1h, flag()));
  aborted.abort();
  ASSERT_TRUE(wait_until([&] { return returns.finished() && aborted.finished(); }));
  EXPECT_EQ(block_on(failure_or_timeout(watch, 50ms)), 1) << "a wait without failure must be cancellable";
  EXPECT_EQ(watch.first(), std::nullopt);

  std::optional<runtime::FailureWatch> gone(std::in_place, workers());
  gone.reset();
  spawn("parent", spawn_failing_child("it broke"));
  const runtime::TaskFailure first{"child", "it broke: the cause"};
  EXPECT_EQ(block_on(watch.wait(), 2s), first);
  auto later = spawn("later", fail_with("second"));
  ASSERT_TRUE(wait_until([&] { return later.finished(); }));
  EXPECT_EQ(watch.first(), first);
  EXPECT_EQ(block_on(watch.wait()), first);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "task 'before' failed: too early: the cause\ntask 'child' failed: it broke: the cause\n"
                 "task 'later' failed: second: the cause\n");
}

TEST_F(RuntimeFixture, AbortAfterTheEndIsHarmless) {
  auto done = flag();
  auto h = spawn("short", sleep_then_set(1ms, done));
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  h.abort();
  h.abort();
  // The runtime goes on serving tasks after the aborts.
  auto later = flag();
  auto next = spawn("later", sleep_then_set(1ms, later));
  ASSERT_TRUE(wait_until([&] { return next.finished(); }));
  EXPECT_TRUE(later->load());
  EXPECT_TRUE(done->load());
}

// --- queues ----------------------------------------------------------------

asio::awaitable<std::vector<int>> drain(runtime::Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST_F(RuntimeFixture, BufferedItemsAreDeliveredBeforeTheEnd) {
  auto [tx, rx] = runtime::make_queue<int>(workers(), 8);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(tx.try_send(i), TrySend::Ok);
  tx.reset();
  EXPECT_EQ(block_on(drain(std::move(rx))), (std::vector<int>{1, 2, 3, 4, 5}));
}

asio::awaitable<void> collect(runtime::Receiver<int> rx, std::shared_ptr<runtime::Locked<std::vector<int>>> got,
                              Flag ended, Flag unwound) {
  SetOnDestroy guard{unwound};
  while (auto v = co_await rx.recv()) {
    got->with([&](auto& g) { g.push_back(*v); });
  }
  ended->store(true);
}

TEST_F(RuntimeFixture, TheEndComesOnlyAfterTheLastSenderIsReleased) {
  auto [tx, rx] = runtime::make_queue<int>(workers(), 8);
  auto got = std::make_shared<runtime::Locked<std::vector<int>>>();
  auto ended = flag(), unwound = flag();
  spawn("collector", collect(std::move(rx), got, ended, unwound));
  auto copy = tx;
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  tx.reset();
  ASSERT_EQ(copy.try_send(2), TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return got->with([](auto& g) { return g.size() == 2; }); }));
  // Drained, one sender gone: a third item still gets through, so the end has not come.
  ASSERT_EQ(copy.try_send(3), TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return got->with([](auto& g) { return g.size() == 3; }); }));
  EXPECT_FALSE(ended->load());
  copy.reset();
  ASSERT_TRUE(wait_until([&] { return ended->load(); }));
  EXPECT_EQ(got->with([](auto& g) { return g; }), (std::vector<int>{1, 2, 3}));
}

TEST_F(RuntimeFixture, TrySendAnswersFullAtCapacityWithoutWaiting) {
  for (std::size_t capacity : {8u, 64u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = runtime::make_queue<int>(workers(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(tx.try_send(1), TrySend::Ok);
    // Nothing receives, so room never comes: a send that waited for it would
    // come back only by a time-out of its own, which this catches down to a
    // second without taking a loaded machine's delay for one.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.try_send(2), TrySend::Full);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST_F(RuntimeFixture, TrySendAnswersClosedOnceTheReceiverIsReleased) {
  auto [tx, rx] = runtime::make_queue<int>(workers(), 8);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  rx.reset();
  EXPECT_EQ(tx.try_send(2), TrySend::Closed);
  runtime::Sender<int> none;
  EXPECT_EQ(none.try_send(3), TrySend::Closed);
}

// 1 or 0: what the send answered; 10 is added when it returned before `awaited` was set.
asio::awaitable<void> send_one(runtime::Sender<int> tx, int v, Flag sending, Flag awaited,
                               std::shared_ptr<std::atomic<int>> result) {
  sending->store(true);
  bool ok = co_await tx.send(v);
  result->store((ok ? 1 : 0) + (awaited->load() ? 0 : 10));
}

asio::awaitable<std::optional<int>> recv_one(runtime::Receiver<int>* rx) { co_return co_await rx->recv(); }

TEST_F(RuntimeFixture, AWaitingSendResumesOnRoomAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = runtime::make_queue<int>(workers(), 1);
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  auto result = std::make_shared<std::atomic<int>>(-1);
  auto sending = flag(), room = flag();
  spawn("sender", send_one(tx, 2, sending, room, result));
  ASSERT_TRUE(wait_until([&] { return sending->load(); }));
  room->store(true);
  EXPECT_EQ(block_on(recv_one(&rx)), 1);
  ASSERT_TRUE(wait_until([&] { return result->load() != -1; }));
  EXPECT_EQ(result->load(), 1);  // it waited for room
  EXPECT_EQ(block_on(recv_one(&rx)), 2);

  ASSERT_EQ(tx.try_send(3), TrySend::Ok);
  result->store(-1);
  auto sending2 = flag(), gone = flag();
  spawn("sender2", send_one(tx, 4, sending2, gone, result));
  ASSERT_TRUE(wait_until([&] { return sending2->load(); }));
  gone->store(true);
  rx.reset();
  ASSERT_TRUE(wait_until([&] { return result->load() != -1; }));
  EXPECT_EQ(result->load(), 0);  // it waited, then failed when the receiver went
}

TEST_F(RuntimeFixture, AbortingATaskBlockedInRecvUnwindsItAtOnce) {
  auto [tx, rx] = runtime::make_queue<int>(workers(), 8);
  auto got = std::make_shared<runtime::Locked<std::vector<int>>>();
  auto ended = flag(), unwound = flag();
  auto h = spawn("collector", collect(std::move(rx), got, ended, unwound));
  // One item taken: the collector is back in its receive.
  ASSERT_EQ(tx.try_send(1), TrySend::Ok);
  ASSERT_TRUE(wait_until([&] { return got->with([](auto& g) { return g.size() == 1; }); }));
  // Nothing else would wake it: any unwinding at all is the abort's.
  h.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load(); }));
  EXPECT_FALSE(ended->load());
  // The receiver goes with the frame, just after the locals (the guard).
  EXPECT_TRUE(wait_until([&] { return tx.try_send(1) == TrySend::Closed; }));
}

asio::awaitable<void> busy_loop(Flag started, Flag unwound) {
  SetOnDestroy guard{unwound};
  for (;;) {
    started->store(true);
    auto until = std::chrono::steady_clock::now() + 5ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    co_await runtime::checkpoint();
  }
}

TEST_F(RuntimeFixture, AbortingABusyTaskUnwindsItAtItsNextSuspension) {
  auto started = flag(), unwound = flag();
  auto h = spawn("busy", busy_loop(started, unwound));
  ASSERT_TRUE(wait_until([&] { return started->load(); }));
  // It never ends by itself: any unwinding at all is the abort's.
  h.abort();
  ASSERT_TRUE(wait_until([&] { return unwound->load(); }));
}

// --- intervals -------------------------------------------------------------

using Ticks = std::shared_ptr<runtime::Locked<std::vector<runtime::Clock::duration>>>;

// Records, for each tick, the frozen clock's offset from `origin` at delivery.
asio::awaitable<void> record_ticks(runtime::Interval* every, runtime::Clock::time_point origin, Ticks ticks) {
  for (;;) {
    co_await every->tick();
    ticks->with([&](auto& t) { t.push_back(runtime::Clock::now() - origin); });
  }
}

std::size_t tick_count(const Ticks& t) {
  return t->with([](auto& v) { return v.size(); });
}

TEST_F(RuntimeFixture, IntervalBurstsOrSkipsMissedTicksUnderAFrozenClock) {
  for (auto missed : {runtime::MissedTick::Burst, runtime::MissedTick::Skip}) {
    SCOPED_TRACE(missed == runtime::MissedTick::Burst ? "burst" : "skip");
    runtime::TestClock clock;
    auto origin = clock.now();
    auto strand = asio::make_strand(workers());
    auto every = std::make_unique<runtime::Interval>(strand, 1s, missed);
    auto ticks = std::make_shared<runtime::Locked<std::vector<runtime::Clock::duration>>>();
    // First tick at once.
    auto h = spawn("ticker", record_ticks(every.get(), origin, ticks));
    ASSERT_TRUE(wait_until([&] { return tick_count(ticks) == 1; }));

    // A cycle that overran 3.5 periods.
    h.abort();
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    clock.advance(3500ms);
    h = spawn("ticker", record_ticks(every.get(), origin, ticks));
    std::size_t caught_up = missed == runtime::MissedTick::Burst ? 4 : 2;
    ASSERT_TRUE(wait_until([&] { return tick_count(ticks) == caught_up; }));
    ASSERT_TRUE(await_timers_at(origin + 3500ms));
    EXPECT_EQ(tick_count(ticks), caught_up);  // nothing more until the grid point at 4 s

    clock.advance(499ms);
    ASSERT_TRUE(await_timers_at(origin + 3999ms));
    EXPECT_EQ(tick_count(ticks), caught_up);
    clock.advance(1ms);
    ASSERT_TRUE(wait_until([&] { return tick_count(ticks) == caught_up + 1; }));
    EXPECT_EQ(every->next() - origin, 5s);

    h.abort();
    ASSERT_TRUE(wait_until([&] { return h.finished(); }));
    auto seen = ticks->with([](auto& v) { return v; });
    std::vector<runtime::Clock::duration> want{0ms};
    for (std::size_t i = 1; i < caught_up; ++i) want.push_back(3500ms);
    want.push_back(4000ms);
    EXPECT_EQ(seen, want);
  }
}

TEST_F(RuntimeFixture, AnAbortedIntervalWaitLosesNoTick) {
  runtime::TestClock clock;
  auto strand = asio::make_strand(workers());
  auto every = std::make_unique<runtime::Interval>(strand, 1s, runtime::MissedTick::Burst);
  auto origin = clock.now();
  auto ticks = std::make_shared<runtime::Locked<std::vector<runtime::Clock::duration>>>();
  auto h = spawn("ticker", record_ticks(every.get(), origin, ticks));
  ASSERT_TRUE(wait_until([&] { return tick_count(ticks) == 1; }));
  h.abort();  // while waiting for the tick at 1 s
  ASSERT_TRUE(wait_until([&] { return h.finished(); }));
  EXPECT_EQ(every->next() - origin, 1s);
}

// --- the wake-up signal ----------------------------------------------------

asio::awaitable<void> wake_or_tick(std::shared_ptr<runtime::WakeSignal> wake, Count woken, Count ticked) {
  runtime::Interval hourly(co_await asio::this_coro::executor, 1h, runtime::MissedTick::Skip);
  for (;;) {
    if (wake->take()) ++*woken;
    if (hourly.take_due()) ++*ticked;
    co_await (wake->wait() || hourly.wait_due());
  }
}

TEST_F(RuntimeFixture, WakeSignalWaitedTogetherWithATimerLosesNoNotification) {
  runtime::TestClock clock;
  auto wake = std::make_shared<runtime::WakeSignal>(workers());
  auto woken = counter(), ticked = counter();
  wake->notify();  // before the task exists: kept
  spawn("waker", wake_or_tick(wake, woken, ticked));
  ASSERT_TRUE(wait_until([&] { return woken->load() == 1 && ticked->load() == 1; }));
  for (int i = 2; i <= 50; ++i) {
    wake->notify();
    if (i % 10 == 0) clock.advance(1h);  // the timer wins some rounds
    ASSERT_TRUE(wait_until([&] { return woken->load() == i; }));
  }
  EXPECT_TRUE(wait_until([&] { return ticked->load() == 6; }));
  EXPECT_FALSE(wake->pending());
}

// --- blocking work ---------------------------------------------------------

struct BlockingSeen {
  std::thread::id caller, worker, resumed;
  bool on_strand_after = false;
  int value = 0;
  std::string error;
};

asio::awaitable<BlockingSeen> use_blocking() {
  BlockingSeen seen;
  auto ex = co_await asio::this_coro::executor;
  seen.caller = std::this_thread::get_id();
  std::thread::id worker;
  seen.value = co_await runtime::run_blocking([&worker] {
    worker = std::this_thread::get_id();
    return 42;
  });
  seen.worker = worker;
  seen.resumed = std::this_thread::get_id();
  auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
  seen.on_strand_after = strand != nullptr && strand->running_in_this_thread();
  try {
    co_await runtime::run_blocking([] { throw std::runtime_error("disk on fire"); });
  } catch (const std::runtime_error& e) {
    seen.error = e.what();
  }
  co_return seen;
}

TEST_F(RuntimeFixture, RunBlockingRunsOnTheBlockingPoolAndResumesOnTheCallersStrand) {
  auto seen = block_on(use_blocking());
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.worker, seen.caller);
  EXPECT_TRUE(seen.on_strand_after);
  EXPECT_EQ(seen.error, "disk on fire");
}

// A stop signal taken by a pool thread is handled there, late or (under
// ThreadSanitizer, on an idle thread) never; only the main body may take it.
TEST_F(RuntimeFixture, EveryThreadOfTheRuntimeBlocksTheStopSignals) {
  auto blocked = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::atomic<int>>(0);
  // More jobs than threads, each held a moment, so that every thread runs some.
  auto check = [=] {
    if (platform::stop_signals_blocked_here()) ++*blocked;
    ++*seen;
    std::this_thread::sleep_for(20ms);
  };
  for (int i = 0; i < 16; ++i) {
    asio::post(rt().blocking_pool(), check);
    asio::post(rt().workers(), check);
  }
  ASSERT_TRUE(wait_until([&] { return seen->load() == 32; }));
  EXPECT_EQ(blocked->load(), 32);
}

asio::awaitable<void> hold_a_lane_until_destroyed(asio::strand<asio::thread_pool::executor_type> lane, Flag started,
                                                   Flag unwound) {
  SetOnDestroy guard{unwound};
  started->store(true);
  co_await runtime::sleep_for(1h);
  (void)lane;
}

// What a stop leaves of the tasks is destroyed at the runtime's end; a task
// that holds a lane of the blocking pool must find the pool whole then (it
// once took the freed pool's lock: a hang, or an abort from the futex call).
TEST(RuntimeShutdown, ATaskLeftHoldingALaneOfTheBlockingPoolUnwindsCleanly) {
  auto started = flag();
  auto unwound = flag();
  {
    runtime::Runtime rt(2);
    asio::co_spawn(rt.workers(),
                   hold_a_lane_until_destroyed(asio::make_strand(rt.blocking_pool().get_executor()), started, unwound),
                   asio::detached);
    ASSERT_TRUE(wait_until([&] { return started->load(); }));
  }
  EXPECT_TRUE(unwound->load());
}

}  // namespace
}  // namespace ombrix
