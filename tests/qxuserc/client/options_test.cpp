#include <functional>

#include "sitedb_fixture.h"

using namespace sitedb_test;

namespace {

const char* kNoOptions = "(database\n\t:gws ()\n\t:managers ()\n\t:policy_servers ()\n)\n";

std::string n(long v) { return std::to_string(v); }

}  // namespace

// Every option's getter answers the default when the option is missing.
TEST_F(SiteDb, EveryOptionDefaultsWhenMissing) {
    open_with(kNoOptions);
    struct Case {
        const char* key;
        std::function<std::string()> get;
        const char* expected;
    } cases[] = {
        {"restart_qxenc_after_suspend", [] { return n(qxuserc_db_get_restart_qxenc_after_suspend()); }, "1"},
        {"rdp_rebind_suspend_retries", [] { return n(qxuserc_db_get_rdp_rebind_suspend_retries()); }, "6"},
        {"rdp_rebind_timeout", [] { return n(qxuserc_db_get_rdp_rebind_timeout()); }, "30"},
        {"no_policy", [] { return n(qxuserc_db_get_no_policy()); }, "0"},
        {"zlan_enabled", [] { return n(qxuserc_db_zlan_enabled()); }, "1"},
        {"manual_zlan_control", [] { return n(qxuserc_db_get_manual_zlan_control()); }, "1"},
        {"enable_kill", [] { return n(qxuserc_db_get_enable_kill()); }, "1"},
        {"dtm_port", [] { return n(qxuserc_db_get_dtm_port()); }, "0"},
        {"dtm_logout_timeout", [] { return n(qxuserc_db_get_dtm_logout_timeout()); }, "-1"},
        {"policy", [] { return n(qxuserc_db_get_policy()); }, "0"},
        {"last_policy_server", [] { return n(qxuserc_db_get_last_policy_server()); }, "0"},
        {"expire", [] { return n(qxuserc_db_get_expire()); }, "0"},
        {"to_expire", [] { return n(qxuserc_db_get_to_expire_option()); }, "0"},
        {"cache_passwords", [] { return n(qxuserc_db_get_cache_passwords_option()); }, "0"},
        {"config_password_settings", [] { return n(qxuserc_db_get_config_password_settings()); }, "1"},
        {"topology_timeout", [] { return n(qxuserc_db_get_topology_timeout()); }, "8"},
        {"topology_update", [] { return n(qxuserc_db_get_topology_update()); }, "0"},
        {"pwd_type", [] { return n(qxuserc_db_get_bool_option("pwd_type", 1)); }, "1"},
        {"use_cert", [] { return n(qxuserc_db_get_use_cert()); }, "0"},
        {"certfile", [] { return qxuserc_db_get_certfile(); }, ""},
        {"use_entelligence", [] { return n(qxuserc_db_use_entelligence()); }, "1"},
        {"force_udp_encapsulation", [] { return n(qxuserc_db_force_udp_encapsulation()); }, "0"},
        {"entrust_inifile", [] { return qxuserc_db_get_entrust_inifile(); }, ""},
        {"default_key_scheme", [] { return qxuserc_db_get_default_key_scheme(); }, "qxz"},
        {"to_echo", [] { return n(qxuserc_db_get_to_echo()); }, "0"},
        {"wait_on_shutdown", [] { return n(qxuserc_db_get_wait_on_shutdown()); }, "0"},
        {"do_unload_proto", [] { return n(qxuserc_db_get_do_unload_proto()); }, "0"},
        {"keep_alive", [] { return n(qxuserc_db_get_keep_alive()); }, "0"},
        {"keep_alive_interval", [] { return n(qxuserc_db_get_keep_alive_interval()); }, "20"},
        {"dns_xlate", [] { return n(qxuserc_db_get_dns_xlate()); }, "1"},
        {"dns_encrypt", [] { return n(qxuserc_db_get_dns_encrypt()); }, "1"},
        {"qxm_encrypt", [] { return n(qxuserc_db_get_qxm_encrypt()); }, "0"},
        {"gettopo_port", [] { return n(qxuserc_db_get_gettopo_port()); }, "264"},
        {"resolver_ttl", [] { return n(qxuserc_db_get_resolver_ttl()); }, "0"},
        {"resolver_session_interval", [] { return n(qxuserc_db_get_resolver_session_interval()); }, "0"},
        {"active_resolver", [] { return n(qxuserc_db_get_active_resolver()); }, "1"},
        {"no_clear_tables", [] { return n(qxuserc_db_clear_tables()); }, "1"},
        {"update_topo_at_start", [] { return n(qxuserc_db_get_update_topo_at_start()); }, "0"},
        {"silent_topo_update", [] { return n(qxuserc_db_get_silent_topo_update()); }, "0"},
        {"default_ps", [] { return n(qxuserc_db_get_default_ps()); }, "0"},
        {"list_style", [] { return qxuserc_db_get_list_style(); }, ""},
        {"sdl_max_wait", [] { return n(qxuserc_db_get_sdl_max_wait()); }, "-1"},
        {"allow_clear_in_enc_domain", [] { return n(qxuserc_db_get_allow_clear_in_enc_domain()); }, "0"},
        {"disable_stateful_dhcp", [] { return n(qxuserc_db_get_disable_stateful_dhcp()); }, "0"},
        {"encrypt_db", [] { return n(qxuserc_db_get_encrypt_db()); }, "0"},
        {"guilibs", [] { return n(static_cast<long>(qxuserc_db_get_guilibs_list().size())); }, "0"},
        {"load_fail_silent", [] { return n(qxuserc_db_get_load_fail_silent()); }, "0"},
        {"pwd_erase_on_time_change", [] { return n(qxuserc_db_get_bool_option("pwd_erase_on_time_change", 0)); }, "0"},
        {"use_ext_auth_msg", [] { return n(qxuserc_db_get_bool_option("use_ext_auth_msg", 1)); }, "1"},
        {"use_ext_logo_bitmap", [] { return n(qxuserc_db_get_bool_option("use_ext_logo_bitmap", 1)); }, "1"},
        {"allow_unsigned_topo", [] { return n(qxuserc_db_get_bool_option("allow_unsigned_topo", 0)); }, "0"},
        {"check_private_key_usage", [] { return n(qxuserc_db_get_bool_option("check_private_key_usage", 0)); }, "0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.get(), c.expected) << c.key;

    // The getters that write their default did so, and saved.
    QxSet* options = stored_member(path(), "options");
    ASSERT_NE(options, nullptr);
    EXPECT_STREQ(qxobj_get_str(options, "no_policy"), "false");
    EXPECT_STREQ(qxobj_get_str(options, "zlan_enabled"), "true");
    EXPECT_STREQ(qxobj_get_str(options, "topology_timeout"), "8");
    EXPECT_STREQ(qxobj_get_str(options, "keep_alive_interval"), "20");
    EXPECT_EQ(options->member_count(), 4);
    qxset_free(options);
}

TEST_F(SiteDb, OptionFormsAndSetters) {
    open_with(kNoOptions);
    QxSet* o = qxuserc_db_get_options();
    // not-false: exact for one key, ignoring case for the marked ones.
    qxobj_set_str(o, "config_password_settings", "FALSE");
    qxobj_set_str(o, "dns_encrypt", "FALSE");
    EXPECT_EQ(qxuserc_db_get_config_password_settings(), 1);
    EXPECT_EQ(qxuserc_db_get_dns_encrypt(), 0);
    // bool: begins with "t"; the bool-option reader wants exactly "true".
    qxobj_set_str(o, "keep_alive", "tru");
    EXPECT_EQ(qxuserc_db_get_keep_alive(), 1);
    EXPECT_EQ(qxuserc_db_get_bool_option("keep_alive", 1), 0);
    qxobj_set_str(o, "enable_kill", "");
    EXPECT_EQ(qxuserc_db_get_enable_kill(), 1);
    // Integers of any base.
    qxobj_set_str(o, "gettopo_port", "0x108");
    EXPECT_EQ(qxuserc_db_get_gettopo_port(), 264);

    // Present options: true writes "true", false removes the member.
    EXPECT_EQ(qxuserc_db_set_to_echo(1), 0);
    EXPECT_STREQ(qxobj_get_str(o, "to_echo"), "true");
    EXPECT_EQ(qxuserc_db_set_to_echo(0), 0);
    EXPECT_EQ(o->find_member(QxAtom("to_echo")), nullptr);
    // Addresses are stored dotted and read in host order.
    EXPECT_EQ(qxuserc_db_set_last_policy_server(0x0a000001u), 0);
    EXPECT_STREQ(qxobj_get_str(o, "last_policy_server"), "10.0.0.1");
    EXPECT_EQ(qxuserc_db_get_last_policy_server(), 0x0a000001u);
    // A null text is not written.
    EXPECT_EQ(qxuserc_db_set_certfile("/x/cert.p12"), 0);
    EXPECT_EQ(qxuserc_db_set_certfile(nullptr), 0);
    EXPECT_EQ(qxuserc_db_get_certfile(), "/x/cert.p12");
    // Setters save at once.
    QxSet* saved = stored_member(path(), "options");
    ASSERT_NE(saved, nullptr);
    EXPECT_STREQ(qxobj_get_str(saved, "certfile"), "/x/cert.p12");
    qxset_free(saved);
}

// A library name too long for the loader's slots is skipped, not the end of
// the list.
TEST_F(SiteDb, GuiLibsSkipTooLongNames) {
    std::string longname(300, 'x');
    open_with("(database\n\t:gws ()\n\t:options (\n\t\t:guilibs (\n\t\t\t: (one.so)\n\t\t\t: (" + longname +
              ")\n\t\t\t: (two.so)\n\t\t)\n\t)\n)\n");
    EXPECT_EQ(qxuserc_db_get_guilibs_list(), (std::vector<std::string>{"one.so", "two.so"}));
}

TEST_F(SiteDb, ValuesAcrossSites) {
    struct Case {
        const char* sites;
        int sdl, expire;
    } cases[] = {
        {"", 45, 15},
        {": (a :sdl_tm (0)) : (b :sdl_tm (500))", 45, 15},
        {": (a :sdl_tm (60)) : (b :sdl_tm (90))", 90, 15},
        {": (a :to_expire (true) :expire (10)) : (b :to_expire (true) :expire (40))", 45, 15},
        {": (a :to_expire (true) :expire (40)) : (b :to_expire (false) :expire (20))", 45, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sites);
        open_with(std::string("(database :gws () :managers ( ") + c.sites + "))");
        EXPECT_EQ(qxuserc_db_sdl_tm(), c.sdl);
        EXPECT_EQ(qxuserc_db_get_expire_time(), c.expire);
        qxuserc_db_close();
    }
}
