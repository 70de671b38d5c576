// Requests on the driver's named dynamic tables.
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "lib/qxsys/qxdtab.h"
#include "tests/lib/qxsys/kernel_fixture.h"

namespace {
uint32_t word_of(const std::vector<uint8_t>& b, size_t off) {
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
}
}  // namespace

using DtabTest = KernelTest;

TEST_F(DtabTest, SetThenGetWithExtrasAndCursor) {
    const uint32_t words[] = {0x0a000001, 0, 0x11, 0x22, 0x33};
    ASSERT_EQ(qx_dtab_set_ex("crypt_resolver_db", words, 2, 5, 7, 8), 0);
    auto sent = drv->calls().back().block;
    EXPECT_EQ(word_of(sent, 32), 0u);                  // set
    EXPECT_EQ(word_of(sent, 36), 2u | 3u << 16);       // 2 key words, 3 value words
    EXPECT_EQ(word_of(sent, 40 + 16), 0x33u);
    EXPECT_EQ(word_of(sent, 168), 7u);
    EXPECT_EQ(word_of(sent, 172), 8u);

    std::vector<uint32_t> value;
    int count = -1;
    uint32_t x1 = 0, x2 = 0, cursor = 0x55;
    EXPECT_EQ(qx_dtab_get_ex("crypt_resolver_db", words, 2, &value, &count, &x1, &x2, &cursor, 0x99),
              3);
    EXPECT_EQ(value, (std::vector<uint32_t>{0x11, 0x22, 0x33}));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(x1, 7u);
    EXPECT_EQ(x2, 8u);
    EXPECT_EQ(cursor, 0x55u);
    sent = drv->calls().back().block;
    EXPECT_EQ(word_of(sent, 32), 3u);
    EXPECT_EQ(word_of(sent, 36), 2u);
    EXPECT_EQ(word_of(sent, 40 + 12), 0x99u);  // the data word after the first value word
    EXPECT_EQ(word_of(sent, 176), 2u);
    EXPECT_EQ(word_of(sent, 180), 0x99u);
    EXPECT_EQ(word_of(sent, 184), 0x55u);
    EXPECT_EQ(word_of(sent, 188), 0u);

    // A key with no value: 0 values, not a failure.
    const uint32_t bare[] = {1, 2, 3, 4, 6};
    ASSERT_EQ(qx_dtab_set("rejected_encryptions", bare, 5, 5), 0);
    EXPECT_EQ(qx_dtab_get("rejected_encryptions", bare, 5, &value, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(qx_dtab_get("rejected_encryptions", words, 2, &value, &count), -1);
    EXPECT_EQ(errno, 12);
}

TEST_F(DtabTest, ExistsTellsAbsenceFromFailure) {
    const uint32_t key[] = {42};
    EXPECT_EQ(qx_dtab_exists("userc_request", key, 1), 0);  // status 12
    ASSERT_EQ(qx_dtab_set("userc_request", key, 1, 1), 0);
    EXPECT_EQ(qx_dtab_exists("userc_request", key, 1), 1);
    drv->inject_status(QX_IOCTL_TABLE, 5);
    EXPECT_EQ(qx_dtab_exists("userc_request", key, 1), -1);
    EXPECT_EQ(word_of(drv->calls().back().block, 32), 2u);
}

TEST_F(DtabTest, DeleteModifyPairsAndTimeout) {
    const uint32_t e[] = {9, 1};
    ASSERT_EQ(qx_dtab_set("crypt_resolver_db", e, 1, 2), 0);
    const uint32_t changed[] = {9, 2, 3};
    EXPECT_EQ(qx_dtab_modify("crypt_resolver_db", changed, 1, 3), 0);
    EXPECT_EQ(drv->table_get("crypt_resolver_db", std::vector<uint32_t>{9})->value,
              (std::vector<uint32_t>{2, 3}));
    const uint32_t other[] = {10, 2};
    EXPECT_EQ(qx_dtab_modify("crypt_resolver_db", other, 1, 2), -1);

    EXPECT_EQ(qx_dtab_set_timeout("crypt_resolver_db", e, 1, 75), 0);
    auto sent = drv->calls().back().block;
    EXPECT_EQ(word_of(sent, 32), 5u);
    EXPECT_EQ(word_of(sent, 44), 75u);  // the word after the key
    drv->advance_clock(74);
    EXPECT_EQ(qx_dtab_exists("crypt_resolver_db", e, 1), 1);
    drv->advance_clock(1);
    EXPECT_EQ(qx_dtab_exists("crypt_resolver_db", e, 1), 0);
    EXPECT_EQ(qx_dtab_set_timeout("crypt_resolver_db", e, 1, 75), -1);

    const uint32_t pairs[] = {1, 2, 3, 4};
    ASSERT_EQ(qx_dtab_set_pairs("pairs", pairs, 2), 0);
    EXPECT_EQ(word_of(drv->calls().back().block, 36), 2u | 2u << 16);
    EXPECT_EQ(qx_dtab_del("pairs", pairs, 2), 0);
    EXPECT_EQ(qx_dtab_del("pairs", pairs, 2), -1);
    EXPECT_EQ(errno, 12);
}

TEST_F(DtabTest, WordCountsPastTheDataAreaAreRefusedUnsent) {
    uint32_t w[40] = {};
    std::vector<uint32_t> v;
    int count;
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"set 33 words", [&] { return qx_dtab_set("t", w, 1, 33); }},
        {"set no key", [&] { return qx_dtab_set("t", w, 0, 1); }},
        {"set fewer words than key", [&] { return qx_dtab_set("t", w, 3, 2); }},
        {"set negative", [&] { return qx_dtab_set("t", w, -1, 4); }},
        {"modify 33 words", [&] { return qx_dtab_modify("t", w, 2, 33); }},
        {"pairs 17", [&] { return qx_dtab_set_pairs("t", w, 17); }},
        {"del 33", [&] { return qx_dtab_del("t", w, 33); }},
        {"exists 33", [&] { return qx_dtab_exists("t", w, 33); }},
        {"get 33", [&] { return qx_dtab_get("t", w, 33, &v, &count); }},
        {"timeout after 32 key words", [&] { return qx_dtab_set_timeout("t", w, 32, 1); }},
        {"no name", [&] { return qx_dtab_set(nullptr, w, 1, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(drv->calls().empty());
    // The bounds themselves are accepted.
    EXPECT_EQ(qx_dtab_set("t", w, 1, 32), 0);
    EXPECT_EQ(qx_dtab_set_pairs("t", w, 16), 0);
    EXPECT_EQ(qx_dtab_set_timeout("t", w, 31, 1), -1);  // no such entry, but sent
    EXPECT_EQ(errno, 12);
}

TEST_F(DtabTest, NameOfThirtyTwoCharactersIsSentUnterminated) {
    const std::string name(32, 'q');
    const std::string longer = name + "tail";
    const uint32_t key[] = {1};
    ASSERT_EQ(qx_dtab_set(longer.c_str(), key, 1, 1), 0);
    auto sent = drv->calls().back().block;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data()), 32), name);
    EXPECT_EQ(word_of(sent, 32), 0u);
    EXPECT_EQ(drv->table_rows(name).size(), 1u);
}

TEST_F(DtabTest, StatusGivesAttributeAndRows) {
    drv->define_table("userc_mode", {{256, 5, 0}, {257, 0, 0}, {257, 42, 0}});
    const uint32_t a[] = {0, 3}, b[] = {1, 4}, c[] = {2};
    ASSERT_EQ(qx_dtab_set("userc_mode", a, 1, 2), 0);
    ASSERT_EQ(qx_dtab_set("userc_mode", b, 1, 2), 0);
    ASSERT_EQ(qx_dtab_set("userc_mode", c, 1, 1), 0);
    uint32_t attr = 0;
    int count = 0, kind = 0;
    EXPECT_EQ(qx_dtab_stat("userc_mode", &attr, &count, &kind), 0);
    EXPECT_EQ(attr, 42u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(kind, 2);
    auto sent = drv->calls().back().block;
    EXPECT_EQ(word_of(sent, 204), 0u);  // no rows asked
    EXPECT_EQ(word_of(sent, 208), 0u);

    drv->define_table("plain", {{256, 5, 0}});
    EXPECT_EQ(qx_dtab_stat("plain", &attr, &count, &kind), -1);
    EXPECT_EQ(kind, 2);

    QxDtabRow rows[3];
    std::memset(rows, 0xee, sizeof rows);
    int room = 2;
    uint32_t returned = 7;
    EXPECT_EQ(qx_dtab_get_all("userc_mode", rows, &room, &returned), 2);
    EXPECT_EQ(room, 2);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(rows[0].words[0], 1u | 1u << 16);
    EXPECT_EQ(rows[0].words[1], 0u);
    EXPECT_EQ(rows[0].words[2], 3u);
    EXPECT_EQ(rows[1].words[1], 1u);
    EXPECT_EQ(rows[2].words[0], 0xeeeeeeeeu);  // past the room: untouched

    room = 0;
    EXPECT_EQ(qx_dtab_get_all("userc_mode", rows, &room, &returned), 0);
    drv->inject_status(QX_IOCTL_TABLE_STATUS, 5);
    room = 3;
    EXPECT_EQ(qx_dtab_get_all("userc_mode", rows, &room, &returned), -1);
}
