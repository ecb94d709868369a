#pragma once
// The stop request of `run`:
//
//   co_await runtime::wait_for_shutdown_signal();   // on the main body's context
//
// Listens for Ctrl-Break, console close and system shutdown (in that order),
// then Ctrl-C, and waits for the first of them; logs its one INFO line
// (target "ombrix") and releases every listener, so a second event takes the
// system's default action. Throws ombrix::Error with the operating system's
// text when a listener cannot be installed (after releasing those installed).
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/console_events.hpp"

namespace ombrix::runtime {

boost::asio::awaitable<void> wait_for_shutdown_signal();

// The first ready event, checking from `start` in the order Ctrl-C,
// Ctrl-Break, console close, system shutdown and wrapping around.
std::optional<platform::ConsoleEvent> choose_ready(const std::array<bool, 4>& ready, std::size_t start);

// "Received Ctrl-C, shutting down..." and the other three.
std::string_view shutdown_message(platform::ConsoleEvent event);

}  // namespace ombrix::runtime
