// Typing on a Wayland session: which path the start chooses, and the keymaps
// the virtual keyboard types with (the user's layout kept whole, the text's
// characters on its spare keys).

#include "platform/linux/wayland_keymap.hpp"
#include "platform/linux/wayland_virtual_keyboard.hpp"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace brimvale::platform::linux {
namespace {

TEST(WaylandTyping, TheVirtualKeyboardIsChosenWhereOfferedAndTheRemoteDesktopPortalElsewhereOnWayland) {
    struct Case {
        SessionType type;
        bool offered;
        TypingPath path;
    };
    for (const auto& c : std::vector<Case>{{SessionType::X11, false, TypingPath::X11},
                                           {SessionType::X11, true, TypingPath::X11},
                                           {SessionType::Wayland, false, TypingPath::RemoteDesktopPortal},
                                           {SessionType::Wayland, true, TypingPath::WaylandVirtualKeyboard}}) {
        SessionFacts facts;
        facts.type = c.type;
        EXPECT_EQ(choose_typing_path(facts, c.offered), c.path) << session_type_name(c.type) << " " << c.offered;
    }
}

struct Xkb {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                        xkb_context_unref};

    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> compile(const std::string& text) {
        return {xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS),
                xkb_keymap_unref};
    }

    // The text keymap of a layout ("us", "de", "ru,us").
    std::string layout(const char* layouts) {
        const xkb_rule_names names{"evdev", "pc105", layouts, "", ""};
        std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
            xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
        if (!keymap) return {};
        char* raw = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
        std::string out(raw);
        free(raw);  // NOLINT(cppcoreguidelines-no-malloc)
        return out;
    }
};

// What one key types with no modifier, as UTF-8.
std::string typed_by(xkb_keymap* keymap, std::uint32_t evdev_key) {
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap), xkb_state_unref);
    char out[16] = {};
    xkb_state_key_get_utf8(state.get(), evdev_key + 8, out, sizeof out);
    return out;
}

// Every symbol on every level of every key.
std::vector<std::vector<xkb_keysym_t>> all_symbols(xkb_keymap* keymap) {
    std::vector<std::vector<xkb_keysym_t>> out;
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, code); ++layout) {
            for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, code, layout); ++level) {
                const xkb_keysym_t* syms = nullptr;
                const int n = xkb_keymap_key_get_syms_by_level(keymap, code, layout, level, &syms);
                out.emplace_back(syms, syms + n);
                out.back().insert(out.back().begin(), code);
            }
        }
    }
    return out;
}

std::vector<std::uint32_t> keysyms_of(const std::u32string& text) {
    std::vector<std::uint32_t> out;
    for (const char32_t cp : text) out.push_back(typing_keysym(cp));
    return out;
}

TEST(WaylandTyping, EveryCharacterGetsAKeyOfItsOwnAndTheLayoutStaysWhole) {
    Xkb xkb;
    // Cyrillic, symbols, shell-special characters, characters of the layout
    // itself and one twice.
    const std::u32string text = U"Жёлтый €→ ✓ $HOME;|&`'\"\\*<>ab a";
    for (const char* layout : {"us", "de", "ru,us"}) {
        SCOPED_TRACE(layout);
        const std::string base = xkb.layout(layout);
        ASSERT_FALSE(base.empty());
        const auto built = typing_keymap(base, keysyms_of(text));
        ASSERT_TRUE(built.has_value()) << built.error();
        auto keymap = xkb.compile(built->text);
        ASSERT_TRUE(keymap);

        std::set<std::uint32_t> keys;
        for (const char32_t cp : text) {
            const auto key = built->keys.find(typing_keysym(cp));
            ASSERT_NE(key, built->keys.end()) << static_cast<std::uint32_t>(cp);
            keys.insert(key->second);
            char utf8[8] = {};
            xkb_keysym_to_utf8(typing_keysym(cp), utf8, sizeof utf8);
            EXPECT_EQ(typed_by(keymap.get(), key->second), std::string(utf8)) << static_cast<std::uint32_t>(cp);
        }
        EXPECT_EQ(keys.size(), built->keys.size()) << "two characters share a key";

        // The layout's own keys keep every symbol: a paste shortcut still
        // finds Shift and Insert while the typing keymap is in use.
        auto original = xkb.compile(base);
        const auto before = all_symbols(original.get());
        const auto after = all_symbols(keymap.get());
        for (const auto& key : before) {
            EXPECT_NE(std::find(after.begin(), after.end(), key), after.end()) << "key " << key.front() << " changed";
        }
    }
}

TEST(WaylandTyping, AKeymapTakesAsManyCharactersAsItHasSpareKeys) {
    Xkb xkb;
    const std::string base = xkb.layout("us");
    std::vector<std::uint32_t> many;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 1000; ++cp) many.push_back(typing_keysym(cp));
    const auto built = typing_keymap(base, many);
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_FALSE(built->keys.empty());
    ASSERT_LT(built->keys.size(), many.size());
    // The first ones, in order: the typing goes on with the rest in a new keymap.
    for (std::size_t i = 0; i < built->keys.size(); ++i) EXPECT_TRUE(built->keys.contains(many[i])) << i;
    EXPECT_TRUE(xkb.compile(built->text));
}

TEST(WaylandTyping, OnlyAWholeLayoutCountsAsTheUsersKeymap) {
    Xkb xkb;
    // What another program's virtual keyboard leaves as the seat's keymap:
    // the keys it typed and nothing else.
    const std::string typed_keys_only = R"keymap(xkb_keymap {
xkb_keycodes "(unnamed)" { minimum = 8; maximum = 10; <K1> = 9; <K2> = 10; };
xkb_types "(unnamed)" { type "ONE_LEVEL" { modifiers = none; level_name[Level1] = "Any"; }; };
xkb_compatibility "(unnamed)" { };
xkb_symbols "(unnamed)" { key <K1> { [ w ] }; key <K2> { [ x ] }; };
};
)keymap";
    ASSERT_TRUE(xkb.compile(typed_keys_only)) << "the fixture must compile to show the missing keys";
    struct Case {
        const char* what;
        std::string keymap;
        bool whole;
    };
    const Case cases[] = {
        {"us", xkb.layout("us"), true},
        {"ru,us", xkb.layout("ru,us"), true},
        {"de", xkb.layout("de"), true},
        {"a virtual keyboard's typed keys", typed_keys_only, false},
        {"nothing", "", false},
        {"not a keymap", "xkb_keymap { nonsense", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.whole) {
            ASSERT_FALSE(c.keymap.empty()) << "no such layout here";
        }
        EXPECT_EQ(keymap_is_whole_layout(c.keymap), c.whole);
    }
}

TEST(WaylandTyping, ABrokenKeymapOrAnUntypableCharacterIsAnError) {
    EXPECT_EQ(typing_keymap("xkb_keymap { nonsense", {typing_keysym(U'a')}).error(),
              "the keyboard's keymap does not compile");
    EXPECT_EQ(typing_keysym(U'\n'), static_cast<std::uint32_t>(XKB_KEY_Return));
    EXPECT_EQ(typing_keysym(U'\t'), static_cast<std::uint32_t>(XKB_KEY_Tab));
    EXPECT_EQ(typing_keysym(U'ж'), static_cast<std::uint32_t>(XKB_KEY_Cyrillic_zhe));
}

// The paste chords are pressed on the user's own layout: each keysym on the
// key and layout that give it, with the modifier state its key makes; a Latin
// letter is found on a second layout when the first has none.
TEST(WaylandTyping, ChordKeysAreFoundOnTheUsersLayout) {
    Xkb xkb;
    struct Case {
        const char* layouts;
        std::uint32_t sym;
        std::uint32_t key;
        std::uint32_t layout;
    };
    for (const auto& c : std::vector<Case>{{"us", XKB_KEY_v, 47, 0},
                                           {"de", XKB_KEY_z, 21, 0},
                                           {"ru,us", XKB_KEY_v, 47, 1},
                                           {"us", XKB_KEY_Insert, 110, 0}}) {
        SCOPED_TRACE(std::string(c.layouts) + " " + std::to_string(c.sym));
        const std::string keymap = xkb.layout(c.layouts);
        ASSERT_FALSE(keymap.empty());
        auto keys = chord_keys(keymap, {XKB_KEY_Control_L, XKB_KEY_Shift_L, c.sym});
        ASSERT_TRUE(keys) << keys.error();
        ASSERT_EQ(keys->size(), 3u);
        EXPECT_EQ((*keys)[0].key, 29u);  // KEY_LEFTCTRL
        EXPECT_EQ((*keys)[1].key, 42u);  // KEY_LEFTSHIFT
        EXPECT_NE((*keys)[0].modifiers, 0u);
        EXPECT_NE((*keys)[1].modifiers, 0u);
        EXPECT_NE((*keys)[0].modifiers, (*keys)[1].modifiers);
        EXPECT_EQ((*keys)[2].key, c.key);
        EXPECT_EQ((*keys)[2].modifiers, 0u);
        EXPECT_EQ((*keys)[2].layout, c.layout);
    }
    auto missing = chord_keys(xkb.layout("us"), {XKB_KEY_Greek_alpha});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the keyboard's keymap has no key for Greek_alpha");
    EXPECT_FALSE(chord_keys("not a keymap", {XKB_KEY_v}));
}

}  // namespace
}  // namespace brimvale::platform::linux
