/*
 * Compiles xkb text keymaps with libxkbcommon to add typed characters to spare keys, to find the
 * keys of a chord, and to test whether a keymap covers a whole keyboard. typing_keysym turns a
 * code point into a keysym of the kind typing_keymap places. typing_keymap works on the compiler's
 * own rendering of the base keymap, edits that text, and compiles the result again to prove it
 * before returning it. Each call opens its own context and nothing is kept between calls, so they
 * need no order among them.
 */
#include "platform/linux/wayland_keymap.hpp"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace brimvale::platform::linux {
namespace {

struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
using Context = std::unique_ptr<xkb_context, ContextFree>;
using Keymap = std::unique_ptr<xkb_keymap, KeymapFree>;

// xkb keycodes are evdev codes plus this.
constexpr xkb_keycode_t kEvdevOffset = 8;

// The copy is there for its terminating zero, which a string_view does not promise and xkbcommon's
// string parser needs. The result is null when the text does not compile, so each caller tests it.
Keymap compile(xkb_context* context, std::string_view text) {
    const std::string owned(text);
    return Keymap(xkb_keymap_new_from_string(context, owned.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
}

std::string as_text(xkb_keymap* keymap) {
    char* raw = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!raw) return {};
    std::string out(raw);
    free(raw);  // NOLINT(cppcoreguidelines-no-malloc): xkbcommon's allocation
    return out;
}

}  // namespace

// Line feed is mapped by hand because xkbcommon would give it the Linefeed keysym, not Return.
// Other code points follow xkb's rule: U+0061 gives 0x61, and U+1F600, which has no keysym name of
// its own, gives 0x101F600.
std::uint32_t typing_keysym(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XKB_KEY_Return;
    if (cp == U'\t') return XKB_KEY_Tab;
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(cp));
}

Result<TypingKeymap> typing_keymap(std::string_view base, const std::vector<std::uint32_t>& keysyms) {
    // The text is to be compiled by itself: without default include paths and environment names,
    // the system's xkb files and settings do not change the result.
    Context context(xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return fail("no xkb context");
    Keymap keymap = compile(context.get(), base);
    if (!keymap) return fail("the keyboard's keymap does not compile");
    // The compiler's own rendering: its sections always end with a line "};".
    std::string text = as_text(keymap.get());
    const auto symbols = text.find("xkb_symbols");
    // Keys inside the section may end in "};" too, but indented. Only the section's own end has it
    // at the start of a line, so the new keys go in just before that.
    const auto symbols_end = symbols == std::string::npos ? std::string::npos : text.find("\n};", symbols);
    if (symbols_end == std::string::npos) return fail("the keyboard's keymap has no symbols section");

    TypingKeymap out;
    std::string added;
    std::size_t next = 0;
    // Lowest first: X11 clients (through Xwayland) read keycodes up to 255
    // only, native Wayland ones all of them.
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap.get());
    // Starting at 9 at the least keeps the evdev code, found by subtracting 8, at 1 or more; code
    // 0 is reserved and a smaller keycode would wrap around.
    for (xkb_keycode_t code = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), kEvdevOffset + 1);
         code <= last && next < keysyms.size(); ++code) {
        const char* name = xkb_keymap_key_get_name(keymap.get(), code);
        // A key without a name cannot be written in the symbols section, and one with any layout
        // already types something that must stay.
        if (!name || xkb_keymap_num_layouts_for_key(keymap.get(), code) != 0) continue;
        // One key per keysym, however often the text holds it.
        while (next < keysyms.size() && out.keys.contains(keysyms[next])) ++next;
        // Skipping duplicates can use up the list: for the keysyms a, a the second pass moves next
        // from 1 to 2, and reading keysyms[2] would be past the end.
        if (next == keysyms.size()) break;
        char sym_name[64];
        if (xkb_keysym_get_name(keysyms[next], sym_name, sizeof sym_name) < 0) return fail("a keysym has no name");
        // For a spare key named I200 with keycode 200 and the keysym EuroSign, this adds a line
        // giving I200 the single symbol EuroSign, and keys maps EuroSign to 192.
        added += "\n\tkey <" + std::string(name) + "> { [ " + sym_name + " ] };";
        out.keys.emplace(keysyms[next], code - kEvdevOffset);
        ++next;
    }
    // Only a complete lack of spare keys is a failure. With some but too few, the result holds the
    // first keysyms that fit, and the caller must look in keys to see which were left out.
    if (out.keys.empty() && !keysyms.empty()) return fail("the keyboard's keymap has no spare key");
    text.insert(symbols_end, added);
    // What was built must compile and type what it claims.
    Keymap check = compile(context.get(), text);
    if (!check) return fail("the typing keymap does not compile");
    for (const auto& [sym, key] : out.keys) {
        const xkb_keysym_t* syms = nullptr;
        // The lookup uses the first layout and first level, where a press without modifiers lands,
        // and wants exactly one symbol there, the same that was asked for.
        if (xkb_keymap_key_get_syms_by_level(check.get(), key + kEvdevOffset, 0, 0, &syms) != 1 || syms[0] != sym) {
            return fail("the typing keymap lost a character");
        }
    }
    out.text = std::move(text);
    return out;
}

Result<std::vector<ChordKey>> chord_keys(std::string_view keymap_text, const std::vector<std::uint32_t>& keysyms) {
    Context context(xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return fail("no xkb context");
    Keymap keymap = compile(context.get(), keymap_text);
    if (!keymap) return fail("the keyboard's keymap does not compile");
    std::vector<ChordKey> out;
    for (const std::uint32_t sym : keysyms) {
        std::optional<xkb_keycode_t> found;
        xkb_layout_index_t on_layout = 0;
        // The layout loop is the outer one, so a high key on the first layout wins over a low key
        // on the second. With Russian first and US second, Latin c is missing on layout 0 and
        // found on layout 1 at keycode 54, giving key 46 and layout 1.
        for (xkb_layout_index_t layout = 0; !found && layout < xkb_keymap_num_layouts(keymap.get()); ++layout) {
            for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap.get());
                 code <= xkb_keymap_max_keycode(keymap.get()); ++code) {
                const xkb_keysym_t* syms = nullptr;
                if (code > kEvdevOffset && xkb_keymap_key_get_syms_by_level(keymap.get(), code, layout, 0, &syms) == 1 &&
                    syms[0] == sym) {
                    found = code;
                    on_layout = layout;
                    break;
                }
            }
        }
        if (!found) {
            char name[64] = "?";
            (void)xkb_keysym_get_name(sym, name, sizeof name);
            return fail(std::string("the keyboard's keymap has no key for ") + name);
        }
        // A new state for each key keeps the mask to what that key alone sets. With the usual
        // modifier order Control_L gives 4 and a plain letter 0.
        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()), xkb_state_unref);
        if (!state) return fail("no xkb state");
        xkb_state_update_key(state.get(), *found, XKB_KEY_DOWN);
        out.push_back({*found - kEvdevOffset, xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED), on_layout});
    }
    return out;
}

bool keymap_is_whole_layout(std::string_view text) {
    Context context(xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context || text.empty()) return false;
    Keymap keymap = compile(context.get(), text);
    if (!keymap) return false;
    // Keysyms are struck off as they turn up on any key, layout or level, and the keymap is whole
    // once none is left. Only the left Shift and Control count; a keymap with just the right ones
    // is refused.
    std::vector<xkb_keysym_t> missing{XKB_KEY_Shift_L, XKB_KEY_Control_L, XKB_KEY_Return, XKB_KEY_BackSpace,
                                      XKB_KEY_Insert};
    const xkb_keycode_t last = xkb_keymap_max_keycode(keymap.get());
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= last && !missing.empty(); ++key) {
        const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap.get(), key);
        for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
            const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap.get(), key, layout);
            for (xkb_level_index_t level = 0; level < levels; ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int count = xkb_keymap_key_get_syms_by_level(keymap.get(), key, layout, level, &syms);
                for (int i = 0; i < count; ++i) std::erase(missing, syms[i]);
            }
        }
    }
    return missing.empty();
}

Result<std::string> default_keymap_text() {
    // Unlike the other contexts here, this one keeps the include paths and the environment, since
    // the layout is looked up by name in the system's xkb files.
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return fail("no xkb context");
    Keymap keymap(xkb_keymap_new_from_names(context.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return fail("the default keymap does not compile");
    return as_text(keymap.get());
}

}  // namespace brimvale::platform::linux
