// A run directory of its own per test, the manual clock off, and every
// window that a test leaves destroyed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"

class UiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxui-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("QX_RUNDIR", dir_.c_str(), 1);
        qx_ui_clock_manual(false);
        qx_ui_box_log_clear();
    }
    void TearDown() override {
        for (int d : {QX_DESKTOP_DEFAULT, QX_DESKTOP_WINLOGON})
            for (HWND h : qx_windows(d, true)) DestroyWindow(h);
        MSG m;
        while (PeekMessage(&m, 1)) DispatchMessage(&m);
        qx_ui_clock_manual(false);
        unsetenv("QX_RUNDIR");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};
