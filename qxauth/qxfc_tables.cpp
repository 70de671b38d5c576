// The chains this program knows. The receivers of the HTTP chain belong to
// the security server, which registers them when it runs.
#include "lib/qxu/qxresolver.h"
#include "qxauth/qxfc.h"
#include "qxauth/qxsecurid.h"

namespace {

const fc_func_row http_func_list[] = {
    {"http_securid_auth", http_securid_auth, 1},
    {"receive_auth", http_chain_receive_auth, 0},
    {"receive_securid_new_pin", http_chain_receive_securid_new_pin, 0},
    {nullptr, nullptr, 0},
};
const fc_side_row http_sides[] = {{0, 1, 0}, {1, 1, 0}, {-1, 0, 0}};

// Requests carry these names as text: securid_init, for one, sets "securid_pass" as the next call,
// so renaming a row here alone breaks the lookup. In a nested instance side 0 is the worker that
// started it, and that is where receive_securid_and_forward runs.
const fc_func_row au_auth_func_list[] = {
    {"securid_init", securid_init, 1},
    {"securid_pass", securid_pass, 1},
    {"securid_new_pin", securid_new_pin, 1},
    {"receive_securid_auth", receive_securid_auth, 0},
    {"receive_securid_and_forward", receive_securid_and_forward, 0},
    {"securid_abort", securid_abort, 1},
    {"receive_securid_and_stop", receive_securid_and_stop, 0},
    {nullptr, nullptr, 0},
};
// Mode 5 on both sides keeps the whole exchange in the calling process, which therefore blocks
// while the client library talks to its server.
const fc_side_row au_sync_sides[] = {{0, 5, 0}, {1, 5, 0}, {-1, 0, 0}};
const fc_side_row au_async_sides[] = {{0, 1, 0}, {1, 1, 0}, {-1, 0, 0}};

const fc_func_row resolver_list[] = {
    {"name_resolver_init", name_resolver_init, 0},
    {"addr_resolver_init", addr_resolver_init, 0},
    {"cached_resolver_gethostbyname", cached_resolver_gethostbyname, 1},
    {"cached_resolver_gethostbyaddr", cached_resolver_gethostbyaddr, 1},
    {"receive_active_name_result", receive_active_name_result, 1},
    {"receive_active_addr_result", receive_active_addr_result, 1},
    {"active_resolver_gethostbyname", active_resolver_gethostbyname, 2},
    {"active_resolver_gethostbyaddr", active_resolver_gethostbyaddr, 2},
    {"receive_resolver_reply", receive_resolver_reply, 0},
    {nullptr, nullptr, 0},
};
// Side 1 uses a worker server that is already running and starts a worker only when there is none;
// side 2 is served by a started worker.
const fc_side_row resolver_sides[] = {{0, 1, 0}, {1, 4, 0}, {2, 1, 0}, {-1, 0, 0}};

}  // namespace

// Instances find their row by prefix: "au_auth_async_func_list:3" selects the third one. The two
// au_auth rows differ only in their side tables.
const fc_chain_def fc_chain_definitions[] = {
    {"http_func_list", http_func_list, http_sides},
    {"au_auth_sync_func_list", au_auth_func_list, au_sync_sides},
    {"au_auth_async_func_list", au_auth_func_list, au_async_sides},
    {"resolver_list", resolver_list, resolver_sides},
    {nullptr, nullptr, nullptr},
};
