// The server's side of the topology login over SSL, password mode: the
// keyed proofs and the wire's counted strings inside the session.
#pragma once

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/qxd/sslwire_fixture.h"

namespace ssllogin_test {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// The keyed MAC "SHA1" laid out byte by byte and digested by openssl dgst:
// key, then the digest's key fill (the key bytes of the last partial block,
// 0x80, zeros, the bit count of the key), the data, the key again.
inline Bytes keyed_sha1(const Bytes& key, const std::string& data) {
    Bytes in(key);
    const size_t n = key.size() % 64;
    in.insert(in.end(), key.end() - static_cast<long>(n), key.end());
    in.push_back(0x80);
    while ((in.size() - key.size()) % 64 != 56) in.push_back(0);
    const uint64_t bits = 8ull * (key.size() + (n >= 56 ? 64 : 0));
    for (int i = 7; i >= 0; --i) in.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    in.insert(in.end(), data.begin(), data.end());
    in.insert(in.end(), key.begin(), key.end());
    char path[] = "/tmp/qxd-mac-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return {};
    (void)!::write(fd, in.data(), in.size());
    ::close(fd);
    Bytes out(20);
    FILE* p = ::popen(("openssl dgst -sha1 -binary " + std::string(path)).c_str(), "r");
    size_t got = p ? std::fread(out.data(), 1, out.size(), p) : 0;
    if (p) ::pclose(p);
    ::unlink(path);
    if (got != out.size()) return {};
    return out;
}

using qxdtest::ssl_read_exact;
using qxdtest::ssl_read_string;
using qxdtest::ssl_write_string;

}  // namespace ssllogin_test
