#pragma once
// Process entry: builds the runtime, runs the main body on the main thread,
// and turns its outcome into the exit status.

namespace ombrix {

int process_entry(int argc, char** argv);

}  // namespace ombrix
