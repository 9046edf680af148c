#include "crypto_provider.hpp"

#include <openssl/crypto.h>

#include <mutex>

namespace brimvale {

void ensure_crypto_provider() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loads the default algorithms and error strings once; OpenSSL's own
        // initialisation is thread-safe, this only fixes the moment.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
    });
}

}  // namespace brimvale
