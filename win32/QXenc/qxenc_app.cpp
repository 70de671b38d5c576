#include "win32/QXenc/qxenc_app.h"

#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "dtm/DtmClient.h"
#include "lib/qxcrypto/qxkey/qxdhkey.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxobjkey.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjfile.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxtext.h"
#include "lib/qxu/qxsock.h"
#include "platform/driver/qxdriver.h"
#include "platform/mkprod/mkprod.h"
#include "platform/registry/registry.h"
#include "platform/ui/bus.h"
#include "platform/win/osinfo.h"
#include "platform/win/thread.h"
#include "qxd/auth/qxcauth.h"
#include "qxd/auth/qxdreload.h"
#include "qxd/rdp.h"
#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_bindings.h"
#include "qxuserc/client/qxuserc_cmdchan.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_dns.h"
#include "qxuserc/client/qxuserc_dtm.h"
#include "qxuserc/client/qxuserc_engine.h"
#include "qxuserc/client/qxuserc_engine_hooks.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_payload.h"
#include "qxuserc/client/qxuserc_policy.h"
#include "qxuserc/client/qxuserc_report.h"
#include "qxuserc/client/qxuserc_scramble.h"
#include "platform/ui/window.h"
#include "win32/QXenc/mainfrm.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_doc.h"
#include "win32/QXenc/qxenc_profile.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"
#include "win32/QXenc/qxenc_startchk.h"
#include "win32/QXenc/qxenc_view.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Marvisk\\Kestrevane";
constexpr const char* kTitle = "Kestrevane";
constexpr const char* kVersion = "0.1";
constexpr const char* kBuildNumber = "1";
constexpr const char* kBuildDate = __DATE__;
constexpr const char* kStrength = " 3DES";

std::string read_whole(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

DWORD reg_dword(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

std::string reg_text(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char buf[256] = {};
    DWORD type = 0, size = sizeof buf - 1;
    LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? std::string(buf) : std::string();
}

// Reports as the headless program shows them: one log line each.
class LogSink : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        const char* name = r->object() ? qxset_name(r->object()) : nullptr;
        if (r->error())
            qx_error_log(0, 0, "report %d: error %d: %s", r->type(), r->error()->code, r->error()->text.c_str());
        else if (r->marker() != 0)
            qx_error_log(0, 0, "report %d: failed", r->type());
        else if (qx_verbose)
            qx_debug_log(0, 0, "report %d%s%s", r->type(), name ? ": " : "", name ? name : "");
        return 0;
    }
};

// A new installation's site database: no sites and no options, the four
// members written as a first save writes them. Without it the engine would
// start on a missing userc.C, which counts as damaged and, with nobody to
// confirm it headless, would never be saved.
bool write_fresh_database(const std::string& path) {
    QxSet* root = qxset_new("database");
    if (!root) return false;
    for (const char* member : {"gws", "managers", "policy_servers", "options"})
        root->set_member(QxAtom(member), qxset_new(""));
    FILE* f = std::fopen(path.c_str(), "w");
    bool ok = f && qxset_fprint(f, root, nullptr) == 0;
    if (f && std::fclose(f) != 0) ok = false;
    qxset_free(root);
    return ok;
}

// The compiled policy "userc" that a new installation carries in its state
// folder: the start's first load installs it, and its tables are the ones a
// site's load fills (topology, gateways, names, key exchanges). It holds no
// site; at least one opcode, as a policy without code is an uninstall.
bool write_default_policy(const std::string& state) {
    std::ofstream formats(state + "/userc.lg"), code(state + "/userc.fc"), tab(state + "/userc.tab");
    formats << "formats\n";
    code << "# the client's own filter\n1\n";
    for (const char* t : {"userc_topology", "userc_enc_domain_gws_table", "userc_encrypt_DNS", "udp_enc_gws_table",
                          "userc_resolved_gw", "userc_session", "IKE_SA_table", "userc_request",
                          "userc_encapsulating_gateways", "inbound_SPI", "outbound_SPI", "userc_ike_local_port",
                          "userc_DNS_A", "userc_DNS_PTR"})
        tab << "%name " << t << "\n%attr 100 5 0\n";
    for (std::ofstream* f : {&formats, &code, &tab}) f->close();
    return formats && code && tab;
}

// The embedded default's temporary installation goes with the run that made
// it, whichever way the run ends, unless QXENC_KEEP_INSTALLATION asks to
// keep it (its log and site database are then left to look at).
class TemporaryInstallation {
public:
    TemporaryInstallation() = default;
    TemporaryInstallation(const TemporaryInstallation&) = delete;
    TemporaryInstallation& operator=(const TemporaryInstallation&) = delete;
    ~TemporaryInstallation() {
        if (dir.empty()) return;
        const char* keep = std::getenv("QXENC_KEEP_INSTALLATION");
        if (keep && *keep) {
            std::fprintf(stderr, "qxenc: the temporary installation %s is kept\n", dir.c_str());
            return;
        }
        std::error_code failed;
        std::filesystem::remove_all(dir, failed);
        if (failed) std::fprintf(stderr, "qxenc: cannot remove %s: %s\n", dir.c_str(), failed.message().c_str());
    }
    std::string dir;
};

// The embedded default: an installation with a fresh site database, state
// and system root in a new temporary folder (made is its owner from the
// moment it exists), with an empty qxenc.log so that the run is logged.
bool make_embedded_default(TemporaryInstallation& made) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxenc-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return false;
    std::string dir = buf.data();
    made.dir = dir;
    // The system root holds the hosts files' folder, where a site's names go.
    for (const char* sub : {"/database", "/conf", "/lib", "/state", "/sysroot", "/sysroot/c", "/sysroot/windows",
                            "/sysroot/windows/system32", "/sysroot/windows/system32/drivers",
                            "/sysroot/windows/system32/drivers/etc"})
        if (mkdir((dir + sub).c_str(), 0700) != 0) return false;
    if (!write_fresh_database(dir + "/database/userc.C") || !write_default_policy(dir + "/state")) return false;
    setenv("QXDIR", dir.c_str(), 1);
    setenv("QX_STATEDIR", (dir + "/state").c_str(), 1);
    setenv("QX_SYSROOT", (dir + "/sysroot").c_str(), 1);
    if (!std::getenv("QX_RUNDIR")) setenv("QX_RUNDIR", (dir + "/run").c_str(), 1);
    std::ofstream(dir + "/sysroot/c/qxenc.log");
    // The embedded default is an installation with desktop security.
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
        DWORD one = 1;
        RegSetValueEx(key, "ZLANEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(key);
    }
    std::fprintf(stderr, "qxenc: embedded default in %s\n", dir.c_str());
    return true;
}

// The tables a loaded filter gives the driver, for the engine's own use.
void define_engine_tables(QxDriver& drv) {
    for (const char* t : {"enc_timer", "userc_mode", "userc_noncrypt_ports", "userc_verified_connections",
                          "userc_blocked_connections", "connections"})
        drv.define_table(t, {{256, 5, 0}});
    // The driver filters this host's interfaces.
    std::vector<std::string> names;
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* i = list; i->if_index != 0; ++i) names.emplace_back(i->if_name);
        if_freenameindex(list);
    }
    drv.set_interfaces(std::move(names));
}

void write_banner() {
    qx_error_log(0, 0, "\n\n");
    std::string line;
    for (int i = 0; i < 31; ++i) line += "-=";
    qx_error_log(0, 0, "%s\n\n", line.c_str());
    qx_error_log(0, 0, "Running %s %s %s \nBuild number: %s; %s \n%s version", kTitle, kVersion, kStrength, kBuildNumber,
                 kBuildDate, "Windows NT");
    qx_error_log(0, 0, "Using Entrust Toolkit version: %s", kvEntQueryVersion());
}

// Opens an existing log file only; under -r it is appended to.
bool open_log(bool background, bool restart) {
    std::string path = qxenc_log_path("qxenc.log", background);
    if (access(path.c_str(), F_OK) != 0) return false;
    return qx_log_open(path.c_str(), restart ? 1 : 0) == 0;
}

bool g_windows = false;
std::atomic<bool> g_end{false};
void end_now() { g_end = true; }

std::atomic<DWORD> g_ui_thread{0};

// A stop from outside: boxes and dialogs that wait for a person end with
// Cancel and no new ones open, so that the windows' loop sees the stop.
void end_windows_now() {
    g_end = true;
    qxenc_set_boxes_suppressed(true);
    for (HWND box : qx_ui_open_boxes()) qx_box_answer(box, IDCANCEL);
    for (int desktop : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
        for (HWND w : qx_windows(desktop, true))
            if (qx_dialog_template_id(w) != 0) EndDialog(w, IDCANCEL);
    if (DWORD t = g_ui_thread.load()) qx_ui_wake(t);
}

QxencFrameConfig g_frame_config;
int g_zlan_for_view = QXENC_ZLAN_NOT_INSTALLED;
bool g_restart = false;

void destroy_windows() {
    qxenc_view_destroy();
    qxenc_frame_destroy();
}

bool create_windows() {
    HWND frame = qxenc_frame_create(g_frame_config);
    HWND view = qxenc_view_create(g_frame_config.background, qxenc_on_user_desktop(), g_zlan_for_view);
    qxenc_frame_set_on_user_desktop(qxenc_on_user_desktop());
    qxenc_frame_activate(SW_SHOW_WINDOW);  // the first activation keeps it hidden
    if (frame && view && !g_frame_config.background && qxenc_on_user_desktop())
        qxenc_startup_checks({false, g_restart, g_zlan_for_view, frame, nullptr, end_now, nullptr});
    return frame && view;
}

// The windows' loop: until a signal, the stop event, the engine's end or
// the user's Kill. The engine handle is the last of waits.
HANDLE run_windows(const HANDLE* waits, uint32_t n) {
    g_ui_thread = GetCurrentThreadId();
    QxencFrameHooks frame_hooks;
    frame_hooks.end_program = end_now;
    qxenc_frame_set_hooks(frame_hooks);
    QxencViewHooks view_hooks;
    view_hooks.end_program = end_now;
    qxenc_view_set_hooks(view_hooks);
    qxenc_set_window_maker({destroy_windows, create_windows});
    create_windows();
    HANDLE ended = nullptr;
    while (!g_end.load()) {
        uint32_t r = WaitForMultipleObjects(n, waits, 0, 0);
        if (r != WAIT_TIMEOUT && r != WAIT_FAILED) {
            ended = waits[r - WAIT_OBJECT_0];
            break;
        }
        qx_ui_pump_until([] { return g_end.load(); }, 200);
    }
    destroy_windows();
    return ended;
}

// Headless: the thread's messages (the logon module's "prepare-qxenc" and
// "change-qxenc") are served while the handles are waited for.
HANDLE wait_headless(const HANDLE* waits, uint32_t n) {
    for (;;) {
        uint32_t r = WaitForMultipleObjects(n, waits, 0, 0);
        if (r != WAIT_TIMEOUT && r != WAIT_FAILED) return waits[r - WAIT_OBJECT_0];
        qx_ui_pump_until([] { return false; }, 200);
    }
}

}  // namespace

void qxenc_set_windows(bool on) { g_windows = on; }

const char* qxenc_build_number() { return kBuildNumber; }

std::string qxenc_about_text(bool hardware_crypto) {
    const std::string title = qxenc_product_title();
    std::string text = "Marvisk " + title + "\n" + title + " " + kVersion + kStrength + "\nBuild number:  " + kBuildNumber +
                       "   " + kBuildDate;
    if (hardware_crypto) text += "\nUsing Intel(R) Security Driver";
    return text;
}

namespace {

LRESULT about_proc(HWND d, UINT message, WPARAM, LPARAM, void*) {
    if (message != WM_INITDIALOG) return 0;
    SetDlgItemText(d, 1000, qxenc_about_text(false).c_str());
    qx_bitmap_set(GetDlgItem(d, 1001), reg_dword("ZLANEnabled") ? 270 : 271);
    qx_bitmap_set(GetDlgItem(d, 1002), 272);
    return 1;
}

}  // namespace

intptr_t qxenc_about() {
    if (!qx_ui_dialog_template(274))
        qx_ui_add_dialog_template({274, "About", 200, 110,
                                   {{1001, QX_CTL_BITMAP, "", 8, 8, 184, 24, 0, 0},
                                    {1000, QX_CTL_STATIC, "", 8, 36, 184, 40, 0, 0},
                                    {1002, QX_CTL_BITMAP, "", 8, 78, 120, 20, 0, 0},
                                    {IDOK, QX_CTL_BUTTON, "OK", 140, 88, 52, 14, QX_BS_DEFAULT, 0}}});
    return qxenc_do_modal(274, qxenc_frame(), about_proc, nullptr);
}

namespace {
QxencHelpViewer g_help_viewer = nullptr;
}  // namespace

void qxenc_set_help_viewer(QxencHelpViewer viewer) { g_help_viewer = viewer; }

int qxenc_win_help(uintptr_t data, uint32_t command) {
    if (qxenc_needs_user_context()) {
        char windows[260] = "";
        GetWindowsDirectory(windows, sizeof windows);
        const std::string program = std::string(windows) + "/winhlp32.exe";
        const std::string line = program + " qxenc.hlp";
        DWORD pid = 0;
        HANDLE process = nullptr;
        if (qxenc_run_in_user_context(program.c_str(), line.c_str(), &pid, &process) != 0) {
            qx_error_log(0, 0, "OnSelect: Failed to run help application in user context.");
            return 0;
        }
        if (process) CloseHandle(process);
        return 1;
    }
    std::optional<std::string> qxdir = GetQxdirFromRegistry();
    if (!qxdir || !g_help_viewer) return 0;
    return g_help_viewer(*qxdir + "/bin/qxenc.hlp", data, command) ? 1 : 0;
}

int ProcessCmdLine(const char* text, int nested, int zlan_state, QxencOptions* o) {
    std::vector<std::string> t = qx_split_words(text, "\r ,\t\n");
    if (t.empty()) return 1;
    if (!nested && t[0] == "isakmp") {
        o->isakmp = true;
        return 0;
    }
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i][0] != '-') return 1;
        char letter = t[i].size() > 1 ? t[i][1] : '\0';
        if (letter == 'b') {
            if (zlan_state == QXENC_ZLAN_NOT_INSTALLED) {
                qx_error_log(0, 0, "ProcessCmdLine: -b option when ZLan disabled");
                return 0;
            }
            o->background = true;
            continue;
        }
        if (letter == 'r') {
            o->restart = true;
            continue;
        }
        if (letter == 'l') {
            qx_error_log(0, 0, "KV Launched before logon");
            o->logon = true;
            qxuserc_set_started_before_logon(1);
            // The token after -l is always a value option.
            if (++i >= t.size()) return 1;
            letter = t[i].size() > 1 ? t[i][1] : '\0';
        }
        if (i + 1 >= t.size()) return 1;
        const std::string& value = t[++i];
        switch (letter) {
        case 'c':
            o->use_cert = true;
            o->certificate = value;
            break;
        case 'n': o->user_name = value; break;
        case 'p': o->password = value; break;
        case 'f': {
            if (nested) break;
            bool ok;
            std::string more = read_whole(value, &ok);
            if (ok) ProcessCmdLine(more.c_str(), 1, zlan_state, o);
            return 1;
        }
        default: break;
        }
    }
    return 1;
}

std::string qxenc_drive_dir(char letter) {
    const char* root = std::getenv("QX_SYSROOT");
    std::string dir = root && *root ? root : "/var/lib/kestrevane/sysroot";
    return dir + "/" + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
}

std::string qxenc_log_path(const char* file_name, bool background) {
    std::string drive = reg_text("LogDrive");
    char letter = !drive.empty() && std::isalpha(static_cast<unsigned char>(drive[0])) ? drive[0] : 'c';
    return qxenc_drive_dir(letter) + "/" + (background ? "b_" : "") + file_name;
}

namespace {

// "qxenc isakmp": the IKE daemon is the process's only job, on the main
// thread's loop, until SIGINT or SIGTERM.
int run_ike_daemon_alone(const sigset_t& stops) {
    if (const char* port = std::getenv("QXENC_IKE_PORT"))
        qxisakmpd_set_port(static_cast<uint16_t>(std::strtoul(port, nullptr, 10)));
    // The port goes to this process's kernel driver.
    std::shared_ptr<QxDriver> driver = qxdrv_load(QX_KERNEL_DEVICE);
    static const char* const kArgs[] = {"", "-d"};
    QxusercEngineHooks hooks = qxuserc_engine_hooks();
    if (!hooks.qxisakmpd_init || hooks.qxisakmpd_init(2, kArgs) != 0) {
        std::fprintf(stderr, "qxenc: the IKE daemon could not start\n");
        return 1;
    }
    T_env* env = T_event_default_env();
    std::atomic<bool> stopping{false};
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        stopping = true;
        T_event_do_exit(env);
    });
    std::fprintf(stderr, "qxenc: IKE daemon running on port %u (pid %d)\n", qxisakmpd_bound_port(),
                 static_cast<int>(getpid()));
    T_event_do_mainloop(env);
    // A loop that ended by itself leaves the waiter waiting: wake it.
    if (!stopping) kill(getpid(), SIGTERM);
    waiter.join();
    qxisakmpd_shutdown();
    qxdrv_unload(QX_KERNEL_DEVICE);
    std::fprintf(stderr, "qxenc: IKE daemon stopped\n");
    return 0;
}

}  // namespace

int qxenc_main(int argc, char** argv) {
    // Signals are taken by one waiting thread; every other thread blocks them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    const bool embedded = !std::getenv("QXDIR");
    TemporaryInstallation temporary;
    if (embedded && !make_embedded_default(temporary)) {
        std::fprintf(stderr, "qxenc: cannot make a temporary folder: %s\n", std::strerror(errno));
        return 1;
    }
    // The embedded default has no objects database: its DH group is RFC 3526's.
    if (embedded) dhgroup_use_rfc3526_default();
    {
        QxusercEngineHooks hooks = qxkey_engine_hooks(qxuserc_engine_hooks());
        hooks.rdp_open_socket = rdp_open_socket;
        hooks.rdp_start = rdp_start;
        hooks.rdp_close = rdp_close;
        hooks.reload_database = qxd_reload_database;
        qxuserc_set_engine_hooks(hooks);
    }
    qxuserc_dns_install();
    qxuserc_policy_install();
    qxuserc_bindings_install();
    qxuserc_dtm_install();
    qxuserc_payload_install();
    const char* qxdir = std::getenv("QXDIR");
    if (chdir(qxdir) != 0) {
        std::fprintf(stderr, "qxenc: cannot enter %s: %s\n", qxdir, std::strerror(errno));
        return 1;
    }
    if (const char* port = std::getenv("QXENC_RDP_PORT"))
        qxuserc_set_rdp_port(static_cast<uint16_t>(std::strtoul(port, nullptr, 10)));
    // The port the gateways' RDP listens on.
    if (const char* port = std::getenv("QXENC_RDP_PEER_PORT"))
        rdp_set_peer_port(static_cast<uint16_t>(std::strtoul(port, nullptr, 10)));

    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
    // The log files come first, so that what the site database says as it
    // opens (a damaged userc.C above all) is logged. Their names need -b and
    // -r, and whether -b is allowed needs the database: so the command line
    // is read once for the names, and again for good once the log is open.
    QxencOptions early;
    if (!ProcessCmdLine(line.c_str(), 0, QXENC_ZLAN_ACTIVE, &early) && early.isakmp) {
        QxWinsockInit();
        return run_ike_daemon_alone(stops);
    }
    bool logged = open_log(early.background, early.restart);
    // The policy log, like qxenc.log, is written only when it exists.
    qxenc_open_policy_log(qxenc_log_path("kv.log", early.background), early.restart);
    if (logged) qx_verbose = 1;
    write_banner();

    // The ZLan state: the desktop-policy client is bound here, before the
    // engine's first load asks it for its state.
    const bool zlan_installed = reg_dword("ZLANEnabled") != 0;
    bool dtm_bound = false;
    if (zlan_installed) {
        dtm_bound = qxuserc_dtm_init(qxdtm_client_create(), qxdtm_config_create()) == 0;
        if (!dtm_bound) qx_error_log(0, 0, "qxenc: the desktop-policy client could not be started");
    }
    QxusercLoadHooks load_hooks = qxuserc_load_hooks();
    const bool routing = zlan_installed && load_hooks.ip_routing_enabled && load_hooks.ip_routing_enabled() == 1;
    int zlan = qxenc_zlan_state(zlan_installed, routing, dtm_bound);
    qxuserc_db_set_zlan_enabled(zlan == QXENC_ZLAN_ACTIVE ? 1 : 0);
    QxencOptions options;
    if (!ProcessCmdLine(line.c_str(), 0, zlan, &options)) {
        qxuserc_dtm_terminate();
        qx_log_close();
        return 1;
    }
    qxenc_load_strings();
    LoadExternalResources();
    if (CheckForOther(options.background) != 0) {
        qxuserc_dtm_terminate();
        qx_log_close();
        std::fprintf(stderr, "qxenc: another instance runs\n");
        return 0;
    }
    qx_error_log(0, 0, Getlogonsetd() ? "SDL enabled" : "SDL not enabled");
    const bool sso = GetSSOEnabled() != 0;
    qx_error_log(0, 0, sso ? "SSO enabled" : "SSO not enabled");
    if (options.logon) {
        CreateLogonEvent();
        qxenc_set_logon_mode(true);
        ChangeThreadDesktop(0);
        qxenc_install_logon_messages();
        // The logon module's requests come from its process over the bus.
        if (!qx_bus_start()) qx_error_log(0, 0, "qxenc: the session bus could not be started");
    }
    // The password cache answers the first prompts with them.
    qxenc_take_session_credentials(options, sso, qxenc_doc_auth_host().session());

    std::shared_ptr<QxDriver> driver = qxdrv_load(QX_KERNEL_DEVICE);
    if (!driver) {
        std::fprintf(stderr, "qxenc: cannot load the driver\n");
        return 1;
    }
    define_engine_tables(*driver);

    LogSink sink;
    QxencReportPoster poster;
    // With windows the engine's reports go to the view; headless, to the log.
    qxuserc_set_report_sink(g_windows ? static_cast<QxusercReportSink*>(&poster) : &sink);
    // The site database's sets are turned by the key library's scrambler.
    qxuserc_set_secret_scrambler(secret_scramble);
    // Key updates the management left are applied before each objects write.
    objfile_set_key_updates(key_updates_to_ui);
    qxuserc_reload_state();
    qxenc_install_log_hooks();
    // Remote calls and the command client offer the real authentication
    // methods, not "none" alone.
    if (qxauth_install_methods() != 0) qx_error_log(0, 0, "qxenc: the authentication methods could not be installed");
    int32_t level = std::getenv("QXENC_KERNEL_DEBUG")                       ? QXUSERC_LEVEL_KERNEL
                    : (std::getenv("QXENC_DEBUG") || logged) ? QXUSERC_LEVEL_VERBOSE
                                                                            : 0;
    if (qxuserc_goingup(level) != 0) {
        std::fprintf(stderr, "qxenc: Error in initialization.\n");
        goingdown();
        qxuserc_dtm_terminate();
        qxuserc_set_report_sink(nullptr);
        qxenc_close_instance_names();
        return 1;
    }
    LoadGuiLibs(qxuserc_db_get_guilibs_list());

    char name[64];
    std::snprintf(name, sizeof name, "EVENT_%d_%d", static_cast<int>(GetCurrentProcessId()), 15);
    HANDLE stop_command = CreateEvent(1, 0, name);
    HANDLE signalled = CreateEvent(1, 0, nullptr);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&stops, &sig);
        qxenc_stop_logon_wait();
        SetEvent(signalled);
        if (g_windows) end_windows_now();
    });

    // Headless nobody answers a box: failures go to standard error instead.
    if (!g_windows) qxenc_set_boxes_suppressed(true);
    // The document holds the engine's thread and sends its first command: from
    // then on it is running, and changes of the sites reach the engine.
    HANDLE engine = qxenc_doc_start_engine(options.background);
    int status = 0;
    if (!engine) {
        std::fprintf(stderr, "qxenc: cannot start the engine thread\n");
        status = 1;
    } else {
        std::fprintf(stderr, "qxenc: running (pid %d)\n", static_cast<int>(getpid()));
        HANDLE waits[3] = {signalled, stop_command, engine};
        uint32_t n = stop_command ? 3 : 2;
        if (!stop_command) waits[1] = engine;
        HANDLE ended;
        if (g_windows) {
            g_frame_config = {zlan, qxuserc_db_get_manual_zlan_control() != 0, qxuserc_db_get_enable_kill() != 0,
                              qxenc_read_supportqxz(), options.background, options.logon};
            g_zlan_for_view = zlan;
            g_restart = options.restart;
            ended = run_windows(waits, n);
        } else {
            ended = wait_headless(waits, n);
        }
        if (ended == engine) {
            std::string why = qxuserc_start_error_code() >= 0 ? qxuserc_start_error_text() : "no reason given";
            while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
            std::fprintf(stderr, "qxenc: the engine stopped: %s\n", why.c_str());
            status = 1;
        }
    }
    // A profile form still open is cancelled: its worker uses the site
    // database and the toolkit, both gone below.
    qxenc_profile_join();
    // The cached passwords and the session's are wiped before the engine goes.
    qxenc_doc_reset();
    goingdown();
    qxuserc_dtm_terminate();
    // The waiter may still wait: wake it (it alone, the process may hold more
    // than this program).
    if (WaitForSingleObject(signalled, 0) != WAIT_OBJECT_0) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (stop_command) CloseHandle(stop_command);
    CloseHandle(signalled);
    qxuserc_set_report_sink(nullptr);
    qxdrv_unload(QX_KERNEL_DEVICE);
    qxenc_free_guilibs();
    qxenc_free_external_resources();
    qxenc_close_logon_event();
    qx_bus_stop();
    qxenc_close_instance_names();
    qxenc_close_policy_log();
    qx_error_log(0, 0, "qxenc: stopped");
    qx_log_close();
    std::fprintf(stderr, "qxenc: stopped\n");
    return status;
}
