#pragma once
// The TLS layer's process-wide set-up, done once before the first HTTP
// client exists; later callers (every place that builds a client) find it
// done, so the order of first use does not matter.

namespace brimvale {

void ensure_crypto_provider();

}  // namespace brimvale
