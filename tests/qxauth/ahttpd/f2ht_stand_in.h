// Stand-ins for the modules the FTP gateway meets, for its tests and its
// benchmark: a destination step that hands "ftp" requests to the gateway at
// the URL's literal address, and a reply relay that writes what the gateway
// puts in the session's buffer to the client, then lets the gateway go on.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "qxauth/ahttpd/ahttpd.h"

namespace f2ht_stand_in {

inline void relay(http_sn* sn, int count) {
    if (count == 0) {
        end_session(sn, 1);
        return;
    }
    sn->sbuf_len += count;
    int off = 0;
    while (off < sn->sbuf_len) {
        pollfd p{sn->clnt_sock, POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = send(sn->clnt_sock, sn->sbuf + off, static_cast<size_t>(sn->sbuf_len - off), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        off += static_cast<int>(n);
    }
    const int written = off == sn->sbuf_len;
    sn->sbuf_len = 0;
    if (!written) {
        sn->server_failed = 1;
        end_session(sn, 1);
        return;
    }
    ahttpd_stages().ftp_resume(sn);
}

inline int ftp_continue(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (sn->scheme != "ftp" || inet_pton(AF_INET, sn->url.host.c_str(), &a.sin_addr) != 1 ||
        ahttpd_stages().ftp_gateway(a, sn) != 0) {
        http_refuse(sn, HTTP_PAGE_INTERNAL, "500 Internal Server Error", "ftp gateway");
        return 1;
    }
    return 0;
}

}  // namespace f2ht_stand_in
