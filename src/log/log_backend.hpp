#pragma once
// Where the records of the logging front end (log.hpp) go. Until process
// entry installs a backend (when the desktop shell is built), every record is
// discarded: code that runs earlier prints what a person must see to the
// standard error stream, and the data-path warnings wait in the start-up
// notes queue.

#include "log/log.hpp"

#include <memory>
#include <string_view>

namespace brimvale::log {

class Backend {
public:
    virtual ~Backend() = default;
    // False when no target would keep a record of `level` (lets callers skip formatting).
    virtual bool enabled(Level level) const = 0;
    // Filters by target and level, then formats and writes. Safe from any thread.
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs `backend` for the rest of the process (nullptr discards again).
// Replaced backends are kept alive, since another thread may still be inside
// one of their calls.
void install_backend(std::shared_ptr<Backend> backend);

}  // namespace brimvale::log
