// ahttpd: the HTTP security server. Usage: ahttpd [-v] [-p port]
// [-a address] [settings-file]. The settings file holds one object set,
// "(ahttpd :port (8080) ...)"; -p overrides its port (0 takes a free one).
// The bound port is printed on standard output; log records go to standard
// error, one line each.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxprint.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "qxlog/qxlog_fmt.h"

namespace {

void print_record(const char* format, int action, const char* names, const QxLogValue* values, int count) {
    std::string line = std::string(format) + (action == 1 ? " reject" : " accept");
    std::istringstream in(names);
    std::string name;
    for (int i = 0; i < count && in >> name; ++i) {
        line += " " + name + "=";
        if (values[i].text) {
            line += std::string("\"") + values[i].text + "\"";
        } else if (name == "src" || name == "dst") {
            in_addr a{values[i].num};
            line += inet_ntoa(a);
        } else {
            line += std::to_string(values[i].num);
        }
    }
    fprintf(stderr, "%s\n", line.c_str());
}

void on_stop(int) { T_event_do_exit(ahttpd_env()); }

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    const char* addr_text = "127.0.0.1";
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-v")) qx_verbose = 1;
        else if (!strcmp(argv[i], "-p") && i + 1 < argc) port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "-a") && i + 1 < argc) addr_text = argv[++i];
        else if (argv[i][0] != '-' && !file) file = argv[i];
        else {
            fprintf(stderr, "usage: ahttpd [-v] [-p port] [-a address] [settings-file]\n");
            return 2;
        }
    }
    if (file) {
        std::ifstream in(file);
        if (!in) {
            fprintf(stderr, "ahttpd: cannot read %s\n", file);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (ahttpd_read_settings(text.str().c_str(), &error) != 0) {
            fprintf(stderr, "ahttpd: %s\n", error.c_str());
            return 1;
        }
    }
    if (port >= 0) http_conf.port = port;
    in_addr addr{};
    if (inet_pton(AF_INET, addr_text, &addr) != 1) {
        fprintf(stderr, "ahttpd: bad address %s\n", addr_text);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    qxlog_set_message_hook(print_record);
    ahttpd_register_dest();
    ahttpd_register_forwarding();
    ahttpd_register_ftp_gateway();
    int bound = 0;
    int lsock = ahttpd_listen(addr.s_addr, http_conf.port, &bound);
    if (lsock < 0) {
        fprintf(stderr, "ahttpd: cannot listen on %s:%d\n", addr_text, http_conf.port);
        return 1;
    }
    printf("%d\n", bound);
    fflush(stdout);
    ahttpd_start_idle_scan();
    T_event_do_mainloop(ahttpd_env());
    ahttpd_stop_idle_scan();
    ahttpd_stop_listen(lsock);
    return 0;
}
