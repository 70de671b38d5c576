// Engine reports and message boxes of the user interface: the report sink
// that turns each engine report into a message to the site-list view, and
// the routines through which every box is shown (silent while the program
// moves between desktops; each raises the main frame's modal count while
// open). Also the common routines every dialog and file dialog goes through.
#pragma once

#include <memory>
#include <mutex>

#include "platform/ui/filedlg.h"
#include "platform/ui/uitypes.h"
#include "qxuserc/client/qxuserc_report.h"

// The application lock: reports wait on it while the windows are re-created
// on another desktop.
std::mutex& qxenc_app_lock();
// Logon mode (started before logon): reports take the application lock.
void qxenc_set_logon_mode(bool on);
bool qxenc_logon_mode();

// The windows reports go to. The view registers itself when made and
// unregisters before it is destroyed; a report being posted meanwhile
// finishes first, so it never reaches a window that is going.
void qxenc_set_view(HWND view);
HWND qxenc_view();
// The policy-server log-out dialog while it is open (0 otherwise).
void qxenc_set_logout_dialog(HWND dialog);
void qxenc_set_frame(HWND frame);
// Boxes and dialogs open now over the frame.
int qxenc_frame_modal_count();

// The poster installed with qxuserc_set_report_sink. Each report becomes its
// type's message to the view (the record as wParam, taken over by the
// receiver) or a plain notice; a report with nowhere to go is freed. Always
// takes the report (0).
class QxencReportPoster : public QxusercReportSink {
public:
    int post(std::unique_ptr<QxusercReport> report) override;
};
// The receiver's side: takes over the record a message carries.
std::unique_ptr<QxusercReport> qxenc_take_report(WPARAM wParam);

// While set, boxes are not shown and give 0 (the move between desktops).
void qxenc_set_boxes_suppressed(bool on);
// Whether engine errors are shown at all.
void qxenc_set_error_display(bool on);
// The three parts of the last internal error, shown for the -1 marker.
void qxenc_set_internal_error(const char* a, const char* b, const char* c);

// A box by string id or by text: its answer, or 0 when suppressed (or for
// an unknown string id).
int show_message_id(UINT string_id, UINT style, UINT help_id);
int show_message_text(const char* text, UINT style, UINT help_id);
// Shows an engine error: null record and no marker, or error display off,
// give 0; the markers -2 and -3 are silent (1); -1 shows the internal error;
// a record shows string 113 with its text. 1 otherwise.
int show_error_record(const QxusercError* error, int marker);
// The report display routine of the view.
int qxenc_show_report(const QxusercReport& report);

// Common routines of every dialog: each raises the frame's modal count for
// as long as it is open and gives the dialog's result.
intptr_t qxenc_do_modal(int template_id, HWND parent, WNDPROC proc, void* data);
int qxenc_file_dialog(OPENFILENAME* ofn, bool open);
