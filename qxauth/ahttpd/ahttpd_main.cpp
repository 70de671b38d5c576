// ahttpd: the HTTP security server. Usage: ahttpd [-v] [-p port]
// [-a address] [settings-file]. The settings file holds one object set,
// "(ahttpd :port (8080) ...)"; -p overrides its port (0 takes a free one).
// The bound port is printed on standard output; log records go to standard
// error, one line each.
//
// The policy comes from the installation ($QXDIR, else /qx9):
// database/objects.C names this host (a "netobj" member whose name is the
// host name, of type gateway, "firewall (installed)") and database/rules.C
// holds the rule base "rules"; the rules installed on this host decide each
// request. Without them every request is refused, which the program says
// when it starts. Users of rules asking for authentication are those of the
// user database database/qxauth.NDB.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/qxobj/qxobjfile.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsym.h"
#include "qxauth/ahttpd/ahttpd.h"
#include "qxauth/ahttpd/ahttpd_auth.h"
#include "qxauth/ahttpd/ahttpd_dest.h"
#include "qxauth/ahttpd/ahttpd_realm.h"
#include "qxauth/ahttpd/ahttpd_forward.h"
#include "qxauth/ahttpd/ahttpd_f2ht.h"
#include "qxauth/ahttpd/rule_match_table.h"
#include "qxauth/ahttpd/web_cvp.h"
#include "qxauth/ahttpd/web_match.h"
#include "qxauth/qxadb.h"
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

// The rule table the server matches against; it points into the rule base,
// which the rule-base cache keeps for the life of the program.
rule_match_table g_rules;

// Loads the installation's objects and the rule base installed on this
// host. Each missing piece is said on standard error with what to provide:
// the server still runs, refusing every request.
void load_policy() {
    if (objfile_reload_objects("objects.C", "database") != 0) {
        fprintf(stderr, "ahttpd: no objects database %s: every request is refused\n",
                qx_dir_file_path("database", "objects.C"));
    } else if (!qxobj_get_myself(0)) {
        fprintf(stderr,
                "ahttpd: database/objects.C has no object for this host (%s): name a netobj member after it, "
                ":type (gateway) :firewall (installed), without an ipaddr unless it is this host's first "
                "interface address; every request is refused\n",
                qx_my_hostname());
    }
    int n = rule_match_table_build(open_database_rules("rules"), &g_rules);
    if (n < 0)
        fprintf(stderr, "ahttpd: no rule base \"rules\" for this host in %s: every request is refused\n",
                qx_dir_file_path("database", "rules.C"));
    else if (n == 0)
        fprintf(stderr, "ahttpd: the rule base installs no rule on this host (each rule needs :install): every "
                        "request is refused\n");
    else if (qx_verbose)
        fprintf(stderr, "ahttpd: %d rules\n", n);
    web_set_rule_table(&g_rules);
}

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
    load_policy();
    // The users that rules asking for authentication name.
    if (qxa_db_init(0) != 0)
        fprintf(stderr, "ahttpd: no user database %s: every user is unknown\n",
                qx_dir_file_path(kQxaDbDir, kQxaDbName));
    ahttpd_register_dest();
    ahttpd_register_forwarding();
    ahttpd_register_ftp_gateway();
    ahttpd_register_realm();
    web_cvp_register();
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
    web_set_rule_table(nullptr);
    http_form_tbl_drain();
    qxa_db_close();
    return 0;
}
