#pragma once
// Shared state under a plain mutex, touched only through a callable that
// cannot suspend: a callable returning an awaitable does not compile, so no
// lock is ever held across a co_await.
//
//   runtime::Locked<std::deque<std::string>> tail;
//   tail.with([&](auto& lines) { lines.push_back(line); });
//   runtime::with_lock(mutex, [&] { ++count; });
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ombrix::runtime {

namespace detail {
template <typename T>
struct is_awaitable_t : std::false_type {};
template <typename T, typename E>
struct is_awaitable_t<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

template <typename Mutex, typename F>
decltype(auto) with_lock(Mutex& mutex, F&& fn) {
  static_assert(!detail::is_awaitable_t<std::decay_t<std::invoke_result_t<F&>>>::value,
                "never hold a lock across a co_await");
  std::lock_guard lock(mutex);
  return fn();
}

template <typename F>
decltype(auto) with_shared_lock(std::shared_mutex& mutex, F&& fn) {
  static_assert(!detail::is_awaitable_t<std::decay_t<std::invoke_result_t<F&>>>::value,
                "never hold a lock across a co_await");
  std::shared_lock lock(mutex);
  return fn();
}

// A value that is only reachable under its mutex.
template <typename T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <typename F>
  decltype(auto) with(F&& fn) {
    static_assert(!detail::is_awaitable_t<std::decay_t<std::invoke_result_t<F&, T&>>>::value,
                  "never hold a lock across a co_await");
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  template <typename F>
  decltype(auto) with(F&& fn) const {
    static_assert(!detail::is_awaitable_t<std::decay_t<std::invoke_result_t<F&, const T&>>>::value,
                  "never hold a lock across a co_await");
    std::lock_guard lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ombrix::runtime
