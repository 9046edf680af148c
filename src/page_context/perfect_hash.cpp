/*
 * Finds a key's table slot by hashing it twice: the first hash picks a seed, and the second,
 * started from that seed, gives the slot without any probing.
 */
#include "page_context/perfect_hash.hpp"

namespace brimvale::page_context {
namespace {

constexpr std::uint32_t kFnvOffsetBasis = 0x811c9dc5u;
constexpr std::uint32_t kFnvPrime = 0x01000193u;

}  // namespace

std::uint32_t fnv1a(std::uint32_t seed, std::string_view text) {
    std::uint32_t hash = kFnvOffsetBasis ^ seed;
    for (const char c : text) {
        // The cast keeps a byte above 0x7f from being sign-extended where char is signed, which
        // would flip the hash's upper 24 bits.
        hash ^= static_cast<unsigned char>(c);
        hash *= kFnvPrime;
    }
    return hash;
}

std::uint32_t key_hash(std::uint32_t seed, std::string_view text) {
    std::uint32_t hash = fnv1a(seed, text);
    hash ^= hash >> 16;
    hash *= 0x85ebca6bu;
    hash ^= hash >> 13;
    hash *= 0xc2b2ae35u;
    hash ^= hash >> 16;
    return hash;
}

std::size_t perfect_hash_slot(std::span<const std::uint32_t> seeds, std::size_t slot_count, std::string_view key) {
    const std::uint32_t seed = seeds[key_hash(0, key) % seeds.size()];
    return key_hash(seed, key) % slot_count;
}

}  // namespace brimvale::page_context
