/*
 * Creates a private, uniquely named folder under the system temporary folder and removes it with
 * its content when the TempDir is destroyed; also writes and reads whole files in binary mode.
 */
#include "support/tempdir.hpp"

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ombrix::testing {

namespace fs = std::filesystem;

// A name no other folder has: create_directory refuses one that exists, so a
// taken name is never shared.
TempDir::TempDir(const std::string& prefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mutex;
  const fs::path base = fs::temp_directory_path();
  // Each attempt adds 10 random characters from the 62 in kLetters; after 100 taken names it gives
  // up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + "-";
    {
      // The generator is static and shared by every TempDir, so concurrent constructors take
      // turns.
      std::lock_guard lock(mutex);
      for (int i = 0; i < 10; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    }
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) {
      path_ = base / name;
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);  // as mkdtemp makes it
      return;
    }
    // A taken name returns false with no error and leads to another attempt; a real error ends the
    // search.
    if (ec) throw std::runtime_error("cannot create a folder in " + base.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are ignored so the destructor never throws.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A stream that failed to open yields nothing, so an unreadable file reads as "".
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace ombrix::testing
