// Stand-ins for the symbol tables and the host look-ups: every look-up finds
// nothing, except that a dotted address text is its own address.
#include "lib/qxobj/qxobjsym.h"

#include <arpa/inet.h>

bool qxobj_sym_addr(const char*, uint32_t*) { return false; }

bool qxobj_sym_netmask(const char*, uint32_t*) { return false; }

bool qxobj_sym_service(const char*, uint32_t*, bool*) { return false; }

bool qxobj_sym_host_addr(const char* name, uint32_t* addr) {
    in_addr a{};
    if (!name || inet_pton(AF_INET, name, &a) != 1) return false;
    *addr = a.s_addr;
    return true;
}

const char* qxobj_sym_someip_name() { return nullptr; }

bool qxobj_sym_someip_configured() { return false; }

uint32_t qxobj_sym_someip_addr() { return 0; }
