// What the authentication-handler targets share: a folder with key
// databases and S/Key files for the peer 127.0.0.1, laid anew per input in
// one of three states (keys in step, out of step, none yet), and a driver
// that hands a handler the peer's bytes the way the connection layer does:
// the block it asked for, or nothing at once when it asked for nothing.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/auth/qxauthdb.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxskey/qxskeysecret.h"
#include "lib/qxu/qxasync.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxsock.h"

namespace fuzz {

constexpr uint32_t kLoopback = 0x0100007f;

// The handlers' connection: a TCP pair on loopback, as the daemon's are.
// Out of descriptors means a handler leaks them, a finding; loopback ports
// all taken (a long campaign beside other loopback users leaves thousands
// in TIME_WAIT) is the machine's, so that input is skipped.
inline bool loopback_pair(int fds[2]) {
    if (qx_socketpair(AF_INET, SOCK_STREAM, 0, fds) == 0) return true;
    const int probe = ::dup(2);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) std::abort();
    if (probe >= 0) ::close(probe);
    return false;
}

// The folder; state 0 keys in step, 1 out of step, 2 a password only.
inline const TempDir& auth_dir(int state) {
    static const TempDir dir;
    static std::string files[3];
    static const bool made = [] {
        dhgroup_use_rfc3526_default();
        setenv("AUTHKEYS_DIR", dir.path().c_str(), 1);
        const uint8_t pw[] = "pw";
        const uint8_t key[32] = {7, 7, 7};
        for (int s = 0; s < 3; s++) {
            dir.clear();
            qxauth_forget_keys();
            QxSet* e = qxset_new("");
            qxobj_set_hex(e, "password", pw, 2);
            if (s < 2) {
                qxobj_set_hex(e, "key", key, sizeof key);
                qxobj_set_str(e, "hash", s == 0 ? "" : "0000");
            }
            if (qxobj_set_member(get_authkeys(0), "127.0.0.1", e) < 0 || !qxauth_my_key(0)) std::abort();
            if (s == 0) qxobj_set_str(e, "hash", qxobj_get_str(qxobj_find_or_add(get_authkeys(0), "MINE__", 0), "hash"));
            if (qxauth_update_db(0) != 0) std::abort();
            FILE* f = std::fopen(dir.file("database/authkeys.C").c_str(), "rb");
            if (!f) std::abort();
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) files[s].append(buf, n);
            std::fclose(f);
        }
        return true;
    }();
    (void)made;
    dir.clear();
    dir.write_dir("database");
    dir.write("database/authkeys.C", files[state % 3]);
    dir.write_dir("conf");
    dir.write("conf/qxauth.keys", "127.0.0.1 0050 127.0.0.1        0123456789abcdef  Jan 01,2026 00:00:00\n");
    qxauth_forget_keys();
    if (skey_store_secret("s3cret", "127.0.0.1", 1) != 0) std::abort();
    skey_identify_reset();
    return dir;
}

// Calls the connection's handler over the payload as the layer would, until
// it ends, the payload runs out or too many calls pass.
inline void drive(qxasync_conn* c, std::string_view payload) {
    static char none[1];
    size_t pos = 0;
    for (int calls = 0; calls < 400 && !c->closing; calls++) {
        int want = c->wanted;
        int r;
        if (want <= 0) {
            r = c->handler(c, none, 0);
        } else {
            if (payload.size() - pos < static_cast<size_t>(want)) return;
            std::string block(payload.substr(pos, static_cast<size_t>(want)));
            pos += static_cast<size_t>(want);
            c->wanted = 0;
            r = c->handler(c, block.data(), want);
        }
        if (r == 0 || r == -1) return;
    }
}

inline void exit_loop(void* env) { T_event_do_exit(static_cast<T_env*>(env)); }

// Ends the connection and lets the loop free it.
inline void finish(T_env* env, qxasync_conn* c) {
    qxasync_end_conn(c);
    T_event_do_timeout(env, 1, exit_loop, env);
    T_event_do_mainloop(env);
}

}  // namespace fuzz
