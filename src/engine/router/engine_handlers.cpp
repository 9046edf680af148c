/*
 * Keeps one handler per command in an array slot picked by the command's enum value, so adding and
 * finding are plain indexing and need a value below kEngineCommandCount.
 */
#include "engine/router/engine_handlers.hpp"

#include <cstddef>
#include <utility>

namespace brimvale::engine::router {

void EngineHandlers::add(EngineCommand command, DirectHandler handler) {
    handlers_[static_cast<std::size_t>(command)] = std::move(handler);
}

void EngineHandlers::add(EngineCommand command, AwaitedHandler handler) {
    handlers_[static_cast<std::size_t>(command)] = std::move(handler);
}

const EngineHandler& EngineHandlers::find(EngineCommand command) const {
    return handlers_[static_cast<std::size_t>(command)];
}

}  // namespace brimvale::engine::router
