/*
 * Runs the modal authentication dialog that fills a caller's SiteCredentials for one request. The
 * request type gives a class, and class, certificate choice, hybrid flag and known user name give
 * a mode; the mode then decides which controls show and when OK is allowed. The first group of
 * functions holds these decisions without touching a window, while the helpers after them read and
 * write the controls. One Dialog object on the stack of qxenc_auth_dialog carries the state
 * through the window procedure: init fills it, each command updates it and re-applies the rules,
 * and on_ok copies the result into the entry and the parameters. The texts must be in the controls
 * before the rules run, because the rules read them back from there.
 */
#include "win32/QXenc/qxenc_authdlg.h"

#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"
#include "qxuserc/client/qxuserc_entrust.h"
#include "win32/QXenc/qxenc_auth.h"
#include "win32/QXenc/qxenc_authmsg.h"
#include "win32/QXenc/qxenc_cert.h"
#include "win32/QXenc/qxenc_report.h"
#include "win32/QXenc/qxenc_services.h"

// Classes 1 and 2 may use a certificate profile: init loads profiles and on_ok logs in to one only
// when the class is at least 1. A type outside the list gives -1, which makes qxenc_auth_dialog
// return IDCANCEL without opening a window.
int qxenc_auth_class(int type) {
    switch (type) {
    case QXENC_AUTH_EXCHANGE:
    case QXENC_AUTH_CHALLENGE: return 0;
    case QXENC_AUTH_IKE_FIRST:
    case QXENC_AUTH_IKE: return 1;
    case QXENC_AUTH_SET_PASSWORD: return 2;
    default: return -1;
    }
}

// The order of the tests matters: type 24 gets mode 4 even when a certificate is in use, and a
// certificate wins over both the menu prompt and hybrid. For example, type 10 without a user name
// gives 3 and with one gives 4; type 16 gives 2 with a certificate, otherwise 0 when hybrid and 1
// when not.
int qxenc_auth_mode(int type, bool certificate, bool hybrid, bool has_user) {
    const int cls = qxenc_auth_class(type);
    if (cls == 0) return has_user ? 4 : 3;
    if (type == QXENC_AUTH_IKE) return 4;
    if (certificate) return 2;
    if (cls == 2) return 7;
    return hybrid ? 0 : 1;
}

// Each bit stands for the controls that qxenc_auth_bit_controls returns for it. A control can be
// shown yet not enabled: bit 4 (OK) is in every show mask but in no enable mask, since apply_rules
// decides it from the typed text. Modes 0 and 1 differ only in enable bit 16, so mode 1 shows the
// "later" radio greyed. An unknown mode hides everything.
QxencAuthMasks qxenc_auth_masks(int mode) {
    switch (mode) {
    case 0: return {0xf1630473, 0xf1230463};
    case 1:
    case 7: return {0xf1630473, 0xf1220463};
    case 2: return {0xf8403673, 0xf8402663};
    case 3: return {0xf1630073, 0xf1230063};
    case 4: return {0xf3600073, 0xf3600063};
    default: return {0, 0};
    }
}

// The position in the table is the bit number of the masks, so rows must not be moved or removed
// without changing the masks too. Bit 22 gives the password field and 0; bit 31 is the one bit
// that drives two controls, the group and the logo. A free bit, or one outside 0 to 31, gives 0
// twice.
void qxenc_auth_bit_controls(int bit, int* first, int* second) {
    static const int kBits[32][2] = {
        {QXENC_AUTH_LABEL, 0}, {QXENC_AUTH_SITE, 0}, {0, 0}, {0, 0}, {IDOK, 0}, {IDCANCEL, 0},
        {QXENC_AUTH_HELP, 0}, {0, 0}, {0, 0}, {QXENC_AUTH_PROFILE, 0}, {QXENC_AUTH_USE_CERT, 0}, {0, 0},
        {QXENC_AUTH_VIEW_CERT, 0}, {QXENC_AUTH_BROWSE, 0}, {0, 0}, {0, 0}, {QXENC_AUTH_LATER, 0},
        {QXENC_AUTH_NOW, 0}, {0, 0}, {0, 0}, {0, 0}, {QXENC_AUTH_USER, 0}, {QXENC_AUTH_PASSWORD, 0}, {0, 0},
        {QXENC_AUTH_USER_LABEL, 0}, {QXENC_AUTH_MESSAGE, 0}, {0, 0}, {QXENC_AUTH_PASSWORD_LABEL, 0},
        {QXENC_AUTH_FRAME, 0}, {QXENC_AUTH_TOP_PICTURE, 0}, {QXENC_AUTH_BOTTOM_PICTURE, 0},
        {QXENC_AUTH_GROUP, QXENC_AUTH_LOGO},
    };
    *first = bit >= 0 && bit < 32 ? kBits[bit][0] : 0;
    *second = bit >= 0 && bit < 32 ? kBits[bit][1] : 0;
}

// In modes 0 and 3 an empty password is allowed once the user has picked "later": user "ann" with
// type_now false enables OK, with type_now true it needs a password as well. Mode 2 ignores the
// user name and wants a password plus a profile, either as combo text or as a file chosen by
// browsing.
bool qxenc_auth_ok_enabled(int mode, const std::string& user, const std::string& password, bool type_now,
                           const std::string& combo, bool chosen) {
    switch (mode) {
    case 0:
    case 3: return !user.empty() && (!type_now || !password.empty());
    case 1:
    case 7: return !user.empty() && !password.empty();
    case 2: return !password.empty() && (!combo.empty() || chosen);
    case 4: return !password.empty();
    default: return false;
    }
}

// An entry that already holds a login can show its certificate without a password; otherwise the
// same password and profile are needed as for OK in mode 2.
bool qxenc_auth_view_cert_enabled(bool has_context, const std::string& password, const std::string& combo,
                                  bool chosen) {
    return has_context || (!password.empty() && (!combo.empty() || chosen));
}

// Returns the id of the first control that lacks its text, the user name before the password, or 0
// when OK may go on. An existing context stands in for a missing password, but not for a missing
// user name. Mode 2 gives 0 without any test here, because on_ok then lets the profile login
// decide.
int qxenc_auth_validate(int mode, const std::string& user, const std::string& password, bool type_now,
                        bool has_context) {
    const bool needs_user = mode == 0 || mode == 1 || mode == 3 || mode == 7;
    if (needs_user && user.empty()) return QXENC_AUTH_USER;
    const bool needs_password = mode == 1 || mode == 4 || mode == 7 || ((mode == 0 || mode == 3) && type_now);
    if (needs_password && password.empty() && !has_context) return QXENC_AUTH_PASSWORD;
    return 0;
}

namespace {

// State of one dialog run. The entry and the parameters belong to the caller and are changed in
// place, so both must outlive the modal call.
struct Dialog {
    Dialog(SiteCredentials& e, QxencAuthDialogParams& p, int t, int c, bool a)
        : entry(e), params(p), type(t), cls(c), authenticated(a) {}
    SiteCredentials& entry;
    QxencAuthDialogParams& params;
    int type;
    int cls;
    int mode = -1;
    bool authenticated;
    bool cert = false;
    bool type_now = true;
    // The masks now in effect. They start at 0 because the template creates its controls hidden
    // and disabled, so the first set_mode sees every wanted control as a change.
    uint32_t show = 0, enable = 0;
    std::map<std::string, std::string> profiles;  // display name -> path
    std::string selected;
    bool chosen = false;
    // Holds one reference of its own, released when a later login replaces it or when the dialog
    // ends; an entry that receives it takes a separate one.
    kvEntCntx* login = nullptr;  // the profile login of OK
    std::string cert_name;
};

// Accepts both kinds of slash: "C:\\ids\\ann.epf" and "/ids/ann.epf" both give "ann.epf", and a
// name without a slash is returned whole.
std::string display_name(const std::string& path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// Moves the window from the previous masks to those of the new mode. It leaves OK and View
// Certificate to apply_rules, so callers run that afterwards.
void set_mode(HWND dlg, Dialog& d, int mode) {
    const QxencAuthMasks m = qxenc_auth_masks(mode);
    for (int bit = 0; bit < 32; ++bit) {
        const uint32_t b = 1u << bit;
        int ids[2];
        qxenc_auth_bit_controls(bit, &ids[0], &ids[1]);
        for (int id : ids) {
            if (!id) continue;
            HWND c = GetDlgItem(dlg, id);
            // Only differences from the last masks are applied. A state set directly with
            // EnableWindow is not recorded in them, which is why the password field is set again
            // in the switch below.
            if ((m.show & b) != (d.show & b)) ShowWindow(c, (m.show & b) ? SW_SHOW_WINDOW : SW_HIDE_WINDOW);
            if ((m.enable & b) != (d.enable & b)) EnableWindow(c, (m.enable & b) != 0);
        }
        // Pictures and the bold style are set when their control goes from hidden to shown, not on
        // each change of mode.
        if ((m.show & b) && !(d.show & b)) {
            if (bit == 29) qx_bitmap_set(GetDlgItem(dlg, QXENC_AUTH_TOP_PICTURE), d.params.zlan_enabled ? 270 : 271);
            if (bit == 30) qx_bitmap_set(GetDlgItem(dlg, QXENC_AUTH_BOTTOM_PICTURE), 272);
            if (bit == 1) qx_control_set_style(GetDlgItem(dlg, QXENC_AUTH_SITE), QX_SS_BOLD, true);
        }
    }
    d.show = m.show;
    d.enable = m.enable;
    d.mode = mode;
    HWND now = GetDlgItem(dlg, QXENC_AUTH_NOW);
    HWND password = GetDlgItem(dlg, QXENC_AUTH_PASSWORD);
    // Mode 4 asks only for the password or response of a known user, so the name is shown but
    // cannot be edited; other modes lift the restriction again.
    qx_control_set_style(GetDlgItem(dlg, QXENC_AUTH_USER), QX_ES_READONLY, mode == 4);
    switch (mode) {
    case 0:
    case 3:
        CheckDlgButton(dlg, QXENC_AUTH_NOW, d.type_now);
        CheckDlgButton(dlg, QXENC_AUTH_LATER, !d.type_now);
        // The masks of modes 0 and 3 leave the password field disabled, so the radio choice alone
        // opens it.
        EnableWindow(password, d.type_now);
        break;
    case 1:
    case 7:
        CheckDlgButton(dlg, QXENC_AUTH_NOW, 1);
        qx_control_set_style(now, QX_WS_TABSTOP, false);
        EnableWindow(password, 1);
        break;
    case 2: CheckDlgButton(dlg, QXENC_AUTH_USE_CERT, 1); break;
    default: break;
    }
    // Must come after the mask loop, which enables Help in every mode and Browse in mode 2 and
    // would otherwise undo this.
    if (!d.params.on_user_desktop) {
        EnableWindow(GetDlgItem(dlg, QXENC_AUTH_BROWSE), 0);
        EnableWindow(GetDlgItem(dlg, QXENC_AUTH_HELP), 0);
    }
}

// Recomputes the enabled state from the controls' current text, so it has to run after every
// change of text, profile, radio choice or mode.
void apply_rules(HWND dlg, Dialog& d) {
    const std::string user = qx_dlg_item_text(dlg, QXENC_AUTH_USER);
    const std::string password = qx_dlg_item_text(dlg, QXENC_AUTH_PASSWORD);
    const std::string combo = qx_dlg_item_text(dlg, QXENC_AUTH_PROFILE);
    EnableWindow(GetDlgItem(dlg, IDOK), qxenc_auth_ok_enabled(d.mode, user, password, d.type_now, combo, d.chosen));
    if (d.mode == 2)
        EnableWindow(GetDlgItem(dlg, QXENC_AUTH_VIEW_CERT),
                     qxenc_auth_view_cert_enabled(d.entry.context != nullptr, password, combo, d.chosen));
}

// The map and the combo box are both keyed by the display name, and a name already present gets no
// second row. With select false the profile is only listed; with select true it also becomes the
// combo text, which profile_login and on_ok later look up.
void add_profile(HWND dlg, Dialog& d, const std::string& path, bool select) {
    if (path.empty()) return;
    const std::string name = display_name(path);
    HWND combo = GetDlgItem(dlg, QXENC_AUTH_PROFILE);
    if (d.profiles.emplace(name, path).second) qx_item_add(combo, name.c_str(), 0);
    if (!select) return;
    for (int i = 0; i < qx_item_count(combo); ++i)
        if (qx_item_text(combo, i) == name) qx_item_set_sel(combo, i);
    SetDlgItemText(dlg, QXENC_AUTH_PROFILE, name.c_str());
    d.selected = path;
}

// The profile login of OK: 0 with the context, or the message shown.
int profile_login(HWND dlg, Dialog& d) {
    if (d.params.entrust_ini.empty() || d.params.entrust_ini.size() > 259) {
        show_message_text("Could not find Entrust ini file", MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    // The lookup uses the text in the combo box rather than d.selected, so the text must match a
    // listed display name exactly.
    auto it = d.profiles.find(qx_dlg_item_text(dlg, QXENC_AUTH_PROFILE));
    if (it == d.profiles.end()) {
        show_message_text("Could not find profile in map", MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    std::string password = qx_dlg_item_text(dlg, QXENC_AUTH_PASSWORD);
    char msg[256] = "";
    kvEntCntx* ctx = nullptr;
    const int st = kvEntLogin(it->second.c_str(), password.c_str(), d.params.entrust_ini.c_str(), &ctx, msg,
                              sizeof msg);
    // The local copy is wiped right after the login, before the result is tested, so that no
    // return path below leaves it in memory.
    qxenc_wipe(password);
    if (st != 0) {
        // A context can be handed back even by a failed login, so it is released here too.
        kvEntReleaseContext(&ctx);
        const std::string text = *msg ? std::string("Could not login to profile\n") + msg : "Could not login to profile";
        show_message_text(text.c_str(), MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    // A successful login may still carry a warning. The flag is static, so the warning appears
    // once per process and not again when View Certificate is followed by OK.
    static std::once_flag warned;
    if (*msg) std::call_once(warned, [&] { show_message_text(msg, MB_OK | MB_ICONWARNING, 0); });
    // The previous login, for instance one made by View Certificate, gives up its reference before
    // the new one takes its place.
    kvEntReleaseContext(&d.login);
    d.login = ctx;
    char name[1024] = "";
    if (kvEntGetUserName(ctx, name, sizeof name) == 0) d.cert_name = name;
    return 0;
}

void browse(HWND dlg, Dialog& d) {
    OPENFILENAME ofn{};
    ofn.hwndOwner = dlg;
    ofn.filter = "Entrust Profiles(*.epf)|*.epf|All Files(*.*)|*.*||";
    ofn.def_ext = "epf";
    ofn.flags = OFN_HIDEREADONLY;
    // The file dialog opens in the folder of the selected profile, or gets an empty folder when
    // the selection has no path part.
    const size_t at = d.selected.find_last_of("\\/");
    ofn.initial_dir = at == std::string::npos ? "" : d.selected.substr(0, at);
    std::string error;
    const int r = qxenc_browse(dlg, &ofn, true, &error);
    if (r < 0) {
        if (!error.empty()) show_message_text(error.c_str(), MB_OK | MB_ICONERROR, 0);
        return;
    }
    // A cancelled choice leaves the selection as it was.
    if (r == 0 || ofn.file.empty()) return;
    d.params.certfile = ofn.file;
    d.params.store_cert = true;
    add_profile(dlg, d, ofn.file, true);
    // Lets the OK and View Certificate rules count a profile as given even if the combo text is
    // empty.
    d.chosen = true;
    apply_rules(dlg, d);
}

// View Certificate: the entry's login when it has one and no password was
// typed, else the selected profile's (which then replaces it).
void view_certificate(HWND dlg, Dialog& d) {
    std::string password = qx_dlg_item_text(dlg, QXENC_AUTH_PASSWORD);
    // Only the fact that something was typed is needed here, so the text is wiped at once;
    // profile_login reads the field again itself.
    const bool typed = !password.empty();
    qxenc_wipe(password);
    kvEntCntx* ctx = d.entry.context;
    if (!ctx || typed) {
        if (profile_login(dlg, d) != 0) return;
        // The entry takes its own reference, so the context stays valid for it after d.login is
        // released at the end of the dialog.
        d.entry.set_context(d.login);
        ctx = d.entry.context;
    }
    std::vector<uint8_t> own(4096), ca(4096);
    // The lengths go in as the buffer sizes and come back as the certificate sizes, to which the
    // buffers are cut below. A length of zero or less is treated as a failed read.
    int own_length = 4096, ca_length = 4096;
    if (kvEntGetCerts(ctx, own.data(), &own_length, ca.data(), &ca_length) != 0 || own_length <= 0 ||
        ca_length <= 0) {
        show_message_text("Cannot read certificate", MB_OK | MB_ICONERROR, 0);
        return;
    }
    own.resize(static_cast<size_t>(own_length));
    ca.resize(static_cast<size_t>(ca_length));
    qxenc_certificate_dialog(dlg, own, ca);
}

// A Windows bitmap file: "BM" and a header that fits the file.
bool is_bitmap(const std::string& path) {
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char head[14] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A path that is empty, a file that cannot be opened and one shorter than 14 bytes all count
    // as no bitmap, and init then leaves the logo control without a picture.
    return n == sizeof head && head[0] == 'B' && head[1] == 'M';
}

void init(HWND dlg, Dialog& d) {
    const SiteCredentials& e = d.entry;
    // For types 10 and 24 the field starts empty, so a stored password is not offered as the
    // answer to a new prompt.
    const bool keep_password = d.type != QXENC_AUTH_CHALLENGE && d.type != QXENC_AUTH_IKE;
    SetDlgItemText(dlg, QXENC_AUTH_PASSWORD, keep_password ? e.password.c_str() : "");
    SetDlgItemText(dlg, QXENC_AUTH_USER, e.user.c_str());
    SetDlgItemText(dlg, QXENC_AUTH_SITE, e.site.c_str());
    const std::string message = e.prompt.empty() ? "" : qxenc_word_wrap(e.prompt, 42);
    SetDlgItemText(dlg, QXENC_AUTH_MESSAGE, message.c_str());
    // The prompt is wrapped at 42 first, and the line count is taken from the wrapped text: one
    // long line that wraps into three gets the multi-line style.
    qx_control_set_style(GetDlgItem(dlg, QXENC_AUTH_MESSAGE), QX_ES_MULTILINE, qxenc_line_count(message) > 2);
    SetDlgItemText(dlg, QXENC_AUTH_LABEL, "Please authenticate yourself to site:");
    d.type_now = d.params.type_now;
    if (d.cls >= 1) {
        d.cert = d.params.use_cert;
        // Token profiles of entrust.ini, then the current profile.
        const char* ini = d.params.entrust_ini.c_str();
        const int tokens = d.params.entrust_ini.empty() ? 0 : kvEntGetNumberOfTokenProfiles(ini);
        for (int i = 0; i < tokens; ++i) {
            char name[256] = "";
            if (kvEntGetTokenProfileName(ini, i, name, sizeof name) == 0 && *name) add_profile(dlg, d, name, false);
        }
        // The entry's own profile comes before the remembered one. It is selected only if it is
        // already listed as a token profile or exists on disk, so a deleted profile file does not
        // show up in the combo box.
        const std::string current = e.profile_path.empty() ? d.params.certfile : e.profile_path;
        struct stat st {};
        if (!current.empty() && (d.profiles.count(display_name(current)) || stat(current.c_str(), &st) == 0))
            add_profile(dlg, d, current, true);
    }
    if (is_bitmap(d.params.logo_path)) {
        qx_ui_add_image(QXENC_AUTH_LOGO_IMAGE, d.params.logo_path.c_str());
        qx_bitmap_set(GetDlgItem(dlg, QXENC_AUTH_LOGO), QXENC_AUTH_LOGO_IMAGE);
    }
    // Needs d.cert and d.type_now from the steps above, since they choose the mode and the radio
    // state. The closing apply_rules in turn needs the mode.
    set_mode(dlg, d, qxenc_auth_mode(d.type, d.cert, e.hybrid, !e.user.empty()));
    qx_window_set_topmost(dlg, 1);
    SetForegroundWindow(dlg);
    MessageBeep(MB_OK);
    SetWindowText(dlg, (d.params.title + " Authentication").c_str());
    apply_rules(dlg, d);
}

// Returns false to keep the dialog open, and then the entry's user, password and flags are still
// untouched. The copying starts only after the checks and a needed profile login have succeeded.
bool on_ok(HWND dlg, Dialog& d) {
    std::string user = qx_dlg_item_text(dlg, QXENC_AUTH_USER);
    std::string password = qx_dlg_item_text(dlg, QXENC_AUTH_PASSWORD);
    if (qxenc_auth_validate(d.mode, user, password, d.type_now, d.entry.context != nullptr) != 0) {
        qxenc_wipe(password);
        return false;
    }
    if (d.cls >= 1 && d.cert && profile_login(dlg, d) != 0) {
        qxenc_wipe(password);
        return false;
    }
    SiteCredentials& e = d.entry;
    // The old password is wiped before the assignment, which might otherwise leave its characters
    // behind in a released buffer.
    qxenc_wipe(e.password);
    e.password = password;
    qxenc_wipe(password);
    e.user = user;
    if (d.cls >= 1) {
        // A name in the user field wins; the name read from the certificate is used only when that
        // field is empty.
        if (e.user.empty()) e.user = d.cert_name;
        e.use_certificate = d.cert;
        d.params.use_cert = d.cert;
        d.params.store_cert = true;
        auto it = d.profiles.find(qx_dlg_item_text(dlg, QXENC_AUTH_PROFILE));
        if (it != d.profiles.end()) {
            e.profile_path = it->second;
            d.params.certfile = it->second;
        }
        if (d.cert) {
            e.set_context(d.login);
            // With a certificate the typed password belonged to the profile. The login context now
            // stands for it, so the copy stored a few lines earlier is wiped.
            e.clear_secret();
        }
    }
    // Only these modes offer a real choice between now and later, so only they pass it back to be
    // remembered.
    if (d.mode == 0 || d.mode == 3) {
        d.params.type_now = d.type_now;
        d.params.store_type_now = true;
    }
    return true;
}

LRESULT auth_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* d = static_cast<Dialog*>(data);
    if (msg == WM_INITDIALOG) {
        init(dlg, *d);
        return 1;
    }
    if (msg != WM_COMMAND) return 0;
    const int id = static_cast<int>(LOWORD(wParam));
    switch (id) {
    case IDOK:
        if (on_ok(dlg, *d)) EndDialog(dlg, IDOK);
        return 1;
    case IDCANCEL: EndDialog(dlg, IDCANCEL); return 1;
    case QXENC_AUTH_USE_CERT:
        d->cert = IsDlgButtonChecked(dlg, QXENC_AUTH_USE_CERT) != 0;
        if (!d->cert) SetDlgItemText(dlg, QXENC_AUTH_USER, "");
        // The field is emptied in both directions, because a site password and a profile password
        // are not interchangeable. Leaving certificate mode also clears the user name.
        SetDlgItemText(dlg, QXENC_AUTH_PASSWORD, "");
        // Follows the same order as qxenc_auth_mode. Type 24 needs no case here because mode 4
        // does not show the check box.
        set_mode(dlg, *d, d->cert ? 2 : d->cls == 2 ? 7 : d->entry.hybrid ? 0 : 1);
        apply_rules(dlg, *d);
        return 1;
    case QXENC_AUTH_NOW:
    case QXENC_AUTH_LATER: {
        d->type_now = id == QXENC_AUTH_NOW;
        CheckDlgButton(dlg, QXENC_AUTH_NOW, d->type_now);
        CheckDlgButton(dlg, QXENC_AUTH_LATER, !d->type_now);
        qx_control_set_style(GetDlgItem(dlg, d->type_now ? QXENC_AUTH_LATER : QXENC_AUTH_NOW), QX_WS_TABSTOP, false);
        // Choosing "later" empties the field, so on_ok stores an empty password rather than a
        // half-typed one.
        if (!d->type_now) SetDlgItemText(dlg, QXENC_AUTH_PASSWORD, "");
        EnableWindow(GetDlgItem(dlg, QXENC_AUTH_PASSWORD), d->type_now);
        apply_rules(dlg, *d);
        return 1;
    }
    case QXENC_AUTH_BROWSE: browse(dlg, *d); return 1;
    case QXENC_AUTH_VIEW_CERT: view_certificate(dlg, *d); return 1;
    case QXENC_AUTH_PROFILE: {
        // Only a changed selection updates d.selected; other notifications of the combo box, such
        // as typing in it, just refresh the buttons.
        if (HIWORD(wParam) == CBN_SELCHANGE) {
            HWND combo = GetDlgItem(dlg, QXENC_AUTH_PROFILE);
            auto it = d->profiles.find(qx_item_text(combo, qx_item_sel(combo)));
            if (it != d->profiles.end()) d->selected = it->second;
        }
        apply_rules(dlg, *d);
        return 1;
    }
    case QXENC_AUTH_USER:
    case QXENC_AUTH_PASSWORD: apply_rules(dlg, *d); return 1;
    default: return 0;
    }
}

}  // namespace

// Registers the template once per process, however many dialogs are opened.
void qxenc_auth_dialog_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_AUTH;
        t.title = "Authentication";
        t.w = 300;
        t.h = 200;
        // Every control must start hidden and disabled to agree with the zero masks of a new
        // Dialog. Some controls share a place, such as the profile combo and the user field, which
        // works because no mode shows both.
        constexpr UINT hid = QX_WS_HIDDEN | QX_WS_DISABLED;
        constexpr UINT tab = QX_WS_TABSTOP;
        t.controls = {
            {QXENC_AUTH_TOP_PICTURE, QX_CTL_BITMAP, "", 0, 0, 300, 24, hid, 0},
            {QXENC_AUTH_FRAME, QX_CTL_GROUP, "", 4, 28, 80, 140, hid, 0},
            {QXENC_AUTH_LOGO, QX_CTL_BITMAP, "", 10, 34, 68, 68, hid, 0},
            {QXENC_AUTH_LABEL, QX_CTL_STATIC, "Please authenticate yourself to site:", 90, 30, 200, 10, hid, 0},
            {QXENC_AUTH_SITE, QX_CTL_STATIC, "", 90, 42, 200, 10, hid, 0},
            {QXENC_AUTH_MESSAGE, QX_CTL_EDIT, "", 90, 56, 200, 24, hid | QX_ES_READONLY, 0},
            {QXENC_AUTH_USE_CERT, QX_CTL_CHECK, "Use &Certificate", 90, 84, 100, 10, hid | tab, 0},
            {QXENC_AUTH_PROFILE, QX_CTL_COMBO, "", 90, 96, 140, 12, hid | tab, 0},
            {QXENC_AUTH_BROWSE, QX_CTL_BUTTON, "&Browse...", 234, 96, 56, 12, hid | tab, 0},
            {QXENC_AUTH_VIEW_CERT, QX_CTL_BUTTON, "&View Certificate...", 200, 112, 90, 12, hid | tab, 0},
            {QXENC_AUTH_USER_LABEL, QX_CTL_STATIC, "&User name:", 90, 98, 60, 10, hid, 0},
            {QXENC_AUTH_USER, QX_CTL_EDIT, "", 150, 96, 140, 12, hid | tab, 255},
            {QXENC_AUTH_GROUP, QX_CTL_GROUP, "Password", 90, 112, 200, 40, hid, 0},
            {QXENC_AUTH_NOW, QX_CTL_RADIO, "&Type in password now:", 96, 122, 90, 10, hid | tab, 0},
            {QXENC_AUTH_LATER, QX_CTL_RADIO, "&Enter password later", 96, 136, 90, 10, hid | tab, 0},
            {QXENC_AUTH_PASSWORD_LABEL, QX_CTL_STATIC, "Type in &Password:", 96, 122, 60, 10, hid, 0},
            {QXENC_AUTH_PASSWORD, QX_CTL_EDIT, "", 190, 120, 96, 12, hid | tab | QX_ES_PASSWORD, 63},
            {IDOK, QX_CTL_BUTTON, "OK", 120, 158, 50, 14, hid | tab | QX_BS_DEFAULT, 0},
            {IDCANCEL, QX_CTL_BUTTON, "Cancel", 176, 158, 50, 14, hid | tab, 0},
            {QXENC_AUTH_HELP, QX_CTL_BUTTON, "Help", 232, 158, 50, 14, hid | tab, 0},
            {QXENC_AUTH_BOTTOM_PICTURE, QX_CTL_BITMAP, "", 0, 178, 300, 22, hid, 0},
        };
        qx_ui_add_dialog_template(t);
    });
}

int qxenc_auth_dialog(HWND parent, SiteCredentials& entry, int type, bool authenticated,
                      QxencAuthDialogParams& params) {
    const int cls = qxenc_auth_class(type);
    if (cls < 0) return IDCANCEL;
    qxenc_auth_dialog_template();
    Dialog d(entry, params, type, cls, authenticated);
    const intptr_t r = qxenc_do_modal(QXENC_IDD_AUTH, parent, auth_proc, &d);
    // Drops the dialog's own reference on either outcome; an entry that was given the context
    // keeps its own.
    kvEntReleaseContext(&d.login);
    // Any result other than IDOK, including an unexpected one from the modal call, is reported as
    // a cancel.
    return r == IDOK ? IDOK : IDCANCEL;
}
