// Rule and server properties of objects, and port expressions.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxset/qxset.h"

namespace {

// A decimal number at p: its value and the position after it, or no number.
bool read_number(const char*& p, int& n) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) return false;
    p = end;
    n = static_cast<int>(v);
    return true;
}

}  // namespace

int qxobj_is_uri_resource(const QxSet* obj) {
    if (!obj) return 0;
    QxSet* res_type = obj->find_member(QxAtom("res_type"));
    if (res_type && qxobj_is_refobj(res_type)) {
        QxSet* setup = qxobj_db_setup();
        QxSet* types = setup ? setup->find_member(QxAtom("resources_types")) : nullptr;
        res_type = types ? qxobj_deref(res_type, types) : nullptr;
    }
    const char* type = qxobj_get_type(res_type);
    return type && strcasecmp(type, "uri") == 0 ? 1 : 0;
}

int qxobj_has_service_resource(const QxSet* obj) {
    return obj && obj->find_member(QxAtom("service")) && obj->find_member(QxAtom("resource")) ? 1 : 0;
}

int ufp_server_kind(const QxSet* obj) {
    if (!obj || !obj->find_member(QxAtom("cacheufp"))) return 0;
    const char* t = qxobj_get_str(obj, "cacheufp");
    if (strcasecmp(t, "server") == 0) return 1;
    if (strcasecmp(t, "client") == 0) return 2;
    if (strcasecmp(t, "client2nd") == 0) return 3;
    return 0;
}

int qxobj_get_resource(const QxSet* obj) {
    QxSet* resource = obj ? obj->find_member(QxAtom("resource")) : nullptr;
    return resource ? ufp_server_kind(resource) : 0;
}

int qxobj_is_negated(const QxSet* obj) {
    const char* op = qxobj_get_str(obj, "op");
    return std::strstr(op, "not") || std::strstr(op, "Not") ? 1 : 0;
}

int qxobj_port_range(const char* text, int* low, int* high) {
    int lo = 0;
    int hi = 65535;
    const char* p = text ? text : "";
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    int n = 0;
    if (*p == '>') {
        bool inclusive = *++p == '=';
        if (inclusive) ++p;
        if (read_number(p, n)) lo = inclusive ? n : n + 1;
    } else if (*p == '<') {
        bool inclusive = *++p == '=';
        if (inclusive) ++p;
        if (read_number(p, n)) hi = inclusive ? n : (n > 0 ? n - 1 : 0);
    } else if (*p && read_number(p, n)) {
        lo = hi = n;
        if (*p == '-') {
            ++p;
            int m = 0;
            bool has_m = read_number(p, m);
            hi = has_m ? m : 0;
            if ((!has_m || m == 0) && n > 0) hi = 65535;
        }
    } else if (*p) {
        lo = hi = 0;  // no number where one was due
    }
    if (low) *low = lo;
    if (high) *high = hi;
    return 0;
}

int qxobj_src_port_range(const QxSet* obj, int* from, int* to, int* low, int* high) {
    if (from) *from = qxobj_get_int_default(obj, "src_port_from", 0);
    if (to) *to = qxobj_get_int_default(obj, "src_port_to", 65535);
    const char* port = obj && obj->find_member(QxAtom("port")) ? qxobj_get_str(obj, "port") : nullptr;
    return qxobj_port_range(port, low, high);
}

int qxobj_is_static_adtr(const QxSet* obj) {
    return std::strcmp(qxobj_get_str(obj, "add_adtr_rule"), "true") == 0 &&
                   std::strcmp(qxobj_get_str(obj, "netobj_adtr_method"), "adtr_static") == 0
               ? 1
               : 0;
}

void qxobj_clear_adtr(QxSet* obj) { qxobj_set_str(obj, "add_adtr_rule", "false"); }

const char* qxobj_valid_addr_name(QxSet* obj) {
    if (!qxobj_is_static_adtr(obj)) return "";
    std::string value = obj->name().text();
    value += qxobj_is_host(obj) ? " (Valid Address)" : " (Valid Addresses)";
    if (qxobj_set_str(obj, "valid_addr_name", value.c_str()) != 0) return "";
    return qxobj_get_str(obj, "valid_addr_name");
}

void qxobj_noop() {}
