/*
 * Turns a PKCS#12 export into an Entrust profile in two modal steps. The import form yields a file
 * name and password, the reader splits the file into key, certificate and CA certificate, and a
 * kit session takes in that material before the "Save As" form writes the profile from it. The
 * session must be open and loaded before that second form runs, and it is logged out afterwards
 * whatever the outcome. Passwords and key bytes are overwritten as soon as they have served, so a
 * new exit path has to keep doing this.
 */
#include "win32/QXenc/qxenc_certimport.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "lib/qxcrypto/qxcert/qxpkcs12.h"
#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

// Covers each way out of a function that holds the material, so an early return needs no wipe of
// its own for the key.
QxencImported::~QxencImported() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

std::string qxenc_proposed_profile_name(const std::string& import_file) {
    // The search for the dot starts after the last slash, so a dot in a directory name does not
    // cut the path. "/home/u.x/my.cert.p12" gives "/home/u.x/my.epf", and "/home/u.x/key", which
    // has no dot in its name, gives "/home/u.x/key.epf".
    const size_t slash = import_file.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = import_file.find('.', start);
    return import_file.substr(0, dot == std::string::npos ? import_file.size() : dot) + ".epf";
}

namespace {

// Larger files are no certificate export; reading them whole would only
// spend memory.
constexpr std::streamoff kMaxImport = 1 << 20;

bool read_whole(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    // The file was opened at its end, so the position is its size; a failed tellg gives -1 and is
    // refused together with an empty file. Exactly 1048576 bytes still pass, one more does not.
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > kMaxImport) return false;
    out->resize(static_cast<size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), size));
}

// Takes a malloc'd buffer of the reader into bytes.
void take(uint8_t* p, int n, std::vector<uint8_t>* bytes, bool secret) {
    // The bytes are copied out before a secret buffer is overwritten and freed. Without data the
    // target keeps what it held, and the buffer is still freed; free accepts a null pointer.
    if (p && n > 0) bytes->assign(p, p + n);
    if (p && secret && n > 0) OPENSSL_cleanse(p, static_cast<size_t>(n));
    std::free(p);
}

}  // namespace

void qxenc_wipe(std::string* s) {
    if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s->clear();
}

int qxenc_read_pkcs12(const std::string& file, const char* password, QxencImported* out, std::string* message) {
    message->clear();
    std::vector<uint8_t> bytes;
    if (!read_whole(file, &bytes)) {
        *message = "Error Reading File or File Not Found.";
        return -1;
    }
    // The reader hands back up to four malloc'd buffers through these pointers. Both branches
    // below have to release key, cert and ca; the public key is not used and is freed after them.
    uint8_t *key = nullptr, *pub = nullptr, *cert = nullptr, *ca = nullptr;
    int key_n = 0, pub_n = 0, cert_n = 0, ca_n = 0;
    char error[1024] = "";
    const int r = qxPKCS12_read(bytes.data(), static_cast<int>(bytes.size()), password, &key, &key_n, &pub, &pub_n,
                                &cert, &cert_n, &ca, &ca_n, error, sizeof error);
    // With -3 the material is stored although a message is set too. A caller must therefore go by
    // the result, not by the message, to know whether out was filled.
    const bool keep = r == 0 || r == -3;
    if (keep) {
        take(key, key_n, &out->key, true);
        take(cert, cert_n, &out->cert, false);
        take(ca, ca_n, &out->ca, false);
    } else {
        // A failed read may still have produced a key. Passing it through take wipes the reader's
        // buffer, and the copy this makes is wiped right after.
        std::vector<uint8_t> dropped;
        take(key, key_n, &dropped, true);
        OPENSSL_cleanse(dropped.data(), dropped.size());
        std::free(cert);
        std::free(ca);
    }
    std::free(pub);
    if (r != 0) *message = std::string("Warning: ") + error;
    return keep ? r : (r == 0 ? -1 : r);
}

// ---- dialog 222 ----

namespace {

struct ImportForm {
    std::string file, password;
};

// A Browse button: the chosen path into the edit; a helper failure shown.
void browse_into(HWND dlg, int edit, OPENFILENAME* ofn, bool open) {
    std::string error;
    const int r = qxenc_browse(dlg, ofn, open, &error);
    if (r < 0 && !error.empty()) show_message_text(error.c_str(), MB_OK | MB_ICONERROR, 0);
    // Zero, a cancelled choice, falls through both tests and leaves the edit as the user had it.
    if (r == 1 && !ofn->file.empty()) SetDlgItemText(dlg, edit, ofn->file.c_str());
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

void qxenc_browse_profile(HWND dlg, int edit, bool save) {
    OPENFILENAME ofn;
    ofn.hwndOwner = dlg;
    ofn.filter = "Entrust Profiles(*.epf)|*.epf|All Files(*.*)|*.*||";
    ofn.def_ext = "epf";
    // The proposed name comes from the edit, while the starting directory comes from the stored
    // option, so the two need not belong together.
    ofn.file = qx_dlg_item_text(dlg, edit);
    ofn.initial_dir = directory_of(qxuserc_db_get_certfile());
    ofn.flags = save ? OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY : OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    browse_into(dlg, edit, &ofn, !save);
}

namespace {

LRESULT import_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* f = static_cast<ImportForm*>(data);
    if (msg == WM_INITDIALOG) {
        SetDlgItemText(dlg, QXENC_IMPORT_FILE, f->file.c_str());
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    switch (LOWORD(wParam)) {
    case QXENC_IMPORT_BROWSE: {
        OPENFILENAME ofn;
        ofn.hwndOwner = dlg;
        ofn.filter = "PKCS#12 Files(*.p12; *.PFX)|*.p12; *.PFX|(*.p12)|*.p12|(*.PFX)|*.PFX|All Files(*.*)|*.*||";
        ofn.def_ext = "p12";
        ofn.file = qx_dlg_item_text(dlg, QXENC_IMPORT_FILE);
        ofn.flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
        browse_into(dlg, QXENC_IMPORT_FILE, &ofn, true);
        return 1;
    }
    case IDOK: {
        std::string file = qx_dlg_item_text(dlg, QXENC_IMPORT_FILE);
        std::string password = qx_dlg_item_text(dlg, QXENC_IMPORT_PASSWORD);
        // A refusal keeps the form open with its edits unchanged; just the local copy of the
        // password is wiped. The caller's form is filled only once both fields have text.
        if (file.empty() || password.empty()) {
            qxenc_wipe(&password);
            show_message_text(QXENC_TEXT_FIELDS_EMPTY, MB_OK | MB_ICONERROR, 0);
            return 1;
        }
        f->file = std::move(file);
        f->password = std::move(password);
        EndDialog(dlg, IDOK);
        return 1;
    }
    default: return 0;
    }
}

void import_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_IMPORT;
        t.title = "Import Certificate";
        t.w = 260;
        t.h = 84;
        constexpr UINT tab = QX_WS_TABSTOP;
        t.controls = {
            {1130, QX_CTL_STATIC, "PKCS#12 file:", 8, 10, 60, 10, 0, 0},
            {QXENC_IMPORT_FILE, QX_CTL_EDIT, "", 70, 8, 120, 12, tab, 260},
            {QXENC_IMPORT_BROWSE, QX_CTL_BUTTON, "&Browse...", 196, 8, 56, 12, tab, 0},
            {1131, QX_CTL_STATIC, "Password:", 8, 30, 60, 10, 0, 0},
            {QXENC_IMPORT_PASSWORD, QX_CTL_EDIT, "", 70, 28, 120, 12, tab | QX_ES_PASSWORD, 256},
            {IDOK, QX_CTL_BUTTON, "OK", 140, 62, 50, 14, tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 200, 62, 50, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

// ---- dialog 224 ----

struct SaveForm {
    void* session;
    std::string file;
};

LRESULT save_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* f = static_cast<SaveForm*>(data);
    if (msg == WM_INITDIALOG) {
        SetDlgItemText(dlg, QXENC_SAVE_FILE, f->file.c_str());
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    switch (LOWORD(wParam)) {
    case QXENC_SAVE_BROWSE: qxenc_browse_profile(dlg, QXENC_SAVE_FILE, true); return 1;
    case IDOK: {
        const std::string file = qx_dlg_item_text(dlg, QXENC_SAVE_FILE);
        std::string password = qx_dlg_item_text(dlg, QXENC_SAVE_PASSWORD);
        std::string verify = qx_dlg_item_text(dlg, QXENC_SAVE_VERIFY);
        // The empty check comes first, so two empty passwords are refused as empty fields instead
        // of passing as a match.
        const char* refused = nullptr;
        if (file.empty() || password.empty() || verify.empty()) refused = QXENC_TEXT_FIELDS_EMPTY;
        else if (password != verify) refused = QXENC_TEXT_NO_MATCH;
        if (refused) {
            qxenc_wipe(&password);
            qxenc_wipe(&verify);
            show_message_text(refused, MB_OK | MB_ICONERROR, 0);
            return 1;
        }
        // From here the form closes whatever the kit answers: a failed save is not offered again
        // in this dialog.
        qx_ui_wait_cursor(true);
        const int st = qxenc_entrust_kit().create_profile(f->session, file.c_str(), password.c_str(), nullptr, nullptr);
        qx_ui_wait_cursor(false);
        qxenc_wipe(&password);
        qxenc_wipe(&verify);
        f->file = file;
        if (st != 0) show_message_text(qxenc_entrust_status_text(st).c_str(), MB_OK | MB_ICONERROR, 0);
        // A warning still wrote the profile (the kit replaced a file).
        const bool saved = st == 0 || qxenc_entrust_kit().query_log_warning(st);
        // These results are not button ids: 0 is saved, -1 failed and -2 cancelled. A warning
        // status is shown to the user above and yet ends as 0.
        EndDialog(dlg, saved ? 0 : -1);
        return 1;
    }
    case IDCANCEL: EndDialog(dlg, -2); return 1;
    default: return 0;
    }
}

void save_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_SAVE_AS;
        t.title = "Save As";
        t.w = 260;
        t.h = 104;
        constexpr UINT tab = QX_WS_TABSTOP;
        t.controls = {
            {1132, QX_CTL_STATIC, "Profile:", 8, 10, 60, 10, 0, 0},
            {QXENC_SAVE_FILE, QX_CTL_EDIT, "", 70, 8, 120, 12, tab, 256},
            {QXENC_SAVE_BROWSE, QX_CTL_BUTTON, "&Browse...", 196, 8, 56, 12, tab, 0},
            {1133, QX_CTL_STATIC, "New password:", 8, 30, 60, 10, 0, 0},
            {QXENC_SAVE_PASSWORD, QX_CTL_EDIT, "", 70, 28, 120, 12, tab | QX_ES_PASSWORD, 256},
            {1134, QX_CTL_STATIC, "Verify:", 8, 50, 60, 10, 0, 0},
            {QXENC_SAVE_VERIFY, QX_CTL_EDIT, "", 70, 48, 120, 12, tab | QX_ES_PASSWORD, 256},
            {IDOK, QX_CTL_BUTTON, "OK", 140, 82, 50, 14, tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 200, 82, 50, 14, tab, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

}  // namespace

int qxenc_save_as_dialog(HWND parent, void* session, const std::string& proposed) {
    save_template();
    // The session is only borrowed for the modal run; logging it out remains the caller's duty.
    SaveForm form{session, proposed};
    return static_cast<int>(qxenc_do_modal(QXENC_IDD_SAVE_AS, parent, save_proc, &form));
}

int qxenc_save_imported_profile(HWND parent, const std::string& import_file, const QxencImported& material,
                                const std::string& ini) {
    const QxencEntrustKit& kit = qxenc_entrust_kit();
    // The kit is a table of function pointers, and one that is null could not be called. Testing
    // all five up front means that no session is opened which could not be used or closed.
    if (!kit.login || !kit.logout || !kit.create_key_pair || !kit.create_profile || !kit.query_log_warning) {
        show_message_text(qxenc_entrust_status_text(0).c_str(), MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    void* session = nullptr;
    int st = kit.login(ini.c_str(), nullptr, nullptr, 0, &session, nullptr);
    // The user's certificate comes first and the CA's is appended directly behind it, so one call
    // passes both. With no CA certificate the buffer is the user's alone.
    std::vector<uint8_t> certs = material.cert;
    certs.insert(certs.end(), material.ca.begin(), material.ca.end());
    void* converted = nullptr;
    // The steps form a chain on st: the private key goes in with a last argument of 0, then the
    // certificates with 1, and the first failure skips the rest and is the status shown.
    if (st == 0)
        st = kit.create_key_pair(session, material.key.data(), static_cast<int>(material.key.size()), &converted, 0);
    if (st == 0)
        st = kit.create_key_pair(session, certs.data(), static_cast<int>(certs.size()), &converted, 1);
    int result = -1;
    if (st != 0) {
        show_message_text(qxenc_entrust_status_text(st).c_str(), MB_OK | MB_ICONERROR, 0);
    } else {
        result = qxenc_save_as_dialog(parent, session, qxenc_proposed_profile_name(import_file));
    }
    // Tested on the pointer and not on st, so a session that was opened is also closed when a
    // later step failed. It must come after the dialog, which creates the profile on this session.
    if (session) kit.logout(session);
    return result;
}

int qxenc_import_command(HWND frame) {
    import_template();
    ImportForm form;
    QxencImported material;
    // The form is shown again after a failed read until the file can be used or the user leaves
    // it. The file name survives in form and is filled in again; the password has to be retyped.
    for (;;) {
        if (qxenc_do_modal(QXENC_IDD_IMPORT, frame, import_proc, &form) != IDOK) return 0;
        std::string message;
        const int r = qxenc_read_pkcs12(form.file, form.password.c_str(), &material, &message);
        qxenc_wipe(&form.password);
        if (!message.empty()) show_message_text(message.c_str(), MB_OK | MB_ICONWARNING, 0);
        // The same two results for which the reader filled the material; leaving on another one
        // would go on with an empty key.
        if (r == 0 || r == -3) break;
    }
    char ini[260] = "";
    qxuserc_get_entrust_ini_path(ini, sizeof ini);
    const int saved = qxenc_save_imported_profile(frame, form.file, material, ini);
    // A cancelled "Save As" ends quietly. For -1 this message follows the one that already gave
    // the reason.
    if (saved == -2) return 0;
    if (saved == 0) show_message_text("Certificate was successfully imported.", MB_OK | MB_ICONINFORMATION, 0);
    else show_message_text("Error creating *.epf file.", MB_OK | MB_ICONERROR, 0);
    return saved == 0;
}
