// The gateway choice: the candidate list and the resolver's answers in
// "userc_resolved_gw".
#include "qxuserc/client/qxuserc_resolve.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxz_fixture.h"

using namespace qxz_test;

namespace {

constexpr uint32_t kPeer = 0x7f000002, kB3 = 0x7f000003, kB4 = 0x7f000004;
constexpr uint32_t kIf5 = 0x7f000005, kIf6 = 0x7f000006, kIf7 = 0x7f000007;

uint32_t same(uint32_t gw, void*) { return gw; }
uint32_t via_interface(uint32_t gw, void*) { return gw == kGw ? kIf5 : gw; }

using List = std::vector<uint32_t>;

}  // namespace

TEST(CandidateList, OrderOfTheGatewaysAsked) {
    struct Case {
        const char* what;
        List peers, backups;
        std::optional<uint32_t> chosen;
        bool interfaces;
        List want;
    };
    const Case cases[] = {
        {"the requested gateway alone", {}, {}, {}, false, {kGw}},
        {"peers lead with an empty slot", {kPeer}, {}, {}, false, {0, kGw, kPeer}},
        {"backups follow without one", {}, {kB3, kB4}, {}, false, {kGw, kB3, kB4}},
        {"peers, then backups", {kPeer}, {kB3}, {}, false, {0, kGw, kPeer, kB3}},
        {"the requested gateway chosen keeps the order", {}, {kB3, kB4}, kGw, false, {kGw, kB3, kB4}},
        {"a chosen backup comes right after the first", {}, {kB3, kB4}, kB4, false, {kGw, kB4, kB3}},
        {"a chosen peer comes right after the empty slot", {kPeer}, {kB3}, kPeer, false, {0, kPeer, kGw, kB3}},
        {"a chosen backup behind peers", {kPeer}, {kB3}, kB3, false, {0, kB3, kGw, kPeer}},
        {"a chosen gateway no longer found", {}, {kB3}, 0x7f000009u, false, {}},
        {"interfaces replace their gateways", {}, {kB3}, {}, true, {kIf5, kB3}},
        {"a chosen interface of the requested gateway", {}, {kB3}, kIf5, true, {kIf5, kB3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t chosen = c.chosen.value_or(0);
        EXPECT_EQ(qxuserc_candidate_list(kGw, c.peers, c.backups, c.chosen ? &chosen : nullptr,
                                         c.interfaces ? via_interface : same, nullptr),
                  c.want);
    }
}

namespace {

class ResolveTest : public QxzTest {
protected:
    void SetUp() override {
        QxzTest::SetUp();
        drv->define_table("crypt_resolver_db", {{256, 5, 0}});
        add_gateway("acme.gw2", "127.0.0.2", "is_qxz", false);
        add_gateway("acme.gw3", "127.0.0.3", "is_qxz", false);
        add_gateway("acme.gw4", "127.0.0.4", "is_qxz", false);
    }
    static QxSet* requested() { return qxuserc_db_find_gw_by_addr("127.0.0.1", 0); }
    static void peers(const List& list) {
        QxSet* p = qxset_new("");
        for (uint32_t a : list) qxobj_add_member(p, qxset_new(text(a).c_str()));
        qxobj_set_member(requested(), "peers", p);
    }
    static void backups(const List& list) {
        QxSet* b = qxset_new("");
        for (uint32_t a : list) {
            QxSet* m = qxset_new("");
            qxobj_set_str(m, "ipaddr", text(a).c_str());
            qxobj_add_member(b, m);
        }
        qxobj_set_member(requested(), "BackupGws", b);
    }
    static std::string text(uint32_t a) {
        in_addr x{htonl(a)};
        return inet_ntoa(x);
    }
    static void alive(uint32_t a) { QxResolverDBSetStat(a, QXRES_ALIVE, 300000, 0); }
    static void dead(uint32_t a) { QxResolverDBSetStat(a, QXRES_DEAD, 300000, 0); }
};

}  // namespace

TEST_F(ResolveTest, TheResolversAnswerEndsInTheTableAndReleasesThePacket) {
    struct Case {
        const char* what;
        void (*setup)();
        uint32_t proto;
        int decrypt;
        std::optional<uint32_t> chosen;
        int result;
        uint32_t want;  // the gateway written; 0: nothing, the packet discarded
    };
    const Case cases[] = {
        {"one candidate is used and marked alive", [] {}, 6, 0, {}, 0, kGw},
        {"a live backup when the primary is dead", [] {
             backups({kB3});
             dead(kGw);
             alive(kB3);
         }, 6, 0, {}, 0, kB3},
        {"a live peer", [] {
             peers({kPeer});
             alive(kPeer);
         }, 6, 0, {}, 0, kPeer},
        {"a backup listed twice and a peer as backup count once", [] {
             peers({kPeer});
             backups({kPeer, kB3, kB3, kGw});
             alive(kB3);
         }, 6, 0, {}, 0, kB3},
        {"the chosen backup is asked first", [] {
             backups({kB3, kB4});
             dead(kGw);
             alive(kB3);
             alive(kB4);
         }, 6, 0, kB4, 0, kB4},
        {"a chosen gateway no longer among them", [] { backups({kB3}); }, 6, 0, 0x7f000009u, -1, 0},
        {"the interface whose range holds this host", [] {
             QxSet* ranges = qxset_new("");
             QxSet* i = qxset_new("127.0.0.5");
             qxobj_set_member(i, "allowed_range", qxset_new(""));
             qxobj_add_member(ranges, i);
             qxobj_set_member(requested(), "allowed_interface_ranges", ranges);
         }, 6, 0, {}, 0, kIf5},
        {"several interfaces are resolved first", [] {
             qxobj_set_str(requested(), "resolve_multiple_interfaces", "true");
             QxSet* ifs = qxset_new("");
             qxobj_add_member(ifs, qxset_new("127.0.0.6"));
             qxobj_add_member(ifs, qxset_new("127.0.0.7"));
             qxobj_set_member(requested(), "ifaddrs", ifs);
             alive(kIf7);
         }, 6, 0, {}, 0, kIf7},
        {"a decryption keys the destination first", [] {}, 17, 1, {}, 0, kGw},
        {"a protocol without ports", [] {}, 1, 0, {}, 0, kGw},
        {"an unknown gateway", [] {
             QxSet* g = requested();
             qxobj_set_member(g, "obj", qxset_new(""));
         }, 6, 0, {}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QxResolverInit(0, 0, 0), 0);  // fresh caches
        {
            QxusercDbLock lock;
            QxSet* g = requested();
            for (const char* m : {"peers", "BackupGws", "allowed_interface_ranges", "ifaddrs",
                                  "resolve_multiple_interfaces"})
                qxobj_remove_member(g, m);
            QxSet* obj = qxset_new("");
            qxobj_add_member(obj, qxset_new("127.0.0.1"));
            qxobj_set_member(g, "obj", obj);
            c.setup();
        }
        const uint32_t local = c.decrypt ? kDst : kSrc;
        if (c.chosen) {
            const uint32_t key[2] = {kGw, local};
            QxResolverInsertChosenHash(key, *c.chosen);
        }
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, c.proto});
        const uint32_t args[] = {kSrc, 1025, kDst, 80, c.proto, kGw, static_cast<uint32_t>(c.decrypt), id};
        EXPECT_EQ(qxuserc_resolve_A(args[0], args[1], args[2], args[3], args[4], args[5], c.decrypt, id), c.result);
        run(1000, [&] { return drv->packet_state(id) != QxDrvPacket::held; });
        std::vector<QxDrvEntry> rows = drv->table_rows("userc_resolved_gw");
        if (!c.want) {
            EXPECT_TRUE(rows.empty());
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
            continue;
        }
        ASSERT_EQ(rows.size(), 1u) << log_text();
        EXPECT_EQ(rows[0].value, (List{c.want}));
        List key = c.proto == 1 ? List{kSrc, kDst, 1}
                   : c.decrypt ? List{kDst, 80, kSrc, 1025, c.proto}
                               : List{kSrc, 1025, kDst, 80, c.proto};
        EXPECT_EQ(rows[0].key, key);
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);
        const uint32_t ckey[2] = {kGw, local};
        const uint32_t* chosen = QxResolverGetChosenHash(ckey);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(*chosen, c.want);
        if (std::string(c.what) == "one candidate is used and marked alive") {
            uint32_t remaining = 0;
            EXPECT_EQ(QxResolverDBGetStat(kGw, &remaining), QXRES_ALIVE);
            EXPECT_GT(remaining, 290u);
        }
        qx_dtab_del_all("userc_resolved_gw");
        qx_dtab_del_all("crypt_resolver_db");
    }
    EXPECT_TRUE(drv->faults().empty());
}
