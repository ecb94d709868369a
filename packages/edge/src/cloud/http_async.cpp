// The bridge from a coroutine to a blocking libcurl transfer on the blocking
// pool. A cancelled await resumes at once; the transfer keeps its own state
// (client handle, request, body file, cancel flag) until it has noticed the flag.
// Not runtime::run_blocking: that one waits for its job to end, and nothing
// would tell a stalled transfer to stop before its time-out.
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "cloud/http.hpp"
#include "runtime/runtime.hpp"

namespace asio = boost::asio;

namespace ombrix {

namespace {

using Signature = void(boost::system::error_code, std::optional<HttpResult>);

struct Job {
  HttpClient client;
  HttpRequest request;
  HttpCancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  HttpCancelFlag stop;  // the runtime's: raised before it joins the pool
};

// Completes the waiting coroutine exactly once: from the pool when the
// transfer ends, or from the cancellation slot, whichever comes first.
template <class Handler>
class Completion : public std::enable_shared_from_this<Completion<Handler>> {
 public:
  explicit Completion(Handler handler)
      : executor_(asio::get_associated_executor(handler)),
        work_(asio::make_work_guard(executor_)),
        handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec, std::optional<HttpResult> result, bool clear_slot) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    asio::post(executor_, [h = std::move(*handler), ec, r = std::move(result), clear_slot,
                           work = std::move(work_)]() mutable {
      if (clear_slot) {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
      }
      std::move(h)(ec, std::move(r));
    });
  }

 private:
  using Executor = asio::associated_executor_t<Handler>;
  Executor executor_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

struct Initiate {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Job> job, asio::thread_pool::executor_type pool) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto completion = std::make_shared<Completion<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([completion, cancel = job->cancel](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        cancel->store(true);
        completion->complete(asio::error::operation_aborted, std::nullopt, false);
      });
    }
    asio::post(pool, [completion, job] {
      std::optional<HttpResult> result;
      try {
        result.emplace(job->client.perform(job->request, job->cancel, job->stop));
      } catch (const std::exception& e) {
        result.emplace(HttpError{HttpErrorKind::Request, std::string("error sending request: ") + e.what()});
      }
      completion->complete({}, std::move(result), true);
    });
  }
};

}  // namespace

asio::awaitable<HttpResult> async_perform(HttpClient client, HttpRequest request) {
  runtime::Runtime* rt = runtime::Runtime::current();
  if (!rt) throw Error("the HTTP client needs the runtime's blocking pool");
  auto job = std::make_shared<Job>(
      Job{std::move(client), std::move(request), std::make_shared<std::atomic<bool>>(false), nullptr});
  // With few workers the abort of the awaiting task may not run before the
  // runtime stops them; the pool's join would then wait for the transfer.
  job->stop = rt->stopping();
  std::optional<HttpResult> result = co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      Initiate{}, asio::use_awaitable, job, rt->blocking_pool().get_executor());
  co_return std::move(*result);
}

}  // namespace ombrix
