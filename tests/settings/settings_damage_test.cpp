// settings.json that is no settings file at all (a folder, a pipe, a link to
// a device, a file far too large), damaged while the program runs, or
// holding values its schema forbids.
#include "settings_fixture.hpp"

#include "app/app_handle.hpp"
#include "credentials/credential_store.hpp"
#include "engine/settings/settings_prepare.hpp"
#include "shell/shell.hpp"
#include "data/store_reset_notices.hpp"
#include "support/event_recorder.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace brimvale::testing {
namespace {

using namespace std::chrono_literals;

// The bv:settings_reset notices, sent at once (start-up counts as announced).
class ResetNotices {
public:
    ResetNotices() {
        app::install_shell(shell_.get());
        store_reset_notices::reset_store_reset_notices_for_testing();
        store_reset_notices::announce_pending_store_resets();
        events_.attach(*shell_);
    }
    ~ResetNotices() {
        app::install_shell(nullptr);
        store_reset_notices::reset_store_reset_notices_for_testing();
    }
    std::vector<test::SeenEvent> told() const { return events_.named(store_reset_notices::kSettingsResetEvent); }
    void clear() { events_.clear(); }

private:
    std::unique_ptr<shell::Shell> shell_ = shell::make_sim_shell();
    test::EventRecorder events_;
};

std::vector<fs::path> kept_aside() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data_root())) {
        const auto name = e.path().filename().string();
        if (name.starts_with("settings.corrupt.") && name.ends_with(".bak")) out.push_back(e.path());
    }
    return out;
}

// What start-up does with settings.json, on a thread of its own so that a
// hang fails the test instead of stopping it.
bool prepared_within(std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [] {
        (void)settings_cache::migrate_schema_if_needed();
        settings_cache::merge_missing_defaults();
        settings_cache::reset_values_outside_schema();
        settings_cache::reload_settings_cache();
    });
    if (done.wait_for(limit) == std::future_status::ready) return true;
    // Unblock a reader stuck on a pipe so the thread can end.
    std::thread([] {
        const int fd = ::open(data_paths::settings_path().c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }).join();
    return false;
}

// Before, a pipe or a link to /dev/zero hung start-up, a huge file was read
// whole (and rewritten) and a file that failed to read failed every settings
// call: each is now kept aside unread and start-up goes on with the
// defaults, saying so once.
TEST_F(SettingsTest, StartUpSetsAsideWhatIsNoRegularFileOfBoundedSize) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        fs::file_type kept_as;
    };
    const std::vector<Case> cases = {
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, fs::file_type::directory},
        {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
        // A regular file by its status whose read fails (an I/O error).
        {"a link to /proc/self/mem", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
         fs::file_type::symlink},
        {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, fs::file_type::symlink},
        {"a file larger than the limit",
         [](const fs::path& p) {
             write_raw(p, "{\"language\": \"" + std::string(settings_cache::kSettingsFileLimitBytes, 'a') + "\"}");
         },
         fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_data_root();
        settings_cache::reset_for_testing();
        ResetNotices notices;
        fs::create_directories(settings_file().parent_path());
        c.make(settings_file());

        ASSERT_TRUE(prepared_within(20s));
        EXPECT_EQ(read_settings(), bundled_defaults());
        EXPECT_EQ(settings_cache::get_str("insert_method", ""), "clipboard");
        const auto kept = kept_aside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), c.kept_as);
        const auto told = notices.told();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].payload.value("backup", ""), kept[0].string());
    }
}

// Damage while running, seen by the file watcher's reload and by a command's
// read: the settings in force are written back, the damaged file is kept,
// and the interface is told once for each damage.
TEST_F(SettingsTest, DamageWhileRunningWritesTheSettingsInForceBack) {
    write_settings(R"({"language": "en", "theme": "light"})");
    settings_cache::reload_settings_cache();
    ResetNotices notices;
    const Json good{{"language", "en"}, {"theme", "light"}};

    write_settings("{\"language\": ");
    settings_cache::reload_settings_cache();
    EXPECT_EQ(read_settings(), good);
    ASSERT_EQ(notices.told().size(), 1u);
    settings_cache::reload_settings_cache();
    EXPECT_EQ(notices.told().size(), 1u) << "the repaired file is no new damage";

    fs::remove(settings_file());
    fs::create_directories(settings_file());
    auto text = settings_cache::read_settings_json_locked();
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(Json::parse(*text), good);
    EXPECT_EQ(read_settings(), good);
    EXPECT_EQ(notices.told().size(), 2u);
    EXPECT_EQ(kept_aside().size(), 2u);
}

// A program that writes settings.json in place is seen half way through; its
// finished file is taken as it is, nothing is set aside.
TEST_F(SettingsTest, AFileFinishedShortlyAfterItWasSeenHalfWrittenIsTaken) {
    write_settings(R"({"language": "en"})");
    settings_cache::reload_settings_cache();
    ResetNotices notices;
    write_settings(R"({"language": )");
    std::thread finisher([] {
        std::this_thread::sleep_for(50ms);
        write_settings(R"({"language": "de"})");
    });
    settings_cache::reload_settings_cache();
    finisher.join();
    EXPECT_EQ(settings_cache::get_str("language", ""), "de");
    EXPECT_EQ(read_settings(), (Json{{"language", "de"}}));
    EXPECT_TRUE(kept_aside().empty());
    EXPECT_TRUE(notices.told().empty());
}

TEST_F(SettingsTest, SettingsLargerThanTheReadLimitAreNeverWritten) {
    write_settings(R"({"language": "en"})");
    const Json huge{{"custom_words", std::string(settings_cache::kSettingsFileLimitBytes, 'w')}};
    auto written = settings_cache::write_settings_atomic(settings_file(), huge, true);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().display(), ::testing::HasSubstr("more than the 2048 KB a settings file may hold"));
    EXPECT_EQ(read_settings(), (Json{{"language", "en"}}));
}

// Wrong types and out-of-range values were kept and served. Each is reset to
// its default, a key without a default is dropped, everything else stays,
// and the keys are listed once.
TEST_F(SettingsTest, StoredValuesOutsideTheSchemaAreResetAndListedOnce) {
    Json file = bundled_defaults();
    file["theme"] = 42;
    file["window_opacity"] = 1000;
    file["service"] = 7;
    file["llm_temperature"] = "hot";
    file["hotkey_combination"] = Json::array({"ctrl", 5});
    file["custom_models"] = "not a list";  // no default: removed
    file["language"] = "en";               // valid and not the default: kept
    file["my_own_key"] = 42;               // unknown to the schema: kept
    write_settings(file.dump());
    ResetNotices notices;

    settings_cache::reset_values_outside_schema();

    const Json defaults = bundled_defaults();
    const Json after = read_settings();
    for (const char* key : {"theme", "window_opacity", "service", "llm_temperature", "hotkey_combination"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(after[key], defaults[key]);
    }
    EXPECT_FALSE(after.contains("custom_models"));
    EXPECT_EQ(after["language"], "en");
    EXPECT_EQ(after["my_own_key"], 42);
    EXPECT_EQ(settings_cache::get_str("theme", ""), defaults["theme"]);
    const auto told = notices.told();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].payload["keys"], Json::array({"custom_models", "hotkey_combination", "llm_temperature", "service",
                                                    "theme", "window_opacity"}));

    const auto stamp = settings_cache::last_own_settings_write_ms();
    settings_cache::reset_values_outside_schema();
    EXPECT_EQ(settings_cache::last_own_settings_write_ms(), stamp) << "a clean file is not rewritten";
    EXPECT_EQ(notices.told().size(), 1u);
}

TEST_F(SettingsTest, TheDefaultsPassTheStartUpSchemaCheckUntouched) {
    ASSERT_TRUE(settings_cache::migrate_schema_if_needed());
    settings_cache::merge_missing_defaults();
    ResetNotices notices;
    settings_cache::reset_values_outside_schema();
    EXPECT_EQ(read_settings(), bundled_defaults());
    EXPECT_TRUE(notices.told().empty());
}

}  // namespace
}  // namespace brimvale::testing
