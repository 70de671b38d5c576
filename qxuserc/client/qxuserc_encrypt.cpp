// The QXZ key exchange of the engine and the sessions it leaves in the
// driver's tables.
#include "qxuserc/client/qxuserc_encrypt.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxkeyutil.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/token.h"
#include "qxd/rdp.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_ping.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_resolve.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"
#include "qxuserc/client/qxuserc_topo.h"
#include "qxlog/qxlog_trap.h"

#define VERBOSE(...)                                     \
    do {                                                 \
        if (qx_verbose) qx_debug_log(0, 0, __VA_ARGS__); \
    } while (0)

namespace {

std::atomic<uint32_t> g_timeout_ms{30000};

struct KeyFree {
    void operator()(session_key* k) const { qxkey_session_key_free(k); }
};

// One pending QXZ exchange: the request set (the RDP context's contents),
// the key client it was made with, and the session key once the gateway sent
// one that still waits for the user's authentication.
struct Exchange {
    uint32_t token = 0;
    QxSet* request = nullptr;  // one reference held
    QxSet* reply = nullptr;    // the reply a prompt was raised for (one reference)
    qxkey_client* client = nullptr;
    session_key* kdata = nullptr;
    uint32_t gw = 0, src = 0, dst = 0, packet_id = 0;
    int handle = -1;
};

std::mutex g_mutex;
std::map<uint32_t, Exchange*> g_live;
QxusercAuthHandlerFactory g_handler_factory = nullptr;

void put_num(QxSet* set, const char* name, uint32_t value) {
    qxobj_set_typed(set, name, kQxTypedHex, static_cast<intptr_t>(static_cast<int32_t>(value)));
}

std::string site_name(uint32_t gw) {
    std::string name = qxuserc_db_managername_by_ip(gw);
    return name.empty() ? "unknown" : name;
}

void post_error(int code) { qxuserc_post_to_gui(5, qxuserc_error_new(code), nullptr); }

Exchange* find_exchange(uint32_t token) {
    std::lock_guard lock(g_mutex);
    auto it = g_live.find(token);
    return it == g_live.end() ? nullptr : it->second;
}

void free_exchange(Exchange* ex) {
    if (!ex) return;
    {
        std::lock_guard lock(g_mutex);
        g_live.erase(ex->token);
    }
    qx_token_take(ex->token);
    qxkey_client_delete(ex->client);
    qxkey_session_key_free(ex->kdata);
    QxSet_unref(ex->request);
    QxSet_unref(ex->reply);
    delete ex;
}

void* context_of(const Exchange* ex) { return reinterpret_cast<void*>(static_cast<uintptr_t>(ex->token)); }
Exchange* exchange_of(void* context) {
    return find_exchange(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

void pop_handle(Exchange* ex) {
    if (ex->handle >= 0) qxuserc_pop_status(ex->handle);
    ex->handle = -1;
}

// The manager (site record) of a gateway record; lock held.
QxSet* manager_of(const QxSet* gw) { return gw ? qxuserc_find_site(qxuserc_db_getobjsmanagername(gw)) : nullptr; }

// The user's exchange ended without a key: status line, error, packets.
int end_failed(Exchange* ex, int code) {
    pop_handle(ex);
    if (code) post_error(code);
    clean_session(ex->gw, ex->packet_id);
    free_exchange(ex);
    return QXUSERC_EXCH_DONE;
}

// The epilogue back to the gateway: 0, or the failure already reported.
int send_epilogue(const RdpAddr* addr, QxSet* epilogue, const uint8_t* opaque, int opqlen, Exchange* ex) {
    int r = rdp_reply(addr, epilogue, opaque, opqlen, encryption_handler, context_of(ex));
    if (r < 0) {
        qx_error_log(0, -1, "failed to send epilogue to server");
        post_error(r == -2 ? 1036 : 1001);
        return -1;
    }
    return 0;
}

// The request's destination entry that carried the key-sync id.
const QxSet* sync_descriptor(const QxSet* request) {
    const QxSet* dst = request ? request->find_member(QxAtom("dst")) : nullptr;
    for (int i = 0; const QxSet* e = dst ? qxobj_member_at(dst, i) : nullptr; ++i)
        if (std::strncmp(qxset_name(e), "key-sync", 8) == 0) return e;
    return nullptr;
}

// The hex member as bytes: the count, or -1 when missing, bad or of another
// length than want (0: any length up to room).
int read_hex(const QxSet* set, const char* name, uint8_t* out, int room, int want) {
    const char* text = qxobj_get_str(set, name);
    if (!text || !*text) return -1;
    const size_t len = std::strlen(text);
    if (len % 2 != 0 || len / 2 > static_cast<size_t>(room)) return -1;
    int n = qxobj_get_hex(set, name, out, room);
    if (n < 0 || static_cast<size_t>(n) != len / 2) return -1;
    if (want && n != want) return -1;
    return n;
}

void trap_encrypt_invoke(const uint32_t* w, int n, const uint8_t*, int) {
    if (n < 11) return;
    qxusercgold_encrypt_invoke(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]);
}

void trap_resolve(const uint32_t* w, int n, const uint8_t*, int) {
    if (n < 8) return;
    qxuserc_resolve_A(w[0], w[1], w[2], w[3], w[4], w[5], static_cast<int>(w[6]), w[7]);
}

}  // namespace

// --- key schemes ---

const char* qxuserc_gw_key_scheme(const QxSet* gw) {
    if (!gw) return "none";
    const bool qxz = qxobj_get_bool(gw, "is_qxz"), ike = qxobj_get_bool(gw, "is_isakmp");
    if (qxz && ike) {
        static thread_local std::string scheme;
        scheme = qxuserc_db_get_default_key_scheme();
        return scheme.c_str();
    }
    return qxz ? "qxz" : ike ? "isakmp" : "none";
}

int qxuserc_gw_uses_qxz_key(uint32_t gw) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    const QxSet* obj = qxuserc_db_getgw_by_ip(gw, 0);
    const std::string scheme = qxuserc_gw_key_scheme(obj);
    if (scheme != "qxz" && scheme != "none") return 0;
    return !qxuserc_manager_get_keyid(manager_of(obj)).empty();
}

int qxuserc_gw_is_isakmp(uint32_t gw) {
    QxusercDbLock lock;
    if (!lock.held()) return 0;
    return std::strcmp(qxuserc_gw_key_scheme(qxuserc_db_getgw_by_ip(gw, 0)), "isakmp") == 0;
}

// --- the held packet ---

int qxusercgold_encrypt_invoke(uint32_t src, uint32_t sport, uint32_t dst, uint32_t dport, uint32_t gw,
                               uint32_t proto, uint32_t packet_id, uint32_t was_skipped, uint32_t skip_peer,
                               uint32_t skip_me, uint32_t ipsec_methods) {
    VERBOSE("%s: src %x sport %u dst %x dport %u gw %x proto %u packetid %u wasskipped %u skippeer %x skipme %x "
            "ipsecmethods %x",
            "qxusercgold_encrypt_invoke", src, sport, dst, dport, gw, proto, packet_id, was_skipped, skip_peer,
            skip_me, ipsec_methods);
    if (qxuserc_gw_uses_qxz_key(gw)) {
        QxSet* prompt = qxset_new("");
        put_num(prompt, "src", src);
        put_num(prompt, "dst", dst);
        put_num(prompt, "gw", gw);
        put_num(prompt, "packet_id", packet_id);
        if (qxuserc_post_to_gui(3, nullptr, prompt) != 0) {
            qx_error_log(0, 0, "readlog: failed to pass message.");
            // Nobody will answer: the packet would stay held for good.
            clean_session(gw, packet_id);
        }
    } else if (qxuserc_gw_is_isakmp(gw)) {
        qxusercgold_encrypt_call(src, sport, dst, dport, proto, packet_id, 0, 0, skip_me, ipsec_methods, 0, gw);
    } else {
        VERBOSE("qxusercgold_encrypt_invoke: Which encryption scheme to use?!");
        qxuserc_post_to_gui(5, qxuserc_error_new(1039, site_name(gw).c_str()), nullptr);
        // No scheme will give this packet a verdict: discard it.
        clean_session(gw, packet_id);
    }
    return 0;
}

// --- the QXZ request ---

int qxuserc_encrypt_call(uint32_t src, uint32_t dst, uint32_t gw, uint32_t packet_id, qxkey_client* client) {
    static const char* const fn = "qxuserc_encrypt_call";
    VERBOSE("%s: srcip=%x dstip=%x gwip=%x pckid=%x", fn, src, dst, gw, packet_id);
    QxSet* request = nullptr;
    {
        QxusercDbLock lock;
        const QxSet* obj = lock.held() ? qxuserc_db_getgw_by_ip(gw, 0) : nullptr;
        const QxSet* manager = manager_of(obj);
        const std::string keyid = qxuserc_manager_get_keyid(manager);
        const char* failure = nullptr;
        if (!obj) failure = "qxuserc_encrypt_call: No peer gateway found for the destination";
        else if (!obj->find_member(QxAtom("key")) && !manager) failure = "qxuserc_encrypt_call: Cant find CA of server";
        else if (!obj->find_member(QxAtom("key")) && keyid.empty()) failure = "qxuserc_encrypt_call: server has no CA key";
        if (!failure) {
            QxSet* list = qxset_new("");
            QxSet_ref(list);
            QxSet* member = qxset_new("");
            qxobj_set_member(member, "obj", qxobj_copy(obj->find_member(QxAtom("obj"))));
            if (const QxSet* key = obj->find_member(QxAtom("key"))) qxobj_set_member(member, "key", qxobj_copy(key));
            else qxobj_set_member(member, "key-sync", qxset_new(keyid.c_str()));
            qxobj_add_member(list, member);
            request = qxkey_client_get_request_c(client, list, nullptr);
            QxSet_unref(list);
            if (!request) failure = "qxuserc_encrypt_call: Could not generate encryption request.";
        }
        if (failure) {
            qx_error_log(0, 0, "%s", failure);
            qxkey_client_delete(client);
            post_error(1001);
            return -1;
        }
    }
    QxSet_ref(request);
    Exchange* ex = new Exchange;
    ex->request = request;
    ex->client = client;
    ex->gw = gw;
    ex->src = src;
    ex->dst = dst;
    ex->packet_id = packet_id;
    ex->token = qx_token_put(ex);
    if (!ex->token) {
        free_exchange(ex);
        post_error(1001);
        return -1;
    }
    {
        std::lock_guard lock(g_mutex);
        g_live[ex->token] = ex;
    }
    put_num(request, "_packetid", packet_id);
    put_num(request, "_gwip", gw);
    put_num(request, "_srcip", src);
    put_num(request, "_dstip", dst);
    uint32_t info[2] = {htonl(src), htonl(dst)};
    VERBOSE("sending info with size %d %x %x", static_cast<int>(sizeof info), info[0], info[1]);
    ex->handle = qxuserc_push_status(1003);
    qxobj_set_int(request, "_handle", ex->handle);
    put_num(request, "_key_client", ex->token);
    if (rdp_sendto(gw, rdp_peer_port(), RDP_CMD_ENCRYPT, request, info, sizeof info, encryption_handler, g_timeout_ms.load(),
                   context_of(ex)) < 0) {
        qx_error_log(0, 0, "%s: rdp_sendto failed", fn);
        pop_handle(ex);
        free_exchange(ex);
        post_error(1001);
        return -1;
    }
    return 0;
}

// --- the replies ---

int encryption_handler(int event, const RdpAddr* addr, QxSet* reply, const uint8_t* opaque, int opqlen,
                       void* context) {
    Exchange* ex = exchange_of(context);
    if (!ex) return QXUSERC_EXCH_DONE;  // the exchange ended already
    qxkey_client* client = ex->client;
    bool authenticated = false;
    std::string policy_message;
    if (reply) {
        if (qxkey_client_check_server_sign_c(client, ex->request, reply) != 1) {
            qx_error_log(0, 0, "Peer failed to authenticate its reply");
            return QXUSERC_EXCH_REJECT;
        }
        const char* failure = nullptr;
        if (qxkey_client_process_payload_c(client, reply) < 0) failure = "encryption_handler : failed to receive payload";
        authenticated = reply->find_member(QxAtom("authenticated")) != nullptr;
        // Without a payload handler there is no policy to apply.
        if (!failure && authenticated && client->get_handler()) {
            if (qxkey_client_handler_state_c(client) < 0) {
                failure = "encryption_handler : failed to apply policy";
            } else {
                const char* text = qxkey_client_handler_text_c(client);
                if (!text) failure = "encryption_handler : failed to generate message";
                else policy_message = text;
            }
        }
        if (failure) {
            qx_error_log(0, 0, "%s", failure);
            pop_handle(ex);
            post_error(1001);
            clean_session(ex->gw, ex->packet_id);
            free_exchange(ex);
            return QXUSERC_EXCH_DONE;
        }
        const char* last_io = qxobj_get_str(reply, "au_last_io");
        if ((last_io && *last_io) || !policy_message.empty()) {
            QxSet* prompt = qxset_new("");
            put_num(prompt, "gw", ex->gw);
            put_num(prompt, "packet_id", ex->packet_id);
            qxobj_set_str(prompt, "prompt", last_io ? last_io : "");
            if (addr) qxobj_set_hex(prompt, "rdp_addr", reinterpret_cast<const uint8_t*>(addr), sizeof(RdpAddr));
            if (opaque && opqlen > 0) qxobj_set_hex(prompt, "opaque", opaque, opqlen);
            qxobj_set_int(prompt, "opqlen", opaque && opqlen > 0 ? opqlen : 0);
            qxobj_set_member(prompt, "request", qxobj_copy(ex->request));
            qxobj_set_member(prompt, "reply", qxobj_copy(reply));
            if (!policy_message.empty()) qxobj_set_str(prompt, "policy_message", policy_message.c_str());
            if (qxuserc_post_to_gui(10, nullptr, prompt) != 0) {
                qx_error_log(0, 0, "rdp_userc_encryption_handler: failed to pass message.");
                return end_failed(ex, 0);
            }
            if (!authenticated) {
                QxSet_unref(ex->reply);
                ex->reply = qxobj_copy(reply);
                QxSet_ref(ex->reply);
                return QXUSERC_EXCH_KEEP;
            }
        }
    }

    std::unique_ptr<session_key, KeyFree> key;
    QxSet* sync = nullptr;
    QxSet* epilogue = nullptr;
    if (authenticated) {
        key.reset(qxkey_client_get_session_key_c(client, ex->request, reply, &sync, &epilogue, htonl(ex->gw)));
    } else if (ex->kdata) {
        key.reset(ex->kdata);
        ex->kdata = nullptr;
    }
    if (!key || (event != RDP_REPLY && event != RDP_CLOSED)) {
        if (event == RDP_EXPIRED) {
            qx_error_log(0, 0, "rdp_userc_encryption handler: RDP timout. Giving up!");
            pop_handle(ex);
            const std::string site = site_name(ex->gw);
            qxuserc_post_to_gui(19, qxuserc_error_new(1002, site.c_str()), nullptr);
            clean_session(ex->gw, ex->packet_id);
            qxset_free(epilogue);
            free_exchange(ex);
            return QXUSERC_EXCH_DONE;
        }
        if (event == RDP_IN_PROGRESS) {
            if (key) ex->kdata = key.release();
            qxset_free(epilogue);
            return QXUSERC_EXCH_PENDING;
        }
        if (event != RDP_REPLY || !reply) {
            qx_error_log(0, 0, "rdp_userc_encryption handler: bad msg.");
            qxset_free(epilogue);
            if (key) return end_failed(ex, 0);
            return QXUSERC_EXCH_REJECT;
        }
        key.reset(qxkey_client_get_session_key_c(client, ex->request, reply, &sync, &epilogue, htonl(ex->gw)));
        if (!key) {
            qx_error_log(0, 0, "Peer failed to authenticate its reply");
            return QXUSERC_EXCH_REJECT;
        }
    }
    // The epilogue is ours from here on.
    std::unique_ptr<QxSet, void (*)(QxSet*)> epi(epilogue, qxset_free);
    if (epi) QxSet_ref(epi.get());
    if (sync) {
        const QxSet* descriptor = sync_descriptor(ex->request);
        if (!descriptor) {
            qx_error_log(0, 0, "Missing descriptor in request.");
            return QXUSERC_EXCH_REJECT;
        }
        int r = qxuserc_updatekey(descriptor, sync);
        if (r == 1) {
            qx_error_log(0, 0, "The manager is using a newer key than what we have.");
            return end_failed(ex, 0);
        }
        if (r != 0) {
            qx_error_log(0, 0, "Failed to update the server's key");
            return QXUSERC_EXCH_REJECT;
        }
    }
    if (epi) {
        qxkey_session_key_free(ex->kdata);
        ex->kdata = key.release();  // the key the gateway's next answer confirms
        QxSet* e = epi.release();
        const int sent = send_epilogue(addr, e, opaque, opqlen, ex);
        QxSet_unref(e);
        if (sent != 0) return end_failed(ex, 0);
        if (!authenticated) return QXUSERC_EXCH_KEEP;
        key.reset(ex->kdata);
        ex->kdata = nullptr;
    }
    if (allow_session(key.get(), ex->src, ex->dst, ex->gw, ex->packet_id) != 0) {
        qx_error_log(0, 0, "encryption_handler : failed to communicate with kernel");
        post_error(1001);
        clean_session(ex->gw, ex->packet_id);
    }
    pop_handle(ex);
    free_exchange(ex);
    return QXUSERC_EXCH_DONE;
}

// --- the gateway's key ---

int qxuserc_updatekey(const QxSet* descriptor, const QxSet* sync) {
    static const char* const fn = "qxuserc_updatekey";
    QxusercDbLock lock;
    if (!lock.held()) return -1;
    const QxSet* obj = descriptor ? descriptor->find_member(QxAtom("obj")) : nullptr;
    uint32_t addr = 0;
    QxSet* server = nullptr;
    if (obj && qxobj_member_at(obj, 0) && qxuserc_parse_ip(qxset_name(qxobj_member_at(obj, 0)), &addr) == 0)
        server = qxuserc_db_getgw_by_ip(addr, 0);
    if (!server) {
        qx_error_log(0, 0, "qxuserc_updatekey: Can't find server");
        return -1;
    }
    const char* gw_name = qxset_name(server);
    QxSet* manager = manager_of(server);
    if (!manager) {
        qx_error_log(0, 0, "%s: Can't find the manager of %s", fn, gw_name);
        post_error(1017);
        return 1;
    }
    const char* mname = qxuserc_manager_getname(manager);
    if (!mname || !*mname) {
        qx_error_log(0, 0, "%s: Can't get the name of the manager of %s.", fn, gw_name);
        post_error(1017);
        return 1;
    }
    const std::string keyid = qxuserc_manager_get_keyid(manager);
    if (keyid.empty()) {
        qx_error_log(0, 0, "%s: %s, the  manager of %s, does not have a key", fn, mname, gw_name);
        post_error(1017);
        return 1;
    }
    if (keyid != qxset_name(sync)) {
        qx_error_log(0, 0, "%s: The key of %s, the  manager of %s, has changed", fn, mname, gw_name);
        qxuserc_post_to_gui(5, qxuserc_error_new(1011, mname), nullptr);
        return 1;
    }
    RsaKey* ca = rsakey_from_object(manager->find_member(QxAtom("key")));
    const QxSet* old = server->find_member(QxAtom("key"));
    const long min_date = old ? static_cast<long>(key_get_date(old)) : 0;
    // The server as a network object: its first address, the others as
    // interfaces, which is what the authority's answer names.
    QxSet* node = qxset_new(gw_name);
    QxSet_ref(node);
    qxobj_set_str(node, "type", "gateway");
    const QxSet* addrs = server->find_member(QxAtom("obj"));
    for (int i = 0; const QxSet* a = addrs ? qxobj_member_at(addrs, i) : nullptr; ++i) {
        if (i == 0) {
            qxobj_set_str(node, "ipaddr", qxset_name(a));
            continue;
        }
        QxSet* itf = qxset_new("");
        qxobj_set_str(itf, "ipaddr", qxset_name(a));
        qxobj_set_member(node, ("if" + std::to_string(i)).c_str(), itf);
    }
    QxSet* key = ca ? objkey_check_ca_reply(node, min_date, ca, nullptr, sync, 0) : nullptr;
    QxSet_unref(node);
    const int status = ca ? objkey_ca_reply_status() : -1;
    rsakey_delete(ca);
    if (!key) {
        if (status == -1) qx_error_log(0, 0, "Certificate Authority's  signature is bad");
        else if (status == -3) qx_error_log(0, 0, "\tCertificate Authority's response is outdated");
        else qx_error_log(0, 0, "Certificate Authority's response does not match GW");
        qx_error_log(0, 0, "%s: bad signature of CA %s for %s's key", fn, mname, gw_name);
        return -1;
    }
    qxobj_set_member(server, "key", key);
    if (qxuserc_dbsave() < 0) {
        post_error(1001);
        return 1;
    }
    return 0;
}

// --- the user's answers ---

void qxuserc_set_auth_handler_factory(QxusercAuthHandlerFactory factory) { g_handler_factory = factory; }

namespace {

bool read_uint(const QxSet* set, const char* name, unsigned* out) {
    if (qxobj_get_uint(set, name, out)) return true;
    qx_error_log(0, 0, "qxuserc_exec_switch: can't get %s.", name);
    return false;
}

const char* answer_password(const QxSet* set, bool* clear) {
    const char* c = qxobj_get_str(set, "clear_msg");
    *clear = c && *c;
    if (*clear) return c;
    const char* pw = qxobj_get_str(set, "user_password");
    if (!pw) qx_error_log(0, 0, "qxuserc_exec_switch: can't get user_password.");
    return pw;
}

// The user name and the password of an answer; false (logged) without a
// user name. The password is null (logged) when missing.
bool read_credentials(const QxSet* set, const char** user, const char** pw, bool* clear) {
    *user = qxobj_get_str(set, "user_name");
    if (!*user) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get user_name.");
        return false;
    }
    *pw = answer_password(set, clear);
    return true;
}

void set_credentials(qxkey_client* c, const QxSet* set, const char* user, const char* pw, bool clear) {
    qxkey_client_set_username_c(c, user);
    if (clear) qxkey_client_set_password2_c(c, pw);
    else qxkey_client_set_password_c(c, pw);
    if (set->find_member(QxAtom("full_authentication"))) qxkey_client_set_full_authentication_c(c);
}

}  // namespace

int qxuserc_exchange_answer(QxSet* set) {
    qx_error_log(0, 0, "qxuserc_exec_switch: exchange.");
    unsigned src, dst, gw, packet_id;
    if (!read_uint(set, "src", &src) || !read_uint(set, "dst", &dst) || !read_uint(set, "gw", &gw) ||
        !read_uint(set, "packet_id", &packet_id))
        return -1;
    const char* user;
    const char* pw;
    bool clear = false;
    if (!read_credentials(set, &user, &pw, &clear)) return -1;
    if (!*user) {
        clean_session(gw, packet_id);
        return 0;
    }
    if (!pw) return -1;
    qxkey_client* c = qxkey_client_clone_global();
    if (!c) {
        qx_error_log(0, 0, "qxuserc_exec_switch: Failed to invoke protocol.");
        clean_session(gw, packet_id);
        return -1;
    }
    set_credentials(c, set, user, pw, clear);
    if (g_handler_factory) {
        qxkey_auth_handler* h = g_handler_factory(gw);
        if (!h) {
            qx_error_log(0, 0, "qxuserc_exec_switch: can't create payload object.");
            qxkey_client_delete(c);
            clean_session(gw, packet_id);
            return -1;
        }
        qxkey_client_set_auth_handler_c(c, h);
    }
    if (qxuserc_encrypt_call(src, dst, gw, packet_id, c) != 0) {
        qx_error_log(0, 0, "qxuserc_exec_switch: Failed to invoke protocol.");
        clean_session(gw, packet_id);
        return -1;
    }
    return 0;
}

int qxuserc_auth_answer(QxSet* set) {
    QxSet* request = set->find_member(QxAtom("request"));
    QxSet* reply = set->find_member(QxAtom("reply"));
    if (!request || !reply) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get %s.", request ? "reply" : "request");
        return -1;
    }
    unsigned token = 0;
    qxobj_get_uint(request, "_key_client", &token);
    const char* user;
    const char* pw;
    bool clear = false;
    if (!read_credentials(set, &user, &pw, &clear)) return -1;
    const bool canceled = set->find_member(QxAtom("canceled")) || reply->find_member(QxAtom("done"));
    unsigned packet_id;
    if (!read_uint(set, "packet_id", &packet_id)) return -1;
    Exchange* ex = find_exchange(token);
    if (!ex) {
        qx_error_log(0, 0, "qxuserc_exec_switch: no pending exchange %x.", token);
        return -1;
    }
    if (canceled || !*user) {
        end_failed(ex, 0);
        return 0;
    }
    if (!pw) return -1;
    // The peer's address record and opaque request data, as the prompt gave
    // them; the prompt's set names the data "opaque", older answers "opq".
    RdpAddr addr;
    uint8_t opaque[RDP_PAYLOAD];
    int opqlen = -1;
    const char* opq_name = set->find_member(QxAtom("opq")) ? "opq" : "opaque";
    const bool addr_ok = read_hex(set, "rdp_addr", reinterpret_cast<uint8_t*>(&addr), sizeof addr, sizeof addr) > 0;
    const bool len_ok = qxobj_get_int(set, "opqlen", &opqlen) && opqlen >= 0 &&
                        opqlen <= static_cast<int>(sizeof opaque);
    const int got = opqlen > 0 ? read_hex(set, opq_name, opaque, sizeof opaque, 0) : 0;
    if (!addr_ok || !len_ok || got < opqlen) {
        qx_error_log(0, 0, "qxuserc_exec_switch: bad rdp_addr, opqlen or opq.");
        end_failed(ex, 1001);
        return -1;
    }
    if (!ex->reply) {
        qx_error_log(0, 0, "qxuserc_exec_switch: the exchange %x asked for no authentication.", token);
        return -1;
    }
    set_credentials(ex->client, set, user, pw, clear);
    QxSet* epilogue = nullptr;
    std::unique_ptr<session_key, KeyFree> key(
        qxkey_client_get_session_key_c(ex->client, ex->request, ex->reply, nullptr, &epilogue, htonl(ex->gw)));
    if (!key || !epilogue) {
        qxset_free(epilogue);
        qx_error_log(0, 0, "qxuserc_exec_switch: Failed to invoke protocol.");
        end_failed(ex, 1001);
        return -1;
    }
    QxSet_ref(epilogue);
    qxkey_session_key_free(ex->kdata);
    ex->kdata = key.release();
    const int sent = send_epilogue(&addr, epilogue, opaque, opqlen, ex);
    QxSet_unref(epilogue);
    if (sent != 0) {
        qx_error_log(0, 0, "qxuserc_exec_switch: Failed to invoke protocol.");
        pop_handle(ex);
        clean_session(ex->gw, ex->packet_id);
        free_exchange(ex);
        return -1;
    }
    return 0;
}

// --- life ---

void qxuserc_end_pending_exchanges() {
    for (;;) {
        Exchange* ex = nullptr;
        {
            std::lock_guard lock(g_mutex);
            if (g_live.empty()) break;
            ex = g_live.begin()->second;
        }
        end_failed(ex, 0);
    }
    qxuserc_clear_ping_table();
}

void qxuserc_set_exchange_timeout(uint32_t ms) { g_timeout_ms.store(ms ? ms : 30000); }

uint32_t qxuserc_exchange_token(uint32_t packet_id) {
    std::lock_guard lock(g_mutex);
    for (const auto& [token, ex] : g_live)
        if (ex->packet_id == packet_id) return token;
    return 0;
}

size_t qxuserc_pending_exchanges() {
    std::lock_guard lock(g_mutex);
    return g_live.size();
}

void qxuserc_encrypt_register() {
    qxlog_trap_register(0x12a, trap_encrypt_invoke);
    qxlog_trap_register(0x12d, trap_resolve);
    QxusercTopoHooks h = qxuserc_topo_hooks();
    h.end_pending_exchanges = qxuserc_end_pending_exchanges;
    qxuserc_set_topo_hooks(h);
}
