// The payload readers: what each keeps, the notify type each failure gives,
// and damaged payloads that must change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "lib/qxu/qxprint.h"

#include "qxisakmp/isakmp_codec.h"
#include "qxisakmp/isakmp_layout.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

using Reader = std::function<int(QxIkeNegCxt*, const uint8_t*, size_t, int*)>;

struct NamedReader {
    const char* name;
    Reader read;
    int short_notify;  // notify for a length under the fixed part
};

uint8_t g_hash[20];
uint8_t g_data[64];
IsakmpBlob g_blob;
std::vector<std::vector<uint8_t>> g_spis;

const NamedReader kReaders[] = {
    {"key", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) {
         return processKeyPayload(p, n, 1, c, nullptr, nullptr, 0, nt);
     }, 16},
    {"id", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) { return processIDPayload(p, n, 1, c, 0, 1, nt); },
     18},
    {"cert", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) {
         uint8_t e;
         int l;
         return processCertPayload(p, n, c, &e, g_data, sizeof g_data, &l, nt);
     }, 16},
    {"certreq", [](QxIkeNegCxt*, const uint8_t* p, size_t n, int* nt) {
         uint8_t e;
         int l;
         return processCertreqPayload(p, n, &e, g_data, sizeof g_data, &l, nt);
     }, 16},
    {"hash", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) { return processHashPayload(p, n, 1, c, g_hash, nt); },
     16},
    {"sig", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) { return processSigPayload(p, n, c, &g_blob, nt); },
     16},
    {"nonce", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) {
         return processNoncePayload(p, n, 1, c, &g_blob, nt);
     }, 16},
    {"notify", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) {
         int t;
         return processNotifyPayload(p, n, 1, c, &t, nullptr, nt, nullptr);
     }, 16},
    {"delete", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int*) {
         int k, cnt, sz;
         return processDeletePayload(p, n, 2, c, &k, &cnt, &sz, &g_spis);
     }, 0},
    {"vendor id", [](QxIkeNegCxt* c, const uint8_t* p, size_t n, int* nt) {
         return processVendorIDPayload(p, n, 1, c, nt);
     }, 16},
};

// What a reader may store: compared before and after a refused payload.
auto snapshot(const QxIkeNegCxt& c) {
    const IkePhaseContext& a = *c.p1;
    const IkePhase2State& b = *c.p2;
    return std::make_tuple(Bytes(a.id_i.data, a.id_i.data + 256), a.id_i.length,
                           Bytes(a.id_r.data, a.id_r.data + 256), a.id_r.length,
                           Bytes(a.peer_id, a.peer_id + 254), a.peer_id_len, a.peer_id_type,
                           std::string(a.user_name), a.user_peer, a.dh_group, a.vendor, a.product, a.version,
                           Bytes(a.features, a.features + 4), a.notify_text, a.notify_text_flag, b.pfs_group,
                           b.range_a.first, b.range_a.last, b.range_b.first, b.range_b.last, b.raw_a.length,
                           b.raw_b.length, b.notify_text);
}

class ReadersTest : public IkeTest {};

}  // namespace

TEST_F(ReadersTest, DamagedGenericHeadersAreRefusedAndChangeNothing) {
    // Each reader gets a body long enough for its fixed part, behind a
    // damaged header.
    const Bytes body(40, 1);
    struct Damage {
        const char* what;
        Bytes bytes;
        size_t avail;  // 0: all of it
        bool is_short;
    };
    std::vector<Damage> damages;
    for (int len = 0; len < 4; ++len)
        damages.push_back({"length under 4", payload(0, body, len), 0, true});
    damages.push_back({"length past the bytes present", payload(0, body, 45), 0, false});
    damages.push_back({"length past the enclosing payload", payload(0, body), 20, false});
    damages.push_back({"header cut", payload(0, body), 3, false});
    for (const NamedReader& r : kReaders) {
        for (const Damage& d : damages) {
            const auto before = snapshot(cxt);
            notify = 0;
            const size_t avail = d.avail ? d.avail : d.bytes.size();
            EXPECT_EQ(r.read(&cxt, d.bytes.data(), avail, &notify), -1) << r.name << ": " << d.what;
            // A header cut short reads as too short a payload.
            const bool is_short = d.is_short || d.avail == 3;
            const int want = is_short ? r.short_notify : (r.short_notify ? 16 : 0);
            EXPECT_EQ(notify, want) << r.name << ": " << d.what;
            EXPECT_EQ(snapshot(cxt), before) << r.name << ": " << d.what;
        }
        // A non-zero reserved byte.
        const Bytes reserved = payload(0, body, -1, 1);
        notify = 0;
        EXPECT_EQ(r.read(&cxt, reserved.data(), reserved.size(), &notify), -1) << r.name;
        EXPECT_EQ(notify, r.short_notify ? 16 : 0) << r.name;
    }
}

TEST_F(ReadersTest, BodiesUnderTheirFixedPartOrOverTheirBuffers) {
    struct Case {
        const char* what;
        int reader;  // index in kReaders
        Bytes bytes;
        int notify;
    };
    const Case cases[] = {
        {"certificate without its encoding", 2, payload(0, {}), 16},
        {"certificate over the caller's buffer", 2, payload(0, cat({{4}, Bytes(65, 7)})), 16},
        {"certificate request over the buffer", 3, payload(0, cat({{4}, Bytes(65, 7)})), 16},
        {"identification without its type fields", 1, payload(0, {3, 0, 0}), 18},
        {"notification under 12 bytes", 7, payload(0, {0, 0, 0, 1, 1, 0, 0}), 16},
        {"delete under 12 bytes", 8, payload(0, {0, 0, 0, 1, 3, 4, 0}), 0},
        {"key value over 256 bytes", 0, payload(0, Bytes(257, 9)), 16},
        {"signature over 256 bytes", 5, payload(0, Bytes(257, 9)), 16},
    };
    for (const Case& c : cases) {
        const auto before = snapshot(cxt);
        notify = 0;
        EXPECT_EQ(kReaders[c.reader].read(&cxt, c.bytes.data(), c.bytes.size(), &notify), -1) << c.what;
        EXPECT_EQ(notify, c.notify) << c.what;
        EXPECT_EQ(snapshot(cxt), before) << c.what;
    }
}

TEST_F(ReadersTest, LengthRulesOfHashNonceAndSignature) {
    struct Case {
        int reader, data_len, mac_len;
        int result;  // 1 accepted, else the notify
    };
    const Case cases[] = {
        {4, 16, 0, 1},  {4, 20, 0, 1},  {4, 19, 0, 16}, {4, 0, 0, 16},
        // Once a hash is negotiated, only its length.
        {4, 20, 16, 16}, {4, 16, 16, 1}, {4, 20, 20, 1}, {4, 16, 20, 16},
        {6, 8, 0, 1},   {6, 256, 0, 1}, {6, 7, 0, 16},  {6, 257, 0, 16},
        {5, 0, 0, 1},   {5, 256, 0, 1}, {5, 257, 0, 16},
    };
    for (const Case& c : cases) {
        p1().mac_len = c.mac_len;
        Bytes data(static_cast<size_t>(c.data_len));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
        const Bytes p = payload(PA_SA, data);
        notify = 0;
        g_blob = IsakmpBlob{};
        const int n = kReaders[c.reader].read(&cxt, p.data(), p.size(), &notify);
        if (c.result == 1) {
            EXPECT_EQ(n, c.data_len + 4) << kReaders[c.reader].name << " " << c.data_len;
            const Bytes got = c.reader == 4 ? Bytes(g_hash, g_hash + c.data_len)
                                            : Bytes(g_blob.data, g_blob.data + g_blob.length);
            EXPECT_EQ(got, data);
        } else {
            EXPECT_EQ(n, -1) << kReaders[c.reader].name << " " << c.data_len;
            EXPECT_EQ(notify, c.result) << kReaders[c.reader].name << " " << c.data_len;
        }
    }
}

TEST_F(ReadersTest, KeyPayloadGroups) {
    struct Case {
        int phase, mode, stored, data_len;
        int result, group_after;
    };
    const Case cases[] = {
        {1, 1, 1, 96, 100, 1},  {1, 1, 2, 128, 132, 2}, {1, 1, 1, 128, -17, 1}, {1, 1, 1, 112, -17, 1},
        {1, 2, 0, 128, 132, 2}, {1, 2, 0, 96, 100, 1},  {1, 0, 0, 112, 116, 0}, {2, 2, 0, 128, 132, 2},
        {2, 1, 1, 128, -17, 1}, {3, 1, 2, 128, 132, 2},
    };
    for (const Case& c : cases) {
        p1().dh_group = c.stored;
        p2().pfs_group = c.stored;
        const Bytes p = payload(0, Bytes(static_cast<size_t>(c.data_len), 5));
        uint8_t copy[256] = {};
        notify = 0;
        const int n = processKeyPayload(p.data(), p.size(), c.phase, &cxt, nullptr, copy, c.mode, &notify);
        if (c.result > 0) {
            EXPECT_EQ(n, c.result);
            EXPECT_EQ(copy[0], 5);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(notify, -c.result);
            EXPECT_EQ(copy[0], 0);
        }
        EXPECT_EQ(c.phase == 2 ? p2().pfs_group : p1().dh_group, c.group_after) << c.data_len;
    }
}

TEST_F(ReadersTest, NotificationFieldsAndText) {
    // Type 24 with a 4-byte SPI and a text holding control characters.
    const Bytes p = payload(0, cat({be32(1), {3, 4}, be16(24), {0xde, 0xad, 0xbe, 0xef}, {'n', 'o', '\n', 0, 'x'}}));
    int type = 0, protocol = 0;
    uint32_t spi[2] = {};
    ASSERT_EQ(processNotifyPayload(p.data(), p.size(), 2, &cxt, &type, spi, &notify, &protocol), 21);
    EXPECT_EQ(type, 24);
    EXPECT_EQ(protocol, 3);
    EXPECT_EQ(spi[0], 1u);
    EXPECT_EQ(spi[1], 0xdeadbeefu);
    EXPECT_EQ(p2().notify_text, "no\n");
    EXPECT_EQ(p2().notify_text_flag, 1);
    EXPECT_EQ(p1().notify_text_flag, 0);
    // Phase 1 keeps it in the phase-1 context; no SPI handed out.
    spi[0] = 0;
    ASSERT_EQ(processNotifyPayload(p.data(), p.size(), 1, &cxt, &type, spi, &notify, nullptr), 21);
    EXPECT_EQ(spi[0], 0u);
    EXPECT_EQ(p1().notify_text, "no\n");
    // A long text is kept bounded.
    const Bytes longp = payload(0, cat({be32(1), {1, 0}, be16(24), Bytes(5000, 'a')}));
    ASSERT_GT(processNotifyPayload(longp.data(), longp.size(), 1, &cxt, &type, nullptr, &notify, nullptr), 0);
    EXPECT_EQ(p1().notify_text.size(), kMaxNotifyText);

    struct Bad {
        Bytes bytes;
        int notify;
    };
    const Bad bad[] = {
        {payload(0, cat({be32(2), {1, 0}, be16(24)})), 2},
        {payload(0, cat({be32(1), {3, 9}, be16(24), {1, 2, 3}})), 0},  // SPI past the payload
        {payload(0, cat({be32(1), {3, 17}, be16(24)})), 0},
    };
    for (const Bad& b : bad) {
        notify = 0;
        EXPECT_EQ(processNotifyPayload(b.bytes.data(), b.bytes.size(), 1, &cxt, &type, nullptr, &notify, nullptr), -1);
        EXPECT_EQ(notify, b.notify);
    }
}

TEST_F(ReadersTest, DeletePayloads) {
    struct Case {
        const char* what;
        int protocol, spi_size, count, extra;
        uint32_t doi;
        int result, kind, kept, size_out;
    };
    const Case cases[] = {
        {"ESP, 4-byte SPI", 3, 4, 1, 0, 1, 1, 2, 1, 4},
        {"ESP, 8-byte SPIs", 3, 8, 2, 0, 1, 1, 2, 2, 4},
        {"70 SPIs keep 64", 3, 4, 70, 0, 1, 1, 2, 64, 4},
        {"IKE SA with two SPIs", 1, 16, 2, 0, 1, 1, 1, 1, 16},
        {"no SPIs", 2, 4, 0, 0, 1, 1, 2, 0, 4},
        {"DOI 0", 3, 4, 1, 0, 0, -1, 0, 0, 0},
        {"SPI size 16 for ESP", 3, 16, 1, 0, 1, -1, 0, 0, 0},
        {"SPI size 4 for the IKE SA", 1, 4, 1, 0, 1, -1, 0, 0, 0},
        {"count past the payload", 3, 4, 3, -1, 1, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes spis;
        const int n = c.count * c.spi_size + c.extra * c.spi_size;
        for (int i = 0; i < std::max(n, 0); ++i) spis.push_back(static_cast<uint8_t>(i));
        const Bytes p = payload(0, cat({be32(c.doi), {static_cast<uint8_t>(c.protocol), static_cast<uint8_t>(c.spi_size)},
                                        be16(c.count), spis}));
        int kind = 0, count = -1, size = 0;
        g_spis.clear();
        const int r = processDeletePayload(p.data(), p.size(), 2, &cxt, &kind, &count, &size, &g_spis);
        if (c.result < 0) {
            EXPECT_EQ(r, -1) << c.what;
            continue;
        }
        EXPECT_EQ(r, static_cast<int>(p.size())) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        EXPECT_EQ(count, c.kept) << c.what;
        EXPECT_EQ(size, c.size_out) << c.what;
        ASSERT_EQ(g_spis.size(), static_cast<size_t>(c.kept)) << c.what;
        for (int i = 0; i < c.kept; ++i) {
            const Bytes want(spis.begin() + i * c.spi_size, spis.begin() + i * c.spi_size + c.size_out);
            EXPECT_EQ(g_spis[i], want) << c.what << " " << i;
        }
    }
}

TEST_F(ReadersTest, VendorIds) {
    const Bytes ours = cat({Bytes(kQxVendorId, kQxVendorId + 20), be32(2), be32(4002), be32(0), be32(7),
                            {0x18, 0x80, 0, 0}});
    const Bytes other = cat({Bytes(20, 0x5a), be32(9), be32(9), be32(0), be32(0), {1, 0, 0, 0}});
    // Outside phases 1 and 3 it is ignored.
    Bytes p = payload(0, ours);
    EXPECT_EQ(processVendorIDPayload(p.data(), p.size(), 2, &cxt, &notify), 44);
    EXPECT_EQ(p1().vendor, 0);
    // Our identifier with too little behind it: only the vendor.
    p = payload(0, Bytes(ours.begin(), ours.begin() + 30));
    EXPECT_EQ(processVendorIDPayload(p.data(), p.size(), 1, &cxt, &notify), 34);
    EXPECT_EQ(p1().vendor, 1);
    EXPECT_EQ(p1().product, 0);
    p = payload(0, ours);
    EXPECT_EQ(processVendorIDPayload(p.data(), p.size(), 3, &cxt, &notify), 44);
    EXPECT_EQ(p1().product, 2);
    EXPECT_EQ(p1().version, 4002);
    EXPECT_EQ(Bytes(p1().features, p1().features + 4), (Bytes{0x18, 0x80, 0, 0}));
    // Another vendor's payload after ours leaves what ours said.
    p = payload(0, other);
    EXPECT_EQ(processVendorIDPayload(p.data(), p.size(), 1, &cxt, &notify), 44);
    EXPECT_EQ(p1().vendor, 1);
    EXPECT_EQ(p1().product, 2);
    EXPECT_EQ(p1().version, 4002);
    EXPECT_EQ(Bytes(p1().features, p1().features + 4), (Bytes{0x18, 0x80, 0, 0}));
}

TEST_F(ReadersTest, PhaseOneIdentification) {
    const uint8_t dn[] = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55, 0x04, 0x03,
                          0x0c, 0x04, 'u',  's',  'e',  'r'};
    struct Case {
        const char* what;
        int known_gw, user_peer;
        Bytes body;
        int result;  // > 0 length, else -notify
        std::string user;
        int user_after;
    };
    const Case cases[] = {
        {"address from a gateway", 1, 0, {1, 0, 0, 0, 10, 0, 0, 1}, 12, "", 0},
        {"address from a remote user", 1, 1, {1, 0, 0, 0, 10, 0, 0, 1}, -18, "", 1},
        {"address from an unknown peer", 0, 0, {1, 0, 0, 0, 10, 0, 0, 1}, -18, "", 0},
        {"address of the wrong length", 1, 0, {1, 0, 0, 0, 10, 0, 0}, -18, "", 0},
        {"user name from a remote user", 0, 0, {3, 0, 0, 0, 'b', 'o', 'b'}, 11, "bob", 1},
        {"user name from a gateway", 1, 0, {3, 0, 0, 0, 'b', 'o', 'b'}, 11, "", 0},
        {"distinguished name", 0, 0, cat({{9, 0, 0, 0}, Bytes(dn, dn + sizeof dn)}), 25, "CN=user", 1},
        {"distinguished name that does not decode", 0, 0, {9, 0, 0, 0, 0x30, 0x05, 1}, -18, "", 0},
        {"other type from a gateway", 1, 0, {2, 0, 0, 0, 'a'}, 9, "", 0},
        {"other type from a user", 0, 0, {2, 0, 0, 0, 'a'}, -18, "", 0},
        {"255 bytes of data", 0, 0, cat({{3, 0, 0, 0}, Bytes(255, 'a')}), -18, "", 0},
    };
    for (const Case& c : cases) {
        p1() = IkePhaseContext{};
        p1().known_gw = c.known_gw;
        p1().user_peer = c.user_peer;
        const Bytes p = payload(0, c.body);
        notify = 0;
        const auto before = snapshot(cxt);
        const int n = processIDPayload(p.data(), p.size(), 1, &cxt, 0, 1, &notify);
        if (c.result > 0) {
            EXPECT_EQ(n, c.result) << c.what;
            EXPECT_EQ(Bytes(p1().id_i.data, p1().id_i.data + p1().id_i.length), c.body) << c.what;
            EXPECT_EQ(p1().peer_id_type, c.body[0]) << c.what;
        } else {
            EXPECT_EQ(n, -1) << c.what;
            EXPECT_EQ(notify, -c.result) << c.what;
            EXPECT_EQ(snapshot(cxt), before) << c.what;
        }
        EXPECT_EQ(std::string(p1().user_name).find(c.user), 0u) << c.what << ": " << p1().user_name;
        EXPECT_EQ(p1().user_peer, c.user_after) << c.what;
    }
    // Lengths 263 and more, and an unknown phase.
    const Bytes big = payload(0, cat({{3, 0, 0, 0}, Bytes(255, 'a')}));
    EXPECT_EQ(processIDPayload(big.data(), big.size(), 1, &cxt, 0, 1, &notify), -1);
    EXPECT_EQ(notify, 18);
    const Bytes p = payload(0, {3, 0, 0, 0, 'a'});
    notify = 0;
    EXPECT_EQ(processIDPayload(p.data(), p.size(), 4, &cxt, 0, 1, &notify), -1);
    EXPECT_EQ(notify, 0);
}

TEST_F(ReadersTest, PhaseTwoIdentificationStoresThenCompares) {
    const Bytes subnet = payload(0, {4, 0, 0, 0, 10, 1, 2, 3, 255, 255, 255, 0});
    const Bytes other = payload(0, {4, 0, 0, 0, 10, 1, 3, 3, 255, 255, 255, 0});
    const Bytes host = payload(0, {1, 0, 0, 0, 10, 1, 2, 3});
    // Side set: stored into range B and raw record A.
    ASSERT_EQ(processIDPayload(subnet.data(), subnet.size(), 2, &cxt, 0, 1, &notify), 16);
    EXPECT_EQ(p2().range_b.first, 0x0a010200u);
    EXPECT_EQ(p2().range_b.last, 0x0a0102ffu);
    EXPECT_EQ(p2().subnet_flag, 1);
    EXPECT_EQ(p2().raw_a.type, 4);
    EXPECT_EQ(p2().raw_a.length, 8);
    // Compared with range B when the side flag is clear.
    EXPECT_EQ(processIDPayload(subnet.data(), subnet.size(), 2, &cxt, 1, 0, &notify), 16);
    notify = 0;
    EXPECT_EQ(processIDPayload(other.data(), other.size(), 2, &cxt, 1, 0, &notify), -1);
    EXPECT_EQ(notify, 18);
    // A host address into range A.
    ASSERT_EQ(processIDPayload(host.data(), host.size(), 2, &cxt, 0, 0, &notify), 12);
    EXPECT_EQ(p2().range_a.first, 0x0a010203u);
    EXPECT_EQ(p2().range_a.last, 0x0a010203u);
    struct Bad {
        Bytes body;
    };
    const Bad bad[] = {{{1, 0, 0, 0, 10, 1, 2}}, {{4, 0, 0, 0, 10, 1, 2, 3, 255}}, {{3, 0, 0, 0, 'a', 'b'}}};
    for (const Bad& b : bad) {
        const auto before = snapshot(cxt);
        const Bytes p = payload(0, b.body);
        notify = 0;
        EXPECT_EQ(processIDPayload(p.data(), p.size(), 2, &cxt, 0, 1, &notify), -1);
        EXPECT_EQ(notify, 18);
        EXPECT_EQ(snapshot(cxt), before);
    }
}

TEST_F(ReadersTest, CertificateAndRequestData) {
    const Bytes cert = payload(0, {4, 1, 2, 3});
    uint8_t enc = 0, data[8] = {};
    int length = 0;
    EXPECT_EQ(processCertPayload(cert.data(), cert.size(), &cxt, &enc, data, sizeof data, &length, &notify), 8);
    EXPECT_EQ(enc, 4);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(Bytes(data, data + 3), (Bytes{1, 2, 3}));
    // An unsupported request type is still read.
    const Bytes req = payload(0, {9});
    EXPECT_EQ(processCertreqPayload(req.data(), req.size(), &enc, data, sizeof data, &length, &notify), 5);
    EXPECT_EQ(enc, 9);
    EXPECT_EQ(length, 0);
}

TEST_F(ReadersTest, PeerTextIsLoggedEscaped) {
    char path[] = "/tmp/qxisakmp_log_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    qx_verbose = 1;
    ASSERT_EQ(qx_log_open(path, 0), 0);
    const Bytes p = payload(0, cat({be32(1), {1, 0}, be16(24), {'o', 'k', '\n', 0x1b, '[', '2', 'J', 0xff}}));
    int type = 0;
    EXPECT_GT(processNotifyPayload(p.data(), p.size(), 1, &cxt, &type, nullptr, &notify, nullptr), 0);
    qx_log_close();
    qx_verbose = 0;
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    EXPECT_NE(log.find("processNotifyPayload: text: ok\\x0a\\x1b[2J\\xff"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}
