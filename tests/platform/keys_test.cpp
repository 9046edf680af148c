/*
 * Checks the key-word table from both ends and the snapshot built on it. Words are resolved to
 * physical keys and to one-byte codes, then each physical key's code is taken back to its word.
 * The snapshot test marks one resolved key as down and asks about it through either-side and
 * one-sided words, so it relies on the same resolution.
 */
#include "platform/keys.hpp"

#include <gtest/gtest.h>

#include <set>

namespace brimvale::platform {
namespace {

TEST(KeyWords, ResolveWordsToPhysicalKeysAndCodes) {
    struct Case {
        const char* word;
        std::size_t physical_keys;
        // Empty for strings that are no key word; an either-side word has a code of its own, such
        // as 0x11 for "ctrl" against 0xA2 for "lctrl".
        std::optional<std::uint8_t> vk;
    };
    const std::vector<Case> cases = {
        {"ctrl", 2, 0x11},     {"CTRL", 2, 0x11},   {"alt", 2, 0x12},      {"shift", 2, 0x10},
        {"win", 2, 0x5B},      {"rwin", 1, 0x5C},   {"lctrl", 1, 0xA2},    {"capslock", 1, 0x14},
        {"space", 1, 0x20},    {"enter", 1, 0x0D},  {"tab", 1, 0x09},      {"escape", 1, 0x1B},
        {"f1", 1, 0x70},       {"F12", 1, 0x7B},    {"f24", 1, 0x87},      {"a", 1, 0x41},
        {"Z", 1, 0x5A},        {"0", 1, 0x30},      {"9", 1, 0x39},        {"middlemouse", 1, 0x04},
        {"mouse4", 1, 0x05},   {"mouse5", 1, 0x06}, {"pagedown", 1, 0x22}, {"backspace", 1, 0x08},
        // Not key words: no aliases, no F25, nothing empty.
        {"esc", 0, std::nullopt},  {"f25", 0, std::nullopt}, {"f0", 0, std::nullopt},
        {"", 0, std::nullopt},     {"ctrl+a", 0, std::nullopt}, {"control", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(resolve_key_word(c.word).size(), c.physical_keys);
        EXPECT_EQ(is_key_word(c.word), c.physical_keys > 0);
        EXPECT_EQ(virtual_key_of(c.word), c.vk);
    }
}

TEST(KeyWords, EveryPhysicalKeyHasItsOwnCodeAndRoundTrips) {
    std::set<std::uint8_t> codes;
    for (const auto& k : physical_keys()) {
        SCOPED_TRACE(std::string(k.name));
        EXPECT_TRUE(codes.insert(k.vk).second) << "code used twice";
        EXPECT_EQ(key_word_of(k.vk), k.name);
        EXPECT_EQ(virtual_key_of(k.name), k.vk);
    }
    // Ties the constant to the table: adding a key without raising the count fails here.
    EXPECT_EQ(codes.size(), kPhysicalKeyCount);
    // Either-side codes must give the either-side word, not "lctrl" or "rctrl".
    EXPECT_EQ(key_word_of(0x11), "ctrl");
    EXPECT_EQ(key_word_of(0x12), "alt");
    EXPECT_EQ(key_word_of(0x10), "shift");
    EXPECT_EQ(key_word_of(0xFF), std::nullopt);
}

TEST(KeySnapshot, EitherSideWordIsDownWhenOneSideIs) {
    KeySnapshot snap;
    snap.set_down(resolve_key_word("rctrl").front(), true);
    EXPECT_TRUE(snap.is_down("ctrl"));
    EXPECT_TRUE(snap.is_down("rctrl"));
    EXPECT_FALSE(snap.is_down("lctrl"));
    EXPECT_FALSE(snap.is_down("alt"));
    EXPECT_FALSE(snap.is_down("no-such-key"));
    // Lists the physical key only; "ctrl" is not added although is_down("ctrl") holds.
    EXPECT_EQ(snap.down_words(), std::vector<std::string>{"rctrl"});
}

}  // namespace
}  // namespace brimvale::platform
