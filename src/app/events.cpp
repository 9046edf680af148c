/*
 * Forwards each event unchanged to app::emit_event and keeps no state.
 */
#include "app/events.hpp"

#include "app/app_handle.hpp"

namespace brimvale {

void ShellEvents::emit(const std::string& event, const nlohmann::json& payload) {
    app::emit_event(event, payload);
}

}  // namespace brimvale
