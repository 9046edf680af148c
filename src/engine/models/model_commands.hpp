#pragma once
// Installs the model list, load and unload, external-scan, import and link,
// custom-model and hub-search commands into the engine command router. The
// list, status, load and unload commands work on `backend`, which outlives
// the router.

#include "engine/model_loader.hpp"

namespace brimvale::engine::models {

void install_model_commands(ModelBackend& backend);

}  // namespace brimvale::engine::models
