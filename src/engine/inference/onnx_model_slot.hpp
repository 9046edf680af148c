#pragma once
// The slot an ONNX recogniser's loader fills and its transcription reads:
// one loaded model (parakeet::LoadedParakeetModel, gigaam::LoadedGigaamModel)
// behind a plain mutex. Each ONNX model backend owns one per engine
// (OnnxModelBackend::parakeet_slot, OnnxModelBackend::gigaam_slot).
//
// `Model` is a copyable record whose heavy parts (the session or recogniser,
// the vocabulary) are shared pointers, so a copy taken by model() keeps them
// alive while a load replaces the slot's value or clear drops it.

#include <mutex>
#include <optional>
#include <utility>

namespace brimvale::engine::inference {

template <class Model>
class OnnxModelSlot {
public:
    // A copy of the slot's value; nothing when empty.
    std::optional<Model> model() const {
        std::lock_guard guard(lock_);
        return model_;
    }

    // Puts `model` in place of the one it held. The old value goes first, so
    // the slot's share of the old session is released before the new one is
    // stored.
    void replace(Model model) {
        std::lock_guard guard(lock_);
        model_.reset();
        model_ = std::move(model);
    }

    // Empties the slot (a transcription holding a copy keeps its model).
    void clear() {
        std::lock_guard guard(lock_);
        model_.reset();
    }

private:
    mutable std::mutex lock_;
    std::optional<Model> model_;
};

}  // namespace brimvale::engine::inference
