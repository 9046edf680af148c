/*
 * Remembers a noise floor and a speech ceiling, in dB, for each recording device and keeps them in
 * a JSON file. CalibrationCache loads that file on first use and guards the store with its lock.
 * seed_levels_from_calibration copies a device's record into the level meter, and
 * merge_session_calibration blends the levels measured in a session back into the store, then
 * saves it. Both keep the values within fixed ranges and widen a pair that lies too close
 * together.
 */
#include "engine/audio/calibration.hpp"

#include "data/data_paths.hpp"
#include "engine/audio/recording_data.hpp"
#include "log/log.hpp"
#include "platform/durable_write.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::calibration";

// Fewer loud chunks than this say too little about a device.
constexpr std::uint64_t kMinMergeSamples = 50;
// A recording whose ceiling estimate stays below this held no real speech, dB.
constexpr float kMinSpeechCeilingDb = -40.0f;
constexpr double kMsPerDay = 86'400'000.0;

std::uint64_t unix_ms_now() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned time;
    // it becomes 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Shortest text that reads back as the same f32; whole numbers keep ".0".
std::string f32_text(float v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return "null";
    std::string s = fmt::format("{}", v);
    // "-35" becomes "-35.0", while "1e-05" and "-35.5" already show that they are not integers and
    // stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

tl::expected<float, std::string> read_f32(const nlohmann::json& v, const char* field) {
    // Integers are accepted too, so a plain -40 reads as -40.0.
    if (!v.is_number()) return tl::unexpected(fmt::format("{}: expected a number", field));
    return static_cast<float>(v.get<double>());
}

tl::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v, const char* field) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Covers a non-negative value held in the signed type. A negative number is refused, and so is
    // 5.0, which counts as a floating-point number.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return tl::unexpected(fmt::format("{}: expected a non-negative integer", field));
}

// Takes a record in either of two shapes: an object with named fields, or an array of four values
// in the order of kFields, such as [-50.0, -20.0, 120, 5000]. Unknown object fields are ignored,
// but a missing one fails the record.
tl::expected<DeviceCalibration, std::string> read_record(const nlohmann::json& v) {
    static constexpr const char* kFields[] = {"noise_floor_db", "speech_ceiling_db", "sample_count",
                                              "last_updated_ms"};
    // These pointers refer into v and are used only while it is alive. Collecting them first lets
    // both shapes share the type checks below.
    std::vector<const nlohmann::json*> values(4, nullptr);
    if (v.is_array()) {
        if (v.size() != 4) return tl::unexpected(std::string("device record: expected 4 values"));
        for (std::size_t i = 0; i < 4; ++i) values[i] = &v[i];
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto it = v.find(kFields[i]);
            if (it == v.end()) return tl::unexpected(fmt::format("missing field `{}`", kFields[i]));
            values[i] = &*it;
        }
    } else {
        return tl::unexpected(std::string("device record: expected an object"));
    }
    DeviceCalibration r;
    // Fields are checked in order, so the error names the first one that is wrong.
    auto floor = read_f32(*values[0], kFields[0]);
    if (!floor) return tl::unexpected(floor.error());
    auto ceiling = read_f32(*values[1], kFields[1]);
    if (!ceiling) return tl::unexpected(ceiling.error());
    auto count = read_u64(*values[2], kFields[2]);
    if (!count) return tl::unexpected(count.error());
    auto updated = read_u64(*values[3], kFields[3]);
    if (!updated) return tl::unexpected(updated.error());
    return DeviceCalibration{*floor, *ceiling, *count, *updated};
}

}  // namespace

// std::clamp hands NaN back unchanged, so neither clamp replaces a finite check;
// merge_session_calibration makes that check before it calls them.
float clamp_floor_db(float db) { return std::clamp(db, kCalibrationFloorMin, kCalibrationFloorMax); }
float clamp_ceiling_db(float db) { return std::clamp(db, kCalibrationCeilingMin, kCalibrationCeilingMax); }

std::filesystem::path calibration_path() { return data_paths::calibration_path(); }

std::string serialize_calibration_store(const CalibrationStore& store) {
    // An empty map is written on one line; the general path would leave a blank line between its
    // braces.
    if (store.devices.empty()) return "{\n  \"devices\": {}\n}";
    std::string out = "{\n  \"devices\": {\n";
    bool first = true;
    for (const auto& [key, r] : store.devices) {
        if (!first) out += ",\n";
        first = false;
        // Dumping the key as JSON escapes quotes and control characters in a device name. The
        // replace handler substitutes invalid UTF-8, where the default handler would throw.
        out += "    " + nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ": {\n";
        out += "      \"noise_floor_db\": " + f32_text(r.noise_floor_db) + ",\n";
        out += "      \"speech_ceiling_db\": " + f32_text(r.speech_ceiling_db) + ",\n";
        out += "      \"sample_count\": " + std::to_string(r.sample_count) + ",\n";
        out += "      \"last_updated_ms\": " + std::to_string(r.last_updated_ms) + "\n";
        out += "    }";
    }
    out += "\n  }\n}";
    return out;
}

// One bad record rejects the whole text, so the caller gets either a complete store or nothing.
// The error pointer may be null and is written only on failure.
std::optional<CalibrationStore> parse_calibration_store(const std::string& text, std::string* error) {
    auto set_error = [&](std::string e) {
        if (error) *error = std::move(e);
        return std::nullopt;
    };
    // Duplicate keys are refused: the JSON reader alone would keep the last.
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    std::string duplicate_key;
    // Holds one key set for each object still open. Two devices may therefore both have
    // "sample_count", but the same name twice within one object is a duplicate.
    nlohmann::json::parser_callback_t track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) keys.emplace_back();
        if (event == E::object_end && !keys.empty()) keys.pop_back();
        if (event == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
            duplicate = true;
            duplicate_key = parsed.get<std::string>();
        }
        // Keeps the value; false would make the parser discard it.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text, track);
    } catch (const nlohmann::json::exception& e) {
        return set_error(e.what());
    }
    // The callback only sets a flag, so duplicates are reported once parsing has finished. With
    // several of them, the last one met is named.
    if (duplicate) return set_error(fmt::format("duplicate field `{}`", duplicate_key));
    const nlohmann::json* devices = nullptr;
    if (doc.is_object()) {
        auto it = doc.find("devices");
        if (it == doc.end()) return set_error("missing field `devices`");
        devices = &*it;
    } else if (doc.is_array() && doc.size() == 1) {
        // The positional shape of the store: an array whose single element is the device map,
        // matching the array form of a record.
        devices = &doc[0];
    } else {
        return set_error("expected an object with `devices`");
    }
    if (!devices->is_object()) return set_error("`devices`: expected a map");
    CalibrationStore store;
    for (auto it = devices->begin(); it != devices->end(); ++it) {
        auto record = read_record(it.value());
        if (!record) return set_error(record.error());
        store.devices[it.key()] = *record;
    }
    return store;
}

CalibrationStore load_calibration_store() {
    const auto path = calibration_path();
    std::error_code ec;
    // A file that does not exist yet simply means no device has been calibrated, so this path logs
    // nothing.
    if (!std::filesystem::exists(path, ec) || ec) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (!in || !(text << in.rdbuf())) {
        log::warn(kLog, "Failed to read calibration.json: {}", std::strerror(errno));
        return {};
    }
    std::string error;
    auto store = parse_calibration_store(text.str(), &error);
    if (!store) {
        log::warn(kLog, "Failed to parse calibration.json: {}", error);
        return {};
    }
    log::debug(kLog, "Calibration loaded from {}", path.string());
    return *store;
}

// A failed write is only logged. The cache has already been changed by then and keeps the new
// values for as long as it lives.
void save_calibration_store(const CalibrationStore& store) {
    const std::string text = serialize_calibration_store(store);
    // Never written in place: a crash mid-write would lose every device's
    // calibration, not just the new one.
    if (auto written = platform::write_file_durably(calibration_path(), text); !written) {
        log::warn(kLog, "Failed to save calibration: {}", written.error().message());
    }
}

// The caller must hold lock_. The file is read only on the first call, so later changes to it on
// disk are not noticed.
CalibrationStore& CalibrationCache::store_locked() {
    if (!store_) store_ = load_calibration_store();
    return *store_;
}

std::optional<DeviceCalibration> CalibrationCache::find(const std::string& key) {
    std::lock_guard guard(lock_);
    auto& store = store_locked();
    auto it = store.devices.find(key);
    if (it == store.devices.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and the store changes.
    return it->second;
}

// The change runs with lock_ held, so it must not call find or update on the same cache, which
// would take the lock again. The result is a snapshot copied under the lock, so the caller can
// write it to disk afterwards without blocking others.
CalibrationStore CalibrationCache::update(const std::function<void(CalibrationStore&)>& change) {
    std::lock_guard guard(lock_);
    auto& store = store_locked();
    change(store);
    return store;
}

void upsert_device_calibration(CalibrationStore& store, const std::string& key, const DeviceCalibration& record) {
    store.devices[key] = record;
}

// Widens a pair that is too close evenly around its midpoint. If the minimum span were 20, a floor
// of -40 and a ceiling of -30 would have the midpoint -35 and become -45 and -25. Clamping comes
// last, so the range limits win over the span.
std::pair<float, float> ensure_min_calibration_span(float floor, float ceiling) {
    if (ceiling - floor >= kMinCalibrationSpan) return {floor, ceiling};
    const auto mid = static_cast<float>((static_cast<double>(floor) + static_cast<double>(ceiling)) / 2.0);
    const float half = kMinCalibrationSpan / 2.0f;
    return {clamp_floor_db(mid - half), clamp_ceiling_db(mid + half)};
}

// Returns whether a record was found; that is true even when its ceiling was too old to use.
bool seed_levels_from_calibration(CalibrationCache& cache, LevelMeterState& levels, const std::string& key) {
    const std::optional<DeviceCalibration> record = cache.find(key);
    if (!record) {
        // Sets both defaults explicitly, so levels left from another device do not carry over.
        levels.set_noise_floor_db(kDefaultNoiseFloorDb);
        levels.set_speech_ceiling_db(kDefaultSpeechCeilingDb);
        log::debug(kLog, "No calibration for '{}', using defaults", key);
        return false;
    }
    const std::uint64_t now = unix_ms_now();
    // A time stamp in the future, as after the clock was set back, counts as age 0. The plain
    // unsigned subtraction would wrap to an enormous age and expire the record.
    const std::uint64_t age = now > record->last_updated_ms ? now - record->last_updated_ms : 0;
    float floor = clamp_floor_db(record->noise_floor_db);
    float ceiling = kDefaultSpeechCeilingDb;
    // Only the ceiling expires; the stored floor is used at any age.
    if (age <= kCalibrationCeilingMaxAgeMs) {
        ceiling = clamp_ceiling_db(record->speech_ceiling_db);
    } else {
        log::info(kLog, "Calibration for '{}' is stale ({:.1f} days old), resetting ceiling to default", key,
                  static_cast<double>(age) / kMsPerDay);
    }
    // Needed here as well, because a stored floor may be paired with the default ceiling, and the
    // two were never checked together.
    std::tie(floor, ceiling) = ensure_min_calibration_span(floor, ceiling);
    levels.set_noise_floor_db(floor);
    levels.set_speech_ceiling_db(ceiling);
    log::info(kLog, "Calibration loaded for '{}': gate={:.1f}dB, ceiling={:.1f}dB (samples={})", key, floor, ceiling,
              record->sample_count);
    return true;
}

// Folds one session into the device's record. Every early return leaves the record and its time
// stamp untouched, so a skipped session does not renew an ageing ceiling.
void merge_session_calibration(CalibrationCache& cache, const std::string& key, const SessionLevels& s) {
    if (s.loud_count == 0 || !s.min_db || !s.max_db) return;
    const float min_db = *s.min_db;
    // The running peak is held at least 5 dB above the session minimum: a peak of -50 with a
    // minimum of -48 gives -43. Without a running peak, the session maximum is used as it is.
    const float sc = s.running_peak ? std::max(*s.running_peak, min_db + 5.0f) : *s.max_db;
    // Must come before the averaging: a NaN would pass through the clamps and spoil every later
    // average for this device.
    if (!std::isfinite(min_db) || !std::isfinite(sc)) {
        log::warn(kLog, "Skipping calibration merge: non-finite session values (min={}, max={})", min_db, sc);
        return;
    }
    if (s.loud_count < kMinMergeSamples) {
        log::debug(kLog, "Skipping calibration merge: too few samples ({} < {})", s.loud_count,
                   kMinMergeSamples);
        return;
    }
    if (sc < kMinSpeechCeilingDb) {
        log::debug(kLog, "Skipping calibration merge: no real speech (max={:.1f}dB < {:.1f}dB)", sc,
                   kMinSpeechCeilingDb);
        return;
    }
    // Reading the old record and writing the new one happen under a single lock, so no other
    // update can slip in between.
    const CalibrationStore copy = cache.update([&](CalibrationStore& store) {
        float floor = 0.0f;
        float ceiling = 0.0f;
        std::uint64_t total = s.loud_count;
        if (auto it = store.devices.find(key); it == store.devices.end()) {
            floor = clamp_floor_db(min_db);
            // A first session is taken over directly, with 3 dB of headroom: a peak of -12 gives a
            // ceiling of -9 before clamping.
            ceiling = clamp_ceiling_db(sc + 3.0f);
        } else {
            // Refers into the map. It is last read before the upsert below overwrites that record.
            const DeviceCalibration& old = it->second;
            // Moves 30 % of the way to the session: an old floor of -50 and a minimum of -60 give
            // -53.
            const float floor_ema = 0.7f * old.noise_floor_db + 0.3f * min_db;
            const float session = sc + 3.0f;
            // Measured from the updated floor, not the stored one.
            const float range = old.speech_ceiling_db - floor_ema;
            // A wide range means the old ceiling is far off: follow the session faster.
            const bool fast = range > 30.0f;
            // With an old ceiling of -10 and a new floor of -53 the range is 43, so the fast rate
            // applies. A session value of -22 then gives -13.6, where the normal rate would give
            // -11.8.
            const float ceiling_ema = fast ? 0.7f * old.speech_ceiling_db + 0.3f * session
                                           : 0.85f * old.speech_ceiling_db + 0.15f * session;
            log::info(kLog,
                      "Ceiling EMA for '{}': old={:.1f}dB, session={:.1f}dB, range={:.1f}dB, rate={}, new={:.1f}dB", key,
                      old.speech_ceiling_db, session, range, fast ? "fast" : "normal", ceiling_ema);
            floor = clamp_floor_db(floor_ema);
            ceiling = clamp_ceiling_db(ceiling_ema);
            // The count is a running total that is stored and reported; it does not weight the
            // averages above.
            total = s.loud_count + old.sample_count;
        }
        // Floor and ceiling were averaged and clamped separately, so they may have come too close
        // together.
        std::tie(floor, ceiling) = ensure_min_calibration_span(floor, ceiling);
        log::info(kLog, "Calibration merged for '{}': floor={:.1f}dB, ceil={:.1f}dB, total_samples={}", key,
                  floor, ceiling, total);
        // The new time stamp restarts the age that seed_levels_from_calibration checks for the
        // ceiling.
        upsert_device_calibration(store, key, DeviceCalibration{floor, ceiling, total, unix_ms_now()});
    });
    // Runs after update has released the lock, so a slow disk does not hold up find.
    save_calibration_store(copy);
}

// Reports the record as stored, without the clamping and ageing applied when seeding, so the
// numbers can differ from those the level meter received. An unknown device gets only
// "calibrated": false, so callers must test that before they read the other members.
nlohmann::json get_device_calibration(CalibrationCache& cache, const std::string& device_name) {
    auto record = cache.find(device_name);
    if (!record) return {{"calibrated", false}};
    auto number = [](float v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
    return {{"calibrated", true},
            {"noise_floor_db", number(record->noise_floor_db)},
            {"speech_ceiling_db", number(record->speech_ceiling_db)},
            {"sample_count", record->sample_count}};
}

}  // namespace brimvale::engine::audio
