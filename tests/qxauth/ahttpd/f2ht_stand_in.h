// A stand-in destination step for the FTP gateway's tests and benchmark: an
// "ftp" request gets a resolved entry for the URL's literal address and goes
// to forwarding, which hands it to the gateway.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_entry.h"

namespace f2ht_stand_in {

inline int ftp_continue(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    http_server_entry e;
    e.name = sn->url.host;
    e.state = HTTP_RESOLVE_DONE;
    e.addr.sin_family = AF_INET;
    if (sn->scheme != "ftp" || inet_pton(AF_INET, sn->url.host.c_str(), &e.addr.sin_addr) != 1) {
        http_refuse(sn, HTTP_PAGE_INTERNAL, "500 Internal Server Error", "ftp gateway");
        return 1;
    }
    sn->server_entry = http_entry_copy(e);
    return ahttpd_stages().forward(sn);
}

}  // namespace f2ht_stand_in
