// A gateway's reply to a QXZ key request as the exchange's reply handler
// takes it, and the members of the user's answer to a gateway's prompt
// (command 10), each for a pending exchange of a QXZ site. The request goes
// to a loopback port where nothing listens.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "platform/registry/registry.h"
#include "lib/qxu/qxevent.h"
#include "qxd/rdp.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_encrypt.h"

namespace {

// The loop's clock, moved on after each input so that the request's RDP
// message expires as it would and RDP's table never fills.
double g_now_ms = 1.7e12;
double test_clock(void*) { return g_now_ms; }

constexpr uint32_t kGw = 0x7f000001, kSrc = 0x0a000001, kDst = 0x0a010005;

bool setup() {
    const fuzz::TempDir& dir = fuzz::install_dir();
    dir.clear();
    dir.write_dir("database");
    dir.write_dir("registry");
    qx_registry_set_dir(dir.file("registry").c_str());
    dir.write("database/userc.C",
              "(database\n\t:gws (\n\t\t: (acme.gw1\n\t\t\t:obj (\n\t\t\t\t: (127.0.0.1)\n\t\t\t)\n"
              "\t\t\t:keymanager (\n\t\t\t\t:type (refobj)\n\t\t\t\t:refname (\"#_acme\")\n\t\t\t)\n"
              "\t\t\t:is_qxz (true)\n\t\t)\n\t)\n\t:managers (\n\t\t: (acme\n\t\t\t:obj (\n"
              "\t\t\t\t: (127.0.0.1)\n\t\t\t)\n\t\t\t:key (\n\t\t\t\t:keyid (0a1b2c3d4e5f)\n\t\t\t)\n\t\t)\n"
              "\t)\n\t:policy_servers ()\n\t:options ()\n)\n");
    if (qxuserc_db_open() != 0) std::abort();
    dhgroup_use_rfc3526_default();
    if (qxkey_client_create("alice", "secret") != 0) std::abort();
    T_event_set_clock(T_event_default_env(), test_clock, nullptr);
    qxuserc_set_exchange_timeout(1000);
    if (rdp_open_socket(0) < 0 || rdp_start() < 0) std::abort();
    rdp_set_peer_port(9);  // discard: nobody answers
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setup();
    (void)ready;
    const fuzz::Input in = fuzz::split_options(data, size);
    const uint32_t id = 77;
    if (qxuserc_encrypt_call(kSrc, kDst, kGw, id, qxkey_client_clone_global()) != 0) std::abort();
    const uint32_t token = qxuserc_exchange_token(id);
    if (!token) std::abort();
    const std::string text(in.payload);
    QxSet* set = qxset_read_text(text.c_str());
    if (set) QxSet_ref(set);
    if (in.options & 1) {
        // Command 10: the answer names the pending exchange.
        if (set) {
            QxSet* request = qxobj_find_or_add(set, "request", 1);
            if (request) qxobj_set_typed(request, "_key_client", kQxTypedHex, static_cast<int32_t>(token));
            const int r = qxuserc_auth_answer(set);
            if (r != 0 && r != -1) std::abort();
        }
    } else {
        // Bits 1-3: the RDP event the reply comes with.
        static const int kEvents[] = {0, 0, 1, 3, 4, 5, 6, 0};
        const int event = kEvents[(in.options >> 1) & 7];
        RdpAddr addr;
        addr.peer.sin_family = AF_INET;
        const int r = encryption_handler(event, &addr, set, reinterpret_cast<const uint8_t*>(text.data()),
                                         static_cast<int>(text.size() < RDP_PAYLOAD ? text.size() : RDP_PAYLOAD),
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(token)));
        if (r != 0 && r != 4 && r != 5 && r != 6) std::abort();
    }
    QxSet_unref(set);
    qxuserc_end_pending_exchanges();
    if (qxuserc_pending_exchanges() != 0) std::abort();
    g_now_ms += 2000;
    T_event_run_timers(T_event_default_env());
    return 0;
}
