#pragma once
// Whole-file reads and the durability steps of a file replacement.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrix::platform {

// Reads the whole file with open/read (interrupted reads repeated). A folder
// fails with the system's error instead of reading as empty.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out);

// Opens an existing file for writing without truncating it and closes it again:
// tells whether a replacement would be refused, without touching the file.
std::error_code check_writable(const std::filesystem::path& path);

// Flushes an open file's data to the device.
std::error_code sync_file(std::FILE* file);
// Flushes a folder's entries (a completed rename) to the device.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace ombrix::platform
