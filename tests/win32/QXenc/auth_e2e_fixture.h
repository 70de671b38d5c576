// The road of a first packet through qxenc's side: the engine on its own
// thread with the in-process driver holds a packet to a QXZ site, its
// prompt reaches the view, the dialog asks the scripted user, and the
// answer keys the connection with the stub gateway.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "tests/qxuserc/client/qxz_fixture.h"
#include "tests/win32/QXenc/qxenc_fixture.h"
#include "win32/QXenc/qxenc_app.h"
#include "win32/QXenc/qxenc_authdlg.h"
#include "win32/QXenc/qxenc_authhost.h"
#include "win32/QXenc/qxenc_report.h"

namespace qxenc_test {

using qxz_test::kDst;
using qxz_test::kGw;
using qxz_test::kPassword;
using qxz_test::kSrc;

class ClockHost : public QxencEngineAuthHost {
public:
    int64_t now() override { return clock; }
    int64_t clock = 1700000000;
};

class AuthEndToEnd : public qxz_test::QxzTest {
public:
    AuthEndToEnd() { engine_thread = true; }

protected:
    void SetUp() override {
        for (const char* name : {"QXDIR", "QX_RUNDIR"}) {
            const char* v = std::getenv(name);
            saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        start_engine_fixture([this] { QxzTest::SetUp(); });
        if (HasFatalFailure()) return;
        {
            QxusercDbLock lock;
            ASSERT_TRUE(lock.held());
            QxSet* site = qxobj_member_at(qxuserc_db_get_managers(), 0);
            qxobj_set_str(site, "cache_passwords", "true");
            qxobj_set_str(site, "to_expire", "true");
            qxobj_set_str(site, "expire", "15");
            qxobj_set_str(qxuserc_db_get_options(), "pwd_erase_on_time_change", "true");
        }
        cache = std::make_unique<PasswordCache>(host);
        view = CreateWindowEx("view", "view", 0, view_proc, this);
        ASSERT_NE(view, 0u);
        qxenc_set_view(view);
        qxuserc_set_report_sink(&poster);
        user.on_dialog(QXENC_IDD_AUTH, [this](HWND d) { answer(d); });
    }
    void TearDown() override {
        qxuserc_set_report_sink(&prompts);
        qxenc_set_view(0);
        if (view) DestroyWindow(view);
        cache.reset();
        QxzTest::TearDown();
        // The program tests that follow in this process find their own.
        for (auto& [name, value] : saved_env) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_env;

    // The view's part: prompts to the cache; every other report that
    // carries its record is read and freed.
    static LRESULT view_proc(HWND, UINT msg, WPARAM wParam, LPARAM, void* data) {
        auto* self = static_cast<AuthEndToEnd*>(data);
        if (msg == static_cast<UINT>(qxuserc_report_message(10))) {
            ++self->challenges_seen;
            qxenc_auth_report(*self->cache, qxenc_take_report(wParam));
            return 1;
        }
        if (msg == static_cast<UINT>(qxuserc_report_message(3))) {
            ++self->prompts_seen;
            qxenc_auth_report(*self->cache, qxenc_take_report(wParam));
            return 1;
        }
        for (int type = 1; type < 32; ++type) {
            const bool carries = type != 7 && (type < 25 || type == 27 || type > 30);
            if (carries && msg == static_cast<UINT>(qxuserc_report_message(type)) && msg != 0) {
                qxenc_take_report(wParam);
                return 1;
            }
        }
        return 0;
    }

    // Each dialog: counted, answered, and the next one awaited.
    void answer(HWND d) {
        ++dialogs;
        dialog_messages.push_back(qx_dlg_item_text(d, QXENC_AUTH_MESSAGE));
        respond(d);
        user.on_dialog(QXENC_IDD_AUTH, [this](HWND next) { answer(next); });
    }
    // The user types a name and password and presses OK.
    static void type_and_ok(HWND d) {
        QxScriptedUser::type(d, QXENC_AUTH_USER, "alice");
        QxScriptedUser::type(d, QXENC_AUTH_PASSWORD, kPassword);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        QxScriptedUser::click(d, IDOK);
    }
    std::function<void(HWND)> respond = type_and_ok;

    // A first packet of a new connection: its verdict after the road.
    QxDrvPacket first_packet(uint32_t sport) {
        drop_sessions();
        const uint32_t id = drv->hold_packet({kSrc, sport, kDst, 80, 6});
        const uint32_t args[] = {kSrc, sport, kDst, 80, kGw, 6, id, 0, 0, 0, 0};
        EXPECT_EQ(drv->raise_trap(0x12a, args), 0);
        for (int i = 0; i < 2000 && drv->packet_state(id) == QxDrvPacket::held; ++i) {
            MSG m;
            while (PeekMessage(&m, 1)) DispatchMessage(&m);
            loop.deliver();
            usleep(5000);
        }
        return drv->packet_state(id);
    }

    ClockHost host;
    std::unique_ptr<PasswordCache> cache;
    QxencReportPoster poster;
    QxScriptedUser user;
    HWND view = 0;
    int dialogs = 0;
    int prompts_seen = 0;
    int challenges_seen = 0;
    std::vector<std::string> dialog_sites, dialog_messages;
};

}  // namespace qxenc_test
