/*
 * Collects the data for creating or recovering an Entrust profile and hands it to a replaceable
 * operation, asking again until that succeeds or the user cancels. The form procedure checks the
 * input and copies it out only when it is complete; the run loop calls the operation, reports the
 * outcome and stores the new certificate file. A single worker thread carries the run, and start
 * and join share it under one mutex. Atomics published by the worker let join find its windows and
 * cancel them. Launching the registration utility is separate and uses none of this state.
 */
#include "win32/QXenc/qxenc_profile.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "lib/qxu/qxprint.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"
#include "platform/win/process.h"
#include "platform/win/thread.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "qxuserc/client/qxuserc_report.h"
#include "win32/QXenc/qxenc_certimport.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

// Wipes the two secrets wherever a form dies, including refused input and the temporary inside
// std::swap. The declared destructor also suppresses implicit moves, so moving a form really
// copies it.
QxencProfileForm::~QxencProfileForm() {
    qxenc_wipe(&password);
    qxenc_wipe(&authorization);
}

namespace {

// Lives on the stack of qxenc_profile_dialog and reaches the procedure as its data pointer, which
// holds because the dialog is modal. The form behind out is written only on an accepted OK.
struct Form {
    bool create;
    QxencProfileForm* out;
    bool token = false;  // the choice shown; the button's own check has moved already
};

// Leaves the name in the edit field alone; a caller that switches between file and token has to
// clear it.
void set_token(HWND dlg, bool token) {
    CheckDlgButton(dlg, QXENC_PROFILE_TO_FILE, !token);
    CheckDlgButton(dlg, QXENC_PROFILE_TO_TOKEN, token);
    // A file name is chosen with Browse; a token's name is typed.
    qx_control_set_style(GetDlgItem(dlg, QXENC_PROFILE_FILE), QX_ES_READONLY, !token);
    EnableWindow(GetDlgItem(dlg, QXENC_PROFILE_BROWSE), !token);
}

LRESULT profile_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* f = static_cast<Form*>(data);
    if (msg == WM_INITDIALOG) {
        SetWindowText(dlg, f->create ? "Create User" : "Recover User");
        SetDlgItemText(dlg, QXENC_PROFILE_GROUP, f->create ? "Save Profile as:" : "Select Profile to recover:");
        // The name and the token choice come back when the form is shown again after a failure.
        // The passwords, reference number and authorization code start empty each time.
        SetDlgItemText(dlg, QXENC_PROFILE_FILE, f->out->file.c_str());
        f->token = f->out->token;
        set_token(dlg, f->token);
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    switch (LOWORD(wParam)) {
    case QXENC_PROFILE_TO_FILE:
    case QXENC_PROFILE_TO_TOKEN: {
        const bool token = LOWORD(wParam) == QXENC_PROFILE_TO_TOKEN;
        // A click on the choice already shown keeps the name. A real switch clears it, since a
        // file path is no use as a token name and the other way round.
        if (token != f->token) SetDlgItemText(dlg, QXENC_PROFILE_FILE, "");
        f->token = token;
        set_token(dlg, token);
        return 1;
    }
    case QXENC_PROFILE_BROWSE: qxenc_browse_profile(dlg, QXENC_PROFILE_FILE, f->create); return 1;
    case QXENC_PROFILE_HELP: PostMessage(GetParent(dlg), WM_COMMAND, QXENC_ID_HELP, 0); return 1;
    case IDOK: {
        QxencProfileForm typed;
        typed.token = f->token;
        typed.file = qx_dlg_item_text(dlg, QXENC_PROFILE_FILE);
        typed.password = qx_dlg_item_text(dlg, QXENC_PROFILE_PASSWORD);
        std::string verify = qx_dlg_item_text(dlg, QXENC_PROFILE_VERIFY);
        typed.reference = qx_dlg_item_text(dlg, QXENC_PROFILE_REFERENCE);
        typed.authorization = qx_dlg_item_text(dlg, QXENC_PROFILE_AUTHORIZATION);
        const char* refused = nullptr;
        // Emptiness is tested before the comparison, so a password with a blank verify field is
        // told as a missing field, not as a mismatch.
        if (typed.file.empty() || typed.password.empty() || verify.empty() || typed.reference.empty() ||
            typed.authorization.empty())
            refused = QXENC_TEXT_FIELDS_EMPTY;
        else if (typed.password != verify)
            refused = QXENC_TEXT_NO_MATCH;
        // This copy of the password is outside the form, so no destructor wipes it; it has to
        // happen before both the refusal and the accepted exit.
        qxenc_wipe(&verify);
        if (refused) {
            show_message_text(refused, MB_OK | MB_ICONERROR, 0);
            return 1;
        }
        // After the swap, typed holds the caller's earlier values, and its destructor wipes the
        // earlier secrets.
        std::swap(*f->out, typed);
        EndDialog(dlg, IDOK);
        return 1;
    }
    default: return 0;
    }
}

void profile_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Registered once per process, however many threads open the form. The title and group
        // text here are the create variants; WM_INITDIALOG sets both again for the mode in use.
        QxDialogTemplate t;
        t.id = QXENC_IDD_PROFILE;
        t.title = "Create User";
        t.w = 270;
        t.h = 160;
        constexpr UINT tab = QX_WS_TABSTOP;
        t.controls = {
            {QXENC_PROFILE_GROUP, QX_CTL_GROUP, "Save Profile as:", 4, 4, 262, 50, 0, 0},
            {QXENC_PROFILE_TO_FILE, QX_CTL_RADIO, "Save to &file", 10, 16, 90, 10, tab, 0},
            {QXENC_PROFILE_TO_TOKEN, QX_CTL_RADIO, "Save to hardware &token:", 110, 16, 110, 10, tab, 0},
            {QXENC_PROFILE_FILE, QX_CTL_EDIT, "", 10, 32, 180, 12, tab | QX_ES_READONLY, 256},
            {QXENC_PROFILE_BROWSE, QX_CTL_BUTTON, "&Browse...", 200, 32, 56, 12, tab, 0},
            {1084, QX_CTL_STATIC, "Password:", 10, 62, 90, 10, 0, 0},
            {QXENC_PROFILE_PASSWORD, QX_CTL_EDIT, "", 110, 60, 120, 12, tab | QX_ES_PASSWORD, 256},
            {1085, QX_CTL_STATIC, "Verify password:", 10, 78, 90, 10, 0, 0},
            {QXENC_PROFILE_VERIFY, QX_CTL_EDIT, "", 110, 76, 120, 12, tab | QX_ES_PASSWORD, 256},
            {1086, QX_CTL_STATIC, "Reference number:", 10, 94, 90, 10, 0, 0},
            {QXENC_PROFILE_REFERENCE, QX_CTL_EDIT, "", 110, 92, 120, 12, tab, 8},
            {1087, QX_CTL_STATIC, "Authorization code:", 10, 110, 90, 10, 0, 0},
            {QXENC_PROFILE_AUTHORIZATION, QX_CTL_EDIT, "", 110, 108, 120, 12, tab, 19},
            {IDOK, QX_CTL_BUTTON, "OK", 90, 136, 50, 14, tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 150, 136, 50, 14, tab, 0},
            {QXENC_PROFILE_HELP, QX_CTL_BUTTON, "&Help", 210, 136, 50, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

// Compares a lower-case copy, so "Card.TKN" is recognised and gets no second suffix. The unsigned
// char parameter keeps tolower defined for bytes above 127.
bool has_tkn(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(".tkn") != std::string::npos;
}

std::atomic<QxencProfileOperation> g_operation{kvEntProfileErrorText};
// Guards g_worker for start and join. The worker must never take it, because join holds it for the
// whole wait.
std::mutex g_worker_mu;
// A form still open at exit must not end the process with terminate(): the
// thread is let go and dies with the process.
struct Worker {
    std::thread t;
    ~Worker() {
        if (t.joinable()) t.detach();
    }
} g_worker;
// Set by start before the thread exists and cleared by the worker as its last step, so false means
// that the thread is at most about to return.
std::atomic<bool> g_running{false};
// The running worker's thread and the desktops its windows may be on.
std::atomic<DWORD> g_worker_tid{0};
// Slot 0 is the worker's own desktop, slot 1 the frame's; -1 stands for none.
std::atomic<int> g_worker_desktops[2] = {-1, -1};

// Cancels every form and message the worker shows, so that it ends.
void cancel_worker_windows() {
    // Zero before the worker has announced itself and after its run; the caller polls, so an early
    // pass that does nothing is made up by a later one.
    const DWORD tid = g_worker_tid.load();
    if (!tid) return;
    const int desktops[2] = {g_worker_desktops[0].load(), g_worker_desktops[1].load()};
    for (int i = 0; i < 2; ++i) {
        // With both slots on the same desktop the second pass is skipped, or each window would be
        // answered twice.
        if (desktops[i] < 0 || (i == 1 && desktops[1] == desktops[0])) continue;
        for (HWND w : qx_windows(desktops[i], false)) {
            // The desktop also lists windows of other threads, which must not be cancelled. The
            // class name then decides how a window is answered: message box, file dialog or plain
            // dialog.
            if (GetWindowThreadProcessId(w, nullptr) != tid) continue;
            const std::string cls = qx_window_class(w);
            if (cls == "#32770box")
                qx_box_answer(w, IDCANCEL);
            else if (cls == "#32770file")
                qx_file_answer(w, nullptr);
            else if (cls == "#32770")
                PostMessage(w, WM_COMMAND, IDCANCEL, 0);
        }
    }
}

}  // namespace

int qxenc_profile_dialog(HWND parent, bool create, QxencProfileForm* form) {
    profile_template();
    Form f{create, form, false};
    return static_cast<int>(qxenc_do_modal(QXENC_IDD_PROFILE, parent, profile_proc, &f));
}

// Calls the operation once without user data. Only the answer -8689 opens the form; any other
// skips the loop and returns 0.
int qxenc_profile_run(HWND frame, bool create) {
    char ini[260] = "";
    if (qxuserc_get_entrust_ini_path(ini, sizeof ini) == 0) {
        show_message_text("Could not find entrust.ini file.\nPlease specify its location from the main menu.",
                          MB_OK | MB_ICONERROR, 0);
        return 0;
    }
    // Both ways out of the loop must reach the pop at the end, so do not return from inside it.
    const int status = qxuserc_push_status(create ? 1045 : 1046);
    char msg[512] = "";
    // Without user data the toolkit tells whether it needs any at all.
    const QxencProfileOperation operation = g_operation.load();
    // The operation was loaded once above, so replacing it during a run takes effect with the next
    // run.
    int st = operation(nullptr, nullptr, nullptr, ini, "defProfile", create, msg, sizeof msg);
    int made = 0;
    // Declared outside the loop so that the file name and token choice survive a failed attempt.
    QxencProfileForm form;
    while (st == -8689) {
        if (qxenc_profile_dialog(frame, create, &form) != IDOK) break;
        // "card" becomes "card.tkn"; the extended name is also what the form shows on the next
        // round.
        if (form.token && !has_tkn(form.file)) form.file += ".tkn";
        // Must be read before the operation runs: only a file that was not there before may be
        // deleted after a failed recovery.
        const bool existed = access(form.file.c_str(), F_OK) == 0;
        st = operation(form.reference.c_str(), form.authorization.c_str(), form.password.c_str(), ini,
                                   form.file.c_str(), create, msg, sizeof msg);
        if (st == 0) {
            const std::string done = std::string("Profile ") + (create ? "create" : "restore") + "d successfully";
            show_message_text(done.c_str(), MB_OK | MB_ICONINFORMATION, 0);
            qxuserc_db_set_certfile(form.file.c_str());
            made = 1;
            break;
        }
        std::string text = msg[0] ? msg : "IKMPCreateUser failed: Entrust error " + std::to_string(st);
        // A recovery that failed half way leaves no profile to trip over.
        if (!create && !existed && access(form.file.c_str(), F_OK) == 0 && unlink(form.file.c_str()) != 0)
            text += "\n" + form.file + " is corrupt please delete it.";
        show_message_text(text.c_str(), MB_OK | MB_ICONERROR, 0);
        st = -8689;  // the form again
    }
    if (status >= 0) qxuserc_pop_status(status);
    return made;
}

// The order matters: a finished thread is still joinable, and assigning over a joinable
// std::thread ends the process, so it is joined first. The flag is raised before the launch so
// that a second start is refused at once.
bool qxenc_profile_start(HWND frame, bool create) {
    std::lock_guard lock(g_worker_mu);
    if (g_running) return false;
    if (g_worker.t.joinable()) g_worker.t.join();
    g_running = true;
    g_worker_desktops[1] = frame ? qx_window_desktop(frame) : -1;
    g_worker.t = std::thread([frame, create] {
        // The desktop is stored before the thread id. cancel_worker_windows reads the id first, so
        // a nonzero id means that slot 0 is already valid.
        g_worker_desktops[0] = qx_thread_desktop();
        g_worker_tid = GetCurrentThreadId();
        qxenc_profile_run(frame, create);
        g_worker_tid = 0;
        g_running = false;
    });
    return true;
}

void qxenc_profile_set_operation(QxencProfileOperation op) {
    g_operation = op ? op : kvEntProfileErrorText;
}

// Returns at once when nothing was started. A start from another thread blocks until the wait is
// over.
void qxenc_profile_join() {
    std::lock_guard lock(g_worker_mu);
    if (!g_worker.t.joinable()) return;
    // A form left open would keep the worker, and whoever waits, waiting:
    // it is cancelled as the user would, until the worker is done.
    while (g_running) {
        // One pass may not be enough: cancelling an error box makes the run loop open the form
        // again, and the next pass, 20 ms later, cancels that form and ends the loop.
        cancel_worker_windows();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_worker.t.join();
}

// Checks the directory and the program before launching, so that each failure gets its own
// message. For "/opt/qx" the program is "/opt/qx/bin/Entrust/etcertut".
int qxenc_cert_utility(const std::string& install_dir) {
    constexpr const char* kCannotRun = "Cannot run Profile Maker Utility";
    if (install_dir.empty()) {
        show_message_text("The installation directory is not known.", MB_OK | MB_ICONERROR, 0);
        qx_error_log(0, 0, "OnEntrustCertificateutility: No qxdir path in registry.");
        return 0;
    }
    const std::string program = install_dir + "/bin/Entrust/etcertut";
    if (access(program.c_str(), X_OK) != 0) {
        show_message_text("Could not find Profile Maker Utility (etcertut.exe).\nYou may locate this file and run it "
                          "manually.",
                          MB_OK | MB_ICONERROR, 0);
        return 0;
    }
    if (qxenc_needs_user_context()) {
        HANDLE process = nullptr;
        if (qxenc_run_in_user_context(program.c_str(), nullptr, nullptr, &process) != 0) {
            show_message_text(kCannotRun, MB_OK | MB_ICONERROR, 0);
            qx_error_log(0, 0, "OnEntrustCertificateutility: failed to run Certificate Utility in user context.");
            return 0;
        }
        // Closing the handle only gives up this reference; the utility keeps running.
        CloseHandle(process);
        return 1;
    }
    PROCESS_INFORMATION pi;
    if (!CreateProcess(program.c_str(), nullptr, 0, nullptr, nullptr, &pi)) {
        show_message_text(kCannotRun, MB_OK | MB_ICONERROR, 0);
        qx_error_log(0, 0, "OnEntrustCertificateutility: Can not run Certificate Utility.");
        return 0;
    }
    // The utility runs on its own; nothing waits for it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}
