#pragma once
// Per-device calibration: what earlier recordings measured of each
// microphone's noise floor and speech ceiling, kept in one CalibrationStore
// (a CalibrationCache, loaded once from data_dir/calibration.json), seeded
// into the level meter at a recording's start and merged with its measurements at its end.
// Log target `brimvale_lib::engine::audio::calibration`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brimvale::engine::audio {

class LevelMeterState;

struct DeviceCalibration {
    float noise_floor_db = 0.0f;     // dB
    float speech_ceiling_db = 0.0f;  // dB
    std::uint64_t sample_count = 0;  // loud chunks over all merges
    std::uint64_t last_updated_ms = 0;  // Unix milliseconds
};

struct CalibrationStore {
    std::map<std::string, DeviceCalibration> devices;
};

inline constexpr float kCalibrationFloorMin = -60.0f;
inline constexpr float kCalibrationFloorMax = -25.0f;
inline constexpr float kCalibrationCeilingMin = -30.0f;
inline constexpr float kCalibrationCeilingMax = -3.0f;
inline constexpr float kMinCalibrationSpan = 15.0f;  // dB
// A stored ceiling is trusted for 7 days, in milliseconds.
inline constexpr std::uint64_t kCalibrationCeilingMaxAgeMs = 604'800'000;

float clamp_floor_db(float db);
float clamp_ceiling_db(float db);

std::filesystem::path calibration_path();

// calibration.json as written: pretty-printed with two spaces, dB values in
// their shortest f32 form (a whole number keeps ".0").
std::string serialize_calibration_store(const CalibrationStore& store);
// Rejects the whole text on any missing, duplicate or mistyped field.
std::optional<CalibrationStore> parse_calibration_store(const std::string& text, std::string* error);

// Reads calibration.json; an absent or unreadable file gives an empty store.
CalibrationStore load_calibration_store();
// Writes calibration.json with platform::write_file_durably; failures only log.
void save_calibration_store(const CalibrationStore& store);

// The calibration store as the recordings use it: read from calibration.json
// at its first use and kept, every change written back. The program's is
// built once in startup::Program and shared by the recordings and the router's
// `get_device_calibration`; a test builds its own, which reads the file of
// the test's data folder afresh.
class CalibrationCache {
public:
    CalibrationCache() = default;
    CalibrationCache(const CalibrationCache&) = delete;
    CalibrationCache& operator=(const CalibrationCache&) = delete;

    // The record of `key`, if any.
    std::optional<DeviceCalibration> find(const std::string& key);
    // Runs `change` on the store under the cache's lock and answers a copy
    // of the store as it left it (to be written outside the lock).
    CalibrationStore update(const std::function<void(CalibrationStore&)>& change);

private:
    // The store, loading it on first use. REQUIRES: `lock_` held.
    CalibrationStore& store_locked();

    std::mutex lock_;
    std::optional<CalibrationStore> store_;
};

// REQUIRES: called with the cache lock held.
void upsert_device_calibration(CalibrationStore& store, const std::string& key, const DeviceCalibration& record);

// Sets the noise floor and the speech ceiling of `levels` from the record of
// `key` in `cache`; true when a stored record was used.
bool seed_levels_from_calibration(CalibrationCache& cache, LevelMeterState& levels, const std::string& key);
// Widens a range narrower than 15 dB around its middle.
std::pair<float, float> ensure_min_calibration_span(float floor, float ceiling);

// What one recording measured (the consumer loop's meter).
struct SessionLevels {
    std::uint64_t loud_count = 0;
    std::optional<float> min_db;
    std::optional<float> max_db;
    std::optional<float> running_peak;
};
// Merges a finished recording into the record of `key` in `cache` and writes
// the file when the measurements pass the tests (enough loud chunks, real
// speech).
void merge_session_calibration(CalibrationCache& cache, const std::string& key, const SessionLevels& session);

// The engine command `get_device_calibration`, answered from `cache`.
nlohmann::json get_device_calibration(CalibrationCache& cache, const std::string& device_name);

}  // namespace brimvale::engine::audio
