/*
 * Wraps an error record and an object in a report and hands it to the one installed sink, and
 * keeps the stack of status lines that are shown through such reports. Ownership moves with the
 * report: whether the sink takes it or the post fails, the caller no longer holds the error or the
 * object. Two mutexes are involved, and the status functions that post take the stack's first and
 * the sink's second; code that takes both must keep that order.
 */
#include "qxuserc/client/qxuserc_report.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

// A record overrides the marker. marker_ is declared before error_ and so is set while error still
// holds the record; the other way round, the test would see a moved-from pointer.
QxusercReport::QxusercReport(int32_t type, int marker, std::unique_ptr<QxusercError> error, QxSet* object)
    : type_(type), marker_(error ? 0 : marker), error_(std::move(error)), object_(object) {}

QxusercReport::~QxusercReport() {
    if (object_) QxSet_unref(object_);
}

// Clearing the field keeps the destructor from releasing the reference that the caller now owns.
QxSet* QxusercReport::take_object() {
    QxSet* o = object_;
    object_ = nullptr;
    return o;
}

namespace {

std::mutex g_sink_mutex;
QxusercReportSink* g_sink = nullptr;

}  // namespace

void qxuserc_set_report_sink(QxusercReportSink* sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = sink;
}

int qxuserc_post_to_gui(int type, std::unique_ptr<QxusercError> error, QxSet* object, int marker) {
    auto report = std::unique_ptr<QxusercReport>(new (std::nothrow)
                                                     QxusercReport(type, marker, std::move(error), object));
    // No report exists to release the object here, so it is done by hand; the error is freed with
    // its parameter.
    if (!report) {
        if (object) QxSet_unref(object);
        qx_error_log(0, 0, "qxuserc_post_to_gui: can't allocate report %d.", type);
        return -1;
    }
    // The lock is held across post so that removing the sink waits for a
    // report being delivered.
    std::lock_guard lock(g_sink_mutex);
    if (!g_sink) {
        qx_error_log(0, 0, "qxuserc_post_to_gui: no user interface to take report %d.", type);
        return -1;
    }
    // The mutex is not recursive: a sink must not post another report or change the sink from
    // inside post on the same thread.
    return g_sink->post(std::move(report)) == 0 ? 0 : -1;
}

int qxuserc_report_message(int type) {
    struct Row {
        int type;
        int message;
    };
    static const Row kRows[] = {
        {1, 1025},  {2, 1025},  {3, 1026},  {4, 1027},  {9, 1027},  {19, 1027}, {5, 1027},
        {6, 1028},  {8, 1029},  {10, 1031}, {11, 1033}, {12, 1030}, {16, 1035}, {17, 1037},
        {20, 1038}, {21, 1039}, {24, 1036}, {25, 1044}, {26, 1041}, {28, 1042}, {29, 1043},
        {30, 1045},
    };
    // Types may share a message: 4, 5, 9 and 19 all give 1027, so the receiver has to look at the
    // report's type.
    for (const Row& r : kRows)
        if (r.type == type) return r.message;
    return 0;
}

// ---- status-line stack ----

namespace {

struct StatusLine {
    int handle;
    std::string text;
    std::unique_ptr<StatusLine> next;
};

struct StatusStack {
    std::mutex mutex;
    std::unique_ptr<StatusLine> top;
    int next_handle = 0;
};

StatusStack& status_stack() {
    static StatusStack s;
    return s;
}

// The text travels as the name of the set. The post takes over the set even when it fails, so
// nothing is freed here.
int post_status_text(const char* text) {
    QxSet* set = qxset_new(text);
    if (!set) return -1;
    return qxuserc_post_to_gui(6, nullptr, set);
}

}  // namespace

int qxuserc_push_status(int code, ...) {
    char text[256];
    va_list args;
    va_start(args, code);
    int r = qxuserc_format_message("qxuserc_push_status", text, sizeof text, code, args);
    va_end(args);
    if (r != 0) return -1;

    StatusStack& s = status_stack();
    std::lock_guard lock(s.mutex);
    // Posted before the line is stacked, so a failed post leaves the stack and the next handle
    // unchanged.
    if (post_status_text(text) != 0) {
        qx_error_log(0, 0, "qxuserc_push_status: failed to post message.");
        return -1;
    }
    auto line = std::unique_ptr<StatusLine>(new (std::nothrow) StatusLine{s.next_handle, text, nullptr});
    if (!line) {
        qx_error_log(0, 0, "qxuserc_push_status: can't allocate new entry.");
        return -1;
    }
    ++s.next_handle;
    line->next = std::move(s.top);
    s.top = std::move(line);
    return s.top->handle;
}

int qxuserc_pop_status(int handle) {
    StatusStack& s = status_stack();
    std::lock_guard lock(s.mutex);
    // link points at the pointer that leads to the current line, so the top and a middle line are
    // unlinked the same way. With handles 2, 1, 0 from the top, popping 1 leaves 2, 0 and posts
    // the text of 2 again.
    std::unique_ptr<StatusLine>* link = &s.top;
    while (*link && (*link)->handle != handle) link = &(*link)->next;
    if (!*link) {
        qx_error_log(0, 0, "qxuserc_pop_status: can't find handle %d in stack", handle);
        return -1;
    }
    std::unique_ptr<StatusLine> gone = std::move(*link);
    *link = std::move(gone->next);
    // The text may belong to the top line, so the lock must stay held until it is posted. The
    // popped line is gone even if the post fails.
    const char* text = s.top ? s.top->text.c_str() : get_message(1018);
    if (post_status_text(text) != 0) {
        qx_error_log(0, 0, "qxuserc_pop_status: failed to post message.");
        return -1;
    }
    return 0;
}

int qxuserc_status_depth() {
    StatusStack& s = status_stack();
    std::lock_guard lock(s.mutex);
    int n = 0;
    for (StatusLine* l = s.top.get(); l; l = l->next.get()) ++n;
    return n;
}

// next_handle is not reset, so a handle from before the clearing does not match a line pushed
// later.
void qxuserc_status_clear() {
    StatusStack& s = status_stack();
    std::lock_guard lock(s.mutex);
    // Unlinked one by one so a long stack does not recurse in destructors.
    while (s.top) s.top = std::move(s.top->next);
}
