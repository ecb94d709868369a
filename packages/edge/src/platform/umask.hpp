#pragma once
// The permission bits withheld from every file and folder that the process
// and its children create.
namespace ombrix::platform {

// Adds `bits` (for instance 027) to the process's umask, keeping any it
// already withholds. Children inherit it.
void withhold_new_file_bits(unsigned bits);

}  // namespace ombrix::platform
