#pragma once
// A history.db with entries whose every column the test chooses, and the
// display texts of command errors, for the tests of the history commands.

#include "errors/app_error.hpp"
#include "history_test_support.hpp"
#include "support/history_fakes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brimvale::engine::history::testing {

using Json = nlohmann::json;

struct EntrySeed {
    std::string timestamp = "2026-01-15T10:30:00.000+03:00";
    std::string text = "entry";
    std::string language;
    double duration_secs = 1.0;
    std::string model_id;
    std::string service;
    std::optional<std::string> audio_path;
    bool starred = false;
    std::optional<std::string> segments;
    std::optional<std::string> raw_text;
    std::optional<std::string> llm_mode;
    std::optional<std::string> llm_provider;
    std::optional<std::string> llm_model;
};

class HistoryEntriesTest : public HistoryDbTest {
protected:
    std::int64_t add(const EntrySeed& e) {
        auto held = lock_history_db();
        auto st = held.connection()->prepare(
            "INSERT INTO transcriptions (timestamp, text, language, duration_secs, model_id, service, audio_path, "
            "is_starred, segments, raw_text, llm_mode, llm_provider, llm_model) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        EXPECT_TRUE(st) << st.error();
        EXPECT_TRUE(st->bind_all(e.timestamp, e.text, e.language, e.duration_secs, e.model_id, e.service,
                                 e.audio_path, std::int64_t{e.starred ? 1 : 0}, e.segments, e.raw_text, e.llm_mode,
                                 e.llm_provider, e.llm_model));
        auto ran = st->run();
        EXPECT_TRUE(ran) << (ran ? "" : ran.error());
        return held.connection()->last_insert_rowid();
    }
    // Entries with the given texts, oldest first; answers their ids.
    std::vector<std::int64_t> add_texts(const std::vector<std::string>& texts) {
        std::vector<std::int64_t> ids;
        for (const auto& text : texts) ids.push_back(add({.text = text}));
        return ids;
    }

    // The ids of a JSON array of entries, in order.
    static std::vector<std::int64_t> ids_of(const Json& entries) {
        std::vector<std::int64_t> ids;
        for (const auto& e : entries) ids.push_back(e.at("id").get<std::int64_t>());
        return ids;
    }

    // The display text of a failed answer ("" for a success).
    template <typename T>
    static std::string error_text(const AppResult<T>& result) {
        return result ? std::string() : result.error().display();
    }
};

}  // namespace brimvale::engine::history::testing
