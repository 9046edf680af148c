#include "platform/sim/sim_file_watcher.hpp"
#include "settings_fixture.hpp"
#include "settings/settings_watcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

namespace brimvale::testing {
namespace {

using platform::FileChangeKind;
using settings_watcher::should_reload;

TEST(SettingsWatcherDecision, OnlyTheEndOfAnOutsideSaveReloads) {
    constexpr std::uint64_t own = 1'000'000;
    struct Case {
        FileChangeKind kind;
        bool exists;
        std::optional<std::uint64_t> now;
        bool reload;
    };
    const std::vector<Case> cases = {
        {FileChangeKind::Written, true, own + 1500, true},
        {FileChangeKind::Written, true, own + 1499, false},
        // The creation and the writes of a save come before its end.
        {FileChangeKind::Created, true, own + 5000, false},
        {FileChangeKind::Modified, true, own + 5000, false},
        {FileChangeKind::Renamed, true, own + 5000, true},
        {FileChangeKind::Renamed, false, own + 5000, false},  // moved away: a removal
        {FileChangeKind::Removed, false, own + 5000, false},
        {FileChangeKind::Other, true, own + 5000, false},
        {FileChangeKind::Written, true, own - 10, false},   // clock behind the stamp counts as 0
        {FileChangeKind::Written, true, std::nullopt, false},  // clock before the epoch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " exists=" << c.exists);
        EXPECT_EQ(should_reload(c.kind, c.exists, c.now, own), c.reload);
    }
}

// The watcher on the real file (inotify), with a clock the test moves.
class SettingsWatcherTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        write_settings(R"({"insert_method": "clipboard"})");
        settings_cache::reload_settings_cache();
    }
    void TearDown() override {
        running.reset();
        SettingsTest::TearDown();
    }

    void start() {
        settings_watcher::WatcherHooks hooks;
        hooks.now_ms = [this]() -> std::optional<std::uint64_t> {
            const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            return static_cast<std::uint64_t>(real) + offset_ms.load();
        };
        hooks.emit_changed = [this] { bump(emitted); };
        hooks.on_handled = [this](std::optional<FileChangeKind> kind) {
            if (kind == FileChangeKind::Other) bump(markers);
            bump(handled);
        };
        running = settings_watcher::start_settings_watcher(settings_file(), watcher, hooks);
        ASSERT_NE(running, nullptr);
    }

    void bump(std::atomic<int>& counter) {
        {
            std::lock_guard lock(mutex);
            ++counter;
        }
        cv.notify_all();
    }

    // Waits for a notification that the file system delivers on its own
    // thread; the bound only keeps a broken build from hanging.
    bool wait_until(const std::atomic<int>& counter, int at_least) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return counter.load() >= at_least; });
    }

    // Waits until a reload announced to the interface shows `value`: an
    // editor's save may arrive as several notifications (truncate, write).
    bool wait_for_insert_method(const std::string& value) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10),
                           [&] { return settings_cache::get_str("insert_method", "") == value; });
    }

    // Moves the watcher's clock past the own-write window.
    void advance_past_own_window() { offset_ms += settings_watcher::kOwnWriteWindowMs + 1; }

    platform::sim::SimFileWatcher watcher{true};
    std::unique_ptr<settings_watcher::SettingsWatcher> running;
    std::atomic<std::uint64_t> offset_ms{0};
    std::atomic<int> handled{0};
    std::atomic<int> markers{0};  // metadata changes handled
    std::atomic<int> emitted{0};
    std::mutex mutex;
    std::condition_variable cv;
};

TEST_F(SettingsWatcherTest, OwnAtomicWriteIsIgnoredAndAnOutsideEditReloads) {
    start();
    ASSERT_TRUE(settings_cache::write_settings_atomic(settings_file(), Json{{"insert_method", "keyboard"}}, true));
    // The atomic write replaces the file with one rename: one notification.
    ASSERT_TRUE(wait_until(handled, 1));
    EXPECT_EQ(emitted.load(), 0);

    advance_past_own_window();
    write_settings(R"({"insert_method": "unicode"})");
    EXPECT_TRUE(wait_for_insert_method("unicode"));
    // The interface is told after the cache has taken the new file.
    EXPECT_TRUE(wait_until(emitted, 1));
}

TEST_F(SettingsWatcherTest, OutsideReplacementByRenameReloads) {
    start();
    advance_past_own_window();
    const fs::path temp = data_root() / "editor-save.tmp";
    write_raw(temp, R"({"insert_method": "keyboard"})");
    fs::rename(temp, settings_file());
    ASSERT_TRUE(wait_until(emitted, 1));
    EXPECT_EQ(settings_cache::get_str("insert_method", ""), "keyboard");
}

TEST_F(SettingsWatcherTest, EachOutsideSaveReloadsAndTellsOnce) {
    LogCapture log;
    start();
    advance_past_own_window();
    const fs::path temp = data_root() / "settings.json.tmp";
    const fs::path backup = data_root() / "settings.json~";
    struct Case {
        const char* how;
        std::function<void(const std::string&)> save;
    };
    const Case cases[] = {
        // Truncated, written in two pieces, closed.
        {"in place", [](const std::string& text) {
             std::ofstream out(settings_file(), std::ios::trunc);
             out << text.substr(0, 5) << std::flush;
             out << text.substr(5);
         }},
        {"write then rename", [&](const std::string& text) {
             write_raw(temp, text);
             fs::rename(temp, settings_file());
         }},
        // The old file moved aside as a backup, a new one written.
        {"backup then new file", [&](const std::string& text) {
             fs::rename(settings_file(), backup);
             write_raw(settings_file(), text);
         }},
    };
    int saves = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string value = std::string("method-") + std::to_string(saves);
        c.save(R"({"insert_method": ")" + value + R"("})");
        ++saves;
        // A change of the file's mode after the save is handled after every
        // notification of the save, and reloads nothing itself.
        const int before = markers.load();
        fs::permissions(settings_file(), saves % 2 ? fs::perms::owner_read | fs::perms::owner_write
                                                   : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        ASSERT_TRUE(wait_until(markers, before + 1));
        EXPECT_EQ(emitted.load(), saves);
        EXPECT_EQ(settings_cache::get_str("insert_method", ""), value);
    }
    EXPECT_EQ(log.count(log::Level::Info, "settings.json changed externally — reloading cache"),
              static_cast<std::size_t>(saves));
}

TEST_F(SettingsWatcherTest, OutsideDeletionNeitherReloadsNorTells) {
    LogCapture log;
    start();
    advance_past_own_window();
    fs::remove(settings_file());
    ASSERT_TRUE(wait_until(handled, 1));
    EXPECT_EQ(emitted.load(), 0);
    EXPECT_TRUE(log.containing("changed externally").empty());
    EXPECT_EQ(settings_cache::get_str("insert_method", ""), "clipboard");
}

TEST_F(SettingsWatcherTest, WatchErrorsAreLoggedAndTheWatchGoesOn) {
    LogCapture log;
    start();
    watcher.inject(settings_file(), platform::fail("queue overflowed"));
    EXPECT_EQ(log.count(log::Level::Warn, "settings watcher error: queue overflowed"), 1u);
    advance_past_own_window();
    platform::FileChange change{FileChangeKind::Written, {settings_file()}};
    watcher.inject(settings_file(), change);
    EXPECT_EQ(emitted.load(), 1);
    EXPECT_EQ(log.count(log::Level::Info, "settings.json changed externally — reloading cache"), 1u);
}

TEST_F(SettingsWatcherTest, AWatchThatCannotBeSetUpIsReportedOnce) {
    LogCapture log;
    watcher.fail_next_watch("no inotify instances left");
    EXPECT_EQ(settings_watcher::start_settings_watcher(settings_file(), watcher), nullptr);
    EXPECT_EQ(log.count(log::Level::Warn, "settings watcher: failed to watch " + settings_file().string() +
                                              ": no inotify instances left"),
              1u);
}

}  // namespace
}  // namespace brimvale::testing
