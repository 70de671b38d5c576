#include "qxauth/ahttpd/ahttpd_entry.h"

#include "lib/qxcrypto/ssl/qxssl.h"
#include "qxauth/ahttpd/ahttpd.h"

http_server_entry* http_entry_copy(const http_server_entry& from) {
    auto* to = new http_server_entry(from);
    to->first = to->last = nullptr;
    to->free_after_resolve = 0;
    if (to->ssl_session) qxSSL_session_ref(to->ssl_session);
    return to;
}

void http_entry_free(http_server_entry* entry) {
    if (!entry) return;
    if (entry->state == HTTP_RESOLVE_PENDING && entry->first) {
        entry->free_after_resolve = 1;
        return;
    }
    if (entry->ssl_session) qxSSL_session_free(entry->ssl_session);
    delete entry;
}

http_server_entry* http_session_entry(const http_sn* sn) { return sn ? sn->server_entry : nullptr; }
