// A main-mode gateway with a pre-shared key, made of the codec's writers
// and the key routines: it answers the client's packets 1, 3 and 5 with
// packets 2, 4 and 6, each of which a test may damage before it is handed
// to the client.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxset/qxset.h"
#include "qxisakmp/isakmp_authpl.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_sa.h"

using Bytes = std::vector<uint8_t>;

// The offset of the first payload of a type in a packet's chain, or 0.
inline size_t find_payload_at(const Bytes& p, uint8_t type) {
    // Byte 16 of the 28-byte header names the first payload, and each payload's first byte names
    // the one after it, so the type of a payload is known before its own header is reached. Since
    // no payload can start before 28, 0 is free to mean not found.
    uint8_t t = p.size() >= 28 ? p[16] : 0;
    size_t off = 28;
    while (t != 0 && off + 4 <= p.size()) {
        if (t == type) return off;
        const size_t len = get_be16(&p[off + 2]);
        // A length counts its own 4-byte header; a smaller one such as 0 would leave off in place
        // and the loop would not end.
        if (len < 4) return 0;
        t = p[off];
        off += len;
    }
    return 0;
}

// One instance plays one negotiation, and the packet methods must be called in order: packet 2
// sets the cookies and algorithms, packet 4 the Diffie-Hellman values and keys, and packet 6 or
// its hybrid form continues the cipher chain from the client's packet 5.
class ScriptedGateway {
public:
    using Damage = std::function<void(Bytes&)>;

    explicit ScriptedGateway(std::string secret) {
        cxt_.p1 = std::make_unique<IkePhaseContext>();
        g().preshared = std::move(secret);
        std::strcpy(g().user_name, "gw.test");
    }
    // Drops the references packet4 took; both pointers are still null if it was not called.
    ~ScriptedGateway() {
        if (own_) QxSet_unref(own_);
        if (peer_) QxSet_unref(peer_);
    }
    // A copy would hold the same two pointers and its destructor would drop the same references
    // again.
    ScriptedGateway(const ScriptedGateway&) = delete;
    ScriptedGateway& operator=(const ScriptedGateway&) = delete;

    IkePhaseContext& g() { return *cxt_.p1; }

    // Packet 2: the first offered transform (or the list given), before
    // the damage.
    Bytes packet2(const Bytes& packet1, const IsakmpProposalList* reply = nullptr, const Damage& damage = nullptr) {
        std::memcpy(g().icookie, packet1.data(), 8);
        for (int i = 0; i < 8; ++i) g().rcookie[i] = static_cast<uint8_t>(0xa0 + i);
        g().first_packet = packet1;
        IsakmpProposalList offer{};
        const size_t sa = find_payload_at(packet1, PA_SA);
        int notify = 0;
        processSAPayload(packet1.data() + sa, static_cast<int>(packet1.size() - sa), 1, &cxt_, &offer, 0, 1, &notify);
        // A responder answers with a single transform, so only the first of the first proposal is
        // carried over.
        IsakmpProposalList one{};
        one.count = 1;
        one.proposals[0].slot[SLOT_ISAKMP].trans_count = 1;
        one.proposals[0].slot[SLOT_ISAKMP].transforms[0] = offer.proposals[0].slot[SLOT_ISAKMP].transforms[0];
        const IsakmpProposalList& sent = reply ? *reply : one;
        const IsakmpTransform& t = sent.proposals[0].slot[SLOT_ISAKMP].transforms[0];
        int skip = 0;
        char error[64];
        // The attributes of the transform that is sent, also one given by the test, are applied to
        // the gateway's own state, so that it works with the algorithms it names to the client.
        for (uint32_t i = 0; i < t.attr_count; ++i) parseAttrValuePair(t.attrs[i], 1, &cxt_, 1, 1, 1, &skip, error);
        g().stage = 2;
        Bytes out(4096);
        int pos = IsakmpHeaderCreate(&cxt_, out.data(), 1, cookies(), PA_SA, 0, 0);
        pos += createSAPayload(out.data() + pos, 1, &cxt_, sent, 0, 0);
        return finish(out, pos, damage);
    }

    Bytes packet4(const Bytes& packet3, const Damage& damage = nullptr, bool with_nonce = true) {
        const size_t ke = find_payload_at(packet3, PA_KEY);
        const size_t ni = find_payload_at(packet3, PA_NONCE);
        // The 4 skips the payload's generic header; 128 bytes are one public value of the 1024-bit
        // group.
        peer_ = dhkey_from_payload(&packet3[ke + 4], 128, "isakmp1024");
        QxSet_ref(peer_);
        std::memcpy(g().init_pub, &packet3[ke + 4], 128);
        // The payload length includes its header: 24 stands for a nonce of 20 bytes.
        const size_t nlen = get_be16(&packet3[ni + 2]) - 4;
        std::memcpy(g().init_nonce.data, &packet3[ni + 4], nlen);
        g().init_nonce.length = static_cast<uint32_t>(nlen);
        DhKey* key = dhkey_generate("isakmp1024", 300);
        own_ = dhkey_object_of(key);
        delete key;
        QxSet_ref(own_);
        g().dh_own = own_;
        g().dh_peer = peer_;
        g().dh_group = 2;
        g().stage = 4;
        Bytes out(4096);
        int pos = IsakmpHeaderCreate(&cxt_, out.data(), 1, cookies(), PA_KEY, 0, 0);
        pos += createKeyPayload(out.data() + pos, own_, with_nonce ? PA_NONCE : 0, g().resp_pub);
        if (with_nonce) pos += createNoncePayload(out.data() + pos, &g().resp_nonce, 0);
        // Runs once the public values and nonces of both sides have been handled, as the keys
        // depend on them, and before the damage, which therefore reaches the client's copy but not
        // the gateway's keys.
        compute_keys(&g());
        return finish(out, pos, damage);
    }

    // Packet 6: damage_plain acts on the packet before encryption (length
    // set), damage on the one sent.
    Bytes packet6(const Bytes& packet5, const Damage& damage_plain = nullptr, const Damage& damage = nullptr) {
        Bytes in = packet5;
        // Decryption works in place, hence the copy. It also brings g().iv to the point in the CBC
        // chain from which packet 6 has to be encrypted; without it the client could not read the
        // reply.
        decryptMessage(&g(), g().iv, in.data() + 28, static_cast<int>(in.size() - 28));
        g().auth_method = AUTH_PRESHARED;
        g().stage = 6;
        Bytes out(4096);
        int pos = IsakmpHeaderCreate(&cxt_, out.data(), 1, cookies(), PA_ID, 0, 1);
        pos += createIDPayload(out.data() + pos, 1, &cxt_, 0, 0, PA_HASH);
        qxisakmp_createauth(&g(), out.data(), &pos, 0, 0, PA_HASH);
        out.resize(static_cast<size_t>(pos));
        hdrSetLength(out.data(), static_cast<uint32_t>(pos));
        // The length encrypted below still comes from pos, so damage_plain is to change bytes and
        // not the size of the packet.
        if (damage_plain) damage_plain(out);
        // Room for the padding; the packet is then cut to the length encryptMessage returns, and
        // the header gets its length a second time.
        out.resize(out.size() + 16);
        const int body = encryptMessage(&g(), g().iv, out.data() + 28, pos - 28, static_cast<int>(out.size() - 28));
        out.resize(static_cast<size_t>(28 + body));
        hdrSetLength(out.data(), static_cast<uint32_t>(out.size()));
        if (damage) damage(out);
        return out;
    }

    // Packet 6 of a hybrid gateway: its DN as the ID, its certificate, and
    // the signature that sign gives for HASH_R (or, with hash_instead, the
    // HASH payload of HASH_R in its place).
    Bytes packet6_hybrid(const Bytes& packet5, const Bytes& subject_der, const Bytes& cert_der,
                         const std::function<Bytes(const uint8_t*, size_t)>& sign, bool hash_instead = false) {
        Bytes in = packet5;
        decryptMessage(&g(), g().iv, in.data() + 28, static_cast<int>(in.size() - 28));
        g().auth_method = AUTH_HYBRID_INIT_RSA;
        g().stage = 6;
        Bytes id = {9, 0, 0, 0};  // ID_DER_ASN1_DN
        id.insert(id.end(), subject_der.begin(), subject_der.end());
        // The ID body must be in the state before hash_R_phase1 runs, because HASH_R covers it;
        // the same bytes then go into the ID payload.
        std::memcpy(g().id_r.data, id.data(), id.size());
        g().id_r.length = static_cast<uint32_t>(id.size());
        uint8_t hash_r[20];
        hash_R_phase1(&g(), hash_r);
        Bytes out(8192);
        int pos = IsakmpHeaderCreate(&cxt_, out.data(), 1, cookies(), PA_ID, 0, 1);
        // put_payload takes the type of the payload that follows. The ID's own type is already in
        // the header, so PA_CERT here announces the certificate.
        put_payload(out, pos, PA_CERT, id);
        pos += createCertPayload(out.data() + pos, 4, cert_der.data(), static_cast<int>(cert_der.size()),
                                 hash_instead ? PA_HASH : PA_SIG);
        put_payload(out, pos, PA_NONE, hash_instead ? Bytes(hash_r, hash_r + 20) : sign(hash_r, 20));
        out.resize(static_cast<size_t>(pos));
        hdrSetLength(out.data(), static_cast<uint32_t>(pos));
        out.resize(out.size() + 16);
        const int body = encryptMessage(&g(), g().iv, out.data() + 28, pos - 28, static_cast<int>(out.size() - 28));
        out.resize(static_cast<size_t>(28 + body));
        hdrSetLength(out.data(), static_cast<uint32_t>(out.size()));
        return out;
    }

private:
    // Writes into a buffer that is already large enough, as nothing here grows it, and moves pos
    // behind the payload. A 20-byte hash gets the length 24.
    static void put_payload(Bytes& out, int& pos, uint8_t next, const Bytes& body) {
        out[static_cast<size_t>(pos)] = next;
        out[static_cast<size_t>(pos) + 1] = 0;
        put_be16(&out[static_cast<size_t>(pos) + 2], static_cast<uint16_t>(body.size() + 4));
        std::memcpy(&out[static_cast<size_t>(pos) + 4], body.data(), body.size());
        pos += static_cast<int>(body.size()) + 4;
    }
    const uint8_t* cookies() {
        // The result points into pair_, so it holds until the next call and no longer than the
        // gateway itself.
        std::memcpy(pair_, g().icookie, 8);
        std::memcpy(pair_ + 8, g().rcookie, 8);
        return pair_;
    }
    static Bytes finish(Bytes& out, int pos, const Damage& damage) {
        out.resize(static_cast<size_t>(pos));
        // The length is set before the damage, so that a test can spoil the length field too.
        hdrSetLength(out.data(), static_cast<uint32_t>(pos));
        if (damage) damage(out);
        return out;
    }

    QxIkeNegCxt cxt_;
    uint8_t pair_[16] = {};
    QxSet* own_ = nullptr;
    QxSet* peer_ = nullptr;
};
