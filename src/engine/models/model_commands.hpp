#pragma once
// Installs the model list, load and unload, external-scan, import and link,
// custom-model and hub-search commands into the engine command router.

namespace brimvale::engine::models {

void install_model_commands();

}  // namespace brimvale::engine::models
