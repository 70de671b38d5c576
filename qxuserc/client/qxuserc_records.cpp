// Reading gateway, policy-server and manager records.
#include <arpa/inet.h>

#include <cstring>

#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_sites.h"
#include "qxuserc/client/qxuserc_sites_internal.h"

namespace {

// Takes the set's own name, then its member "name", then "unknown", so that the log line can point
// at some object even for a null or nameless record.
void iperror(const char* what, const QxSet* obj) {
    const char* name = obj ? obj->name().text() : "";
    if (!*name && obj) name = qxobj_get_str(obj, "name");
    if (!*name) name = "unknown";
    // The line is cut at 80 bytes on purpose.
    char line[80];
    if (std::snprintf(line, sizeof line, "iperror: %s at network object %s", what, name) < 0) return;
    qx_error_log(0, 0, "%s", line);
}

}  // namespace

int qxuserc_parse_ip(const char* text, uint32_t* addr) {
    if (!text || !*text) return -1;
    if (std::strcmp(text, "255.255.255.255") == 0) {
        *addr = 0xffffffffu;
        return 0;
    }
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return -1;
    *addr = ntohl(a.s_addr);
    return 0;
}

std::string qxuserc_ip_text(uint32_t addr) {
    in_addr a{htonl(addr)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// Addresses are the members of "obj" that carry the empty atom, and the address text is the
// member's name. A null record, a missing "obj" or no such member gives null. The text is the
// record's own, not a copy made here.
const char* qxuserc_first_address(const QxSet* record) {
    const QxSet* obj = record ? record->find_member(QxAtom("obj")) : nullptr;
    const QxSet* first = obj ? obj->find_member(QxAtom::empty_atom()) : nullptr;
    return first ? first->name().text() : nullptr;
}

// Looks through all addresses of the record, not just the first. It compares text, so the address
// must be spelled as it is in the record.
bool qxuserc_has_address(const QxSet* record, const char* address) {
    const QxSet* obj = record ? record->find_member(QxAtom("obj")) : nullptr;
    if (!obj || !address) return false;
    QxSetIter it(obj, QxAtom::empty_atom());
    while (const QxSet* a = it.next())
        if (std::strcmp(a->name().text(), address) == 0) return true;
    return false;
}

// Uses the first address only, in host order. Each failure is logged, gives -1 and leaves *addr as
// it was.
int getgwip(const QxSet* gw, uint32_t* addr) {
    if (!gw || !gw->find_member(QxAtom("obj"))) {
        qx_error_log(0, 0, "getgwip: No descriptor");
        return -1;
    }
    const char* text = qxuserc_first_address(gw);
    if (!text || !*text) {
        qx_error_log(0, 0, "getgwip: No ip in descriptor");
        iperror("getip: No ip in ipaddr", gw);
        return -1;
    }
    if (qxuserc_parse_ip(text, addr) != 0) {
        char what[64];
        // The fixed part has 23 characters, so 40 characters of the address and the ending zero
        // fill the 64 bytes exactly.
        std::snprintf(what, sizeof what, "getip: Badly formed ip %.40s", text);
        iperror(what, gw);
        return -1;
    }
    return 0;
}

// Collects address and mask pairs in host order. One bad entry ends the walk with false, and the
// pairs before it stay in the list, so callers must check the result before using it. An empty
// topology gives true and an empty list.
bool qxuserc_getdomain(const QxSet* gw, std::vector<std::pair<uint32_t, uint32_t>>* domain) {
    domain->clear();
    if (!gw || !*gw->name().text()) {
        qx_error_log(0, 0, "qxuserc_getdomain: GW has no name.");
        return false;
    }
    const QxSet* topology = gw->find_member(QxAtom("topology"));
    if (!topology) {
        qx_error_log(0, 0, "qxuserc_getdomain: Cant fint topology attribute of %s", gw->name().text());
        return false;
    }
    QxSetIter it(topology);
    while (const QxSet* net = it.next()) {
        const char* ip = qxobj_get_str(net, "ipaddr");
        const char* mask = qxobj_get_str(net, "ipmask");
        uint32_t a = 0, m = 0;
        if (!*ip || !*mask) qx_error_log(0, 0, "gettopoip: No ipaddr");
        if (!*ip || !*mask || qxuserc_parse_ip(ip, &a) != 0 || qxuserc_parse_ip(mask, &m) != 0) {
            qx_error_log(0, 0, "qxuserc_getdomain: Cant get IP of encryption domain object %s",
                         qxobj_get_str(net, "name"));
            return false;
        }
        domain->emplace_back(a, m);
    }
    return true;
}

// Strips the "#_" prefix of the reference: "#_site1" gives "site1". The result points into the
// string that holds the reference, so it must not be freed or kept beyond it.
const char* qxuserc_db_getobjsmanagername(const QxSet* record) {
    const QxSet* km = record ? record->find_member(QxAtom("keymanager")) : nullptr;
    if (!km) {
        qx_error_log(0, 0, "qxuserc_db_getobjsmanagername: Network object %s does not have a keymanager",
                     record ? record->name().text() : "");
        return nullptr;
    }
    const char* ref = qxobj_get_str(km, "refname");
    if (std::strncmp(ref, "#_", 2) != 0) {
        qx_error_log(0, 0, "qxuserc_db_getobjsmanagername: manager name does not begin with #_");
        return nullptr;
    }
    return ref + 2;
}

// Gives the manager's own set, with no reference added here. The name must match exactly, case
// included.
QxSet* qxuserc_find_site(const char* site) {
    QxSet* managers = qxuserc_db_get_managers();
    if (!managers || !site) return nullptr;
    QxSetIter it(managers);
    while (QxSet* m = it.next())
        if (std::strcmp(m->name().text(), site) == 0) return m;
    return nullptr;
}

// Applies the same "#_" rule as qxuserc_db_getobjsmanagername but logs nothing, so a record
// without a manager is simply a no.
bool qxuserc_belongs_to(const QxSet* record, const char* site) {
    const QxSet* km = record ? record->find_member(QxAtom("keymanager")) : nullptr;
    if (!km || !site) return false;
    const char* ref = qxobj_get_str(km, "refname");
    return std::strncmp(ref, "#_", 2) == 0 && std::strcmp(ref + 2, site) == 0;
}
