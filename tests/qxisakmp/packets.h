// Packets of every exchange built by the codec's own writers, as the tests,
// the fuzz seeds and the benchmark use them.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_sa.h"
#include "tests/qxisakmp/sa_fixture.h"

struct BuiltPacket {
    std::string name;
    int phase;         // as the readers take it
    int stage;         // the receiver's stage for the payload check
    int informational;
    int auth_method;   // of the phase-1 context
    Bytes bytes;
};

// Writes payloads one behind the other into a packet buffer.
class PacketWriter {
public:
    PacketWriter(QxIkeNegCxt* cxt, int kind, uint8_t first, int informational = 0) : cxt_(cxt), buf_(16384) {
        static const uint8_t cookies[16] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
                                            0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8};
        pos_ = IsakmpHeaderCreate(cxt, buf_.data(), kind, cookies, first, informational, 0);
    }
    template <typename F>
    PacketWriter& add(F write) {
        const int n = write(buf_.data() + pos_);
        EXPECT_GT(n, 0);
        if (n > 0) pos_ += n;
        return *this;
    }
    Bytes finish() {
        hdrSetLength(buf_.data(), static_cast<uint32_t>(pos_));
        return Bytes(buf_.begin(), buf_.begin() + pos_);
    }
    QxIkeNegCxt* cxt() { return cxt_; }

private:
    QxIkeNegCxt* cxt_;
    Bytes buf_;
    int pos_;
};

inline const uint8_t kTestDn[] = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03,
                                  0x0c, 0x04, 'u',  's',  'e',  'r'};

// The exchanges' packets. key: a DH key object for the Key Exchange
// payloads, or null to leave them out; cert: the DER certificate sent.
inline std::vector<BuiltPacket> build_packets(const QxSet* key, const Bytes& cert = {0x30, 0x03, 0x02, 0x01, 0x01}) {
    std::vector<BuiltPacket> out;
    QxIkeNegCxt cxt;
    cxt.p1 = std::make_unique<IkePhaseContext>();
    cxt.p2 = std::make_unique<IkePhase2State>();
    IkePhaseContext& p1 = *cxt.p1;
    IkePhase2State& p2 = *cxt.p2;
    std::strcpy(p1.user_name, "abc");
    std::memcpy(p1.own_dn, kTestDn, sizeof kTestDn);
    p1.own_dn_len = sizeof kTestDn;
    IsakmpBlob nonce{};

    {  // Main mode packet 1: two proposals and our Vendor ID.
        IsakmpProposalList offer{};
        main_mode_offer(&offer, 2);
        p1.stage = 1;
        PacketWriter w(&cxt, 1, PA_SA);
        w.add([&](uint8_t* b) { return createSAPayload(b, 1, &cxt, offer, 1, PA_VENDORID); })
            .add([&](uint8_t* b) { return createVendorIDPayload(b, 0); });
        out.push_back({"main mode packet 1", 1, 1, 0, 0, w.finish()});
    }
    {  // Main mode packet 3 (signatures): key, nonce and a certificate request.
        p1.stage = 3;
        PacketWriter w(&cxt, 1, key ? PA_KEY : PA_NONCE);
        if (key) w.add([&](uint8_t* b) { return createKeyPayload(b, key, PA_NONCE, nullptr); });
        w.add([&](uint8_t* b) { return createNoncePayload(b, &nonce, PA_CERTREQ); })
            .add([&](uint8_t* b) { return createCertreqPayload(b, 4, kTestDn, sizeof kTestDn, 0); });
        if (key) out.push_back({"main mode packet 3", 1, 3, 0, AUTH_RSA_SIG, w.finish()});
    }
    {  // Main mode packet 5 (signatures): identity, certificate, signature.
        p1.stage = 5;
        p1.auth_method = AUTH_RSA_SIG;
        IsakmpBlob sig{};
        sig.length = 128;
        for (int i = 0; i < 128; ++i) sig.data[i] = static_cast<uint8_t>(i * 7);
        PacketWriter w(&cxt, 1, PA_ID);
        w.add([&](uint8_t* b) { return createIDPayload(b, 1, &cxt, 1, 0, PA_CERT); })
            .add([&](uint8_t* b) { return createCertPayload(b, 4, cert.data(), static_cast<int>(cert.size()), PA_SIG); })
            .add([&](uint8_t* b) { return createSigPayload(b, sig, 0); });
        out.push_back({"main mode packet 5", 1, 5, 0, AUTH_RSA_SIG, w.finish()});
    }
    {  // Aggressive mode packet 1 (pre-shared key).
        IsakmpProposalList offer{};
        main_mode_offer(&offer, 1);
        p1 = IkePhaseContext{};
        std::strcpy(p1.user_name, "abc");
        p1.stage = 1;
        p1.aggressive = 1;
        p1.auth_method = AUTH_PRESHARED;
        PacketWriter w(&cxt, 1, PA_SA);
        w.add([&](uint8_t* b) { return createSAPayload(b, 3, &cxt, offer, 1, key ? PA_KEY : PA_NONCE); });
        if (key) w.add([&](uint8_t* b) { return createKeyPayload(b, key, PA_NONCE, nullptr); });
        w.add([&](uint8_t* b) { return createNoncePayload(b, &nonce, PA_ID); })
            .add([&](uint8_t* b) { return createIDPayload(b, 3, &cxt, 1, 0, PA_VENDORID); })
            .add([&](uint8_t* b) { return createVendorIDPayload(b, 0); });
        if (key) out.push_back({"aggressive mode packet 1", 3, 1, 0, 0, w.finish()});
        p1.aggressive = 0;
    }
    {  // Quick mode packet 1: the 16-transform ESP offer and an ESP with AH
       // proposal, the two identities.
        IsakmpProposalList offer{};
        quick_mode_offer(&offer, 16, false);
        IsakmpProposalList second{};
        quick_mode_offer(&second, 2, true);
        offer.proposals[1] = second.proposals[0];
        offer.count = 2;
        p2.stage = 1;
        p2.range_a = {0x0a000005, 0x0a000005};
        p2.range_b = {0xc0a80000, 0xc0a8ffff};
        PacketWriter w(&cxt, 2, PA_HASH);
        w.add([&](uint8_t* b) { return createHashPayload(b, 20, PA_SA); })
            .add([&](uint8_t* b) { return createSAPayload(b, 2, &cxt, offer, 1, PA_NONCE); })
            .add([&](uint8_t* b) { return createNoncePayload(b, &nonce, PA_ID); })
            .add([&](uint8_t* b) { return createIDPayload(b, 2, &cxt, 1, 1, PA_ID); })
            .add([&](uint8_t* b) { return createIDPayload(b, 2, &cxt, 1, 0, 0); });
        out.push_back({"quick mode packet 1", 2, 1, 0, 0, w.finish()});
    }
    {  // Informational: a notification and the delete of an ESP SA.
        p2.stage = 10;
        p2.received.proposals[0].slot[SLOT_ESP].resp_spi = htonl(0x33445566);
        const uint32_t spi = 0x1000a001;
        PacketWriter w(&cxt, 2, PA_HASH, 1);
        w.add([&](uint8_t* b) { return createHashPayload(b, 20, PA_NOTIFY); })
            .add([&](uint8_t* b) { return createNotifyPayload(&cxt, b, 2, 24, 0, PA_DELETE, 1); })
            .add([&](uint8_t* b) { return createDeletePayload(b, PROTO_ESP, 0, 1, &spi); });
        out.push_back({"informational", 2, 10, 1, 0, w.finish()});
    }
    {  // Configuration mode: the XAUTH request of a gateway.
        p2.stage = 1;
        p2.msgid = 0x0badcafe;
        cAttValList list;
        list.Append(new cAttValPair(6, 1, 13, 0, nullptr, 0));
        list.Append(new cAttValPair(6, 0, 14, 0, nullptr, 1));
        list.Append(new cAttValPair(6, 0, 15, 0, nullptr, 1));
        list.Append(new cAttValPair(6, 0, 16384, 0, nullptr, 0));
        const uint8_t ident[2] = {0x12, 0x34};
        PacketWriter w(&cxt, 6, PA_HASH);
        w.add([&](uint8_t* b) { return createHashPayload(b, 20, PA_ATTRIBUTE); })
            .add([&](uint8_t* b) { return createAttributePayload(b, 0, 1, ident, list); });
        out.push_back({"configuration mode", 6, 1, 0, 0, w.finish()});
    }
    return out;
}
