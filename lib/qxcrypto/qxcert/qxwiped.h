// Bytes that held a password, a key or plaintext: wiped when dropped.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct QxWiped {
    std::vector<uint8_t> bytes;
    explicit QxWiped(size_t n) : bytes(n) {}
    QxWiped(const QxWiped&) = delete;
    QxWiped& operator=(const QxWiped&) = delete;
    ~QxWiped() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    uint8_t* data() { return bytes.data(); }
};
