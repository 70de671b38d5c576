// A SecurID client library for the tests. Each call takes the next line of
// the script file $QX_ACE_SCRIPT: "<entry point> <result> [key=value ...]"
// (keys sel, alnum, min, max, pin fill the client buffer; sleep=N makes
// the call take N seconds, as a stalled server does), and appends
// "<entry point> <arguments>" to $QX_ACE_RECORD. The count of recorded
// calls is the position in the script, so a new worker process goes on
// where the last one stopped. A call with no line left, or a line for
// another entry point, returns -99.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qxauth/ace_client.h"

namespace {

std::vector<std::string> lines_of(const char* env) {
    std::vector<std::string> out;
    const char* path = std::getenv(env);
    if (!path) return out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

int step(const char* entry, const std::string& args, ace_client* c) {
    size_t done = lines_of("QX_ACE_RECORD").size();
    if (const char* rec = std::getenv("QX_ACE_RECORD")) {
        std::ofstream(rec, std::ios::app) << entry << " " << args << "\n";
    }
    std::vector<std::string> script = lines_of("QX_ACE_SCRIPT");
    if (done >= script.size()) return -99;
    std::istringstream line(script[done]);
    std::string name;
    int result = -99;
    line >> name >> result;
    if (name != entry) return -99;
    for (std::string kv; line >> kv;) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos || !c) continue;
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "sel") c->user_selectable = std::atoi(v.c_str());
        if (k == "alnum") c->alphanumeric = std::atoi(v.c_str());
        if (k == "min") c->min_pin_len = std::atoi(v.c_str());
        if (k == "max") c->max_pin_len = std::atoi(v.c_str());
        if (k == "pin") std::snprintf(c->system_pin, sizeof c->system_pin, "%s", v.c_str());
        if (k == "sleep") sleep(static_cast<unsigned>(std::atoi(v.c_str())));
    }
    return result;
}

}  // namespace

extern "C" {
int sd_init(ace_client* c) { return step("sd_init", "", c); }
int sd_check(const char* passcode, const char* user, ace_client* c) {
    return step("sd_check", std::string(user ? user : "") + " " + (passcode ? passcode : ""), c);
}
int sd_next(const char* code, ace_client* c) { return step("sd_next", code ? code : "", c); }
int sd_pin(const char* pin, int cancel, ace_client* c) {
    return step("sd_pin", std::string(pin ? pin : "") + " " + std::to_string(cancel), c);
}
void sd_close(ace_client* c) { step("sd_close", "", c); }
}
