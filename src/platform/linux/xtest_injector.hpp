#pragma once
// Synthetic input on X11 through the XTest extension.
//
// Characters that the current keyboard map can type on their key's first or
// shifted level are typed with that key; every other character is typed on a
// spare keycode (one with no symbols) remapped to the character's keysym.
// Clients look a remapped key up lazily, when they handle the key event, so a
// borrowed keycode keeps its character after typing ends: it is reused for the
// same character, recycled (least recently used first, never sooner than a
// settle time after its last use) when spares run out, and cleared when the
// injector goes away.

#include "platform/input_injector.hpp"
#include "platform/linux/x11_connection.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace brimvale::platform::linux {

class XTestInputInjector : public InputInjector {
public:
    explicit XTestInputInjector(std::shared_ptr<X11Connection> connection) : connection_(std::move(connection)) {}
    ~XTestInputInjector() override;
    Result<void> key_down(std::string_view key) override;
    Result<void> key_up(std::string_view key) override;
    Result<void> key_tap(std::string_view key) override;
    Result<void> type_text(std::string_view utf8) override;

private:
    struct Borrowed {
        std::uint8_t code = 0;
        unsigned long keysym = 0;
        std::chrono::steady_clock::time_point last_use;
    };

    Result<void> send_key(std::string_view key, bool press, bool release);
    // REQUIRES: borrow_lock_ and the connection's session held.
    // A keycode mapped to `keysym`: a spare, else the least recently used
    // borrowed one whose character is not in `keep`; nothing when none is left.
    std::optional<std::uint8_t> borrow(X11Connection::Session& session, unsigned long keysym,
                                       std::vector<std::uint8_t>& spares, const std::set<unsigned long>& keep);

    std::shared_ptr<X11Connection> connection_;
    std::mutex borrow_lock_;
    std::vector<Borrowed> borrowed_;
};

// The keysym that types one Unicode code point (Latin-1 keysyms equal their
// code points; everything else is 0x01000000 + the code point; line feed is
// Return, tab is Tab). Exposed for tests.
unsigned long keysym_for_code_point(char32_t cp);

// Code points of UTF-8 text; malformed bytes become U+FFFD.
std::u32string decode_utf8(std::string_view utf8);

}  // namespace brimvale::platform::linux
