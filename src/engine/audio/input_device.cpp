/*
 * Chooses the capture device and stream format for a requested name. A remembered answer is tried
 * first; otherwise the listing is searched by name, with the system default as fallback, and a
 * default that looks virtual gives way to the first real-looking device. The chosen device is then
 * queried again for its native format, and the sample rate setting is applied where the device
 * supports it. The lock covers only the remembered answer, not the scan, so two threads may scan
 * at once and the later one to store wins.
 */
#include "engine/audio/input_device.hpp"

#include "log/log.hpp"
#include "settings/settings_cache.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <mutex>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kLog = "brimvale_lib::engine::audio::capture";

// Lower-cases every letter; bytes that are not valid UTF-8 are kept as they are.
std::string lower_all(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        // A code point takes at most 4 bytes in UTF-8. Its lower case may differ in length from
        // the original, so the result is built in a new string.
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

tl::expected<std::string, std::string> device_display_name(const platform::InputDevice& device) {
    if (!device.name.empty()) return device.name;
    if (!device.description.empty()) return device.description;
    return tl::unexpected(std::string("failed to retrieve device name"));
}

// A device with name "Mic" and description "USB Mic" answers to either. One with neither matches
// nothing, not even an empty request.
bool device_matches_name(const platform::InputDevice& device, std::string_view name) {
    auto display = device_display_name(device);
    if (!display) return false;
    const std::string& description = device.description.empty() ? *display : device.description;
    return name == *display || name == description;
}

// A marker may sit anywhere in the name, so "My Virtual Mic" matches "virtual". Only the name is
// lower-cased here, so a new marker must be written in lower case.
bool is_virtual_input_name(std::string_view name) {
    const std::string lower = lower_all(name);
    return std::any_of(VIRTUAL_INPUT_MARKERS.begin(), VIRTUAL_INPUT_MARKERS.end(),
                       [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

std::optional<platform::InputDevice> pick_default_input_device(platform::AudioDevices& devices) {
    auto def = devices.default_input_device();
    // A failed query and a system without a default device look the same to the caller.
    if (!def || !*def) return std::nullopt;
    auto name = device_display_name(**def);
    // A default without a readable name cannot be judged virtual and is kept.
    if (!name || !is_virtual_input_name(*name)) return **def;
    auto all = devices.input_devices();
    if (!all) return **def;
    for (const auto& d : *all) {
        auto n = device_display_name(d);
        if (n && !is_virtual_input_name(*n)) return d;
    }
    return **def;
}

std::optional<std::string> default_input_device_name(platform::AudioDevices& devices) {
    auto d = pick_default_input_device(devices);
    if (!d) return std::nullopt;
    auto name = device_display_name(*d);
    if (!name) return std::nullopt;
    return *name;
}

tl::expected<FoundInputDevice, std::string> InputDeviceMemory::find(platform::AudioDevices& devices,
                                                                    const std::optional<std::string>& requested) {
    // No request is stored under the empty string.
    const std::string key = requested.value_or(std::string());
    std::optional<Remembered> candidate;
    {
        // The answer is copied out so that the validity query below runs without the lock.
        std::lock_guard guard(lock_);
        if (remembered_ && remembered_->source == devices.identity() && remembered_->requested == key) {
            candidate = remembered_;
        }
    }
    if (candidate) {
        // A hit returns the stored rate and format without reading the settings or the system
        // default again, so a change to either shows only after forget() or a new scan.
        if (devices.input_device(candidate->found.device.id)) {
            log::debug(kLog, "[PERF] Using cached audio device: {}", candidate->requested);
            return candidate->found;
        }
        log::debug(kLog, "Cached device no longer valid, re-scanning");
    }

    std::optional<platform::InputDevice> chosen;
    bool fell_back = false;
    if (requested) {
        auto all = devices.input_devices();
        // A failed listing is an error, while a listing without the name falls back to the
        // default.
        if (!all) return tl::unexpected("Failed to enumerate input devices: " + all.error());
        for (const auto& d : *all) {
            if (device_matches_name(d, *requested)) {
                chosen = d;
                break;
            }
        }
        if (!chosen) {
            log::warn(kLog, "Saved device '{}' not found, falling back to default input", *requested);
            fell_back = true;
        }
    }
    if (!chosen) {
        chosen = pick_default_input_device(devices);
        if (!chosen) return tl::unexpected(std::string("No default input device available"));
    }

    // The device's default configuration: fresh information, not the listing's.
    auto fresh = devices.input_device(chosen->id);
    if (!fresh) return tl::unexpected("Failed to get default input config: " + fresh.error());
    const platform::StreamFormat native = fresh->default_format;
    const std::uint32_t default_rate = native.sample_rate;
    const std::uint16_t channels = native.channels;

    std::uint32_t rate = default_rate;
    // 0 means the device's own rate. The cap turns 500000 into 384000 and also keeps the later
    // cast to 32 bits from losing anything.
    const std::uint64_t wanted = std::min(settings_cache::get_u64("sample_rate", 0), kMaxRequestedSampleRate);
    if (wanted != 0 && wanted != default_rate) {
        auto ranges = devices.supported_input_formats(chosen->id);
        if (!ranges) return tl::unexpected("Failed to query supported configs: " + ranges.error());
        // The channel count stays native, so a range must offer it too. For 16000 Hz on a
        // two-channel device, a range of 8000 to 96000 Hz with two channels fits, and the same
        // range with one channel does not.
        const bool fits = std::any_of(ranges->begin(), ranges->end(), [&](const platform::FormatRange& r) {
            return r.min_rate <= wanted && r.max_rate >= wanted && r.channels == channels;
        });
        if (fits) {
            rate = static_cast<std::uint32_t>(wanted);
            log::info(kLog, "Using requested sample rate: {}Hz (device default: {}Hz)", wanted, default_rate);
        } else {
            log::debug(kLog, "Requested sample rate {}Hz not supported by device, using default {}Hz", wanted,
                       default_rate);
        }
    }

    FoundInputDevice found{*fresh, InputStreamConfig{channels, rate, std::nullopt}, native.sample_format};
    log::info(kLog, "Audio device: {}, format: {}, rate: {}, channels: {}", device_display_name(*fresh).value_or(""),
              platform::sample_format_name(native.sample_format), rate, channels);
    // A stand-in for a missing device is not remembered under the missing
    // device's name: the next request looks for the user's device again.
    if (!fell_back) {
        // After a fallback an older entry for the missing device stays, and serves again once its
        // id answers.
        std::lock_guard guard(lock_);
        remembered_ = Remembered{devices.identity(), key, found};
    }
    return found;
}

void InputDeviceMemory::forget() {
    std::lock_guard guard(lock_);
    remembered_.reset();
}

}  // namespace brimvale::engine::audio
