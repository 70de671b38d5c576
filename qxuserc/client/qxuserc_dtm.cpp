#include "qxuserc/client/qxuserc_dtm.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "dtm/DtmClient.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "qxuserc/client/qxuserc_report.h"

namespace {

// Exists from program start, so a query that races the client's start
// finds a lock to wait on. Recursive: a client may call back while the glue
// calls it.
std::recursive_mutex g_mutex;
std::unique_ptr<DtmClientApi> g_client;
std::unique_ptr<DtpTransport> g_transport;
QxSet* g_session = nullptr;

void dlog(const char* fmt, const void* a = nullptr, const void* b = nullptr) { qx_error_log(0, 0, fmt, a, b); }

void send_command(int command, QxSet* set) {
    if (!set || qxuserc_exec(command, set) != 0) qx_error_log(0, 0, "dtm client: failed to send command %d", command);
}

class Callbacks final : public DtmClientCallbacks {
public:
    void OnConnect(QxSet* session) override {
        std::lock_guard lock(g_mutex);
        if (session == g_session) {
            dlog("dtm client: received OnConnect for session %p", session);
            qxuserc_post_to_gui(25, nullptr, nullptr);
            return;
        }
        dlog("dtm client ERROR: reveived OnConnect for wrong session. expected %p, receive %p", g_session, session);
        if (g_client) g_client->Disconnect(session);
    }
    void OnDisconnect(QxSet* session) override {
        std::lock_guard lock(g_mutex);
        if (session != g_session) {
            // Not the glue's: whoever made it releases it.
            dlog("dtm client ERROR: received OnDisconnected for wrong Session. Expected %p, Received %p", g_session,
                 session);
            return;
        }
        dlog("dtm client: received OnDisconnected for Sessoin %p", session);
        qxset_free(g_session);
        g_session = g_client ? g_client->NewSession() : nullptr;
        qxuserc_post_to_gui(26, nullptr, nullptr);
    }
    void OnStateVerified(QxSet* session) override {
        dlog("dtm client: received state verified for Session %p", session);
        send_command(QXUSERC_CMD_VERIFIED, qxset_new(""));
    }
    void OnStateMisconfigured(QxSet* session) override {
        dlog("dtm client: received state missconfigured for Session %p", session);
        send_command(QXUSERC_CMD_MISCONFIGURED, qxset_new(""));
    }
    void OnNewSCVParams(QxSet*) override {}
    void OnRequestSCVReport(QxSet* session) override {
        dlog("dtm client: received request for SCV report for Session %p", session);
        const QxSet* params = session ? session->find_member(QxAtom("SCVParams")) : nullptr;
        send_command(QXUSERC_CMD_SCV_REPORT, params ? qxobj_copy(params) : qxset_new(""));
    }
};

Callbacks g_callbacks;

// A query of the current session; -1 without client or session.
template <class F>
int query(F f) {
    std::lock_guard lock(g_mutex);
    if (!g_client || !g_session) return -1;
    return f(*g_client, g_session);
}

int get_pair(const char* addr_name, const char* port_name, uint32_t* address, int* port) {
    std::lock_guard lock(g_mutex);
    unsigned a = 0, p = 0;
    if (g_session) {
        qxobj_get_uint(g_session, addr_name, &a);
        qxobj_get_uint(g_session, port_name, &p);
    }
    if (address) *address = a;
    if (port) *port = static_cast<int>(p);
    return g_session ? 1 : 0;
}

}  // namespace

int qxuserc_dtm_init(DtmClientApi* client, DtpTransport* transport) {
    qx_error_log(0, 0, "dtm client: called qxuserc_dtm_init");
    std::lock_guard lock(g_mutex);
    qxset_free(g_session);
    g_session = nullptr;
    g_client.reset(client);
    g_transport.reset(transport);
    if (!g_client) return -1;
    g_client->Init(transport, &g_callbacks);
    g_session = g_client->NewSession();
    return g_session ? 0 : -1;
}

void qxuserc_dtm_terminate() {
    std::lock_guard lock(g_mutex);
    qx_error_log(0, 0, "dtm client: called qxuserc_dtm_terminate");
    qxset_free(g_session);
    g_session = nullptr;
    g_client.reset();
    g_transport.reset();
}

int qxuserc_dtm_connect(uint32_t address, int port) {
    qx_error_log(0, 0, "dtm client: called qxuserc_dtm_connect");
    return query([&](DtmClientApi& c, QxSet* s) { return c.Connect(s, address, port); });
}

int qxuserc_dtm_disconnect() {
    qx_error_log(0, 0, "dtm client: called qxuserc_dtm_disconnect");
    return query([](DtmClientApi& c, QxSet* s) { return c.Disconnect(s); });
}

int qxuserc_dtm_scv_report(QxSet* report) {
    qx_error_log(0, 0, "dtm client: called qxuserc_dtm_scv_report");
    return query([&](DtmClientApi& c, QxSet* s) { return c.SCVReport(s, report); });
}

int qxuserc_dtm_get_peer(uint32_t* address, int* port) { return get_pair("PeerAddress", "PeerPort", address, port); }
int qxuserc_dtm_get_local(uint32_t* address, int* port) { return get_pair("LocalAddress", "LocalPort", address, port); }

QxSet* qxuserc_dtm_get_scv_params() {
    std::lock_guard lock(g_mutex);
    const QxSet* p = g_session ? g_session->find_member(QxAtom("SCVParams")) : nullptr;
    return p ? qxobj_copy(p) : nullptr;
}

int qxuserc_dtm_session_op_a() { return query([](DtmClientApi& c, QxSet* s) { return c.GetConnState(s); }); }
int qxuserc_dtm_session_op_b() { return query([](DtmClientApi& c, QxSet* s) { return c.GetPrevState(s); }); }
int qxuserc_dtm_substate() { return query([](DtmClientApi& c, QxSet* s) { return c.GetSubState(s); }); }

int qxuserc_dtm_policy() {
    std::lock_guard lock(g_mutex);
    const QxSet* p = g_session ? g_session->find_member(QxAtom("SCVParams")) : nullptr;
    int v;
    return p && qxobj_get_int(p, "DT_policy", &v) ? v : -1;
}

uint32_t qxuserc_local_host_address() {
    char name[251];
    if (gethostname(name, sizeof name) != 0) return 0;
    name[sizeof name - 1] = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return 0;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return a;
}

void qxuserc_dtm_install() {
    QxusercLoadHooks load = qxuserc_load_hooks();
    load.verification_state = qxuserc_dtm_session_op_a;
    qxuserc_set_load_hooks(load);
}

int qxuserc_dtm_cmd_connect(const QxSet* set) {
    unsigned address;
    if (!qxobj_get_uint(set, "Address", &address)) {
        qx_error_log(0, 0, "qxuserc_exec_switch: can't get Address.");
        return -1;
    }
    unsigned port = qxuserc_db_get_dtm_port();
    if (port == 0) port = 18207;
    uint32_t peer = 0;
    qxuserc_dtm_get_peer(&peer, nullptr);
    const int state = qxuserc_dtm_session_op_a();
    if ((state == 2 || state == 3) && peer == address) return qxuserc_exec(QXUSERC_CMD_SCV_REPORT, qxset_new(""));
    // A connect that cannot even start is a failure the user should hear of.
    if (qxuserc_dtm_connect(address, static_cast<int>(port)) < 0) {
        qx_error_log(0, 0, "qxuserc_exec_switch: failed to connect to the policy server.");
        return -1;
    }
    return 0;
}

int qxuserc_dtm_cmd_disconnect() {
    if (qxuserc_dtm_disconnect() < 0) qxuserc_post_to_gui(26, nullptr, nullptr);
    return 0;
}

int qxuserc_dtm_cmd_scv_report() {
    QxSet* report = qxset_new("");
    if (!report) return -1;
    const uint32_t bindings = GetBindingsReport();
    qxobj_set_int(report, "DT_policy", qxuserc_getpolicy());
    qxobj_set_int(report, "policy_on_all_ifc", (bindings & 0x0f) == 0 ? 1 : 0);
    qxobj_set_int(report, "only_ip_protocols", (bindings & 0xf0) == 0 ? 1 : 0);
    const int r = qxuserc_dtm_scv_report(report);
    qxset_free(report);
    return r < 0 ? -1 : 0;
}
