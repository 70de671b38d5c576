/* A stand-in of the system's credential module ("msgina.dll" in the system
 * directory): every entry counts its calls; the logon shows the logon
 * dialog of msgina_dialog.h (the host program provides the window layer)
 * or, when scripted, gives the scripted result and credentials. Built again
 * without the optional entries, and without WlxIsLockOk. */
#include <stddef.h>
#include <string.h>

#include "platform/winlogon/winlogon.h"

#define EXPORT __attribute__((visibility("default")))

static int g_calls[QX_GINA_ENTRY_COUNT];
static int g_result = WLX_SAS_ACTION_LOGON;
static char g_user[300], g_password[300], g_domain[300];
static int g_ask = 0;

/* The host's logon dialog; absent, a logon is cancelled. */
extern int qx_msgina_logon_dialog(char* user, char* password, char* domain, size_t size) __attribute__((weak));

EXPORT int fake_msgina_calls(int entry) { return entry >= 0 && entry < QX_GINA_ENTRY_COUNT ? g_calls[entry] : -1; }

/* A null user name: the dialog asks again. */
EXPORT void fake_msgina_script(int result, const char* user, const char* password, const char* domain) {
    memset(g_calls, 0, sizeof g_calls);
    g_ask = user == NULL;
    g_result = result;
    strncpy(g_user, user ? user : "", sizeof g_user - 1);
    strncpy(g_password, password ? password : "", sizeof g_password - 1);
    strncpy(g_domain, domain ? domain : "", sizeof g_domain - 1);
}

EXPORT BOOL_W WlxNegotiate(DWORD_W v, DWORD_W* dll) {
    ++g_calls[0];
    if (dll) *dll = v;
    return 1;
}
EXPORT BOOL_W WlxInitialize(const char* s, void* w, void* r, void* d, void** c) {
    (void)s, (void)w, (void)r, (void)d;
    ++g_calls[1];
    if (c) *c = g_calls;
    return 1;
}
EXPORT void WlxDisplaySASNotice(void* c) { (void)c, ++g_calls[2]; }
EXPORT int WlxLoggedOutSAS(void* c, DWORD_W t, void* id, void* sid, DWORD_W* o, void** tok, WLX_MPR_NOTIFY_INFO* n,
                           void** p) {
    (void)c, (void)t, (void)id, (void)sid, (void)o, (void)tok, (void)p;
    ++g_calls[3];
    if (g_ask) {
        g_result = qx_msgina_logon_dialog &&
                           qx_msgina_logon_dialog(g_user, g_password, g_domain, sizeof g_user)
                       ? WLX_SAS_ACTION_LOGON
                       : WLX_SAS_ACTION_NONE;
    }
    if (n && g_result == WLX_SAS_ACTION_LOGON) {
        n->user_name = g_user;
        n->password = g_password;
        n->domain = g_domain;
    }
    return g_result;
}
EXPORT BOOL_W WlxActivateUserShell(void* c, const char* d, const char* s, void* e) {
    (void)c, (void)d, (void)s, (void)e;
    return ++g_calls[4] > 0;
}
EXPORT int WlxLoggedOnSAS(void* c, DWORD_W t, void* r) {
    (void)c, (void)t, (void)r;
    ++g_calls[5];
    return WLX_SAS_ACTION_NONE;
}
EXPORT void WlxDisplayLockedNotice(void* c) { (void)c, ++g_calls[6]; }
#ifndef QX_MSGINA_NO_LOCK_OK
EXPORT BOOL_W WlxIsLockOk(void* c) { return (void)c, ++g_calls[7] > 0; }
#endif
EXPORT int WlxWkstaLockedSAS(void* c, DWORD_W t) {
    (void)c, (void)t;
    ++g_calls[8];
    return WLX_SAS_ACTION_NONE;
}
EXPORT BOOL_W WlxIsLogoffOk(void* c) { return (void)c, ++g_calls[9] > 0; }
EXPORT void WlxLogoff(void* c) { (void)c, ++g_calls[10]; }
EXPORT void WlxShutdown(void* c, DWORD_W t) { (void)c, (void)t, ++g_calls[11]; }
#ifndef QX_MSGINA_NO_OPTIONAL
EXPORT BOOL_W WlxStartApplication(void* c, const char* d, void* e, const char* l) {
    (void)c, (void)d, (void)e, (void)l;
    return ++g_calls[12] > 0;
}
EXPORT BOOL_W WlxScreenSaverNotify(void* c, BOOL_W* secure) {
    (void)c;
    ++g_calls[13];
    if (secure) *secure = 0;
    return 1;
}
EXPORT BOOL_W WlxGetStatusMessage(void* c, DWORD_W* o, char* m, DWORD_W s) {
    (void)c, (void)o, (void)m, (void)s;
    return ++g_calls[14] > 0;
}
EXPORT BOOL_W WlxDisplayStatusMessage(void* c, void* d, DWORD_W o, const char* t, const char* m) {
    (void)c, (void)d, (void)o, (void)t, (void)m;
    return ++g_calls[15] > 0;
}
EXPORT BOOL_W WlxNetworkProviderLoad(void* c, WLX_MPR_NOTIFY_INFO* n) {
    (void)c, (void)n;
    return ++g_calls[16] > 0;
}
EXPORT BOOL_W WlxRemoveStatusMessage(void* c) { return (void)c, ++g_calls[17] > 0; }
#endif
