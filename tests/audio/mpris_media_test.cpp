// Pausing and resuming media over MPRIS on a private session bus: the test
// starts its own dbus-daemon and publishes a fake player on it, then runs the
// recording's pause and resume steps against the real Linux service. Skips
// when no bus can be started.
#include "engine/audio/media_control.hpp"
#include "platform/linux/linux_system_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvale::engine::audio::test {
namespace {

using namespace std::chrono_literals;
using brimvale::test::eventually;

// Runs the pause and resume steps of a recording against a fake player that is reached through
// real D-Bus traffic. The fixture starts the bus, points DBUS_SESSION_BUS_ADDRESS at it and puts
// the Linux audio service into an otherwise simulated platform; a test then puts a FakePlayer on
// the same address. The player notes incoming calls and changes its status on its own thread,
// while the test reads both under a lock. Between pause and resume, media_ remembers whether there
// is a pause to undo, also when the player's answer comes after the time limit.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Pause"/>
    <method name="Play"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
</node>)";

// A media player on the bus at `address`, answering on a thread of its own.
// A silent player holds its method calls unanswered until answer_held().
class FakePlayer {
public:
    // Returns only when serve() has either published the player or given up, so a test can check
    // registered() straight away and a client started afterwards finds the name on the bus.
    FakePlayer(const std::string& address, std::string status, bool silent)
        : status_(std::move(status)), silent_(silent) {
        std::unique_lock guard(lock_);
        thread_ = std::thread([this, address] { serve(address); });
        // The wait releases the lock that serve() needs to set the flag. The predicate covers
        // spurious wake-ups.
        ready_.wait(guard, [this] { return ready_flag_; });
    }

    ~FakePlayer() {
        if (loop_) g_main_loop_quit(loop_);
        // serve() uses this object's members until it returns, so they must outlive the thread.
        thread_.join();
    }

    bool registered() const { return registered_; }

    // Carries out the held calls and answers them, from now on at once.
    void answer_held() {
        std::vector<std::pair<std::string, GDBusMethodInvocation*>> held;
        {
            // Clearing silent_ and taking the held calls in one locked step leaves no gap: a call
            // that arrives meanwhile is either in this batch or answered at once by on_call(). The
            // status changes before the replies go out, so a client that reads it after its answer
            // sees the new one.
            std::lock_guard guard(lock_);
            silent_ = false;
            held.swap(held_);
            for (const auto& [method, _] : held) status_ = method == "Pause" ? "Paused" : "Playing";
        }
        // Replying uses up the reference to the invocation, so nothing is released here. The lock
        // is already free, so on_call() and on_get() are not held up by the sending.
        for (const auto& [_, invocation] : held) g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Hands out a copy, because the player's thread may append while the test compares.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    std::string status() const {
        std::lock_guard guard(lock_);
        return status_;
    }

private:
    // The whole life of the player's thread: connect, export the object, claim the name, report
    // ready, serve until the loop is quit, then release everything.
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers the calls for an object in the context that is the thread's default when
        // the object is registered. Pushed later, on_call() and on_get() would not be run by the
        // loop below.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        // The message bus flag makes GDBus send the initial Hello, without which the bus would
        // refuse the name request.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
        // The object is exported before the name is claimed, so a client that discovers the name
        // can use the player at once.
        if (bus && node &&
            g_dbus_connection_register_object(bus, "/org/mpris/MediaPlayer2", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr) > 0) {
            // MPRIS clients find players by the name prefix org.mpris.MediaPlayer2, so the part
            // after it is free to choose.
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.mpris.MediaPlayer2.fake", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, nullptr);
            registered_ = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        {
            // Set on failure too: otherwise the constructor would wait forever instead of letting
            // the test fail on registered(). registered_ and loop_ are written before this locked
            // step, which makes them visible to the constructor's thread.
            std::lock_guard guard(lock_);
            ready_flag_ = true;
        }
        ready_.notify_all();
        if (registered_) g_main_loop_run(loop_);
        // Calls that were never answered still own their references. The loop has ended, so no
        // callback can add to the list any more.
        for (const auto& [_, held] : held_) g_object_unref(held);
        if (node) g_dbus_node_info_unref(node);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer user_data) {
        auto* self = static_cast<FakePlayer*>(user_data);
        const std::string name(method);
        {
            std::lock_guard guard(self->lock_);
            // Noted before the silent check, so a test can wait for the arrival of a call that
            // gets no answer.
            self->calls_.push_back(name);
            if (self->silent_) {
                // answer_held() returns the reference.
                self->held_.emplace_back(name, invocation);
                return;
            }
            // GDBus turns away methods that the introspection data does not declare, so anything
            // other than Pause is Play.
            self->status_ = name == "Pause" ? "Paused" : "Playing";
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The new string carries a floating reference, which GDBus takes over. The property's name
    // needs no check, as PlaybackStatus is the only one declared.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer user_data) {
        auto* self = static_cast<FakePlayer*>(user_data);
        std::lock_guard guard(self->lock_);
        return g_variant_new_string(self->status_.c_str());
    }

    // Guards ready_flag_, status_, silent_, calls_ and held_, which the test's thread and the
    // player's thread share.
    mutable std::mutex lock_;
    std::condition_variable ready_;
    bool ready_flag_ = false;
    bool registered_ = false;
    std::string status_;
    bool silent_;
    std::vector<std::string> calls_;
    std::vector<std::pair<std::string, GDBusMethodInvocation*>> held_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

class MprisMediaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With --fork the daemon goes on in the background as no child of this process, so its pid
        // has to be read here for TearDown to end it. The first line is taken as the address, the
        // second as the pid.
        std::FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!out) GTEST_SKIP() << "dbus-daemon cannot be run";
        char line[512];
        if (std::fgets(line, sizeof line, out)) address_ = line;
        if (std::fgets(line, sizeof line, out)) pid_ = std::atoi(line);
        ::pclose(out);
        while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
        if (address_.empty() || pid_ <= 0) GTEST_SKIP() << "no private session bus could be started";
        // Left empty when the variable was not set, so that TearDown removes it instead of leaving
        // it set to an empty value.
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) old_address_ = old;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

        platform::sim::SimOptions options;
        options.realtime_audio = false;
        options.watch_real_files = false;
        platform_ = *platform::sim::make_sim_platform(nullptr, options);
        platform_.system_audio = std::make_shared<platform::linux::LinuxSystemAudio>(
            std::make_shared<platform::linux::PulseClient>(), std::make_shared<platform::linux::SessionBus>());
    }

    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp as well. Without a pid there is no
        // daemon to end, and the environment has not been touched.
        if (pid_ <= 0) return;
        // The service's connection goes before the bus does.
        platform_.system_audio.reset();
        ::kill(pid_, SIGTERM);
        if (old_address_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", old_address_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }

    std::string address_;
    int pid_ = 0;
    std::optional<std::string> old_address_;
    // The simulation with the session bus's media control, which the pause
    // and the resume are handed.
    platform::Platform platform_;
    // Whether this test paused the player; a test that waits for a player
    // that does not answer replaces it with one of a shorter answer limit.
    MediaPause media_;
};

TEST_F(MprisMediaTest, APlayingPlayerIsPausedForTheRecordingAndPlayedAfterIt) {
    FakePlayer player(address_, "Playing", false);
    ASSERT_TRUE(player.registered());
    pause_media_for_recording(media_, platform_, SettingsSnapshot());
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause"}));
    EXPECT_EQ(player.status(), "Paused");
    EXPECT_TRUE(media_.paused_by_us());
    // The first resume uses up the remembered pause, so the second sends nothing: the list below
    // holds a single Play.
    resume_paused_media(media_, platform_);
    resume_paused_media(media_, platform_);
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause", "Play"}));
    EXPECT_EQ(player.status(), "Playing");
}

TEST_F(MprisMediaTest, APausedPlayerIsLeftAlone) {
    FakePlayer player(address_, "Paused", false);
    ASSERT_TRUE(player.registered());
    pause_media_for_recording(media_, platform_, SettingsSnapshot());
    resume_paused_media(media_, platform_);
    // No Pause was sent, hence none was remembered and the resume had nothing to undo.
    EXPECT_TRUE(player.calls().empty());
    EXPECT_EQ(player.status(), "Paused");
}

TEST_F(MprisMediaTest, APlayerThatDoesNotAnswerIsNotWaitedFor) {
    media_ = MediaPause(100ms);
    FakePlayer player(address_, "Playing", true);
    ASSERT_TRUE(player.registered());
    testing::LogCapture logs;
    pause_media_for_recording(media_, platform_, SettingsSnapshot());
    EXPECT_EQ(logs.count(log::Level::Warn,
                         "Media player did not answer the pause within 100 ms; going on without waiting"),
              1u);
    // When the limit runs out it is still open whether the player will pause, so nothing is
    // claimed yet.
    EXPECT_FALSE(media_.paused_by_us());
    ASSERT_TRUE(eventually([&] { return player.calls().size() == 1; }));
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause"}));
    // Answered at last, while the recording still runs: its end resumes it.
    player.answer_held();
    // The late answer reaches media_ on another thread. Resuming before the flag is set would test
    // the other order, in which the recording ends first.
    ASSERT_TRUE(eventually([&] { return media_.paused_by_us(); }));
    resume_paused_media(media_, platform_);
    ASSERT_TRUE(eventually([&] { return player.calls().size() == 2; }));
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause", "Play"}));
}

TEST_F(MprisMediaTest, APauseAnsweredAfterTheRecordingEndedIsUndoneAtOnce) {
    media_ = MediaPause(100ms);
    FakePlayer player(address_, "Playing", true);
    ASSERT_TRUE(player.registered());
    pause_media_for_recording(media_, platform_, SettingsSnapshot());
    ASSERT_TRUE(eventually([&] { return player.calls().size() == 1; }));
    // There is no confirmed pause to undo yet, so no Play goes out here; it follows once the held
    // Pause is answered.
    resume_paused_media(media_, platform_);  // the recording ended before the player answered
    player.answer_held();
    ASSERT_TRUE(eventually([&] { return player.calls().size() == 2; }));
    EXPECT_EQ(player.calls(), (std::vector<std::string>{"Pause", "Play"}));
    // Needs no wait of its own: on_call() notes the call and sets the status under one lock, so
    // whoever sees two calls also sees the result of the second.
    EXPECT_EQ(player.status(), "Playing");
    EXPECT_FALSE(media_.paused_by_us());
}

}  // namespace
}  // namespace brimvale::engine::audio::test
