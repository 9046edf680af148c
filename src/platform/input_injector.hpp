#pragma once
// Synthetic keyboard input into whatever window has the keyboard focus.

#include "platform/result.hpp"

#include <string_view>
#include <vector>

namespace brimvale::platform {

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Presses or releases one key, named by a key word (keys.hpp); an
    // either-side word ("ctrl") acts on the left key. Mouse buttons cannot be
    // injected. Fails for an unknown word or when nothing can be injected.
    virtual Result<void> key_down(std::string_view key) = 0;
    virtual Result<void> key_up(std::string_view key) = 0;

    // Press then release of one key, sent together.
    virtual Result<void> key_tap(std::string_view key) {
        if (auto r = key_down(key); !r) return r;
        return key_up(key);
    }

    // Types UTF-8 text character by character, independent of the keyboard
    // layout: every character arrives as itself, whatever key would make it.
    // A line feed arrives as Enter and a tab as Tab. Modifier keys held at the
    // time are not released here; the caller does that first when it matters.
    // On failure part of the text may already have been typed.
    virtual Result<void> type_text(std::string_view utf8) = 0;

    // Holds `modifiers` (key words, in order), taps `key`, and lets the
    // modifiers go in reverse order, into the window that has the keyboard
    // focus as type_text reaches it (a native Wayland window too, where
    // types_into_unnamed_focus). Every release goes out whatever failed.
    virtual Result<void> key_chord(const std::vector<std::string_view>& modifiers, std::string_view key) {
        Result<void> result;
        for (const auto m : modifiers) {
            if (auto r = key_down(m); !r && result) result = r;
        }
        if (auto r = key_down(key); !r && result) result = r;
        if (auto r = key_up(key); !r && result) result = r;
        for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
            if (auto r = key_up(*m); !r && result) result = r;
        }
        return result;
    }

    // Whether typed text reaches the window that has the keyboard focus even
    // where the window system cannot name that window (a native Wayland
    // window typed into through the compositor).
    virtual bool types_into_unnamed_focus() const { return false; }

    // Readies, off the caller's thread, what the first text is typed with;
    // called once by the instance that serves the user, as it starts.
    virtual void prepare() {}
};

}  // namespace brimvale::platform
