#include "support/media.hpp"

#include <chrono>

#include "support/proc.hpp"

namespace ombrix::testing {

bool playable(const std::filesystem::path& file) {
  Command cmd;
  cmd.program = "ffprobe";
  cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto r = run(cmd, std::chrono::seconds(10));
  return r.status.code == 0 && !r.out.empty() && r.out.find("N/A") == std::string::npos;
}

}  // namespace ombrix::testing
