/*
 * Mutes the default output through PulseAudio, and pauses and resumes media players over the
 * session bus through MPRIS. The mute calls run as jobs on the shared PulseAudio client: each
 * looks up the default sink, starts an operation and waits for its callback. The media calls list
 * the players on the bus and talk to one of them. What links a pause to a later resume is
 * paused_player_, guarded by lock_.
 */
#include "platform/linux/linux_system_audio.hpp"

#include "log/log.hpp"

#include <algorithm>
#include <vector>

namespace brimvale::platform::linux {
namespace {

constexpr std::string_view kLog = "brimvale_lib::platform::linux::media_control";
constexpr std::string_view kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// A player that takes longer than this to answer is treated as gone.
constexpr std::chrono::milliseconds kPlayerTimeout{1500};

// Carries the answer from the PulseAudio callback back to the waiting job.
struct SinkQuery {
    pa_threaded_mainloop* loop = nullptr;
    bool found = false;
    bool muted = false;
    bool done = false;
};

// Asked anew for each job, since the default device can change between calls. An empty name is
// turned into an error here, so callers always get a name they can use.
Result<std::string> default_sink_locked(PulseClient& client, pa_context* ctx) {
    auto defaults = client.defaults_locked(ctx);
    if (!defaults) return fail(defaults.error());
    if (defaults->second.empty()) return fail("no default output device");
    return defaults->second;
}

// Lists the names now on the bus and keeps those with the player prefix. Sorting gives the callers
// a fixed order to choose from, whatever order the bus answers in.
Result<std::vector<std::string>> players(GDBusConnection* c) {
    auto names = call_method(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr, G_VARIANT_TYPE("(as)"), kPlayerTimeout);
    if (!names) return fail(names.error());
    std::vector<std::string> out;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names->get(), "(as)", &iter);
    // "&s" lends a pointer into the reply instead of copying, so emplace_back has to make its own
    // string before the reply goes away.
    while (g_variant_iter_next(iter, "&s", &name)) {
        if (std::string_view(name).starts_with(kPlayerPrefix)) out.emplace_back(name);
    }
    g_variant_iter_free(iter);
    std::sort(out.begin(), out.end());
    return out;
}

// Any failure, a timeout or a value that is not a string included, gives an empty text, which
// pause_media treats like a player that is not playing.
std::string playback_status(GDBusConnection* c, const std::string& player) {
    auto reply = call_method(c, player.c_str(), kPlayerPath, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), G_VARIANT_TYPE("(v)"),
                             kPlayerTimeout);
    if (!reply) return {};
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    std::string status;
    if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)) status = g_variant_get_string(boxed, nullptr);
    if (boxed) g_variant_unref(boxed);
    return status;
}

}  // namespace

Result<bool> LinuxSystemAudio::output_muted() {
    return pulse_->run<bool>([this](pa_context* ctx) -> Result<bool> {
        auto sink = default_sink_locked(*pulse_, ctx);
        if (!sink) return fail(sink.error());
        // Lives on this stack frame and is written by the callback, so the operation has to be
        // over before the job returns.
        SinkQuery q{pulse_->loop()};
        pa_operation* op = pa_context_get_sink_info_by_name(
            ctx, sink->c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* q = static_cast<SinkQuery*>(userdata);
                // PulseAudio calls back once with the sink and once more with eol set to end the
                // list; for an unknown name only an ending call comes. The waiting job is woken at
                // the end alone, and found tells the two cases apart.
                if (eol == 0 && info) {
                    q->found = true;
                    q->muted = info->mute != 0;
                    return;
                }
                q->done = true;
                pa_threaded_mainloop_signal(q->loop, 0);
            },
            &q);
        if (auto r = pulse_->finish_locked(op, kPulseRequestTimeout); !r) return fail(r.error());
        if (!q.found) return fail("no such output device: " + *sink);
        return q.muted;
    });
}

Result<void> LinuxSystemAudio::set_output_muted(bool muted) {
    auto done = pulse_->run<bool>([this, muted](pa_context* ctx) -> Result<bool> {
        auto sink = default_sink_locked(*pulse_, ctx);
        if (!sink) return fail(sink.error());
        struct Outcome {
            pa_threaded_mainloop* loop;
            // PulseAudio reports 1 for success and 0 for failure; -1 stays when no answer came,
            // and everything but 1 counts as an error.
            int success = -1;
        } outcome{pulse_->loop()};
        pa_operation* op = pa_context_set_sink_mute_by_name(
            ctx, sink->c_str(), muted ? 1 : 0,
            [](pa_context*, int success, void* userdata) {
                auto* o = static_cast<Outcome*>(userdata);
                o->success = success;
                pa_threaded_mainloop_signal(o->loop, 0);
            },
            &outcome);
        if (auto r = pulse_->finish_locked(op, kPulseRequestTimeout); !r) return fail(r.error());
        if (outcome.success != 1) return fail("cannot change the mute of " + *sink + ": " + pulse_->last_error_locked());
        // Only a placeholder for success; the caller gets a Result without a value.
        return true;
    });
    if (!done) return fail(done.error());
    return {};
}

// Pauses the first player in sorted order that reports Playing. With a paused, b playing and c
// playing, b is paused and c plays on. NoSession means that no player is on the bus, NotPlaying
// that none of them reported Playing.
Result<MediaPauseResult> LinuxSystemAudio::pause_media() {
    auto connection = bus_->connection();
    if (!connection) return fail(connection.error());
    auto names = players(connection->get());
    if (!names) return fail(names.error());
    if (names->empty()) return MediaPauseResult::NoSession;
    for (const auto& player : *names) {
        if (playback_status(connection->get(), player) != "Playing") continue;
        auto r = call_method(connection->get(), player.c_str(), kPlayerPath, kPlayerInterface, "Pause", nullptr,
                             nullptr, kPlayerTimeout);
        if (!r) {
            log::debug(kLog, "{} refused to pause: {}", player, r.error());
            // Ends the search without trying further players and leaves the remembered name as it
            // was.
            return MediaPauseResult::Refused;
        }
        // Taken only for the assignment, so no other caller waits on the lock during bus calls
        // that can last up to the timeout each.
        std::lock_guard guard(lock_);
        paused_player_ = player;
        return MediaPauseResult::Paused;
    }
    return MediaPauseResult::NotPlaying;
}

// Prefers the player that pause_media remembered, if it is still on the bus, and otherwise takes
// the first in sorted order, whatever its state.
Result<MediaResumeResult> LinuxSystemAudio::resume_media() {
    auto connection = bus_->connection();
    if (!connection) return fail(connection.error());
    auto names = players(connection->get());
    if (!names) return fail(names.error());
    std::string target;
    {
        std::lock_guard guard(lock_);
        if (std::find(names->begin(), names->end(), paused_player_) != names->end()) target = paused_player_;
        // Forgotten even if the player has gone or Play then fails, so one pause steers one
        // resume: after b was paused among a, b and c, the first resume plays b and a second one
        // a.
        paused_player_.clear();
    }
    if (target.empty() && !names->empty()) target = names->front();
    if (target.empty()) return MediaResumeResult::NoSession;
    auto r = call_method(connection->get(), target.c_str(), kPlayerPath, kPlayerInterface, "Play", nullptr, nullptr,
                         kPlayerTimeout);
    if (!r) return fail(target + ": " + r.error());
    return MediaResumeResult::Resumed;
}

}  // namespace brimvale::platform::linux
