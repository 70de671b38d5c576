// Which protocol a content-security server speaks: KELDA, or the UFP
// server's own protocol version 2. Before the first use of an address and
// port a KELDA ping decides; the answer is kept per server until a use
// fails or 300 seconds pass without a success. Configuration ("server
// <address> <port> <word>" in conf/qxkelda.conf) can fix the answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

struct kelda_env;
struct kelda_entity;
struct kelda_entity_type;

enum { AUTO_SENSE_UNKNOWN = 0, AUTO_SENSE_KELDA = 1, AUTO_SENSE_DIRECT = 2 };
enum { AUTO_SENSE_FIXED = 1 };
// Seconds a sensed version is trusted without a successful use.
constexpr double AUTO_SENSE_TRUST_S = 300;

struct auto_sense_table;

struct auto_sense_server {
    auto_sense_table* table = nullptr;
    int version = AUTO_SENSE_UNKNOWN;
    double last_time = 0;  // seconds
    kelda_entity* entity = nullptr;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // network order
    int flags = 0;
    int auth_type = 0;  // 0 plain, 1 auth_kelda, 2 ssl_kelda, 4 ssl_clear_kelda
};

struct auto_sense_table {
    std::map<std::pair<uint32_t, uint16_t>, std::unique_ptr<auto_sense_server>> servers;
    kelda_env* env = nullptr;
    kelda_entity* client = nullptr;
    const kelda_entity_type* server_type = nullptr;
};

// The environment all tables share, made on first use from conf/qxkelda.conf
// under the installation (without the file when there is none).
kelda_env* auto_sense_env();

auto_sense_table* auto_sense_table_new(const char* client_name, const kelda_entity_type* client_type,
                                       const kelda_entity_type* server_type);
// Frees the table, its client entity and the servers' entities.
void auto_sense_table_free(auto_sense_table* t);
// The record of the address and port (network order), made and configured
// on first sight; null when its server entity cannot be made.
auto_sense_server* find_server(auto_sense_table* t, uint32_t addr, uint16_t port);

// handler(server or null, context), called once from the loop.
using auto_sense_fn = void (*)(auto_sense_server* srv, void* context);
// 0, or -1 with the handler never called.
int auto_sense_do(auto_sense_table* t, uint32_t addr, uint16_t port, auto_sense_fn handler, void* context,
                  int ping_timeout_ms);
// After each use: a success renews the trust, a failure forgets the version.
void auto_sense_ver_stat(auto_sense_server* srv, bool success);
