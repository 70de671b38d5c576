#include "qxauth/kelda_auto_sense.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kelda/kelda.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"

namespace {

kelda_env* g_env = nullptr;

double now_s(const auto_sense_table* t) { return T_event_now(kelda_loop(t->env)) / 1000.0; }

// A sense in progress or an answer to deliver from the loop.
struct Pending {
    auto_sense_table* table;
    auto_sense_server* srv;
    auto_sense_fn handler;
    void* context;
};

void deliver(void* opaque) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(opaque));
    p->handler(p->srv, p->context);
}

void ping_handler(int result, void* opaque) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(opaque));
    auto_sense_server* srv = p->srv;
    if (!(srv->flags & AUTO_SENSE_FIXED)) {
        if (result < 0) {
            // No KELDA answer: the server is taken for a direct-protocol one,
            // which is a downgrade worth a line.
            qx_error_log(0, 0, "auto_sense: no KELDA answer from <%x,%d> (%d), using the direct protocol", srv->addr,
                         ntohs(srv->port), result);
            srv->version = AUTO_SENSE_DIRECT;
        } else {
            srv->version = AUTO_SENSE_KELDA;
        }
        if (qx_verbose) qx_debug_log(0, 0, "ping_handler etype = %d", result);
    }
    srv->last_time = now_s(p->table);
    p->handler(srv, p->context);
}

void read_conf(const auto_sense_table* t, auto_sense_server* srv) {
    char ip[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = srv->addr;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    std::string port = std::to_string(ntohs(srv->port));
    const char* conf = kelda_env_get_info(t->env, "server", ip, port.c_str(), nullptr);
    if (qx_verbose) qx_debug_log(0, 0, "conf= %s", conf ? conf : "NULL");
    if (!conf) return;
    static const struct {
        const char* word;
        int version;
        int auth;
    } kWords[] = {{"protocol", AUTO_SENSE_DIRECT, 0}, {"kelda", AUTO_SENSE_KELDA, 0}, {"auth_kelda", AUTO_SENSE_KELDA, 1},
                  {"ssl_kelda", AUTO_SENSE_KELDA, 2},  {"ssl_clear_kelda", AUTO_SENSE_KELDA, 4}};
    for (const auto& w : kWords) {
        if (strcasecmp(conf, w.word) == 0) {
            srv->version = w.version;
            srv->auth_type = w.auth;
            srv->flags |= AUTO_SENSE_FIXED;
            return;
        }
    }
    qx_error_log(0, 0, "Unknown conf (%s) for server %s %s", conf, ip, port.c_str());
}

}  // namespace

kelda_env* auto_sense_env() {
    if (!g_env) {
        const char* path = qx_dir_file_path("conf", "qxkelda.conf");
        g_env = path && ::access(path, R_OK) == 0 ? kelda_init(KELDA_INIT_CONF_FILE, path, 0) : kelda_init(0);
    }
    return g_env;
}

auto_sense_table* auto_sense_table_new(const char* client_name, const kelda_entity_type* client_type,
                                       const kelda_entity_type* server_type) {
    auto* t = new (std::nothrow) auto_sense_table;
    if (!t) {
        qx_error_log(0, 0, "Unable to alloc SRV_TBL");
        return nullptr;
    }
    t->server_type = server_type;
    t->env = auto_sense_env();
    if (!t->env) {
        qx_error_log(0, 0, "Unable to init g_kelda_env");
        return t;
    }
    t->client = kelda_init_entity(t->env, client_type, KELDA_ATTR_NAME, client_name, 0);
    if (!t->client) qx_error_log(0, 0, "Unable to create client %s", client_name);
    return t;
}

void auto_sense_table_free(auto_sense_table* t) {
    if (!t) return;
    for (auto& [key, srv] : t->servers)
        if (srv->entity) kelda_destroy_entity(srv->entity);
    if (t->client) kelda_destroy_entity(t->client);
    delete t;
}

auto_sense_server* find_server(auto_sense_table* t, uint32_t addr, uint16_t port) {
    auto key = std::make_pair(addr, port);
    auto it = t->servers.find(key);
    if (it != t->servers.end()) {
        if (qx_verbose) qx_debug_log(0, 0, "find_server: find with ver=%d", it->second->version);
        return it->second.get();
    }
    if (!t->env) return nullptr;
    auto srv = std::make_unique<auto_sense_server>();
    srv->table = t;
    srv->addr = addr;
    srv->port = port;
    read_conf(t, srv.get());
    int port_attr = srv->auth_type ? KELDA_ATTR_AUTH_PORT : KELDA_ATTR_PORT;
    srv->entity = kelda_init_entity(t->env, t->server_type, KELDA_ATTR_NAME, "temp_cvp_server", KELDA_ATTR_ADDRESS,
                                    addr, KELDA_ATTR_AUTH_TYPE, srv->auth_type ? srv->auth_type : 1, port_attr,
                                    static_cast<int>(ntohs(port)), 0);
    if (!srv->entity) {
        qx_error_log(0, 0, "find_server: Unable to create server entity?!");
        return nullptr;
    }
    return (t->servers[key] = std::move(srv)).get();
}

int auto_sense_do(auto_sense_table* t, uint32_t addr, uint16_t port, auto_sense_fn handler, void* context,
                  int ping_timeout_ms) {
    auto_sense_server* srv = t && handler ? find_server(t, addr, port) : nullptr;
    if (!srv || !context) {
        qx_error_log(0, 0, "init: find_server==NULL or opaque = NULL!");
        return -1;
    }
    if (!(srv->flags & AUTO_SENSE_FIXED) && now_s(t) - srv->last_time > AUTO_SENSE_TRUST_S)
        srv->version = AUTO_SENSE_UNKNOWN;
    auto* p = new Pending{t, srv, handler, context};
    if (srv->version == AUTO_SENSE_UNKNOWN) {
        kelda_ping_start(t->client, srv->entity, ping_handler, p, ping_timeout_ms);
        return 0;
    }
    T_event_do_timeout(kelda_loop(t->env), 0, deliver, p);
    return 0;
}

void auto_sense_ver_stat(auto_sense_server* srv, bool success) {
    if (!srv) return;
    if (qx_verbose)
        qx_debug_log(0, 0, "auto_sense_ver_stat: srv=%p ver=%d stat=%d dont_change_ver=%d", static_cast<void*>(srv),
                     srv->version, success ? 1 : 0, srv->flags & AUTO_SENSE_FIXED);
    if (srv->flags & AUTO_SENSE_FIXED) return;
    if (success) {
        srv->last_time = now_s(srv->table);
        return;
    }
    qx_error_log(0, 0, "Modify server <%x,%d> version to 0", srv->addr, ntohs(srv->port));
    srv->version = AUTO_SENSE_UNKNOWN;
}
