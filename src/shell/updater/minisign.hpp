#pragma once
// Minisign public keys and signatures, and the check of a file against them:
// Ed25519 over the file's BLAKE2b-512 digest, the key id of the signature
// matching the key's, and the global signature binding the trusted comment.
// The verifier takes the file's bytes in pieces, so a download is checked
// while it streams and nothing has to sit in memory.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace brimvale::shell::updater {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

struct MinisignPublicKey {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct MinisignSignature {
    std::array<std::uint8_t, kKeyIdBytes> key_id{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Standard base64 (with padding) to bytes; nothing for text that is not.
tl::expected<std::string, std::string> decode_base64(std::string_view text);

// `encoded` is the base64 text of a whole public-key file (its comment line
// and its key line), as the updater configuration holds it.
tl::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view encoded);

// `encoded` is the base64 text of a whole signature file (untrusted comment,
// signature line, trusted comment, global signature). Only prehashed
// signatures (algorithm "ED") are taken.
tl::expected<MinisignSignature, std::string> parse_signature(std::string_view encoded);

// Streams a file's bytes into a BLAKE2b-512 digest and checks it at the end.
class MinisignVerifier {
public:
    MinisignVerifier();
    ~MinisignVerifier();
    MinisignVerifier(const MinisignVerifier&) = delete;
    MinisignVerifier& operator=(const MinisignVerifier&) = delete;

    void update(std::string_view bytes);
    // Nothing when the file verifies; else "Signature verification failed: <why>".
    tl::expected<void, std::string> finish(const MinisignPublicKey& key, const MinisignSignature& signature);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot form of the verifier.
tl::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                std::string_view file_bytes);

}  // namespace brimvale::shell::updater
