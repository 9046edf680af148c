// Any bytes as a page's invoke or event message: parsed under the nesting
// limit, every member of the engine command's parameters read through the
// shared readers (a wrong type is an error naming the command, never a
// crash), the answer scripted.
#include "engine/router/engine_command_table.hpp"
#include "engine/router/params.hpp"
#include "json_limits.hpp"
#include "shell/page_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// The same bytes are tried as an event and then as an invoke, and input that is no invoke stops
// there. If the invoke names a known command and its params are an object, each member goes
// through the readers of several types, and a broken rule aborts so that the fuzzer keeps the
// input. Any parsed invoke, known command or not, ends by having its own arguments scripted back
// as its answer.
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
                namespace router = engine::router;
                // The scope has to outlive the reads below, because their errors must carry this
                // command's name.
                const router::CommandScope scope(router::engine_command_name(*parsed));
                if (params->is_object()) {
                    for (const auto& [key, value] : params->items()) {
                        const auto text = router::optional_str(*params, key);
                        // A null counts as an absent value, not as a wrong type: null and "a" must
                        // succeed, while 5 or [] must give an error.
                        if (text.has_value() != (value.is_string() || value.is_null())) std::abort();
                        if (!text && text.error().message().find(router::engine_command_name(*parsed)) ==
                                         std::string::npos) {
                            std::abort();
                        }
                        (void)router::optional_bool(*params, key);
                        (void)router::optional_count(*params, key);
                        (void)router::optional_int(*params, key);
                        (void)router::optional_number(*params, key);
                        (void)router::optional_array(*params, key);
                        (void)router::param_id(*params, key);
                    }
                }
            }
        }
    }
    (void)shell::resolve_script(invoke->id, shell::InvokeResult(invoke->args));
    return 0;
}
