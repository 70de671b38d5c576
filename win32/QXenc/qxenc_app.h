// The start-up of the qxenc program without its windows: the command line,
// the working directory, the log files and banner, the in-process driver,
// the engine's start, and the wait for a stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the command line sets.
struct QxencOptions {
    bool background = false;   // -b
    bool restart = false;      // -r
    bool logon = false;        // -l
    bool use_cert = false;     // -c
    std::string certificate;
    std::string user_name;     // -n
    std::string password;      // -p
    bool isakmp = false;       // first token "isakmp"
};

// ZLan (desktop security) states.
constexpr int QXENC_ZLAN_ACTIVE = 0;
constexpr int QXENC_ZLAN_UNUSABLE = 1;
constexpr int QXENC_ZLAN_NOT_INSTALLED = 2;

// Parses the command line text (cut at CR, blank, comma, tab and LF) into
// options: 1 to go on, 0 to stop the start-up. nested is set for the text of
// an -f file, whose own -f is ignored.
int ProcessCmdLine(const char* text, int nested, int zlan_state, QxencOptions* options);

// The folder that stands for a Windows drive letter: $QX_SYSROOT/<letter>.
std::string qxenc_drive_dir(char letter);
// The log file path: the drive of LogDrive (default c), "b_" under -b.
std::string qxenc_log_path(const char* file_name, bool background);

// This program's build number (digits).
const char* qxenc_build_number();

// The About box (dialog 274) and its text.
std::string qxenc_about_text(bool hardware_crypto);
intptr_t qxenc_about();

// Help: the installation's bin/qxenc.hlp goes to the help viewer (a hook;
// this platform has none of its own). Started before logon and now on the
// user's desktop, the Windows help program is started in the user's context
// instead. 1 when shown or started.
using QxencHelpViewer = bool (*)(const std::string& file, uintptr_t data, uint32_t command);
void qxenc_set_help_viewer(QxencHelpViewer viewer);
int qxenc_win_help(uintptr_t data, uint32_t command);

// Whether qxenc_main shows its windows (a renderer draws them); headless
// otherwise.
void qxenc_set_windows(bool on);
// The whole program: 0 after a clean stop, 1 when the start fails or the
// engine ends on its own.
int qxenc_main(int argc, char** argv);
// Local logging from the driver's channel: the engine's hook, the policy
// reload on a new interface and the log library's own trap handlers.
void qxenc_install_log_hooks();

// ---- Start-up pieces of the application ----

// The ZLan state from ZLANEnabled (missing counts as off), whether the
// driver routes IP and whether the desktop-policy client could be made and
// bound.
int qxenc_zlan_state(bool zlan_enabled, bool ip_routing, bool dtm_bound);

// Registers the texts of the strings the application's own boxes use.
void qxenc_load_strings();

// The SDL and SSO flags of the product key: getters give 1 only for a
// DWORD 1 (0 otherwise, also for an unopenable key); setters write DWORD 1
// or delete the value, 0 on success and -1 when the key cannot be opened.
int Getlogonsetd();
int Setlogonsetd(int on);
int GetSSOEnabled();
int SetSSOEnabled(int on);

// The session credentials MVKGINA left under CurrentSessionCredentials,
// unsealed into two 256-byte buffers: 1 on success, 0 otherwise.
int GetKvAttrib(char* user_name, char* password);
// Deletes CurrentSessionCredentials with its subkeys.
void qxenc_delete_session_credentials();
// The session's credentials for the first prompts: the command line's
// password wins; else, with single sign-on on, the ones MVKGINA left. A
// copy not taken is deleted; options' password is wiped.
struct QxencSessionCredentials;
void qxenc_take_session_credentials(QxencOptions& options, bool sso, QxencSessionCredentials* session);

// The user-interface plug-ins of option guilibs. Names are bare file names
// of the installation's bin folder: a name with a path in it is refused, so
// that the option cannot make the program run a library from anywhere else.
constexpr int QXENC_GUILIB_SLOTS = 10;
// The callback given to plug-ins: erases every cached password without
// asking (the document installs it; null does nothing).
void qxenc_set_erase_passwords(void (*erase)());
void qxenc_erase_passwords();
// Loads the libraries of names into free slots; the number loaded.
int LoadGuiLibs(const std::vector<std::string>& names);
int qxenc_guilib_count();
// Entry point n (0 to 4) of the plug-in in slot; null when none.
void* qxenc_guilib_entry(int slot, int n);
// Calls each plug-in's exit routine and unloads it.
void qxenc_free_guilibs();

// The language bundle of GetKestrevaneLanguageDLL: a library whose version
// text must agree with the program's in its first 7 characters; its string
// table then replaces the program's. 1 when loaded.
const char* qxenc_file_version();
int LoadExternalResources();
void qxenc_free_external_resources();

// The sleeps of start-up's waits; tests put a clock of their own in (null:
// the real one).
void qxenc_set_sleep(void (*sleep_ms)(uint32_t ms));
void qxenc_sleep(uint32_t ms);

// Logon mode: the "is_logged_on" event MVKGINA and a later instance set.
// The handle stays open for the life of the process; 1 when made.
int CreateLogonEvent();
void qxenc_close_logon_event();
// Waits for the shell of the logged-on user: a "Progman" window (the finder
// is set by tests and the window layer), the event "restart_kv", or option
// sdl_max_wait milliseconds over the whole process (negative: no limit).
// How it ended: 1 Progman, 2 event, 3 time-out, 4 the program is stopping
// (qxenc_stop_logon_wait, from any thread); 0 when the event cannot be made.
void qxenc_set_shell_finder(bool (*shell_found)());
int WaitForLogon();
void qxenc_stop_logon_wait();
uint64_t qxenc_logon_waited_ms();
void qxenc_reset_logon_wait();

// The move from the Winlogon desktop. ChangeThreadDesktop: 0 the
// "Winlogon" desktop, 1 "default" (1 on success).
int ChangeThreadDesktop(int which);
bool qxenc_on_user_desktop();
// "prepare-qxenc": boxes are suppressed, the open dialog ends with Cancel,
// and the event "WAIT_FOR_KV_READY" is set.
void OnPrepareToCloseKV();
// "change-qxenc": under the application lock the windows are destroyed,
// the thread moves to "default", waits for logon and the windows are made
// again (the two callbacks); boxes are allowed again.
struct QxencWindowMaker {
    void (*destroy)() = nullptr;
    bool (*create)() = nullptr;
};
void qxenc_set_window_maker(const QxencWindowMaker& maker);
int OnChangeDesktop();
// Routes the two registered thread messages of MVKGINA to the handlers
// above on the calling thread.
void qxenc_install_logon_messages();
