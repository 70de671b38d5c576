/*
 * Turns session keys into kernel key buffers and serves two kernel traps: one passes an
 * intercepted datagram on to RDP, the other decides about a connection that arrived already keyed.
 * On the initiating path decrypt_session_key yields a session key and cryptkey2kbuf converts it
 * into a buffer handle that the caller installs or frees. On the arriving path qx_decrypt_invoke
 * reads the key from the trapped buffer, weighs it against the rule, and ends in either
 * allow_encryption or reject_encryption. Handle 0 means failure throughout, and local copies of
 * key material are wiped after use.
 */
#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"

#include <cstring>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxcrypto/schemes/qxcrypt_invoke.h"
#include "lib/qxcrypto/schemes/qxcrypt_log.h"
#include "lib/qxcrypto/schemes/qxcrypt_match.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "qxd/rdp.h"


// Rule flags a QXZ key carries.
constexpr uint32_t kQxzKeyFlags = 64;

session_key* decrypt_session_key(const session_key* shared, const uint8_t* ekey, size_t length,
                                 const uint8_t challenge[6], int key_method, int cipher, int md_method,
                                 const uint8_t* my_keyid, const uint8_t* peer_keyid, uint32_t peer) {
    // The shared decryption routine yields null on failure, so the scheme's own fields are filled
    // in only once a key exists. The caller owns the result.
    session_key* key = qxkey_decrypt_session_key(shared, ekey, length, challenge, cipher, md_method, 0, peer);
    if (!key) return nullptr;
    key->k_keymethod = static_cast<uint8_t>(key_method);
    key->k_flags = kQxzKeyFlags;
    // Exactly six bytes are read from each id; a null id leaves its field as the decryption
    // routine set it.
    if (my_keyid) std::memcpy(key->k_keyid_local, my_keyid, 6);
    if (peer_keyid) std::memcpy(key->k_keyid_peer, peer_keyid, 6);
    // Methods and lengths only: the key bytes stay out of every log.
    QXDEBUG("decrypt_session_key: method %d md %d keymethod %d klen %d mdlen %d", key->k_method, key->k_mdmethod,
            key->k_keymethod, key->klen, key->mdlen);
    return key;
}

uint32_t cryptkey2kbuf(const session_key* key) {
    if (!key) return 0;
    session_key work{};
    if (qxcrypto_process_key(key, &work) != 0) return 0;
    // The cipher key is padded to a multiple of four before the digest key is counted: klen 5 and
    // mdlen 16 give 8 + 16 = 24 bytes plus the header.
    const size_t length = ((static_cast<size_t>(work.klen) + 3) & ~size_t{3}) + work.mdlen + QX_SESSION_KEY_HEADER;
    QXDEBUG("crypt2buf is %x len is %x %d", static_cast<unsigned>(work.k_method), static_cast<unsigned>(length),
            static_cast<int>(length));
    uint32_t handle = 0;
    // The lengths come from the key itself, so a total beyond the structure is refused with handle
    // 0; copying it would read past work.
    if (length <= sizeof work) {
        handle = qx_kbuf_allocate(length);
        if (!handle) {
            QXDEBUG("cryptkey2kbuf: qx_kbuf_allocate(%d) failed", static_cast<int>(length));
        } else if (qx_kbuf_put(handle, &work, length) != 0) {
            QXDEBUG("cryptkey2kbuf: qx_kbuf_put(%x,%d) failed", handle, static_cast<int>(length));
            qx_kbuf_free(handle, __FILE__, __LINE__);
            handle = 0;
        }
    }
    explicit_bzero(&work, sizeof work);
    return handle;
}

int qx_encrypt_intrcpt(const uint32_t* w, int n, const uint8_t* data, int len) {
    if (!w || n < 6) return 0;
    qxcrypt_seed_kernel();
    // The trap gives addresses in host order, while the own-address check and RDP take this one in
    // network order.
    const uint32_t dst = htonl(w[2]);
    const uint32_t held = w[5];
    const int ignore = qx_is_my_ip(dst) ? 1 : 0;
    QXDEBUG("qx_encrypt_intrcpt: ignore_retrans is %d", ignore);
    // The datagram's own headers say where the RDP message starts; RDP
    // checks them and gives the held packet its verdict either way.
    std::vector<uint8_t> copy(data && len > 0 ? data : nullptr, data && len > 0 ? data + len : nullptr);
    rdp_handle_intercepted(copy.data(), copy.size(), dst, ignore, held);
    return 0;
}

namespace {

// Why a connection that no encrypting rule covers may arrive decrypted.
const char* decrypt_reason(uint32_t bits) {
    // Bit 0x8000 marks an implied rule whose number is in the low 15 bits, so 0x8002 gives the
    // accept_domain_udp text. It is tested first because those low bits are a number here, not
    // action flags. Without it, the first matching action below wins.
    if (bits & 0x8000) {
        switch (bits & 0x7fff) {
        case 1: return "Decrypt by accept_rip rule";
        case 2: return "Decrypt by accept_domain_udp rule";
        case 3: return "Decrypt by accept_domain_tcp rule";
        case 4: return "Decrypt by accept_icmp rule";
        default: return "";
        }
    }
    if (bits & QX_ACTION_ACCEPT) return "Decrypt by accept rule";
    if (bits & QX_ACTION_USER_AUTH) return "Decrypt by user authentication rule";
    if (bits & QX_ACTION_CLIENT_AUTH) return "Decrypt by client authentication rule";
    if (bits & QX_ACTION_SESSION_AUTH) return "Decrypt by session authentication rule";
    return "Unknown decryption reason";
}

void log_decryption(const QxCryptRequest& req, int op, const char* reason, const QxKeyMethods* m,
                    const uint8_t* key) {
    QxCryptLogEntry e;
    e.conn = req.conn;
    // Works on the entry's copy of the connection, so the request keeps its own values for later
    // steps.
    if (op == QXLOG_OP_DECRYPTED) qxcrypt_log_conn(&e.conn, 0);
    e.op = op;
    e.rule = req.rule_num;
    e.reason = reason;
    e.rule_obj = req.rule;
    e.reason_kind = QXLOG_REASON_DECRYPT;
    QxSet* methods = nullptr;
    // Six id bytes become twelve hex digits and a terminator. The entry only points at these
    // arrays and at methods, so they must outlive the qxcrypt_log call.
    char src[13] = "", dst[13] = "";
    if (m && key) {
        methods = qxset_new("gateway1");
        QxSet_ref(methods);
        qxobj_set_str(methods, "key-method", m->key ? m->key : "");
        qxobj_set_str(methods, "cypher-method", m->data ? m->data : "");
        if (m->md && *m->md) qxobj_set_str(methods, "md-method", m->md);
        const auto* k = reinterpret_cast<const session_key*>(key);
        qx_hex_bytes(k->k_keyid_local, src, 6);
        qx_hex_bytes(k->k_keyid_peer, dst, 6);
        e.methods = methods;
        e.srckeyid = src;
        e.dstkeyid = dst;
    }
    qxcrypt_log(e);
    QxSet_unref(methods);
}

}  // namespace

int qx_decrypt_invoke(const uint32_t* w, int n) {
    if (!w || n < 11) return -1;
    const uint32_t src = w[0], sport = w[1], dst = w[2], dport = w[3], proto = w[4];
    const int rule_num = static_cast<int>(w[5]);
    const uint32_t packet_id = w[6], handle = w[10];
    QXDEBUG("qx_decrypt_invoke: pckid=%x entry=%x conn=<%x,%d,%x,%d,%d> key=%x", packet_id, w[7], src, sport, dst,
            dport, proto, handle);
    QXDEBUG("qx_decrypt_invoke: ifid=%d, rule=%d", w[9], rule_num);
    QxCryptRequest req;
    req.conn = qxconn_make(w[8], w[7], src, sport, dst, dport, proto);
    req.packet_id = packet_id;
    req.rule_num = rule_num;
    req.ifid = w[9];
    // Kept from the start because these same six words identify the "trapped" entry deleted at the
    // end, on success and failure alike.
    const uint32_t trapped[6] = {src, sport, dst, dport, proto, w[5]};
    int result = -1;
    // Zeroed so that fields beyond a short key read as zero when the buffer is later viewed as a
    // session_key.
    uint8_t key[sizeof(session_key)] = {};
    size_t got = 0;
    QxKeyMethods m;
    bool accepted = false;
    const char* reason = "";
    if (qx_kbuf_get(handle, key, sizeof key, &got) != 0) {
        QXDEBUG("qx_decrypt_invoke: failed to read key %x", handle);
    } else if (qxcrypt_key2methods(key, got, &m) != 0) {
        QXDEBUG("qx_decrypt_invoke: qxcrypt_key2methods() failed");
    } else {
        QxSet* rule = rule_num >= 1 ? qxcrypt_rule_by_number(rule_num) : nullptr;
        if (rule) {
            // This reference keeps the rule alive through logging and rejection; it is dropped at
            // the end.
            QxSet_ref(rule);
            req.rule = rule;
        }
        if (rule_num >= 1 && !rule) {
            qx_error_log(0, 0, "qx_decrypt_invoke: rule %d not found", rule_num);
        } else if (rule && rule_is_encrypt(rule)) {
            // Only an accepting verdict goes on. An undecided one rejects the connection with just
            // a debug line, while a refusal also logs its reason.
            const QxKeyVerdict v = qxcrypt_match_methods(rule, m);
            if (v.kind == QxKeyCheck::undecided) {
                QXDEBUG("qx_decrypt_invoke: qxcrypt_match_methods() returns -1");
            } else if (v.kind == QxKeyCheck::refuse) {
                QXDEBUG("qx_decrypt_invoke: qxcrypt_match_methods() returns %s", v.reason);
                log_decryption(req, QXLOG_OP_FAIL_DECRYPT, v.reason, nullptr, nullptr);
            } else {
                QXDEBUG("qx_decrypt_invoke: qxcrypt_match_methods() returns 0");
                accepted = true;
            }
        } else if (rule_num > 0 && !qxobj_get_bool(qxobj_db_class("props"), "acceptdecrypt")) {
            QXDEBUG("qx_decrypt_invoke: rule %d does not encrypt", rule_num);
            // Reached for a numbered rule that does not encrypt while the "acceptdecrypt" property
            // is off; with it on, the connection is accepted and the log says why.
            log_decryption(req, QXLOG_OP_FAIL_DECRYPT, "Matching rule does not decrypt", nullptr, nullptr);
        } else {
            uint32_t flags_word = 0;
            // With no rule, the word at offset 8 of the key supplies the reason: 0x8004 there
            // reads as "Decrypt by accept_icmp rule".
            std::memcpy(&flags_word, key + 8, 4);
            reason = decrypt_reason(rule ? rule_action_bits(rule) : flags_word);
            accepted = true;
        }
    }
    if (accepted) {
        const int track = req.rule && (rule_action_bits(req.rule) & QX_ACTION_ACCOUNT) ? 1 : 0;
        // The connection gets a new buffer with just the bytes read, not the trapped handle.
        const uint32_t copy = qx_kbuf_create(key, got);
        if (!copy) {
            qx_error_log(0, 0, "qx_decrypt_invoke: failed to allocate kbuf");
        } else if (allow_encryption("connections", copy, &req, rule_num, packet_id, 0, 4, track, req.ifid) != 0) {
            qx_error_log(0, 0, "qx_decrypt_invoke: unable to communicate with kernel");
            // A failed install leaves the new buffer with this function, so it is freed here and
            // result stays -1.
            qx_kbuf_free(copy, __FILE__, __LINE__);
        } else {
            result = 0;
            // Connections without a rule are logged only when "log_implied_rules" is set.
            if (req.rule || qxobj_get_bool(qxobj_db_class("props"), "log_implied_rules"))
                log_decryption(req, QXLOG_OP_DECRYPTED, reason, &m, key);
        }
    }
    // Every failure above falls through to this single rejection, which must precede the release
    // of the rule that req still points to.
    if (result != 0) reject_encryption(&req, packet_id);
    QxSet_unref(req.rule);
    req.rule = nullptr;
    qx_dtab_del("trapped", trapped, 6);
    explicit_bzero(key, sizeof key);
    return result;
}
