#include "platform/winlogon/winlogon.h"

#include <dlfcn.h>

extern "C" {

const char* const qx_gina_entry_names[QX_GINA_ENTRY_COUNT] = {
    "WlxNegotiate",           "WlxInitialize",        "WlxDisplaySASNotice", "WlxLoggedOutSAS",
    "WlxActivateUserShell",   "WlxLoggedOnSAS",       "WlxDisplayLockedNotice", "WlxIsLockOk",
    "WlxWkstaLockedSAS",      "WlxIsLogoffOk",        "WlxLogoff",           "WlxShutdown",
    "WlxStartApplication",    "WlxScreenSaverNotify", "WlxGetStatusMessage", "WlxDisplayStatusMessage",
    "WlxNetworkProviderLoad", "WlxRemoveStatusMessage",
};

int qx_gina_resolve(void* module, QX_GINA_ENTRIES* out) {
    *out = QX_GINA_ENTRIES{};
    // The table's members are in the order of the names.
    void** slots = reinterpret_cast<void**>(out);
    int missing = -1;
    for (int i = 0; i < QX_GINA_ENTRY_COUNT; ++i) {
        slots[i] = module ? dlsym(module, qx_gina_entry_names[i]) : nullptr;
        if (!slots[i] && i < QX_GINA_MANDATORY && missing < 0) missing = i;
    }
    return missing;
}

BOOL_W qx_winlogon_start(const QX_GINA_ENTRIES* gina, void** context) {
    DWORD_W version = 0;
    if (!gina->WlxNegotiate || !gina->WlxNegotiate(WLX_VERSION_1_3, &version)) return 0;
    return gina->WlxInitialize && gina->WlxInitialize("Winsta0", nullptr, nullptr, nullptr, context);
}

int qx_winlogon_logon(const QX_GINA_ENTRIES* gina, void* context, WLX_MPR_NOTIFY_INFO* notify) {
    if (gina->WlxDisplaySASNotice) gina->WlxDisplaySASNotice(context);
    DWORD_W options = 0;
    void* token = nullptr;
    void* profile = nullptr;
    int r = gina->WlxLoggedOutSAS(context, WLX_SAS_TYPE_CTRL_ALT_DEL, nullptr, nullptr, &options, &token, notify,
                                  &profile);
    if (r == WLX_SAS_ACTION_LOGON && gina->WlxActivateUserShell)
        gina->WlxActivateUserShell(context, "Winsta0\\default", "", nullptr);
    return r;
}

void qx_winlogon_logoff(const QX_GINA_ENTRIES* gina, void* context) {
    if (gina->WlxIsLogoffOk && !gina->WlxIsLogoffOk(context)) return;
    gina->WlxLogoff(context);
}

void qx_winlogon_shutdown(const QX_GINA_ENTRIES* gina, void* context) { gina->WlxShutdown(context, 0); }

}  // extern "C"
