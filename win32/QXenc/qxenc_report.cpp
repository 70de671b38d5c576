/*
 * Carries reports from the threads that produce them to the windows that show them, and gives the
 * program one way to open boxes and dialogs. The poster turns a report into a window message,
 * either bare or owning the record, and the receiver takes the record back and shows it. Boxes and
 * dialogs share the registered frame as default owner and a count of those open over it. Window
 * handles, internal error texts and the logon-mode posts each have their own mutex, while the
 * plain switches are atomic.
 */
#include "win32/QXenc/qxenc_report.h"

#include <atomic>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/resource.h"
#include "platform/ui/window.h"

namespace {

std::atomic<bool> g_logon{false};
std::atomic<bool> g_suppressed{false};
std::atomic<bool> g_error_display{true};
std::atomic<int> g_modal{0};

// Guards the view, the log-out dialog and the frame: a post holds it from
// the look-up to the end of the post.
std::mutex g_windows_mu;
HWND g_view = 0;
HWND g_logout = 0;
HWND g_frame = 0;

std::mutex g_internal_mu;
std::string g_internal[3];

// Deleter handed over with a posted record; the unique_ptr destroys it on leaving the function.
void free_report(void* p) { std::unique_ptr<QxusercReport> gone(static_cast<QxusercReport*>(p)); }

// Raises the frame's modal count around a box or dialog.
struct ModalScope {
    // Remembers the decision made at the start. If the frame is registered while a box is open,
    // that box was not counted and must not lower the count, or it would fall to -1.
    bool counted;
    ModalScope() {
        std::lock_guard lock(g_windows_mu);
        counted = g_frame != 0;
        if (counted) ++g_modal;
    }
    ~ModalScope() {
        if (counted) --g_modal;
    }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

// Copies the handle and lets go of the lock. Holding it while a box is open would block every post
// until the user answers.
HWND frame() {
    std::lock_guard lock(g_windows_mu);
    return g_frame;
}

int show_box(const char* text, UINT style) {
    if (g_suppressed) return 0;
    ModalScope modal;
    return MessageBox(frame(), text, "Kestrevane", style);
}

}  // namespace

// Taken by post in logon mode, before the windows mutex. Code that holds it must not post in that
// mode, since std::mutex is not recursive, and nobody may take it while holding the windows mutex.
std::mutex& qxenc_app_lock() {
    static std::mutex m;
    return m;
}

void qxenc_set_logon_mode(bool on) { g_logon = on; }
bool qxenc_logon_mode() { return g_logon; }

void qxenc_set_view(HWND view) {
    std::lock_guard lock(g_windows_mu);
    g_view = view;
}

HWND qxenc_view() {
    std::lock_guard lock(g_windows_mu);
    return g_view;
}

void qxenc_set_logout_dialog(HWND dialog) {
    std::lock_guard lock(g_windows_mu);
    g_logout = dialog;
}

void qxenc_set_frame(HWND f) {
    std::lock_guard lock(g_windows_mu);
    g_frame = f;
}

int qxenc_frame_modal_count() { return g_modal; }

// Returns 0 on every path, so the result does not tell whether anything was delivered.
int QxencReportPoster::post(std::unique_ptr<QxusercReport> report) {
    std::unique_lock<std::mutex> app;
    if (g_logon) app = std::unique_lock(qxenc_app_lock());
    std::lock_guard lock(g_windows_mu);
    if (!g_view || !report) return 0;  // dropped: the record is freed here
    int type = report->type();
    int message = qxuserc_report_message(type);
    switch (type) {
    // These types say all by their message number; the record is freed on return.
    case 25:
    case 28:
    case 30:
        PostMessage(g_view, static_cast<UINT>(message), 0, 0);
        return 0;
    case 26:
        if (g_logout) PostMessage(g_logout, static_cast<UINT>(message), 0, 0);
        return 0;
    case 29: {
        // Dropped while a log-out dialog is registered. Otherwise the state is copied into WPARAM,
        // because the record does not outlive this call; without an object it stays 0.
        if (g_logout) return 0;
        int state = 0;
        if (report->object()) qxobj_get_int(report->object(), "InitialState", &state);
        PostMessage(g_view, static_cast<UINT>(message), static_cast<WPARAM>(state), 0);
        return 0;
    }
    default:
        break;
    }
    if (message == 0) return 0;  // type 7 and unknown types: nothing to show
    // A view destroyed before the message is read frees the record with it.
    qx_post_owned(g_view, static_cast<UINT>(message), report.release(), free_report, 0);
    return 0;
}

// Call it once per message, as every call claims ownership of the same record. Never use it on the
// type 29 message, whose WPARAM is a number and not a pointer.
std::unique_ptr<QxusercReport> qxenc_take_report(WPARAM wParam) {
    return std::unique_ptr<QxusercReport>(reinterpret_cast<QxusercReport*>(wParam));
}

void qxenc_set_boxes_suppressed(bool on) { g_suppressed = on; }
void qxenc_set_error_display(bool on) { g_error_display = on; }

void qxenc_set_internal_error(const char* a, const char* b, const char* c) {
    std::lock_guard lock(g_internal_mu);
    // Null parts become empty, so the three can simply be joined later.
    g_internal[0] = a ? a : "";
    g_internal[1] = b ? b : "";
    g_internal[2] = c ? c : "";
}

// 0 means that no box was opened, because boxes are suppressed or the string id is unknown. The
// last parameter is ignored.
int show_message_id(UINT string_id, UINT style, UINT) {
    if (g_suppressed) return 0;
    bool found = false;
    std::string text = qx_ui_string(string_id, &found);
    if (!found) return 0;
    return show_box(text.c_str(), style);
}

int show_message_text(const char* text, UINT style, UINT) { return show_box(text ? text : "", style); }

// 1 means that there was an error to tell, not that a box was seen: it is returned even while
// boxes are suppressed.
int show_error_record(const QxusercError* error, int marker) {
    if ((!error && marker == QXUSERC_NO_ERROR) || !g_error_display) return 0;
    constexpr UINT kStyle = MB_OK | MB_ICONERROR | MB_SETFOREGROUND;
    if (!error) {
        if (marker != QXUSERC_ERROR_MARKER) return 1;  // -2 and -3 were told already
        std::string text;
        {
            // The lock covers only building the text; held across the box, it would stall any
            // thread that sets a new internal error.
            std::lock_guard lock(g_internal_mu);
            text = "Internal Error:\n\n" + g_internal[0] + g_internal[1] + g_internal[2];
        }
        show_message_text(text.c_str(), kStyle, 0);
        return 1;
    }
    bool found = false;
    // With the fallback format, an error text "timeout" is shown as "Error: timeout".
    std::string format = qx_ui_string(113, &found);
    if (!found) format = "Error: %1";
    size_t at = format.find("%1");
    std::string text = at == std::string::npos ? format : format.replace(at, 2, error->text);
    show_message_text(text.c_str(), kStyle, 0);
    return 1;
}

int qxenc_show_report(const QxusercReport& report) {
    if (report.type() == 19 && report.object()) (void)qxset_name(report.object());
    return show_error_record(report.error(), report.marker());
}

// Without a parent the frame becomes the owner.
intptr_t qxenc_do_modal(int template_id, HWND parent, WNDPROC proc, void* data) {
    ModalScope modal;
    return DialogBoxParam(template_id, parent ? parent : frame(), proc, data);
}

int qxenc_file_dialog(OPENFILENAME* ofn, bool open) {
    ModalScope modal;
    // Writes the owner into the caller's structure, where it stays after the call.
    if (ofn && !ofn->hwndOwner) ofn->hwndOwner = frame();
    return open ? GetOpenFileName(ofn) : GetSaveFileName(ofn);
}
