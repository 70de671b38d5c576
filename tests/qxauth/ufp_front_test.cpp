// The URL-filtering front end against the fake direct server and a KELDA
// UFP server entity on 127.0.0.1, on a test clock: which back end each
// server gets, and the lives of the identifiers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelda/datagram.h"
#include "kelda/kelda.h"
#include "kelda/kelda_conf.h"
#include "kelda/ufp.h"
#include "lib/qxu/qxevent.h"
#include "qxauth/auto_sense_ufp.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/ufp.h"
#include "qxauth/ufp_kelda.h"
#include "tests/kelda/kelda_fixture.h"
#include "tests/qxauth/fake_ufp.h"

using namespace keldatest;
using namespace ufptest;

namespace {

int g_kelda_cats = 0;
int srv_cat(kelda_session* s, const char*, int32_t id, kelda_info*) {
    ++g_kelda_cats;
    const unsigned char mask[1] = {0x42};
    kelda_dg dg(UFP_DG_REPLY, 512);
    dg_printf(&dg, "ddb", UFP_CAT, id, mask, 1);
    kelda_send(s, &dg);
    return 0;
}

struct Seen {
    std::vector<uint32_t> ids;
    std::vector<int> statuses;
    std::vector<int> cat;
    std::vector<std::string> masks;
    int ends = 0;
};
void on_conn(uint32_t id, void* u, int status) {
    static_cast<Seen*>(u)->ids.push_back(id);
    static_cast<Seen*>(u)->statuses.push_back(status);
}
void on_end(uint32_t, void* u) { ++static_cast<Seen*>(u)->ends; }
void on_cat(uint32_t, int status, int bits, const unsigned char* mask, ufp_cache_info*, void* u, const char*) {
    static_cast<Seen*>(u)->cat.push_back(status);
    static_cast<Seen*>(u)->masks.emplace_back(
        mask ? std::string(reinterpret_cast<const char*>(mask), static_cast<size_t>((bits + 7) / 8)) : "");
}

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

class UfpFront : public ::testing::Test {
protected:
    void SetUp() override {
        g_skew = 0;
        g_kelda_cats = 0;
        T_event_set_clock(loop.get(), skewed_clock, nullptr);
        kelda_env_set_loop(auto_sense_env(), loop.get());
        ufp_direct_set_loop(loop.get());
        server_env = kelda_init(0);
        kelda_env_set_loop(server_env, loop.get());
        kserver = kelda_init_entity(server_env, &ufp_server_type, UFP_ATTR_CAT_RQST, srv_cat, KELDA_ATTR_ADDRESS,
                                    kLoopback, KELDA_ATTR_PORT, 0, 0);
        ASSERT_NE(kserver, nullptr);
        ASSERT_EQ(kelda_server_start(kserver, true), 0);
    }
    void TearDown() override {
        ufp_front_reset();
        ufp_kelda_reset();
        ufp_direct_reset();
        kelda_env_destroy(server_env);
        kelda_info_clear(kelda_env_info(auto_sense_env()));
        loop.run_for(5);
        ufp_direct_set_loop(nullptr);
        T_event_set_clock(loop.get(), nullptr, nullptr);
        g_skew = 0;
    }
    uint16_t kelda_port() const { return htons(kelda_entity_port(kserver)); }
    void configure(uint16_t port, const char* word) {
        ASSERT_EQ(kelda_info_set(kelda_env_info(auto_sense_env()), "server", "127.0.0.1",
                                 std::to_string(ntohs(port)).c_str(), word, nullptr),
                  0);
    }
    // Opens and waits for the connected callback; pings that get no answer
    // run out on the test clock.
    uint32_t open(uint16_t port, Seen* s) {
        uint32_t id = ufp_init(kLoopback, port, on_conn, s, on_end, s);
        EXPECT_NE(id, 0u);
        bool done = loop.run_until([&] { return !s->ids.empty(); }, 300);
        if (!done) {
            g_skew += UFP_FRONT_PING_MS + 1000;
            EXPECT_TRUE(loop.run_until([&] { return !s->ids.empty(); }));
        }
        return id;
    }
    int ask(uint32_t id, Seen* s) {
        const unsigned char rule[1] = {0xff};
        return ufp_cat_request(id, "http://f.example/", htons(3), htonl(0x0a000001), htons(1000), htonl(0x0a000002),
                               htons(80), rule, 8, on_cat, s, true);
    }
    Loop loop;
    kelda_env* server_env = nullptr;
    kelda_entity* kserver = nullptr;
};

// "protocol" gives the direct back end without a ping; a server without a
// KELDA answer gets it after the ping fails; one that answers gets KELDA.
TEST_F(UfpFront, EachServerGetsTheBackEndItSpeaks) {
    FakeUfp direct;
    direct.respond = [](const ufp_request& r) { return cat_reply(r.id, 8, "\x17"); };
    FakeUfp configured;
    configured.respond = direct.respond;
    configure(configured.port(), "protocol");
    struct Case {
        const char* name;
        uint16_t port;
        int version;
        std::string mask;
        bool pinged;
    };
    const Case cases[] = {
        {"configured protocol", configured.port(), AUTO_SENSE_DIRECT, "\x17", false},
        {"no KELDA answer", direct.port(), AUTO_SENSE_DIRECT, "\x17", true},
        {"KELDA answer", kelda_port(), AUTO_SENSE_KELDA, "\x42", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Seen s;
        uint32_t id = open(k.port, &s);
        ASSERT_EQ(s.ids, std::vector<uint32_t>{id});
        EXPECT_EQ(s.statuses, std::vector<int>{0});
        auto_sense_server* srv = find_server(ufp_front_sense_table(), kLoopback, k.port);
        ASSERT_NE(srv, nullptr);
        EXPECT_EQ(srv->version, k.version);
        ASSERT_EQ(ask(id, &s), 0);
        ASSERT_TRUE(loop.run_until([&] { return s.cat.size() == 1; }));
        EXPECT_EQ(s.masks[0], k.mask);
        ufp_delete(id);
        EXPECT_EQ(ufp_front_live(), 0);
    }
    EXPECT_EQ(g_kelda_cats, 1);
    EXPECT_EQ(configured.accepted(), 1) << "the configured server saw only the direct client";
    EXPECT_EQ(ask(12345, nullptr), -1) << "unknown identifier";
}

// A status 3 from the direct back end makes the server sensed again.
TEST_F(UfpFront, AFailureForgetsTheVersion) {
    FakeUfp direct;
    Seen s;
    uint32_t id = open(direct.port(), &s);
    auto_sense_server* srv = find_server(ufp_front_sense_table(), kLoopback, direct.port());
    ASSERT_EQ(srv->version, AUTO_SENSE_DIRECT);
    ASSERT_EQ(ask(id, &s), 0);
    ASSERT_TRUE(loop.run_until([&] { return direct.requests().size() == 1; }));
    direct.drop_connections();
    ASSERT_TRUE(loop.run_until([&] { return s.cat.size() == 1; }));
    EXPECT_EQ(s.cat[0], UFP_GENERAL_ERROR);
    EXPECT_EQ(srv->version, AUTO_SENSE_UNKNOWN);
    ufp_delete(id);
}

// Deleted while the ping is out: the requester hears nothing, the context
// goes when the ping ends, no back end is opened.
TEST_F(UfpFront, DeleteDuringThePing) {
    FakeUfp direct;
    Seen s;
    uint32_t id = ufp_init(kLoopback, direct.port(), on_conn, &s, on_end, &s);
    ASSERT_NE(id, 0u);
    ufp_delete(id);
    EXPECT_EQ(ufp_front_live(), 1) << "kept until the ping ends";
    loop.run_for(50);
    g_skew += UFP_FRONT_PING_MS + 1000;
    EXPECT_TRUE(loop.run_until([&] { return ufp_front_live() == 0; }));
    loop.run_for(50);
    EXPECT_TRUE(s.ids.empty());
    EXPECT_TRUE(direct.requests().empty()) << "no back end opened";
    EXPECT_LE(direct.accepted(), 1) << "the ping's connection only";
}

// 2048 live contexts fill the identifier table.
TEST_F(UfpFront, AFullIdentifierTableRefusesTheOpen) {
    FakeUfp direct;
    configure(direct.port(), "protocol");
    Seen s;
    std::vector<uint32_t> ids;
    for (int i = 0; i < UFP_FRONT_IDS; ++i) ids.push_back(ufp_init(kLoopback, direct.port(), on_conn, &s, on_end, &s));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
    EXPECT_EQ(ufp_init(kLoopback, direct.port(), on_conn, &s, on_end, &s), 0u);
    for (uint32_t id : ids) ufp_delete(id);
    EXPECT_TRUE(loop.run_until([&] { return ufp_front_live() == 0; }));
    EXPECT_TRUE(s.ids.empty());
}

}  // namespace
