/*
 * Destroying one frees the calling thread's OpenSSL per-thread state.
 */
#include "services/pool_thread_crypto.h"

#include <openssl/crypto.h>

namespace appshell {

PoolThreadCrypto::~PoolThreadCrypto() { OPENSSL_thread_stop(); }

}  // namespace appshell
