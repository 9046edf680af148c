/*
 * Hashes model files with SHA-256 and compares them with digests from the catalogue or from a test
 * override. The start-up check walks the three catalogues, finds each model's installed location,
 * and sends its files through the same single-file check, which deletes a file that differs.
 * Failures are logged and sent as an event, and the walk goes on to the next model. The override
 * table is the one piece of shared state and is guarded by its own mutex.
 */
#include "engine/models/integrity.hpp"

#include "app/app_handle.hpp"
#include "engine/models/model_resolvers.hpp"
#include "log/log.hpp"
#include "runtime/test_knobs.hpp"
#include "unique_fd.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace brimvale::engine::models {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "brimvale_lib::engine::models::integrity";
constexpr std::string_view kTaskLogTarget = "brimvale_lib::engine::models";
constexpr std::size_t kShortDigest = 12;

// `lock` guards both other fields. `loaded` says whether the knob has been consulted, which an
// empty `digests` alone could not tell.
struct DigestOverrides {
    std::mutex lock;
    bool loaded = false;
    Json digests = Json::object();
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
DigestOverrides& overrides() {
    static DigestOverrides o;
    return o;
}

// Reads the knob's file on the first lookup and answers later ones from memory. The digest is
// returned as a copy, so the caller holds nothing that depends on the lock.
std::optional<std::string> override_for(const std::string& key) {
    auto& o = overrides();
    std::lock_guard hold(o.lock);
    if (!o.loaded) {
        // Set before the file is read, so a missing or malformed file is tried once and then
        // leaves the table empty.
        o.loaded = true;
        if (const auto file = read_test_knobs().model_digests) {
            std::ifstream in(*file);
            // With exceptions turned off, a parse failure gives a discarded value, which is not an
            // object and is therefore ignored.
            Json parsed = Json::parse(in, nullptr, false);
            if (parsed.is_object()) o.digests = std::move(parsed);
        }
    }
    const auto it = o.digests.find(key);
    if (it == o.digests.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// `file` is set for models made of several files, giving a label such as "model/vocab.txt". For a
// single-file model the payload has no "file" member.
void report_failure(const std::string& model_id, const std::optional<std::string>& file, const IntegrityError& e) {
    const std::string label = file ? model_id + "/" + *file : model_id;
    log::error(kTaskLogTarget, "Integrity FAILED: {}: {}", label, e.display());
    Json payload{{"model_id", model_id}, {"error", e.display()}};
    if (file) payload["file"] = *file;
    app::emit_event("bv:model_integrity_failed", payload);
}

}  // namespace

std::string IntegrityError::display() const {
    if (kind == Kind::Mismatch) return fmt::format("SHA256 mismatch for '{}': expected {}, actual {}", name, expected, actual);
    return fmt::format("cannot verify '{}': file unreadable ({})", name, error);
}

// The file is streamed through one fixed buffer of 65,536 bytes, so memory use does not grow with
// the model's size.
tl::expected<std::string, std::error_code> file_sha256(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    const UniqueFd owner(fd);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
    std::vector<unsigned char> buffer(kHashChunkBytes);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so the same chunk is read
            // again and the digest is unaffected.
            if (errno == EINTR) continue;
            return tl::unexpected(std::error_code(errno, std::system_category()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    // The array has room for the largest digest OpenSSL produces. For SHA-256 `length` becomes 32,
    // which gives 64 hex characters.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    std::string hex;
    hex.reserve(length * 2);
    // The two-digit format keeps leading zeros: byte 10 becomes "0a". Without it the text would be
    // shorter and never match.
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Has three outcomes: success for a match, a missing file or no expected digest; Unreadable, which
// leaves the file in place; and Mismatch, which tries to remove it.
tl::expected<void, IntegrityError> verify_file_sha256(const fs::path& path, std::string_view expected,
                                                      const std::string& name) {
    if (expected.empty()) return {};
    const auto actual = file_sha256(path);
    if (!actual) {
        // Only this error code counts as missing. Others, such as a refused permission, reject the
        // file because its content is unknown.
        if (actual.error() == std::errc::no_such_file_or_directory) {
            log::warn(kLogTarget, "SHA256 verification skipped for '{}': file not found", name);
            return {};
        }
        log::warn(kLogTarget, "SHA256 verification FAILED for '{}': cannot read file: {} — rejecting.", name,
                  actual.error().message());
        return tl::unexpected(IntegrityError{IntegrityError::Kind::Unreadable, name, {}, {}, actual.error().message()});
    }
    // The comparison is by exact text and the computed digest is lower case, so an expected digest
    // in upper case would count as a mismatch and delete an intact file.
    if (*actual == expected) {
        log::info(kLogTarget, "SHA256 verified: {} ({})", name, actual->substr(0, kShortDigest));
        return {};
    }
    log::warn(kLogTarget,
              "SHA256 MISMATCH for '{}' at {}:\n  expected: {}\n  actual:   {}\n  The file may be corrupted or "
              "tampered — removing.",
              name, path.string(), expected, *actual);
    // A failed removal is only logged. The mismatch is returned either way, so a caller must rely
    // on the result and not on the file being gone.
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log::warn(kLogTarget, "Failed to remove tampered model file at {}: {}", path.string(), ec.message());
    return tl::unexpected(IntegrityError{IntegrityError::Kind::Mismatch, name, std::string(expected), *actual, {}});
}

std::string expected_whisper_sha256(const WhisperModelInfo& row) {
    if (auto replaced = override_for(std::string(row.id))) return *replaced;
    return std::string(row.sha256);
}

std::optional<std::string> expected_model_file_sha256(std::string_view model_id, std::string_view local_name) {
    if (auto replaced = override_for(std::string(model_id) + "/" + std::string(local_name))) return replaced;
    if (auto digest = expected_file_sha256(model_id, local_name)) return std::string(*digest);
    return std::nullopt;
}

void set_model_digest_overrides_for_testing(std::optional<Json> digests) {
    auto& o = overrides();
    std::lock_guard hold(o.lock);
    // Passing nothing clears `loaded`, so the next lookup reads the knob again. A value that is
    // not an object leaves an empty table marked as loaded, which turns overrides off.
    o.loaded = digests.has_value();
    o.digests = digests && digests->is_object() ? std::move(*digests) : Json::object();
}

void verify_model_folder(const std::string& model_id, const fs::path& folder, std::span<const ModelFileSpec> files) {
    for (const auto& spec : files) {
        const std::string name(spec.local_name);
        const auto expected = expected_model_file_sha256(model_id, name);
        if (!expected) continue;
        const fs::path path = folder / name;
        std::error_code ec;
        // A missing file passes `verify_file_sha256`, so without this test an absent file would be
        // logged as "Integrity OK".
        if (!fs::exists(path, ec)) continue;
        if (auto verified = verify_file_sha256(path, *expected, model_id); !verified) {
            report_failure(model_id, name, verified.error());
        } else {
            log::info(kTaskLogTarget, "Integrity OK: {}/{}", model_id, name);
        }
    }
}

// Whisper models are single files and are checked here directly. Parakeet and GigaAM models are
// folders and go through `verify_model_folder`.
void verify_installed_models() {
    log::info(kTaskLogTarget, "Starting background model integrity verification...");
    for (const auto& row : whisper_catalog()) {
        const std::string expected = expected_whisper_sha256(row);
        // Rows without a digest are skipped before the disk is searched, and they get no
        // "Integrity OK" line.
        if (expected.empty()) continue;
        const std::string id(row.id);
        const auto file = catalogue_whisper_file(id);
        if (!file) continue;
        if (auto verified = verify_file_sha256(*file, expected, id); !verified) {
            report_failure(id, std::nullopt, verified.error());
        } else {
            log::info(kTaskLogTarget, "Integrity OK: {}", id);
        }
    }
    for (const auto& row : parakeet_catalog())
        if (const auto dir = catalogue_parakeet_dir(std::string(row.id))) verify_model_folder(std::string(row.id), *dir, row.files);
    for (const auto& row : gigaam_catalog())
        if (const auto dir = catalogue_gigaam_dir(std::string(row.id))) verify_model_folder(std::string(row.id), *dir, row.files);
    log::info(kTaskLogTarget, "Model integrity check complete");
}

}  // namespace brimvale::engine::models
