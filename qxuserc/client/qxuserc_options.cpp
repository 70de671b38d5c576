// The options set: one member per key whose value is the member's text.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_db_internal.h"

namespace {

// Runs read under the lock with the database open; the fallback when that
// cannot be had.
template <class T, class F>
T read_option(T fallback, F read) {
    if (qxuserc_db_ensure_open() != 0) return fallback;
    QxusercDbLock lock;
    if (!lock.held()) return fallback;
    return read();
}

bool is_empty(const char* text) { return !text || !*text; }

// Begins with "t"; a missing or empty text gives missing.
int get_bool(const char* key, int missing) {
    return read_option(missing, [&] {
        const char* t = qxuserc_db_option_text(key);
        return is_empty(t) ? missing : (t[0] == 't' ? 1 : 0);
    });
}

// The same, and a missing or empty text is written with its default.
int get_bool_written(const char* key, int missing) {
    return read_option(missing, [&] {
        const char* t = qxuserc_db_option_text(key);
        if (is_empty(t)) {
            qxuserc_db_put_option(key, missing ? "true" : "false");
            return missing;
        }
        return t[0] == 't' ? 1 : 0;
    });
}

int get_present(const char* key) {
    return read_option(0, [&] { return is_empty(qxuserc_db_option_text(key)) ? 0 : 1; });
}

int get_not_false(const char* key, bool ignore_case) {
    return read_option(1, [&] {
        const char* t = qxuserc_db_option_text(key);
        bool is_false = ignore_case ? strcasecmp(t, "false") == 0 : std::strcmp(t, "false") == 0;
        return is_false ? 0 : 1;
    });
}

// A C integer of any base; fallback when missing or empty, written back when
// write_missing is set.
long get_number(const char* key, long fallback, bool write_missing) {
    return read_option(fallback, [&] {
        const char* t = qxuserc_db_option_text(key);
        if (is_empty(t)) {
            if (write_missing) {
                char text[32];
                std::snprintf(text, sizeof text, "%ld", fallback);
                qxuserc_db_put_option(key, text);
            }
            return fallback;
        }
        return std::strtol(t, nullptr, 0);
    });
}

unsigned get_unsigned(const char* key, unsigned fallback) {
    return read_option(fallback, [&] {
        const char* t = qxuserc_db_option_text(key);
        return is_empty(t) ? fallback : static_cast<unsigned>(std::strtoul(t, nullptr, 0));
    });
}

// Dotted text, given in host order; 0 when missing or not an address.
uint32_t get_address(const char* key) {
    return read_option(0u, [&] {
        in_addr a{};
        if (inet_pton(AF_INET, qxuserc_db_option_text(key), &a) != 1) return 0u;
        return static_cast<uint32_t>(ntohl(a.s_addr));
    });
}

std::string get_text(const char* key, const char* fallback) {
    return read_option(std::string(fallback), [&] {
        const char* t = qxuserc_db_option_text(key);
        return std::string(is_empty(t) ? fallback : t);
    });
}

int open_and_put(const char* key, const char* value) {
    if (qxuserc_db_ensure_open() != 0) return -1;
    return qxuserc_db_put_option(key, value);
}

int set_bool(const char* key, int on) { return open_and_put(key, on ? "true" : "false"); }
// "true" for true; the member is removed for false.
int set_present(const char* key, int on) { return open_and_put(key, on ? "true" : nullptr); }
int set_number(const char* key, long n) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld", n);
    return open_and_put(key, text);
}
int set_address(const char* key, uint32_t host_order) {
    in_addr a{htonl(host_order)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return open_and_put(key, text);
}
// A null text is not written.
int set_text(const char* key, const char* text) { return text ? open_and_put(key, text) : 0; }

}  // namespace

int qxuserc_db_get_bool_option(const char* key, int fallback) {
    return read_option(fallback, [&] {
        const char* t = qxuserc_db_option_text(key);
        if (is_empty(t)) return fallback;
        return std::strcmp(t, "true") == 0 ? 1 : 0;
    });
}

int qxuserc_db_get_restart_qxenc_after_suspend() { return get_bool("restart_qxenc_after_suspend", 1); }
unsigned qxuserc_db_get_rdp_rebind_suspend_retries() { return get_unsigned("rdp_rebind_suspend_retries", 6); }
unsigned qxuserc_db_get_rdp_rebind_timeout() { return get_unsigned("rdp_rebind_timeout", 30); }
int qxuserc_db_get_no_policy() { return get_bool_written("no_policy", 0); }
int qxuserc_db_set_no_policy(int on) { return set_bool("no_policy", on); }
int qxuserc_db_zlan_enabled() { return get_bool_written("zlan_enabled", 1); }
int qxuserc_db_set_zlan_enabled(int on) { return set_bool("zlan_enabled", on); }
int qxuserc_db_get_manual_zlan_control() { return get_bool("manual_zlan_control", 1); }
int qxuserc_db_get_enable_kill() { return get_bool("enable_kill", 1); }
unsigned qxuserc_db_get_dtm_port() { return get_unsigned("dtm_port", 0); }
int qxuserc_db_get_dtm_logout_timeout() { return static_cast<int>(get_number("dtm_logout_timeout", -1, false)); }
int qxuserc_db_get_policy() { return static_cast<int>(get_number("policy", 0, false)); }
int qxuserc_db_set_policy(int policy) { return set_number("policy", policy); }
uint32_t qxuserc_db_get_last_policy_server() { return get_address("last_policy_server"); }
int qxuserc_db_set_last_policy_server(uint32_t addr) { return set_address("last_policy_server", addr); }
int qxuserc_db_get_expire() { return static_cast<int>(get_number("expire", 0, false)); }
int qxuserc_db_set_expire(int expire) { return set_number("expire", expire); }
int qxuserc_db_get_to_expire_option() { return get_present("to_expire"); }
int qxuserc_db_set_to_expire(int on) { return set_present("to_expire", on); }
int qxuserc_db_get_cache_passwords_option() { return get_present("cache_passwords"); }
int qxuserc_db_set_cache_passwords(int on) { return set_present("cache_passwords", on); }
int qxuserc_db_get_config_password_settings() { return get_not_false("config_password_settings", false); }
int qxuserc_db_get_topology_timeout() { return static_cast<int>(get_number("topology_timeout", 8, true)); }
int qxuserc_db_get_topology_update() { return get_present("topology_update"); }
int qxuserc_db_set_topology_update(int on) { return set_present("topology_update", on); }
int qxuserc_db_set_pwd_type(int on) { return set_bool("pwd_type", on); }
int qxuserc_db_get_use_cert() { return get_bool("use_cert", 0); }
int qxuserc_db_set_use_cert(int on) { return set_bool("use_cert", on); }
std::string qxuserc_db_get_certfile() { return get_text("certfile", ""); }
int qxuserc_db_set_certfile(const char* path) { return set_text("certfile", path); }
// Taken under the lock like every other option: an unguarded read races
// with a setter on the other thread, which frees the value being read.
int qxuserc_db_use_entelligence() { return get_bool("use_entelligence", 1); }
int qxuserc_db_set_use_entelligence(int on) { return set_bool("use_entelligence", on); }
int qxuserc_db_force_udp_encapsulation() { return get_bool("force_udp_encapsulation", 0); }
int qxuserc_db_set_force_udp_encapsulation(int on) { return set_bool("force_udp_encapsulation", on); }
std::string qxuserc_db_get_entrust_inifile() { return get_text("entrust_inifile", ""); }
std::string qxuserc_db_get_nbtstat_path() { return get_text("nbtstat_path", ""); }
int qxuserc_db_set_entrust_inifile(const char* path) { return set_text("entrust_inifile", path); }
std::string qxuserc_db_get_default_key_scheme() { return get_text("default_key_scheme", "qxz"); }
int qxuserc_db_set_default_key_scheme(const char* scheme) { return set_text("default_key_scheme", scheme); }
int qxuserc_db_get_to_echo() { return get_present("to_echo"); }
int qxuserc_db_set_to_echo(int on) { return set_present("to_echo", on); }
int qxuserc_db_get_wait_on_shutdown() { return get_bool("wait_on_shutdown", 0); }
int qxuserc_db_get_do_unload_proto() { return get_bool("do_unload_proto", 0); }
int qxuserc_db_get_keep_alive() { return get_bool("keep_alive", 0); }
int qxuserc_db_set_keep_alive(int on) { return set_bool("keep_alive", on); }
int qxuserc_db_get_keep_alive_interval() { return static_cast<int>(get_number("keep_alive_interval", 20, true)); }
int qxuserc_db_get_dns_xlate() { return get_not_false("dns_xlate", true); }
int qxuserc_db_get_dns_encrypt() { return get_not_false("dns_encrypt", true); }
int qxuserc_db_get_qxm_encrypt() { return get_bool("qxm_encrypt", 0); }
int qxuserc_db_get_gettopo_port() { return static_cast<int>(get_number("gettopo_port", 264, false)); }
int qxuserc_db_get_resolver_ttl() { return static_cast<int>(get_number("resolver_ttl", 0, false)); }
int qxuserc_db_get_resolver_session_interval() {
    return static_cast<int>(get_number("resolver_session_interval", 0, false));
}
int qxuserc_db_get_active_resolver() { return get_not_false("active_resolver", true); }
int qxuserc_db_clear_tables() { return get_bool("no_clear_tables", 0) ? 0 : 1; }
int qxuserc_db_get_update_topo_at_start() { return get_bool("update_topo_at_start", 0); }
int qxuserc_db_set_update_topo_at_start(int on) { return set_bool("update_topo_at_start", on); }
int qxuserc_db_get_silent_topo_update() { return get_bool("silent_topo_update", 0); }
uint32_t qxuserc_db_get_default_ps() { return get_address("default_ps"); }
int qxuserc_db_set_default_ps(uint32_t addr) { return set_address("default_ps", addr); }
std::string qxuserc_db_get_list_style() { return get_text("list_style", ""); }
int qxuserc_db_set_list_style(const char* style) { return set_text("list_style", style); }
int qxuserc_db_get_sdl_max_wait() { return static_cast<int>(get_number("sdl_max_wait", -1, false)); }
int qxuserc_db_get_allow_clear_in_enc_domain() { return get_bool("allow_clear_in_enc_domain", 0); }
int qxuserc_db_get_disable_stateful_dhcp() { return get_bool("disable_stateful_dhcp", 0); }
int qxuserc_db_get_encrypt_db() { return get_bool("encrypt_db", 0); }
int qxuserc_db_set_encrypt_db(int on) { return set_bool("encrypt_db", on); }
int qxuserc_db_get_load_fail_silent() { return qxuserc_db_get_bool_option("load_fail_silent", 0); }

std::vector<std::string> qxuserc_db_get_guilibs_list() {
    return read_option(std::vector<std::string>(), [] {
        std::vector<std::string> names;
        const QxSet* options = qxuserc_db_get_options();
        const QxSet* libs = options ? options->find_member(QxAtom("guilibs")) : nullptr;
        if (!libs) return names;
        QxSetIter it(libs);
        while (const QxSet* lib = it.next()) {
            const char* name = lib->name().text();
            if (std::strlen(name) >= 256) {
                qx_error_log(0, 0, "qxuserc_db_get_guilibs_list: library name too long, skipped: %.64s...", name);
                continue;
            }
            if (*name) names.emplace_back(name);
        }
        return names;
    });
}

// Values read across the sites.
namespace {

template <class F>
void each_site(F visit) {
    const QxSet* managers = qxuserc_db_get_managers();
    if (!managers) return;
    QxSetIter it(managers);
    while (const QxSet* site = it.next()) visit(site);
}

}  // namespace

int qxuserc_db_sdl_tm() {
    return read_option(45, [] {
        int largest = 0;
        each_site([&](const QxSet* site) {
            int v = 0;
            if (qxobj_get_int(site, "sdl_tm", &v) && v > largest) largest = v;
        });
        return largest <= 0 || largest > 300 ? 45 : largest;
    });
}

int qxuserc_db_get_expire_time() {
    return read_option(15, [] {
        int smallest = 0;
        each_site([&](const QxSet* site) {
            int v = 0;
            if (qxobj_get_bool(site, "to_expire") && qxobj_get_int(site, "expire", &v) && v > 0 &&
                (smallest == 0 || v < smallest))
                smallest = v;
        });
        return smallest < 15 ? 15 : smallest;
    });
}

int qxuserc_db_get_to_expire() {
    return read_option(0, [] {
        int any = 0;
        each_site([&](const QxSet* site) { any |= qxobj_get_bool(site, "to_expire"); });
        return any;
    });
}

int qxuserc_db_cache_passwords(const char* site_name) {
    if (!site_name) return 0;
    return read_option(0, [&] {
        int on = 0;
        each_site([&](const QxSet* site) {
            if (std::strcmp(site->name().text(), site_name) == 0) on = qxobj_get_bool(site, "cache_passwords");
        });
        return on;
    });
}

int qxuserc_db_count_managers() {
    if (!qxuserc_db_is_open()) return -1;
    QxusercDbLock lock;
    if (!lock.held() || !qxuserc_db_get_managers()) return -1;
    return qxuserc_db_get_managers()->member_count();
}

int qxuserc_db_is_new_manager_ip(const char* address) {
    if (!address) return 1;
    return read_option(1, [&] {
        int fresh = 1;
        each_site([&](const QxSet* site) {
            const QxSet* obj = site->find_member(QxAtom("obj"));
            const QxSet* addr = obj ? obj->find_member(QxAtom::empty_atom()) : nullptr;
            if (addr && std::strcmp(addr->name().text(), address) == 0) fresh = 0;
        });
        return fresh;
    });
}
