#pragma once

namespace brimvale {

// Process entry: prepares the environment, builds the desktop shell with its
// windows and IPC handler, runs the event loop and returns the exit code.
int run(int argc, char** argv);

}  // namespace brimvale
