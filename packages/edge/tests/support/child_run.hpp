#pragma once
// A child read to its end: everything it wrote on its stderr pipe, then its exit.
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.hpp"

namespace ombrix::testing {

struct Ran {
  std::string err;
  platform::ExitStatus status;
};

inline boost::asio::awaitable<Ran> run_to_end(platform::Child* child) {
  namespace asio = boost::asio;
  Ran ran;
  asio::readable_pipe pipe = child->take_stderr();
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    ran.err.append(buf, n);
    if (ec) break;
  }
  ran.status = co_await child->wait();
  co_return ran;
}

}  // namespace ombrix::testing
