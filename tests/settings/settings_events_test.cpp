/*
 * Records what a simulated shell receives when the three emit functions run: one changed key
 * travels with its value, a bulk change puts "*" as the key beside a map of values, and a change
 * of everything sends "*" alone.
 */
#include "app/app_handle.hpp"
#include "settings/settings_events.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

namespace brimvale::settings_cache {
namespace {

using Json = nlohmann::json;

TEST(SettingsChangedEvent, ThreePayloadForms) {
    auto shell = shell::make_sim_shell();
    app::install_shell(shell.get());
    std::vector<std::pair<std::string, Json>> seen;
    shell->add_event_tap([&](const std::string& event, const Json& payload) { seen.emplace_back(event, payload); });

    emit_setting_changed("language", "en");
    emit_settings_bulk_changed({{"theme", "light"}, {"window_opacity", 90}});
    emit_all_settings_changed();
    // Taken out before the first assertion, because a failing ASSERT returns at once and would
    // leave the app pointing at a shell that dies with this test.
    app::install_shell(nullptr);

    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [event, payload] : seen) EXPECT_EQ(event, "bv:settings_changed");
    EXPECT_EQ(seen[0].second, (Json{{"key", "language"}, {"value", "en"}}));
    EXPECT_EQ(seen[1].second, (Json{{"key", "*"}, {"values", {{"theme", "light"}, {"window_opacity", 90}}}}));
    EXPECT_EQ(seen[2].second, (Json{{"key", "*"}}));
}

}  // namespace
}  // namespace brimvale::settings_cache
