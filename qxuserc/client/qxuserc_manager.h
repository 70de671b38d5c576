// Sites fetched from their management server: the topology download of a
// new or known site, and the accessors of the manager record.
//
// The download sends a "topology-request" {caname, signhash, challenge}
// and takes the server's reply: a set signed by the site's key ({val,
// signature}), or, when the user authenticated over the SSL login, the value
// part itself. The value part holds key, request (the request echoed),
// reply (the topology), servers_reply, desktop_prop, dnsinfo and
// MgmtInternalCA.
//
// Trust: the first download stores the key it came with (checked 0). A later
// reply signed with the stored key is checked 1; one signed with a new key
// that it carries is taken with checked 0 and its key id is what the user
// must verify. With a login the reply's trust is the login's, whose server
// certificate must chain to the site's stored MgmtInternalCA.
#pragma once

#include <cstdint>
#include <string>

#include "qxuserc/client/qxuserc_error.h"

class QxSet;
class RsaKey;

// What a download gives: sets holding one reference each (the caller frees
// them with qxset_free); servers and properties may be null.
struct QxusercDownload {
    QxSet* topology = nullptr;
    QxSet* servers = nullptr;
    QxSet* properties = nullptr;
    int checked = 0;  // 1 when the reply was verified against the stored key
    void release();
};

// A new manager record for the site (address text; empty: the site name is
// looked up) filled by a download. On success *manager is the caller's.
QxusercResult qxuserc_manager_create(const char* site, const char* address, QxSet** manager, QxusercDownload* out,
                                     const QxSet* auth);
// Fetches the topology of a known site. 0, -1, -2 (the server wants the
// user to authenticate) or an error record. The record changes only on
// success. auth: null, the "password" login set, or the "certfile" one whose
// et_ctx is the handle-table token of a toolkit login (kvEntLogin).
QxusercResult qxuserc_manager_update(QxSet* manager, QxusercDownload* out, const QxSet* auth);

// The reply checks of a download, on the reply text of the server for the
// request text sent; authenticated when the user logged in, peer_dn the
// server's name its certificate proved in a certificate login (else null).
// As qxuserc_manager_update.
QxusercResult qxuserc_manager_take_reply(QxSet* manager, const char* request_text, const char* reply_text,
                                         bool authenticated, QxusercDownload* out, const char* peer_dn = nullptr);

// How a download connects (address in network order, port, time-out in
// seconds): qxd_connect_addr unless replaced; null puts it back.
using QxusercConnect = int (*)(uint32_t addr, int port, int seconds);
void qxuserc_manager_set_connect(QxusercConnect connect);

// The request of a download for the site: a new set named
// "topology-request"; challenge is 6 bytes.
QxSet* qxuserc_manager_request(const QxSet* manager, const uint8_t challenge[6]);

// Accessors; each takes null.
const char* qxuserc_manager_getname(const QxSet* manager);
const char* qxuserc_manager_getipaddress(const QxSet* manager);
// The date of the last update, and of the stored key, as ctime text without
// its newline ("" when missing); getdate gives the update's date as a number.
std::string qxuserc_manager_getdateofupdate(const QxSet* manager);
std::string qxuserc_manager_getdateofkey(const QxSet* manager);
long qxuserc_manager_getdate(const QxSet* manager);
int qxuserc_manager_get_update_frequency(const QxSet* manager);
// The newest client build and where the site offers it: the value for this
// Windows family (_nt on NT 4, _9x on 9x, _w2k on 2000 and later) when not
// empty, else the general one.
const char* qxuserc_manager_get_build_number(const QxSet* manager);
const char* qxuserc_manager_get_sw_url_path(const QxSet* manager);
const char* qxuserc_manager_get_sw_version(const QxSet* manager);
int qxuserc_manager_auth_none(const QxSet* manager);
int qxuserc_manager_auth_cert(const QxSet* manager);
int qxuserc_manager_auth_shared_secret(const QxSet* manager);
// The keyid of the stored key, or its computed id when that is empty; ""
// without a key.
std::string qxuserc_manager_get_keyid(const QxSet* manager);
const char* qxuserc_manager_get_dn(const QxSet* manager);
// The stored site key as a key object (the caller deletes it with
// rsakey_delete); null without a key or when it is not a valid one.
RsaKey* qxuserc_manager_get_key(const QxSet* manager);
