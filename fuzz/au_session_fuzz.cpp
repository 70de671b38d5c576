// A whole authentication session over a user record of fuzzed text: the
// record is stored raw in the user database, read back by the engine's user
// lookup and driven through every step by a front end that answers each
// prompt. The option byte picks the encryption requirement, the action and
// whether the target host is asked for. Users of the OS-password scheme are
// passed over: their logon would reach the host's own PAM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxu/qxevent.h"
#include "qxauth/au/au.h"
#include "qxauth/qxadb.h"
#include "qxauth/qxdb.h"

namespace {

const char* const kAnswers[] = {"pw", "y", "5", "ROME MUG FRED SCAN LIVE LACE", "host1", ""};
int g_answer = 0;
bool g_done = false;

void exit_loop(void*) { T_event_do_exit(T_event_default_env()); }

void on_io(au_io* io) {
    if (io->answer) *io->answer = kAnswers[g_answer++ % 6];
    T_event_timeout(0, au_continue_handler, io);
}

void on_done(au_session* s) {
    g_done = true;
    au_free(s);
    T_event_timeout(0, exit_loop, nullptr);
}

QxSet* g_gateway = nullptr;

void setup_once() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    const auto& dir = fuzz::install_dir();
    setenv("AUTHKEYS_DIR", dir.path().c_str(), 1);
    g_gateway = qxset_read_text(
        "(gw :host_schemes_names ( : (\"S/Key\") : (\"Internal Password\") : (SecurID) : (RADIUS) : (TACACS)"
        " : (Defender) : (PKLogin)))");
    QxSet_ref(g_gateway);
    au_set_gateway_object(g_gateway);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    const fuzz::Input in = fuzz::split_options(data, size);
    QxSet* probe = qxset_read_text(std::string(in.payload).c_str());
    const int scheme = probe ? au_get_auth_method(probe) : -1;
    qxset_free(probe);
    if (scheme == AU_OS_PASSWORD) return 0;
    const auto& dir = fuzz::install_dir();
    qxa_db_close();
    dir.clear();
    dir.write_dir("database");
    dir.write_dir("conf");
    if (qxa_db_init(0) != 0) return 0;
    ndb_store(qxa_db_handle()->db, kQxaUserType, "fz", 2, in.payload.data(), in.payload.size());
    static const int kEnc[] = {AU_ENC_NONE, AU_ENC_NONE, AU_ENC_QXZ, AU_ENC_ISAKMP};
    const char* action = in.options & 4 ? "Client Encrypt" : "User Auth";
    const uint32_t target = in.options & 8 ? 0 : 0x0100000a;
    g_answer = in.options >> 4;
    g_done = false;
    au_session* s =
        make_au("fz", nullptr, "telnet", 0x0100007f, target, nullptr, action, on_done, on_io, 0, -1, kEnc[in.options & 3]);
    if (!s || au_start(s) != 0) {
        au_free(s);
        return 0;
    }
    T_event_timeout(2000, exit_loop, &g_done);
    T_event_mainloop();
    T_event_untimeout(exit_loop, &g_done);
    // A session that never ended would be a hang.
    if (!g_done) std::abort();
    return 0;
}
