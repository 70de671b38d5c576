#include "lib/qxu/qxnames_sym.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "lib/qxu/qxresolver.h"
#include "lib/qxu/qxsym.h"

const char* qxnames_sym_name(uint32_t value, const char* table) {
    if (!table) return nullptr;
    return getname(value, table, nullptr);
}

int qxnames_sym_value(const char* name, const char* table, uint32_t* value) {
    if (!name || !table) return 0;
    uint32_t v = 0;
    if (!getsym(name, table, &v)) return 0;
    if (value) *value = v;
    return 1;
}

const char* qxnames_confirmed_name(uint32_t addr) {
    hostent* he = qx_gethostbyaddr(&addr, 4, AF_INET);
    if (!he || !he->h_name) return nullptr;
    // The names handed out live as long as the process, like the symbol
    // cache's; each distinct name is kept once.
    static std::mutex mu;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> l(mu);
    return names.insert(he->h_name).first->c_str();
}
