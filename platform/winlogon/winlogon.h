/* The credential-module (GINA) interface of Winlogon as C declarations: the
 * entries a module exports, their signatures, and a table of them resolved
 * from a loaded module. Winlogon calls every entry on one thread. */
#ifndef QX_PLATFORM_WINLOGON_H
#define QX_PLATFORM_WINLOGON_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int BOOL_W;
typedef unsigned long DWORD_W;

#define WLX_VERSION_1_3 0x00010003
#define WLX_SAS_TYPE_CTRL_ALT_DEL 1
#define WLX_SAS_ACTION_LOGON 1
#define WLX_SAS_ACTION_NONE 2
#define WLX_SAS_ACTION_LOGOFF 4
#define WLX_SAS_ACTION_SHUTDOWN 5

/* The text a module hands back at logon; Winlogon owns nothing of it. */
typedef struct {
    const char* user_name;
    const char* domain;
    const char* password;
} WLX_MPR_NOTIFY_INFO;

typedef BOOL_W (*PWLX_NEGOTIATE)(DWORD_W winlogon_version, DWORD_W* dll_version);
typedef BOOL_W (*PWLX_INITIALIZE)(const char* window_station, void* winlogon, void* reserved, void* dispatch,
                                  void** context);
typedef void (*PWLX_DISPLAY_SAS_NOTICE)(void* context);
typedef int (*PWLX_LOGGED_OUT_SAS)(void* context, DWORD_W sas_type, void* logon_id, void* logon_sid,
                                   DWORD_W* options, void** token, WLX_MPR_NOTIFY_INFO* notify, void** profile);
typedef BOOL_W (*PWLX_ACTIVATE_USER_SHELL)(void* context, const char* desktop, const char* script, void* environment);
typedef int (*PWLX_LOGGED_ON_SAS)(void* context, DWORD_W sas_type, void* reserved);
typedef void (*PWLX_DISPLAY_LOCKED_NOTICE)(void* context);
typedef BOOL_W (*PWLX_IS_LOCK_OK)(void* context);
typedef int (*PWLX_WKSTA_LOCKED_SAS)(void* context, DWORD_W sas_type);
typedef BOOL_W (*PWLX_IS_LOGOFF_OK)(void* context);
typedef void (*PWLX_LOGOFF)(void* context);
typedef void (*PWLX_SHUTDOWN)(void* context, DWORD_W shutdown_type);
typedef BOOL_W (*PWLX_START_APPLICATION)(void* context, const char* desktop, void* environment, const char* cmd_line);
typedef BOOL_W (*PWLX_SCREEN_SAVER_NOTIFY)(void* context, BOOL_W* secure);
typedef BOOL_W (*PWLX_GET_STATUS_MESSAGE)(void* context, DWORD_W* options, char* message, DWORD_W size);
typedef BOOL_W (*PWLX_DISPLAY_STATUS_MESSAGE)(void* context, void* desktop, DWORD_W options, const char* title,
                                              const char* message);
typedef BOOL_W (*PWLX_NETWORK_PROVIDER_LOAD)(void* context, WLX_MPR_NOTIFY_INFO* notify);
typedef BOOL_W (*PWLX_REMOVE_STATUS_MESSAGE)(void* context);

/* Every entry of a module; a missing one is null. */
typedef struct {
    PWLX_NEGOTIATE WlxNegotiate;
    PWLX_INITIALIZE WlxInitialize;
    PWLX_DISPLAY_SAS_NOTICE WlxDisplaySASNotice;
    PWLX_LOGGED_OUT_SAS WlxLoggedOutSAS;
    PWLX_ACTIVATE_USER_SHELL WlxActivateUserShell;
    PWLX_LOGGED_ON_SAS WlxLoggedOnSAS;
    PWLX_DISPLAY_LOCKED_NOTICE WlxDisplayLockedNotice;
    PWLX_IS_LOCK_OK WlxIsLockOk;
    PWLX_WKSTA_LOCKED_SAS WlxWkstaLockedSAS;
    PWLX_IS_LOGOFF_OK WlxIsLogoffOk;
    PWLX_LOGOFF WlxLogoff;
    PWLX_SHUTDOWN WlxShutdown;
    PWLX_START_APPLICATION WlxStartApplication;
    PWLX_SCREEN_SAVER_NOTIFY WlxScreenSaverNotify;
    PWLX_GET_STATUS_MESSAGE WlxGetStatusMessage;
    PWLX_DISPLAY_STATUS_MESSAGE WlxDisplayStatusMessage;
    PWLX_NETWORK_PROVIDER_LOAD WlxNetworkProviderLoad;
    PWLX_REMOVE_STATUS_MESSAGE WlxRemoveStatusMessage;
} QX_GINA_ENTRIES;

/* The entries in table order: the first twelve are mandatory. */
#define QX_GINA_ENTRY_COUNT 18
#define QX_GINA_MANDATORY 12
extern const char* const qx_gina_entry_names[QX_GINA_ENTRY_COUNT];

/* Resolves the entries of a loaded module (dlopen handle). Returns -1 when
 * all mandatory ones are there, else the index of the first missing one;
 * optional ones may stay null. */
int qx_gina_resolve(void* module, QX_GINA_ENTRIES* out);

/* The stand-in Winlogon: the module's negotiation and initialisation, then
 * one logon (its result), the user's log-off and the shut-down, as Winlogon
 * calls them. */
BOOL_W qx_winlogon_start(const QX_GINA_ENTRIES* gina, void** context);
int qx_winlogon_logon(const QX_GINA_ENTRIES* gina, void* context, WLX_MPR_NOTIFY_INFO* notify);
void qx_winlogon_logoff(const QX_GINA_ENTRIES* gina, void* context);
void qx_winlogon_shutdown(const QX_GINA_ENTRIES* gina, void* context);

#ifdef __cplusplus
}
#endif

#endif
