// Engine reports as window messages, and the message-box routines.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/resource.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "win32/QXenc/qxenc_report.h"

namespace {

struct Got {
    HWND to;
    UINT message;
    int record_type;  // -1: no record
    WPARAM value;
};

// A window that records each report message and frees its record.
struct Receiver {
    HWND hwnd = 0;
    std::vector<Got>* log;
    Receiver(const char* title, std::vector<Got>* l) : log(l) {
        hwnd = CreateWindowEx("view", title, 0, proc, this);
    }
    ~Receiver() { DestroyWindow(hwnd); }
    static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM, void* data) {
        if (m < WM_USER + 1 || m > WM_USER + 45) return 0;
        auto* self = static_cast<Receiver*>(data);
        bool carries = m != 1041 && m != 1042 && m != 1043 && m != 1044 && m != 1045;
        int type = -1;
        if (carries) type = qxenc_take_report(w)->type();
        self->log->push_back(Got{h, m, type, carries ? 0 : w});
        return 0;
    }
};

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        qxuserc_set_report_sink(&poster);
        qxenc_set_logon_mode(false);
        qxenc_set_boxes_suppressed(false);
        qxenc_set_error_display(true);
        qx_ui_box_log_clear();
    }
    void TearDown() override {
        drain();
        qxenc_set_view(0);
        qxenc_set_logout_dialog(0);
        qxenc_set_frame(0);
        qxuserc_set_report_sink(nullptr);
    }
    static void drain() {
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
    }
    static int post(int type, QxSet* object = nullptr) {
        return qxuserc_post_to_gui(type, qxuserc_error_new(1001), object);
    }
    QxencReportPoster poster;
};

TEST_F(ReportTest, EveryTypeToItsMessage) {
    std::vector<Got> log;
    Receiver view("view", &log);
    qxenc_set_view(view.hwnd);
    struct Case {
        int type;
        UINT message;  // 0: nothing posted
        bool record;
    } cases[] = {
        {1, 1025, true},  {2, 1025, true},  {3, 1026, true},  {4, 1027, true},  {5, 1027, true},
        {9, 1027, true},  {19, 1027, true}, {6, 1028, true},  {8, 1029, true},  {12, 1030, true},
        {10, 1031, true}, {11, 1033, true}, {16, 1035, true}, {24, 1036, true}, {17, 1037, true},
        {20, 1038, true}, {21, 1039, true}, {25, 1044, false}, {28, 1042, false}, {30, 1045, false},
        {7, 0, false},    {13, 0, false},   {26, 0, false},   {99, 0, false},   {-1, 0, false},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(post(c.type, qxset_new("x")), 0) << c.type;
        drain();
        if (!c.message) {
            EXPECT_TRUE(log.empty()) << c.type;
            continue;
        }
        ASSERT_EQ(log.size(), 1u) << c.type;
        EXPECT_EQ(log[0].message, c.message) << c.type;
        EXPECT_EQ(log[0].record_type, c.record ? c.type : -1) << c.type;
        EXPECT_EQ(log[0].value, 0u) << c.type;
    }
}

// The log-out dialog takes type 26 and holds type 29 back; without it 29
// carries the object's initial state.
TEST_F(ReportTest, LogoutDialogAndInitialState) {
    std::vector<Got> log;
    Receiver view("view", &log);
    Receiver logout("logout", &log);
    qxenc_set_view(view.hwnd);
    auto with_state = [](int s) {
        QxSet* o = qxset_new("dtm");
        qxobj_set_int(o, "InitialState", s);
        return o;
    };
    post(29, with_state(3));
    post(29, qxset_new("no state"));
    qxenc_set_logout_dialog(logout.hwnd);
    post(26);
    post(29, with_state(4));
    drain();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].to, view.hwnd);
    EXPECT_EQ(log[0].message, 1043u);
    EXPECT_EQ(log[0].value, 3u);
    EXPECT_EQ(log[1].value, 0u);
    EXPECT_EQ(log[2].to, logout.hwnd);
    EXPECT_EQ(log[2].message, 1041u);
}

// Without a view, reports are dropped and their records freed (the leak
// checker holds us to it); so are those waiting when the view goes.
TEST_F(ReportTest, ReportsWithNoViewAreFreed) {
    EXPECT_EQ(post(5, qxset_new("x")), 0);
    EXPECT_EQ(post(29, qxset_new("x")), 0);
    std::vector<Got> log;
    {
        Receiver view("view", &log);
        qxenc_set_view(view.hwnd);
        for (int i = 0; i < 10; ++i) post(3, qxset_new("pending"));
        qxenc_set_view(0);
    }
    drain();
    EXPECT_TRUE(log.empty());
}

// Reports from a worker while the view is destroyed (in any mode): each is
// delivered or freed, none reaches a dead window.
TEST_F(ReportTest, PostsWhileTheViewIsDestroyed) {
    for (bool logon : {false, true}) {
        qxenc_set_logon_mode(logon);
        std::vector<Got> log;
        auto view = std::make_unique<Receiver>("view", &log);
        qxenc_set_view(view->hwnd);
        std::atomic<bool> go{true};
        std::thread engine([&] {
            while (go) post(5, qxset_new("flood"));
        });
        for (int i = 0; i < 20; ++i) {
            drain();
            std::this_thread::yield();
        }
        qxenc_set_view(0);
        view.reset();
        go = false;
        engine.join();
        drain();
        for (const Got& g : log) EXPECT_EQ(g.record_type, 5);
    }
}

// In logon mode a report waits while the application lock is held.
TEST_F(ReportTest, LogonModeWaitsForTheApplicationLock) {
    std::vector<Got> log;
    Receiver view("view", &log);
    qxenc_set_view(view.hwnd);
    qxenc_set_logon_mode(true);
    std::atomic<bool> posted{false};
    std::thread engine;
    {
        std::lock_guard lock(qxenc_app_lock());
        engine = std::thread([&] {
            post(5);
            posted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(posted);
    }
    engine.join();
    drain();
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(ReportTest, ErrorRecords) {
    qx_ui_add_string(113, "Error: %1");
    qxenc_set_internal_error("qxuserc_db.c", ": line 12", ": no memory");
    QxusercError record{1004, "Communication with site alpha has failed."};
    struct Case {
        const char* name;
        const QxusercError* error;
        int marker;
        bool display;
        int result;
        const char* shown;  // null: no box
    } cases[] = {
        {"no record", nullptr, 0, true, 0, nullptr},
        {"authentication asked", nullptr, -2, true, 1, nullptr},
        {"refused by the user", nullptr, -3, true, 1, nullptr},
        {"internal", nullptr, -1, true, 1, "Internal Error:\n\nqxuserc_db.c: line 12: no memory"},
        {"record", &record, 0, true, 1, "Error: Communication with site alpha has failed."},
        {"display off", &record, 0, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        qx_ui_box_log_clear();
        qxenc_set_error_display(c.display);
        QxScriptedUser user;
        user.answer_box("", IDOK);
        EXPECT_EQ(show_error_record(c.error, c.marker), c.result) << c.name;
        auto boxes = qx_ui_box_log();
        if (!c.shown) {
            EXPECT_TRUE(boxes.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes[0].text, c.shown);
        EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
}

// Boxes and dialogs raise the frame's modal count while open; suppressed
// boxes show nothing and give 0.
TEST_F(ReportTest, SuppressionAndTheModalCount) {
    qx_ui_add_string(131, "Erase all passwords?");
    HWND frame_window = CreateWindowEx("frame", "Kestrevane", 0, nullptr, nullptr);
    std::vector<int> counts;
    int observer = qx_ui_observe([&](const QxUiEvent& e) {
        if (e.change == QxUiChange::box_open || e.change == QxUiChange::dialog_open)
            counts.push_back(qxenc_frame_modal_count());
    });
    QxScriptedUser user;
    user.answer_box("Erase", IDYES);
    user.answer_box("plain", IDOK);
    // Without a frame there is nothing to count.
    EXPECT_EQ(show_message_text("plain", MB_OK, 0), IDOK);
    qxenc_set_frame(frame_window);
    EXPECT_EQ(show_message_id(131, MB_YESNO, 0), IDYES);
    EXPECT_EQ(show_message_id(4711, MB_OK, 0), 0);
    qx_ui_add_dialog_template({246, "Log out", 100, 40, {{IDOK, QX_CTL_BUTTON, "OK"}}});
    user.on_dialog(246, [](HWND d) { EndDialog(d, IDOK); });
    EXPECT_EQ(qxenc_do_modal(246, 0, nullptr, nullptr), IDOK);
    qxenc_set_boxes_suppressed(true);
    EXPECT_EQ(show_message_id(131, MB_YESNO, 0), 0);
    EXPECT_EQ(show_message_text("plain", MB_OK, 0), 0);
    EXPECT_EQ(show_error_record(nullptr, -1), 1);
    qx_ui_unobserve(observer);
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(qxenc_frame_modal_count(), 0);
    EXPECT_EQ(qx_ui_box_log().size(), 2u);
    DestroyWindow(frame_window);
}

}  // namespace
