#pragma once
// A handler whose body blocks (network, devices, outside programs): it runs
// on the blocking pool with its own copy of the parameters, so the router's
// worker never waits on it.

#include "runtime/async_runtime.hpp"
#include "engine/router/params.hpp"
#include "engine/router/router.hpp"

#include <type_traits>
#include <utility>

namespace brimvale::engine::router {

// `body`: a function or a copyable callable of the same form.
template <typename Body>
    requires std::is_invocable_r_v<EngineResult, const Body&, const Json&>
AwaitedHandler on_blocking_pool(Body body) {
    return [body](const Json& params, Completion done) {
        runtime::spawn_blocking([body, command = current_command(), params = params, done = std::move(done)] {
            const CommandScope scope(command);
            done(body(params));
        });
    };
}

}  // namespace brimvale::engine::router
