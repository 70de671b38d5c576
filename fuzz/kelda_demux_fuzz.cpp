// The UFP and CVP demultiplexers on a live session pair over the internal
// comm. The option byte picks the protocol and side; the payload is a run of
// records (type selector, 16-bit length, bytes), each one datagram to that
// side, with loop turns between them so the flows run.
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "kelda/cvp.h"
#include "kelda/ufp.h"
#include "lib/qxu/qxevent.h"

namespace {

void stop(void* l) { T_event_do_exit(static_cast<T_env*>(l)); }
void turn(T_env* loop) {
    T_event_do_timeout(loop, 0, stop, loop);
    T_event_do_mainloop(loop);
}

void pick(kelda_session* s, void* d) { *static_cast<kelda_session**>(d) = s; }
void cvp_sink(kelda_session*, const char*, int) {}

const uint16_t kCvpTypes[] = {515, 516, 517, 518, 519, 769, 770, 771};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const bool cvp = in.options & 1;
    const bool to_client = in.options & 2;
    T_env* loop = qxd_env_init();
    kelda_env* env = kelda_init(0);
    kelda_env_set_loop(env, loop);
    kelda_entity* server = cvp ? kelda_init_entity(env, &cvp_server_type, 0) : kelda_init_entity(env, &ufp_server_type, 0);
    kelda_entity* client = cvp ? kelda_init_entity(env, &cvp_client_type, CVP_ATTR_DATA_HANDLER, cvp_sink, 0)
                               : kelda_init_entity(env, &ufp_client_type, 0);
    kelda_server_start(server, false);
    kelda_session* cs = cvp ? cvp_init_request(client, server, nullptr) : ufp_client_new_session(client, server);
    for (int i = 0; i < 4; ++i) turn(loop);
    kelda_session* ss = nullptr;
    kelda_entity_foreach_session(server, pick, &ss);
    kelda_session* target = to_client ? cs : ss;
    std::string_view rest = in.payload;
    while (target && rest.size() >= 3) {
        auto sel = static_cast<uint8_t>(rest[0]);
        size_t len = (static_cast<uint8_t>(rest[1]) << 8 | static_cast<uint8_t>(rest[2]));
        rest.remove_prefix(3);
        len = std::min(len, rest.size());
        std::string payload(rest.substr(0, len));
        rest.remove_prefix(len);
        uint16_t type = cvp ? kCvpTypes[sel & 7] : static_cast<uint16_t>(sel & 1 ? 2305 : 2306);
        kelda_dg dg(type, payload.data(), static_cast<int>(payload.size()));
        dg.session_id = kelda_session_id(target);
        kelda_demultiplex_datagram(kelda_session_comm(target), &dg);
        turn(loop);
        // The session may have ended; look it up again.
        target = nullptr;
        kelda_entity_foreach_session(to_client ? client : server, pick, &target);
        if (target && (kelda_session_flags(target) & KELDA_SF_CLOSING)) target = nullptr;
    }
    for (int i = 0; i < 4; ++i) turn(loop);
    kelda_env_destroy(env);
    turn(loop);
    qxd_env_destroy(loop);
    return 0;
}
