#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "tests/lib/qxobj/obj_fixture.h"

namespace {

uint32_t ip(const char* text) { return inet_addr(text); }

TEST(QxObjType, TypeWordsIgnoreCaseAndNeedTheWholeWord) {
    using Test = int (*)(const QxSet*);
    struct Case {
        const char* type;
        const char* vendor;
        Test test;
        int want;
    } cases[] = {
        {"Gateway", nullptr, qxobj_is_gateway, 1},
        {"gate", nullptr, qxobj_is_gateway, 0},
        {"gateways", nullptr, qxobj_is_gateway, 0},
        {"", nullptr, qxobj_is_gateway, 0},
        {"gateway_cluster", nullptr, qxobj_is_workstation, 1},
        {"router", nullptr, qxobj_is_workstation, 0},
        {"hostif", nullptr, qxobj_is_host, 1},
        {"network", nullptr, qxobj_is_host, 0},
        {"logical", nullptr, qxobj_is_netobj, 1},
        {"group", nullptr, qxobj_is_netobj, 0},
        {"NET", nullptr, qxobj_is_network, 1},
        {"domain", nullptr, qxobj_is_domain, 1},
        {"extusrgroup", nullptr, qxobj_is_group, 1},
        {"usrgroup", nullptr, qxobj_is_usrgroup, 1},
        {"usrgroup", nullptr, qxobj_is_plain_group, 0},
        {"extusrgroup", nullptr, qxobj_is_extusrgroup, 1},
        {"radius", nullptr, qxobj_is_radius, 1},
        {"ufp", nullptr, qxobj_is_ufp, 1},
        {"CA", nullptr, qxobj_is_ca, 1},
        {"other", nullptr, qxobj_is_other, 1},
        {"gateway_cluster", nullptr, qxobj_is_gateway_cluster, 1},
        {"router", "bay networks", qxobj_is_wellfleet, 1},
        {"router", "Wellfleet", qxobj_is_wellfleet, 1},
        {"router", "bay", qxobj_is_wellfleet, 0},
        {"switch", "wellfleet", qxobj_is_wellfleet, 0},
        {"switch", "XYLAN", qxobj_is_xylan, 1},
        {"blackbox", "ces", qxobj_is_blackbox, 1},
        {"blackbox", "RAMP", qxobj_is_ramp, 1},
        {"blackbox", "RAMP", qxobj_is_blackbox, 0},
        {"router", nullptr, qxobj_is_wellfleet, 0},
    };
    for (const Case& c : cases) {
        Top o(obj_with("o", {{"type", c.type}}));
        if (c.vendor) qxobj_set_str(o, "vendor", c.vendor);
        EXPECT_EQ(c.test(o), c.want) << c.type << "/" << (c.vendor ? c.vendor : "");
    }
    EXPECT_EQ(qxobj_is_host(nullptr), 0);
    Top none(qxset_new("gateway"));  // the object's own name is no type
    EXPECT_EQ(qxobj_is_gateway(none), 0);
}

TEST(QxObjType, InstalledVersionsAndDerivedTests) {
    struct Case {
        const char* qxver;  // null: missing
        int version;
    } versions[] = {{nullptr, 2000}, {"", 2000}, {"3.0", 3000}, {"4.0", 4000}, {"4.1", 4100}, {"4.2", 0}, {"4.10", 0}};
    for (const Case& c : versions) {
        Top o(obj_with("fw", {{"firewall", "Installed"}}));
        if (c.qxver) qxobj_set_str(o, "qxver", c.qxver);
        EXPECT_EQ(qxobj_version(o), c.version);
        EXPECT_EQ(qxobj_installed_version(o), c.version);
        EXPECT_EQ(qxobj_is_version41(o), c.version >= 4100 ? 1 : 0);
    }
    Top plain(obj_with("fw", {{"qxver", "4.1"}, {"location", "internal"}}));
    EXPECT_EQ(qxobj_installed_version(plain), 0);
    EXPECT_EQ(qxobj_is_internal(plain), 1);
    EXPECT_EQ(qxobj_is_internal_installed(plain), 0);
    qxobj_set_str(plain, "firewall", "installed");
    EXPECT_EQ(qxobj_is_internal_installed(plain), 1);
    EXPECT_EQ(qxobj_is_installed_device(plain), 1);
    qxobj_set_str(plain, "type", "gateway");
    EXPECT_EQ(qxobj_is_installed_device(plain), 0);
    EXPECT_EQ(uses_cluster_member(plain), 0);
    qxobj_set_str(plain, "cluster_member", "true");
    EXPECT_EQ(uses_cluster_member(plain), 1);
    EXPECT_EQ(qxobj_is_blank(nullptr), 1);
    EXPECT_EQ(qxobj_is_blank(" \t\n"), 1);
    EXPECT_EQ(qxobj_is_blank(" x"), 0);
}

TEST(QxObjAddr, ReadersTellBroadcastFromNoAddress) {
    struct Case {
        const char* name;
        const char* ipaddr;  // null: missing
        int allow_names;
        int ok;
        const char* want;
    } cases[] = {
        {"h", "10.1.2.3", 1, 1, "10.1.2.3"},
        {"h", "  10.1.2.3", 1, 1, "10.1.2.3"},
        {"10.0.0.1", "", 1, 1, "10.0.0.1"},
        {"10.0.0.1", nullptr, 0, 1, "10.0.0.1"},
        {"h", "255.255.255.255", 0, 1, "255.255.255.255"},
        {"h", "10.1.2.300", 1, -1, nullptr},
        {"", "", 1, -1, nullptr},
        {"somehost", "", 0, -1, nullptr},
        {"somehost", "", 1, -1, nullptr},  // no symbol tables yet
    };
    for (const Case& c : cases) {
        Top o(qxset_new(c.name));
        if (c.ipaddr) qxobj_set_str(o, "ipaddr", c.ipaddr);
        uint32_t a = 0;
        EXPECT_EQ(qxobj_get_addr(o, 1, c.allow_names, &a), c.ok) << c.name << "/" << (c.ipaddr ? c.ipaddr : "");
        if (c.ok == 1) {
            EXPECT_EQ(a, ip(c.want));
            EXPECT_EQ(qxobj_addr(o, 0, c.allow_names), ip(c.want));
        } else {
            EXPECT_EQ(qxobj_addr(o, 0, c.allow_names), kQxNoAddr);
        }
    }
    uint32_t a = 0;
    EXPECT_EQ(qxobj_parse_addr("255.255.255.255", &a), 1);
    EXPECT_EQ(a, 0xffffffffu);
    EXPECT_EQ(qxobj_parse_addr("nonsense", &a), 0);
    EXPECT_EQ(qxobj_parse_addr(nullptr, &a), 0);
    // Every form reads as inet_addr reads it: plain parts and the others.
    for (const char* text : {"10.1.0.1", "0.0.0.0", "255.255.255.254", "192.168.001.1", "010.1.1.1", "0x7f.0.0.1",
                             "127.1", "1.2.3.4 ", "1.2.3.256", "1.2.3.4.5", "1..2.3", "1.2.3.", "1234.1.1.1",
                             "-1.2.3.4", "1.2.3.4x", "", "4294967295"}) {
        const uint32_t want = inet_addr(text);
        const int ok = want != kQxNoAddr ? 1 : 0;
        a = 0;
        EXPECT_EQ(qxobj_parse_addr(text, &a), ok) << text;
        EXPECT_EQ(a, want) << text;
    }
    Top v(obj_with("v", {{"valid_ipaddr", "192.168.1.1"}}));
    EXPECT_EQ(qxobj_valid_ipaddr(v), ip("192.168.1.1"));
    EXPECT_EQ(qxobj_get_valid_ipaddr(v, &a), 1);
    EXPECT_STREQ(qxobj_ntoa(ip("192.168.1.1")), "192.168.1.1");
}

TEST(QxObjAddr, NetmasksByTypeTextAndClass) {
    struct Case {
        const char* type;
        const char* ipaddr;
        const char* netmask;
        const char* want;
    } cases[] = {
        {"host", "10.0.0.1", "255.255.0.0", "255.255.255.255"},
        {"network", "10.0.0.0", " 255.255.0.0", "255.255.0.0"},
        {"network", "10.0.0.0", "255.255.255.255", "255.255.255.255"},
        {"network", "10.0.0.0", "", "255.0.0.0"},
        {"network", "172.16.0.0", "bad", "255.255.0.0"},
        {"network", "192.168.5.0", "", "255.255.255.0"},
        {"network", "224.0.0.0", "", "255.255.255.255"},
    };
    for (const Case& c : cases) {
        Top o(obj_with("n", {{"type", c.type}, {"ipaddr", c.ipaddr}, {"netmask", c.netmask}}));
        EXPECT_EQ(qxobj_netmask(o, 0), ip(c.want)) << c.ipaddr << " " << c.netmask;
    }
}

TEST(QxObjAddr, HostAddressesFromTheDatabaseAndText) {
    Top db(qxset_new("netobj"));
    qxobj_add_member(db, obj_with("web", {{"ipaddr", "10.0.0.80"}}));
    qxobj_add_member(db, obj_with("noaddr", {{"ipaddr", "x.y"}}));
    EXPECT_EQ(qxobj_host_addr("web", db), ip("10.0.0.80"));
    EXPECT_EQ(qxobj_host_addr("noaddr", db), 0u);
    EXPECT_EQ(qxobj_host_addr("missing", db), 0u);
    EXPECT_EQ(qxobj_host_addr("10.9.9.9", nullptr), ip("10.9.9.9"));

    uint32_t a = 0;
    EXPECT_EQ(qxobj_addr_from_text_get("255.255.255.255", &a), 1);
    EXPECT_EQ(a, 0xffffffffu);
    errno = 0;
    EXPECT_EQ(qxobj_addr_from_text_get("web", &a), -1);  // no current database
    EXPECT_EQ(errno, ENOENT);
    qxobj_db_set_class("netobj", db);
    EXPECT_EQ(qxobj_addr_from_text("web"), ip("10.0.0.80"));
    qxobj_db_set_class("netobj", nullptr);
    errno = 0;
    EXPECT_EQ(qxobj_addr_from_text("1.2.3.x"), kQxNoAddr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(QxObjService, PortsFromPortExpOrSymbols) {
    struct Case {
        const char* port;
        const char* exp;
        const char* text;  // null: none
        int port_n;
    } cases[] = {
        {"80", nullptr, "80", htons(80)},
        {" 443", "1,2", "443", htons(443)},
        {"", "1,2", "(1,2)", -1},
        {nullptr, " 22", "22", htons(22)},
        {"", "", nullptr, -1},
        {">1023", nullptr, ">1023", -1},
        {"70000", nullptr, "70000", -1},
    };
    for (const Case& c : cases) {
        Top s(qxset_new("unknown-service"));
        if (c.port) qxobj_set_str(s, "port", c.port);
        if (c.exp) qxobj_set_str(s, "exp", c.exp);
        char* text = qxobj_service_port(s, 0);
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        std::free(text);
        EXPECT_EQ(qxobj_service_port_n(s, 0), c.port_n) << (c.port ? c.port : "");
    }
}

// A cluster "clu" with members gw-a (address on its second interface) and
// gw-b, installed as the thread's current database.
class QxClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        QxSet_ref(db);
        cluster = obj_with("clu", {{"type", "gateway_cluster"}, {"ipaddr", "10.0.0.100"}, {"qxkey", "k"},
                                   {"firewall", "installed"}, {"isakmpkeymanager", ""}, {"location", "internal"}});
        qxobj_add_member(db, cluster);
        gw_a = obj_with("gw-a", {{"type", "gateway"}, {"cluster_member", "true"}, {"ipaddr", "10.0.0.1"}});
        QxSet* if0 = obj_with("if0", {{"ipaddr", "192.168.0.1"}});
        QxSet* if1 = obj_with("if1", {{"ipaddr", "172.16.0.1"}});
        qxobj_set_member(gw_a, "if-0", if0);
        qxobj_set_member(gw_a, "if-1", if1);
        qxobj_set_member(gw_a, "gateway_cluster", qxobj_make_ref(cluster));
        qxobj_add_member(db, gw_a);
        orphan = obj_with("gw-o", {{"type", "gateway"}, {"cluster_member", "true"}, {"ipaddr", "10.0.0.9"},
                                   {"manualkeymanager", ""}, {"skipkey", "x"}});
        qxobj_set_member(orphan, "gateway_cluster", qxobj_make_ref_name("gone"));
        qxobj_add_member(db, orphan);
        qxobj_db_set_class("netobj", db);
    }
    void TearDown() override {
        qxobj_db_set_class("netobj", nullptr);
        qxobj_db_set_class("props", nullptr);
        QxSet_unref(db);
    }
    static uint32_t host(const char* t) { return ntohl(inet_addr(t)); }

    QxSet* db = qxset_new("netobj");
    QxSet* cluster = nullptr;
    QxSet* gw_a = nullptr;
    QxSet* orphan = nullptr;
};

TEST_F(QxClusterTest, MembersAreFoundByAnyInterfaceAddress) {
    EXPECT_EQ(simple_getClusterObj(host("10.0.0.1")), cluster);
    EXPECT_EQ(simple_getClusterObj(host("172.16.0.1")), cluster);  // second interface, first differs
    EXPECT_EQ(simple_getClusterObj(host("10.0.0.100")), nullptr);  // the cluster itself is no member
    EXPECT_EQ(simple_getClusterObj(host("10.0.0.9")), nullptr);    // its cluster is missing
    EXPECT_EQ(qxobj_cluster_addr(host("192.168.0.1")), host("10.0.0.100"));
    EXPECT_EQ(qxobj_cluster_addr(host("1.1.1.1")), 0u);
    EXPECT_EQ(qxGWC_getClusterObj_FromObj(gw_a), cluster);
    EXPECT_EQ(qxGWC_getClusterObj_FromObj(cluster), nullptr);
}

TEST_F(QxClusterTest, SchemeTestsAnswerForTheClusterOrTheObjectItself) {
    EXPECT_EQ(is_qxzhost(gw_a), 1);
    EXPECT_EQ(is_isakmphost(gw_a), 1);
    EXPECT_EQ(is_ipsechost(gw_a), 0);
    EXPECT_EQ(is_skip1024host(gw_a), 0);
    // The orphan's cluster is missing: its own attributes decide.
    EXPECT_EQ(is_ipsechost(orphan), 1);
    EXPECT_EQ(is_skip1024host(orphan), 1);
    EXPECT_EQ(is_skiphost(orphan), 1);
    EXPECT_EQ(is_qxzhost(orphan), 0);
    EXPECT_EQ(is_isakmphost(nullptr), 0);

    qxobj_set_str(orphan, "skip512key", "y");
    EXPECT_EQ(is_skip512host(orphan), 0);
    Top props(obj_with("props", {{"exportableskip", "true"}}));
    qxobj_db_set_class("props", props);
    EXPECT_EQ(is_skip512host(orphan), 1);

    EXPECT_EQ(is_subnet_support(orphan), 0);
    qxobj_set_str(cluster, "ISAKMP_subnet_support", "true");
    EXPECT_EQ(is_subnet_support(gw_a), 1);
    EXPECT_EQ(is_subnet_support(cluster), 1);
}

// A cluster that is a member of a cluster that is a member of the first: the
// scheme tests give up on the chain and decide by the object.
TEST_F(QxClusterTest, ClusterChainsThatLoopEnd) {
    qxobj_set_str(cluster, "type", "gateway");
    qxobj_set_str(cluster, "cluster_member", "true");
    qxobj_set_member(cluster, "gateway_cluster", qxobj_make_ref(gw_a));
    qxobj_set_str(gw_a, "manualkeymanager", "");
    EXPECT_EQ(is_ipsechost(gw_a), 1);
    EXPECT_EQ(is_isakmphost(gw_a), 0);
}

TEST_F(QxClusterTest, MembersInheritTheClusterAttributes) {
    qxGWC_addClusterAttribs(gw_a, 1);
    EXPECT_STREQ(qxobj_get_str(gw_a, "location"), "internal");
    EXPECT_STREQ(qxobj_get_str(gw_a, "qxkey"), "k");
    EXPECT_STREQ(qxobj_get_str(gw_a, "ipaddr"), "10.0.0.1");  // kept: the member has one
    EXPECT_STREQ(qxobj_get_type(gw_a), "gateway");
    // Listed attributes are copies, the others shared.
    QxSet* cluster_location = cluster->find_member(QxAtom("location"));
    EXPECT_NE(gw_a->find_member(QxAtom("location")), cluster_location);
    EXPECT_EQ(gw_a->find_member(QxAtom("qxkey")), cluster->find_member(QxAtom("qxkey")));

    Top lone(obj_with("lone", {{"type", "gateway"}}));
    qxGWC_addClusterAttribs(lone, 1);
    EXPECT_EQ(qxset_member_count(lone), 1);
    qxGWC_addClusterAttribs(orphan, 1);
    EXPECT_EQ(qxobj_get_str(orphan, "qxkey")[0], '\0');
    qxGWC_addClusterAttribs(nullptr, 1);
}

}  // namespace
