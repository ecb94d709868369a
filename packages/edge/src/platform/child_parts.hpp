#pragma once
// What both systems' Child does alike with its state (each system's Impl
// holds an executor `ex` and the stderr pipe `err`). Included by
// platform/posix/process.cpp and platform/windows/process.cpp only.
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace ombrix::platform::child_parts {

// The child's stderr pipe, once; later calls (or no child) get a closed one.
template <class Impl>
boost::asio::readable_pipe take_stderr(Impl* impl) {
  if (impl && impl->err) {
    boost::asio::readable_pipe p = std::move(*impl->err);
    impl->err.reset();
    return p;
  }
  return boost::asio::readable_pipe(impl ? impl->ex : boost::asio::any_io_executor());
}

}  // namespace ombrix::platform::child_parts
