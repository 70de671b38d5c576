// The FTP gateway inside the in-process server: a destination step that
// hands "ftp" requests to the gateway at the URL's literal address, and a
// stand-in reply relay that writes what the gateway puts in the session's
// buffer to the client, then lets the gateway go on.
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

namespace ahttpd_test {

inline void stand_in_relay(http_sn* sn, int count) {
    if (count == 0) {
        end_session(sn, 1);
        return;
    }
    sn->sbuf_len += count;
    int off = 0;
    while (off < sn->sbuf_len) {
        pollfd p{sn->clnt_sock, POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = send(sn->clnt_sock, sn->sbuf + off, static_cast<size_t>(sn->sbuf_len - off), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            break;
        }
        off += static_cast<int>(n);
    }
    const int written = off == sn->sbuf_len;
    sn->sbuf_len = 0;
    if (!written) {
        sn->server_failed = 1;
        end_session(sn, 1);
        return;
    }
    ahttpd_stages().ftp_resume(sn);
}

inline int ftp_continue(http_sn* sn) {
    if (make_compare_uri(sn) == -2) return 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (sn->scheme != "ftp" || inet_pton(AF_INET, sn->url.host.c_str(), &a.sin_addr) != 1 ||
        ahttpd_stages().ftp_gateway(a, sn) != 0) {
        http_refuse(sn, HTTP_PAGE_INTERNAL, "500 Internal Server Error", "ftp gateway");
        return 1;
    }
    return 0;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GatewayTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        ahttpd_register_ftp_gateway();
        ahttpd_stages().relay_feed = stand_in_relay;
        continue_action() = ftp_continue;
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
