// Which scheme a gateway's first packet takes, the IKE request's record up
// to its hand-over, the session calls' hold ids, and the gateway key's
// update.
#include "lib/qxcrypto/qxmd/qxmdtab.h"
#include "lib/qxcrypto/qxkey/qxrsakey.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxz_fixture.h"
#include "qxuserc/client/qxuserc_sites.h"

using namespace qxz_test;

namespace {

class SchemeTest : public QxzTest {
protected:
    void TearDown() override {
        qxuserc_set_ipsec_invoke(nullptr);
        QxzTest::TearDown();
    }
    static QxSet* gateway() { return qxuserc_db_find_gw_by_addr("127.0.0.1", 0); }
    static QxSet* site() { return qxobj_member_at(qxuserc_db_get_managers(), 0); }
    static void flags(bool qxz, bool ike, bool keyed, bool subnet = false) {
        QxusercDbLock lock;
        QxSet* g = gateway();
        qxobj_remove_member(g, "is_qxz");
        qxobj_remove_member(g, "is_isakmp");
        qxobj_remove_member(g, "is_subnet_support");
        if (qxz) qxobj_set_str(g, "is_qxz", "true");
        if (ike) qxobj_set_str(g, "is_isakmp", "true");
        if (subnet) qxobj_set_str(g, "is_subnet_support", "true");
        if (!keyed) qxobj_remove_member(site(), "key");
    }

    struct Invoked {
        QxusercIkeRequest req;
        uint32_t packet_id, methods, gw_net, src_net;
        int last;
    };
    static std::vector<Invoked>& invoked() {
        static std::vector<Invoked> v;
        return v;
    }
    static int record_invoke(const QxusercIkeRequest* r, uint32_t id, int, int, uint32_t methods, uint32_t gw_net,
                             uint32_t src_net, int, int, int, int, int last) {
        invoked().push_back({*r, id, methods, gw_net, src_net, last});
        return 7;
    }
};

session_key des_key() {
    session_key k{};
    k.k_method = 2;
    k.klen = 8;
    k.k_mdmethod = 1;
    k.mdlen = static_cast<uint16_t>(qxmd_length(1));
    for (int i = 0; i < 8; ++i) k.key[i] = static_cast<uint8_t>(0x10 + i);
    return k;
}

}  // namespace

TEST_F(SchemeTest, TheGatewayFlagsAndTheManagersKeyChooseTheScheme) {
    struct Case {
        const char* what;
        bool qxz, ike, keyed;
        const char* default_scheme;
        const char* scheme;
        int uses_qxz, is_isakmp;
    };
    const Case cases[] = {
        {"both flags follow the default: IKE", true, true, true, "isakmp", "isakmp", 0, 1},
        {"both flags follow the default: QXZ", true, true, true, "qxz", "qxz", 1, 0},
        {"neither flag with a keyed manager", false, false, true, "qxz", "none", 1, 0},
        {"neither flag, manager without a key", false, false, false, "qxz", "none", 0, 0},
        {"QXZ alone without a manager's key", true, false, false, "qxz", "qxz", 0, 0},
        {"IKE alone", false, true, true, "qxz", "isakmp", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxuserc_db_set_default_key_scheme(c.default_scheme);
        flags(c.qxz, c.ike, c.keyed);
        {
            QxusercDbLock lock;
            EXPECT_STREQ(qxuserc_gw_key_scheme(gateway()), c.scheme);
        }
        EXPECT_EQ(qxuserc_gw_uses_qxz_key(kGw), c.uses_qxz);
        EXPECT_EQ(qxuserc_gw_is_isakmp(kGw), c.is_isakmp);
        if (!c.keyed) {
            QxusercDbLock lock;
            QxSet* key = qxset_new("");
            qxobj_set_str(key, "keyid", "0a1b2c3d4e5f");
            qxobj_set_member(site(), "key", key);
        }
    }
    EXPECT_STREQ(qxuserc_gw_key_scheme(nullptr), "none");
    EXPECT_EQ(qxuserc_gw_uses_qxz_key(0x0a0a0a0a), 0);
}

TEST_F(SchemeTest, TheIkeBranchFillsItsRecordUpToTheHandOver) {
    struct Case {
        const char* what;
        uint32_t proto;
        bool subnet;
        uint16_t sport, dport;  // as the record holds them (host order)
        uint32_t dst_low, dst_high;
    };
    const Case cases[] = {
        {"TCP keeps its ports", 6, false, 1025, 80, kDst, kDst},
        {"UDP keeps its ports", 17, false, 1025, 80, kDst, kDst},
        {"ICMP has none", 1, false, 0, 0, kDst, kDst},
        {"a gateway with subnet support opens the destination range", 6, true, 1025, 80, 0, 0xffffffffu},
    };
    qxuserc_set_ipsec_invoke(record_invoke);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        flags(false, true, true, c.subnet);
        invoked().clear();
        const uint32_t enc[] = {kGw, 1};
        ASSERT_EQ(qx_dtab_set("userc_encapsulating_gateways", enc, 1, 2), 0);
        const size_t seeds = drv->settings().seeds.size();
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, c.proto});
        EXPECT_EQ(qxusercgold_encrypt_invoke(kSrc, 1025, kDst, 80, kGw, c.proto, id, 0, 0, 0, 0x33), 0);
        ASSERT_EQ(invoked().size(), 1u);
        const Invoked& v = invoked()[0];
        EXPECT_EQ(v.req.src, htonl(kSrc));
        EXPECT_EQ(v.req.dst, htonl(kDst));
        EXPECT_EQ(ntohs(v.req.sport), c.sport);
        EXPECT_EQ(ntohs(v.req.dport), c.dport);
        EXPECT_EQ(v.req.proto, c.proto);
        EXPECT_EQ(v.req.packet_id, id);
        EXPECT_EQ(v.req.range.kind, 1u);
        EXPECT_EQ(v.req.range.src_low, kSrc);
        EXPECT_EQ(v.req.range.src_high, kSrc);
        EXPECT_EQ(v.req.range.dst_low, c.dst_low);
        EXPECT_EQ(v.req.range.dst_high, c.dst_high);
        for (uint8_t b : v.req.rest) ASSERT_EQ(b, 0);
        EXPECT_EQ(v.packet_id, id);
        EXPECT_EQ(v.methods, 0x33u);
        EXPECT_EQ(v.gw_net, htonl(kGw));
        EXPECT_EQ(v.src_net, htonl(kSrc));
        EXPECT_EQ(v.last, 3);
        EXPECT_EQ(drv->settings().seeds.size(), seeds + 2);
        EXPECT_TRUE(drv->table_rows("userc_encapsulating_gateways").empty());
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);  // the IKE path's to decide
        qxdelhold(id);
    }
    // The drop flag and a missing IKE path both discard the packet.
    uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    EXPECT_EQ(qxusercgold_encrypt_call(kSrc, 1025, kDst, 80, 6, id, 0, 0, 0, 0, 1, kGw), -1);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    qxuserc_set_ipsec_invoke(nullptr);
    id = drv->hold_packet({kSrc, 1026, kDst, 80, 6});
    EXPECT_EQ(qxusercgold_encrypt_call(kSrc, 1026, kDst, 80, 6, id, 0, 0, 0, 0, 0, kGw), -1);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
    // No gateway object: no record.
    QxusercSubnetRange r{};
    EXPECT_EQ(isakmp_compute_subnet(&r, kSrc, kDst, 0x0a0a0a0a), -1);
    EXPECT_TRUE(drv->faults().empty());
}

TEST_F(SchemeTest, SessionCallsAndTheirHoldIds) {
    const session_key key = des_key();
    const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
    // -1: nothing to do, and success.
    EXPECT_EQ(allow_session(&key, kSrc, kDst, kGw, 0xffffffffu), 0);
    EXPECT_FALSE(session_installed());
    EXPECT_EQ(allow_session_with_no_rdp(kSrc, kDst, kGw, 0xffffffffu), 0);
    EXPECT_TRUE(drv->table_rows("userc_resolved_gw").empty());
    // 0: the tables without a release.
    EXPECT_EQ(allow_session(&key, kSrc, kDst, kGw, 0), 0);
    EXPECT_TRUE(session_installed());
    EXPECT_EQ(drv->table_rows("userc_resolved_gw").size(), 1u);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::held);
    EXPECT_TRUE(drv->table_rows("userc_encapsulating_gateways").empty());
    drop_sessions();
    // Scheme 5 marks the gateway as encapsulating; another scheme clears it.
    session_key enc = key;
    enc.k_scheme = 5;
    EXPECT_EQ(allow_session(&enc, kSrc, kDst, kGw, id), 0);
    EXPECT_EQ(drv->table_rows("userc_encapsulating_gateways").size(), 1u);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);
    drop_sessions();
    EXPECT_EQ(allow_session(&key, kSrc, kDst, kGw, 0), 0);
    EXPECT_TRUE(drv->table_rows("userc_encapsulating_gateways").empty());
    drop_sessions();
    // A refused key buffer leaves nothing behind.
    drv->refuse_table_writes("userc_session", 5);
    EXPECT_EQ(allow_session(&key, kSrc, kDst, kGw, 0), -1);
    EXPECT_EQ(drv->kbuf_live(), 0u);
    EXPECT_TRUE(drv->faults().empty());
}

TEST_F(SchemeTest, TheGatewaysKeyUpdate) {
    auto descriptor = [](const char* addr) {
        QxSet* d = qxset_new("key-sync");
        QxSet* obj = qxset_new("");
        qxobj_add_member(obj, qxset_new(addr));
        qxobj_set_member(d, "obj", obj);
        return d;
    };
    struct Case {
        const char* what;
        const char* server;
        const char* sync_name;
        bool manager_keyed;
        int result;
        int error;  // the error report posted, 0 for none
        const char* log;
    };
    const Case cases[] = {
        {"an unknown server", "10.9.9.9", "0a1b2c3d4e5f", true, -1, 0, "qxuserc_updatekey: Can't find server"},
        {"a manager without a key", "127.0.0.1", "0a1b2c3d4e5f", false, 1, 1017, "does not have a key"},
        {"a manager whose key changed", "127.0.0.1", "ffeeddccbbaa", true, 1, 1011, "has changed"},
        {"an answer the manager did not sign", "127.0.0.1", "0a1b2c3d4e5f", true, -1, 0, "bad signature of CA acme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.manager_keyed) {
            QxusercDbLock lock;
            qxobj_remove_member(site(), "key");
        }
        SetHolder d(descriptor(c.server));
        SetHolder sync(qxset_new(c.sync_name));
        QxSet* val = qxset_new("");
        qxobj_set_member(val, "key", qxobj_copy(gw_pub.get()));
        qxobj_set_member(sync.get(), "val", val);
        const size_t errors = prompts.count(5);
        const size_t log_before = log_text().size();
        EXPECT_EQ(qxuserc_updatekey(d.get(), sync.get()), c.result);
        if (c.error) {
            ASSERT_EQ(prompts.count(5), errors + 1);
            EXPECT_EQ(prompts.seen().back().code, c.error);
        } else {
            EXPECT_EQ(prompts.count(5), errors);
        }
        EXPECT_NE(log_text().find(c.log, log_before), std::string::npos) << log_text().substr(log_before);
        if (!c.manager_keyed) {
            QxusercDbLock lock;
            QxSet* key = qxset_new("");
            qxobj_set_str(key, "keyid", "0a1b2c3d4e5f");
            qxobj_set_member(site(), "key", key);
        }
    }
}

// A manager's signed answer with a new key for the gateway: stored when it
// checks, refused when older than the key held.
TEST_F(SchemeTest, TheManagersSignedAnswerStoresTheGatewaysNewKey) {
    Bytes der = pki_bytes("rsa1024_priv.der");
    RsaKey ca(der.data(), der.size(), true);
    ASSERT_FALSE(ca.IsBad());
    QxSet* pub = ca.ToObject();
    ASSERT_NE(pub, nullptr);
    qxobj_remove_member(pub, "private");
    const std::string keyid = ca.GetHash();
    {
        QxusercDbLock lock;
        qxobj_set_member(site(), "key", pub);
    }
    ASSERT_EQ(qxuserc_manager_get_keyid(site()), keyid);
    auto answer = [&](const char* date) {
        QxSet* val = qxset_new("");
        QxSet* desc = qxset_new("");
        qxobj_set_str(desc, "type", "node");
        qxobj_add_member(desc, qxset_new("127.0.0.1"));
        qxobj_set_member(val, "obj", desc);
        QxSet* key = dh_key_object("dhmodp_b.pem", "modp2048", false);
        qxobj_set_str(key, "date", date);
        qxobj_set_member(val, "key", key);
        QxSet* signed_answer = ca.SignObject(val);
        qxobj_set_str(signed_answer, nullptr, keyid.c_str());
        return signed_answer;
    };
    SetHolder descriptor(qxset_new("key-sync"));
    QxSet* obj = qxset_new("");
    qxobj_add_member(obj, qxset_new("127.0.0.1"));
    qxobj_set_member(descriptor.get(), "obj", obj);
    struct Case {
        const char* what;
        const char* date;
        int result;
        const char* stored_date;  // the gateway's key date afterwards
        const char* log;
    };
    const Case cases[] = {
        {"a newer key is stored", "1800000000", 0, "1800000000", nullptr},
        {"an older one is refused", "1750000000", -1, "1800000000", "response is outdated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetHolder sync(answer(c.date));
        const size_t log_before = log_text().size();
        EXPECT_EQ(qxuserc_updatekey(descriptor.get(), sync.get()), c.result) << log_text().substr(log_before);
        {
            QxusercDbLock lock;
            EXPECT_STREQ(qxobj_get_str(gateway()->find_member(QxAtom("key")), "date"), c.stored_date);
        }
        if (c.log) {
            EXPECT_NE(log_text().find(c.log, log_before), std::string::npos);
        }
    }
    // It reached the file.
    EXPECT_NE(engine_test::read_file(dir_ + "/database/userc.C").find("1800000000"), std::string::npos);
}
