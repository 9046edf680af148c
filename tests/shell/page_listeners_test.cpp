// Which windows hear an event, from what their pages declared.

#include "shell/page_listeners.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimvale::shell {
namespace {

TEST(PageListenersTest, AWindowHearsWhatItsPageListensToAndEverythingBeforeItDeclares) {
    PageListeners listeners;
    const auto level = listeners.listen("main", "bv:audio_level");
    const auto state = listeners.listen("main", "bv:state");
    // A second registration of a name is withdrawn on its own.
    const auto state_again = listeners.listen("main", "bv:state");
    listeners.listen("menu", std::string(PageListeners::kEveryEvent));
    EXPECT_NE(level, state);
    EXPECT_NE(state, state_again);
    EXPECT_TRUE(listeners.unlisten("main", state));
    // Ids are the window's own: another window's, or one withdrawn, change nothing.
    EXPECT_FALSE(listeners.unlisten("menu", level));
    EXPECT_FALSE(listeners.unlisten("main", state));
    EXPECT_FALSE(listeners.unlisten("gone", level));

    struct Case {
        const char* label;
        const char* event;
        std::optional<std::string> target;
        bool heard;
    };
    const Case cases[] = {
        {"main", "bv:audio_level", std::nullopt, true},
        {"main", "bv:state", std::nullopt, true},
        {"main", "bv:settings_changed", std::nullopt, false},
        // Meant for this window, but its page does not listen to it.
        {"main", "bv:settings_changed", "main", false},
        {"main", "bv:audio_level", "main", true},
        {"main", "bv:audio_level", "settings", false},
        // Every name, for a page that listens to all of them.
        {"menu", "bv:settings_changed", std::nullopt, true},
        // A page that declared nothing (still loading, or a page that does not declare) hears everything.
        {"settings", "bv:audio_level", std::nullopt, true},
        {"settings", "window://focus", "settings", true},
        {"settings", "bv:audio_level", "main", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listeners.delivers(c.label, c.event, c.target), c.heard)
            << c.label << " " << c.event << " for " << c.target.value_or("every window");
    }

    // The last registrations withdrawn: the page is back to hearing everything.
    EXPECT_TRUE(listeners.unlisten("main", level));
    EXPECT_FALSE(listeners.delivers("main", "bv:settings_changed"));
    EXPECT_TRUE(listeners.unlisten("main", state_again));
    EXPECT_TRUE(listeners.delivers("main", "bv:settings_changed"));

    // A window that is gone takes its registrations along: a new window of
    // that label starts afresh, and the old ids are void.
    const auto menu_id = listeners.listen("menu", "bv:profile_changed");
    listeners.forget("menu");
    EXPECT_TRUE(listeners.delivers("menu", "bv:audio_level"));
    EXPECT_FALSE(listeners.unlisten("menu", menu_id));
}

}  // namespace
}  // namespace brimvale::shell
