/*
 * Follows the access rules for plugin commands from the permission manifests to the answer a page
 * receives. resolve_permission() turns a reference into command keys, build_command_grants()
 * gathers the grants by key, and command_allowed() decides for one calling page by its label and
 * origin. The first four tests check these steps directly, while PageCallsTest sends calls through
 * a simulated shell that runs on its own thread. The counts are exact, so adding or removing a
 * permission or grant means updating them here.
 */
#include "page_context/command_grants.hpp"
#include "page_context/permission_manifests.hpp"

#include "shell/sim_shell.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace brimvale::page_context {
namespace {

std::map<std::string, int> per_plugin(const std::vector<std::string>& keys) {
    std::map<std::string, int> counts;
    // In "plugin:window|set_size" the bar is at index 13, so 13 - 7 = 6 characters from index 7
    // give "window". Every key passed in must have the prefix and the bar.
    for (const auto& key : keys) counts[key.substr(7, key.find('|') - 7)]++;  // after "plugin:"
    return counts;
}

TEST(PermissionManifests, GroupSizesAndDefaultSets) {
    const auto& manifests = permission_manifests();
    ASSERT_EQ(manifests.size(), 17u);
    std::size_t permissions = 0;
    for (const auto& [group, manifest] : manifests) {
        SCOPED_TRACE(group);
        // Stops before the next line dereferences a default set that is not there.
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_TRUE(manifest.permission_sets.empty());
        permissions += manifest.permissions.size();
    }
    EXPECT_EQ(permissions, 398u);
    EXPECT_EQ(manifests.at("core:window").permissions.size(), 156u);
    EXPECT_EQ(manifests.at("core:window").default_set->members.size(), 28u);
    EXPECT_EQ(manifests.at("dialog").permissions.size(), 10u);
    EXPECT_EQ(manifests.at("core").default_set->members.size(), 9u);
}

TEST(PermissionManifests, ReferencesResolveToCommandKeys) {
    const auto& manifests = permission_manifests();
    const auto core = resolve_permission(manifests, "core:default");
    ASSERT_TRUE(core) << core.error();
    // The nine plugin counts below add up to these 92 keys, so a failure there shows which plugin
    // gained or lost commands.
    EXPECT_EQ(core->allowed.size(), 92u);
    EXPECT_TRUE(core->denied.empty());
    EXPECT_EQ(per_plugin(core->allowed), (std::map<std::string, int>{{"window", 28}, {"menu", 22}, {"tray", 12},
                                                                      {"app", 8}, {"path", 8}, {"image", 5},
                                                                      {"event", 4}, {"webview", 4}, {"resources", 1}}));

    const auto shortcuts = resolve_permission(manifests, "global-shortcut:default");
    ASSERT_TRUE(shortcuts);
    // A default set may allow nothing and still resolve; registering a shortcut takes the explicit
    // permission checked next.
    EXPECT_TRUE(shortcuts->allowed.empty());
    EXPECT_EQ(resolve_permission(manifests, "global-shortcut:allow-register")->allowed,
              std::vector<std::string>{"plugin:global-shortcut|register"});

    // Three separate permissions lead to one command key, so a key cannot be traced back to a
    // single permission.
    for (const auto* reference : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"}) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolve_permission(manifests, reference)->allowed, std::vector<std::string>{"plugin:dialog|message"});
    }
    // A deny reference fills the denied list with the same key that its allow counterpart puts in
    // the allowed list.
    EXPECT_EQ(resolve_permission(manifests, "dialog:deny-ask")->denied, std::vector<std::string>{"plugin:dialog|message"});
    EXPECT_EQ(resolve_permission(manifests, "log:default")->allowed, std::vector<std::string>{"plugin:log|log"});
    // The group itself contains a colon. The resulting key drops "core:" and writes the command
    // with underscores instead of dashes.
    EXPECT_EQ(resolve_permission(manifests, "core:window:allow-set-size")->allowed,
              std::vector<std::string>{"plugin:window|set_size"});

    // Three ways to fail: a permission asked of the wrong group, an unknown group, and a reference
    // that names no group.
    EXPECT_FALSE(resolve_permission(manifests, "core:webview:allow-set-size"));
    EXPECT_FALSE(resolve_permission(manifests, "nope:default"));
    EXPECT_FALSE(resolve_permission(manifests, "default"));
}

TEST(CommandGrants, TableSizeAndTheShapeOfEveryGrant) {
    const auto table = build_command_grants(permission_manifests());
    // There are fewer commands than the 192 grants counted below, because a command can be granted
    // more than once.
    EXPECT_EQ(table.size(), 149u);
    std::size_t grants = 0;
    for (const auto& [command, list] : table) {
        SCOPED_TRACE(command);
        ASSERT_FALSE(list.empty());
        EXPECT_LE(list.size(), 3u);
        grants += list.size();
        for (const auto& grant : list) {
            // The comparison depends on order, so the patterns must come out sorted by name as
            // well as complete.
            EXPECT_EQ(grant.window_patterns, (std::vector<std::string>{"about", "contextmenu", "licenses", "main",
                                                                       "result", "settings", "tooltip", "transcribe"}));
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_EQ(grant.origin, PageOrigin::Local);
            EXPECT_FALSE(grant.scope);
        }
    }
    EXPECT_EQ(grants, 192u);
    // This command reaches the limit of three checked above, in line with the three dialog
    // permissions that resolve to it.
    EXPECT_EQ(table.at("plugin:dialog|message").size(), 3u);
}

TEST(CommandGrants, DecisionsByLabelAndOrigin) {
    const auto table = build_command_grants(permission_manifests());
    // The origin defaults to Local, so only the check about remote pages has to name one.
    const auto allowed = [&](std::string_view command, std::string label, PageOrigin origin = PageOrigin::Local) {
        return command_allowed(table, command, CallingPage{std::move(label), "", origin});
    };
    for (const auto label : kWindowLabels) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(allowed("plugin:window|set_fullscreen", std::string(label)));
        // Every window names itself in the language the interface follows.
        EXPECT_TRUE(allowed("plugin:window|set_title", std::string(label)));
        EXPECT_TRUE(allowed("plugin:log|log", std::string(label)));
        EXPECT_TRUE(allowed("plugin:app|version", std::string(label)));
        EXPECT_TRUE(allowed("plugin:window|set_size", std::string(label)));
    }
    // A longer name, an empty one, a different case and a bare prefix are all refused: a label has
    // to match in full.
    for (const auto* label : {"settings2", "", "Main", "mai"}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(allowed("plugin:window|set_size", label));
    }
    // The same label and command were allowed above for a local page, so the origin alone decides
    // here.
    EXPECT_FALSE(allowed("plugin:log|log", "main", PageOrigin::Remote));
    EXPECT_FALSE(allowed("plugin:window|create", "main"));
    EXPECT_EQ(command_not_allowed_error("plugin:window|set_title"),
              "Command plugin:window|set_title not allowed by ACL");
}

// Calls from pages, as the simulated shell dispatches them: the shell's own
// commands go through the grant table, the program's own skip it.
class PageCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_ = shell::create_sim_shell();
        // Installed before the loop thread starts, so the handler is in place for the first call.
        // It returns false for commands it does not answer and true once it has responded.
        shell_->set_invoke_handler([](shell::Invocation& inv) {
            if (inv.cmd != "engine_command") return false;
            inv.respond(shell::Json{{"answered", true}});
            return true;
        });
        loop_ = std::thread([this] { shell_->run(); });
    }
    void TearDown() override {
        // exit() lets run() return on the loop thread. The join must follow, since destroying a
        // thread that is still joinable terminates the program.
        shell_->exit(0);
        loop_.join();
    }

    // Turns the shell's callback into a blocking call for the test thread, so the answer has to
    // come from the loop thread.
    shell::InvokeResult call(const std::string& cmd, const std::string& label, shell::Json args = shell::Json::object()) {
        // Shared with the callback, so an answer that arrives after the wait has timed out still
        // finds a live promise.
        auto promise = std::make_shared<std::promise<shell::InvokeResult>>();
        auto answer = promise->get_future();
        shell_->dispatch_invoke(shell::Invocation{cmd, std::move(args), label,
                                                  [promise](shell::InvokeResult r) { promise->set_value(r); }});
        // A call that is never answered becomes an ordinary error result after ten seconds, so the
        // test fails instead of hanging.
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            return tl::unexpected(std::string("no answer"));
        }
        return answer.get();
    }

    std::unique_ptr<shell::SimShell> shell_;
    // Runs the shell's loop through shell_, so TearDown() has to end it before the members are
    // destroyed.
    std::thread loop_;
};

TEST_F(PageCallsTest, EachLabelGetsTheGrantedCommandsOnly) {
    testing::LogCapture log;
    for (const auto label_view : kWindowLabels) {
        const std::string label(label_view);
        SCOPED_TRACE(label);
        EXPECT_EQ(call("plugin:window|set_fullscreen", label, {{"value", true}}),
                  shell::InvokeResult(tl::unexpected(std::string("Command plugin:window|set_fullscreen not allowed by ACL"))));
        EXPECT_EQ(call("plugin:app|version", label), shell::InvokeResult(shell::Json("0.1.0")));
        EXPECT_EQ(call("plugin:log|log", label, {{"level", 3}, {"message", "hello from " + label}}),
                  shell::InvokeResult(shell::Json(nullptr)));
        // The message carries the label, so each pass counts only its own line. The numeric level
        // 3 sent by the page must arrive as Info.
        EXPECT_EQ(log.count(log::Level::Info, "hello from " + label), 1u);
        // No grant names this command, yet every label gets the handler's answer.
        EXPECT_EQ(call("engine_command", label), shell::InvokeResult(shell::Json{{"answered", true}}));
    }
    for (const std::string label : {"settings2", ""}) {
        SCOPED_TRACE(label);
        // The loop in DecisionsByLabelAndOrigin shows this command allowed for every known window,
        // so the refusal here comes from the label.
        EXPECT_EQ(call("plugin:window|set_size", label),
                  shell::InvokeResult(tl::unexpected(std::string("Command plugin:window|set_size not allowed by ACL"))));
    }
    // Granted but not (yet) in this shell; a malformed log call names its argument.
    EXPECT_EQ(call("plugin:menu|new", "main"), shell::InvokeResult(tl::unexpected(shell::InvokeError(
                                                   "Command plugin:menu|new not found", ErrorCode::NotFound))));
    const auto bad = call("plugin:log|log", "main", {{"level", 9}, {"message", "x"}});
    ASSERT_FALSE(bad);
    // Only the argument's name is looked for, so the rest of the error text may change freely.
    EXPECT_NE(bad.error().message.find("level"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::page_context
