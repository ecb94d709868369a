#include "redact.hpp"

namespace ombrix {

// Placeholder until the masking algorithm lands: masks nothing.
Redacted redact_url(std::string_view text) { return Redacted(text); }

}  // namespace ombrix
