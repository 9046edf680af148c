#include "runtime/crypto_provider.hpp"

#include <curl/curl.h>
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
        // The HTTP library's global state (its TLS back end included) must
        // exist before the first client and before other threads use it.
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

}  // namespace brimvale
