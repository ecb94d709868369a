#pragma once
// Bounded multi-producer single-consumer queues.
//
//   auto [tx, rx] = runtime::make_queue<FinishedSegment>(64);
//   tx.try_send(seg);            // Ok, Full or Closed; never waits
//   co_await tx.send(seg);       // waits for room; false once the receiver is gone
//   while (auto seg = co_await rx.recv()) { ... }   // nullopt: drained and closed
//
// Senders are copyable and counted. Once the last sender is released, the
// receiver still gets every buffered item and then the end. The receiver is
// move-only; releasing it closes the queue for the senders (buffered items
// are dropped). A recv or a waiting send of an aborted task throws
// operation_aborted. send/recv keep the queue alive themselves; one Receiver
// is used from one strand.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace ombrix::runtime {

enum class TrySend { Ok, Full, Closed };

namespace detail {

// A channel completes its waiters under its own mutex. While the pool tears
// down, a completion posted to a shut-down strand is destroyed on the spot,
// and with it the waiter's frame and the queue ends it holds; their release
// would take that mutex (or ours) again on the same thread. So a release made
// inside a channel call waits until the outermost call on this thread returns.
class ChannelCall {
 public:
  ChannelCall() { ++state().depth; }
  ~ChannelCall() {
    auto& s = state();
    if (s.depth == 1) {
      // Deferred releases may defer more; they run here, still counted.
      for (std::size_t i = 0; i < s.deferred.size(); ++i) {
        auto release = std::move(s.deferred[i]);
        release();
      }
      s.deferred.clear();
    }
    --s.depth;
  }
  ChannelCall(const ChannelCall&) = delete;
  ChannelCall& operator=(const ChannelCall&) = delete;

  // Runs `release` now, or after the channel call this thread is inside.
  template <typename F>
  static void release(F&& release) {
    auto& s = state();
    if (s.depth > 0) {
      s.deferred.emplace_back(std::forward<F>(release));
      return;
    }
    ChannelCall call;
    release();
  }

 private:
  struct State {
    int depth = 0;
    std::vector<std::function<void()>> deferred;
  };
  static State& state() {
    static thread_local State s;
    return s;
  }
};

}  // namespace detail

// The shared state of one queue. Asio's channel alone drops buffered items on
// close and has no sender count; this closes it only once it is empty.
template <typename T>
class Queue {
 public:
  Queue(const boost::asio::any_io_executor& ex, std::size_t capacity) : channel_(ex, capacity) {}

 private:
  template <typename>
  friend class Sender;
  template <typename>
  friend class Receiver;

  void sender_added() { senders_.fetch_add(1); }
  // Called with the last reference the releasing end held, so that a
  // deferred release keeps the queue alive.
  static void sender_released(std::shared_ptr<Queue> q) {
    if (q->senders_.fetch_sub(1) != 1) return;
    q->gone_.store(true);
    detail::ChannelCall::release([q = std::move(q)] {
      // With items buffered the receiver closes it after draining (see recv).
      if (!q->channel_.ready()) q->channel_.close();
    });
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> gone_{false};  // no sender left
  std::atomic<bool> receiver_gone_{false};
  std::mutex release_mutex_;
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {
    if (q_) q_->sender_added();
  }
  Sender(const Sender& o) : Sender(o.q_) {}
  Sender(Sender&& o) noexcept : q_(std::move(o.q_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~Sender() { reset(); }

  // Releases this sender (the queue closes when it was the last one).
  void reset() {
    if (auto q = std::move(q_)) Queue<T>::sender_released(std::move(q));
  }
  explicit operator bool() const { return q_ != nullptr; }

  TrySend try_send(T value) {
    if (!q_) return TrySend::Closed;
    detail::ChannelCall call;
    if (q_->channel_.try_send(boost::system::error_code{}, std::move(value))) return TrySend::Ok;
    return q_->channel_.is_open() ? TrySend::Full : TrySend::Closed;
  }

  // Waits for room. False when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    if (!q_) co_return false;
    auto q = q_;  // this Sender may be moved from while we wait
    // The initiation is a named local, not a temporary of the co_await
    // expression: g++ 12 mishandles capturing temporaries there.
    InitiateSend initiate{q.get()};
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        initiate, token, std::move(value));
    if (!ec) co_return true;
    if (ec == boost::asio::experimental::error::channel_closed || q->receiver_gone_.load()) co_return false;
    if (ec == boost::asio::experimental::error::channel_cancelled) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    throw boost::system::system_error(ec);
  }

 private:
  struct InitiateSend {
    Queue<T>* q;  // kept alive by the sending coroutine
    template <typename Handler>
    void operator()(Handler handler, T v) const {
      // Serialised with the receiver's release, so that a send cannot start
      // waiting between its cancel() and close(). The channel never resumes
      // a coroutine inline; what a dropped completion releases waits for
      // the call (and this lock) to end.
      detail::ChannelCall call;
      std::lock_guard lock(q->release_mutex_);
      q->channel_.async_send(boost::system::error_code{}, std::move(v), std::move(handler));
    }
  };

  std::shared_ptr<Queue<T>> q_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Queue<T>> q) : q_(std::move(q)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : q_(std::move(o.q_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (auto q = std::move(q_)) {
      q->receiver_gone_.store(true);
      detail::ChannelCall::release([q = std::move(q)] {
        std::lock_guard lock(q->release_mutex_);
        q->channel_.cancel();  // close() alone would leave waiting senders waiting
        q->channel_.close();   // later sends fail at once
      });
    }
  }
  explicit operator bool() const { return q_ != nullptr; }

  // The next buffered item without waiting, or nullopt when none is buffered
  // (ended() tells whether more can come). Takes room for a waiting sender.
  std::optional<T> try_recv() {
    std::optional<T> out;
    if (q_) {
      detail::ChannelCall call;
      q_->channel_.try_receive([&out](boost::system::error_code ec, T value) {
        if (!ec) out.emplace(std::move(value));
      });
    }
    return out;
  }

  // Whether every sender is released and nothing is left buffered.
  // (A closed channel counts as ready: its receive would complete at once.)
  bool ended() const {
    return !q_ || (q_->gone_.load() && (!q_->channel_.is_open() || !q_->channel_.ready()));
  }

  // The next item; nullopt once every sender is released and the buffer is
  // drained. Only one recv at a time.
  boost::asio::awaitable<std::optional<T>> recv() {
    if (!q_) co_return std::nullopt;
    auto q = q_;
    if (q->gone_.load() && !q->channel_.ready()) {
      detail::ChannelCall call;
      q->channel_.close();
      co_return std::nullopt;
    }
    InitiateReceive initiate{q.get()};
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [ec, value] = co_await boost::asio::async_initiate<decltype(token),
                                                            void(boost::system::error_code, T)>(
        initiate, token);
    if (!ec) co_return std::optional<T>(std::move(value));
    if (ec == boost::asio::experimental::error::channel_closed) co_return std::nullopt;
    if (ec == boost::asio::experimental::error::channel_cancelled) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    throw boost::system::system_error(ec);
  }

 private:
  struct InitiateReceive {
    Queue<T>* q;  // kept alive by the receiving coroutine
    template <typename Handler>
    void operator()(Handler handler) const {
      // Taking an item completes a waiting sender.
      detail::ChannelCall call;
      q->channel_.async_receive(std::move(handler));
    }
  };

  std::shared_ptr<Queue<T>> q_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(const boost::asio::any_io_executor& ex,
                                             std::size_t capacity) {
  auto q = std::make_shared<Queue<T>>(ex, capacity);
  return {Sender<T>(q), Receiver<T>(q)};
}

// On the workers of Runtime::current().
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  return make_queue<T>(Runtime::current()->workers().get_executor(), capacity);
}

}  // namespace ombrix::runtime
