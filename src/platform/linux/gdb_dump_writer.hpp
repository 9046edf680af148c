#pragma once
// Dumps of this process through the debugger: gdb is started in batch mode,
// attaches to this process, writes a core file and detaches. Only that gdb
// process is allowed to attach (the Yama ptrace rule), and it is waited for
// with a time bound.

#include "platform/dump_writer.hpp"

#include <chrono>

namespace brimvale::platform::linux {

// How long a dump may take before the debugger is killed.
inline constexpr std::chrono::seconds kDumpTimeLimit{60};

class GdbDumpWriter : public DumpWriter {
public:
    // Fails without gdb on PATH, when gdb cannot attach (ptrace refused) or
    // writes nothing, or past kDumpTimeLimit.
    Result<void> write_dump(const std::filesystem::path& file) override;
};

}  // namespace brimvale::platform::linux
