#include "engine/file_ops/file_ops_commands.hpp"

#include "engine/file_ops/folder_openers.hpp"
#include "engine/file_ops/model_folder.hpp"
#include "engine/file_ops/transcript_files.hpp"
#include "engine/router/router.hpp"

namespace brimvale::engine::file_ops {

void register_file_ops_commands(router::EngineHandlers& handlers, const voice_commands::VoiceCommandTime& time) {
    using router::DirectHandler;
    using router::EngineCommand;
    handlers.add(EngineCommand::OpenLogsFolder,
                           DirectHandler([](const Json&) { return open_data_folder("logs"); }));
    handlers.add(EngineCommand::OpenRecordingsFolder,
                 DirectHandler([](const Json&) { return open_data_folder("recordings"); }));
    handlers.add(EngineCommand::OpenVoiceCommandsLog,
                 DirectHandler([time](const Json&) { return open_voice_commands_log(time); }));
    handlers.add(EngineCommand::OpenConfigFile,
                 DirectHandler([](const Json&) { return open_config_file(); }));
    handlers.add(EngineCommand::OpenModelsFolder,
                 DirectHandler([](const Json&) { return open_models_folder(); }));
    handlers.add(EngineCommand::OpenModelFolder, DirectHandler(open_model_folder));
    handlers.add(EngineCommand::OpenFolderPath, DirectHandler(open_folder_path));
    handlers.add(EngineCommand::OpenUrl, DirectHandler(open_url));
    handlers.add(EngineCommand::SaveTranscriptionFiles, DirectHandler(save_transcription_files));
}

}  // namespace brimvale::engine::file_ops
