#pragma once
// A handler whose body blocks (network, devices, outside programs): it runs
// on the blocking pool with its own copy of the parameters, so the router's
// worker never waits on it.

#include "async_runtime.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"

#include <utility>

namespace brimvale::engine::router {

inline AwaitedHandler on_blocking_pool(EngineResult (*body)(const Json&)) {
    return [body](const Json& params, Completion done) {
        runtime::spawn_blocking([body, command = current_command(), params = params, done = std::move(done)] {
            const CommandScope scope(command);
            done(body(params));
        });
    };
}

}  // namespace brimvale::engine::router
