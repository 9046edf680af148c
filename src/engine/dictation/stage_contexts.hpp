#pragma once
// The small contexts of the recording's consumer loop and of the pipeline's
// entry points outside a dictation (the history's re-transcription and
// re-refinement, the file transcription), built over the services that
// start-up wires: each holds references to the members it needs, which
// outlive it like the services.

#include "engine/audio/consumer_loop.hpp"
#include "engine/dictation/services.hpp"
#include "engine/file_transcription/file_transcription.hpp"
#include "engine/history/history_reprocess.hpp"
#include "engine/dictation/retranscription_handover.hpp"

namespace brimvale::engine::dictation {

// The consumer loop's recorder, devices, clock, calibration, mute and media
// pause, and events.
inline audio::ConsumerContext consumer_context(Services& services) {
    return {services.recorder,
            *services.platform.audio,
            services.clock,
            services.calibration,
            services.mute,
            services.media,
            services.platform,
            services.events};
}

// The re-transcription's recorder, recognisers, delivery and events.
inline Retranscriber retranscriber(const Services& services) {
    return {services.recorder, services.recognition(), services.delivery_context(), services.events};
}

// The history's database, converter, re-transcription and re-refinement.
inline history::HistoryReprocessing history_reprocessing(const Services& services) {
    return {services.history_db, services.resamplers,
            [context = retranscriber(services)](history::RetranscriptionJob job) {
                return start_retranscription(context, std::move(job));
            },
            services.postprocess_with_mode};
}

// The file transcription's modules, preparation, recognisers and LLM cancel flag.
inline file_transcription::FileTranscriber file_transcriber(const Services& services) {
    return {services.file_transcription, services.resamplers, services.voice_activity, services.recognition(),
            services.llm_cancel};
}

}  // namespace brimvale::engine::dictation
