#include <cstring>
#include <string>
#include <vector>

#include "sitedb_fixture.h"

using namespace sitedb_test;

namespace {

// A gateway object of a downloaded topology.
std::string topo_gw(const char* name, const char* site, const char* ip, std::vector<const char*> domain,
                    const char* version = "4.1") {
    std::string t = std::string(": (") + name + " :ipaddr (" + ip + ") :keymanager ( :type (refobj) :refname (\"#_" +
                    site + "\")) :qxver (" + version + ") :is_isakmp (true) :topology (";
    int i = 0;
    for (const char* d : domain) {
        std::string s = d;
        size_t slash = s.find('/');
        t += " : (net" + std::to_string(i++) + " :ipaddr (" + s.substr(0, slash) + ") :ipmask (" + s.substr(slash + 1) +
             "))";
    }
    return t + "))";
}

QxSet* make_manager(const char* site, const char* address) {
    return qxset_read_text((std::string("(") + site + " :obj ( :type (node) : (" + address + ")))").c_str());
}

struct Download {
    QxusercResult result;
    QxSet* gws = nullptr;
    QxSet* servers = nullptr;
};

// Converts a topology and, when it succeeds, adds the site.
Download add_site(const char* site, const char* address, const std::string& gws, const std::string& servers = "",
                  const std::string& desktop = "") {
    Download d;
    QxSet* manager = make_manager(site, address);
    QxSet_ref(manager);
    QxSet* topo = qxset_read_text(("(topo " + gws + ")").c_str());
    QxSet* srv = qxset_read_text(("(servers " + servers + ")").c_str());
    QxSet* props = desktop.empty() ? nullptr : qxset_read_text(("(props " + desktop + ")").c_str());
    d.result = qxuserc_db_topo2gws(manager, topo, srv, props, &d.gws, &d.servers);
    if (d.result.ok()) { EXPECT_EQ(qxuserc_db_addmanager(manager, d.gws, d.servers), 0); }
    qxset_free(topo);
    qxset_free(srv);
    if (props) qxset_free(props);
    QxSet_unref(manager);
    return d;
}

void release(Download& d) {
    if (d.gws) qxset_free(d.gws);
    if (d.servers) qxset_free(d.servers);
    d.gws = d.servers = nullptr;
}

QxSet* gw_named(const char* name) {
    QxSetIter it(qxuserc_db_get_gws());
    while (QxSet* gw = it.next())
        if (std::strcmp(gw->name().text(), name) == 0) return gw;
    return nullptr;
}

QxSet* site_named(const char* name) {
    QxSetIter it(qxuserc_db_get_managers());
    while (QxSet* m = it.next())
        if (std::strcmp(m->name().text(), name) == 0) return m;
    return nullptr;
}

std::vector<std::string> names_of(const QxSet* list) {
    std::vector<std::string> out;
    QxSetIter it(list);
    while (const QxSet* s = it.next()) out.emplace_back(s->name().text());
    return out;
}

const char* kEmpty = "(database :gws () :managers () :policy_servers () :options ())";

}  // namespace

// Gateways of one download: equal domains make peers, a domain inside
// another is included by it and placed first, a partial overlap fails.
TEST_F(SiteDb, OverlapWithinOneDownload) {
    struct Case {
        const char* what;
        std::vector<const char*> first, second;
        const char* first_version;
        int code;  // 0 or the error record's code
        std::vector<std::string> order;
    } cases[] = {
        {"equal, both 4.1", {"10.1.0.0/255.255.0.0"}, {"10.1.0.0/255.255.0.0"}, "4.1", 0, {"s.g1", "s.g2"}},
        {"equal, one 4.0", {"10.1.0.0/255.255.0.0"}, {"10.1.0.0/255.255.0.0"}, "4.0", 1014, {}},
        {"first inside second", {"10.1.1.0/255.255.255.0"}, {"10.1.0.0/255.255.0.0"}, "4.1", 0, {"s.g1", "s.g2"}},
        {"second inside first", {"10.1.0.0/255.255.0.0"}, {"10.1.1.0/255.255.255.0"}, "4.1", 0, {"s.g2", "s.g1"}},
        {"partial", {"10.1.0.0/255.255.0.0"}, {"10.1.128.0/255.255.128.0", "10.2.0.0/255.255.0.0"}, "4.1", 1014, {}},
        {"disjoint", {"10.1.0.0/255.255.0.0"}, {"10.2.0.0/255.255.0.0"}, "4.1", 0, {"s.g1", "s.g2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_with(kEmpty);
        Download d = add_site("s", "192.0.2.100",
                              topo_gw("g1", "s", "192.0.2.1", c.first, c.first_version) +
                                  topo_gw("g2", "s", "192.0.2.2", c.second));
        EXPECT_EQ(d.result.code(), c.code);
        if (c.code == 1014) {
            ASSERT_NE(d.result.error(), nullptr);
            EXPECT_EQ(d.result.error()->text, "Site s has at least two gateways\nwith a partially overlapping encryption domain.");
            EXPECT_EQ(qxuserc_db_count_managers(), 0);
            EXPECT_EQ(d.gws, nullptr);
        } else {
            EXPECT_EQ(names_of(d.gws), c.order);
            EXPECT_EQ(names_of(qxuserc_db_get_gws()), c.order);
        }
        release(d);
        if (c.code == 0 && std::strcmp(c.what, "equal, both 4.1") == 0) {
            QxSet* peers = gw_named("s.g2")->find_member(QxAtom("peers"));
            ASSERT_NE(peers, nullptr);
            EXPECT_EQ(names_of(peers), std::vector<std::string>{"192.0.2.1"});
            EXPECT_STREQ(qxobj_get_str(gw_named("s.g1"), "is_junior"), "true");
            EXPECT_NE(gw_named("s.g1")->find_member(QxAtom("peers")), nullptr);  // present, empty
        }
        if (std::strcmp(c.what, "first inside second") == 0) {
            EXPECT_EQ(gw_named("s.g2")->find_member(QxAtom("includes")), gw_named("s.g1"));
        }
        if (std::strcmp(c.what, "second inside first") == 0) {
            EXPECT_EQ(gw_named("s.g1")->find_member(QxAtom("includes")), gw_named("s.g2"));
        }
        qxuserc_db_close();
    }
}

// A new site whose domain meets an enabled site's asks the user once; OK
// disables the older site, Cancel refuses the new one.
TEST_F(SiteDb, OverlapWithOtherSitesAsksTheUser) {
    struct Case {
        const char* what;
        std::vector<std::vector<const char*>> domains;  // one per new gateway
        bool old_disabled;
        std::vector<int> answers;
        int result;
        size_t questions;
        bool old_disabled_after;
    } cases[] = {
        {"inside, OK", {{"10.1.0.0/255.255.0.0"}}, false, {1}, 0, 1, true},
        {"inside, Cancel", {{"10.1.0.0/255.255.0.0"}}, false, {0}, -3, 1, false},
        {"two gateways overlap, one question", {{"10.1.0.0/255.255.0.0"}, {"10.2.0.0/255.255.0.0"}}, false, {1}, 0, 1, true},
        {"default route never overlaps", {{"0.0.0.0/0.0.0.0"}}, false, {}, 0, 0, false},
        {"disjoint", {{"11.0.0.0/255.0.0.0"}}, false, {}, 0, 0, false},
        {"older site disabled", {{"10.1.0.0/255.255.0.0"}}, true, {}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_with(kEmpty);
        Download old = add_site("old", "192.0.2.50", topo_gw("gw", "old", "192.0.2.51", {"10.0.0.0/255.0.0.0"}));
        ASSERT_TRUE(old.result.ok());
        release(old);
        if (c.old_disabled) { ASSERT_EQ(qxuserc_db_disable_or_enable_site("old", 1), 0); }
        ask_ = ScriptedAsk();
        ask_.answers = c.answers;
        g_loads = 0;
        std::string gws;
        int i = 0;
        for (const auto& d : c.domains) {
            std::string name = "g" + std::to_string(i), ip = "198.51.100." + std::to_string(++i);
            gws += topo_gw(name.c_str(), "new", ip.c_str(), d);
        }
        Download d = add_site("new", "198.51.100.100", gws);
        EXPECT_EQ(d.result.status(), c.result);
        ASSERT_EQ(ask_.questions.size(), c.questions);
        if (c.questions) {
            EXPECT_EQ(ask_.questions[0],
                      "Warning: The new site overlaps with existing site(s). The existing site(s) will be disabled.");
        }
        EXPECT_EQ(qxobj_get_bool(gw_named("old.gw"), "disable"), c.old_disabled_after ? 1 : 0);
        EXPECT_EQ(qxobj_get_bool(site_named("old"), "disable"), c.old_disabled_after ? 1 : 0);
        EXPECT_EQ(qxuserc_db_count_managers(), c.result == 0 ? 2 : 1);
        if (c.questions && c.result == 0) { EXPECT_EQ(g_loads, 1); }
        release(d);
        qxuserc_db_close();
    }
}

TEST_F(SiteDb, SameAddressAsAnotherSiteIsRefused) {
    open_with(kEmpty);
    Download a = add_site("a", "192.0.2.9", topo_gw("gw", "a", "192.0.2.1", {"10.1.0.0/255.255.0.0"}));
    ASSERT_TRUE(a.result.ok());
    release(a);
    Download b = add_site("b", "192.0.2.9", topo_gw("gw", "b", "192.0.2.2", {"10.2.0.0/255.255.0.0"}));
    ASSERT_EQ(b.result.code(), 1013);
    EXPECT_EQ(b.result.error()->text, "The IP address (192.0.2.9) of site b\nis the same as the IP address of site a.");
    EXPECT_EQ(qxuserc_db_count_managers(), 1);
}

TEST_F(SiteDb, BadTopologyObjectsAreRefused) {
    struct Case {
        const char* what;
        std::string gw;
    } cases[] = {
        {"no address", ": (g :keymanager ( :type (refobj) :refname (\"#_s\")) :topology ())"},
        {"no keymanager", ": (g :ipaddr (192.0.2.1) :topology ())"},
        {"no topology", ": (g :ipaddr (192.0.2.1) :keymanager ( :type (refobj) :refname (\"#_s\")))"},
        {"other site", topo_gw("g", "s2", "192.0.2.1", {"10.1.0.0/255.255.0.0"})},
    };
    open_with(kEmpty);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Download d = add_site("s", "192.0.2.100", c.gw);
        EXPECT_EQ(d.result.code(), 1008);
        EXPECT_EQ(qxuserc_db_count_managers(), 0);
    }
}

TEST_F(SiteDb, TopologyBecomesRecords) {
    open_with(kEmpty);
    std::string gw = topo_gw("fw", "s", "192.0.2.1", {"10.1.0.0/255.255.0.0"});
    gw.insert(gw.size() - 1, " :ipaddr (192.0.2.201) :uencapport (2746) :isakmp.dn (\"CN=fw\") :ISAKMP_hybrid_support (true)"
                             " :allowed_interface_ranges ( : (x))");
    std::string servers =
        ": (ps :type (policy_server) :ipaddr (192.0.2.1) :keymanager ( :type (refobj) :refname (\"#_s\")))"
        ": (elsewhere :type (policy_server) :ipaddr (192.0.2.77) :keymanager ( :type (refobj) :refname (\"#_s\")))";
    std::string desktop =
        ":update_frequency (120) :sdl_tm (60) :dtm_port () :kv_build_number_nt (4113) :kv_sw_url_path (u) :crl_end_grace (5)";
    Download d = add_site("s", "192.0.2.100", gw, servers, desktop);
    ASSERT_TRUE(d.result.ok());
    release(d);

    QxSet* rec = gw_named("s.fw");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(names_of(rec->find_member(QxAtom("obj"))), (std::vector<std::string>{"192.0.2.1", "192.0.2.201"}));
    EXPECT_STREQ(qxuserc_db_getobjsmanagername(rec), "s");
    EXPECT_STREQ(qxobj_get_str(rec, "firewall"), "installed");
    EXPECT_STREQ(qxobj_get_str(rec, "qxver"), "4.1");
    EXPECT_STREQ(qxobj_get_str(rec, "is_isakmp"), "true");
    EXPECT_STREQ(qxobj_get_str(rec, "ISAKMP_hybrid_support"), "true");
    EXPECT_STREQ(qxobj_get_str(rec, "resolve_interfaces_ranges"), "true");
    EXPECT_STREQ(qxobj_get_str(rec, "isakmp.dn"), "CN=fw");
    EXPECT_EQ(qxuserc_db_get_uencapport(0xc0000201u), 2746);
    EXPECT_EQ(qxuserc_db_getgw_by_ip(0xc00002c9u, 1), rec);  // the second address
    std::vector<std::pair<uint32_t, uint32_t>> domain;
    ASSERT_TRUE(qxuserc_getdomain(rec, &domain));
    EXPECT_EQ(domain, (std::vector<std::pair<uint32_t, uint32_t>>{{0x0a010000u, 0xffff0000u}}));
    EXPECT_EQ(qxuserc_db_is_ip_in_enc_domain(0x0a01ff01u), 1);
    EXPECT_EQ(qxuserc_db_is_ip_in_enc_domain(0x0a02ff01u), 0);

    // Only the server at a gateway's address becomes a record.
    EXPECT_EQ(names_of(qxuserc_db_get_policy_servers()), std::vector<std::string>{"s.ps"});
    EXPECT_EQ(qxuserc_db_is_policy_server(0xc0000201u, nullptr), 1);

    QxSet* m = site_named("s");
    EXPECT_STREQ(qxobj_get_str(m, "disable"), "false");
    EXPECT_STREQ(qxobj_get_str(m, "update_frequency"), "300");
    EXPECT_STREQ(qxobj_get_str(m, "sdl_tm"), "60");
    EXPECT_EQ(m->find_member(QxAtom("dtm_port")), nullptr);
    EXPECT_STREQ(qxobj_get_str(m, "build_number_nt"), "4113");
    EXPECT_STREQ(qxobj_get_str(m, "sw_url_path"), "u");
    EXPECT_EQ(m->find_member(QxAtom("crl_start_grace")), nullptr);
    EXPECT_STREQ(qxobj_get_str(m, "crl_end_grace"), "5");

    // The conversion was saved and reads back.
    qxuserc_db_close();
    ASSERT_EQ(qxuserc_db_open(), 0);
    EXPECT_NE(gw_named("s.fw"), nullptr);
    EXPECT_EQ(qxuserc_db_get_gws_list("s"), std::vector<uint32_t>{0xc0000201u});
}

TEST_F(SiteDb, UpdateReplacesTheSitesRecords) {
    open_with(kEmpty);
    Download d = add_site("s", "192.0.2.100", topo_gw("a", "s", "192.0.2.1", {"10.1.0.0/255.255.0.0"}));
    release(d);
    QxSet* manager = qxuserc_db_get_manager_copy("s");
    QxSet_ref(manager);
    QxSet* topo = qxset_read_text(("(topo " + topo_gw("b", "s", "192.0.2.2", {"10.1.0.0/255.255.0.0"}) + ")").c_str());
    QxSet* none = qxset_new("");
    QxusercResult r = qxuserc_db_topo2gws(manager, topo, none, nullptr, &d.gws, &d.servers);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(qxuserc_db_updatemanager(manager, d.gws, d.servers), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_gws()), std::vector<std::string>{"s.b"});
    EXPECT_EQ(site_named("s"), manager);
    EXPECT_EQ(qxuserc_db_count_managers(), 1);
    release(d);
    qxset_free(topo);
    qxset_free(none);
    QxSet_unref(manager);
    QxSet* unknown = make_manager("nobody", "192.0.2.3");
    EXPECT_EQ(qxuserc_db_updatemanager(unknown, nullptr, nullptr), -1);
    QxSet* again = qxuserc_db_get_manager_copy("s");
    EXPECT_EQ(qxuserc_db_addmanager(again, nullptr, nullptr), -1);
    qxset_free(again);
    qxset_free(unknown);
}

TEST_F(SiteDb, DisableEnableAndRemove) {
    install_hand_file();
    ASSERT_EQ(qxuserc_db_open(), 0);
    ASSERT_EQ(qxuserc_db_disable_or_enable_site("alpha", 1), 0);
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(qxobj_get_bool(gw_named("alpha.gw1"), "disable"), 1);
    EXPECT_EQ(qxobj_get_bool(gw_named("alpha.gw2"), "disable"), 1);
    EXPECT_EQ(qxobj_get_bool(gw_named("beta.gw"), "disable"), 0);
    EXPECT_EQ(qxobj_get_bool(site_named("alpha"), "disable"), 1);
    // Its policy server was the last one used: that is forgotten.
    EXPECT_EQ(qxuserc_db_get_last_policy_server(), 0u);
    EXPECT_STREQ(qxobj_get_str(qxuserc_db_get_options(), "last_policy_server"), "0.0.0.0");
    EXPECT_EQ(qxuserc_db_managername_by_ip(0xc0000201u), "");  // disabled gateways are skipped
    QxSet* stored = stored_member(path(), "managers");
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(qxobj_get_str(qxobj_find_by_name(stored, "alpha"), "disable"), "true");
    qxset_free(stored);

    // Enabling gamma (10.3/16) meets nobody.
    ASSERT_EQ(qxuserc_db_disable_or_enable_site("gamma", 0), 0);
    EXPECT_EQ(qxobj_get_bool(gw_named("gamma.gw"), "disable"), 0);
    EXPECT_TRUE(ask_.questions.empty());

    // Enabling alpha again: its 10.1/16 meets nobody enabled either.
    ASSERT_EQ(qxuserc_db_disable_or_enable_site("alpha", 0), 0);
    EXPECT_EQ(qxuserc_db_managername_by_ip(0xc0000201u), "alpha");

    // A site that overlaps an enabled one: Cancel keeps it disabled.
    QxSet* topo = qxobj_find_or_add(gw_named("gamma.gw"), "topology", 0);
    qxobj_set_str(topo->member_at(0), "ipaddr", "10.2.5.0");
    qxobj_set_str(topo->member_at(0), "ipmask", "255.255.255.0");
    ASSERT_EQ(qxuserc_db_disable_or_enable_site("gamma", 1), 0);
    ask_.answers = {0};
    EXPECT_EQ(qxuserc_db_disable_or_enable_site("gamma", 0), -3);
    EXPECT_EQ(qxobj_get_bool(gw_named("gamma.gw"), "disable"), 1);
    EXPECT_EQ(qxobj_get_bool(gw_named("beta.gw"), "disable"), 0);

    // Without the kernel tables the change cannot be completed: reported.
    qxuserc_set_topology_loader(nullptr);
    EXPECT_EQ(qxuserc_db_disable_or_enable_site("beta", 1), -1);
    ASSERT_EQ(ask_.notices.size(), 1u);
    EXPECT_EQ(ask_.notices[0], "Warning: Can not disable/enable existing site(s). Do update on existing site(s).");
    EXPECT_EQ(qxuserc_db_disable_or_enable_site(nullptr, 1), -1);

    // Removing a site takes its gateways and servers with it.
    ASSERT_EQ(qxuserc_removemanager("alpha"), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_gws()), (std::vector<std::string>{"beta.gw", "gamma.gw"}));
    EXPECT_EQ(qxuserc_db_get_policy_servers()->member_count(), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_managers()), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(qxuserc_removemanager("alpha"), -1);
    ASSERT_EQ(qxuserc_db_iremovemanager(1), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_managers()), std::vector<std::string>{"beta"});
    EXPECT_EQ(qxuserc_db_iremovemanager(5), -1);
    qxuserc_db_close();
    ASSERT_EQ(qxuserc_db_open(), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_gws()), std::vector<std::string>{"beta.gw"});
}

// A site's records are those its keymanager names: a site "a" does not own
// the gateways of a site "a.b".
TEST_F(SiteDb, SiteNamesThatArePrefixesOfOthers) {
    open_with(kEmpty);
    Download ab = add_site("a.b", "192.0.2.20", topo_gw("gw", "a.b", "192.0.2.21", {"10.2.0.0/255.255.0.0"}));
    Download a = add_site("a", "192.0.2.10", topo_gw("b.gw", "a", "192.0.2.11", {"10.1.0.0/255.255.0.0"}));
    ASSERT_TRUE(ab.result.ok());
    ASSERT_TRUE(a.result.ok());
    release(ab);
    release(a);
    ASSERT_EQ(qxuserc_db_disable_or_enable_site("a", 1), 0);
    EXPECT_EQ(qxobj_get_bool(gw_named("a.b.gw"), "disable"), 0);
    ASSERT_EQ(qxuserc_removemanager("a"), 0);
    EXPECT_EQ(names_of(qxuserc_db_get_gws()), std::vector<std::string>{"a.b.gw"});
}

namespace {
int dn_equal(const char* a, const char* b) { return strcasecmp(a, b) == 0; }
}  // namespace

TEST_F(SiteDb, MatchInfoForIke) {
    install_hand_file();
    ASSERT_EQ(qxuserc_db_open(), 0);
    // beta.gw is version 4.0 without isakmp.dn.
    QxSet* info = qxuserc_db_get_match_info(0xc6336415u, nullptr);
    EXPECT_STREQ(qxobj_get_str(info, "needs_match"), "true");
    EXPECT_STREQ(qxobj_get_str(info, "ip"), std::to_string(static_cast<int32_t>(0xc6336415u)).c_str());
    EXPECT_EQ(info->find_member(QxAtom("dnobj")), nullptr);
    EXPECT_EQ(info->find_member(QxAtom("crl_start_grace")), nullptr);
    qxset_free(info);
    // An unknown gateway gives an empty set.
    info = qxuserc_db_get_match_info(0x01020304u, nullptr);
    EXPECT_EQ(info->member_count(), 0);
    qxset_free(info);
    // alpha.gw1 is 4.1: the certificate DN signed by the CA is expected.
    QxSet* gw1 = gw_named("alpha.gw1");
    QxSet* certs = qxset_new("");
    certs->add_member(QxAtom::empty_atom(), qxset_new("CN=other"));
    certs->add_member(QxAtom::empty_atom(), qxset_new("CN=Alpha CA"));
    gw1->set_member(QxAtom("certificates"), certs);
    info = qxuserc_db_get_match_info(0xc0000201u, "cn=alpha ca");
    EXPECT_EQ(info->find_member(QxAtom("dnobj")), nullptr);  // no comparer installed: nothing is assumed
    qxset_free(info);
    qxuserc_set_dn_equal(dn_equal);
    info = qxuserc_db_get_match_info(0xc0000201u, "cn=alpha ca");
    EXPECT_EQ(info->find_member(QxAtom("dnobj")), certs->member_at(1));
    EXPECT_STREQ(qxobj_get_str(info, "crl_start_grace"), "7200");
    EXPECT_STREQ(qxobj_get_str(info, "crl_end_grace"), "3600");
    qxset_free(info);
    qxuserc_set_dn_equal(nullptr);
    EXPECT_EQ(qxuserc_db_is_hybrid_support(0xc0000201u), 1);
    EXPECT_EQ(qxuserc_db_is_hybrid_support(0xc6336415u), 0);
    EXPECT_EQ(qxuserc_getInternalCADN("alpha"), "CN=alpha internal CA,O=Alpha");
}
