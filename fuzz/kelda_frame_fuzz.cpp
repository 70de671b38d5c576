// A server entity's TCP comm fed the input in pieces over a socketpair: the
// framing, the generic datagrams and a protocol demultiplexer reading every
// payload language directive.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_input.h"
#include "kelda/kelda.h"
#include "lib/qxu/qxevent.h"

namespace {

int read_all(kelda_session*, kelda_dg* dg) {
    int32_t d;
    const char* s;
    const void* b;
    int n;
    int32_t vec[8];
    int cap = 8;
    kelda_info* info = kelda_info_init();
    dg_scanf(dg, "dsbD", &d, &s, &b, &n, &cap, vec);
    dg_scanf(dg, "+i", info);
    kelda_info_destroy(info);
    return d & 1;
}

const kelda_entity_type kServer{41, nullptr, nullptr, nullptr, read_all, nullptr, false};

void stop(void* l) { T_event_do_exit(static_cast<T_env*>(l)); }
void turn(T_env* loop) {
    T_event_do_timeout(loop, 0, stop, loop);
    T_event_do_mainloop(loop);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    T_env* loop = qxd_env_init();
    kelda_env* env = kelda_init(0);
    kelda_env_set_loop(env, loop);
    kelda_entity* server = kelda_init_entity(env, &kServer, 0);
    kelda_server_start(server, false);
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) < 0) std::abort();
    if (!kelda_server_attach(server, fd[0])) std::abort();
    fuzz::Pieces pieces(in.payload, in.options);
    char sink[65536];
    while (!pieces.done()) {
        std::string_view p = pieces.next();
        if (::send(fd[1], p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
        for (int i = 0; i < 3; ++i) turn(loop);
        while (::recv(fd[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fd[1]);
    for (int i = 0; i < 4; ++i) turn(loop);
    kelda_env_destroy(env);
    for (int i = 0; i < 2; ++i) turn(loop);
    qxd_env_destroy(loop);
    return 0;
}
