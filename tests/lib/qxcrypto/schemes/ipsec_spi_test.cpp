// SPI traps and the SPI step: what reaches the daemon for each trap, which
// held packets get a verdict, and which SPI rows the kernel gets with which
// time-outs, with no kernel buffer lost on a refused row.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "lib/qxcrypto/schemes/qxipsec_spi.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxfile.h"
#include "tests/lib/qxcrypto/schemes/schemes_fixture.h"

namespace {

struct Sent {
    int type;
    uint32_t peer;
    uint32_t id1[2];
    uint32_t id2[2];
    uint8_t kind;
    std::vector<uint8_t> block;
};
std::vector<Sent> g_sent;
int g_send_rc = 0;

int fake_daemon(int type, uint32_t peer, const uint8_t* id1, const uint8_t* id2, uint8_t kind,
                const uint8_t* block) {
    Sent s{type, peer, {0, 0}, {0, 0}, kind, std::vector<uint8_t>(block, block + 372)};
    if (id1) std::memcpy(s.id1, id1, 8);
    if (id2) std::memcpy(s.id2, id2, 8);
    g_sent.push_back(s);
    return g_send_rc;
}

uint32_t word(const std::vector<uint8_t>& b, size_t off) {
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
}

class IpsecSpi : public SchemesTest {
  protected:
    void SetUp() override {
        SchemesTest::SetUp();
        g_sent.clear();
        g_send_rc = 0;
        qxipsec_set_daemon_sender(fake_daemon);
    }
    void TearDown() override {
        // Every live kernel buffer must be one that an SPI row names.
        size_t named = drv->table_rows("inbound_SPI").size() + drv->table_rows("outbound_SPI").size();
        EXPECT_EQ(drv->kbuf_live(), named);
        drv->reset();
        qxipsec_set_daemon_sender(nullptr);
        SchemesTest::TearDown();
    }
};

constexpr uint32_t kPeer = 0x0a020001;

TEST_F(IpsecSpi, UnknownSpiTrap) {
    struct Case {
        const char* name;
        uint32_t ah, esp;
        bool hold;  // a packet is held (else packet id 0)
        int send_rc;
        int rc;
        bool sent;
        uint8_t kind;
        uint32_t spi;
        QxDrvPacket verdict;
    };
    const Case cases[] = {
        {"ESP SPI", 0, 0x1234, true, 0, 0, true, 3, 0x1234, QxDrvPacket::held},
        {"AH SPI", 0x777, 0, true, 0, 0, true, 2, 0x777, QxDrvPacket::held},
        {"both SPIs", 0x777, 0x1234, true, 0, -1, false, 0, 0, QxDrvPacket::discarded},
        {"no SPI", 0, 0, true, 0, -1, false, 0, 0, QxDrvPacket::discarded},
        {"no packet", 0, 0x1234, false, 0, -1, false, 0, 0, QxDrvPacket::unknown},
        {"daemon not reached", 0, 0x1234, true, -1, -1, true, 3, 0x1234, QxDrvPacket::discarded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        g_send_rc = c.send_rc;
        const uint32_t id = c.hold ? drv->hold_packet({0x0a020505, 0, 0x0a010505, 0, 50}) : 0;
        const uint32_t args[7] = {kPeer, 9, c.ah, c.esp, 8, id, 0x55aa};
        EXPECT_EQ(qxipsec_spi_request(args, 7), c.rc);
        ASSERT_EQ(g_sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            const Sent& s = g_sent[0];
            EXPECT_EQ(s.type, 2);
            EXPECT_EQ(s.peer, kPeer);
            EXPECT_EQ(s.kind, c.kind);
            EXPECT_EQ(s.id1[0] | s.id1[1], 0u);
            EXPECT_EQ(s.id2[0], c.spi);
            EXPECT_EQ(s.id2[1], 0x55aau);
            EXPECT_EQ(word(s.block, 44), id);
            EXPECT_EQ(s.block[48], 0);
            EXPECT_EQ(word(s.block, 52), kPeer);
            EXPECT_EQ(s.block[364], c.kind);
            EXPECT_EQ(word(s.block, 368), c.spi);
            EXPECT_EQ(word(s.block, 60) | word(s.block, 356), 0u) << "fields of an earlier request";
        }
        if (id) {
            EXPECT_EQ(drv->packet_state(id), c.verdict);
        }
        drv->reset();
    }
}

TEST_F(IpsecSpi, RefreshTrap) {
    struct Case {
        const char* name;
        uint32_t type, protocol;
        uint32_t my[2], peer[2];
        bool sent;
        uint8_t kind;
        uint32_t range_used;
    };
    const Case cases[] = {
        {"ESP, host to host", 2, 50, {0x0a010505, 0x0a010505}, {0x0a020505, 0x0a020505}, true, 3, 0},
        {"AH", 2, 51, {0x0a010505, 0x0a010505}, {0x0a020505, 0x0a020505}, true, 2, 0},
        {"other protocol", 2, 17, {0x0a010505, 0x0a010505}, {0x0a020505, 0x0a020505}, true, 0, 0},
        {"peer range", 2, 50, {0x0a010505, 0x0a010505}, {0x0a020000, 0x0a02ffff}, true, 3, 1},
        {"my range", 2, 50, {0x0a010000, 0x0a0100ff}, {0x0a020505, 0x0a020505}, true, 3, 1},
        {"type 1", 1, 50, {0x0a010505, 0x0a010505}, {0x0a020505, 0x0a020505}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_sent.clear();
        const uint32_t args[12] = {c.type, 0xabcd, 0x99, kPeer, c.protocol, c.my[0], c.my[1],
                                   c.peer[0], c.peer[1], 0x01020303, 0x00000302, 42};
        EXPECT_EQ(qxipsec_spi_notify(args, 12), 0);
        ASSERT_EQ(g_sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        const Sent& s = g_sent[0];
        EXPECT_EQ(s.type, 3);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.peer, kPeer);
        EXPECT_EQ(s.id1[0], 0x01020303u);
        EXPECT_EQ(s.id1[1], 0x00000302u);
        EXPECT_EQ(s.id2[0], 0xabcdu);
        EXPECT_EQ(s.id2[1], 0x99u);
        EXPECT_EQ(word(s.block, 56), c.range_used);
        EXPECT_EQ(word(s.block, 60), c.my[0]);
        EXPECT_EQ(word(s.block, 64), c.my[1]);
        EXPECT_EQ(word(s.block, 68), c.peer[0]);
        EXPECT_EQ(word(s.block, 72), c.peer[1]);
        EXPECT_EQ(word(s.block, 44), 42u);
        EXPECT_EQ(word(s.block, 52), kPeer);
        EXPECT_EQ(word(s.block, 356), 1u);
    }
    g_send_rc = -1;
    const uint32_t args[12] = {2, 0xabcd, 0x99, kPeer, 50, 1, 1, 2, 2, 3, 0, 42};
    EXPECT_EQ(qxipsec_spi_notify(args, 12), -1) << "a refresh the daemon never got";
}

// SA records as the daemon reports them.
// Time-outs are counted from the wall clock: a second may pass meanwhile.
void expect_timeout(const std::optional<uint64_t>& got, const std::optional<uint64_t>& want) {
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
        EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(*want), 1.0);
    }
}

std::vector<uint8_t> sa(size_t len, uint32_t spi, uint32_t flags, uint32_t expiry, uint8_t first = 7) {
    std::vector<uint8_t> r(len, 0);
    r[0] = first;
    std::memcpy(r.data() + 4, &flags, 4);
    std::memcpy(r.data() + 12, &spi, 4);
    const uint32_t w16 = 0x1616;
    std::memcpy(r.data() + 16, &w16, 4);
    const uint32_t addr = kPeer;
    std::memcpy(r.data() + (len == QXIPSEC_ESP_SA_LEN ? 40 : 24), &addr, 4);
    std::memcpy(r.data() + (len == QXIPSEC_ESP_SA_LEN ? 492 : 76), &expiry, 4);
    return r;
}

TEST_F(IpsecSpi, SpiStep) {
    const uint32_t now = static_cast<uint32_t>(qx_time());
    const uint8_t key[32] = {3};
    struct Case {
        const char* name;
        uint32_t in_flags;   // flags of the inbound ESP SA
        uint32_t expiry;     // of every SA
        bool known_in;       // its row is there already
        bool with_ah;
        uint32_t flags;
        uint8_t new_byte;
        std::optional<uint64_t> timeout;  // of the inbound ESP row (none: no time-out)
        std::optional<uint64_t> out_timeout;
    };
    const Case cases[] = {
        {"new expiring SAs", 0x4, now + 100, false, true, 3, 4, 110, 110},
        {"expired: 10 s", 0, now - 50, false, false, 3, 0, 10, 10},
        {"known expiring SA kept", 0, now + 100, true, false, 2, 0, 999, 110},
        {"manual SA rewritten, no time-out", 0x1, 0, true, false, 3, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drv->reset();
        auto in = sa(QXIPSEC_ESP_SA_LEN, 0x1001, c.in_flags, c.expiry);
        auto out = sa(QXIPSEC_ESP_SA_LEN, 0x2001, c.in_flags & 0x1, c.expiry);
        auto in_ah = sa(QXIPSEC_AH_SA_LEN, 0x3001, 0, c.expiry);
        auto out_ah = sa(QXIPSEC_AH_SA_LEN, 0x4001, 0, c.expiry);
        const uint32_t in_key[2] = {c.in_flags & 1 ? 7u : kPeer, 0x1001};
        uint32_t old_kbuf = 0;
        if (c.known_in) {
            old_kbuf = drv->kbuf_create(std::vector<uint8_t>(848, 0));
            drv->table_put("inbound_SPI", {in_key[0], in_key[1]}, {old_kbuf, 0});
            if (!(c.in_flags & 1)) {
                ASSERT_EQ(qx_dtab_set_timeout("inbound_SPI", in_key, 2, 999), 0);
            }
        }
        uint8_t nb = 0;
        uint32_t flags = 99;
        ASSERT_EQ(qxisakmp_store_SPIs_in_tables(in.data(), out.data(), c.with_ah ? in_ah.data() : nullptr,
                                                c.with_ah ? out_ah.data() : nullptr, key, &nb, &flags),
                  0) << log.text();
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(nb, c.new_byte);
        auto row = drv->table_get("inbound_SPI", in_key);
        ASSERT_TRUE(row);
        ASSERT_EQ(row->value.size(), 2u);
        if (!c.known_in || c.in_flags & 1) {
            EXPECT_EQ(drv->kbuf_bytes(row->value[0]), in);
            EXPECT_EQ(row->value[1], 0x1616u);
        }
        expect_timeout(row->expires, c.timeout);
        const uint32_t out_key[2] = {c.in_flags & 1 ? 7u : kPeer, 0x2001};
        auto orow = drv->table_get("outbound_SPI", out_key);
        ASSERT_TRUE(orow);
        ASSERT_EQ(orow->value.size(), 1u);
        EXPECT_EQ(drv->kbuf_bytes(orow->value[0]), std::vector<uint8_t>(key, key + 32));
        expect_timeout(orow->expires, c.out_timeout);
        EXPECT_EQ(drv->table_rows("inbound_SPI").size(), c.with_ah ? 2u : 1u);
        EXPECT_EQ(drv->table_rows("outbound_SPI").size(), c.with_ah ? 2u : 1u);
        // A rewritten row's old buffer goes back; a kept row keeps its own.
        if (old_kbuf) {
            EXPECT_EQ(drv->kbuf_bytes(old_kbuf).has_value(), !(c.in_flags & 1));
        }
    }
}

TEST_F(IpsecSpi, RefusedRowsKeepNoBuffer) {
    const uint32_t now = static_cast<uint32_t>(qx_time());
    const uint8_t key[32] = {3};
    auto in = sa(QXIPSEC_ESP_SA_LEN, 0x1001, 0, now + 100);
    auto out = sa(QXIPSEC_ESP_SA_LEN, 0x2001, 0, now + 100);
    for (const char* table : {"inbound_SPI", "outbound_SPI"}) {
        SCOPED_TRACE(table);
        drv->reset();
        drv->refuse_table_writes(table, 28);
        uint32_t flags = 0;
        EXPECT_EQ(qxisakmp_store_SPIs_in_tables(in.data(), out.data(), nullptr, nullptr, key, nullptr, &flags), -1);
        drv->refuse_table_writes(table, 0);
        // The fixture's end checks every live buffer is named by a row.
        EXPECT_EQ(drv->kbuf_live(), drv->table_rows("inbound_SPI").size() + drv->table_rows("outbound_SPI").size());
    }
}

TEST_F(IpsecSpi, NoSpiNoRow) {
    const uint8_t key[32] = {};
    auto none = sa(QXIPSEC_ESP_SA_LEN, 0, 0x4, 0);
    uint8_t nb = 0;
    uint32_t flags = 0;
    EXPECT_EQ(qxisakmp_store_SPIs_in_tables(none.data(), none.data(), nullptr, nullptr, key, &nb, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(nb, 0);
    EXPECT_TRUE(drv->table_rows("inbound_SPI").empty());
    EXPECT_TRUE(drv->table_rows("outbound_SPI").empty());
}

}  // namespace
