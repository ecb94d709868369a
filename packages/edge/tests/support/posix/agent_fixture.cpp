#include <fstream>
#include <sstream>

#include "support/agent_fixture.hpp"

namespace ombrix::testing {

namespace fs = std::filesystem;

namespace {

// A process that ends between the open and the read fails the read (ESRCH),
// which the stream library throws: it is gone, as if it had never been listed.
std::string read_proc(const std::string& pid, const char* file) {
  std::ifstream in("/proc/" + pid + "/" + file);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The pids /proc lists (as text), each passed to `keep`.
template <typename Keep>
std::vector<int> pids_where(Keep keep) {
  std::vector<int> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (keep(name)) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

std::vector<int> child_pids(int pid) {
  return pids_where([pid](const std::string& name) {
    const std::string stat = read_proc(name, "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid == pid && state != 'Z';
  });
}

bool process_alive(int pid) {
  const std::string stat = read_proc(std::to_string(pid), "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

std::vector<int> processes_naming(const std::string& text) {
  return pids_where([&text](const std::string& name) {
    return read_proc(name, "cmdline").find(text) != std::string::npos && process_alive(std::stoi(name));
  });
}

}  // namespace ombrix::testing
