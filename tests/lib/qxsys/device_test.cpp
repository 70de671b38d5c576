// Opening the device and sending requests with their status byte.
#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/lib/qxsys/kernel_fixture.h"

// Runs first in this program: the device stays open once opened.
TEST(KernelDevice, OpensOnDemandAndKeepsTrying) {
    errno = 0;
    if (qx_kernel_lock() != -1 || errno != EBADF)
        GTEST_SKIP() << "the device was opened by an earlier test of this process";
    qxdrv_unload(QX_KERNEL_DEVICE);
    {
        LogCapture log;
        EXPECT_EQ(qx_kernel_ioctl(QXSTARTKESTREVANE, nullptr), -1);
        EXPECT_EQ(qx_kernel_open(), -1);
        EXPECT_NE(log.text().find("Unable to open '\\Device\\QX9'"), std::string::npos);
    }
    EXPECT_EQ(qx_kernel_log_fd(), -1);
    // A later request opens it once the driver is there.
    auto drv = qxdrv_load(QX_KERNEL_DEVICE);
    EXPECT_EQ(qx_kernel_ioctl(QXSTARTKESTREVANE, nullptr), 0);
    EXPECT_TRUE(drv->settings().engine_up);
    EXPECT_GE(qx_kernel_log_fd(), 0);
}

struct CodeRow {
    uint32_t code;
    uint32_t command;
    uint32_t block;
    bool in;
    bool out;
};

// Every request code the system sends, with its block length and copy bits.
const CodeRow kCodes[] = {
    {QXSTARTKESTREVANE, 0x120, 0, false, false},
    {QX_IOCTL_DNS_START, 0x16c, 0, false, false},
    {QX_IOCTL_DNS_STOP, 0x170, 0, false, false},
    {QX_IOCTL_IKE_PORT, 0x138, 2, true, false},
    {QX_IOCTL_SEED, 0x54, 4, true, false},
    {QXSENDHOLD, 0xb4, 4, true, false},
    {QXDELHOLD, 0xb8, 4, true, false},
    {QX_IOCTL_DEBUG, 0x14, 4, true, true},
    {QX_IOCTL_DOMAIN_DATA, 0x70, 8, true, true},
    {QX_IOCTL_LOGICAL_SERVER, 0xd0, 8, true, true},
    {QX_IOCTL_RANDOM, 0x1c0, 8, true, true},
    {QX_IOCTL_SETDOM, 0x2c, 12, true, false},
    {QXKBUF, 0xa8, 16, true, true},
    {QX_IOCTL_FILTER_OFFSET, 0x64, 40, true, true},
    {QX_IOCTL_UNLOAD_FILTER, 0x1c, 84, true, false},
    {QX_IOCTL_DOWNLOAD, 0x08, 124, true, false},
    {QX_IOCTL_TABLE, 0x98, 192, true, true},
    {QX_IOCTL_TABLE_STATUS, 0x60, 216, true, true},
    {QX_IOCTL_IFLIST, 0x58, 244, true, true},
};

TEST_F(KernelTest, EveryCodeGoesOutWithItsLayout) {
    for (const CodeRow& r : kCodes) {
        SCOPED_TRACE(testing::Message() << std::hex << r.code);
        EXPECT_EQ(r.code >> 28, 5u);
        EXPECT_EQ(qx_ioctl_block(r.code), r.block);
        EXPECT_EQ(r.code & 0x3ff, r.command);
        EXPECT_EQ((r.code & 0x800) != 0, r.in);
        EXPECT_EQ((r.code & 0x400) != 0, r.out);
        EXPECT_EQ(r.code & 0x0f00f000, 0u);

        // A pattern that no parameter of the driver takes as valid.
        std::vector<uint8_t> block(r.block + 8, 0xcc);
        for (uint32_t i = 0; i < r.block; ++i) block[i] = static_cast<uint8_t>(0xf0 ^ i);
        std::vector<uint8_t> sent(block.begin(), block.begin() + r.block);
        drv->clear_calls();
        qx_kernel_ioctl(r.code, block.data());
        auto calls = drv->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].code, r.code);
        // Only the code's block length reaches the driver, and only when the
        // code copies it in.
        EXPECT_EQ(calls[0].block, r.in ? sent : std::vector<uint8_t>(r.block, 0));
        EXPECT_EQ(block[r.block], 0xcc);  // nothing past the block is touched
    }
}

TEST_F(KernelTest, StatusByteSetsErrnoAndStillCopiesBack) {
    // A block-less code ignores the caller's pointer.
    uint8_t sentinel[4] = {1, 2, 3, 4};
    EXPECT_EQ(qx_kernel_ioctl(QX_IOCTL_DNS_START, sentinel), 0);
    EXPECT_EQ(sentinel[0], 1);
    EXPECT_EQ(errno, 0);

    // The driver answers "too small" and writes the size it needs: the block
    // comes back all the same and the request fails with the status.
    drv->set_domain_data(std::vector<uint8_t>(30000, 1));
    std::vector<uint8_t> buf(100);
    QxDrvToken tok(buf.data());
    uint32_t block[2] = {tok.id(), 100};
    EXPECT_EQ(qx_kernel_ioctl(QX_IOCTL_DOMAIN_DATA, block), -1);
    EXPECT_EQ(errno, QXDRV_NO_ROOM);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(QXDRV_NO_ROOM));
    EXPECT_EQ(block[1], 30000u);

    drv->inject_status(QX_IOCTL_SETDOM, 5);
    EXPECT_EQ(qx_setdom(0x0100000a, 3), -1);
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(qx_setdom(0x0100000a, 3), 0);
    EXPECT_EQ(drv->settings().domains.at(0x0100000a), 3u);
    EXPECT_EQ(errno, 0);
}

TEST_F(KernelTest, FailedCallIsLoggedAndLeavesTheBlock) {
    LogCapture log;
    uint32_t block = 0x12345678;
    // A code the driver does not serve: the call itself fails.
    EXPECT_EQ(qx_kernel_ioctl(0x50040c24, &block), -1);
    EXPECT_EQ(block, 0x12345678u);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(log.text().find("_qxNTioctl: DeviceIoControl failed (errno=22,87)"),
              std::string::npos);
}

TEST_F(KernelTest, DomainDataRetriesOnceWithinBounds) {
    struct Case {
        size_t size;
        bool given;
        size_t requests;
        size_t length;
    } cases[] = {
        {100, true, 1, 16484},
        {16484, true, 1, 16484},
        {20000, true, 2, 20000},
        {131072, true, 2, 131072},
        {131073, false, 1, 0},  // more than the driver may ask for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        drv->reset();
        std::vector<uint8_t> data(c.size, 0x77);
        drv->set_domain_data(data);
        auto buf = qx_kernel_table_buffer_new();
        EXPECT_EQ(buf.has_value(), c.given);
        EXPECT_EQ(drv->calls().size(), c.requests);
        if (buf) {
            EXPECT_EQ(buf->size(), c.length);
            EXPECT_EQ((*buf)[c.size - 1], 0x77);
        }
    }
}
