#pragma once
// Installs the model list, load and unload, and external-scan commands into
// the engine command router, and the live preview's model check into the
// router's services.

namespace brimvale::engine::models {

void install_model_commands();

}  // namespace brimvale::engine::models
