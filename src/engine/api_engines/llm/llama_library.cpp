/*
 * Opens the shared library at run time, looks up each function by symbol name and stores its
 * address in one process-wide table. load_llama_library does this once and hands out the table's
 * address, while llama() returns the same table without a check, so a successful load has to come
 * first.
 */
#include "engine/api_engines/llm/llama_library.hpp"

#include "shared_library.hpp"
#include "log/log.hpp"

namespace brimvale::engine::api_engines::llm {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::api_engines::llm::llama_library";

// The library's file name, as the build links it (its soname).
constexpr auto kLlamaLibrary = BRIMVALE_LLAMA_LIBRARY;

LlamaLibrary g_table;

tl::expected<void, std::string> open_table() {
    auto library = SharedLibrary::open(kLlamaLibrary);
    if (!library) return tl::unexpected(library.error());
// Expands once per listed name: for decode it looks up "llama_decode" with the type of the
// header's declaration and sets g_table.decode. The first lookup that fails returns from
// open_table, so later members stay null.
#define BRIMVALE_LLAMA_BIND(name)                                                                                      \
    if (auto fn = library->function<decltype(&::llama_##name)>("llama_" #name); fn) {                                 \
        g_table.name = *fn;                                                                                            \
    } else {                                                                                                           \
        return tl::unexpected(fn.error());                                                                             \
    }
    BRIMVALE_LLAMA_FUNCTIONS(BRIMVALE_LLAMA_BIND)
#undef BRIMVALE_LLAMA_BIND
    log::debug(kLogTarget, "llama.cpp loaded from {}", kLlamaLibrary);
    return {};
}

}  // namespace

tl::expected<const LlamaLibrary*, std::string> load_llama_library() {
    // A function-local static runs its initialiser once even when threads arrive together. A
    // failure is kept as well, so it is logged once and not tried again.
    static const tl::expected<void, std::string> opened = [] {
        auto result = open_table();
        if (!result) log::error(kLogTarget, "llama.cpp is not available: {}", result.error());
        return result;
    }();
    if (!opened) return tl::unexpected(opened.error());
    return &g_table;
}

const LlamaLibrary& llama() { return g_table; }

}  // namespace brimvale::engine::api_engines::llm
