#pragma once
// `EngineHandlers`: which subsystem's handler answers each engine command.
// The program builds one table at start-up, each subsystem's `register_*`
// function adds its handlers to it, and the router reads it for every command
// it does not answer itself. A test builds its own table with only the
// handlers it looks at.

#include "errors/app_error.hpp"
#include "engine/router/engine_command_table.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <variant>

namespace brimvale::engine::router {

using Json = nlohmann::json;
using EngineResult = AppResult<Json>;
// Receives the answer exactly once, on any thread.
using Completion = std::function<void(EngineResult)>;

// An ordinary function: runs on the router's task worker, or on the blocking
// pool for the commands the table runs there.
using DirectHandler = std::function<EngineResult(const Json& params)>;
// An asynchronous handler: reads what it needs of `params` before it returns
// (the object is not kept alive for it) and answers through `done` later.
using AwaitedHandler = std::function<void(const Json& params, Completion done)>;
// What the table holds for one command: nothing, or one of the two kinds.
using EngineHandler = std::variant<std::monostate, DirectHandler, AwaitedHandler>;

// The handlers are all added before the first command is routed (the
// program's start-up, a test's set-up) and only read afterwards, so the table
// has no lock: adding a handler while commands are routed is a data race.
// Not copyable: a copy would hold handlers the program's table never sees.
class EngineHandlers {
public:
    EngineHandlers() = default;
    EngineHandlers(const EngineHandlers&) = delete;
    EngineHandlers& operator=(const EngineHandlers&) = delete;

    // Adds the handler of `command`, replacing an earlier one of the same
    // command.
    void add(EngineCommand command, DirectHandler handler);
    void add(EngineCommand command, AwaitedHandler handler);

    // The handler added for `command`, or std::monostate when none was.
    const EngineHandler& find(EngineCommand command) const;

private:
    std::array<EngineHandler, kEngineCommandCount> handlers_;
};

}  // namespace brimvale::engine::router
