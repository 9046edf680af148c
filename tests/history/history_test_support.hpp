#pragma once
// Shared pieces of the history tests: a scratch folder, a clock the test sets,
// a capture of log lines, and a fixture with an open, migrated history.db in
// the process's history_db().

#include "engine/models/local_llm_catalog.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/history/history_db.hpp"
#include "log/log.hpp"
#include "log/log_backend.hpp"
#include "support/history_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::history::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "bv-history-XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The instant that reads y-m-d h:mi:s local time in a zone `offset` east of UTC.
inline TimePoint local_instant(int y, unsigned m, unsigned d, int h, int mi, int s, seconds offset) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + std::chrono::seconds{s} - offset;
}

// A clock the test moves by hand, in a zone with a fixed offset.
class TestClock {
public:
    explicit TestClock(TimePoint now, seconds offset = hours{3}) : now_(now), offset_(offset) {}
    void set(TimePoint now) { now_ = now; }
    void advance(nanoseconds by) { now_ += by; }
    TimePoint now() const { return now_; }
    LocalClock clock() const {
        return LocalClock{[this] { return now_; }, [this](TimePoint) { return offset_; }};
    }
    // The stamp of `instant` as insert_history_entry would store it.
    std::string stamp(TimePoint instant) const { return local_timestamp(clock(), instant); }

private:
    TimePoint now_;
    seconds offset_;
};

// Collects every log line written while it lives (all levels), as
// "[<target>] <message>". Installs itself as the process's log backend; when
// it ends, the capture that was active before it (if any) takes over again.
class LogCapture {
public:
    struct Line {
        log::Level level;
        std::string text;
    };

    LogCapture() : backend_(std::make_shared<Backend>()) {
        active().push_back(backend_);
        log::install_backend(backend_);
    }
    ~LogCapture() {
        std::erase(active(), backend_);
        log::install_backend(active().empty() ? nullptr : active().back());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard lock(backend_->guard);
        return backend_->lines;
    }
    // True when a line at `level` contains `fragment`.
    bool has(log::Level level, const std::string& fragment) const {
        for (const auto& line : lines()) {
            if (line.level == level && line.text.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(log::Level level) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.level == level;
        return n;
    }
    std::string dump() const {
        std::string all;
        for (const auto& line : lines()) all += line.text + "\n";
        return all;
    }

private:
    struct Backend : log::Backend {
        mutable std::mutex guard;
        std::vector<Line> lines;
        bool enabled(log::Level) const override { return true; }
        void write(log::Level level, std::string_view target, std::string_view message) override {
            std::lock_guard lock(guard);
            lines.push_back({level, "[" + std::string(target) + "] " + std::string(message)});
        }
    };

    static std::vector<std::shared_ptr<Backend>>& active() {
        static std::vector<std::shared_ptr<Backend>> captures;
        return captures;
    }

    std::shared_ptr<Backend> backend_;
};

// A migrated history.db at <tmp>/data/history.db, installed in history_db() for
// the test and taken out again afterwards. The clock reads 2026-01-15 10:30
// local time at +03:00 unless a test moves it.
class HistoryDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_dir = tmp.path() / "data";
        recordings_dir = data_dir / "recordings";
        fs::create_directories(recordings_dir);
        db_path = data_dir / "history.db";
        auto opened = init_history_db(
            history_db(), HistoryDbInit{db_path, {}, engine::models::local_llm_catalog_ids()}, clock.clock());
        ASSERT_TRUE(opened) << opened.error();
    }
    void TearDown() override { (void)take_history_db(); }

    // Drops the database and starts again with a new, empty one.
    void start_fresh() {
        (void)take_history_db();
        fs::remove_all(data_dir);
        SetUp();
    }

    // Runs SQL on the installed connection; fails the test on error.
    void exec(const std::string& sql) {
        auto held = lock_history_db();
        ASSERT_TRUE(held);
        auto done = held.connection()->exec(sql);
        ASSERT_TRUE(done) << done.error() << "\n" << sql;
    }
    std::int64_t query_int(const std::string& sql) {
        auto held = lock_history_db();
        auto q = held.connection()->prepare(sql);
        EXPECT_TRUE(q) << (q ? "" : q.error());
        if (!q) return -1;
        auto row = q->step();
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? q->column_int64(0) : -1;
    }
    double query_real(const std::string& sql) {
        auto held = lock_history_db();
        auto q = held.connection()->prepare(sql);
        if (!q) return -1;
        auto row = q->step();
        return row && *row ? q->column_double(0) : -1;
    }
    std::string query_text(const std::string& sql) {
        auto held = lock_history_db();
        auto q = held.connection()->prepare(sql);
        EXPECT_TRUE(q) << (q ? "" : q.error());
        if (!q) return "<error>";
        auto row = q->step();
        return row && *row ? q->column_text(0) : "<no row>";
    }

    // Stores a row directly, with a chosen stamp; answers its id.
    std::int64_t add_row(const std::string& timestamp, const std::string& text, double duration = 1.0,
                         const std::string& model_id = "", std::optional<std::string> audio_path = std::nullopt,
                         bool starred = false) {
        auto held = lock_history_db();
        auto st = held.connection()->prepare(
            "INSERT INTO transcriptions (timestamp, text, duration_secs, model_id, audio_path, is_starred) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind_all(timestamp, text, duration, model_id, audio_path, std::int64_t{starred ? 1 : 0}));
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return held.connection()->last_insert_rowid();
    }

    // A file in the recordings folder (or anywhere, given a full path).
    fs::path make_file(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fputs("RIFF", f);
            std::fclose(f);
        }
        return path;
    }

    TempDir tmp;
    TestClock clock{local_instant(2026, 1, 15, 10, 30, 0, hours{3})};
    fs::path data_dir;
    fs::path recordings_dir;
    fs::path db_path;
};

}  // namespace brimvale::engine::history::testing
