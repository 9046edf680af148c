/*
 * Exercises the simulated shell without a bridge: command dispatch, event delivery, work on the UI
 * thread, exit codes and window bookkeeping. Commands, page events and UI tasks are queued to the
 * thread inside run(), while emit() and the window calls take effect before they return. Tests of
 * queued work therefore use the fixture's loop thread and wait through invoke() or drain(); the
 * window tests run no loop at all.
 */
#include "shell/invoke_dispatch.hpp"
#include "shell/sim_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brimvale::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// A sim shell whose UI loop runs on its own thread for the whole test.
class SimShellLoop : public ::testing::Test {
protected:
    // exit_code_ is written by the loop thread without a lock, so it may be read only after loop_
    // has been joined.
    void SetUp() override {
        shell_ = create_sim_shell();
        loop_ = std::thread([this] { exit_code_ = shell_->run(); });
    }

    // exit() has to come before the join, since run() does not return without it. A test that
    // joins the loop itself must leave a joinable thread behind for this step.
    void TearDown() override {
        shell_->exit(0);
        loop_.join();
    }

    // Invokes like a page in window `label` and waits for the answer.
    InvokeResult invoke(const std::string& cmd, Json args = Json::object(), const std::string& label = "main") {
        // The promise is shared with the responder, which has to be copyable and may outlive this
        // call. If the wait times out, a late answer still finds a live promise to set.
        auto promise = std::make_shared<std::promise<InvokeResult>>();
        auto answer = promise->get_future();
        shell_->dispatch_invoke(
            Invocation{cmd, std::move(args), label, [promise](InvokeResult result) { promise->set_value(result); }});
        if (answer.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "no answer for " << cmd;
            return tl::unexpected(std::string("timeout"));
        }
        return answer.get();
    }

    // Waits until every task queued so far has run on the UI thread.
    void drain() {
        // UI tasks run in the order they were queued, so this one finishing means the earlier ones
        // have finished too. The wait also makes what those tasks wrote visible to the test
        // thread.
        std::promise<void> done;
        shell_->run_on_ui_thread([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    }

    std::unique_ptr<SimShell> shell_;
    std::thread loop_;
    int exit_code_ = -1;
};

TEST_F(SimShellLoop, HandledCommandRunsOnUiThreadWithCallerWindow) {
    // seen_label needs no lock: it is written before the handler responds and read after the
    // answer has been received.
    std::atomic<bool> on_ui_thread{false};
    std::string seen_label;
    shell_->set_invoke_handler([&](Invocation& invocation) {
        if (invocation.cmd != "echo") return false;
        on_ui_thread = shell_->is_ui_thread();
        seen_label = invocation.window_label;
        invocation.respond(Json{{"echo", invocation.args}});
        return true;
    });

    const auto result = invoke("echo", Json{{"text", "hi"}}, "settings");

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (Json{{"echo", {{"text", "hi"}}}}));
    EXPECT_TRUE(on_ui_thread);
    EXPECT_EQ(seen_label, "settings");
    // The counterpart of the check inside the handler: it shows that is_ui_thread() tells threads
    // apart and does not simply answer true.
    EXPECT_FALSE(shell_->is_ui_thread());
}

// A shell without a handler and a handler that returns false must look the same to the caller,
// with the command's name in the text.
TEST_F(SimShellLoop, UnrecognisedCommandIsAnsweredNotFound) {
    struct Case {
        const char* name;
        bool install_handler;
    };
    for (const auto& c : {Case{"no handler installed", false}, Case{"handler declines", true}}) {
        SCOPED_TRACE(c.name);
        // A default-constructed InvokeHandler is empty, so setting it leaves the shell without a
        // handler.
        shell_->set_invoke_handler(c.install_handler ? InvokeHandler([](Invocation&) { return false; })
                                                     : InvokeHandler());
        const auto result = invoke("nope");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "command nope not found");
    }
}

TEST_F(SimShellLoop, ResponderMayAnswerLaterFromAnotherThread) {
    std::vector<std::thread> workers;
    std::mutex workers_mutex;
    shell_->set_invoke_handler([&](Invocation& invocation) {
        std::lock_guard lock(workers_mutex);
        // The worker keeps its own copy of the responder, because the invocation need not outlive
        // the handler's return. The handler answers true at once, which must not be taken for an
        // answer to the caller.
        workers.emplace_back([respond = invocation.respond] {
            std::this_thread::sleep_for(20ms);
            respond(Json("late"));
        });
        return true;
    });

    const auto result = invoke("slow");

    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json("late"));
    // A thread still joinable at its destruction would end the process. `workers` can be read
    // without the lock here, as the single command has already been handled.
    for (auto& worker : workers) worker.join();
}

// The shell settles an invocation once: a second answer is ignored, an exception becomes an error,
// and a responder destroyed without being used produces an error of its own. Otherwise a page
// could wait forever or be settled twice.
TEST_F(SimShellLoop, CallerGetsExactlyOneAnswerWhateverTheHandlerDoes) {
    std::vector<Responder> kept;
    shell_->set_invoke_handler([&](Invocation& invocation) {
        if (invocation.cmd == "twice") {
            invocation.respond(Json(1));
            invocation.respond(Json(2));
        } else if (invocation.cmd == "throws") {
            throw std::runtime_error("boom");
        } else if (invocation.cmd == "keeps") {
            kept.push_back(invocation.respond);
        }
        // "drops": accepted, then the responder goes away unanswered.
        return true;
    });

    std::atomic<int> answers{0};
    std::promise<InvokeResult> first;
    shell_->dispatch_invoke(Invocation{"twice", Json::object(), "main", [&](InvokeResult result) {
                                           // Setting a promise twice would throw, so just the
                                           // first answer is passed on while the counter still
                                           // records a second one.
                                           if (answers++ == 0) first.set_value(result);
                                       }});
    auto twice = first.get_future();
    ASSERT_EQ(twice.wait_for(kWait), std::future_status::ready);
    // The first answer may arrive while the handler is still running. Draining the loop lets a
    // second one show up before the counter is read.
    drain();
    EXPECT_EQ(twice.get(), InvokeResult(Json(1)));
    EXPECT_EQ(answers.load(), 1);

    const auto thrown = invoke("throws");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "command throws failed: boom");

    const auto dropped = invoke("drops");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), unanswered_command_error("drops"));

    // The loop survived all of that.
    shell_->set_invoke_handler([](Invocation& invocation) {
        invocation.respond(Json(true));
        return true;
    });
    EXPECT_EQ(invoke("ok"), InvokeResult(Json(true)));
}

// emit() runs listeners and taps before it returns, so `heard` and `tapped` are read with no drain
// or lock. A listener hears its own name, while a tap and the windows get both events.
TEST_F(SimShellLoop, EmitReachesListenersOfThatNameTapsAndEveryWindow) {
    ASSERT_TRUE(shell_->create_window({.label = "main"}));
    ASSERT_TRUE(shell_->create_window({.label = "settings"}));
    std::vector<Json> heard;
    std::vector<std::string> tapped;
    const auto listener = shell_->listen("bv:a", [&](const Json& payload) { heard.push_back(payload); });
    const auto tap = shell_->add_event_tap([&](const std::string& event, const Json&) { tapped.push_back(event); });

    shell_->emit("bv:a", Json{{"n", 1}});
    shell_->emit("bv:b", Json{{"n", 2}});

    EXPECT_EQ(heard, (std::vector<Json>{Json{{"n", 1}}}));
    EXPECT_EQ(tapped, (std::vector<std::string>{"bv:a", "bv:b"}));
    for (const auto* label : {"main", "settings"}) {
        SCOPED_TRACE(label);
        const auto events = shell_->window_events(label);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].event, "bv:a");
        EXPECT_EQ(events[0].payload, (Json{{"n", 1}}));
        EXPECT_EQ(events[1].event, "bv:b");
    }

    // After both removals a third event leaves the counts at one and two.
    shell_->unlisten(listener);
    shell_->remove_event_tap(tap);
    shell_->emit("bv:a", Json{{"n", 3}});
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(tapped.size(), 2u);
}

// Taps hear targeted events as well, even one sent to a label that has no window. The second call
// is therefore no error and still raises `tapped` to 2.
TEST_F(SimShellLoop, EmitToReachesOnlyTheNamedWindow) {
    ASSERT_TRUE(shell_->create_window({.label = "main"}));
    ASSERT_TRUE(shell_->create_window({.label = "transcribe"}));
    int tapped = 0;
    shell_->add_event_tap([&](const std::string&, const Json&) { ++tapped; });

    shell_->emit_to("transcribe", "bv:transcribe_state", Json{{"busy", true}});
    shell_->emit_to("gone", "bv:transcribe_state", Json{{"busy", false}});

    EXPECT_TRUE(shell_->window_events("main").empty());
    ASSERT_EQ(shell_->window_events("transcribe").size(), 1u);
    EXPECT_EQ(tapped, 2);
}

// Unlike emit(), a page's event is queued to the UI thread, so the results may be read only after
// drain().
TEST_F(SimShellLoop, PageEventRunsListenersOnUiThreadAndReachesWindows) {
    ASSERT_TRUE(shell_->create_window({.label = "main"}));
    ASSERT_TRUE(shell_->create_window({.label = "settings"}));
    std::atomic<bool> on_ui_thread{false};
    std::vector<Json> heard;
    shell_->listen("settings:accent-changed", [&](const Json& payload) {
        on_ui_thread = shell_->is_ui_thread();
        heard.push_back(payload);
    });

    shell_->dispatch_page_event("settings:accent-changed", Json{{"color", "#f00"}}, std::nullopt);
    shell_->dispatch_page_event("splash:ready", nullptr, std::string("main"));
    drain();

    EXPECT_TRUE(on_ui_thread);
    EXPECT_EQ(heard, (std::vector<Json>{Json{{"color", "#f00"}}}));
    // The first event has no target and reaches both windows; the second names "main". That makes
    // two for "main" and one for "settings".
    EXPECT_EQ(shell_->window_events("main").size(), 2u);
    EXPECT_EQ(shell_->window_events("settings").size(), 1u);
}

TEST_F(SimShellLoop, ListenerMayUnlistenAndEmitDuringDelivery) {
    std::uint64_t id = 0;
    int calls = 0;
    // `id` is captured by reference because listen() returns it only after the lambda exists.
    // Delivery has to allow changes to the listener list and a nested emit() from within a
    // callback, without deadlock or a broken iteration.
    id = shell_->listen("bv:once", [&](const Json&) {
        ++calls;
        shell_->unlisten(id);
        shell_->emit("bv:after", nullptr);
    });
    shell_->emit("bv:once", nullptr);
    // The listener removed itself during the first delivery, so this one finds nobody and `calls`
    // stays at 1.
    shell_->emit("bv:once", nullptr);
    EXPECT_EQ(calls, 1);
}

TEST_F(SimShellLoop, UiTasksRunInOrderAndExitCodeComesBack) {
    std::vector<int> order;
    // `i` is captured by value, since the loop moves on before a task runs; `order` is filled on
    // the UI thread and read after drain().
    for (int i = 0; i < 50; ++i) shell_->run_on_ui_thread([&order, i] { order.push_back(i); });
    drain();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    shell_->exit(7);
    // Joining first makes exit_code_ final. The 7 it holds is what run() returned.
    loop_.join();
    EXPECT_EQ(exit_code_, 7);
    // TearDown exits and joins again.
    loop_ = std::thread([this] { exit_code_ = shell_->run(); });
}

// An exit requested early must be remembered together with its code. If run() forgot it, the call
// would block here, as no other thread exists to end it.
TEST(SimShell, ExitBeforeRunMakesRunReturnAtOnce) {
    auto shell = create_sim_shell();
    shell->exit(3);
    EXPECT_EQ(shell->run(), 3);
}

// Shows that focus can be left with no window: hiding the focused one does not hand it to another
// visible window. Focusing a hidden window also makes it visible.
TEST(SimShellWindows, FocusMovesBetweenWindowsAndIsReported) {
    auto shell = create_sim_shell();
    std::vector<std::pair<std::string, WindowEvent>> reported;
    shell->set_window_event_handler(
        [&](const std::string& label, WindowEvent event) { reported.emplace_back(label, event); });

    ASSERT_TRUE(shell->create_window({.label = "main", .visible = true, .focus = true}));
    ASSERT_TRUE(shell->create_window({.label = "overlay", .visible = true, .focus = false}));
    ASSERT_TRUE(shell->create_window({.label = "settings", .visible = false}));
    EXPECT_EQ(shell->focused_window(), "main");
    EXPECT_EQ(shell->is_window_visible("settings"), false);

    ASSERT_TRUE(shell->focus_window("settings"));
    EXPECT_EQ(shell->focused_window(), "settings");
    EXPECT_EQ(shell->is_window_visible("settings"), true);

    ASSERT_TRUE(shell->hide_window("settings"));
    EXPECT_EQ(shell->focused_window(), std::nullopt);

    shell->close_window("settings");
    EXPECT_FALSE(shell->has_window("settings"));
    EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "overlay"}));

    // "main" is focused when created, while "overlay" and the hidden "settings" report nothing.
    // Focusing "settings" first takes focus from "main", hiding it reports the loss, and closing
    // it then reports Destroyed without a second Unfocused.
    const std::vector<std::pair<std::string, WindowEvent>> expected{
        {"main", WindowEvent::Focused},       {"main", WindowEvent::Unfocused},
        {"settings", WindowEvent::Focused},   {"settings", WindowEvent::Unfocused},
        {"settings", WindowEvent::Destroyed},
    };
    EXPECT_EQ(reported, expected);
    // Windows that exist together have different native handles, and a closed one has none.
    EXPECT_NE(shell->native_window("main"), shell->native_window("overlay"));
    EXPECT_EQ(shell->native_window("settings"), std::nullopt);
}

// Creating a window needs a label that is neither empty nor in use. Show, hide and focus report a
// missing window by name, while closing one is accepted silently.
TEST(SimShellWindows, WindowCallsReportMissingAndDuplicateWindows) {
    auto shell = create_sim_shell();
    ASSERT_TRUE(shell->create_window({.label = "main"}));

    const auto duplicate = shell->create_window({.label = "main"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "a window labelled 'main' already exists");
    EXPECT_FALSE(shell->create_window({.label = ""}));

    struct Case {
        const char* call;
        tl::expected<void, std::string> result;
    };
    for (const auto& c : {Case{"show", shell->show_window("ghost")}, Case{"hide", shell->hide_window("ghost")},
                          Case{"focus", shell->focus_window("ghost")}}) {
        SCOPED_TRACE(c.call);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), "window 'ghost' not found");
    }
    EXPECT_FALSE(shell->is_window_visible("ghost"));
    shell->close_window("ghost");  // not an error
}

}  // namespace
}  // namespace brimvale::shell
