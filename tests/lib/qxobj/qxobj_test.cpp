#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/qxobj/qxobj.h"
#include "lib/qxobj/qxobjdb.h"
#include "lib/qxset/qxset.h"
#include "tests/lib/qxobj/obj_fixture.h"

namespace {

std::vector<std::string> names(QxSet** array) {
    std::vector<std::string> out;
    for (size_t i = 0; array && array[i]; ++i) out.push_back(qxset_name(array[i]));
    std::free(array);
    return out;
}

TEST(QxObjAttr, GetStrGivesEmptyForMissingAndTheOwnNameWithoutAttr) {
    Top o(obj_with("host1", {{"ipaddr", "10.0.0.1"}}));
    EXPECT_STREQ(qxobj_get_str(o, "ipaddr"), "10.0.0.1");
    EXPECT_STREQ(qxobj_get_str(o, "missing"), "");
    EXPECT_STREQ(qxobj_get_str(nullptr, "ipaddr"), "");
    EXPECT_STREQ(qxobj_get_str(o, nullptr), "host1");
    EXPECT_EQ(qxobj_get_type(o), nullptr);
    EXPECT_EQ(qxobj_get_type(nullptr), nullptr);
    qxobj_set_str(o, "type", "host");
    EXPECT_STREQ(qxobj_get_type(o), "host");
    EXPECT_EQ(qxset_name(nullptr), nullptr);
}

TEST(QxObjAttr, SetterReplacesTheFirstValueAndRenamesWithoutAttr) {
    Top o(qxset_new("a"));
    qxobj_set_str(o, "port", "80");
    qxobj_set_int(o, "port", 443);
    EXPECT_EQ(qxset_member_count(o), 1);
    EXPECT_STREQ(qxobj_get_str(o, "port"), "443");
    EXPECT_EQ(qxset_member_count(qxobj_find_or_add(o, "port", 0)), 0);
    qxobj_set_str(o, nullptr, "renamed");
    EXPECT_STREQ(qxset_name(o), "renamed");
    EXPECT_EQ(qxobj_set_str(nullptr, "x", "y"), -1);
}

TEST(QxObjAttr, IntegersReadAsStrtolBaseZero) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"42", 42},        {"-7", -7},           {"0x1f", 31},         {"0X10", 16},         {"017", 15},
        {"08", 0},  // octal stops at the 8
        {"  12", 12},      {"12abc", 12},        {"abc", 0},           {"0xffffffff", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        Top o(obj_with("o", {{"n", c.text}}));
        int out = -12345;
        EXPECT_EQ(qxobj_get_int(o, "n", &out), 1) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
    }
    Top o(obj_with("0x20", {{"empty", ""}}));
    int out = -12345;
    EXPECT_EQ(qxobj_get_int(o, "empty", &out), 0);
    EXPECT_EQ(qxobj_get_int(o, "missing", &out), 0);
    EXPECT_EQ(qxobj_get_int(nullptr, "n", &out), 0);
    EXPECT_EQ(qxobj_get_int(o, "empty", nullptr), 0);
    EXPECT_EQ(out, -12345);
    EXPECT_EQ(qxobj_get_int(o, nullptr, &out), 1);  // the object's own name
    EXPECT_EQ(out, 32);
}

TEST(QxObjAttr, UnsignedAndDefaultReaders) {
    struct Case {
        const char* text;
        unsigned int want;
    } cases[] = {{"0xffffffff", 0xffffffffu}, {"4294967296", 0xffffffffu}, {"-1", 0xffffffffu},
                 {"010", 8},                  {"900", 900},               {"--1", 0}};
    for (const Case& c : cases) {
        Top o(obj_with("o", {{"n", c.text}}));
        unsigned int out = 1;
        EXPECT_EQ(qxobj_get_uint(o, "n", &out), 1) << c.text;
        EXPECT_EQ(out, c.want) << c.text;
        EXPECT_EQ(qxobj_get_ulong(o, "n"), c.want) << c.text;
    }
    Top o(obj_with("7", {{"n", "0x10"}, {"e", ""}}));
    unsigned int out = 5;
    EXPECT_EQ(qxobj_get_uint(o, nullptr, &out), 0);  // the attribute is required
    EXPECT_EQ(qxobj_get_uint(o, "e", &out), 0);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(qxobj_get_ulong(o, "missing"), 0u);
    EXPECT_EQ(qxobj_get_int_default(o, "n", 9), 0);  // atoi reads no hex
    EXPECT_EQ(qxobj_get_int_default(o, "e", 9), 9);
    EXPECT_EQ(qxobj_get_int_default(o, "missing", 9), 9);
}

TEST(QxObjAttr, BoolIsALowerCaseT) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {{"true", 1}, {"t", 1}, {"tomato", 1}, {"True", 0}, {"TRUE", 0}, {"false", 0}, {"", 0}, {"1", 0}};
    for (const Case& c : cases) {
        Top o(obj_with("o", {{"b", c.text}}));
        EXPECT_EQ(qxobj_get_bool(o, "b"), c.want) << c.text;
    }
    Top t(qxset_new("true"));
    EXPECT_EQ(qxobj_get_bool(t, nullptr), 1);
    EXPECT_EQ(qxobj_get_bool(t, "missing"), 0);
    EXPECT_EQ(qxobj_get_bool(nullptr, "b"), 0);
}

TEST(QxObjAttr, HexRoundTripAndLimits) {
    Top o(qxset_new("o"));
    const uint8_t bytes[] = {0x00, 0xab, 0x7f, 0x10};
    ASSERT_EQ(qxobj_set_hex(o, "seed", bytes, 4), 0);
    EXPECT_STREQ(qxobj_get_str(o, "seed"), "00ab7f10");
    uint8_t buf[8] = {};
    EXPECT_EQ(qxobj_get_hex(o, "seed", buf, sizeof buf), 4);
    EXPECT_EQ(std::memcmp(buf, bytes, 4), 0);
    EXPECT_EQ(qxobj_get_hex(o, "seed", buf, 2), 2);  // at most size bytes

    struct Case {
        const char* text;
        int want;
    } cases[] = {{"ABcd1", 2}, {"", -1}, {"zz", -1}, {"0", 0}};
    for (const Case& c : cases) {
        qxobj_set_str(o, "h", c.text);
        EXPECT_EQ(qxobj_get_hex(o, "h", buf, sizeof buf), c.want) << c.text;
    }
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(qxobj_get_hex(o, "missing", buf, sizeof buf), -1);
}

TEST(QxObjAttr, TypedSetters) {
    Top o(qxset_new("o"));
    EXPECT_EQ(qxobj_set_typed(o, "h", kQxTypedHex, 255), o.set);
    EXPECT_STREQ(qxobj_get_str(o, "h"), "0x000000ff");
    EXPECT_EQ(qxobj_set_dec(o, "d", -5), o.set);
    EXPECT_STREQ(qxobj_get_str(o, "d"), "-5");
    EXPECT_EQ(qxobj_set_typed(o, "t", kQxTypedText, reinterpret_cast<intptr_t>("hello")), o.set);
    EXPECT_STREQ(qxobj_get_str(o, "t"), "hello");
    EXPECT_EQ(qxobj_set_typed(o, "t", kQxTypedText, 0), o.set);  // null text: nothing
    EXPECT_STREQ(qxobj_get_str(o, "t"), "hello");
    Top src(obj_with("val", {{"inner", "x"}}));
    EXPECT_EQ(qxobj_set_typed(o, "s", kQxTypedSet, reinterpret_cast<intptr_t>(src.set)), o.set);
    QxSet* copy = qxobj_find_or_add(o, "s", 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, src.set);
    EXPECT_STREQ(qxobj_get_str(copy, "inner"), "x");
    EXPECT_EQ(qxobj_set_typed(o, "x", 99, 1), nullptr);
    EXPECT_EQ(qxobj_find_or_add(o, "x", 0), nullptr);
}

TEST(QxObjMembers, FindOrAddAndRemove) {
    Top o(qxset_new("o"));
    EXPECT_EQ(qxobj_find_or_add(o, "m", 0), nullptr);
    QxSet* m = qxobj_find_or_add(o, "m", 1);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(qxset_name(m), "");
    EXPECT_EQ(qxobj_find_or_add(o, "m", 1), m);
    EXPECT_EQ(qxobj_find_create(o, "m", 0), m);
    EXPECT_EQ(qxobj_find_or_add(nullptr, "m", 1), nullptr);
    EXPECT_EQ(qxobj_remove_member(o, "m"), 0);
    EXPECT_EQ(qxobj_remove_member(o, "m"), -1);
}

TEST(QxObjMembers, ListsArraysAndLookups) {
    Top cls(qxset_new("netobj"));
    qxobj_add_member(cls, obj_with("b", {{"ipaddr", "10.0.0.2"}}));
    qxobj_add_member(cls, obj_with("a", {{"ipaddr", "10.0.0.1"}}));
    qxobj_add_named(cls, "attr", qxset_new("v"));
    qxobj_add_named(cls, "attr", qxset_new("w"));
    qxobj_add_member(cls, qxset_new("Any"));

    EXPECT_EQ(qxobj_count_members(cls), 3);
    EXPECT_EQ(qxset_member_count(cls), 5);
    const char** list = qxobj_list_names(cls);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "b");
    EXPECT_STREQ(list[1], "a");
    EXPECT_STREQ(list[2], "Any");
    EXPECT_EQ(list[3], nullptr);
    std::free(list);
    EXPECT_EQ(names(qxobj_get_members(cls, "attr")), (std::vector<std::string>{"v", "w"}));
    EXPECT_EQ(names(qxobj_get_members(cls, nullptr)), (std::vector<std::string>{"b", "a", "Any"}));
    EXPECT_EQ(qxobj_get_members(cls, "none"), nullptr);
    auto by_name = [](const void* x, const void* y) {
        return std::strcmp(qxset_name(*static_cast<QxSet* const*>(x)), qxset_name(*static_cast<QxSet* const*>(y)));
    };
    EXPECT_EQ(names(qxobj_get_members_sorted(cls, "", by_name)), (std::vector<std::string>{"Any", "a", "b"}));
    auto has_addr = [](const QxSet* s) { return *qxobj_get_str(s, "ipaddr") ? 1 : 0; };
    EXPECT_EQ(names(qxobj_get_members_filtered(cls, "", has_addr)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(qxobj_get_members_filtered(cls, "", nullptr), nullptr);

    EXPECT_STREQ(qxset_name(qxobj_find_by_name(cls, "a")), "a");
    EXPECT_EQ(qxobj_find_by_name(cls, "A"), nullptr);
    EXPECT_EQ(qxobj_find_by_name(cls, "v"), nullptr);  // named members are no objects
    EXPECT_STREQ(qxset_name(qxobj_find_elem_nocase(cls, "ANY")), "Any");
    EXPECT_EQ(qxobj_find_path(cls, "ANY"), qxobj_find_elem_nocase(cls, "ANY"));
    EXPECT_STREQ(qxset_name(qxobj_find_by_name_or_addr(cls, "10.0.0.1")), "a");
    EXPECT_STREQ(qxset_name(qxobj_find_by_name_or_addr(cls, "b")), "b");
    EXPECT_STREQ(qxobj_name_at(cls, 2), "attr");
    EXPECT_STREQ(qxset_name(qxobj_member_at(cls, 3)), "w");
    EXPECT_EQ(qxobj_has_no_members(cls), 0);
}

TEST(QxObjMembers, PutElemRemoveValueClearAndReplace) {
    Top l(qxset_new("list"));
    QxSet* x = qxset_new("x");
    EXPECT_EQ(qxobj_put_elem(l, x), 1);
    EXPECT_EQ(qxobj_put_elem(l, qxset_new("x")), 0);  // same name: replaced
    EXPECT_EQ(qxobj_count_members(l), 1);
    QxSet* y = qxset_new("y");
    qxobj_add_named(l, "n", y);
    EXPECT_EQ(qxobj_remove_value(l, y), 0);
    EXPECT_EQ(qxset_member_count(l), 1);

    // Replacing a set's members by those of its own member: the source lives
    // only inside the destination.
    QxSet* inner = obj_with("inner", {{"p", "1"}, {"q", "2"}});
    qxobj_add_named(l, "inner", inner);
    qxobj_replace_members(l, inner);
    ASSERT_EQ(qxset_member_count(l), 2);
    EXPECT_STREQ(qxobj_get_str(l, "p"), "1");
    EXPECT_STREQ(qxobj_get_str(l, "q"), "2");
    qxobj_replace_members(l, l);
    EXPECT_EQ(qxset_member_count(l), 2);
    qxobj_clear_members(l);
    EXPECT_EQ(qxobj_has_no_members(l), 1);
    Top e(qxset_new(""));
    EXPECT_EQ(qxobj_is_empty(e), 1);
    EXPECT_EQ(qxobj_is_empty(l), 0);
}

TEST(QxObjMembers, NewTypedGoesIntoTheListOnce) {
    Top l(qxset_new("netobj"));
    QxSet* first = qxobj_new_typed(l, "gw", "gateway");
    ASSERT_NE(first, nullptr);
    QxSet* second = qxobj_new_typed(l, "gw", "host");
    EXPECT_EQ(qxobj_count_members(l), 1);
    EXPECT_EQ(qxobj_find_by_name(l, "gw"), second);
    EXPECT_STREQ(qxobj_get_type(second), "host");
    Top alone(qxobj_new_typed(nullptr, "h", "host"));
    EXPECT_STREQ(qxobj_get_type(alone), "host");
}

TEST(QxObjMembers, AnyAndTrueKeywords) {
    struct Case {
        const char* name;
        const char* elem;
        int any;
        int truth;
    } cases[] = {{"any", nullptr, 1, 0}, {"ANY", nullptr, 1, 0}, {"", "Any", 1, 0}, {"x", "anyone", 0, 0},
                 {"True", nullptr, 0, 1}, {"", "true", 0, 1},    {"t", nullptr, 0, 0}};
    for (const Case& c : cases) {
        Top o(qxset_new(c.name));
        if (c.elem) qxobj_add_member(o, qxset_new(c.elem));
        EXPECT_EQ(qxobj_is_any(o), c.any) << c.name;
        EXPECT_EQ(qxobj_is_true(o), c.truth) << c.name;
    }
    EXPECT_EQ(qxobj_is_any(nullptr), 0);
    EXPECT_EQ(qxobj_is_true(nullptr), 0);
}

QxSet* group(const char* name) { return qxobj_new_typed(nullptr, name, "group"); }

TEST(QxObjFindInDb, FindsInsideGroupsDepthFirstAndSurvivesCycles) {
    Top cls(qxset_new("netobj"));
    QxSet* g1 = group("g1");
    QxSet* g2 = qxobj_new_typed(nullptr, "g2", "UsrGroup");
    QxSet* deep = qxset_new("deep");
    qxobj_add_member(cls, qxset_new("top"));
    qxobj_add_member(cls, g1);
    qxobj_add_member(g1, g2);
    qxobj_add_member(g2, deep);
    QxSet* other = qxset_new("deep");
    qxobj_add_member(cls, group("g3"));
    qxobj_add_member(qxobj_find_by_name(cls, "g3"), other);

    EXPECT_STREQ(qxset_name(qxobj_find_in_db(cls, "top")), "top");
    EXPECT_EQ(qxobj_find_in_db(cls, "deep"), deep);  // g1's subtree comes first
    EXPECT_EQ(qxobj_find_in_db(cls, "g2"), g2);
    EXPECT_EQ(qxobj_find_in_db(cls, "nowhere"), nullptr);

    // Two groups that hold each other: the search ends.
    QxSet* a = group("a");
    QxSet* b = group("b");
    qxobj_add_member(a, b);
    qxobj_add_member(b, a);
    qxobj_add_member(cls, a);
    EXPECT_EQ(qxobj_find_in_db(cls, "nowhere"), nullptr);
    EXPECT_EQ(qxobj_find_in_db(cls, "b"), b);
    qxobj_remove_value(b, a);  // break the cycle so the sets can be freed
}

TEST(QxObjRef, MakeFollowAndErrorTexts) {
    Top db(qxset_new("netobj"));
    QxSet* target = obj_with("gw1", {{"type", "gateway"}});
    qxobj_add_member(db, target);

    Top ref(qxobj_make_ref(target));
    EXPECT_STREQ(qxset_name(ref), "");
    EXPECT_STREQ(qxobj_get_str(ref, "refname"), "#_gw1");
    EXPECT_EQ(qxobj_is_refobj(ref), 1);
    EXPECT_STREQ(qxobj_get_refname(ref), "gw1");
    EXPECT_EQ(qxobj_deref(ref, db), target);
    EXPECT_EQ(qxobj_deref(nullptr, db), nullptr);

    // Without a database the thread's current one is used, none at first.
    EXPECT_EQ(qxobj_deref(ref, nullptr), nullptr);
    qxobj_db_set_class("netobj", db);
    EXPECT_EQ(qxobj_deref(ref, nullptr), target);
    qxobj_db_set_class("netobj", nullptr);

    Top shortref(qxobj_make_ref_name(""));
    EXPECT_STREQ(qxobj_get_str(shortref, "refname"), "#_");
    EXPECT_EQ(qxobj_deref(shortref, db), nullptr);
    Top typed(qxobj_deref_typed(target));
    EXPECT_STREQ(qxobj_get_refname(typed), "gw1");

    Top upper(obj_with("", {{"type", "RefObj"}, {"refname", "#_missing"}}));
    EXPECT_EQ(qxobj_is_refobj(upper), 1);
    EXPECT_STREQ(qxobj_ref_error_text(upper), "Object missing not found");
    EXPECT_STREQ(qxobj_ref_error_text(target), "Not a reference");
    EXPECT_STREQ(qxobj_ref_error_text(nullptr), "Not a reference");
    Top longref(qxobj_make_ref_name("a_name_of_21_letters_"));
    EXPECT_STREQ(qxobj_ref_error_text(longref), "Object  not found");
    Top ref20(qxobj_make_ref_name("a_name_of_20_letters"));
    EXPECT_STREQ(qxobj_ref_error_text(ref20), "Object a_name_of_20_letters not found");
    EXPECT_EQ(qxobj_get_refname(target), nullptr);
}

TEST(QxObjProps, PortExpressions) {
    struct Case {
        const char* text;
        int low, high;
    } cases[] = {
        {nullptr, 0, 65535}, {"", 0, 65535},       {"  ", 0, 65535},    {">1023", 1024, 65535},
        {">=1023", 1023, 65535}, {">", 0, 65535},  {">=", 0, 65535},    {"<1024", 0, 1023},
        {"<=1024", 0, 1024}, {"<0", 0, 0},         {"<", 0, 65535},     {"<=", 0, 65535},
        {"6000-", 6000, 65535}, {"6000-0", 6000, 65535}, {"6000-6010", 6000, 6010}, {"0-", 0, 0},
        {"80", 80, 80},      {"  443", 443, 443},  {"> 22", 23, 65535},
    };
    for (const Case& c : cases) {
        int low = -1, high = -1;
        qxobj_port_range(c.text, &low, &high);
        EXPECT_EQ(low, c.low) << (c.text ? c.text : "(null)");
        EXPECT_EQ(high, c.high) << (c.text ? c.text : "(null)");
    }
    Top svc(obj_with("svc", {{"port", ">1023"}, {"src_port_from", "100"}, {"src_port_to", ""}}));
    int from, to, low, high;
    qxobj_src_port_range(svc, &from, &to, &low, &high);
    EXPECT_EQ(from, 100);
    EXPECT_EQ(to, 65535);
    EXPECT_EQ(low, 1024);
    EXPECT_EQ(high, 65535);
}

TEST(QxObjProps, ServerAndRuleProperties) {
    struct Case {
        const char* value;
        int kind;
    } kinds[] = {{"server", 1}, {"CLIENT", 2}, {"client2nd", 3}, {"other", 0}};
    for (const Case& c : kinds) {
        Top o(obj_with("o", {{"cacheufp", c.value}}));
        EXPECT_EQ(ufp_server_kind(o), c.kind) << c.value;
        Top holder(qxset_new("h"));
        qxobj_set_member(holder, "resource", qxobj_copy(o));
        EXPECT_EQ(qxobj_get_resource(holder), c.kind) << c.value;
    }
    EXPECT_EQ(qxobj_get_resource(nullptr), 0);
    Top rule(obj_with("r", {{"op", "is Not in"}, {"service", "s"}, {"resource", "r"}}));
    EXPECT_EQ(qxobj_is_negated(rule), 1);
    EXPECT_EQ(qxobj_has_service_resource(rule), 1);
    qxobj_set_str(rule, "op", "NOT");
    EXPECT_EQ(qxobj_is_negated(rule), 0);
    qxobj_remove_member(rule, "resource");
    EXPECT_EQ(qxobj_has_service_resource(rule), 0);
}

TEST(QxObjProps, StaticTranslationNames) {
    Top host(obj_with("web", {{"type", "host"}, {"add_adtr_rule", "true"}, {"netobj_adtr_method", "adtr_static"}}));
    EXPECT_EQ(qxobj_is_static_adtr(host), 1);
    EXPECT_STREQ(qxobj_valid_addr_name(host), "web (Valid Address)");
    EXPECT_STREQ(qxobj_get_str(host, "valid_addr_name"), "web (Valid Address)");
    Top net(obj_with("lan", {{"type", "network"}, {"add_adtr_rule", "true"}, {"netobj_adtr_method", "adtr_static"}}));
    EXPECT_STREQ(qxobj_valid_addr_name(net), "lan (Valid Addresses)");
    qxobj_clear_adtr(net);
    EXPECT_STREQ(qxobj_get_str(net, "add_adtr_rule"), "false");
    EXPECT_STREQ(qxobj_valid_addr_name(net), "");
    Top hide(obj_with("x", {{"add_adtr_rule", "True"}, {"netobj_adtr_method", "adtr_static"}}));
    EXPECT_EQ(qxobj_is_static_adtr(hide), 0);
}

TEST(QxObjProps, UriResourceFollowsTheSetupTypes) {
    Top setup(qxset_new("setup"));
    QxSet* types = qxobj_find_or_add(setup, "resources_types", 1);
    qxobj_add_member(types, obj_with("uri", {{"type", "uri"}}));
    qxobj_add_member(types, obj_with("ftp", {{"type", "ftp"}}));

    Top direct(qxset_new("r1"));
    qxobj_set_member(direct, "res_type", obj_with("", {{"type", "URI"}}));
    EXPECT_EQ(qxobj_is_uri_resource(direct), 1);

    Top byref(qxset_new("r2"));
    qxobj_set_member(byref, "res_type", qxobj_make_ref_name("uri"));
    EXPECT_EQ(qxobj_is_uri_resource(byref), 0);  // no setup database loaded
    qxobj_db_set_setup(setup);
    EXPECT_EQ(qxobj_is_uri_resource(byref), 1);
    qxobj_set_member(byref, "res_type", qxobj_make_ref_name("ftp"));
    EXPECT_EQ(qxobj_is_uri_resource(byref), 0);
    qxobj_db_set_setup(nullptr);
}

}  // namespace

namespace {

TEST(QxObjText, EqualTextComparesTheWrittenForms) {
    Top a(obj_with("o", {{"port", "80"}, {"_private", "x"}}));
    Top b(obj_with("o", {{"port", "80"}}));
    Top c(obj_with("o", {{"port", "81"}}));
    EXPECT_EQ(qxobj_equal_text(a, b), 1);  // private members are never written
    EXPECT_EQ(qxobj_equal_text(a, c), 0);
    qxobj_set_str(b, nullptr, "renamed");
    EXPECT_EQ(qxobj_equal_text(a, b), 0);
}

}  // namespace
