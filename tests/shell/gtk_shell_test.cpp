// The GTK/WebKit shell against a real X display (run under xvfb-run with a
// D-Bus session). Without DISPLAY only the no-display case runs.

#include "shell/assets.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace brimvale::shell {
namespace {

using namespace std::chrono_literals;

// Generous: the first page load starts WebKit's helper processes.
constexpr auto kPageTimeout = 60s;

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// How many WebKit web processes run below this process (WebKit starts them,
// or the sandbox that runs them, as its children), read from /proc.
int web_processes_below_us() {
    std::map<int, std::vector<int>> children;
    std::map<int, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const int pid = std::stoi(name);
        names[pid] = stat.substr(open + 1, close - open - 1);
        // After ") " come the state and then the parent's pid.
        children[std::stoi(stat.substr(stat.find(' ', close + 2) + 1))].push_back(pid);
    }
    int count = 0;
    std::vector<int> todo{static_cast<int>(getpid())};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        if (names[pid].starts_with("WebKitWebProces")) ++count;
        for (const int child : children[pid]) todo.push_back(child);
    }
    return count;
}

TEST(GtkShellDeathTest, FailsCleanlyWithoutADisplay) {
    // A fresh process: GTK can be initialised only once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            const auto shell = make_gtk_shell();
            std::exit(!shell && !shell.error().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A page of the test's own, served through the brimvale:// scheme from a
// temporary interface folder, so the scheme, the page's CSP and both message
// channels are exercised as the real interface uses them.
class GtkShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";
        char pattern[] = "/tmp/brimvale-gtk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write_page();
        set_asset_dir_override(dir_);
        auto shell = make_gtk_shell();
        ASSERT_TRUE(shell) << shell.error();
        shell_ = std::move(*shell);
    }

    // Runs the shell's loop until a handler ends it; ends it with 2 when the
    // page never gets that far.
    int run_until_exit() {
        std::mutex watchdog_mutex;
        std::condition_variable watchdog_wake;
        bool finished = false;
        std::thread watchdog([&] {
            std::unique_lock lock(watchdog_mutex);
            if (!watchdog_wake.wait_for(lock, kPageTimeout, [&] { return finished; })) shell_->exit(2);
        });
        const int code = shell_->run();
        {
            std::lock_guard lock(watchdog_mutex);
            finished = true;
        }
        watchdog_wake.notify_all();
        watchdog.join();
        return code;
    }

    void TearDown() override {
        shell_.reset();
        set_asset_dir_override(std::nullopt);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    void write_page() {
        // The inline script must be blocked by the page's CSP; the external
        // one runs. It answers every ping with a pong that carries its own
        // window label, and reports what its calls returned.
        std::ofstream(dir_ / "index.html") << R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script>window.webkit.messageHandlers.brimvale_invoke.postMessage(JSON.stringify({id: 99, cmd: "inline_ran"}));</script>
<script src="./app.js"></script>
</head><body>test</body></html>
)";
        std::ofstream(dir_ / "data.json") << R"({"fetched": true})";
        std::ofstream(dir_ / "app.js") << R"(
const pending = new Map();
let nextId = 1;
window.__brimvale_ipc_resolve = (id, ok, value) => {
  const settle = pending.get(id);
  pending.delete(id);
  settle({ok, value});
};
window.__brimvale_ipc_event = (name, payload) => {
  if (name !== "ping") return;
  window.webkit.messageHandlers.brimvale_event.postMessage(
    JSON.stringify({event: "pong", payload: {got: payload, label: window.__brimvale_window_label}}));
};
function invoke(cmd, args) {
  return new Promise((settle) => {
    const id = nextId++;
    pending.set(id, settle);
    window.webkit.messageHandlers.brimvale_invoke.postMessage(JSON.stringify({id, cmd, args}));
  });
}
(async () => {
  const echo = await invoke("echo", {text: "hi \u2028 \"quoted\""});
  const missing = await invoke("nope", {});
  let fetched = null;
  try { fetched = await (await fetch("./data.json")).json(); } catch (e) { fetched = String(e); }
  await invoke("report", {echo, missing, fetched});
})();
)";
    }

    std::filesystem::path dir_;
    std::unique_ptr<Shell> shell_;
};

TEST_F(GtkShellTest, PageInvokesAndExchangesEventsWithTheBackEnd) {
    std::mutex mutex;
    std::vector<std::string> commands;
    std::vector<std::string> labels;
    Json report;
    Json pong;
    bool handler_on_ui_thread = true;

    shell_->set_invoke_handler([&](Invocation& invocation) {
        std::lock_guard lock(mutex);
        commands.push_back(invocation.cmd);
        labels.push_back(invocation.window_label);
        handler_on_ui_thread = handler_on_ui_thread && shell_->is_ui_thread();
        if (invocation.cmd == "echo") {
            // Answered from another thread, as slow commands are.
            std::thread([respond = invocation.respond, args = invocation.args] {
                respond(Json{{"echoed", args}});
            }).detach();
            return true;
        }
        if (invocation.cmd == "report") {
            report = invocation.args;
            invocation.respond(nullptr);
            // Now the back end talks first: the page answers with a pong.
            shell_->emit("ping", Json{{"n", 1}});
            return true;
        }
        return false;
    });
    shell_->listen("pong", [&](const Json& payload) {
        {
            std::lock_guard lock(mutex);
            pong = payload;
        }
        shell_->exit(0);
    });

    ASSERT_TRUE(shell_->create_window({.label = "main", .url = "index.html", .title = "Brimvale test"}));
    EXPECT_TRUE(shell_->has_window("main"));

    const int code = run_until_exit();

    std::lock_guard lock(mutex);
    ASSERT_EQ(code, 0) << "timed out; commands seen: " << testing::PrintToString(commands);
    EXPECT_EQ(commands, (std::vector<std::string>{"echo", "nope", "report"}));
    EXPECT_EQ(labels, std::vector<std::string>(3, "main"));
    EXPECT_TRUE(handler_on_ui_thread);
    EXPECT_EQ(report["echo"], (Json{{"ok", true}, {"value", {{"echoed", {{"text", "hi \u2028 \"quoted\""}}}}}}));
    EXPECT_EQ(report["missing"], (Json{{"ok", false}, {"value", {{"error", "command nope not found"}, {"code", "not_found"}}}}));
    EXPECT_EQ(report["fetched"], (Json{{"fetched", true}}));
    EXPECT_EQ(pong, (Json{{"got", {{"n", 1}}}, {"label", "main"}}));
}

// The bar's window and an opaque window run their pages in one web process,
// and each page still knows its own window: the label script and both
// message channels stay the window's own.
TEST_F(GtkShellTest, AnOpaqueWindowSharesTheBarsWebProcessAndKeepsItsOwnLabel) {
    std::mutex mutex;
    std::set<std::string> reported;
    std::multiset<std::string> pong_labels;
    int web_processes = -1;

    shell_->set_invoke_handler([&](Invocation& invocation) {
        if (invocation.cmd == "echo" || invocation.cmd == "nope") {
            invocation.respond(nullptr);
            return true;
        }
        if (invocation.cmd != "report") return false;
        invocation.respond(nullptr);
        std::lock_guard lock(mutex);
        reported.insert(invocation.window_label);
        if (reported.size() == 2) {
            // Both pages have loaded and run: every process they need is up.
            web_processes = web_processes_below_us();
            shell_->emit("ping", Json{{"n", 2}});
        }
        return true;
    });
    shell_->listen("pong", [&](const Json& payload) {
        std::lock_guard lock(mutex);
        pong_labels.insert(payload.value("label", std::string()));
        if (pong_labels.size() == 2) shell_->exit(0);
    });

    ASSERT_TRUE(shell_->create_window(
        {.label = "main", .url = "index.html", .decorations = false, .transparent = true, .always_on_top = true}));
    ASSERT_TRUE(shell_->create_window({.label = "settings", .url = "index.html", .visible = false}));

    const int code = run_until_exit();

    std::lock_guard lock(mutex);
    ASSERT_EQ(code, 0) << "timed out; reports from " << testing::PrintToString(reported);
    EXPECT_EQ(reported, (std::set<std::string>{"main", "settings"}));
    EXPECT_EQ(pong_labels, (std::multiset<std::string>{"main", "settings"}));
    EXPECT_EQ(web_processes, 1);
}

TEST_F(GtkShellTest, WindowsShowHideAndReportTheirEnd) {
    std::vector<std::pair<std::string, WindowEvent>> events;
    shell_->set_window_event_handler([&](const std::string& label, WindowEvent event) {
        if (event == WindowEvent::Destroyed) events.emplace_back(label, event);
    });

    ASSERT_TRUE(shell_->create_window({.label = "settings",
                                       .url = "index.html",
                                       .title = "Settings",
                                       .width = 320,
                                       .height = 200,
                                       .visible = false,
                                       .decorations = false,
                                       .transparent = true,
                                       .always_on_top = true,
                                       .skip_taskbar = true}));
    EXPECT_EQ(shell_->is_window_visible("settings"), false);
    EXPECT_TRUE(shell_->native_window("settings").has_value());
    ASSERT_TRUE(shell_->show_window("settings"));
    EXPECT_EQ(shell_->is_window_visible("settings"), true);
    ASSERT_TRUE(shell_->hide_window("settings"));
    EXPECT_EQ(shell_->is_window_visible("settings"), false);
    // The X title follows a change of the page's language.
    ASSERT_TRUE(shell_->set_window_title("settings", "Brimvale - Настройки"));
    EXPECT_EQ(shell_->window_snapshot("settings")->title, "Brimvale - Настройки");
    EXPECT_FALSE(shell_->set_window_title("ghost", "x"));

    const auto duplicate = shell_->create_window({.label = "settings"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "a window labelled 'settings' already exists");
    EXPECT_FALSE(shell_->show_window("ghost"));

    // Window calls belong to the UI thread.
    std::thread([&] { EXPECT_FALSE(shell_->show_window("settings")); }).join();

    shell_->close_window("settings");
    EXPECT_FALSE(shell_->has_window("settings"));
    EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{});
    EXPECT_EQ(events, (std::vector<std::pair<std::string, WindowEvent>>{{"settings", WindowEvent::Destroyed}}));
}

// The main window's move from its small fixed first size to a larger
// resizable one, as the page asks it in consecutive calls: grow, then centre
// at once, before the window manager has answered the resize.
TEST_F(GtkShellTest, CentringRightAfterAResizeUsesTheNewSize) {
    constexpr int kScreenWidth = 1280;
    constexpr int kScreenHeight = 800;
    ASSERT_TRUE(shell_->create_window({.label = "main",
                                       .url = "index.html",
                                       .width = 420,
                                       .height = 280,
                                       .min_width = 120,
                                       .min_height = 46,
                                       .center = true,
                                       .decorations = false,
                                       .resizable = false}));

    std::mutex mutex;
    std::optional<WindowSnapshot> grown;
    std::atomic<bool> stop{false};
    // Off the UI thread: waits for the window to map, then asks for the
    // change on the UI thread, then waits for the window to settle.
    std::thread driver([&] {
        const auto deadline = std::chrono::steady_clock::now() + kPageTimeout;
        const auto snapshot = [&] {
            std::promise<std::optional<WindowSnapshot>> answer;
            shell_->run_on_ui_thread([&] {
                auto w = shell_->window_snapshot("main");
                answer.set_value(w ? std::optional<WindowSnapshot>(*w) : std::nullopt);
            });
            return answer.get_future().get();
        };
        bool mapped = false;
        while (!stop && !mapped && std::chrono::steady_clock::now() < deadline) {
            const auto w = snapshot();
            mapped = w && w->visible && w->inner_size.width == 420;
            if (!mapped) std::this_thread::sleep_for(50ms);
        }
        if (!mapped) {
            ADD_FAILURE() << "the 420 x 280 window never showed";
            shell_->exit(3);
            return;
        }
        std::promise<void> asked;
        shell_->run_on_ui_thread([&] {
            EXPECT_TRUE(shell_->set_window_flag("main", WindowFlag::Resizable, true));
            EXPECT_TRUE(shell_->set_window_size("main", SizeBound::Minimum, LogicalSize{480, 560}));
            EXPECT_TRUE(shell_->set_window_size("main", SizeBound::Inner, LogicalSize{600, 720}));
            EXPECT_TRUE(shell_->center_window("main"));
            asked.set_value();
        });
        asked.get_future().wait();
        std::optional<WindowSnapshot> last;
        int steady = 0;
        while (!stop && std::chrono::steady_clock::now() < deadline && steady < 10) {
            std::this_thread::sleep_for(100ms);
            const auto w = snapshot();
            const bool same = w && last && w->inner_size.width == last->inner_size.width &&
                              w->inner_size.height == last->inner_size.height &&
                              w->outer_position.x == last->outer_position.x &&
                              w->outer_position.y == last->outer_position.y;
            steady = same && w->inner_size.width == 600 ? steady + 1 : 0;
            last = w;
        }
        {
            std::lock_guard lock(mutex);
            grown = last;
        }
        if (steady < 10) {
            ADD_FAILURE() << "still changing or not 600 wide: "
                          << (last ? std::to_string(last->inner_size.width) + " x " +
                                         std::to_string(last->inner_size.height) + " at " +
                                         std::to_string(last->outer_position.x) + ", " +
                                         std::to_string(last->outer_position.y)
                                   : std::string("no window"));
        }
        shell_->exit(steady >= 10 ? 0 : 2);
    });
    const int code = shell_->run();
    stop = true;
    driver.join();

    std::lock_guard lock(mutex);
    ASSERT_EQ(code, 0) << "the window did not settle";
    ASSERT_TRUE(grown.has_value());
    EXPECT_EQ(grown->inner_size.width, 600);
    EXPECT_EQ(grown->inner_size.height, 720);
    EXPECT_EQ(grown->outer_position.x, (kScreenWidth - 600) / 2);
    EXPECT_EQ(grown->outer_position.y, (kScreenHeight - 720) / 2);
}

}  // namespace
}  // namespace brimvale::shell
