// The rule-match table of the security servers, built from the rule base
// ("rules.C", as the rule-base reader gives it): one entry per rule with
// what the walk needs at hand.
//
// Read from each rule: the action bits; "src" and "dst" match lists (an
// "op" of "not" negates; domain objects mark the side as needing names;
// user groups give their "at" addresses and, by the name before the "@",
// the groups the rule allows); "services": service objects (tcp 6, udp 17,
// "other" by its "protocol"), a member with both "service" and "resource"
// binds a resource to its service, a service without one, and an empty or
// Any list, take the Any object; the first "track" value; the "Client
// Auth" action's "signon_method" and "timeout"; the "User Auth" action's
// "all_servers" (the "all servers" option of web user authentication).
// Time objects are not read from the file: the entries' time list is left
// empty (any time) for the caller to fill.
#pragma once

#include "qxauth/ahttpd/proxy_match.h"

class QxSet;

// The IP protocol number of a service object, or 0 when it has none.
int rule_match_proto_number(const QxSet* service);
// The entries of the rules of the list (its unnamed members, in order,
// numbered from 1). The table points into the rules: it is valid while
// they are. Returns the number of rules, or -1 for a null list (the table
// is then empty).
int rule_match_table_build(const QxSet* rules, rule_match_table* out);
