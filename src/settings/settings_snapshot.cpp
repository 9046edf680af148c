/*
 * Reads typed settings from an immutable JSON object held through a shared pointer. Each typed
 * getter looks its key up with get and hands the optional result to the matching settings_value
 * function, which treats a missing value and one of the wrong type alike. Both constructors store
 * an object, so lookups need no null or type check.
 */
#include "settings/settings_snapshot.hpp"

#include <utility>

namespace brimvale {

namespace settings_value {

std::string as_str(const std::optional<nlohmann::json>& v, const std::string& fallback) {
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool as_bool(const std::optional<nlohmann::json>& v, bool fallback) {
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::uint64_t as_u64(const std::optional<nlohmann::json>& v, std::uint64_t fallback) {
    if (!v) return fallback;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Values built in memory (overrides) may hold a signed integer.
    if (v->is_number_integer()) {
        // A signed 40 gives 40; a signed -3 falls through to the fallback instead of wrapping to a
        // huge unsigned number.
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return fallback;
}

double as_f64(const std::optional<nlohmann::json>& v, double fallback) {
    // Integers count as numbers too: a stored 3 reads as 3.0, while "3" gives the fallback.
    return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace settings_value

SettingsSnapshot::SettingsSnapshot() : values_(std::make_shared<const Json>(Json::object())) {}

SettingsSnapshot::SettingsSnapshot(Json settings)
    : values_(std::make_shared<const Json>(settings.is_object() ? std::move(settings) : Json::object())) {}

std::optional<SettingsSnapshot::Json> SettingsSnapshot::get(const std::string& key) const {
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    // Answers a copy, so callers cannot alter the shared object.
    return *it;
}

std::string SettingsSnapshot::get_str(const std::string& key, const std::string& fallback) const {
    return settings_value::as_str(get(key), fallback);
}

bool SettingsSnapshot::get_bool(const std::string& key, bool fallback) const {
    return settings_value::as_bool(get(key), fallback);
}

std::uint64_t SettingsSnapshot::get_u64(const std::string& key, std::uint64_t fallback) const {
    return settings_value::as_u64(get(key), fallback);
}

double SettingsSnapshot::get_f64(const std::string& key, double fallback) const {
    return settings_value::as_f64(get(key), fallback);
}

SettingsSnapshot::Json SettingsSnapshot::get_or_null(const std::string& key) const {
    auto v = get(key);
    return v ? std::move(*v) : Json(nullptr);
}

}  // namespace brimvale
