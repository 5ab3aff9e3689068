// OpenSSL keeps random generators per thread and frees a thread's when the thread ends, but only
// until its own exit handler has run. A pool thread outlives the task it ran and may still be
// idle when the process exits; if its idle time runs out after that handler, its generators are
// lost. A task that uses OpenSSL on a pool thread holds a PoolThreadCrypto, which hands that
// state back when the task ends (OpenSSL makes it again if the thread needs it later).
#pragma once

namespace appshell {

class PoolThreadCrypto {
public:
    PoolThreadCrypto() = default;
    ~PoolThreadCrypto();
    PoolThreadCrypto(const PoolThreadCrypto&) = delete;
    PoolThreadCrypto& operator=(const PoolThreadCrypto&) = delete;
};

}  // namespace appshell
