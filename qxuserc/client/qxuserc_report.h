// Reports from the engine to the user interface: report records handed to a
// sink that the user interface installs, the window message that carries each
// report type, and the status-line stack of the main window.
#pragma once

#include <cstdint>
#include <memory>

#include "qxuserc/client/qxuserc_error.h"

class QxSet;

// Error field of a report without a record: none, or the marker of a command
// that failed without telling why.
constexpr int QXUSERC_NO_ERROR = 0;
constexpr int QXUSERC_ERROR_MARKER = -1;
// A site download that the server answered by asking for the user's login.
constexpr int QXUSERC_AUTH_MARKER = -2;

// One report {type, error, object}. The receiver owns it; destroying it
// frees the error record and releases one reference of the object.
class QxusercReport {
public:
    QxusercReport(int32_t type, int marker, std::unique_ptr<QxusercError> error, QxSet* object);
    virtual ~QxusercReport();
    QxusercReport(const QxusercReport&) = delete;
    QxusercReport& operator=(const QxusercReport&) = delete;

    int32_t type() const { return type_; }
    // 0, -1 or -2 when there is no record.
    int marker() const { return marker_; }
    const QxusercError* error() const { return error_.get(); }
    QxSet* object() const { return object_; }
    // Hands the object to the caller (who then owns its reference).
    QxSet* take_object();

private:
    int32_t type_;
    int marker_;
    std::unique_ptr<QxusercError> error_;
    QxSet* object_;
};

// The user interface's side. post runs on whatever thread reports (the
// engine thread mostly), must not block for long, and takes the record.
// 0 when taken, -1 when it could not be delivered.
class QxusercReportSink {
public:
    virtual ~QxusercReportSink() = default;
    virtual int post(std::unique_ptr<QxusercReport> report) = 0;
};

// Installs the sink (null removes it); it must outlive its installation.
void qxuserc_set_report_sink(QxusercReportSink* sink);

// Posts a report. error is an owned record, or null with a marker;
// the object's reference passes to the report. 0 when the sink took it; -1
// (logged, everything freed) when no sink is installed or it refused.
int qxuserc_post_to_gui(int type, std::unique_ptr<QxusercError> error, QxSet* object,
                        int marker = QXUSERC_NO_ERROR);

// The window message (WM_USER + n, the user-message base being 1024) that
// carries a report type; 0 for types that have none.
int qxuserc_report_message(int type);

// The status-line stack. Push formats the code's message (at most 255
// characters), posts type 6 with a set named by the text and gives the
// line's handle, or -1. Pop removes the line of that handle from anywhere in
// the stack and posts the new top line ("For Help, press F1" when empty);
// 0, or -1 for an unknown handle or a failed post. Both are safe from any
// thread.
int qxuserc_push_status(int code, ...);
int qxuserc_pop_status(int handle);
// Lines on the stack, newest first (tests and the status bar's first paint).
int qxuserc_status_depth();
// Empties the stack (engine shutdown).
void qxuserc_status_clear();
