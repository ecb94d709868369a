#pragma once
// Files opened by path through C interfaces that take a narrow name on POSIX
// and a wide one on Windows: C stdio and libarchive's writer. The path goes
// as the system takes it (UTF-16 on Windows), never through a narrow code
// page.
#include <cstdio>
#include <filesystem>
#include <system_error>

struct archive;

namespace ombrix::platform {

// fopen with a stdio `mode` of "rb", "wb", "wbx" or "ab"; "wbx" creates the
// file and refuses with `std::errc::file_exists` when the name is taken. On
// Windows the file is shared for reading, writing and deletion, as every
// file the agent opens. Null with `ec` set when it cannot be opened.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode, std::error_code& ec);

// archive_write_open_filename for `path`; libarchive's status.
int archive_write_open_path(struct archive* a, const std::filesystem::path& path);

}  // namespace ombrix::platform
