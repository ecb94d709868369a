/*
 * Identifies files for evidence checks by inode and by SHA-256 digest. The digests come from
 * running the sha256sum tool as a child process through run() and reading its output.
 */
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "support/evidence_audit.hpp"
#include "support/proc.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  // A path that cannot be stat'ed gives 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::string sha256sum_of(const fs::path& path) {
  Command cmd;
  cmd.program = "sha256sum";
  cmd.args = {"-b", path.string()};
  Result r = run(cmd, std::chrono::seconds(30));
  // Keeps the first 64 characters, the hex digest; shorter output, as from a failed run, comes
  // back as it is.
  return r.out.substr(0, std::min<std::size_t>(64, r.out.size()));
}

std::map<fs::path, std::string> sha256sums(const std::vector<fs::path>& files) {
  std::map<fs::path, std::string> out;
  // Files go to sha256sum 200 at a time, keeping each argument list bounded; for example, 450
  // files make calls for 0-199, 200-399 and 400-449.
  for (std::size_t from = 0; from < files.size(); from += 200) {
    Command cmd;
    cmd.program = "sha256sum";
    cmd.args = {"-b", "--"};
    for (std::size_t i = from; i < std::min(files.size(), from + 200); ++i) cmd.args.push_back(files[i].string());
    std::istringstream in(run(cmd, std::chrono::seconds(60)).out);
    // "<digest> *<path>" a line
    for (std::string line; std::getline(in, line);) {
      // A 64-character digest, a space and '*' (binary mode) put the path at offset 66; lines of
      // any other shape are skipped.
      if (line.size() > 66 && line[64] == ' ' && line[65] == '*') out[line.substr(66)] = line.substr(0, 64);
    }
  }
  return out;
}

}  // namespace ombrix::testing
