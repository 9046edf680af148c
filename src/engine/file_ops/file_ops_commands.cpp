#include "engine/file_ops/file_ops_commands.hpp"

#include "engine/file_ops/file_dialogs.hpp"
#include "engine/file_ops/folder_openers.hpp"
#include "engine/file_ops/model_folder.hpp"
#include "engine/file_ops/transcript_files.hpp"
#include "engine/router/router.hpp"

namespace brimvale::engine::file_ops {

void install_file_ops_commands(const voice_commands::VoiceCommandTime& time) {
    using router::DirectHandler;
    using router::EngineCommand;
    using router::install_engine_handler;
    install_engine_handler(EngineCommand::OpenLogsFolder,
                           DirectHandler([](const Json&) { return open_data_folder("logs"); }));
    install_engine_handler(EngineCommand::OpenRecordingsFolder,
                           DirectHandler([](const Json&) { return open_data_folder("recordings"); }));
    install_engine_handler(EngineCommand::OpenVoiceCommandsLog,
                           DirectHandler([time](const Json&) { return open_voice_commands_log(time); }));
    install_engine_handler(EngineCommand::OpenConfigFile,
                           DirectHandler([](const Json&) { return open_config_file(); }));
    install_engine_handler(EngineCommand::OpenModelsFolder,
                           DirectHandler([](const Json&) { return open_models_folder(); }));
    install_engine_handler(EngineCommand::OpenModelFolder, DirectHandler(open_model_folder));
    install_engine_handler(EngineCommand::OpenFolderPath, DirectHandler(open_folder_path));
    install_engine_handler(EngineCommand::OpenUrl, DirectHandler(open_url));
    install_engine_handler(EngineCommand::SaveTranscriptionFiles, DirectHandler(save_transcription_files));
    install_engine_handler(EngineCommand::BrowseFile, router::AwaitedHandler(browse_file));
    install_engine_handler(EngineCommand::SaveTextFile, router::AwaitedHandler(save_text_file));
}

}  // namespace brimvale::engine::file_ops
