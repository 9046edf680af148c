#pragma once
// Adds to a handler table the engine commands of file operations:
// open_logs_folder, open_recordings_folder, open_voice_commands_log,
// open_config_file, open_models_folder, open_model_folder, open_folder_path,
// open_url and save_transcription_files (direct). The native dialogs'
// browse_file and save_text_file are the desktop's (desktop/file_dialogs.hpp).

#include "engine/router/engine_handlers.hpp"
#include "engine/voice_commands/voice_command_time.hpp"

namespace brimvale::engine::file_ops {

// open_voice_commands_log names today's file by `time`'s wall clock.
void register_file_ops_commands(router::EngineHandlers& handlers, const voice_commands::VoiceCommandTime& time);

}  // namespace brimvale::engine::file_ops
