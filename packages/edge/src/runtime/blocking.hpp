#pragma once
// Blocking work (hashing a file, an HTTP exchange, packing a tar) off the
// workers, on the runtime's one shared blocking pool:
//
//   std::string digest = co_await runtime::run_blocking([path] { return sha256_file(path); });
//
// The coroutine resumes on its own strand; an exception of `fn` is rethrown
// there. `fn` is taken by value and must own what it touches: an aborted task
// does not stop it, so work that can outlive its coroutine holds its state in
// a shared_ptr and watches an atomic flag. After an abort the result is
// dropped at the coroutine's next co_await.
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace ombrix::runtime {

namespace detail {

template <typename R>
struct BlockingResult {
  using Signature = void(std::exception_ptr, R);
};
template <>
struct BlockingResult<void> {
  using Signature = void(std::exception_ptr);
};

template <typename F>
struct InitiateBlocking {
  boost::asio::any_io_executor pool;

  template <typename Handler>
  void operator()(Handler handler, F fn) const {
    using R = std::invoke_result_t<F&>;
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [handler = std::move(handler), fn = std::move(fn),
                             work = std::move(work)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        boost::asio::dispatch(ex, [handler = std::move(handler), error]() mutable {
          std::move(handler)(error);
        });
      } else {
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        boost::asio::dispatch(ex, [handler = std::move(handler), error,
                                   result = std::move(result)]() mutable {
          std::move(handler)(error, result ? std::move(*result) : R{});
        });
      }
    });
  }
};

}  // namespace detail

// Runs `fn` on `pool`, resuming on the calling coroutine's executor.
// R must be default-constructible (or void).
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  // Named locals, not temporaries of the co_await expression (g++ 12).
  detail::InitiateBlocking<F> initiate{std::move(pool)};
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 typename detail::BlockingResult<R>::Signature>(
      initiate, boost::asio::use_awaitable, std::move(fn));
}

// On the blocking pool of Runtime::current().
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return run_blocking(Runtime::current()->blocking_pool().get_executor(), std::move(fn));
}

}  // namespace ombrix::runtime
