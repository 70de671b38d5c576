/*
 * Carries out the Certificates menu: one function maps a command id to the routine that does the
 * work, and the routines for the Entelligence choice and for picking entrust.ini are here as well.
 * The two Entelligence options go from the site database into local variables, through a modal
 * dialog that edits them by pointer, and back into the database only after OK. The dialog's
 * template has to be registered before the dialog runs, so the function that opens it does that
 * first.
 */
#include "win32/QXenc/qxenc_certdlg.h"

#include <mutex>

#include "lib/qxu/qxdir.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "win32/QXenc/qxenc_certimport.h"
#include "win32/QXenc/qxenc_certini.h"
#include "win32/QXenc/qxenc_profile.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

namespace {

// Lent to the dialog procedure for one modal run: the pointers lead to the caller's variables,
// which must outlive the dialog.
struct Choice {
    std::string text;
    bool* use_entelligence;
    bool* use_cert;
};

LRESULT entelligence_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* c = static_cast<Choice*>(data);
    if (msg == WM_INITDIALOG) {
        CheckDlgButton(dlg, QXENC_ENT_DONT_USE, !*c->use_entelligence);
        SetDlgItemText(dlg, QXENC_ENT_TEXT, c->text.c_str());
        ShowWindow(GetDlgItem(dlg, QXENC_ENT_TEXT), c->text.empty() ? SW_HIDE_WINDOW : SW_SHOW_WINDOW);
        return 1;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDOK) {
        // The box is the negation of the option. With both options true, a checked box gives false
        // and false; an unchecked one gives true and leaves use_cert as it was.
        const bool dont = IsDlgButtonChecked(dlg, QXENC_ENT_DONT_USE) != 0;
        *c->use_entelligence = !dont;
        if (dont) *c->use_cert = false;
        EndDialog(dlg, IDOK);
        return 1;
    }
    return 0;
}

void entelligence_template() {
    static std::once_flag once;
    // Registration happens one time per process, however often the dialog is opened.
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_ENTELLIGENCE;
        t.title = "Entrust Entelligence";
        t.w = 240;
        t.h = 80;
        t.controls = {
            {QXENC_ENT_TEXT, QX_CTL_STATIC, "", 10, 8, 220, 20, 0, 0},
            {QXENC_ENT_DONT_USE, QX_CTL_CHECK, "&Don't use Entrust Entelligence in the future.", 10, 32, 220, 10,
             QX_WS_TABSTOP, 0},
            {IDOK, QX_CTL_BUTTON, "OK", 95, 56, 50, 14, QX_WS_TABSTOP | QX_BS_DEFAULT, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

// 32804: entrust.ini chosen in a file dialog (KVFDlg in the user's context).
int select_ini(HWND frame) {
    char windows[260] = "";
    GetWindowsDirectory(windows, sizeof windows);
    OPENFILENAME ofn;
    ofn.hwndOwner = frame;
    ofn.file = "entrust.ini";
    ofn.filter = "INI files(*.ini)|*.ini|All Files(*.*)|*.*||";
    ofn.title = "Select Entrust INI file";
    ofn.initial_dir = windows;
    ofn.flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    std::string error;
    // A negative result is a failure, shown if it comes with a text. Zero or an empty name leaves
    // the stored path untouched.
    const int r = qxenc_browse(frame, &ofn, true, &error);
    if (r < 0) {
        if (!error.empty()) show_message_text(error.c_str(), MB_OK | MB_ICONERROR, 0);
        return 0;
    }
    if (r == 0 || ofn.file.empty()) return 0;
    qxuserc_db_set_entrust_inifile(ofn.file.c_str());
    return 1;
}

}  // namespace

int qxenc_entelligence_dialog(HWND parent, const std::string& text, bool* use_entelligence, bool* use_cert) {
    entelligence_template();
    Choice c{text, use_entelligence, use_cert};
    return static_cast<int>(qxenc_do_modal(QXENC_IDD_ENTELLIGENCE, parent, entelligence_proc, &c));
}

int qxenc_cert_command(HWND frame, UINT id) {
    switch (id) {
    case QXENC_ID_SELECT_INI: return select_ini(frame);
    case QXENC_ID_CONFIGURE_INI: {
        char path[260] = "";
        qxuserc_get_entrust_ini_path(path, sizeof path);
        // A cancel (0) and a failure (-1) both become 0 here, because -1 is the answer for an
        // unknown id.
        return qxenc_configure_entrust_ini(frame, path) == 1;
    }
    case QXENC_ID_IMPORT: return qxenc_import_command(frame);
    // The toolkit's calls may take long: the form runs on its own thread.
    case QXENC_ID_CREATE_PROFILE:
    case QXENC_ID_RECOVER_PROFILE: return qxenc_profile_start(frame, id == QXENC_ID_CREATE_PROFILE) ? 1 : 0;
    case QXENC_ID_CERT_UTILITY: return qxenc_cert_utility(qx_install_dir());
    case QXENC_ID_ENTELLIGENCE: {
        bool use = qxuserc_db_use_entelligence() != 0;
        bool cert = qxuserc_db_get_use_cert() != 0;
        if (qxenc_entelligence_dialog(frame, "", &use, &cert) != IDOK) return 0;
        qxuserc_db_set_use_entelligence(use);
        qxuserc_db_set_use_cert(cert);
        return 1;
    }
    default: return -1;
    }
}
