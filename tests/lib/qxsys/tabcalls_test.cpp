// Kernel buffers, saved buffers, and the table calls of the transport code.
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "tests/lib/qxsys/kernel_fixture.h"

using TabCallsTest = KernelTest;

TEST_F(TabCallsTest, KernelBufferLifeAndBounds) {
    const uint8_t key[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t h = qx_kbuf_create(key, sizeof key);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(drv->kbuf_live(), 1u);
    // A read asks for a whole record: it gets the 12 bytes there are.
    uint8_t rec[224] = {};
    size_t got = 0;
    EXPECT_EQ(qx_kbuf_get(h, rec, sizeof rec, &got), 0);
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(std::memcmp(rec, key, 12), 0);
    // A put past the end fails and changes nothing.
    EXPECT_EQ(qx_kbuf_put(h, rec, sizeof rec), -1);
    EXPECT_EQ(qx_kbuf_save(h, "test", 1), 0);
    EXPECT_TRUE(drv->kbuf_kept(h));
    EXPECT_EQ(qx_kbuf_free(h, "test", 2), 0);
    EXPECT_EQ(qx_kbuf_free(h, "test", 3), -1);  // gone
    EXPECT_EQ(qx_kbuf_allocate(0), 0u);
    EXPECT_EQ(drv->kbuf_live(), 0u);
}

TEST_F(TabCallsTest, SavedBufferIsReadOnceAndTheEntryGoes) {
    struct Case {
        const char* name;
        std::vector<uint32_t> value;  // empty: no entry
        int result;
    };
    const Case cases[] = {
        {"one handle", {0x2000}, 0},
        {"two words", {0x2000, 1}, -1},
        {"a negative word", {0xfffffff0u}, -1},
        {"no entry", {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t key[] = {0x0a000001, 7};
        if (!c.value.empty()) {
            ASSERT_EQ(drv->table_put("saved_kbuf_table", {key[0], key[1]}, c.value), 0);
        }
        uint32_t handle = 0;
        EXPECT_EQ(qx_kbuf_read(key, 2, &handle), c.result);
        EXPECT_EQ(handle, c.result == 0 ? c.value[0] : 0u);
        EXPECT_FALSE(drv->table_get("saved_kbuf_table", key));
    }
    // A buffer the driver saved: read by its key, then freed by the reader.
    const uint8_t bytes[] = {9, 8, 7};
    uint32_t saved = drv->save_kbuf({1, 2}, bytes);
    ASSERT_NE(saved, 0u);
    const uint32_t key[] = {1, 2};
    uint32_t handle = 0;
    ASSERT_EQ(qx_kbuf_read(key, 2, &handle), 0);
    EXPECT_EQ(handle, saved);
    uint8_t back[3];
    EXPECT_EQ(qx_kbuf_get(handle, back, 3), 0);
    EXPECT_EQ(std::memcmp(back, bytes, 3), 0);
    EXPECT_EQ(qx_kbuf_free(handle, "test", 4), 0);
}

TEST_F(TabCallsTest, DeleteAllLookupAndConnections) {
    const uint32_t a[] = {1, 1}, b[] = {2, 2};
    ASSERT_EQ(qx_dtab_set("crypt_resolver_db", a, 1, 2), 0);
    ASSERT_EQ(qx_dtab_set("crypt_resolver_db", b, 1, 2), 0);
    EXPECT_EQ(qx_dtab_lookup("crypt_resolver_db", a, 1), 1);
    EXPECT_EQ(qx_dtab_del_all("crypt_resolver_db"), 0);
    EXPECT_EQ(qx_dtab_lookup("crypt_resolver_db", a, 1), 0);
    EXPECT_EQ(qx_dtab_lookup("crypt_resolver_db", b, 1), 0);
    EXPECT_EQ(qx_dtab_del_all("no_such_table"), -1);

    // A recorded connection goes when its idle time runs out.
    const uint32_t conn[] = {0x0a000001, 1030, 0x0a000002, 443, 6, 0x1001, 3, 0};
    ASSERT_EQ(qx_dtab_record_conn(conn, 8, 40), 0);
    auto e = drv->table_get("connections", std::vector<uint32_t>(conn, conn + 5));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (std::vector<uint32_t>{0x1001, 3, 0}));
    drv->advance_clock(41);
    EXPECT_FALSE(drv->table_get("connections", std::vector<uint32_t>(conn, conn + 5)));
    EXPECT_EQ(qx_dtab_record_conn(conn, 4, 0), -1);
}

TEST_F(TabCallsTest, EntriesWithRemainingTimeAndBufferBytes) {
    const uint8_t sa[16] = {0xaa, 0xbb};
    uint32_t h = drv->kbuf_create(sa);
    const uint32_t entry[] = {0x0a000009, h};
    ASSERT_EQ(qx_dtab_set("ISAKMP_ESP_table", entry, 1, 2), 0);
    ASSERT_EQ(qx_dtab_set_timeout("ISAKMP_ESP_table", entry, 1, 75), 0);
    drv->advance_clock(15);
    std::vector<uint32_t> value;
    int count = 0;
    uint32_t x1 = 0, left = 0;
    uint8_t data[64] = {};
    size_t len = sizeof data;
    EXPECT_EQ(qxtab_get_entries_ex("ISAKMP_ESP_table", entry, 1, &value, &count, &x1, &left, &len, data), 1);
    EXPECT_EQ(value, std::vector<uint32_t>{h});
    EXPECT_EQ(left, 60u);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(data[1], 0xbb);
    const uint32_t missing[] = {5};
    EXPECT_EQ(qxtab_get_entries_ex("ISAKMP_ESP_table", missing, 1, &value, &count, &x1, &left, &len, data), -1);
    EXPECT_EQ(qx_kbuf_free(h, "test", 5), 0);
}

TEST_F(TabCallsTest, StatusWithRows) {
    for (uint32_t i = 1; i <= 3; ++i) {
        const uint32_t conn[] = {i, 2, 3, 4, 17, 0x100 + i, 3, 0};
        ASSERT_EQ(qx_dtab_record_conn(conn, 8, 0), 0);
    }
    QxStatTab st;
    ASSERT_EQ(qx_stat_tab("connections", &st, 0, 1), 0);
    EXPECT_EQ(st.status.count, 3u);
    ASSERT_EQ(st.rows.size(), 3u);
    EXPECT_EQ(st.rows[0].words[0], 5u | 3u << 16);
    EXPECT_EQ(st.rows[2].words[1], 3u);
    EXPECT_EQ(st.rows[2].words[6], 0x103u);
    ASSERT_EQ(qx_stat_tab("connections", &st, 2, 1), 0);
    EXPECT_EQ(st.rows.size(), 2u);
    // With room -1 the kernel is asked once, for the status alone.
    drv->clear_calls();
    ASSERT_EQ(qx_stat_tab("connections", &st, -1, 1), 0);
    EXPECT_TRUE(st.rows.empty());
    EXPECT_EQ(st.status.count, 3u);
    EXPECT_EQ(drv->calls().size(), 1u);
}

// A row that owns a kernel buffer and times out takes its buffer with it;
// rows of other tables leave buffers alone, and a row deleted by its reader
// leaves the buffer to that reader.
TEST_F(TabCallsTest, TimedOutBufferRowsFreeTheirBuffers) {
    struct Case {
        const char* table;
        int key_words;
        bool freed;
    };
    const Case cases[] = {
        {"saved_kbuf_table", 2, true}, {"inbound_SPI", 2, true},       {"outbound_SPI", 2, true},
        {"ISAKMP_ESP_table", 6, true}, {"ISAKMP_AH_table", 6, true},   {"userc_session", 3, true},
        {"connections", 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint32_t h = qx_kbuf_create(bytes, sizeof bytes);
        ASSERT_NE(h, 0u);
        std::vector<uint32_t> words(static_cast<size_t>(c.key_words), 7u);
        words.push_back(h);
        ASSERT_EQ(qx_dtab_set(c.table, words.data(), c.key_words, c.key_words + 1), 0);
        ASSERT_EQ(qx_dtab_set_timeout(c.table, words.data(), c.key_words, 30), 0);
        drv->advance_clock(29);
        EXPECT_EQ(drv->kbuf_live(), 1u);
        drv->advance_clock(2);
        EXPECT_FALSE(drv->table_get(c.table, std::vector<uint32_t>(words.begin(), words.end() - 1)));
        EXPECT_EQ(drv->kbuf_live(), c.freed ? 0u : 1u);
        if (!c.freed) {
            EXPECT_EQ(qx_kbuf_free(h, "test", 5), 0);
        }
    }
    // Deleted before its time, the row leaves the buffer to the caller.
    const uint8_t bytes[] = {9};
    uint32_t h = qx_kbuf_create(bytes, 1);
    const uint32_t words[] = {3, 4, h};
    ASSERT_EQ(qx_dtab_set("inbound_SPI", words, 2, 3), 0);
    ASSERT_EQ(qx_dtab_set_timeout("inbound_SPI", words, 2, 5), 0);
    ASSERT_EQ(qx_dtab_del("inbound_SPI", words, 2), 0);
    drv->advance_clock(10);
    EXPECT_EQ(drv->kbuf_live(), 1u);
    EXPECT_EQ(qx_kbuf_free(h, "test", 6), 0);
}
