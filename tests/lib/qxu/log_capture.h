// The printers' log file for the length of a test, readable as text.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxprint.h"

class LogCapture {
public:
    LogCapture() {
        char tmpl[] = "/tmp/qxtest-log-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) close(fd);
        qx_log_open(path_.c_str(), 0);
    }
    ~LogCapture() {
        qx_log_close();
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
};
