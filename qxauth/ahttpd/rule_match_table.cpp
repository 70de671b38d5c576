/*
 * Flattens a rule base into a table with one entry per rule, in rule order. rule_match_table_build
 * runs the two address sides through read_side and the services through read_services, then copies
 * the track and the action settings into the entry. The entry also keeps raw pointers to the rule
 * and to its resource objects, so the rule base must not be freed or rebuilt while the table is in
 * use. A rule without the matching action keeps the entry's default for that setting.
 */
#include "qxauth/ahttpd/rule_match_table.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjtype.h"
#include "lib/qxobj/qxrules.h"
#include "lib/qxset/qxset.h"
#include "lib/qxu/qxprint.h"

namespace {

bool type_is(const QxSet* obj, const char* type) {
    const char* t = qxobj_get_type(obj);
    return t && strcasecmp(t, type) == 0;
}

// A match list into ranges, the domain mark and (sources) the user groups.
void read_side(const QxSet* list, QxRanges* ranges, int* domain, std::vector<std::string>* groups) {
    // A missing or Any list leaves the ranges, the domain mark and the groups as they were, and
    // its "op" is not read.
    if (!list || qxobj_is_true(list)) return;
    QxSetIter it(list, QxAtom::empty_atom());
    while (QxSet* obj = it.next()) {
        if (type_is(obj, "domain")) *domain = 1;
        if (groups && type_is(obj, "usrgroup")) {
            // The text before "@" is the group: "sales@net1" gives "sales", and a name without "@"
            // is kept whole because find then returns npos.
            std::string name = qxset_name(obj);
            groups->push_back(name.substr(0, name.find('@')));
        }
        if (ranges->add_netobj(obj, 1, 1) != 0)
            qx_error_log(0, 0, "rule_match_table_build: %s nested too deep", qxset_name(obj));
    }
    ranges->sort_merge();
    // Just the first three letters are compared, in either case, so "not in" negates as well as
    // "not".
    if (strncasecmp(qxobj_get_str(list, "op"), "not", 3) == 0) ranges->set_negate(true);
}

void read_services(const QxSet* list, std::vector<rule_service>* out) {
    QxSetIter it(list, QxAtom::empty_atom());
    int negate = list && strncasecmp(qxobj_get_str(list, "op"), "not", 3) == 0;
    while (QxSet* member = it.next()) {
        const QxSet* service = member;
        QxSet* resource = proxy_any_object();
        if (qxobj_has_service_resource(member)) {
            service = member->find_member(QxAtom("service"));
            resource = member->find_member(QxAtom("resource"));
        }
        rule_service s;
        if (qxobj_is_any(service)) {
            s.proto = 6;
        } else {
            s.proto = rule_match_proto_number(service);
            // The port comes in network byte order and is stored in host order; a result of zero
            // or less is stored as 0.
            int port = qxobj_service_port_n(service, 0);
            s.port = port > 0 ? ntohs(static_cast<uint16_t>(port)) : 0;
        }
        s.resources.push_back({resource, negate});
        out->push_back(std::move(s));
    }
    // A missing or empty list still yields one entry, so out holds at least one service on return.
    if (out->empty()) {
        rule_service any;
        any.resources.push_back({proxy_any_object(), 0});
        out->push_back(std::move(any));
    }
}

std::string first_value(const QxSet* rule, const char* attr) {
    QxSetIter it(rule ? rule->find_member(QxAtom(attr)) : nullptr, QxAtom::empty_atom());
    QxSet* v = it.next();
    return v ? qxset_name(v) : "";
}

// An action by its type, else by its name.
QxSet* action(const QxSet* rule, const char* name) {
    QxSet* a = rule_find_action(rule, name, 1);
    return a ? a : rule_find_action(rule, name, 0);
}

}  // namespace

int rule_match_proto_number(const QxSet* service) {
    if (!service) return 0;
    // The type decides before the attribute, so a "tcp" object gives 6 even if it carries a
    // "protocol" value.
    if (type_is(service, "tcp")) return 6;
    if (type_is(service, "udp")) return 17;
    if (type_is(service, "icmp")) return 1;
    return qxobj_get_int_default(service, "protocol", 0);
}

int rule_match_table_build(const QxSet* rules, rule_match_table* out) {
    if (!out) return -1;
    // No rule base: nothing is left of an earlier one, so every request is refused.
    out->rules.clear();
    if (!rules) return -1;
    QxSetIter it(rules, QxAtom::empty_atom());
    int number = 0;
    while (QxSet* rule = it.next()) {
        rule_match_entry e;
        e.number = ++number;
        e.rule = rule;
        e.flags = rule_action_bits(rule) & 0xff;
        read_side(rule->find_member(QxAtom("src")), &e.src, &e.src_domain, &e.groups);
        read_side(rule->find_member(QxAtom("dst")), &e.dst, &e.dst_domain, nullptr);
        read_services(rule->find_member(QxAtom("services")), &e.services);
        e.track = first_value(rule, "track");
        e.signon_method = rule_signon_method(rule);
        if (QxSet* ca = action(rule, "Client Auth"))
            e.timeout = static_cast<uint32_t>(qxobj_get_int_default(ca, "timeout", 0));
        if (QxSet* ua = action(rule, "User Auth")) e.allow_all_servers = qxobj_get_bool(ua, "all_servers");
        out->rules.push_back(std::move(e));
    }
    return number;
}
