// Steps both sides' handlers share: asking the connection for the next
// input, counted items and the sets they carry.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/qxset/qxsetbin.h"
#include "lib/qxu/qxasync.h"

class QxSet;
struct QxPeer;

namespace qxauthstep {

// The layer also calls a handler when its output has gone out; while it
// waits for input that call carries nothing to act on.
inline bool only_drained(const qxasync_conn* conn, const void* data) {
    return !data && conn->wanted > conn->in.count;
}

// Asks for n bytes delivered in next_state: 1.
inline int expect(qxasync_conn* conn, int n, int next_state) {
    conn->wanted = n;
    conn->in.count = 0;
    conn->state = next_state;
    return 1;
}

// The word of a completed 4-byte input; false when there is none.
inline bool word_of(const void* data, int length, uint32_t* out) {
    if (!data || length < 4) return false;
    uint32_t w;
    std::memcpy(&w, data, 4);
    *out = ntohl(w);
    return true;
}

// The length word of a counted item: asks for its bytes in next_state (0
// bytes: next_state is called at once with none). false for a length above
// max or a missing word.
inline bool expect_counted(qxasync_conn* conn, const void* data, int length, int max, int next_state) {
    uint32_t n = 0;
    if (!word_of(data, length, &n) || n > static_cast<uint32_t>(max)) return false;
    expect(conn, static_cast<int>(n), next_state);
    return true;
}

// The item as a string up to its first NUL.
inline std::string text_of(const void* data, int length) {
    if (!data || length <= 0) return "";
    std::string s(static_cast<const char*>(data), static_cast<size_t>(length));
    return s.c_str();
}

// The set a counted item carries, or null (none for an empty item).
inline QxSet* set_of(const void* data, int length) {
    if (!data || length <= 0) return nullptr;
    return DecodeQxSet(data, static_cast<size_t>(length), nullptr);
}

// The peer record of the connection (its own, else its descriptor's).
QxPeer* peer_of(qxasync_conn* conn);
// The key database of the connection's command.
int db_of(qxasync_conn* conn);
bool send_set(qxasync_conn* conn, const QxSet* set);
// The text of a message for the debug log, without its local "_key" (a
// thread buffer).
const char* set_text(const QxSet* set);

// The init exchange of states first .. first + 3: send the own init, read
// the peer's and install its key. 1 to go on, -1 resource failure, -2 the
// check failed, -3 end the connection; 0 done (state 0 next).
int init_step(qxasync_conn* conn, void* data, int length, int first, const char* who);

}  // namespace qxauthstep
