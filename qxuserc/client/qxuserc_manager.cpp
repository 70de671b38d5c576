/*
 * Fetches a site's topology from its management server and keeps the outcome in the site's manager
 * record. An update makes the login set if one is needed, connects, sends a request with a random
 * challenge and passes the reply text to the reply checks, the only step that writes to a known
 * site's record. Creating a site builds a bare record holding an address and runs the same update
 * on it. The accessors only read the record. Results travel as 0, -1, -2 or an error record, and
 * small owning types clean up on the early returns.
 */
#include "qxuserc/client/qxuserc_manager.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxcrypto/ssl/qxssl.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/osinfo.h"
#include "platform/win/token.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxwire.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

struct SetFree {
    void operator()(QxSet* s) const { qxset_free(s); }
};
using SetPtr = std::unique_ptr<QxSet, SetFree>;

struct KeyFree {
    void operator()(RsaKey* k) const { rsakey_delete(k); }
};
using KeyPtr = std::unique_ptr<RsaKey, KeyFree>;

// A null set and a failed print both give the empty string, so the result can be compared or
// logged without a null test.
std::string text_of(const QxSet* set) {
    const char* t = set ? qxset_sprint(nullptr, 0, set) : nullptr;
    return t ? t : "";
}

// The copy belongs to the caller. Null means that the member is absent or that the copy failed;
// the two are not told apart.
QxSet* copy_member(const QxSet* set, const char* name) {
    const QxSet* m = set->find_member(QxAtom(name));
    return m ? qxobj_copy(m) : nullptr;
}

QxusercResult bad_format(const char* site, const char* why) {
    qx_error_log(0, 0, "%s", why);
    qx_error_log(0, 0, "Certificate Authority's (%s) reply is in bad format", site);
    return qxuserc_error_result(1008, site);
}

// The return code of a call that was answered (step of the download).
QxusercResult code_result(const char* site, int rc) {
    // A code without its own case ends as record 1007 carrying the number. Code 6 only adds a log
    // text before it falls through, so it too becomes 1007 with 6 as its argument.
    switch (rc) {
    case -1: return -1;
    case 3:
        qx_error_log(0, 0, "Certificate Authority (%s) could not sign topology", site);
        return qxuserc_error_result(1005, site);
    case 7: return qxuserc_error_result(1006, site, site, site);
    case 6:
        qx_error_log(0, 0,
                     "Certificate Authority (%s) claims to have a different certificate public key\n"
                     "Check with the authorities there if its certificate key was changed\n",
                     site);
        [[fallthrough]];
    default:
        qx_error_log(0, 0, "Certificate Authority (%s) error code is %d", site, rc);
        return qxuserc_error_result(1007, site, rc);
    }
}

// A command connection to the site: the topology port with its short wait,
// then the daemon's port. -1 when neither answers.
std::atomic<QxusercConnect> g_connect{nullptr};

int connect_to(uint32_t addr, int port, int seconds) {
    // The pointer is read once, so the null test and the call see the same function even if
    // another thread replaces it in between.
    QxusercConnect c = g_connect.load();
    return (c ? c : qxd_connect_addr)(addr, port, seconds);
}

// The topology port on its own is a short wait: the daemon's port is tried
// after it.
int connect_site(uint32_t addr) {
    const int p = qxuserc_db_get_gettopo_port();
    const int q = qx_get_server_port("qxd", 256);
    // With two different ports the worst case is 30 seconds on the first and 300 on the second.
    // When both are the same port there is no second try, so the single one gets the full 300
    // seconds.
    int fd = connect_to(addr, p, p == q ? 300 : 30);
    if (fd >= 0) return fd;
    qx_error_log(0, 0, "qxuserc_manager_update: Timed out on port %d", p);
    if (q != p) fd = connect_to(addr, q, 300);
    return fd;
}

void release_key_context(void* context) { kvRsaKeyRelease(context); }

// The certificate login's pieces: a key whose signature is the toolkit
// login's (it holds its own reference on the login), the handles that name
// key and login in the login set, and the user's certificate. Everything
// goes when the download ends.
class CertificateLogin {
public:
    CertificateLogin() = default;
    CertificateLogin(const CertificateLogin&) = delete;
    CertificateLogin& operator=(const CertificateLogin&) = delete;
    ~CertificateLogin() {
        // The token is withdrawn before the key is freed, because freeing the key drops the
        // reference that prepare took on the context the token names.
        if (store_token_) qx_token_take(store_token_);
        if (key_) qxSSL_RSA_free(key_);  // its release drops the key's reference
    }

    // Fills the login set from the caller's: 0 or the error record.
    QxusercResult prepare(const QxSet* auth, QxSet* login) {
        // The context travels as a token of the handle table; one never
        // handed out, or a login that failed, is no context.
        auto* context = static_cast<kvEntCntx*>(
            qx_token_get(static_cast<uint32_t>(qxobj_get_ulong(auth, "et_ctx"))));
        if (!context || !context->handle) {
            qx_error_log(0, 0, "qxuserc_manager_update: Did not receive valid Entrust ctx");
            return qxuserc_error_result(1026);
        }
        // This reference is meant for the key. Until the key exists a failure has to give it back
        // by hand, as the branch below does; once the key is made, its release callback does so
        // and the later returns leave it to the destructor.
        if (kvEntAddRefContext(context) != 0) {
            qx_error_log(0, 0, "qxuserc_manager_update: Could not create RSA key");
            return qxuserc_error_result(1027);
        }
        key_ = qxSSL_RSAcreate(context, kvRsaKeyAction, release_key_context);
        if (!key_) {
            kvRsaKeyRelease(context);
            qx_error_log(0, 0, "qxuserc_manager_update: Could not create RSA key");
            return qxuserc_error_result(1027);
        }
        uint8_t own[4096], ca[4096];
        // The lengths go in as the buffer sizes and are read afterwards as the certificate sizes,
        // so a length of zero or less is treated like a failed call.
        int own_len = sizeof own, ca_len = sizeof ca;
        if (kvEntGetCerts(context, own, &own_len, ca, &ca_len) != 0 || own_len <= 0 || ca_len <= 0) {
            qx_error_log(0, 0, "qxuserc_manager_update: Could not get my certificate");
            return qxuserc_error_result(1028);
        }
        // The name is allocated by the callee and freed here on both paths. It is needed only
        // until the new root set has been named after it.
        char* dn = nullptr;
        if (kvGetDN(context, ca, ca_len, &dn) != 0 || !dn) {
            std::free(dn);
            qx_error_log(0, 0, "qxuserc_manager_update: Could not get my ca dn");
            return qxuserc_error_result(1028);
        }
        QxSet* roots = qxobj_find_or_add(login, "RootCAs", 1);
        QxSet* root = qxset_new(dn);
        std::free(dn);
        // The root set belongs to this function until the add returns 1; on any other result it
        // must be freed here.
        if (!roots || !root || qxobj_add_member(roots, root) != 1) {
            qxset_free(root);
            return -1;
        }
        // Zero stands for no token, both here and in the destructor. The set carries text, so the
        // key handle and the token are written as decimal numbers and the user's certificate as
        // hex.
        store_token_ = qx_token_put(context);
        if (!store_token_ || qxobj_set_str(login, "RsaKey", std::to_string(qxSSL_RSA_handle(key_)).c_str()) < 0 ||
            qxobj_set_str(login, "EntrustCtx", std::to_string(store_token_).c_str()) < 0 ||
            qxobj_set_hex(login, "MyCert", own, own_len) < 0)
            return -1;
        return 0;
    }

private:
    RSA* key_ = nullptr;
    uint32_t store_token_ = 0;
};

// The login set of an authenticated download: the caller's, with the site's
// management CA as the anchor of the server's certificate and, for a
// certificate login, its key and certificate. 0 or the error record.
QxusercResult login_set(const char* site, const QxSet* auth, CertificateLogin* cert, SetPtr* login) {
    const char* type = qxobj_get_str(auth, "auth_type");
    const bool certfile = std::strcmp(type, "certfile") == 0;
    if (!certfile && std::strcmp(type, "password") != 0) {
        if (qx_verbose) qx_debug_log(0, 0, "qxuserc_manager_update: Unsupported authentication scheme");
        return qxuserc_error_result(1020);
    }
    // Work goes on in a copy, so the key, token, certificate and CA added for this login never
    // appear in the caller's set. The copy is also where the update later looks for the peer's
    // name.
    login->reset(qxobj_copy(auth));
    if (!*login) return -1;
    if (certfile) {
        // The certificate login object must outlive the login set, since the set names its key and
        // context by number only.
        QxusercResult r = cert->prepare(auth, login->get());
        if (!r.ok()) return r;
    }
    QxSet* ca = qxuserc_db_get_internal_ca(site);
    if (ca) qxobj_set_member(login->get(), "_", ca);
    return 0;
}

// One remote call and its outputs: 0 with rc and the reply text, -2 when
// the server wants a login, an error record, or -1 when the line failed.
// login: null, or the set of login_set.
QxusercResult call_server(int fd, const char* site, const std::string& request, QxSet* login, int* rc,
                          std::string* reply) {
    // The call has two stages: al_call sends the request and tells whether the line and login
    // worked, then al_getout fetches the server's own return code and text. A nonzero code in rc
    // still counts as success here, and the caller turns it into an error.
    int r;
    uint32_t word = AL_GETTOPO;
    if (!login) {
        r = al_call(fd, AL_GETTOPO, request.c_str());
        // Only the call without a login can end in -2, which tells the caller to come back with a
        // login set.
        if (r == AL_TOPO_NEEDS_SSL) {
            if (qx_verbose) qx_debug_log(0, 0, "qxuserc_manager_update: Must authenticate");
            return -2;
        }
    } else {
        word = AL_GETTOPOSSL;
        r = al_call(fd, AL_GETTOPOSSL, login, request.c_str());
        // Results from 1000 to 1049 are already error record numbers and pass through unchanged:
        // 1020 gives record 1020 with the site name, while 1050 falls to the test below and
        // becomes 1004.
        if (r >= 1000 && r <= 1049) {
            if (qx_verbose) qx_debug_log(0, 0, "qxuserc_manager_update: Authentication failed with error %d", r);
            return qxuserc_error_result(r, site);
        }
    }
    if (r != 0) {
        qx_error_log(0, 0, "qxuserc_manager_update: Communication with Certificate Authority (%s) failed.", site);
        return qxuserc_error_result(1004, site);
    }
    char* text = nullptr;
    if (al_getout(fd, word, rc, &text) != 0) {
        std::free(text);
        qx_error_log(0, 0, "qxuserc_manager_update: Communication with Certificate Authority (%s) failed.", site);
        return qxuserc_error_result(1004, site);
    }
    *reply = text ? text : "";
    std::free(text);
    // The reply is already in hand, so the result of this closing call is ignored and errno is put
    // back to keep it from hiding the earlier value.
    int saved = errno;
    al_call(fd, 0);
    errno = saved;
    return 0;
}

}  // namespace

void qxuserc_manager_set_connect(QxusercConnect connect) { g_connect.store(connect); }

void QxusercDownload::release() {
    qxset_free(topology);
    qxset_free(servers);
    qxset_free(properties);
    // The pointers are cleared so that a second release does not free the same sets again.
    topology = servers = properties = nullptr;
    checked = 0;
}

QxSet* qxuserc_manager_request(const QxSet* manager, const uint8_t challenge[6]) {
    QxSet* req = qxset_new("topology-request");
    if (!req) return nullptr;
    qxobj_set_str(req, "caname", qxuserc_manager_getname(manager));
    // A record without a key, such as that of a site being created, sends no signhash; its request
    // holds just the name and the challenge.
    std::string keyid = qxuserc_manager_get_keyid(manager);
    if (!keyid.empty()) qxobj_set_str(req, "signhash", keyid.c_str());
    qxobj_set_hex(req, "challenge", challenge, 6);
    return req;
}

// The checks run in a fixed order: parse, find the value part, verify the signature, compare the
// echoed request, find the topology. The manager record and the output sets are filled only after
// them, so a refused reply leaves the record as it was and the output empty.
QxusercResult qxuserc_manager_take_reply(QxSet* manager, const char* request_text, const char* reply_text,
                                         bool authenticated, QxusercDownload* out, const char* peer_dn) {
    *out = QxusercDownload{};
    const char* site = qxuserc_manager_getname(manager);
    SetPtr reply(reply_text ? qxset_read_text(reply_text) : nullptr);
    if (!reply) {
        if (qx_verbose) qx_debug_log(0, 0, "qxuserc_manager_update: Failed to generate response.");
        return qxuserc_error_result(1008, site);
    }
    const bool is_signed = reply->find_member(QxAtom("signature")) != nullptr;
    // The value part is the reply itself unless the reply is signed and no login took place; then
    // it is the val member, and the signature beside it is tested below.
    const QxSet* val = reply.get();
    if (is_signed && !authenticated) {
        val = reply->find_member(QxAtom("val"));
        if (!val) return bad_format(site, "qxuserc_manager_update: Reply does not include value part.");
    }
    const QxSet* key = val->find_member(QxAtom("key"));
    int checked = 0;
    if (!authenticated) {
        if (!key) {
            // With this option on, a reply without a key goes on with no signature test and
            // checked stays 0. The option is off by default.
            if (!qxuserc_db_get_bool_option("allow_unsigned_topo", 0))
                return bad_format(site, "qxuserc_manager_update: Reply does not have a manager key.");
        } else {
            KeyPtr received(rsakey_from_object(key));
            if (!received) {
                qx_error_log(0, 0, "qxuserc_manager_update: \tReceived key from the manager is corrupted.");
                return qxuserc_error_result(1008, site);
            }
            // The stored key is tried first, and only its match sets checked. Suppose the record
            // holds key A and the reply is signed with B and carries B: the first test fails, the
            // second passes, and the reply is taken with checked 0. B is then stored, so the next
            // reply signed with B gives checked 1.
            KeyPtr stored(qxuserc_manager_get_key(manager));
            if (stored && is_signed && qxkey_client_sign(stored.get(), reply.get())) {
                checked = 1;
            } else {
                if (stored && qx_verbose) qx_debug_log(0, 0, "The manager did not signed with old key.");
                // An unsigned reply that carries a key is refused here, whatever the option for
                // unsigned topologies says.
                if (!is_signed || !qxkey_client_sign(received.get(), reply.get())) {
                    qx_error_log(0, 0, "Certificate Authority's(%s) signature is bad", site);
                    return qxuserc_error_result(1009, site);
                }
            }
        }
    }
    const QxSet* echoed = val->find_member(QxAtom("request"));
    if (!echoed) {
        qx_error_log(0, 0, "qxuserc_manager_update: missing request.");
        return qxuserc_error_result(1008, site);
    }
    // The request holds this download's random challenge, so a reply made for another request does
    // not match. The echoed set is printed by the same routine as the one sent, which makes a
    // plain text comparison enough.
    if (text_of(echoed) != (request_text ? request_text : "")) {
        qx_error_log(0, 0, "qxuserc_manager_update: original and returned requests don't match.");
        return qxuserc_error_result(1008, site);
    }
    const QxSet* topo = val->find_member(QxAtom("reply"));
    if (!topo) {
        qx_error_log(0, 0, "qxuserc_manager_update: No reply part in val.");
        return qxuserc_error_result(1008, site);
    }
    if (qx_verbose) qx_debug_log(0, 0, "%s", text_of(topo).c_str());

    // Every check passed: only now is the record changed.
    out->topology = qxobj_copy(topo);
    out->servers = copy_member(val, "servers_reply");
    out->properties = copy_member(val, "desktop_prop");
    // Only the topology is required; the other two may be null because the server left them out.
    // Releasing here frees whichever copies were made, and the record has not been touched yet.
    if (!out->topology) {
        out->release();
        return -1;
    }
    if (QxSet* dns = copy_member(val, "dnsinfo")) {
        qx_error_log(0, 0, "qxuserc_manager_update: Found DNS info in reply.");
        qxobj_set_member(manager, "dnsinfo", dns);
    } else {
        qx_error_log(0, 0, "qxuserc_manager_update: No reply dns info given.");
    }
    if (QxSet* ca = copy_member(val, "MgmtInternalCA")) qxobj_set_member(manager, "MgmtInternalCA", ca);
    if (!authenticated) {
        qxobj_set_str(manager, "last_auth_method", "none");
    } else if (peer_dn && *peer_dn) {
        // The comparison must come before the new DN is stored two lines below, or it would always
        // match. The first certificate login to a site finds no equal DN and leaves checked at 0.
        if (std::strcmp(qxobj_get_str(manager, "DN"), peer_dn) == 0) checked = 1;
        qxobj_set_str(manager, "last_auth_method", "cert");
        qxobj_set_str(manager, "DN", peer_dn);
    } else {
        qxobj_set_str(manager, "last_auth_method", "shared-secret");
    }
    // The received key replaces the stored one and becomes the key that the next reply is tested
    // against. A reply without a key leaves the old one in place.
    if (key) qxobj_set_member(manager, "key", qxobj_copy(key));
    // The record's date starts the key's age afresh (the site's key as the
    // server dated it stays as it came).
    key_after_date(manager, nullptr);
    out->checked = checked;
    return 0;
}

// The output is reset before anything can fail, so a caller that passed valid pointers finds null
// sets after an error. Any sets it held there before must already be freed.
QxusercResult qxuserc_manager_update(QxSet* manager, QxusercDownload* out, const QxSet* auth) {
    if (!manager || !out) {
        qx_error_log(0, 0, "qxuserc_manager_update: illegal input.");
        return -1;
    }
    *out = QxusercDownload{};
    const char* site = qxuserc_manager_getname(manager);
    if (!*site) {
        qx_error_log(0, 0, "qxuserc_manager_update: manager has no name.");
        return -1;
    }
    const char* address = qxuserc_first_address(manager);
    uint32_t addr = 0;
    if (!address || qxuserc_parse_ip(address, &addr) != 0) {
        qx_error_log(0, 0, "qxuserc_manager_update: manager has no ip address.");
        return -1;
    }
    // The login set is checked and made before connecting: an unusable one
    // costs no connection.
    CertificateLogin cert;
    // Declared after the certificate login, so it is destroyed before it. The connection, opened
    // later still, closes before both, while the key and token named in the set still exist.
    SetPtr login;
    if (auth) {
        QxusercResult r = login_set(site, auth, &cert, &login);
        if (!r.ok()) return r;
    }
    // The status shown during the download is popped by the guard below on each return path; a
    // negative handle means nothing was pushed.
    const int status = qxuserc_push_status(1010, site);
    struct PopStatus {
        int handle;
        ~PopStatus() {
            if (handle >= 0) qxuserc_pop_status(handle);
        }
    } pop{status};

    // The parsed address is in host order and the connect function takes network order.
    int fd = connect_site(htonl(addr));
    if (fd < 0) {
        qx_error_log(0, -1, "qxuserc_manager_update: Cannot connect to Certificate Authority (%s)", site);
        return qxuserc_error_result(1004, site);
    }
    // Through the wire layer: after a login the descriptor carries SSL.
    struct CloseFd {
        int fd;
        ~CloseFd() { qxwire_close(fd); }
    } close_fd{fd};

    uint8_t challenge[6];
    if (qxrand_bytes(challenge, sizeof challenge) != 0) return -1;
    SetPtr request(qxuserc_manager_request(manager, challenge));
    if (!request) return -1;
    // This one string is both sent and later compared with the echo, so the set must not be
    // printed again after a change.
    const std::string request_text = text_of(request.get());
    int rc = 0;
    std::string reply;
    QxusercResult r = call_server(fd, site, request_text, login.get(), &rc, &reply);
    if (!r.ok()) return r;
    // The server answered but refused; the reply text is not looked at and the record stays
    // unchanged.
    if (rc != 0) return code_result(site, rc);
    // The server's name is the one its certificate proved in the login,
    // never a name its reply claims.
    const char* peer_dn = login ? qxobj_get_str(login.get(), "peer_dn") : nullptr;
    // For a login without a peer name the reply checks record the method as shared-secret; with a
    // name they record cert.
    return qxuserc_manager_take_reply(manager, request_text.c_str(), reply.c_str(), auth != nullptr, out, peer_dn);
}

QxusercResult qxuserc_manager_create(const char* site, const char* address, QxSet** manager, QxusercDownload* out,
                                     const QxSet* auth) {
    if (!site || !manager || !out) {
        qx_error_log(0, 0, "qxuserc_manager_create: illegal input.");
        return -1;
    }
    *manager = nullptr;
    std::string addr_text = address ? address : "";
    if (addr_text.empty()) {
        // The lookup result is in network order, with 0 meaning failure, and is turned to host
        // order for the text form. The new record stores the address as text, just as if the
        // caller had given it.
        uint32_t a = qx_host_addr(site);
        if (a == 0) {
            qx_error_log(0, 0, "qxuserc_manager_create: can't get IP address.");
            return qxuserc_error_result(1037, site);
        }
        addr_text = qxuserc_ip_text(ntohl(a));
    }
    SetPtr m(qxset_new(site));
    QxSet* obj = m ? qxset_new("") : nullptr;
    // The bare record is a set named after the site whose obj member has type node and one member
    // named by the address. Once attached, obj is owned by the record and is filled through the
    // plain pointer.
    if (!obj || qxobj_set_member(m.get(), "obj", obj) < 0) return -1;
    qxobj_set_str(obj, "type", "node");
    QxSet* first = qxset_new(addr_text.c_str());
    if (qxobj_add_member(obj, first) != 1) {
        qxset_free(first);
        return -1;
    }
    // On failure the half-built record is freed on return and the caller's pointer stays null.
    QxusercResult r = qxuserc_manager_update(m.get(), out, auth);
    if (!r.ok()) {
        qx_error_log(0, 0, "qxuserc_manager_create: failed to update manager.");
        return r;
    }
    if (out->checked) {
        // A new site has no stored key that could have matched.
        qx_error_log(0, 0, "qxuserc_manager_create: illogical result.");
        // The download itself succeeded, so its sets are filled and have to be freed before
        // failure is reported.
        out->release();
        return -1;
    }
    *manager = m.release();
    return 0;
}

// The text belongs to the record and lives no longer than it does. Null gives an empty string, so
// callers test the first character, as the update does.
const char* qxuserc_manager_getname(const QxSet* manager) {
    if (!manager) {
        qx_error_log(0, 0, "qxuserc_manager_getname: NULL manager.");
        return "";
    }
    return manager->name().text();
}

// Unlike the text accessors that give an empty string, this one returns null when there is no
// record or no address.
const char* qxuserc_manager_getipaddress(const QxSet* manager) {
    if (!manager) {
        qx_error_log(0, 0, "qxuserc_manager_getipaddress: NULL manager.");
        return nullptr;
    }
    const char* a = qxuserc_first_address(manager);
    if (!a) qx_error_log(0, 0, "qxuserc_manager_getipaddress: Missing descriptor.");
    return a;
}

namespace {

std::string date_text(const QxSet* record, const char* who) {
    if (!record) {
        qx_error_log(0, 0, "%s: NULL manager.", who);
        return "";
    }
    const char* d = qxobj_get_str(record, "date");
    if (!*d) return "";
    // Base 0 accepts decimal as well as prefixed numbers: 0x10 is read as 16 and 010 as 8.
    const time_t t = static_cast<time_t>(std::strtol(d, nullptr, 0));
    char buf[64];
    if (!ctime_r(&t, buf)) return "";
    std::string text = buf;
    // ctime_r ends its text with a newline, which is cut off here. The time is given in the local
    // zone.
    return text.substr(0, text.find('\n'));
}

// The member for this Windows family, else the general one.
const char* by_family(const QxSet* manager, const char* name) {
    if (!manager) return "";
    OSVERSIONINFO v;
    GetVersionEx(&v);
    // The platform is tested before the version because the 9x family also reports major version 4
    // and would otherwise get the NT name. On NT 4, build_number is first looked up as
    // build_number_nt, and an empty value there falls back to build_number.
    const char* suffix = v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS ? "_9x" : v.dwMajorVersion < 5 ? "_nt" : "_w2k";
    const char* special = qxobj_get_str(manager, (std::string(name) + suffix).c_str());
    return *special ? special : qxobj_get_str(manager, name);
}

}  // namespace

std::string qxuserc_manager_getdateofupdate(const QxSet* manager) {
    return date_text(manager, "qxuserc_manager_getdateofupdate");
}

std::string qxuserc_manager_getdateofkey(const QxSet* manager) {
    // Null is handled first because the member lookup needs a record. A null record is logged,
    // while a record without a key quietly gives an empty string.
    if (!manager) return date_text(nullptr, "qxuserc_manager_getdateofkey");
    const QxSet* key = manager->find_member(QxAtom("key"));
    return key ? date_text(key, "qxuserc_manager_getdateofkey") : "";
}

long qxuserc_manager_getdate(const QxSet* manager) {
    return manager ? static_cast<long>(qxobj_get_ulong(manager, "date")) : 0;
}

const char* qxuserc_manager_get_build_number(const QxSet* manager) { return by_family(manager, "build_number"); }
const char* qxuserc_manager_get_sw_url_path(const QxSet* manager) { return by_family(manager, "sw_url_path"); }

int qxuserc_manager_get_update_frequency(const QxSet* manager) {
    // Both a null record and a missing value give -1, so 0 can still be a real setting.
    return manager ? qxobj_get_int_default(manager, "update_frequency", -1) : -1;
}

const char* qxuserc_manager_get_sw_version(const QxSet* manager) {
    return manager ? qxobj_get_str(manager, "sw_version") : "";
}

namespace {
// The names compared must stay the same as those the reply checks write to last_auth_method: none,
// cert and shared-secret. A change on one side alone would make the three tests below answer 0.
int auth_is(const QxSet* manager, const char* method) {
    return manager && std::strcmp(qxobj_get_str(manager, "last_auth_method"), method) == 0;
}
}  // namespace

int qxuserc_manager_auth_none(const QxSet* manager) { return auth_is(manager, "none"); }
int qxuserc_manager_auth_cert(const QxSet* manager) { return auth_is(manager, "cert"); }
int qxuserc_manager_auth_shared_secret(const QxSet* manager) { return auth_is(manager, "shared-secret"); }

std::string qxuserc_manager_get_keyid(const QxSet* manager) {
    const QxSet* key = manager ? manager->find_member(QxAtom("key")) : nullptr;
    if (!key) return "";
    const char* id = qxobj_get_str(key, "keyid");
    if (*id) return id;
    // Reached only when the key has no keyid text. The request sends the result as signhash, and
    // an empty one is left out there.
    const char* hash = rsakey_hash_of_object(key);
    return hash ? hash : "";
}

RsaKey* qxuserc_manager_get_key(const QxSet* manager) {
    const QxSet* key = manager ? manager->find_member(QxAtom("key")) : nullptr;
    // A new key object is built from the record on each call, so deleting it does not affect the
    // stored key.
    return key ? rsakey_from_object(key) : nullptr;
}

const char* qxuserc_manager_get_dn(const QxSet* manager) { return manager ? qxobj_get_str(manager, "DN") : ""; }
