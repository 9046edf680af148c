#pragma once
// The model backend of tests that load and ask about no model: nothing is
// installed or loaded, every load fails as not built.

#include "engine/residency/model_loader.hpp"

namespace brimvale::testing {

// Alive for the whole test program, so a command or task installed with it
// never outlives it.
inline engine::residency::ModelBackend& neutral_model_backend() {
    static engine::residency::ModelBackend backend;
    return backend;
}

}  // namespace brimvale::testing
