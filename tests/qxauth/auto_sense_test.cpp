// Unique identifiers, and the sensing of a server's protocol by a KELDA ping
// against a server entity on 127.0.0.1 (or a closed port), on a test clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "kelda/kelda.h"
#include "qxauth/auto_sense_av_client.h"
#include "qxauth/kelda_auto_sense.h"
#include "qxauth/uniq_id.h"
#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

TEST(UniqId, SlotsReuseWrapAndFullness) {
    uniq_id_table* t = uniq_id_table_new(4);
    ASSERT_NE(t, nullptr);
    int v[6];
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(uniq_id_add(t, &v[i]));
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(uniq_id_add(t, &v[4]), 0u);  // full
    EXPECT_EQ(uniq_id_remove(t, 1), &v[0]);
    EXPECT_EQ(uniq_id_remove(t, 1), nullptr);
    // Slot 1 is taken again under a new identifier: the old one finds nothing.
    EXPECT_EQ(uniq_id_add(t, &v[4]), 5u);
    EXPECT_EQ(uniq_id_get(t, 1), nullptr);
    EXPECT_EQ(uniq_id_get(t, 5), &v[4]);
    EXPECT_EQ(uniq_id_get(t, 0), nullptr);
    uniq_id_table_free(t);

    // Past the top the identifiers wrap, skipping 0 (no signed overflow).
    t = uniq_id_table_new(3);
    t->last = std::numeric_limits<uint32_t>::max() - 1;
    EXPECT_EQ(uniq_id_add(t, &v[0]), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(uniq_id_add(t, &v[1]), 1u);
    EXPECT_EQ(uniq_id_get(t, std::numeric_limits<uint32_t>::max()), &v[0]);
    uniq_id_table_free(t);
    EXPECT_EQ(uniq_id_table_new(0), nullptr);
}

TEST(AvAction, KeywordsInAnyCase) {
    const struct {
        const char* word;
        int action;
    } cases[] = {{"CURE", AV_ACTION_CURE}, {"none", AV_ACTION_NONE}, {"Check", AV_ACTION_CHECK},
                 {"scan", AV_ACTION_UNSET}, {"", AV_ACTION_UNSET}, {nullptr, AV_ACTION_UNSET}};
    for (const auto& k : cases) EXPECT_EQ(av_action_of(k.word), k.action) << (k.word ? k.word : "(null)");
}

struct Sensed {
    int calls = 0;
    auto_sense_server* srv = nullptr;
    int version = -1;
};
void on_sensed(auto_sense_server* srv, void* ctx) {
    auto* s = static_cast<Sensed*>(ctx);
    ++s->calls;
    s->srv = srv;
    s->version = srv ? srv->version : -1;
}

class AutoSense : public ::testing::Test {
protected:
    void SetUp() override {
        g_skew = 0;
        T_event_set_clock(loop.get(), skewed_clock, nullptr);
        kelda_env_set_loop(auto_sense_env(), loop.get());
        server_env = kelda_init(0);
        kelda_env_set_loop(server_env, loop.get());
        server = kelda_init_entity(server_env, &kServerType, KELDA_ATTR_ADDRESS, htonl(INADDR_LOOPBACK),
                                   KELDA_ATTR_PORT, 0, 0);
        ASSERT_EQ(kelda_server_start(server, true), 0);
        table = auto_sense_table_new("test_client_", &kClientType, &kServerType);
        ASSERT_NE(table, nullptr);
        ASSERT_NE(table->client, nullptr);
    }
    void TearDown() override {
        auto_sense_table_free(table);
        kelda_env_destroy(server_env);
        loop.run_for(5);
        T_event_set_clock(loop.get(), nullptr, nullptr);
        g_skew = 0;
    }
    uint16_t server_port() const { return htons(kelda_entity_port(server)); }
    Sensed sense(uint16_t port) {
        Sensed s;
        EXPECT_EQ(auto_sense_do(table, htonl(INADDR_LOOPBACK), port, on_sensed, &s, 2000), 0);
        EXPECT_TRUE(loop.run_until([&] { return s.calls == 1; }));
        loop.run_for(5);
        EXPECT_EQ(s.calls, 1);
        return s;
    }
    Loop loop;
    kelda_env* server_env = nullptr;
    kelda_entity* server = nullptr;
    auto_sense_table* table = nullptr;
};

// A KELDA answer gives version 1, none gives the direct protocol; a known
// version is answered without a ping until 300 s pass or a use fails.
TEST_F(AutoSense, PingDecidesAndTheAnswerIsKeptFor300Seconds) {
    Sensed s = sense(server_port());
    ASSERT_NE(s.srv, nullptr);
    EXPECT_EQ(s.version, AUTO_SENSE_KELDA);
    EXPECT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(table->client) == 0; }));

    g_skew = 299000;
    s = sense(server_port());
    EXPECT_EQ(s.version, AUTO_SENSE_KELDA);
    EXPECT_EQ(kelda_entity_comm_count(table->client), 0) << "answered without a ping";

    g_skew = 299000 + 301000;
    Sensed again;
    ASSERT_EQ(auto_sense_do(table, htonl(INADDR_LOOPBACK), server_port(), on_sensed, &again, 2000), 0);
    EXPECT_EQ(s.srv->version, AUTO_SENSE_UNKNOWN) << "forgotten, pinging";
    EXPECT_TRUE(loop.run_until([&] { return again.calls == 1; }));
    EXPECT_EQ(again.version, AUTO_SENSE_KELDA);

    auto_sense_ver_stat(s.srv, false);
    EXPECT_EQ(s.srv->version, AUTO_SENSE_UNKNOWN);

    // A port where nothing listens answers no ping: the direct protocol.
    uint16_t closed = 0;
    int ls = listen_loopback(&closed);
    ASSERT_GE(ls, 0);
    ::close(ls);
    Sensed direct = sense(htons(closed));
    EXPECT_EQ(direct.version, AUTO_SENSE_DIRECT);
}

// A configured word fixes the version: never pinged, never forgotten.
TEST_F(AutoSense, ConfigurationFixesTheVersion) {
    struct Case {
        const char* word;
        int version;
        int auth;
        bool fixed;
    };
    const Case cases[] = {
        {"PROTOCOL", AUTO_SENSE_DIRECT, 0, true},
        {"kelda", AUTO_SENSE_KELDA, 0, true},
        {"ssl_kelda", AUTO_SENSE_KELDA, 2, true},
        {"gopher", AUTO_SENSE_KELDA, 0, false},  // unknown: sensed (the server answers KELDA)
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        auto_sense_table_free(table);
        table = auto_sense_table_new("test_client_", &kClientType, &kServerType);
        std::string port = std::to_string(kelda_entity_port(server));
        ASSERT_EQ(kelda_info_set(kelda_env_info(auto_sense_env()), "server", "127.0.0.1", port.c_str(), k.word,
                                 nullptr),
                  0);
        Sensed s = sense(server_port());
        ASSERT_NE(s.srv, nullptr);
        EXPECT_EQ(s.version, k.version);
        EXPECT_EQ(s.srv->auth_type, k.auth);
        EXPECT_EQ((s.srv->flags & AUTO_SENSE_FIXED) != 0, k.fixed);
        if (k.fixed) {
            EXPECT_EQ(kelda_entity_comm_count(table->client), 0) << "never pinged";
            auto_sense_ver_stat(s.srv, false);
            g_skew = 1000000;
            EXPECT_EQ(sense(server_port()).version, k.version);
            g_skew = 0;
        }
    }
    kelda_info_clear(kelda_env_info(auto_sense_env()));
}

TEST_F(AutoSense, NoHandlerOrContextIsRefused) {
    Sensed s;
    EXPECT_EQ(auto_sense_do(table, htonl(INADDR_LOOPBACK), server_port(), nullptr, &s, 100), -1);
    EXPECT_EQ(auto_sense_do(table, htonl(INADDR_LOOPBACK), server_port(), on_sensed, nullptr, 100), -1);
    loop.run_for(20);
    EXPECT_EQ(s.calls, 0);
}

}  // namespace
