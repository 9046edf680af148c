// Any bytes as a page's invoke or event message: parsed under the nesting
// limit, the engine command's arguments type-checked, the answer scripted.
#include "commands/engine_param_types.hpp"
#include "engine/router/engine_command_table.hpp"
#include "json_limits.hpp"
#include "shell/page_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brimvale;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)json_depth_within(text);
    if (auto event = shell::parse_page_event(text)) (void)shell::event_script(event->event, event->payload);
    auto invoke = shell::parse_page_invoke(text);
    if (!invoke) return 0;
    if (invoke->args.is_object()) {
        const auto command = invoke->args.find("command");
        const auto params = invoke->args.find("params");
        if (command != invoke->args.end() && command->is_string() && params != invoke->args.end()) {
            if (auto parsed = engine::router::parse_engine_command(command->get<std::string>())) {
                (void)commands::check_engine_param_types(*parsed, *params);
            }
        }
    }
    (void)shell::resolve_script(invoke->id, shell::InvokeResult(invoke->args));
    return 0;
}
