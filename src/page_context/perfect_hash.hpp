#pragma once
// The lookup side of the build-time perfect hash (hash and displace): a key
// picks a bucket by its seed-0 hash, the bucket's seed picks its slot. The
// generator (cmake/make_asset_bundle.mjs) uses the same hash.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brimvale::page_context {

// Hash of the bytes of `text` (FNV-1a, 32 bits) started from `seed`: the
// build step that writes the asset table computes the same function, so a
// changed seed gives a different, still matching, slot layout.
std::uint32_t fnv1a(std::uint32_t seed, std::string_view text);

// The hash a key's bucket and slot are taken from: FNV-1a followed by the
// MurmurHash3 finaliser (32 bits). FNV-1a alone carries a seed's low bits only
// into the hash's low bits, so two names differing in one character's high
// bits keep the same remainder for every seed modulo a power of two, and
// the generator found no table for some sets of file names.
std::uint32_t key_hash(std::uint32_t seed, std::string_view text);

// The slot of `key` in a table of `slot_count` slots built with `seeds`. The
// caller compares the key stored there: a key not in the table lands on some
// other key's slot. REQUIRES: seeds non-empty, slot_count > 0.
std::size_t perfect_hash_slot(std::span<const std::uint32_t> seeds, std::size_t slot_count, std::string_view key);

}  // namespace brimvale::page_context
