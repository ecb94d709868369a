/*
 * Builds Error values and flattens any exception into the list that wrapping stores, the message
 * followed by its causes. Wrapping an Error therefore yields one flat chain rather than nested
 * errors.
 */
#include "base/error.hpp"

namespace ombrix {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::string message, std::vector<std::string> causes)
    : message_(std::move(message)), causes_(std::move(causes)) {}

Error::Error(std::string message, const std::exception& cause)
    : message_(std::move(message)), causes_(error_chain(cause)) {}

// For an Error, the chain is its message then each cause in order, e.g. Error("a", {"b"}) gives
// {"a", "b"}. Any other exception contributes only its what().
std::vector<std::string> error_chain(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    std::vector<std::string> chain{err->message()};
    chain.insert(chain.end(), err->causes().begin(), err->causes().end());
    return chain;
  }
  return {e.what()};
}

}  // namespace ombrix
