/*
 * Answers questions about the microphones: which exist and in what format, whether they open, how
 * loud they are, what an error text means and whether capture is permitted. The two listing
 * commands read the device names, let probe_all start one detached thread per name and pair the
 * answers with the names by index. The threads can outlive the command that started them, so they
 * hold shared ownership of the device layer and copies of whatever else they use. Opening goes
 * through start_capture, as it does for a recording. Trouble with a single device ends up in that
 * device's entry and does not fail the command.
 */
#include "engine/audio/device_probe.hpp"

#include "runtime/async_runtime.hpp"
#include "engine/audio/audio_channels.hpp"
#include "engine/audio/capture.hpp"
#include "engine/audio/input_device.hpp"
#include "engine/router/params.hpp"
#include "text/unicode_text.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace brimvale::engine::audio {
namespace {

constexpr std::string_view kDeviceInfoLog = "brimvale_lib::engine::audio::device_info";
constexpr std::string_view kMicCheckLog = "brimvale_lib::engine::audio::mic_check";
using Clock = std::chrono::steady_clock;

// What a probe thread learnt of one device.
struct DeviceProbe {
    // probe_default_format fills exactly one of the two fields; test_all_microphones writes an
    // error of its own when no answer came.
    std::optional<std::string> error;
    std::optional<platform::InputDevice> device;  // with its default format
};

// Looks the device up again by name and position and reads its default
// format; runs on a probe thread, so a driver that hangs holds only it.
DeviceProbe probe_default_format(platform::AudioDevices& devices, std::size_t position, const std::string& name) {
    // The lookup is repeated because the device list may have changed since the names were read.
    // The text `device not found` is also one that diagnose_error recognises.
    auto device = find_device_by_name_and_index(devices, position, name);
    if (!device) return {std::string("device not found"), std::nullopt};
    auto fresh = devices.input_device(device->id);
    if (!fresh) return {fresh.error(), std::nullopt};
    return {std::nullopt, std::move(*fresh)};
}

// Asks for the device's own channel count and rate, so an open test does not depend on the device
// accepting some other format.
InputStreamConfig default_config(const platform::InputDevice& device) {
    return InputStreamConfig{device.default_format.channels, device.default_format.sample_rate, std::nullopt};
}

// The capture devices' display names (empty when unreadable), in the
// system's order.
tl::expected<std::vector<std::string>, std::string> device_names(platform::AudioDevices& devices) {
    auto listed = devices.input_devices();
    if (!listed) return tl::unexpected(fmt::format("Failed to enumerate devices: {}", listed.error()));
    std::vector<std::string> names;
    // A device without a readable name still gets an entry: the index in this vector is the
    // position the probes search with, and leaving one out would shift those after it.
    for (const auto& d : *listed) names.push_back(device_display_name(d).value_or(std::string()));
    return names;
}

// One device's answer: nothing when its probe thread could not start (its
// channel closed unanswered, `spawn_failed`) or did not answer in time.
template <typename Answer>
struct ProbeAnswer {
    // To be looked at first; spawn_failed merely tells why it is empty.
    std::optional<Answer> answer;
    bool spawn_failed = false;
};

// Starts one probe thread per device, each answering on its own channel, and
// collects the answers in list order under one shared deadline.
template <typename Answer>
std::vector<ProbeAnswer<Answer>> probe_all(const std::vector<std::string>& names, const char* thread_name,
                                             std::string_view log_target, const char* spawn_warning,
                                             const std::function<Answer(std::size_t, const std::string&)>& probe) {
    // Receiver i belongs to names[i]. It is stored before the thread is started, so a thread that
    // cannot start does not shift the answers against the names.
    std::vector<Receiver<Answer>> receivers;
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto [sender, receiver] = make_channel<Answer>(0);
        receivers.push_back(std::move(receiver));
        try {
            // The detached thread may still run after this call has returned, so it owns its
            // copies of the name and the probe and its end of the channel. thread_name is copied
            // as a bare pointer and has to stay valid just as long, which the string literals of
            // the callers do.
            std::thread([thread_name, i, name = names[i], probe, sender = std::move(sender)]() mutable {
                pthread_setname_np(pthread_self(), thread_name);
                (void)sender.try_send(probe(i, name));
            }).detach();
        } catch (const std::system_error& e) {
            // When the thread cannot start, its closure is destroyed and the sender with it; the
            // closed channel is what the loop below records as spawn_failed. The remaining devices
            // are still probed.
            log::warn(log_target, fmt::runtime(spawn_warning), e.what());
        }
    }
    // Taken once, after the threads have been started. The probes run side by side, so three hung
    // devices cost one kDeviceProbeDeadline together, not three.
    const auto deadline = Clock::now() + kDeviceProbeDeadline;
    std::vector<ProbeAnswer<Answer>> answers;
    for (auto& receiver : receivers) {
        auto waker = std::make_shared<Waker>();
        receiver.set_waker(waker);
        bool closed = false;
        auto answer = receive_until(receiver, *waker, deadline, closed);
        answers.push_back({std::move(answer), closed});
    }
    return answers;
}

// `error` holds a text just when the status is "error". A device that was found but would not open
// keeps its rate and channel count; one that was not found has 0 for both.
struct ExtendedProbe {
    std::string status;  // "ok", "error", "untested"
    double rate = 0.0;
    std::uint32_t channels = 0;
    std::optional<std::string> error;
};

ExtendedProbe probe_input_device(platform::AudioDevices& devices, std::size_t position, const std::string& name,
                                 bool open_test) {
    auto probed = probe_default_format(devices, position, name);
    if (!probed.device) return {"error", 0.0, 0, probed.error};
    const auto& device = *probed.device;
    ExtendedProbe result{"untested", static_cast<double>(device.default_format.sample_rate),
                         device.default_format.channels, std::nullopt};
    // Without the open test the device is never opened, and the format read above is the whole
    // answer.
    if (!open_test) return result;
    auto [sender, receiver] = make_chunk_channel();
    // What counts is whether the stream opens and starts, so the reading end is shut before the
    // device can deliver and no audio piles up.
    receiver.close();
    auto started = start_capture(devices, device, default_config(device), device.default_format.sample_format,
                                 std::move(sender));
    if (!started) {
        result.status = "error";
        result.error = started.error();
        return result;
    }
    result.status = "ok";
    return result;  // the stream and its error channel close here
}

struct DiagnosisRule {
    // Compared with a lower-cased message, so a needle must itself be in lower case. A rule with
    // fewer than three leaves the rest empty, and diagnose_error skips those.
    std::array<std::string_view, 3> needles;
    const char* code;
    const char* message;
    const char* hint;
};

// Tried in this order; the first rule with a needle in the message decides.
// Busy comes before driver so that "backend error -9999" reads as busy.
constexpr std::array<DiagnosisRule, 6> kDiagnosisRules = {{
    {{"device not found", "no default", ""},
     "DEVICE_NOT_FOUND",
     "Audio device not found or disconnected",
     "Check that your microphone is connected and listed as an input device of the sound server "
     "(Sound settings -> Input, or `pactl list sources`)"},
    {{"permission", "access denied", ""},
     "PERMISSION_DENIED",
     "Microphone access denied",
     "Check that your user may use the sound server (PulseAudio or PipeWire) and that no sandbox blocks the "
     "microphone"},
    {{"sample rate", "9997", ""},
     "INVALID_SAMPLE_RATE",
     "Audio device doesn't support the requested sample rate",
     "Try a different sample rate or use a different microphone"},
    {{"busy", "in use", "9999"},
     "DEVICE_BUSY",
     "Audio device is being used by another application",
     "Close other applications using the microphone (Zoom, Teams, etc.)"},
    {{"overflow", "9996", ""},
     "INPUT_OVERFLOW",
     "Audio input buffer overflow (data lost)",
     "Try closing other applications or using a lower sample rate"},
    {{"driver", "backend", ""},
     "DRIVER_ERROR",
     "Audio driver error",
     "Try updating your audio drivers from the manufacturer's website"},
}};

}  // namespace

std::optional<platform::InputDevice> find_device_by_name_and_index(platform::AudioDevices& devices,
                                                                   std::size_t position, std::string_view name) {
    auto listed = devices.input_devices();
    if (!listed) return std::nullopt;
    std::optional<platform::InputDevice> fallback;
    // Name and position together tell devices of the same name apart; the first one with the name
    // is the fallback when the position no longer fits. With equal names at 1 and 3 and position
    // 3, index 1 is kept as the fallback and index 3 is returned; if another device has since
    // moved to 3, the answer is the one at 1.
    for (std::size_t i = 0; i < listed->size(); ++i) {
        const auto& device = (*listed)[i];
        if (!device_matches_name(device, name)) continue;
        if (i == position) return device;
        if (!fallback) fallback = device;
    }
    return fallback;
}

AppResult<Json> get_devices_extended(platform::Platform& platform, const Json& params) {
    const auto test_param = router::optional_bool(params, "test_devices");
    if (!test_param) return tl::unexpected(test_param.error());
    // Leaving the parameter out means no open test.
    const bool open_test = test_param->value_or(false);
    log::debug(kDeviceInfoLog, "get_devices_extended: start (test_devices={})", open_test);
    // A copy for the probe threads, which may outlive this call.
    const std::shared_ptr<platform::AudioDevices> audio = platform.audio;
    const auto default_name = default_input_device_name(*audio);
    auto names = device_names(*audio);
    // Without a list there is nothing to report on, so here the whole call fails.
    if (!names) return tl::unexpected(AppError::mic_unavailable(names.error()));

    // There is one answer per name in the same order, so the loop below can pair them by index. A
    // device that failed, hung or got no thread is still listed, with the status "error".
    const auto answers = probe_all<ExtendedProbe>(
        *names, "mic-probe", kDeviceInfoLog, "Failed to spawn mic probe thread: {}",
        [audio, open_test](std::size_t i, const std::string& name) {
            return probe_input_device(*audio, i, name, open_test);
        });

    Json devices = Json::array();
    for (std::size_t i = 0; i < names->size(); ++i) {
        const auto& name = (*names)[i];
        ExtendedProbe probe;
        if (answers[i].answer) {
            probe = *answers[i].answer;
        } else if (answers[i].spawn_failed) {
            probe = {"error", 0.0, 0, std::string("probe thread spawn failed")};
        } else {
            log::warn(kDeviceInfoLog, "Audio device probe timed out: {}", name);
            probe = {"error", 0.0, 0, std::string("probe timed out: device did not respond")};
        }
        log::debug(kDeviceInfoLog, "get_devices_extended: '{}' -> {} ({})", name, probe.status,
                   probe.error.value_or("None"));
        devices.push_back(Json{{"name", name},
                               {"hostapi", 0},
                               {"hostapi_name", "PulseAudio"},
                               {"channels", probe.channels},
                               {"default_sample_rate", probe.rate},
                               {"is_default", default_name && *default_name == name},
                               {"test_status", probe.status},
                               {"test_error", probe.error ? Json(*probe.error) : Json(nullptr)}});
    }
    return Json{{"devices", std::move(devices)}};
}

namespace {

// Ends the probe run of `check` on every way out of a run.
struct ProbeRunGuard {
    MicCheck& check;
    ~ProbeRunGuard() { check.end_probe(); }
};

// Opens one device's stream on the blocking pool and waits for it at most
// kTestAllOpenLimit; a stream that opens after that is closed when its job
// ends, since nobody holds the answer any more.
tl::expected<StartedCapture, std::string> open_with_limit(std::shared_ptr<platform::AudioDevices> audio,
                                                          const platform::InputDevice& device, ChunkSender sender) {
    // The job and this call share the promise, so a late answer still has somewhere to go after
    // this call has given up. A future taken from a promise does not block in its destructor,
    // unlike one from std::async, so the time-out can return at once.
    auto answer = std::make_shared<std::promise<tl::expected<StartedCapture, std::string>>>();
    auto future = answer->get_future();
    // The device is copied into the job, because the caller's reference may be gone by the time a
    // slow open gets to use it.
    runtime::spawn_blocking([answer, audio = std::move(audio), device, sender = std::move(sender)]() mutable {
        answer->set_value(start_capture(*audio, device, default_config(device), device.default_format.sample_format,
                                        std::move(sender)));
    });
    if (future.wait_for(kTestAllOpenLimit) != std::future_status::ready) {
        // The 5 s are written out in the text and do not follow kTestAllOpenLimit, so the two have
        // to be changed together.
        return tl::unexpected(std::string("Device open timed out (5s)"));
    }
    return future.get();
}

// Listens to a freshly opened stream for the window; the loudest sample.
float listen_for_peak(ChunkReceiver& chunks) {
    // The absolute value makes both half-waves count: samples 0.1, -0.4 and 0.2 give 0.4. Channels
    // are interleaved, so the loudest one decides, and a stream that delivers nothing stays at 0.
    float peak = 0.0f;
    receive_all_until(chunks, Clock::now() + kTestAllListenWindow, [&peak](AudioChunk chunk) {
        for (const float s : chunk) peak = std::max(peak, std::fabs(s));
    });
    return peak;
}

Json no_working_microphone_hint() {
    return Json{{"type", "error"},
                {"title", "No working microphones found"},
                {"suggestions",
                 {"Check that the microphone is listed among the sound server's input devices (`pactl list sources`)",
                  "Check that the microphone is not muted and its source is not suspended (Sound settings -> Input)",
                  "Choose the microphone as the default input device, or restart the sound server "
                  "(`systemctl --user restart pipewire-pulse` or `pulseaudio -k`)"}}};
}

}  // namespace

AppResult<Json> test_all_microphones(MicCheck& check, platform::Platform& platform, const Json&) {
    if (!check.try_begin_probe()) {
        return tl::unexpected(AppError::audio_device("Device probe already in progress").with_code(ErrorCode::Busy));
    }
    // Built only once try_begin_probe has succeeded: a refused call must not end the run that is
    // still going on.
    ProbeRunGuard guard{check};

    // A copy for the probe threads and opens, which may outlive this call.
    const std::shared_ptr<platform::AudioDevices> audio = platform.audio;
    auto names = device_names(*audio);
    if (!names) return tl::unexpected(AppError::engine(names.error()));
    std::optional<std::string> default_name;
    if (auto def = audio->default_input_device(); def && *def) {
        if (auto name = device_display_name(**def)) default_name = *name;
    }

    // The formats are read side by side, but the devices are then opened and listened to one after
    // another. The run therefore grows with their number, each adding up to kTestAllOpenLimit plus
    // kTestAllListenWindow.
    const auto answers = probe_all<DeviceProbe>(
        *names, "mic-testall-probe", kMicCheckLog, "Failed to spawn test-all probe thread: {}",
        [audio](std::size_t i, const std::string& name) { return probe_default_format(*audio, i, name); });

    Json devices = Json::array();
    std::size_t working_count = 0;
    for (std::size_t i = 0; i < names->size(); ++i) {
        const auto& name = (*names)[i];
        DeviceProbe probe;
        if (answers[i].answer) {
            probe = *answers[i].answer;
        } else {
            log::warn(kMicCheckLog, "test_all_microphones: probe timed out for '{}'", name);
            probe.error = "probe timed out: device did not respond";
        }
        bool working = false;
        float peak = 0.0f;
        std::optional<std::string> error = probe.error;
        // A device whose probe failed is not opened; its entry keeps the probe's error.
        if (probe.device) {
            auto [sender, chunks] = make_chunk_channel();
            auto opened = open_with_limit(audio, *probe.device, std::move(sender));
            if (opened) {
                peak = listen_for_peak(chunks);
                // Opening is enough for a device to count as working, however quiet it is; the
                // loudness is reported separately in peak_level and has_signal.
                working = true;
                error.reset();
                auto stream = std::shared_ptr<platform::CaptureStream>(std::move(opened->stream));
                runtime::spawn_blocking([stream]() mutable { stream.reset(); });
            } else {
                error = opened.error();
            }
            // Also needed after a time-out: the open job may still get its stream going, and
            // nobody will read its chunks.
            chunks.close();
        }
        // The 0 of a device without a format does not reach the answer, since both fields using
        // the rate look at `working` first.
        const std::uint32_t rate = probe.device ? probe.device->default_format.sample_rate : 0;
        if (working) ++working_count;
        devices.push_back(Json{{"name", name},
                               {"index", i},
                               {"working", working},
                               {"working_sample_rate", working ? Json(rate) : Json(nullptr)},
                               {"needs_resampling", working && rate != kRecogniserRate},
                               {"peak_level", static_cast<double>(peak)},
                               {"has_signal", peak > kTestAllSignalPeak},
                               {"error", error ? Json(*error) : Json(nullptr)},
                               {"is_default", default_name && *default_name == name},
                               {"api", "PulseAudio"},
                               {"is_primary", true},
                               {"unstable", false}});
    }
    Json hints = Json::array();
    // An empty device list gives no hint; it takes at least one listed device and none that
    // opened.
    if (!names->empty() && working_count == 0) hints.push_back(no_working_microphone_hint());
    return Json{{"devices", std::move(devices)},
                {"alternative_devices", Json::array()},
                {"unstable_count", 0},
                {"hints", std::move(hints)}};
}

AppResult<Json> diagnose_error(const Json& params) {
    const auto given = router::optional_str(params, "error_message");
    if (!given) return tl::unexpected(given.error());
    // A missing message becomes an empty text, which contains no needle and so ends as UNKNOWN.
    const std::string message = text::to_lower(given->value_or(""));
    // The rules' order settles a message that fits several: "Permission denied by driver" contains
    // both "permission" and "driver" and gives PERMISSION_DENIED, because that rule comes earlier.
    for (const auto& rule : kDiagnosisRules) {
        for (const auto needle : rule.needles) {
            // The test for an empty needle matters, since find reports an empty string as present
            // in any message and the first rule with a spare slot would always win.
            if (!needle.empty() && message.find(needle) != std::string::npos) {
                return Json{{"code", rule.code}, {"message", rule.message}, {"hint", rule.hint}};
            }
        }
    }
    return Json{{"code", "UNKNOWN"},
                {"message", "Unknown audio error"},
                {"hint", "Try reconnecting your microphone or restarting the application"}};
}

Json check_microphone_permission(InputDeviceMemory& memory, platform::AudioDevices& devices) {
    const Json granted{{"granted", true}, {"message", "Microphone permission check passed"}, {"hint", nullptr}};
    // Without a device there is nothing the sound server could refuse.
    auto found = memory.find(devices, std::nullopt);
    if (!found) return granted;
    auto [sender, receiver] = make_chunk_channel();
    // As in the open test, the audio itself is not wanted, so the reading end is shut before the
    // stream starts.
    receiver.close();
    auto started = start_capture(devices, found->device, found->config, found->format, std::move(sender));
    // A stream that started is closed again when `started` goes out of scope. Any failure to open
    // or start counts as a refusal, and its text is passed on in the message.
    if (started) return granted;
    return Json{{"granted", false},
                {"message", fmt::format("The sound server refused a capture stream: {}", started.error())},
                {"hint", "Allow this application to use the microphone in your desktop's privacy settings"}};
}

}  // namespace brimvale::engine::audio
