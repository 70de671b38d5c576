// The FTP gateway inside the in-process server, with the stand-ins of
// f2ht_stand_in.h, icons in a temporary installation and curl as the client.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "tests/qxauth/ahttpd/ahttpd_fixture.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "tests/qxauth/ahttpd/f2ht_stand_in.h"

namespace ahttpd_test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GatewayTest : public ServerTest {
protected:
    void SetUp() override {
        // Tests of other suites that end sessions outside this fixture leave
        // the counters moved; this fixture checks its own from zero.
        http_count = http_counters{};
        ServerTest::SetUp();
        ahttpd_register_ftp_gateway();
        ahttpd_register_forwarding();
        continue_action() = f2ht_stand_in::ftp_continue;
        // The icons come from the installation's "lib" folder.
        std::string lib = tmp_ + "/lib";
        mkdir(lib.c_str(), 0700);
        for (const char* icon : {"qxf2htdir.gif", "qxf2htbin.gif", "qxf2htunknown.gif"}) {
            std::ofstream(lib + "/" + icon, std::ios::binary) << read_file(std::string(QX_F2HT_ICONS) + "/" + icon);
        }
        setenv("QXDIR", tmp_.c_str(), 1);
        log_ = tmp_ + "/log";
        qx_log_open(log_.c_str(), 0);
        qx_verbose = 1;
    }
    void TearDown() override {
        qx_verbose = 0;
        qx_log_close();
        ServerTest::TearDown();
        ahttpd_stages() = http_stages{};
        unsetenv("QXDIR");
    }

    // curl through the server: the status code printed, headers and body in
    // files under tmp_.
    struct Fetch {
        std::string code, head, body;
    };
    Fetch fetch(const std::string& url, const std::string& extra = "") {
        std::string h = tmp_ + "/h", b = tmp_ + "/b";
        remove(h.c_str());
        remove(b.c_str());
        Fetch f;
        f.code = sh("curl -sS --max-time 20 -x " + proxy() + " " + extra + " -D " + h + " -o " + b +
                    " -w '%{http_code}' '" + url + "' 2>/dev/null");
        f.head = read_file(h);
        f.body = read_file(b);
        return f;
    }

    std::string log_;
};

}  // namespace ahttpd_test
