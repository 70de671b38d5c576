// The KELDA URL-filtering client against a KELDA UFP server entity on
// 127.0.0.1: what the request carries, the answer, and the session's end.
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
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/ufp.h"
#include "qxauth/ufp_kelda.h"
#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

struct ServerSeen {
    std::string url;
    int32_t id = 0;
    std::vector<std::string> info;  // "path=value"
    bool answer = true;
} g_srv;

int srv_cat(kelda_session* s, const char* url, int32_t id, kelda_info* info) {
    g_srv.url = url;
    g_srv.id = id;
    g_srv.info.clear();
    for (const char* path : {"source ip", "source port", "destination ip", "destination port", "mask", "mask_len",
                             "rule type"}) {
        std::string p = path;
        auto sp = p.find(' ');
        const char* v = sp == std::string::npos ? kelda_info_get(info, p.c_str(), nullptr)
                                                : kelda_info_get(info, p.substr(0, sp).c_str(),
                                                                 p.substr(sp + 1).c_str(), nullptr);
        if (v) g_srv.info.push_back(p + "=" + v);
    }
    if (!g_srv.answer) return 0;
    const unsigned char mask[2] = {0x12, 0x34};
    kelda_dg dg(UFP_DG_REPLY, 512);
    dg_printf(&dg, "ddb", UFP_CAT, id, mask, 2);
    kelda_send(s, &dg);
    return 0;
}

struct Seen {
    std::vector<int> connected, cat;
    std::vector<int> bits;
    std::vector<std::string> masks;
    int ends = 0;
};
void on_conn(kelda_session*, void* u, int status) { static_cast<Seen*>(u)->connected.push_back(status); }
void on_cat(kelda_session*, int status, int bits, const unsigned char* mask, ufp_cache_info*, void* u, const char*) {
    auto* s = static_cast<Seen*>(u);
    s->cat.push_back(status);
    s->bits.push_back(bits);
    s->masks.emplace_back(mask ? std::string(reinterpret_cast<const char*>(mask), static_cast<size_t>(bits / 8)) : "");
}
void on_end(void* u) { ++static_cast<Seen*>(u)->ends; }

class UfpKelda : public ::testing::Test {
protected:
    void SetUp() override {
        g_srv = ServerSeen{};
        kelda_env_set_loop(auto_sense_env(), loop.get());
        server_env = kelda_init(0);
        kelda_env_set_loop(server_env, loop.get());
        server = kelda_init_entity(server_env, &ufp_server_type, UFP_ATTR_CAT_RQST, srv_cat, KELDA_ATTR_ADDRESS,
                                   htonl(INADDR_LOOPBACK), KELDA_ATTR_PORT, 0, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(kelda_server_start(server, true), 0);
        peer = kelda_init_entity(auto_sense_env(), &ufp_server_type, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                 KELDA_ATTR_PORT, static_cast<int>(kelda_entity_port(server)), 0);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        ufp_kelda_reset();
        if (peer) kelda_destroy_entity(peer);
        if (server_env) kelda_env_destroy(server_env);
        loop.run_for(5);
    }
    int ask(kelda_session* s, Seen* seen, bool restrictive) {
        const unsigned char rule[2] = {0xa0, 0x0f};
        return ufp_kelda_cat_request(s, "http://k.example/", 9, htonl(0x0a000001), htons(1234), htonl(0xc0a80102),
                                     htons(80), rule, 12, on_cat, seen, restrictive);
    }
    Loop loop;
    kelda_env* server_env = nullptr;
    kelda_entity* server = nullptr;
    kelda_entity* peer = nullptr;
};

TEST_F(UfpKelda, RequestCarriesTheRuleAndTheAnswerComesBack) {
    Seen seen;
    kelda_session* s = ufp_kelda_init(peer, on_conn, &seen, on_end, &seen);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(seen.connected, std::vector<int>{0}) << "called at once";
    ASSERT_EQ(ask(s, &seen, true), 0);
    ASSERT_TRUE(loop.run_until([&] { return seen.cat.size() == 1; }));
    EXPECT_EQ(g_srv.url, "http://k.example/");
    EXPECT_EQ(g_srv.id, 9);
    EXPECT_EQ(g_srv.info, (std::vector<std::string>{"source ip=10.0.0.1", "source port=1234",
                                                    "destination ip=192.168.1.2", "destination port=80",
                                                    "mask=0xa00f", "mask_len=12", "rule type=restrictive"}));
    EXPECT_EQ(seen.cat[0], 9) << "the request-id field is the status";
    EXPECT_EQ(seen.masks[0], "\x12\x34");
    ufp_kelda_delete(s);
    loop.run_for(10);
    EXPECT_EQ(seen.ends, 0) << "a deleted handle hears nothing more";
}

// The server goes while a request waits: status 3, then the end callback.
TEST_F(UfpKelda, ALostSessionFailsTheWaiterAndEnds) {
    g_srv.answer = false;
    Seen seen;
    kelda_session* s = ufp_kelda_init(peer, on_conn, &seen, on_end, &seen);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(ask(s, &seen, false), 0);
    ASSERT_TRUE(loop.run_until([&] { return !g_srv.url.empty(); }));
    EXPECT_NE(std::find(g_srv.info.begin(), g_srv.info.end(), "rule type=permissive"), g_srv.info.end());
    kelda_env_destroy(server_env);
    server_env = nullptr;
    ASSERT_TRUE(loop.run_until([&] { return seen.ends == 1; }));
    EXPECT_EQ(seen.cat, std::vector<int>{UFP_GENERAL_ERROR});
}

}  // namespace
