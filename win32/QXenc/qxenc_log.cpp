#include "win32/QXenc/qxenc_app.h"

#include "qxlog/qxlog.h"
#include "qxlog/qxlog_sys.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"

void qxenc_install_log_hooks() {
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    hooks.qxlog_open_local = qxlog_open_local;
    hooks.qxlog_close_local = qxlog_close_local;
    qxuserc_set_engine_hooks(hooks);
    QxLogSysHooks sys;
    sys.reload_policy_on_ifchange = qxuserc_reload_policy_on_ifchange;
    qxlog_set_sys_hooks(sys);
    // Account records carry the user the tracking tables hold for the
    // connection.
    qxlog_set_acct_user_lookup(qxacct_tracked_user);
    qxlog_register_traps();
}
