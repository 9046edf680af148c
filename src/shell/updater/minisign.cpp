/*
 * Turns base64-wrapped minisign key and signature files into fixed-size arrays and checks a stream
 * of bytes against them with libsodium. Both parsers decode twice, first the whole text and then
 * the key or signature line inside it, and test each length before they copy. A verifier hashes
 * the chunks given to update; finish then closes the hash and tests two Ed25519 signatures, so it
 * comes last and once per verifier. Errors are returned as text that can be shown as it stands.
 */
#include "shell/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace brimvale::shell::updater {
namespace {

// "Ed" marks a key; "ED" a signature over the file's BLAKE2b-512 digest.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
// The same two letters as kKeyAlgorithm, but in a signature they mean that the file itself was
// signed and not its digest. parse_signature refuses that form with its own message.
constexpr std::string_view kLegacyAlgorithm = "Ed";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kDigestBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init gives 0 on the first success, 1 when it has already run and -1 on failure, so 0 or
// more means ready. The static runs it once and keeps the answer, a failure included, for the rest
// of the process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                             text.front() == '\n')) {
        text.remove_prefix(1);
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The views point into `text`, which must outlive them. A newline at the very end adds no empty
// line, while an empty line in the middle is kept, so the parsers can rely on fixed line
// positions.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Copies exactly N bytes without looking at the size of `bytes`, so callers check the decoded
// length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

tl::expected<void, std::string> failed(std::string_view why) {
    return tl::unexpected("Signature verification failed: " + std::string(why));
}

}  // namespace

tl::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return tl::unexpected(std::string("the crypto library could not be initialised"));
    text = trim(text);
    // Room for three bytes per four characters, plus three for a remainder. A key line of 56
    // characters gets 45 bytes and uses 42; the resize below cuts the string to the real length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder can stop at a foreign character and still report success,
    // so the place where it stopped is compared with the end of the text. No characters are set to
    // be skipped, hence a line break inside the text is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return tl::unexpected(std::string("invalid base64"));
    }
    out.resize(length);
    return out;
}

tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view encoded) {
    const auto file = decode_base64(encoded);
    if (!file) return tl::unexpected("Invalid public key: " + file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return tl::unexpected(std::string("Invalid public key: not a minisign public-key file"));
    }
    const auto raw = decode_base64(lines[1]);
    if (!raw) return tl::unexpected("Invalid public key: " + raw.error());
    // The key line holds 2 + 8 + 32 = 42 bytes: algorithm, key id, key. The length is tested
    // first, so the slices and copies below stay inside the buffer.
    if (raw->size() != kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes ||
        std::string_view(*raw).substr(0, kAlgorithmBytes) != kKeyAlgorithm) {
        return tl::unexpected(std::string("Invalid public key: unsupported key form"));
    }
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(kAlgorithmBytes, kKeyIdBytes));
    copy_into(key.key, std::string_view(*raw).substr(kAlgorithmBytes + kKeyIdBytes));
    return key;
}

tl::expected<MinisignSignature, std::string> parse_signature(std::string_view encoded) {
    const auto file = decode_base64(encoded);
    if (!file) return tl::unexpected("Failed to decode the update signature: " + file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
        return tl::unexpected(std::string("Failed to decode the update signature: not a minisign signature file"));
    }
    const auto raw = decode_base64(lines[1]);
    if (!raw) return tl::unexpected("Failed to decode the update signature: " + raw.error());
    // 2 + 8 + 64 = 74 bytes: algorithm, key id, signature.
    if (raw->size() != kAlgorithmBytes + kKeyIdBytes + kSignatureBytes) {
        return tl::unexpected(std::string("Failed to decode the update signature: wrong signature length"));
    }
    const auto algorithm = std::string_view(*raw).substr(0, kAlgorithmBytes);
    if (algorithm == kLegacyAlgorithm) {
        return tl::unexpected(
            std::string("Failed to decode the update signature: legacy signatures of the whole file are not accepted"));
    }
    if (algorithm != kPrehashedAlgorithm) {
        return tl::unexpected(std::string("Failed to decode the update signature: unsupported algorithm"));
    }
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != kSignatureBytes) {
        return tl::unexpected(std::string("Failed to decode the update signature: invalid global signature"));
    }
    MinisignSignature signature;
    copy_into(signature.key_id, std::string_view(*raw).substr(kAlgorithmBytes, kKeyIdBytes));
    copy_into(signature.signature, std::string_view(*raw).substr(kAlgorithmBytes + kKeyIdBytes));
    // Kept without its prefix, because the global signature covers only the text after it and
    // finish joins exactly this string.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

struct MinisignVerifier::State {
    crypto_generichash_state hash;
};

MinisignVerifier::MinisignVerifier() : state_(std::make_unique<State>()) {
    sodium_ready();
    // No key and a 64-byte output give plain BLAKE2b-512. The output length goes into the hash's
    // parameters, so finish must ask for the same length.
    crypto_generichash_init(&state_->hash, nullptr, 0, kDigestBytes);
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view bytes) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

tl::expected<void, std::string> MinisignVerifier::finish(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
    if (!sodium_ready()) return failed("the crypto library could not be initialised");
    std::array<unsigned char, kDigestBytes> digest{};
    // Closes the hash: the state takes no more bytes after this, so another file needs a new
    // verifier.
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    // The id is only a label that gives a clearer message for a wrong key; the proof lies in the
    // two signature checks below.
    if (signature.key_id != key.key_id) return failed("the signature was made with another key (key id mismatch)");
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
        return failed("the package's signature did not match");
    }
    // The signed message is the 64 signature bytes followed by the comment's text, which ties the
    // comment to this one signature.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0) {
        return failed("the trusted comment's signature did not match");
    }
    return {};
}

tl::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                std::string_view file_bytes) {
    MinisignVerifier verifier;
    verifier.update(file_bytes);
    return verifier.finish(key, signature);
}

}  // namespace brimvale::shell::updater
