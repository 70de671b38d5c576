// The records behind the SDK's handles, shared by its own files.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kelda/kelda.h"

struct qxasync_conn;

struct kelda_env {
    kelda_info* conf = nullptr;
    int32_t next_id = 1;
    T_env* loop = nullptr;
    std::vector<kelda_entity*> entities;
};

// A datagram waiting in a queue: header fields and a copy of the payload.
struct kelda_packet {
    uint16_t type;
    int32_t session_id;
    std::string payload;
};

struct kelda_rpc_wait {
    int type;
    kelda_rpc_fn cb;
    void* data;
};

struct kelda_ping {
    kelda_ping_fn cb = nullptr;
    void* data = nullptr;
    int result = 0;
    bool done = false;
};

enum { KELDA_CF_PASSIVE = 1, KELDA_CF_CONNECTED = 2 };
enum { KELDA_EF_DESTROYING = 1, KELDA_EF_COMM_PER_SESSION = 2, KELDA_EF_RUNNING = 4 };

struct kelda_comm {
    kelda_entity* entity = nullptr;
    kelda_entity* peer = nullptr;
    std::pair<kelda_entity*, int> key{nullptr, 0};
    bool keyed = false;
    int flags = 0;
    int type = 0;
    qxasync_conn* conn = nullptr;        // TCP and authenticated
    kelda_comm* peer_comm = nullptr;     // internal
    std::deque<kelda_packet> incoming;   // internal
    std::deque<kelda_packet> outgoing;
    std::map<int32_t, kelda_session*> sessions;
    int suspend_read = 0;
    kelda_ping* ping = nullptr;
    bool destroyed = false;
    bool auth_pending = false;  // an authenticated connect has not reported yet
};

struct kelda_entity {
    kelda_env* env = nullptr;
    const kelda_entity_type* type = nullptr;
    uint16_t port = 0;       // network order
    uint16_t auth_port = 0;  // network order
    int auth_type = 1;
    uint32_t addr = 0;  // network order
    std::string name;
    kelda_session_fn user_creator = nullptr;
    kelda_session_end_fn user_deleter = nullptr;
    kelda_event_fn user_event = nullptr;
    std::map<int, void*> attrs;
    std::vector<kelda_comm*> comms;
    std::map<std::pair<kelda_entity*, int>, kelda_comm*> keyed;
    kelda_comm* void_comm = nullptr;
    int flags = 0;
    int listen_sock = -1;
};

struct kelda_session {
    int32_t id = 0;
    kelda_comm* comm = nullptr;
    kelda_entity* entity = nullptr;
    void* data = nullptr;
    int flags = 0;
    std::vector<kelda_rpc_wait> waits;
    std::vector<std::pair<void (*)(void*), void*>> timers;
    char text[32] = {0};
};
