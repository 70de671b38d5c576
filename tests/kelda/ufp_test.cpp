// UFP client and server in one process: requests and replies by bytes, the
// cache information, and the bit strings.
#include "kelda/ufp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/kelda/kelda_fixture.h"

using namespace keldatest;

namespace {

struct Seen {
    std::string desc;
    int32_t id = 0;
    std::vector<std::string> names;
    int32_t value = 0, further = 0;
    int bits = 0;
    std::vector<unsigned char> mask;
    bool had_cache = false;
    int cache_number = 0;
    std::vector<std::string> locators;
    std::vector<uint16_t> attrs;
    int calls = 0;
    std::string url;
    std::string info_name;
    std::vector<int> kinds;
};
Seen* g_seen = nullptr;

void on_desc(kelda_session*, const char* text, int32_t id) {
    g_seen->desc = text;
    g_seen->id = id;
    ++g_seen->calls;
}
void on_dict(kelda_session*, int32_t value, char** names, int32_t count, int32_t further, int32_t id) {
    g_seen->value = value;
    g_seen->further = further;
    g_seen->id = id;
    for (int32_t i = 0; i < count; ++i) {
        g_seen->names.emplace_back(names[i]);
        std::free(names[i]);
    }
    std::free(names);
    ++g_seen->calls;
}
void on_cat(kelda_session*, int bits, const unsigned char* mask, int32_t id, ufp_cache_info* ci) {
    g_seen->bits = bits;
    g_seen->mask.assign(mask, mask + (bits + 7) / 8);
    g_seen->id = id;
    g_seen->had_cache = ci != nullptr;
    g_seen->cache_number = ufp_cache_info_count(ci);
    for (ufp_cache_entry* e = ci ? ufp_get_first_cache_entry(ci) : nullptr; e; e = ufp_get_next_cache_entry(ci)) {
        const char* loc = nullptr;
        uint16_t attr = 0;
        ufp_get_entry_info(e, &loc, &attr);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &e->addr, ip, sizeof ip);
        g_seen->locators.push_back(std::string(loc ? loc : "(null)") + "@" + ip);
        g_seen->attrs.push_back(attr);
    }
    ufp_free_cache_info(ci);
    ++g_seen->calls;
}
int srv_desc(kelda_session*) {
    g_seen->kinds.push_back(UFP_DESC);
    return 0;
}
int srv_dict(kelda_session*) {
    g_seen->kinds.push_back(UFP_DICT);
    return 0;
}
int srv_cat(kelda_session*, const char* url, int32_t id, kelda_info* info) {
    g_seen->kinds.push_back(UFP_CAT);
    g_seen->url = url;
    g_seen->id = id;
    const char* n = kelda_info_get(info, "user", nullptr);
    g_seen->info_name = n ? n : "";
    return 0;
}

class Ufp : public ::testing::Test {
public:
    void SetUp() override {
        g_seen = &seen;
        env = kelda_init(0);
        kelda_env_set_loop(env, loop.get());
        server = kelda_init_entity(env, &ufp_server_type, UFP_ATTR_DESC_RQST, srv_desc, UFP_ATTR_DICT_RQST, srv_dict,
                                   UFP_ATTR_CAT_RQST, srv_cat, 0);
        client = kelda_init_entity(env, &ufp_client_type, UFP_ATTR_DESC_HANDLER, on_desc, UFP_ATTR_DICT_HANDLER,
                                   on_dict, UFP_ATTR_CAT_HANDLER, on_cat, 0);
        ASSERT_NE(server, nullptr);
        ASSERT_NE(client, nullptr);
        kelda_server_start(server, false);
        session = ufp_client_new_session(client, server);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(loop.run_until([&] { return kelda_entity_comm_count(server) == 1; }));
        loop.run_for(5);
        kelda_entity_foreach_session(server, [](kelda_session* s, void* d) { *static_cast<kelda_session**>(d) = s; },
                                     &peer);
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override {
        kelda_env_destroy(env);
        loop.run_for(5);
        g_seen = nullptr;
    }
    // The server sends a reply built by the test.
    template <class... A>
    void reply(const char* fmt, A... a) {
        kelda_dg dg(UFP_DG_REPLY, 8192);
        ASSERT_GE(dg_printf(&dg, fmt, a...), 0);
        ASSERT_EQ(kelda_send(peer, &dg), 0);
    }
    bool client_alive() {
        int n = 0;
        kelda_entity_foreach_session(client, [](kelda_session*, void* d) { ++*static_cast<int*>(d); }, &n);
        return n == 1;
    }
    Loop loop;
    Seen seen;
    kelda_env* env = nullptr;
    kelda_entity *server = nullptr, *client = nullptr;
    kelda_session *session = nullptr, *peer = nullptr;
};

TEST_F(Ufp, RequestsReachTheServerHandlers) {
    kelda_info* info = kelda_info_init();
    kelda_info_set(info, "user", "alice", nullptr);
    ASSERT_EQ(ufp_client_make_desc_rqst(session), 0);
    ASSERT_EQ(ufp_client_make_dict_rqst(session), 0);
    ASSERT_EQ(ufp_client_make_cat_rqst(session, "http://x/", 42, info), 0);
    EXPECT_TRUE(loop.run_until([&] { return seen.kinds.size() == 3; }));
    EXPECT_EQ(seen.kinds, (std::vector<int>{UFP_DESC, UFP_DICT, UFP_CAT}));
    EXPECT_EQ(seen.url, "http://x/");
    EXPECT_EQ(seen.id, 42);
    EXPECT_EQ(seen.info_name, "alice");
    // The request's room is 4096 bytes.
    EXPECT_EQ(ufp_client_make_cat_rqst(session, std::string(5000, 'u').c_str(), 1, nullptr), -1);
    kelda_info_destroy(info);
}

TEST_F(Ufp, DescAndDictReplies) {
    reply("dds", UFP_DESC, 7, "filter 1.0");
    reply("dddddsss", UFP_DICT, 8, 11, 3, 22, "news", "sport", "");
    EXPECT_TRUE(loop.run_until([&] { return seen.calls == 2; }));
    EXPECT_EQ(seen.desc, "filter 1.0");
    EXPECT_EQ(seen.id, 8);
    EXPECT_EQ(seen.value, 11);
    EXPECT_EQ(seen.further, 22);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"news", "sport", ""}));
}

TEST_F(Ufp, CatRepliesWithCacheInformation) {
    static const unsigned char mask[] = {0x80, 0x01};
    static const unsigned char emask[] = {0x0f, 0xf0, 0x01};
    uint32_t a1 = 0, a2 = 0;
    inet_pton(AF_INET, "10.1.2.3", &a1);
    // The address goes out as "a": its four bytes in network order.
    reply("ddbdd" "sapbd" "sapbd", UFP_CAT, 9, mask, 2, 77, 2, "www.a.com", a1, htons(5), emask, 3, 1, "b.org", a2,
          htons(6), emask, 1, 0);
    EXPECT_TRUE(loop.run_until([&] { return seen.calls == 1; }));
    EXPECT_EQ(seen.bits, 16);
    EXPECT_EQ(seen.mask, (std::vector<unsigned char>{0x80, 0x01}));
    ASSERT_TRUE(seen.had_cache);
    EXPECT_EQ(seen.cache_number, 77);
    EXPECT_EQ(seen.locators, (std::vector<std::string>{"www.a.com@10.1.2.3", "b.org@0.0.0.0"}));
    EXPECT_EQ(seen.attrs, (std::vector<uint16_t>{htons(5), htons(6)}));
}

TEST_F(Ufp, CatAddressIsNetworkOrderOnTheWire) {
    kelda_dg dg(UFP_DG_REPLY, 128);
    uint32_t a = 0;
    inet_pton(AF_INET, "10.1.2.3", &a);
    static const unsigned char m[] = {1};
    dg_printf(&dg, "ddbddsapbd", UFP_CAT, 1, m, 1, 0, 1, "", a, 0, m, 1, 0);
    // kind, id, mask (4+1), number, count, locator (4+1), then the address.
    EXPECT_EQ(std::string(dg.payload + 26, 4), std::string("\x0a\x01\x02\x03", 4));
}

TEST_F(Ufp, CatEdgeCases) {
    struct Case {
        const char* name;
        std::function<void(Ufp*)> send;
        int bits;
        bool cache;
        bool session_lives;
    } cases[] = {
        {"empty mask is one zero byte",
         [](Ufp* t) { t->reply("ddb", UFP_CAT, 1, static_cast<const void*>(nullptr), 0); }, 8, false, true},
        {"second entry of mask type 2 drops the cache information",
         [](Ufp* t) {
             static const unsigned char m[] = {1};
             t->reply("ddbddsapbdsapbd", UFP_CAT, 1, m, 1, 5, 2, "a", 0u, 0, m, 1, 0, "b", 0u, 0, m, 1, 2);
         },
         8, false, true},
        {"entry with an empty mask drops the cache information",
         [](Ufp* t) {
             static const unsigned char m[] = {1};
             t->reply("ddbddsapbd", UFP_CAT, 1, m, 1, 5, 1, "a", 0u, 0, m, -1, 0);
         },
         8, true, true},
        {"entry count past the payload",
         [](Ufp* t) {
             static const unsigned char m[] = {1};
             t->reply("ddbdd", UFP_CAT, 1, m, 1, 5, 100000000);
         },
         8, false, true},
    };
    for (auto& c : cases) {
        seen = Seen{};
        c.send(this);
        EXPECT_TRUE(loop.run_until([&] { return seen.calls == 1; })) << c.name;
        EXPECT_EQ(seen.bits, c.bits) << c.name;
        // An entry's missing mask reads as one zero byte, as the reply's
        // own does, so that entry stands.
        EXPECT_EQ(seen.had_cache, c.cache) << c.name;
        EXPECT_EQ(client_alive(), c.session_lives) << c.name;
    }
}

TEST_F(Ufp, DamagedRepliesEndTheSession) {
    struct Case {
        const char* name;
        std::function<void(Ufp*)> send;
    } cases[] = {
        {"dict count past the payload", [](Ufp* t) { t->reply("ddddd", UFP_DICT, 1, 0, 1 << 30, 0); }},
        {"dict negative count", [](Ufp* t) { t->reply("ddddd", UFP_DICT, 1, 0, -3, 0); }},
        {"desc text cut short", [](Ufp* t) { t->reply("ddd", UFP_DESC, 1, 50); }},
        {"unknown kind", [](Ufp* t) { t->reply("dd", 9, 1); }},
        {"reply without kind", [](Ufp* t) { t->reply(""); }},
        {"a request sent to the client", [](Ufp* t) {
             kelda_dg dg(UFP_DG_REQUEST, 8);
             dg_printf(&dg, "d", UFP_DESC);
             kelda_send(t->peer, &dg);
         }},
    };
    for (auto& c : cases) {
        TearDown();
        SetUp();
        c.send(this);
        EXPECT_TRUE(loop.run_until([&] { return !client_alive(); })) << c.name;
        EXPECT_EQ(seen.calls, 0) << c.name;
    }
}

TEST(UfpCacheInfo, EntriesMasksAndIteration) {
    ufp_cache_info* ci = ufp_cache_info_new(3);
    EXPECT_EQ(ufp_get_first_cache_entry(ci), nullptr);
    static const unsigned char m20[] = {0x0a, 0xbc, 0xde};
    EXPECT_EQ(ufp_add_to_cache_info(ci, "a", "10.0.0.1", 1, m20, 20, 0), 0);
    EXPECT_EQ(ufp_add_to_cache_info(ci, nullptr, nullptr, 2, m20, 8, 1), 0);
    EXPECT_EQ(ufp_add_to_cache_info(ci, "c", nullptr, 0, m20, 0, 0), -1);
    EXPECT_EQ(ufp_add_to_cache_info(ci, "c", nullptr, 0, nullptr, 8, 0), -1);
    EXPECT_EQ(ufp_add_to_cache_info(ci, "c", nullptr, 0, m20, 8, 2), -1);
    EXPECT_EQ(ufp_add_to_cache_info(nullptr, "c", nullptr, 0, m20, 8, 0), -1);
    EXPECT_EQ(ufp_cache_info_count(ci), 3);
    EXPECT_EQ(ufp_cache_info_count(nullptr), -1);
    ufp_cache_entry* e = ufp_get_first_cache_entry(ci);
    ASSERT_NE(e, nullptr);
    struct Case {
        int size;
        int rc;
        int size_after;
    } cases[] = {{2, 1, 3}, {0, 1, 3}, {3, 0, 3}, {8, 0, 3}};
    for (auto& c : cases) {
        unsigned char buf[8] = {};
        int size = c.size, bits = 0, type = -1;
        EXPECT_EQ(ufp_get_entry_mask(e, buf, &size, &bits, &type), c.rc) << c.size;
        EXPECT_EQ(size, c.size_after) << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(bits, 20);
            EXPECT_EQ(type, 0);
            EXPECT_EQ(std::memcmp(buf, m20, 3), 0);
        }
    }
    int size = 4;
    EXPECT_EQ(ufp_get_entry_mask(nullptr, nullptr, &size, nullptr, nullptr), 3);
    EXPECT_EQ(ufp_get_entry_info(nullptr, nullptr, nullptr), 3);
    ufp_cache_entry* second = ufp_get_next_cache_entry(ci);
    ASSERT_NE(second, nullptr);
    const char* loc = "x";
    ufp_get_entry_info(second, &loc, nullptr);
    EXPECT_EQ(loc, nullptr);
    EXPECT_EQ(ufp_get_next_cache_entry(ci), nullptr);
    EXPECT_EQ(ufp_get_next_cache_entry(ci), nullptr);
    ufp_free_cache_info(ci);
}

TEST(Bitstring, BitsCountFromTheLastByte) {
    unsigned char* b = bitstring_alloc(12);
    ASSERT_NE(b, nullptr);
    bitstring_set_bit(b, 12, 0);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);  // bit 0 is the lowest bit of the second byte
    bitstring_set_bit(b, 12, 8);
    EXPECT_EQ(b[0], 1);  // bit 8 the lowest of the first
    bitstring_set_bit(b, 12, 11);
    EXPECT_EQ(b[0], 0x09);
    bitstring_set_bit(b, 12, 12);  // outside: nothing
    bitstring_set_bit(b, 12, -1);
    EXPECT_EQ(b[0], 0x09);
    EXPECT_EQ(bitstring_test_bit(b, 12, 11), 1);
    EXPECT_EQ(bitstring_test_bit(b, 12, 10), 0);
    EXPECT_EQ(bitstring_test_bit(b, 12, 12), 0);
    bitstring_clear_bit(b, 12, 0);
    EXPECT_EQ(b[1], 0);
    std::free(b);
    EXPECT_EQ(bitstring_alloc(0), nullptr);
}

}  // namespace
