// The daemon's authentication handlers fed arbitrary peer bytes: option
// bits 0-2 pick the method, bits 3-4 the state of the keys. The handler is
// pushed over a base handler as a daemon does, so its success pops back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz_auth.h"
#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxsock.h"
#include "qxd/auth/qxdauth.h"
#include "qxd/qxwire.h"

namespace {

int base(qxasync_conn*, void*, int) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    static const char* const kMethods[] = {"none", "deny", "skey", "skey2", "qxa1", "qxn1", "qxa1", "skey"};
    fuzz::auth_dir((in.options >> 3) & 3);
    static T_env* env = qxd_env_init();
    int fds[2];
    if (!fuzz::loopback_pair(fds)) return 0;
    os_set_nonblocking(fds[0]);
    qxcomm_setpeer(env, fds[0], qxpeer_new(&fuzz::kLoopback, 1));
    qxasync_conn* c = qxasync_env_new_conn(env, fds[0]);
    if (!c) std::abort();
    c->peer = qxcomm_getpeer(fds[0]);
    c->handler = base;
    c->state = 0;
    if (qxasync_push_handler(c, qxd_auth_handler(kMethods[in.options & 7]), 1) != 1) std::abort();
    fuzz::drive(c, in.payload);
    fuzz::finish(env, c);
    ::close(fds[1]);
    qxcomm_cleanup();
    return 0;
}
