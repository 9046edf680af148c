// The device calibration store: seeding, the minimum span, the merge of a
// finished recording, and calibration.json as written and read.
#include "audio_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brimvale::engine::audio::test {
namespace {

using testing::LogCapture;

// Follows a device's noise floor and speech ceiling through their life on disk: records are
// written to calibration.json, seeding loads them into the level meter, and merging blends a
// finished session into them and saves the result. Access goes through a CalibrationCache, which
// reads the file once, so a test that changes the file also needs a new cache. The case tables
// carry the worked figures for clamping, widening and averaging.
constexpr std::uint64_t kDayMs = 86'400'000;

// Wall-clock milliseconds since the epoch, the unit of last_updated_ms. The seeding and merge
// calls take no clock, so the fixture's simulated one has no influence on them.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string read_file() {
    // Binary mode keeps line ends as they are, since the text is compared byte for byte with the
    // serializer's output. A file that cannot be opened reads as an empty string.
    std::ifstream in(calibration_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CalibrationTest : public AudioFixture {
protected:
    // Writes calibration.json and gives the services a fresh cache, which
    // reads it at its first use.
    void write_file(const std::string& text) {
        std::filesystem::create_directories(calibration_path().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the new cache can read the file.
        std::ofstream(calibration_path(), std::ios::binary | std::ios::trunc) << text;
        services_.calibration = std::make_shared<CalibrationCache>();
    }
    void write_store(const CalibrationStore& store) { write_file(serialize_calibration_store(store)); }

    // Looks the cache up on each call; a reference kept across write_file would refer to the cache
    // that was replaced.
    CalibrationCache& cache() { return *services_.calibration; }
    // The figures a seeding sets.
    LevelMeterState levels_;
};

TEST_F(CalibrationTest, MinimumSpanWidensAroundTheMiddleWithinTheRanges) {
    struct Case {
        float floor, ceiling, want_floor, want_ceiling;
    };
    // Spans under 15 dB grow to 15 around their middle: -35/-28 has its middle at -31.5 and
    // becomes -39/-24. The floor is then held within -60..-25 and the ceiling within -30..-3, so
    // -62/-58 would give -67.5/-52.5 and ends as -60/-30. A span that is already wide enough skips
    // the clamping too.
    const std::vector<Case> cases = {
        {-35, -28, -39, -24},     // span 7: mid -31.5
        {-30, -20, -32.5, -17.5},
        {-62, -58, -60, -30},     // mid -60: both clamps widen further
        {-7, -3, -25, -3},        // mid -5
        {-70, 0, -70, 0},         // span already wide: unchanged, not clamped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.floor << " / " << c.ceiling);
        auto [f, cl] = ensure_min_calibration_span(c.floor, c.ceiling);
        EXPECT_FLOAT_EQ(f, c.want_floor);
        EXPECT_FLOAT_EQ(cl, c.want_ceiling);
    }
}

TEST_F(CalibrationTest, SeedWithoutRecordUsesDefaults) {
    LogCapture logs;
    // A value other than the default, so that finding -50 afterwards proves the seeding wrote it.
    levels_.set_noise_floor_db(-33);
    EXPECT_FALSE(seed_levels_from_calibration(cache(), levels_, "Mic"));
    EXPECT_FLOAT_EQ(levels_.noise_floor_db(), -50);
    EXPECT_FLOAT_EQ(levels_.speech_ceiling_db(), -12);
    EXPECT_EQ(logs.count(log::Level::Debug, "No calibration for 'Mic', using defaults"), 1u);
}

TEST_F(CalibrationTest, SeedClampsWidensAndResetsAStaleCeiling) {
    struct Case {
        const char* name;
        DeviceCalibration record;
        float floor, ceiling;
        const char* log_line;
    };
    const std::uint64_t now = now_ms();
    // Unlike the bare span function, seeding clamps wide records too: -70/0 becomes -60/-3. At 8
    // days old only the ceiling falls back to -12, while the floor of -45 stays. A timestamp ahead
    // of the clock counts as fresh; a plain unsigned subtraction would wrap round to an enormous
    // age.
    const std::vector<Case> cases = {
        {"narrow", {-35, -28, 7, now}, -39, -24, "Calibration loaded for 'narrow': gate=-39.0dB, ceiling=-24.0dB (samples=7)"},
        {"wide", {-70, 0, 9, now}, -60, -3, "Calibration loaded for 'wide': gate=-60.0dB, ceiling=-3.0dB (samples=9)"},
        {"stale", {-45, -20, 3, now - 8 * kDayMs}, -45, -12, "Calibration for 'stale' is stale (8.0 days old), resetting ceiling to default"},
        {"future", {-45, -20, 3, now + kDayMs}, -45, -20, "Calibration loaded for 'future': gate=-45.0dB, ceiling=-20.0dB (samples=3)"},
    };
    CalibrationStore store;
    for (const auto& c : cases) store.devices[c.name] = c.record;
    write_store(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // All cases seed the same levels_, so each call has to overwrite both figures left by the
        // one before.
        EXPECT_TRUE(seed_levels_from_calibration(cache(), levels_, c.name));
        EXPECT_FLOAT_EQ(levels_.noise_floor_db(), c.floor);
        EXPECT_FLOAT_EQ(levels_.speech_ceiling_db(), c.ceiling);
        EXPECT_EQ(logs.containing(c.log_line).size(), 1u);
    }
    // A stale record keeps its stored ceiling.
    EXPECT_FLOAT_EQ(cache().find("stale")->speech_ceiling_db, -20);
}

TEST_F(CalibrationTest, MergeFollowsTheSessionWithTheRightRate) {
    struct Case {
        const char* name;
        std::optional<DeviceCalibration> old;
        SessionLevels session;
        float floor, ceiling;
        std::uint64_t total;
        const char* ema_line;  // nullptr: no EMA (first merge)
    };
    // The floor moves by 0.3 of the difference: -50 towards -40 gives -47. The session's ceiling
    // is its last figure plus 3 dB, -20 becoming -17. The range is the old ceiling minus the
    // merged floor: 37 dB takes the fast rate of 0.3, so -10 moves by -2.1 to -12.1, while 23.5 dB
    // takes 0.15, so -25 moves by 1.2 to -23.8. A first merge takes the session's figures
    // unaveraged.
    const std::vector<Case> cases = {
        {"first", std::nullopt, {60, -48.0f, -14.0f, -15.0f}, -48, -12, 60, nullptr},
        {"fast", DeviceCalibration{-50, -10, 100, 1}, {60, -40.0f, -18.0f, -20.0f}, -47, -12.1f, 160,
         "Ceiling EMA for 'fast': old=-10.0dB, session=-17.0dB, range=37.0dB, rate=fast, new=-12.1dB"},
        {"normal", DeviceCalibration{-50, -25, 10, 1}, {55, -45.0f, -18.0f, -20.0f}, -48.5f, -23.8f, 65,
         "Ceiling EMA for 'normal': old=-25.0dB, session=-17.0dB, range=23.5dB, rate=normal, new=-23.8dB"},
    };
    CalibrationStore store;
    for (const auto& c : cases) {
        // A device without an earlier record stays out of the store, so its merge takes the
        // first-time path.
        if (c.old) store.devices[c.name] = *c.old;
    }
    write_store(store);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        merge_session_calibration(cache(), c.name, c.session);
        auto merged = cache().find(c.name);
        ASSERT_TRUE(merged);
        // Compared with a tolerance because the averaged values are float results that need not
        // equal the decimal literals.
        EXPECT_NEAR(merged->noise_floor_db, c.floor, 0.01);
        EXPECT_NEAR(merged->speech_ceiling_db, c.ceiling, 0.01);
        EXPECT_EQ(merged->sample_count, c.total);
        // The old records are stamped 1, so a recent time shows that the merge stamped them anew;
        // a minute is allowed for slow runs.
        EXPECT_GE(merged->last_updated_ms, now_ms() - 60'000);
        if (c.ema_line) {
            EXPECT_EQ(logs.count(log::Level::Info, c.ema_line), 1u);
        }
        EXPECT_EQ(logs.containing("Calibration merged for '" + std::string(c.name) + "'").size(), 1u);
    }
    // The file holds what the cache holds.
    // What a cache that reads the file afresh finds.
    CalibrationCache reloaded;
    EXPECT_NEAR(reloaded.find("fast")->speech_ceiling_db, -12.1, 0.01);
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(calibration_path().string() + ".tmp"));
}

TEST_F(CalibrationTest, MergeSkipsSessionsThatSayTooLittle) {
    struct Case {
        const char* name;
        SessionLevels session;
        log::Level level;
        const char* line;  // nullptr: silently skipped
    };
    // The limits are 50 samples and a maximum of -40 dB: 49 samples are one too few, and 80
    // samples peaking at -45 dB do not count as speech. A session with no samples at all is passed
    // over without a log line.
    const std::vector<Case> cases = {
        {"silent", {0, std::nullopt, std::nullopt, std::nullopt}, log::Level::Debug, nullptr},
        {"few", {49, -48.0f, -14.0f, -15.0f}, log::Level::Debug, "Skipping calibration merge: too few samples (49 < 50)"},
        {"quiet", {80, -50.0f, -44.0f, -45.0f}, log::Level::Debug,
         "Skipping calibration merge: no real speech (max=-45.0dB < -40.0dB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        merge_session_calibration(cache(), c.name, c.session);
        EXPECT_FALSE(cache().find(c.name));
        if (c.line) {
            EXPECT_EQ(logs.count(c.level, c.line), 1u);
        }
        EXPECT_TRUE(logs.containing("Calibration merged").empty());
    }
    // A skipped merge must not write the store either, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(calibration_path()));
}

TEST_F(CalibrationTest, FileIsPrettyPrintedWithShortestFloats) {
    CalibrationStore store;
    store.devices["Mic"] = {-50.0f, -12.1f, 60, 5};
    // Floats take the shortest text that reads back as the same float, so -12.1f is not written as
    // -12.100000381, and whole values keep their \".0\". The fields stay in record order rather
    // than alphabetical order.
    EXPECT_EQ(serialize_calibration_store(store),
              "{\n"
              "  \"devices\": {\n"
              "    \"Mic\": {\n"
              "      \"noise_floor_db\": -50.0,\n"
              "      \"speech_ceiling_db\": -12.1,\n"
              "      \"sample_count\": 60,\n"
              "      \"last_updated_ms\": 5\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(serialize_calibration_store({}), "{\n  \"devices\": {}\n}");
    write_store(store);
    EXPECT_EQ(read_file(), serialize_calibration_store(store));
    EXPECT_FLOAT_EQ(cache().find("Mic")->speech_ceiling_db, -12.1f);
}

TEST_F(CalibrationTest, ReaderAcceptsExtrasAndPositionalFormsAndRejectsBrokenRecords) {
    struct Case {
        const char* name;
        const char* text;
        bool readable;
    };
    // Records may be arrays in the order floor, ceiling, sample count, timestamp, and the store
    // itself may be a one-element array. Unknown keys are ignored, but a missing, repeated, null
    // or negative field makes the whole file unreadable.
    const std::vector<Case> cases = {
        {"extra keys",
         R"({"version": 3, "devices": {"M": {"noise_floor_db": -40, "speech_ceiling_db": -10, "sample_count": 1, "last_updated_ms": 2, "x": 1}}})",
         true},
        {"positional record", R"({"devices": {"M": [-40, -10.5, 1, 2]}})", true},
        {"positional store", R"([{"M": [-40, -10, 1, 2]}])", true},
        {"missing sample_count", R"({"devices": {"M": {"noise_floor_db": -40, "speech_ceiling_db": -10, "last_updated_ms": 2}}})", false},
        {"duplicate field",
         R"({"devices": {"M": {"noise_floor_db": -40, "noise_floor_db": -41, "speech_ceiling_db": -10, "sample_count": 1, "last_updated_ms": 2}}})",
         false},
        {"negative count", R"({"devices": {"M": [-40, -10, -1, 2]}})", false},
        {"null value", R"({"devices": {"M": [null, -10, 1, 2]}})", false},
        {"no devices", R"({"other": {}})", false},
        {"malformed", R"({"devices": )", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // Also replaces the cache; otherwise later cases would be answered from the first file.
        write_file(c.text);
        EXPECT_EQ(cache().find("M").has_value(), c.readable);
        // Checked after the lookup, because the file is parsed, and a failure logged, only at the
        // cache's first use.
        EXPECT_EQ(logs.containing("Failed to parse calibration.json: ").size(), c.readable ? 0u : 1u);
    }
}

TEST_F(CalibrationTest, CommandAnswersStoredFiguresWithoutTheTimestamp) {
    CalibrationStore store;
    // -44.5 and -14 are exact in binary, so the JSON answer can be compared for equality without a
    // tolerance.
    store.devices["Mic"] = {-44.5f, -14.0f, 120, 99};
    write_store(store);
    EXPECT_EQ(get_device_calibration(cache(), ""), (Json{{"calibrated", false}}));
    EXPECT_EQ(get_device_calibration(cache(), "Mic"),
              (Json{{"calibrated", true}, {"noise_floor_db", -44.5f}, {"speech_ceiling_db", -14.0f}, {"sample_count", 120}}));
}

}  // namespace
}  // namespace brimvale::engine::audio::test
