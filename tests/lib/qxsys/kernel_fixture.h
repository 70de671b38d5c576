// A loaded driver under the engine's device name, reset for every test, and
// the log file the printers write to.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxprint.h"
#include "platform/driver/qxdriver.h"

class LogCapture {
  public:
    LogCapture() {
        char tmpl[] = "/tmp/qxsys-log-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) close(fd);
        qx_log_open(path_.c_str(), 0);
    }
    ~LogCapture() {
        qx_log_close();
        unlink(path_.c_str());
    }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

  private:
    std::string path_;
};

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drv = qxdrv_load(QX_KERNEL_DEVICE);
        ASSERT_TRUE(drv);
        drv->reset();
        ASSERT_EQ(qx_kernel_open(), 0);
    }
    std::shared_ptr<QxDriver> drv;
};
