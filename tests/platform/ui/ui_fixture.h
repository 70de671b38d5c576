// A run directory of its own per test, the manual clock off, and every
// window that a test leaves destroyed.
#pragma once

#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"
#include "tests/platform/win/rundir_fixture.h"

class UiTest : public RunDirTest {
protected:
    void SetUp() override {
        RunDirTest::SetUp();
        qx_ui_clock_manual(false);
        qx_ui_box_log_clear();
    }
    void TearDown() override {
        for (int d : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
            for (HWND h : qx_windows(d, true)) DestroyWindow(h);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        qx_ui_clock_manual(false);
        RunDirTest::TearDown();
    }
};
