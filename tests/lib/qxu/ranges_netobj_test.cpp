#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "lib/qxset/qxset.h"
#include "lib/qxu/qxranges.h"

namespace {

using Attrs = std::initializer_list<std::pair<const char*, const char*>>;

QxSet* make(const char* name) { return new QxSet(QxAtom(name)); }

// An object named name with the given attributes (name -> value text).
QxSet* object(const char* name, Attrs attrs) {
    QxSet* s = make(name);
    for (const auto& [attr, value] : attrs) s->add_member(QxAtom(attr), make(value));
    return s;
}

QxSet* group(const char* name, std::initializer_list<QxSet*> members) {
    QxSet* g = object(name, {{"type", "group"}});
    for (QxSet* m : members) g->add_member(QxAtom::empty_atom(), m);
    return g;
}

// Owns a top-level object for the length of a test.
struct Owned {
    explicit Owned(QxSet* s) : set(s) { QxSet_ref(set); }
    ~Owned() { QxSet_unref(set); }
    QxSet* set;
};

uint32_t H(const char* dotted) { return ntohl(inet_addr(dotted)); }

QxRanges from(const QxSet* obj, int expand = 1, int with_if = 0) {
    QxRanges r;
    EXPECT_EQ(r.add_netobj(obj, expand, with_if), 0);
    r.sort_merge();
    return r;
}

struct Probe {
    const char* addr;
    int in;
};

void expect_probes(const QxRanges& r, std::initializer_list<Probe> probes, const char* what) {
    for (const Probe& p : probes) EXPECT_EQ(r.contains(H(p.addr)), p.in) << what << " " << p.addr;
}

TEST(RangesNetobj, NullMatchesNothingAnyMatchesAll) {
    QxRanges none = from(nullptr);
    EXPECT_FALSE(none.any());
    expect_probes(none, {{"10.0.0.1", 0}, {"0.0.0.0", 0}}, "null");
    for (const char* any_name : {"Any", "any", "ANY"}) {
        Owned any(make(any_name));
        QxRanges all = from(any.set);
        EXPECT_TRUE(all.any()) << any_name;
        expect_probes(all, {{"10.0.0.1", 1}, {"255.255.255.255", 1}}, any_name);
    }
}

TEST(RangesNetobj, ObjectKinds) {
    Owned host(object("gw", {{"type", "gateway"}, {"ipaddr", " 10.0.0.1"}, {"valid_ipaddr", "192.168.5.5"}}));
    host.set->add_member(QxAtom("if-0"), object("eth0", {{"ipaddr", "10.0.1.1"}}));
    host.set->add_member(QxAtom("if-1"), make("10.0.2.1"));
    host.set->add_member(QxAtom("other"), object("x", {{"ipaddr", "10.0.3.1"}}));
    Owned named(object("10.3.3.3", {{"type", "host"}}));
    Owned net(object("n", {{"type", "network"}, {"ipaddr", "10.1.0.0"}, {"netmask", "255.255.0.0"}}));
    Owned classful(object("c", {{"type", "network"}, {"ipaddr", "172.16.0.0"}}));
    Owned range(object("r", {{"type", "machines_range"}, {"ipaddr_first", "10.0.0.5"}, {"ipaddr_last", "10.0.0.9"}}));
    Owned reversed(object("r2", {{"type", "machines_range"}, {"ipaddr_first", "10.0.0.9"}, {"ipaddr_last", "10.0.0.5"}}));
    Owned domain(object(".example.com", {{"type", "domain"}}));
    struct Case {
        const char* what;
        const QxSet* obj;
        int with_if;
        std::initializer_list<Probe> probes;
    } cases[] = {
        {"gateway",
         host.set,
         0,
         {{"10.0.0.1", 1}, {"10.0.1.1", 1}, {"10.0.2.1", 1}, {"10.0.3.1", 0}, {"192.168.5.5", 0}}},
        {"gateway with interfaces", host.set, 1, {{"10.0.0.1", 1}, {"192.168.5.5", 1}}},
        {"host named by its address", named.set, 0, {{"10.3.3.3", 1}, {"10.3.3.4", 0}}},
        {"network", net.set, 0, {{"10.1.0.0", 1}, {"10.1.200.3", 1}, {"10.2.0.0", 0}, {"10.0.255.255", 0}}},
        {"network with the classful mask", classful.set, 0, {{"172.16.9.9", 1}, {"172.17.0.0", 0}}},
        {"machines range", range.set, 0, {{"10.0.0.5", 1}, {"10.0.0.9", 1}, {"10.0.0.10", 0}, {"10.0.0.4", 0}}},
        {"reversed range", reversed.set, 0, {{"10.0.0.7", 0}}},
        {"domain", domain.set, 0, {{"10.0.0.1", 0}}},
    };
    for (const auto& c : cases) {
        QxRanges r = from(c.obj, 1, c.with_if);
        EXPECT_FALSE(r.any()) << c.what;
        expect_probes(r, c.probes, c.what);
    }
}

TEST(RangesNetobj, ServicePortIsOneValue) {
    Owned tcp(object("http", {{"type", "tcp"}, {"port", "80"}}));
    Owned expr(object("high", {{"type", "udp"}, {"port", ">1023"}}));
    QxRanges r = from(tcp.set);
    EXPECT_EQ(r.contains(80), 1);
    EXPECT_EQ(r.contains(81), 0);
    QxRanges none = from(expr.set);
    EXPECT_EQ(none.count(), 0);
}

TEST(RangesNetobj, GroupsAndUserGroups) {
    Owned g(group("g", {object("h", {{"type", "host"}, {"ipaddr", "10.0.0.1"}}),
                        object("n", {{"type", "network"}, {"ipaddr", "10.1.0.0"}, {"netmask", "255.255.0.0"}})}));
    expect_probes(from(g.set), {{"10.0.0.1", 1}, {"10.1.2.3", 1}, {"10.0.0.2", 0}}, "group");

    Owned with_any(group("ga", {make("Any"), object("h", {{"type", "host"}, {"ipaddr", "10.0.0.1"}})}));
    EXPECT_TRUE(from(with_any.set).any());

    Owned users(object("staff", {{"type", "usrgroup"}}));
    users.set->add_member(QxAtom("at"), object("n", {{"type", "network"}, {"ipaddr", "10.9.0.0"}, {"netmask", "255.255.0.0"}}));
    expect_probes(from(users.set, 1), {{"10.9.1.1", 1}}, "usrgroup expanded");
    QxRanges unexpanded = from(users.set, 0);
    EXPECT_FALSE(unexpanded.any());
    expect_probes(unexpanded, {{"10.9.1.1", 0}}, "usrgroup not expanded");
}

TEST(RangesNetobj, AddedAnyStaysAcrossLaterObjects) {
    Owned any(make("Any"));
    Owned host(object("h", {{"type", "host"}, {"ipaddr", "10.0.0.1"}}));
    QxRanges a;
    a.add_netobj(any.set, 1, 0);
    a.add_netobj(host.set, 1, 0);
    EXPECT_TRUE(a.any());
    QxRanges b;
    b.add_netobj(host.set, 1, 0);
    b.add_netobj(any.set, 1, 0);
    EXPECT_TRUE(b.any());
    QxRanges c;
    c.add_netobj(host.set, 1, 0);
    c.sort_merge();
    EXPECT_EQ(c.contains(H("10.0.0.2")), 0);
}

TEST(RangesNetobj, GroupThatHoldsItselfEnds) {
    QxSet* inner = group("inner", {});
    Owned outer(group("outer", {object("h", {{"type", "host"}, {"ipaddr", "10.0.0.1"}}), inner}));
    inner->add_member(QxAtom::empty_atom(), outer.set);  // outer -> inner -> outer
    QxRanges r = from(outer.set);
    expect_probes(r, {{"10.0.0.1", 1}, {"10.0.0.2", 0}}, "cycle");
    inner->remove_member(QxAtom::empty_atom());  // break the cycle so both free
}

TEST(RangesNetobj, NestingTooDeepFails) {
    QxSet* leaf = object("h", {{"type", "host"}, {"ipaddr", "10.0.0.1"}});
    QxSet* top = leaf;
    for (int i = 0; i < 100; ++i) top = group("g", {top});
    Owned owner(top);
    QxRanges r;
    EXPECT_EQ(r.add_netobj(top, 1, 0), -1);
}

}  // namespace
