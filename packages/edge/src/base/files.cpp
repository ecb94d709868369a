#include "base/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/file_io.hpp"

namespace ombrix::files {

namespace fs = std::filesystem;

namespace {
std::error_code errno_code() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  return fmt::format("{:08x}{}", salt, counter++);
}
}  // namespace

std::error_code write_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> mode,
                             std::optional<platform::FileOwner> owner) {
  std::error_code ec;
  if (!mode) {
    auto st = fs::status(path, ec);
    if (!ec && fs::exists(st)) mode = st.permissions();
    ec.clear();
  }
  fs::path tmp = path;
  tmp.replace_filename(text::path_from_utf8("." + text::utf8_of(path.filename()) + ".tmp" + temp_suffix()));

  const auto private_mode = fs::perms::owner_read | fs::perms::owner_write;
  std::FILE* f = platform::create_new_file(tmp, mode ? private_mode : fs::perms(0644), ec);
  if (f == nullptr) return ec;
  errno = 0;
  bool ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = std::fflush(f) == 0 && ok;
  if (!ok) ec = errno_code();
  // The content must be on the device before the name points at it.
  if (ok) {
    ec = platform::sync_file(f);
    ok = !ec;
  }
  // Owner first: a change of owner may clear mode bits.
  if (ok && owner) (void)platform::set_owner(f, *owner);
  if (ok && mode) {
    ec = platform::set_mode(f, *mode);
    ok = !ec;
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    ec = errno_code();
  }
  if (ok) fs::rename(tmp, path, ec);
  if (!ok || ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return ec;
  }
  // The rename itself is durable once the folder is; a failure here no longer
  // undoes the replacement, so it is not reported.
  (void)platform::sync_folder(path.parent_path());
  return ec;
}

}  // namespace ombrix::files
