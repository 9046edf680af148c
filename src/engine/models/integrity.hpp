#pragma once
// Model files compared with their known SHA-256: `verify_file_sha256` for one
// file (a file that differs is deleted, so a corrupted or altered model is
// never loaded; a missing one passes), and the optional check of the
// installed catalogue models at start-up. The background check takes the
// catalogue locations in the models folders only, never the user's
// `custom_model_path`, so the user's own model is never compared with a
// catalogue digest.
// Log targets `brimvale_lib::engine::models::integrity` (one file) and
// `brimvale_lib::engine::models` (the background check).

#include "engine/models/catalog.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::engine::models {

inline constexpr std::size_t kHashChunkBytes = 65'536;

struct IntegrityError {
    enum class Kind { Mismatch, Unreadable };
    Kind kind;
    std::string name;
    std::string expected;  // Mismatch
    std::string actual;    // Mismatch
    std::string error;     // Unreadable
    // "SHA256 mismatch for '<name>': expected <e>, actual <a>" or
    // "cannot verify '<name>': file unreadable (<error>)".
    std::string display() const;
};

// Lower-case hex SHA-256 of a file, read in kHashChunkBytes chunks.
tl::expected<std::string, std::error_code> file_sha256(const std::filesystem::path& path);

// An empty `expected` passes without reading. Blocking.
tl::expected<void, IntegrityError> verify_file_sha256(const std::filesystem::path& path, std::string_view expected,
                                                      const std::string& name);

// The expected digests after the automated-run test knob
// BRIMVALE_TEST_MODEL_DIGESTS (a JSON file {"<whisper id>": "<hex>",
// "<model id>/<file>": "<hex>"}) has replaced some of them.
std::string expected_whisper_sha256(const WhisperModelInfo& row);
std::optional<std::string> expected_model_file_sha256(std::string_view model_id, std::string_view local_name);
// Tests: replaces the knob's digests (nothing: read the knob again).
void set_model_digest_overrides_for_testing(std::optional<nlohmann::json> digests);

// Checks each installed catalogue model in catalogue order, one file at a
// time; a file that differs is deleted and `bv:model_integrity_failed` sent.
// Blocking: run it on the blocking pool.
void verify_installed_models();
// The files of one Parakeet or GigaAM model that have an expected digest.
void verify_model_folder(const std::string& model_id, const std::filesystem::path& folder,
                         std::span<const ModelFileSpec> files);

}  // namespace brimvale::engine::models
