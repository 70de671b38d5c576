// The command client's authentication handlers fed arbitrary daemon bytes:
// option bits 0-2 pick the method, bits 3-4 the state of the keys. The
// connection is set up by the connect result as for a real command, then
// handed to the method's handler as the greeting would.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "fuzz/fuzz_auth.h"
#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxu/qxclient.h"
#include "lib/qxu/qxsock.h"
#include "qxd/auth/qxcauth.h"

namespace {

const qxclient_command kCommand{0x8a434, "getver"};

int command(qxasync_conn* c, void*, int) {
    if (c) qxasync_end_conn(c);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    static const char* const kMethods[] = {"none", "deny", "skey", "skey2", "qxa1", "qxn1", "qxa1", "skey2"};
    fuzz::auth_dir((in.options >> 3) & 3);
    static T_env* env = qxd_env_init();
    int fds[2];
    if (!fuzz::loopback_pair(fds)) return 0;
    os_set_nonblocking(fds[0]);
    qxasync_conn* c = qxasync_env_new_conn(env, fds[0]);
    if (!c) std::abort();
    auto* ctx = new (std::nothrow) qxclient_ctx;
    if (!ctx) std::abort();
    ctx->handler = command;
    ctx->command = &kCommand;
    qxclient_connected(c, ctx, 0);
    const char* method = kMethods[in.options & 7];
    c->auth = method;
    c->handler = qxclient_auth_handler(method);
    c->state = 0;
    c->wanted = 0;
    fuzz::drive(c, in.payload);
    fuzz::finish(env, c);
    ::close(fds[1]);
    qxcomm_cleanup();
    return 0;
}
