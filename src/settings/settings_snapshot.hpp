#pragma once
// A frozen copy of the settings as one moment saw them: the cached
// settings.json with the in-memory overrides laid over it. A dictation takes
// one when it starts and reads every setting from it, so a setting changed
// while it runs applies from the next dictation on. The getters answer
// exactly as the settings cache's getters do (a missing or mistyped value
// yields the caller's default). Copies share the same frozen value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brimvale {

class SettingsSnapshot {
public:
    using Json = nlohmann::json;

    // No settings at all: every getter yields its default.
    SettingsSnapshot();
    // The members of `settings` (anything but an object counts as empty).
    explicit SettingsSnapshot(Json settings);

    // The settings cache with its overrides, now. Defined with the cache.
    static SettingsSnapshot current();

    std::optional<Json> get(const std::string& key) const;
    std::string get_str(const std::string& key, const std::string& fallback) const;
    bool get_bool(const std::string& key, bool fallback) const;
    // Only a non-negative integer counts (40.5, -3 and "40" give the default).
    std::uint64_t get_u64(const std::string& key, std::uint64_t fallback) const;
    double get_f64(const std::string& key, double fallback) const;
    // The value, or JSON null.
    Json get_or_null(const std::string& key) const;

    // The whole frozen object.
    const Json& values() const { return *values_; }

private:
    std::shared_ptr<const Json> values_;
};

// The typed readings shared by the settings cache and the snapshot.
namespace settings_value {
std::string as_str(const std::optional<nlohmann::json>& v, const std::string& fallback);
bool as_bool(const std::optional<nlohmann::json>& v, bool fallback);
std::uint64_t as_u64(const std::optional<nlohmann::json>& v, std::uint64_t fallback);
double as_f64(const std::optional<nlohmann::json>& v, double fallback);
}  // namespace settings_value

}  // namespace brimvale
