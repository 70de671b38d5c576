// Held packets and kernel buffers as the engine's code reaches them.
#include <cerrno>
#include <cstring>

#include "lib/qxsys/qxdtab.h"
#include "tests/lib/qxsys/kernel_fixture.h"

using HoldsTest = KernelTest;

TEST_F(HoldsTest, ReleasePassesOnceTheKeyEntryIsThere) {
    QxDrvTuple t{0x0a000001, 1030, 0x0a000002, 443, 6};
    const uint32_t tuple[] = {t.src, t.sport, t.dst, t.dport, t.proto};
    uint32_t id = drv->hold_packet(t);
    uint32_t other = drv->hold_packet(QxDrvTuple{1, 1, 2, 2, 17});
    // What the engine does on a verdict: drop the request, write the
    // connection, release.
    EXPECT_EQ(qx_dtab_del("encryption_requests", tuple, 5), 0);
    const uint32_t conn[] = {t.src, t.sport, t.dst, t.dport, t.proto, 0x1001, 3, 0};
    EXPECT_EQ(qx_dtab_set("connections", conn, 5, 8), 0);
    EXPECT_EQ(qx_kernel_ioctl(QXSENDHOLD, &id), 0);
    EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed);

    // A second verdict fails and the ledger keeps it; so does a packet that
    // never got one.
    EXPECT_EQ(qx_kernel_ioctl(QXDELHOLD, &id), -1);
    EXPECT_EQ(errno, EALREADY);
    ASSERT_EQ(drv->faults().size(), 1u);
    EXPECT_EQ(drv->unanswered(), std::vector<uint32_t>{other});
    EXPECT_EQ(qx_kernel_ioctl(QXDELHOLD, &other), 0);
    EXPECT_TRUE(drv->unanswered().empty());
}

TEST_F(HoldsTest, KernelBuffersCountBackToZero) {
    struct Kbuf {
        uint32_t op, buffer, length, handle;
    };
    std::vector<uint32_t> handles;
    for (uint32_t len : {12u, 32u, 64u}) {
        Kbuf k{0, 0, len, 0};
        ASSERT_EQ(qx_kernel_ioctl(QXKBUF, &k), 0);
        ASSERT_NE(k.handle, 0u);
        handles.push_back(k.handle);
    }
    EXPECT_EQ(drv->kbuf_live(), 3u);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    {
        QxDrvToken tok(key);
        Kbuf put{1, tok.id(), 32, handles[1]};
        EXPECT_EQ(qx_kernel_ioctl(QXKBUF, &put), 0);
    }
    uint8_t back[224] = {};
    QxDrvToken tok(back);
    Kbuf get{2, tok.id(), sizeof back, handles[1]};
    EXPECT_EQ(qx_kernel_ioctl(QXKBUF, &get), 0);
    EXPECT_EQ(get.length, 32u);
    EXPECT_EQ(std::memcmp(back, key, 32), 0);
    for (uint32_t h : handles) {
        Kbuf fr{3, 0, 0, h};
        EXPECT_EQ(qx_kernel_ioctl(QXKBUF, &fr), 0);
    }
    EXPECT_EQ(drv->kbuf_live(), 0u);
    Kbuf again{3, 0, 0, handles[0]};
    EXPECT_EQ(qx_kernel_ioctl(QXKBUF, &again), -1);
}
