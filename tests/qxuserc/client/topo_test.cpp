// The topology's kernel tables: what the site database's gateways put into
// the driver, and what the clearing at reconnect and shutdown leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/qxset/qxsettext.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_manager.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_topo.h"
#include "tests/qxuserc/client/engine_fixture.h"
#include "tests/qxuserc/client/mgmt_server.h"

namespace {

using engine_test::EngineTest;
using Words = std::vector<uint32_t>;

constexpr uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

using engine_test::kEngineTables;

// A gateway record of site "acme".
std::string gateway(const std::string& name, const std::string& addr, const std::string& body) {
    return "\t\t: (acme." + name + "\n\t\t\t:obj (\n\t\t\t\t: (" + addr +
           ")\n\t\t\t)\n\t\t\t:keymanager (\n\t\t\t\t:type (refobj)\n\t\t\t\t:refname (\"#_acme\")\n\t\t\t)\n" + body +
           "\t\t)\n";
}

std::string net(const std::string& addr, const std::string& mask) {
    return "\t\t\t\t: (n\n\t\t\t\t\t:ipaddr (" + addr + ")\n\t\t\t\t\t:ipmask (" + mask + ")\n\t\t\t\t)\n";
}

std::string topology(const std::string& nets) { return "\t\t\t:topology (\n" + nets + "\t\t\t)\n"; }

class TopoTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        database("", "");
        ASSERT_EQ(qxuserc_goingup(0), 0);
        thread_ = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
        ASSERT_NE(thread_, nullptr);
        engine_test::wait_until_running(sink);
    }
    void TearDown() override {
        goingdown();
        if (thread_) CloseHandle(thread_);
        qxuserc_set_topo_hooks({});
        EngineTest::TearDown();
    }
    // userc.C with these gateways, site "acme" encrypting DNS, and options.
    void database(const std::string& gws, const std::string& options, bool encrypt_dns = true) {
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws (\n"
            << gws << "\t)\n\t:managers (\n\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t: (192.0.2.250)\n\t\t\t)\n"
            << "\t\t\t:dnsinfo (\n\t\t\t\t:encrypt_dns (" << (encrypt_dns ? "true" : "false")
            << ")\n\t\t\t)\n\t\t)\n\t)\n\t:policy_servers ()\n\t:options (\n"
            << options << "\t)\n)\n";
    }
    // The database again from the file (the engine is idle between tests).
    void reopen() {
        ASSERT_EQ(qxuserc_db_close(), 0);
        ASSERT_EQ(qxuserc_db_open(), 0);
        ASSERT_FALSE(qxuserc_db_is_dirty());
    }
    std::vector<Words> keys(const char* table) const {
        std::vector<Words> out;
        for (const QxDrvEntry& e : drv->table_rows(table)) out.push_back(e.key);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<Words> values(const char* table) const {
        std::vector<Words> out;
        for (const QxDrvEntry& e : drv->table_rows(table)) out.push_back(e.value);
        return out;
    }
    void fill_every_table() {
        for (const char* t : kEngineTables) ASSERT_EQ(drv->table_put(t, {ip(192, 0, 2, 1), 7, 7}, {}), 0) << t;
    }
    HANDLE thread_ = nullptr;
};

struct GatewayCase {
    const char* what;
    std::string gws;
    std::string options;
    bool encrypt_dns;
    std::vector<Words> topology;
    std::vector<Words> enc_domain_gws;
    std::vector<Words> encrypt_dns_rows;
    std::vector<Words> udp_keys;
    std::vector<Words> udp_values;
};

TEST_F(TopoTest, GatewaysBecomeTheDriversRows) {
    const uint32_t gw1 = ip(192, 0, 2, 1), gw2 = ip(192, 0, 2, 2);
    const std::string domain = topology(net("10.1.0.0", "255.255.0.0") + net("10.2.3.0", "255.255.255.0"));
    const std::vector<GatewayCase> cases = {
        {"a plain gateway: its domain, numbered, and its DNS", gateway("gw1", "192.0.2.1", domain), "", true,
         {{ip(10, 1, 0, 0), ip(255, 255, 0, 0), gw1, 0}, {ip(10, 2, 3, 0), ip(255, 255, 255, 0), gw1, 1}},
         {{gw1}}, {{gw1}}, {}, {}},
        {"a disabled gateway contributes nothing",
         gateway("gw1", "192.0.2.1", "\t\t\t:disable (true)\n\t\t\t:ifaddrs (\n\t\t\t\t: (192.0.2.101)\n\t\t\t)\n" +
                                         domain + "\t\t\t:uencapport (2746)\n"),
         "", true, {}, {}, {}, {}, {}},
        {"a junior gateway gives its addresses but no domain",
         gateway("gw1", "192.0.2.1", "\t\t\t:is_junior (true)\n\t\t\t:ifaddrs (\n\t\t\t\t: (192.0.2.101)\n\t\t\t)\n" + domain),
         "", false, {}, {{gw1}, {ip(192, 0, 2, 101)}}, {}, {}, {}},
        {"an all-ones domain member loads as all ones",
         gateway("gw1", "192.0.2.1", topology(net("255.255.255.255", "255.255.255.255"))), "", false,
         {{0xffffffffu, 0xffffffffu, gw1, 0}}, {{gw1}}, {}, {}, {}},
        {"option dns_encrypt false keeps DNS in the clear", gateway("gw1", "192.0.2.1", domain),
         "\t\t:dns_encrypt (false)\n", true,
         {{ip(10, 1, 0, 0), ip(255, 255, 0, 0), gw1, 0}, {ip(10, 2, 3, 0), ip(255, 255, 255, 0), gw1, 1}},
         {{gw1}}, {}, {}, {}},
        {"UDP encapsulation in network order",
         gateway("gw1", "192.0.2.1", topology(net("10.1.0.0", "255.255.0.0")) + "\t\t\t:uencapport (2746)\n"), "",
         false, {{ip(10, 1, 0, 0), ip(255, 255, 0, 0), gw1, 0}}, {{gw1}}, {}, {{htonl(gw1)}}, {{htons(2746)}}},
        {"interfaces and numbering across gateways",
         gateway("gw1", "192.0.2.1",
                 "\t\t\t:ifaddrs (\n\t\t\t\t: (192.0.2.101)\n\t\t\t\t: (192.0.2.102)\n\t\t\t)\n" +
                     topology(net("10.1.0.0", "255.255.0.0"))) +
             gateway("gw2", "192.0.2.2", topology(net("10.5.0.0", "255.255.0.0"))),
         "", false,
         {{ip(10, 1, 0, 0), ip(255, 255, 0, 0), gw1, 0}, {ip(10, 5, 0, 0), ip(255, 255, 0, 0), gw2, 1}},
         {{gw1}, {gw2}, {ip(192, 0, 2, 101)}, {ip(192, 0, 2, 102)}}, {}, {}, {}},
    };
    for (const GatewayCase& c : cases) {
        SCOPED_TRACE(c.what);
        // What an earlier load left must go.
        ASSERT_EQ(drv->table_put("userc_topology", {1, 2, 3, 99}, {}), 0);
        ASSERT_EQ(drv->table_put("userc_encrypt_DNS", {ip(198, 51, 100, 1)}, {}), 0);
        ASSERT_EQ(drv->table_put("crypt_resolver_db", {ip(198, 51, 100, 1)}, {1}), 0);
        database(c.gws, c.options, c.encrypt_dns);
        reopen();
        ASSERT_EQ(qxuserc_loadtopo(), 0);
        EXPECT_TRUE(drv->table_rows("crypt_resolver_db").empty());
        EXPECT_EQ(keys("userc_topology"), c.topology);
        EXPECT_EQ(keys("userc_enc_domain_gws_table"), c.enc_domain_gws);
        EXPECT_EQ(keys("userc_encrypt_DNS"), c.encrypt_dns_rows);
        EXPECT_EQ(keys("udp_enc_gws_table"), c.udp_keys);
        EXPECT_EQ(values("udp_enc_gws_table"), c.udp_values);
        // Neither is cleared by a load.
        ASSERT_EQ(qxuserc_cleartable("userc_enc_domain_gws_table", 0, 1), 0);
        ASSERT_EQ(qxuserc_cleartable("udp_enc_gws_table", 0, 1), 0);
    }
}

TEST_F(TopoTest, InterfacesTranslateToTheirGatewayOnlyWhileEnabled) {
    const std::string ifs = "\t\t\t:ifaddrs (\n\t\t\t\t: (192.0.2.101)\n\t\t\t)\n" + topology(net("10.1.0.0", "255.255.0.0"));
    database(gateway("gw1", "192.0.2.1", ifs), "");
    reopen();
    ASSERT_EQ(qxuserc_loadtopo(), 0);
    EXPECT_EQ(qxuserc_db_translate_address(htonl(ip(192, 0, 2, 101))), htonl(ip(192, 0, 2, 1)));
    EXPECT_EQ(qxuserc_db_translate_address(htonl(ip(192, 0, 2, 7))), htonl(ip(192, 0, 2, 7)));

    database(gateway("gw1", "192.0.2.1", "\t\t\t:disable (true)\n" + ifs), "");
    reopen();
    ASSERT_EQ(qxuserc_loadtopo(), 0);
    EXPECT_EQ(qxuserc_db_translate_address(htonl(ip(192, 0, 2, 101))), htonl(ip(192, 0, 2, 101)));
    // A disabled gateway is still found by its address.
    QxSet* copy = GetGwObj(ip(192, 0, 2, 1));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(qxset_name(copy), "acme.gw1");
    qxset_free(copy);
    EXPECT_EQ(GetGwObj(ip(192, 0, 2, 101)), nullptr);
}

TEST_F(TopoTest, AGatewayThatCannotBeReadFailsTheLoad) {
    struct Case {
        const char* what;
        std::string gws;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no topology", gateway("gw1", "192.0.2.1", ""), "qxuserc_loadtopo: Cant get encryption domain"},
        {"a badly formed domain address", gateway("gw1", "192.0.2.1", topology(net("10.1.x.0", "255.255.0.0"))),
         "qxuserc_getdomain: Cant get IP of encryption domain object"},
        {"a badly formed gateway address", gateway("gw1", "192.0.2", topology(net("10.1.0.0", "255.255.0.0"))),
         "qxuserc_loadtopo: Cant get GW ip."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        database(c.gws, "");
        reopen();
        EXPECT_EQ(qxuserc_loadtopo(), -1);
        EXPECT_NE(log_text().find(c.logged), std::string::npos);
        EXPECT_TRUE(keys("userc_topology").empty());
    }
}

TEST_F(TopoTest, ShutdownClearingFollowsNoClearTables) {
    // The tables the option keeps in the driver across a restart.
    const std::vector<std::string> kept = {"userc_topology", "userc_encrypt_DNS", "userc_session", "IKE_SA_table",
                                           "inbound_SPI"};
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "no_clear_tables true" : "no_clear_tables missing");
        database("", keep ? "\t\t:no_clear_tables (true)\n" : "");
        reopen();
        fill_every_table();
        // Which gateway the resolver found goes with the topology.
        ASSERT_EQ(drv->table_put("crypt_resolver_db", {ip(192, 0, 2, 1)}, {1}), 0);
        ASSERT_EQ(qxuserc_cleartables(), 0);
        EXPECT_EQ(drv->table_rows("crypt_resolver_db").size(), keep ? 1u : 0u);
        for (const char* t : kEngineTables) {
            // The encapsulating gateways' table is the load's, never cleared.
            bool stays = std::string(t) == "udp_enc_gws_table" ||
                         (keep && std::find(kept.begin(), kept.end(), t) != kept.end());
            EXPECT_EQ(drv->table_rows(t).size(), stays ? 1u : 0u) << t;
        }
    }
}

std::vector<uint32_t> g_peers_cleared;

TEST_F(TopoTest, ErasingAGatewaysKeysLeavesTheOthers) {
    const uint32_t a = ip(192, 0, 2, 1), b = ip(192, 0, 2, 2);
    ASSERT_EQ(drv->table_put("userc_session", {ip(10, 0, 0, 1), ip(10, 1, 0, 1), a}, {1}), 0);
    ASSERT_EQ(drv->table_put("userc_session", {ip(10, 0, 0, 2), ip(10, 1, 0, 2), a}, {1}), 0);
    ASSERT_EQ(drv->table_put("userc_session", {ip(10, 0, 0, 1), ip(10, 5, 0, 1), b}, {1}), 0);
    // A session whose source is the gateway's address is another gateway's.
    ASSERT_EQ(drv->table_put("userc_session", {a, ip(10, 5, 0, 2), b}, {1}), 0);
    g_peers_cleared.clear();
    QxusercTopoHooks h;
    h.delete_peer_sas = [](uint32_t gw) { g_peers_cleared.push_back(gw); };
    qxuserc_set_topo_hooks(h);
    ASSERT_EQ(qxuserc_erase_gw_keys(a), 0);
    EXPECT_EQ(keys("userc_session"),
              (std::vector<Words>{{ip(10, 0, 0, 1), ip(10, 5, 0, 1), b}, {a, ip(10, 5, 0, 2), b}}));
    EXPECT_EQ(g_peers_cleared, (std::vector<uint32_t>{a}));

    // By source address (given in network order) or all.
    ASSERT_EQ(qxuserc_cleartable("userc_session", htonl(a), 0), 0);
    EXPECT_EQ(keys("userc_session"), (std::vector<Words>{{ip(10, 0, 0, 1), ip(10, 5, 0, 1), b}}));
    ASSERT_EQ(qxuserc_cleartable("userc_session", 0, 1), 0);
    EXPECT_TRUE(keys("userc_session").empty());
    EXPECT_EQ(qxuserc_cleartable("no_such_table", 0, 1), -1);
}

TEST_F(TopoTest, LoadFillsTheTablesAndTheEnginesStopClearsThem) {
    database(gateway("gw1", "192.0.2.1", topology(net("10.1.0.0", "255.255.0.0"))), "");
    reopen();
    fill_every_table();
    engine_test::exec_and_wait(sink, QXUSERC_CMD_LOAD, qxset_new(""));
    EXPECT_EQ(keys("userc_topology"), (std::vector<Words>{{ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 1), 0}}));
    EXPECT_EQ(drv->table_rows("userc_resolved_gw").size(), 0u);
    const uint32_t port[] = {6, 264};
    EXPECT_TRUE(drv->table_get("userc_noncrypt_ports", port));

    // Reconnect drops the sessions and SAs, keeps the topology.
    engine_test::exec_and_wait(sink, QXUSERC_CMD_RECONNECT, qxset_new(""));
    EXPECT_TRUE(keys("userc_session").empty());
    EXPECT_TRUE(keys("IKE_SA_table").empty());
    EXPECT_EQ(keys("userc_topology").size(), 1u);

    goingdown();
    for (const char* t : kEngineTables)
        EXPECT_TRUE(std::string(t) == "udp_enc_gws_table" || drv->table_rows(t).empty()) << t;
}

// The site dialog's part, played by the test: commands 1 and 2 over the
// command channel answer with the site's record and topology, the record is
// converted and stored, and the load puts its domain into the driver.
TEST_F(TopoTest, SitesAddedAndUpdatedReachTheDriverThroughTheEngine) {
    char tmpl[] = "/tmp/qxkeys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::unique_ptr<RsaKey> key = mgmt_test::genrsa(tmpl, "site");
    std::filesystem::remove_all(tmpl);
    ASSERT_NE(key, nullptr) << "openssl genrsa failed";
    mgmt_test::Answer answer = mgmt_test::signed_by(key.get(), key.get());
    answer.topology =
        "(topo : (gw1 :ipaddr (192.0.2.1) :keymanager ( :type (refobj) :refname (\"#_zeta\")) :qxver (4.1) "
        ":is_isakmp (true) :topology ( : (net0 :ipaddr (10.1.0.0) :ipmask (255.255.0.0)))))";

    // Runs the command against a fresh server; the object of its answer.
    auto run = [&](int command, QxSet* set) -> QxSet* {
        std::unique_ptr<qxdtest::Server> server = mgmt_test::serve(answer);
        database("", "\t\t:gettopo_port (" + std::to_string(server->port()) + ")\n");
        reopen();
        size_t before = sink.count(command);
        EXPECT_EQ(qxuserc_exec(command, set), 0);
        std::vector<engine_test::Seen> seen = sink.wait_for(command, before + 1);
        server->join();
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->type == command) return it->text.empty() ? nullptr : qxset_read_text(it->text.c_str());
        return nullptr;
    };

    QxSet* add = qxset_new("zeta");
    qxobj_set_str(add, "obj", "127.0.0.1");
    QxSet* added = run(QXUSERC_CMD_ADD, add);
    ASSERT_NE(added, nullptr) << log_text();
    EXPECT_STREQ(qxset_name(added), "zeta");
    EXPECT_FALSE(added->find_member(QxAtom("checked")));
    QxSet* mobj = added->find_member(QxAtom("mobj"));
    QxSet* topo = added->find_member(QxAtom("topo"));
    ASSERT_TRUE(mobj && topo);
    EXPECT_EQ(qxuserc_manager_get_keyid(mobj), key->GetHash());

    // Stored as the site dialog stores it (the same database file is kept
    // for the next command).
    QxSet* servers = qxset_new("servers");
    QxSet* gws = nullptr;
    QxSet* policy_servers = nullptr;
    ASSERT_TRUE(qxuserc_db_topo2gws(mobj, topo, servers, nullptr, &gws, &policy_servers).ok());
    ASSERT_EQ(qxuserc_db_addmanager(mobj, gws, policy_servers), 0);
    const std::string stored = engine_test::read_file(dir_ + "/database/userc.C");
    qxset_free(gws);
    qxset_free(policy_servers);
    qxset_free(servers);
    qxset_free(added);

    // Updates: signed by the stored key, then by a new one that the user
    // must verify (its id is in the answer's record, checked 0).
    char tmpl2[] = "/tmp/qxkeys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl2), nullptr);
    std::unique_ptr<RsaKey> new_key = mgmt_test::genrsa(tmpl2, "new");
    std::filesystem::remove_all(tmpl2);
    ASSERT_NE(new_key, nullptr);
    struct Update {
        RsaKey* signer;
        int checked;
    };
    for (const Update& u : {Update{key.get(), 1}, Update{new_key.get(), 0}}) {
        SCOPED_TRACE(u.checked);
        QxSet* update = qxset_new("zeta");
        qxobj_set_member(update, "mobj", qxuserc_db_get_manager_copy("zeta"));
        answer.signer = answer.carried = u.signer;
        std::unique_ptr<qxdtest::Server> server = mgmt_test::serve(answer);
        // The stored database with the new server's port.
        std::string text = stored;
        size_t at = text.find(":options (");
        ASSERT_NE(at, std::string::npos);
        text.insert(at + 10, "\n\t\t:gettopo_port (" + std::to_string(server->port()) + ")");
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc) << text;
        reopen();
        size_t before = sink.count(QXUSERC_CMD_UPDATE);
        ASSERT_EQ(qxuserc_exec(QXUSERC_CMD_UPDATE, update), 0);
        std::vector<engine_test::Seen> seen = sink.wait_for(QXUSERC_CMD_UPDATE, before + 1);
        server->join();
        ASSERT_FALSE(seen.empty());
        QxSet* updated = qxset_read_text(seen.back().text.c_str());
        ASSERT_NE(updated, nullptr);
        int checked = -1;
        EXPECT_TRUE(qxobj_get_int(updated, "checked", &checked));
        EXPECT_EQ(checked, u.checked);
        EXPECT_EQ(qxuserc_manager_get_keyid(updated->find_member(QxAtom("mobj"))), u.signer->GetHash());
        qxset_free(updated);
    }

    engine_test::exec_and_wait(sink, QXUSERC_CMD_LOAD, qxset_new(""));
    EXPECT_EQ(keys("userc_topology"), (std::vector<Words>{{ip(10, 1, 0, 0), ip(255, 255, 0, 0), ip(192, 0, 2, 1), 0}}));
    goingdown();
    EXPECT_TRUE(keys("userc_topology").empty());
}

}  // namespace
