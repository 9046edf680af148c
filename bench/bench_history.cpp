// History database with 100,000 entries: a full-text search (best match first,
// as the history page's search asks it) and the first page of the list (the
// newest 50 entries plus the total), each read through history_db() with all 14
// entry columns. Targets: search <= 5 ms, first page <= 2 ms (median).
// Also times adding one entry (row plus running statistics) to the full table,
// the search and list commands themselves, and the Markdown export of the
// whole table with the growth of the process's peak resident memory during
// it (aim: at most 16 MiB).
#include "engine/history/history_add.hpp"
#include "engine/history/history_clock.hpp"
#include "engine/history/history_commands.hpp"
#include "engine/history/history_db.hpp"
#include "engine/history/history_export.hpp"
#include "engine/history/history_search.hpp"
#include "../tests/support/history_fakes.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace hist = brimvale::engine::history;

constexpr int kEntries = 100'000;
constexpr int kPageSize = 50;          // the list's default page
constexpr int kVocabulary = 5'000;     // distinct words, drawn with Zipf weights
constexpr int kRepetitions = 15;

constexpr std::string_view kEntryColumns =
    "t.id, t.timestamp, t.text, t.language, t.duration_secs, t.model_id, t.service, t.audio_path, t.is_starred, "
    "t.segments, t.raw_text, t.llm_mode, t.llm_provider, t.llm_model";

// Word of vocabulary rank r (0 = most frequent): short common words first,
// then synthetic longer ones, so prefixes stay distinct.
std::string word(int r) {
    static const std::vector<std::string> common = {
        "the", "and", "to", "of", "a", "in", "that", "is", "for", "it", "with", "as", "was", "on", "be",
        "meeting", "please", "send", "report", "tomorrow", "client", "budget", "draft", "review", "call",
        "project", "update", "schedule", "team", "email", "invoice", "deadline", "notes", "summary", "agenda"};
    if (r < static_cast<int>(common.size())) return common[static_cast<std::size_t>(r)];
    std::string w = "w";
    for (int x = r; x > 0; x /= 26) w += static_cast<char>('a' + x % 26);
    return w + "x";
}

struct Fixture {
    fs::path dir;
    Fixture() {
        std::string templ = (fs::temp_directory_path() / "bv-history-bench-XXXXXX").string();
        if (!mkdtemp(templ.data())) std::abort();
        dir = templ;
        if (!hist::init_history_db(hist::history_db(), hist::HistoryDbInit{dir / "history.db", {}})) std::abort();

        std::mt19937 rng(42);
        std::vector<double> weights(kVocabulary);
        for (int r = 0; r < kVocabulary; ++r) weights[static_cast<std::size_t>(r)] = 1.0 / (r + 1);
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<int> length(5, 40);
        const auto base = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} - std::chrono::hours{3};
        const auto zone = hist::fixed_local_clock(base, std::chrono::hours{3});

        auto held = hist::lock_history_db();
        auto& db = *held.connection();
        if (!db.exec("BEGIN")) std::abort();
        auto insert = db.prepare(
            "INSERT INTO transcriptions (timestamp, text, language, duration_secs, model_id, service, audio_path, "
            "is_starred, segments) VALUES (?1, ?2, 'en', ?3, ?4, 'whisper-cpp', NULL, ?5, ?6)");
        if (!insert) std::abort();
        for (int i = 0; i < kEntries; ++i) {
            std::string text;
            const int n = length(rng);
            for (int k = 0; k < n; ++k) text += (k ? " " : "") + word(pick(rng));
            // One entry every 5 minutes from 2025-01-01: about a year, ids in time order.
            const auto at = base + std::chrono::minutes(5 * i);
            const std::string stamp = hist::local_timestamp(zone, at);
            insert->reset();
            if (!insert->bind_all(stamp, text, 0.4 * n, i % 3 ? "ggml-base" : "parakeet-tdt",
                                  std::int64_t{i % 97 == 0}, R"([{"start":0,"end":1,"text":"x"}])")) {
                std::abort();
            }
            if (!insert->run()) std::abort();
        }
        if (!db.exec("COMMIT")) std::abort();
    }
    ~Fixture() {
        (void)hist::take_history_db();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Reads every column of every row, as the entry reader does, and checks a
// recording's existence where a row has one.
int read_entries(hist::Statement& q) {
    int rows = 0;
    for (auto row = q.step(); row && *row; row = q.step()) {
        benchmark::DoNotOptimize(q.column_int64(0));
        for (int c : {1, 2, 3, 5, 6}) benchmark::DoNotOptimize(q.column_text(c));
        benchmark::DoNotOptimize(q.column_double(4));
        if (auto audio = q.column_optional_text(7)) benchmark::DoNotOptimize(fs::exists(*audio));
        benchmark::DoNotOptimize(q.column_int64(8));
        for (int c : {9, 10, 11, 12, 13}) benchmark::DoNotOptimize(q.column_optional_text(c));
        ++rows;
    }
    return rows;
}

// The search as a join sorted afterwards: SQLite reads every matching row of
// `transcriptions` before it can keep the best 50.
const std::string kJoinThenRank = "SELECT " + std::string(kEntryColumns) +
                                  " FROM transcriptions_fts f JOIN transcriptions t ON t.id = f.rowid "
                                  "WHERE f.text MATCH ?1 ORDER BY f.rank, t.id DESC LIMIT ?2";
// The same answer, in the same order, ranked inside the index first so that
// only the rows returned are read from `transcriptions`.
const std::string kRankThenJoin =
    "SELECT " + std::string(kEntryColumns) +
    " FROM (SELECT rowid, rank FROM transcriptions_fts WHERE transcriptions_fts MATCH ?1"
    " ORDER BY rank, rowid DESC LIMIT ?2) f JOIN transcriptions t ON t.id = f.rowid ORDER BY f.rank, t.id DESC";

void search(benchmark::State& state, const std::string& expression, const std::string& sql = kJoinThenRank) {
    fixture();
    int found = 0;
    for (auto _ : state) {
        auto held = hist::lock_history_db();
        auto q = held.connection()->prepare(sql);
        if (!q || !q->bind_all(expression, std::int64_t{kPageSize})) std::abort();
        found = read_entries(*q);
    }
    auto held = hist::lock_history_db();
    auto count = held.connection()->prepare("SELECT COUNT(*) FROM transcriptions_fts WHERE transcriptions_fts MATCH ?1");
    if (count && count->bind(1, expression) && *count->step()) {
        state.counters["matching_rows"] = static_cast<double>(count->column_int64(0));
    }
    state.counters["returned"] = found;
}

void BM_SearchRareWord(benchmark::State& state) { search(state, word(3000) + "*"); }
void BM_SearchMidWord(benchmark::State& state) { search(state, word(150) + "*"); }
void BM_SearchCommonWord(benchmark::State& state) { search(state, "meeting*"); }
void BM_SearchTwoWords(benchmark::State& state) { search(state, "client* budget*"); }
void BM_SearchCommonWordRankedFirst(benchmark::State& state) { search(state, "meeting*", kRankThenJoin); }
void BM_SearchMidWordRankedFirst(benchmark::State& state) { search(state, word(150) + "*", kRankThenJoin); }

void BM_FirstPageWithTotal(benchmark::State& state) {
    fixture();
    const std::string sql = "SELECT " + std::string(kEntryColumns) +
                            " FROM transcriptions t WHERE 1=1 ORDER BY id DESC LIMIT ?1";
    for (auto _ : state) {
        {
            auto held = hist::lock_history_db();
            auto q = held.connection()->prepare(sql);
            if (!q || !q->bind(1, std::int64_t{kPageSize})) std::abort();
            benchmark::DoNotOptimize(read_entries(*q));
        }
        // The total comes from a second hold, as the list command takes it.
        auto held = hist::lock_history_db();
        auto total = held.connection()->prepare("SELECT COUNT(*) FROM transcriptions");
        if (!total || !*total->step()) std::abort();
        benchmark::DoNotOptimize(total->column_int64(0));
    }
}

void BM_FirstPageOnly(benchmark::State& state) {
    fixture();
    const std::string sql = "SELECT " + std::string(kEntryColumns) +
                            " FROM transcriptions t WHERE 1=1 ORDER BY id DESC LIMIT ?1";
    for (auto _ : state) {
        auto held = hist::lock_history_db();
        auto q = held.connection()->prepare(sql);
        if (!q || !q->bind(1, std::int64_t{kPageSize})) std::abort();
        benchmark::DoNotOptimize(read_entries(*q));
    }
}

// The search command as the interface calls it: words to prefix terms,
// ranked query, every entry read with its recording check, JSON answer.
void search_command(benchmark::State& state, const std::string& query) {
    fixture();
    const nlohmann::json params = {{"query", query}};
    std::size_t found = 0;
    for (auto _ : state) {
        auto answer = hist::search_history(hist::history_db(), params);
        if (!answer) std::abort();
        found = (*answer)["entries"].size();
    }
    state.counters["returned"] = static_cast<double>(found);
}

void BM_SearchCommandCommonWord(benchmark::State& state) { search_command(state, "Meeting"); }
void BM_SearchCommandRareWord(benchmark::State& state) { search_command(state, word(3000)); }

void BM_GetHistoryFirstPageCommand(benchmark::State& state) {
    fixture();
    for (auto _ : state) {
        auto answer = hist::get_history(hist::history_db(), nlohmann::json::object());
        if (!answer) std::abort();
        benchmark::DoNotOptimize(answer->size());
    }
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExportMarkdown(benchmark::State& state) {
    fixture();
    const fs::path out = fixture().dir / "export.md";
    const nlohmann::json params = {{"path", out.string()}, {"format", "md"}};
    double growth_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        reset_peak_rss();
        const long before = status_kib("VmRSS");
        state.ResumeTiming();
        auto answer = hist::export_history(hist::history_db(), params);
        state.PauseTiming();
        if (!answer || (*answer)["count"] != kEntries) std::abort();
        growth_mib = std::max(growth_mib, (status_kib("VmHWM") - before) / 1024.0);
        state.ResumeTiming();
    }
    state.counters["file_mb"] = static_cast<double>(fs::file_size(out)) / 1e6;
    state.counters["peak_rss_growth_mib"] = growth_mib;
}

void BM_AddEntry(benchmark::State& state) {
    fixture();
    const hist::NewHistoryEntry entry{.text = "please send the draft budget to the client before the meeting",
                                      .language = "en",
                                      .duration_secs = 4.2,
                                      .model_id = "ggml-base",
                                      .service = "whisper-cpp"};
    for (auto _ : state) {
        auto stored = hist::insert_history_entry(hist::history_db(), entry);
        if (!stored) std::abort();
        benchmark::DoNotOptimize(stored->id);
    }
}

#define HISTORY_BENCH(fn) \
    BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)

HISTORY_BENCH(BM_SearchRareWord);
HISTORY_BENCH(BM_SearchMidWord);
HISTORY_BENCH(BM_SearchCommonWord);
HISTORY_BENCH(BM_SearchTwoWords);
HISTORY_BENCH(BM_SearchMidWordRankedFirst);
HISTORY_BENCH(BM_SearchCommonWordRankedFirst);
HISTORY_BENCH(BM_FirstPageWithTotal);
HISTORY_BENCH(BM_FirstPageOnly);
HISTORY_BENCH(BM_SearchCommandCommonWord);
HISTORY_BENCH(BM_SearchCommandRareWord);
HISTORY_BENCH(BM_GetHistoryFirstPageCommand);
BENCHMARK(BM_ExportMarkdown)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
HISTORY_BENCH(BM_AddEntry);

}  // namespace
