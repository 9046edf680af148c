/*
 * Connects a processing run to the recorder's state, its retry entry, the application's events and
 * two replaceable stages. State, noise floor and retry calls pass straight on to the recording
 * core, while saving and task start look up `g_stages` at each call, so the stages must be
 * installed before a run reaches them. The host keeps no data of its own.
 */
#include "engine/audio/processing_host.hpp"

#include "app_handle.hpp"
#include "engine/audio/audio_state.hpp"
#include "engine/audio/recording_commands.hpp"
#include "engine/audio/recording_data.hpp"
#include "locked_value.hpp"
#include "log.hpp"

namespace brimvale::engine::audio {
namespace {

constexpr auto kLogTarget = "brimvale_lib::engine::audio::transcription_pipeline";

LockedValue<ProcessingStages> g_stages;

class RecordingCoreHost final : public ProcessingHost {
public:
    void leave_processing() override { transition_state_if(AudioStateKind::Processing, AudioState::idle()); }
    // The recording core reads never-set bits as its default floor, which is
    // the same -50 dB the gate assumes.
    float noise_floor_db() override { return audio::noise_floor_db(); }
    void replace_retry_audio(std::optional<std::int64_t> target_hwnd, SharedAudio samples,
                             float duration_secs) override {
        set_retry_audio(RetryAudio{target_hwnd, std::move(samples), duration_secs});
    }
    // The `audio::` prefix matters: without it the name finds this member again and the call would
    // recurse without end.
    void clear_retry_audio() override { audio::clear_retry_audio(); }
    PendingSave start_save(SharedAudio audio) override {
        if (auto save = g_stages.get().start_save) return save(std::move(audio));
        // With no save stage the answer is a future that is already fulfilled, so whoever waits on
        // it gets "no path" at once instead of blocking.
        std::promise<std::optional<std::filesystem::path>> none;
        none.set_value(std::nullopt);
        return none.get_future().share();
    }
    void spawn_transcription_task(TranscriptionTaskStart start) override {
        // The function is copied out of the slot first, so a later install cannot replace it
        // during the call.
        if (auto spawn = g_stages.get().spawn_transcription_task) {
            spawn(std::move(start));
            return;
        }
        log::error(kLogTarget, "No transcription task installed; dropping generation {}", start.generation);
        // No task exists that could end this run, so the state is put back here instead of staying
        // in Processing until the watchdog.
        transition_state_if(AudioStateKind::Processing, AudioState::idle());
    }
    void emit(const std::string& event, const nlohmann::json& payload) override { app::emit_event(event, payload); }
};

}  // namespace

void install_processing_stages(ProcessingStages s) { g_stages.set(std::move(s)); }

ProcessingStages processing_stages() { return g_stages.get(); }

ProcessingHost& default_processing_host() {
    static RecordingCoreHost host;
    return host;
}

}  // namespace brimvale::engine::audio
