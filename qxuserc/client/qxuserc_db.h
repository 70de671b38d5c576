// The site database: the file userc.C, held in memory as one object set
//
//   (database
//       :gws (...)             the gateways of all sites
//       :managers (...)        the sites, one member set each
//       :policy_servers (...)  the policy servers of all sites
//       :options (...)         the client's options, one member per key
//   )
//
// and guarded by one lock that the user-interface and engine threads share.
// The lock nests per thread; only the outermost take waits, for at most
// qxuserc_db_lock_wait_ms(). Every routine here takes it itself; a caller
// that holds it across several calls must check qxuserc_db_lock's result.
//
// With option encrypt_db true, gws, managers and policy_servers are stored
// scrambled (qxuserc_scramble.h). The scrambling only hides the text from a
// casual reader: its key is an installation setting, not a secret.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QxSet;

// Opening and closing. Open never fails: a missing or unreadable file gives
// an empty database with the damaged flag set. 0.
int qxuserc_db_open();
int qxuserc_db_close();
// 1 while the database is open.
int qxuserc_db_is_open();

// The lock. 0 when the calling thread holds it, -1 when it does not (no lock,
// or the wait timed out): the caller must then not touch the database and
// must not call qxuserc_db_unlock.
int qxuserc_db_lock();
// 0, or -1 when the calling thread does not hold the lock.
int qxuserc_db_unlock();
int qxuserc_db_createlock();
int qxuserc_db_destroylock();
int qxuserc_db_lock_wait_ms();

// Holds the lock for a scope; held() tells whether it was obtained.
class QxusercDbLock {
public:
    QxusercDbLock() : held_(qxuserc_db_lock() == 0) {}
    ~QxusercDbLock() {
        if (held_) qxuserc_db_unlock();
    }
    QxusercDbLock(const QxusercDbLock&) = delete;
    QxusercDbLock& operator=(const QxusercDbLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// Writes the database to userc.C: 0 written, 1 not written because the
// database is closed or damaged, -1 failed (the file on disk is unchanged).
// The text goes to "userc.C.tmp", is flushed to disk, the old file is kept
// as "userc.C.bak", and the new one is renamed into place.
int qxuserc_dbsave();
// The damaged flag: set when the file was missing, unreadable, without a
// gws member, or held a site set that could not be unscrambled. While it is
// set nothing is saved. A damaged file is copied at open to
// "userc.C.damaged" (or "userc.C.damaged.2" and on, when that name holds an
// earlier damage), so that it outlives the saves after the user goes on.
int qxuserc_db_is_dirty();
// Clears the flag (the user chose to go on) and saves; the result of the save.
int qxuserc_db_flush();

// The path of userc.C: "database/userc.C" in the installation directory.
std::string qxuserc_db_path();

// The in-memory member sets (no copy, no lock; null while closed).
QxSet* qxuserc_db_get_gws();
QxSet* qxuserc_db_get_managers();
QxSet* qxuserc_db_get_policy_servers();
QxSet* qxuserc_db_get_options();

// Options. Every getter and setter takes the lock and opens the database
// when it is not open; setters save at once: 0 when the file was written,
// -1 when it was not (the save failed, or the database is damaged and waits
// for the user; the value is then kept in memory for the save that follows).
// A getter that cannot take the lock answers the key's default.
int qxuserc_db_get_bool_option(const char* key, int fallback);

int qxuserc_db_get_restart_qxenc_after_suspend();
unsigned qxuserc_db_get_rdp_rebind_suspend_retries();
unsigned qxuserc_db_get_rdp_rebind_timeout();
int qxuserc_db_get_no_policy();
int qxuserc_db_set_no_policy(int on);
int qxuserc_db_zlan_enabled();
int qxuserc_db_set_zlan_enabled(int on);
int qxuserc_db_get_manual_zlan_control();
int qxuserc_db_get_enable_kill();
unsigned qxuserc_db_get_dtm_port();
int qxuserc_db_get_dtm_logout_timeout();
int qxuserc_db_get_policy();
int qxuserc_db_set_policy(int policy);
uint32_t qxuserc_db_get_last_policy_server();
int qxuserc_db_set_last_policy_server(uint32_t addr);
int qxuserc_db_get_expire();
int qxuserc_db_set_expire(int expire);
int qxuserc_db_get_to_expire_option();
int qxuserc_db_set_to_expire(int on);
int qxuserc_db_get_cache_passwords_option();
int qxuserc_db_set_cache_passwords(int on);
int qxuserc_db_get_config_password_settings();
int qxuserc_db_get_topology_timeout();
int qxuserc_db_get_topology_update();
int qxuserc_db_set_topology_update(int on);
int qxuserc_db_set_pwd_type(int on);
int qxuserc_db_get_use_cert();
int qxuserc_db_set_use_cert(int on);
std::string qxuserc_db_get_certfile();
int qxuserc_db_set_certfile(const char* path);
// Read without the lock.
int qxuserc_db_use_entelligence();
int qxuserc_db_set_use_entelligence(int on);
int qxuserc_db_force_udp_encapsulation();
int qxuserc_db_set_force_udp_encapsulation(int on);
std::string qxuserc_db_get_entrust_inifile();
// The program that reloads the NetBIOS name cache (empty: the system
// directory's nbtstat.exe).
std::string qxuserc_db_get_nbtstat_path();
int qxuserc_db_set_entrust_inifile(const char* path);
std::string qxuserc_db_get_default_key_scheme();
int qxuserc_db_set_default_key_scheme(const char* scheme);
int qxuserc_db_get_to_echo();
int qxuserc_db_set_to_echo(int on);
int qxuserc_db_get_wait_on_shutdown();
int qxuserc_db_get_do_unload_proto();
int qxuserc_db_get_keep_alive();
int qxuserc_db_set_keep_alive(int on);
int qxuserc_db_get_keep_alive_interval();
int qxuserc_db_get_dns_xlate();
int qxuserc_db_get_dns_encrypt();
int qxuserc_db_get_qxm_encrypt();
int qxuserc_db_get_gettopo_port();
int qxuserc_db_get_resolver_ttl();
int qxuserc_db_get_resolver_session_interval();
int qxuserc_db_get_active_resolver();
// 1 when the kernel tables are to be cleared: option no_clear_tables not true.
int qxuserc_db_clear_tables();
int qxuserc_db_get_update_topo_at_start();
int qxuserc_db_set_update_topo_at_start(int on);
int qxuserc_db_get_silent_topo_update();
uint32_t qxuserc_db_get_default_ps();
int qxuserc_db_set_default_ps(uint32_t addr);
std::string qxuserc_db_get_list_style();
int qxuserc_db_set_list_style(const char* style);
int qxuserc_db_get_sdl_max_wait();
int qxuserc_db_get_allow_clear_in_enc_domain();
int qxuserc_db_get_disable_stateful_dhcp();
int qxuserc_db_get_encrypt_db();
int qxuserc_db_set_encrypt_db(int on);
int qxuserc_db_get_load_fail_silent();

// The names of the plug-in libraries of option guilibs, in order. A name of
// 256 characters or more does not fit the loader's slots: it is logged and
// skipped, and the names after it are still given.
std::vector<std::string> qxuserc_db_get_guilibs_list();

// Values read across all sites.
// The largest positive sdl_tm of all sites; 45 when none or above 300.
int qxuserc_db_sdl_tm();
// The smallest positive expire among sites with to_expire, at least 15; 15
// when there is none.
int qxuserc_db_get_expire_time();
// 1 when any site has to_expire true.
int qxuserc_db_get_to_expire();
// That site's cache_passwords; 0 for no such site.
int qxuserc_db_cache_passwords(const char* site);
// The number of sites, -1 without database.
int qxuserc_db_count_managers();
// 0 when a site has that address text, else 1.
int qxuserc_db_is_new_manager_ip(const char* address);
