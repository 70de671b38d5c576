// The wire primitives' counted strings as a test server writes and reads
// them inside an OpenSSL session.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "qxd/qxargs.h"

namespace qxdtest {

inline bool ssl_write_string(SSL* ssl, const std::string& s) {
    uint32_t n = htonl(static_cast<uint32_t>(s.size() + 1));
    std::string frame(reinterpret_cast<const char*>(&n), 4);
    frame += s;
    frame += '\0';
    return SSL_write(ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
}

inline bool ssl_read_exact(SSL* ssl, void* buf, int n) {
    int got = 0;
    while (got < n) {
        int r = SSL_read(ssl, static_cast<char*>(buf) + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

inline bool ssl_read_string(SSL* ssl, std::string* s) {
    uint32_t n = 0;
    if (!ssl_read_exact(ssl, &n, 4)) return false;
    n = ntohl(n);
    if (n == 0 || n > 65536) return false;
    std::string b(n, '\0');
    if (!ssl_read_exact(ssl, b.data(), static_cast<int>(n))) return false;
    *s = b.substr(0, n - 1);
    return true;
}

// The server's side of a topology call after the login, inside the
// session: the site name read, return code 0 and "(topology)" sent, the
// end word read. False when no argument came.
inline bool ssl_serve_topology(SSL* ssl) {
    std::string site;
    if (!ssl_read_string(ssl, &site)) return false;
    EXPECT_EQ(site, "site-b");
    uint32_t zero = 0;
    SSL_write(ssl, &zero, 4);
    ssl_write_string(ssl, "(topology)");
    uint32_t end = 1;
    ssl_read_exact(ssl, &end, 4);
    EXPECT_EQ(end, 0u) << "the session's end word";
    return true;
}

// The client's side: the reply read and the session ended.
inline void finish_topology_call(int fd) {
    int rc = -1;
    char* topo = nullptr;
    ASSERT_EQ(al_getout(fd, AL_GETTOPOSSL, &rc, &topo), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(topo, "(topology)");
    std::free(topo);
    EXPECT_EQ(al_call(fd, 0), 0);
    EXPECT_EQ(qxwire_close(fd), 0);
}

}  // namespace qxdtest
