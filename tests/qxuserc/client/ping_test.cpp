// Keep-alive pings: the checksum, the packet, the kernel's answer on
// loopback, the delayed ping and the ping table.
#include <net/if.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "qxuserc/client/qxuserc_topo.h"
#include "qxz_fixture.h"

using namespace qxz_test;

namespace {

using Bytes2 = std::array<uint8_t, 2>;

Bytes2 checksum_bytes(const std::vector<uint8_t>& data) {
    const uint16_t sum = qxuserc_inet_checksum(data.data(), data.size());
    Bytes2 b;
    std::memcpy(b.data(), &sum, 2);
    return b;
}

}  // namespace

TEST(KeepAlivePacket, InternetChecksum) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        Bytes2 want;  // as it lies in the packet
    };
    const Case cases[] = {
        {"the example of RFC 1071", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
        {"an odd last byte counts as the high byte of a word", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6}, {0x23, 0x04}},
        {"one byte", {0xab}, {0x54, 0xff}},
        {"nothing", {}, {0xff, 0xff}},
        {"carries fold back in", {0xff, 0xff, 0xff, 0xff}, {0x00, 0x00}},
        {"the carry of a large sum", std::vector<uint8_t>(64, 0x80), {0xef, 0xef}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checksum_bytes(c.data), c.want);
    }
}

TEST(KeepAlivePacket, LayoutOfTheEchoRequest) {
    uint8_t p[QXUSERC_PING_SIZE];
    qxuserc_ping_packet(p, 0x1234, 7);
    const char text[] = " marvisk: kestrevane keep alive packet";
    struct Field {
        const char* what;
        size_t offset, length;
        std::vector<uint8_t> want;
    };
    const Field fields[] = {
        {"type 8", 0, 1, {8}},
        {"code 0", 1, 1, {0}},
        {"the text with its NUL", 4, 39, std::vector<uint8_t>(text, text + sizeof text)},
        {"zeros to the end", 43, 21, std::vector<uint8_t>(21, 0)},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(std::vector<uint8_t>(p + f.offset, p + f.offset + f.length), f.want);
    }
    // The checksum covers all 64 bytes: summed with it the packet gives 0.
    EXPECT_EQ(qxuserc_inet_checksum(p, sizeof p), 0);
    uint8_t q[QXUSERC_PING_SIZE];
    qxuserc_ping_packet(q, 0x9999, 8);
    EXPECT_EQ(std::memcmp(p, q, sizeof p), 0);  // the text covers identifier and sequence
}

namespace {

// In a network namespace of its own (and a user namespace when not root),
// with its loopback up: 0 when the kernel answered the keep-alive, 1 when
// not, 77 when no such namespace can be made.
int ping_in_namespace() {
    if (unshare(getuid() == 0 ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 77;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
    close(s);
    int rx = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (rx < 0) return 77;
    qxuserc_set_ping_sender(nullptr);
    if (qxuserc_ping_gw(0x7f000001) != 0) return 1;
    for (int i = 0; i < 50; ++i) {
        pollfd pf{rx, POLLIN, 0};
        if (poll(&pf, 1, 100) != 1) continue;
        uint8_t buf[1500];
        ssize_t n = recv(rx, buf, sizeof buf, 0);
        if (n < 20) continue;
        const size_t ihl = static_cast<size_t>(buf[0] & 0x0f) * 4;
        if (static_cast<size_t>(n) < ihl + QXUSERC_PING_SIZE) continue;
        const uint8_t* icmp = buf + ihl;
        if (icmp[0] == 0 && std::memcmp(icmp + 4, " marvisk: kestrevane keep alive packet", 39) == 0)
            return qxuserc_inet_checksum(icmp, static_cast<size_t>(n) - ihl) == 0 ? 0 : 1;
    }
    return 1;
}

}  // namespace

// The Linux kernel answers an echo request on loopback only when its
// checksum is right; the answer carries the request's text back.
TEST(KeepAlivePacket, TheKernelAnswersThePingOnLoopback) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(ping_in_namespace());
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace for a raw ICMP socket can be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no echo reply to the keep-alive";
}

namespace {

class PingTest : public QxzTest {
protected:
    void TearDown() override {
        T_event_set_clock(T_event_default_env(), nullptr, nullptr);
        QxzTest::TearDown();
    }
    void on_test_clock() { T_event_set_clock(T_event_default_env(), TestClock::read, &clock); }
    void advance(double ms) {
        clock.ms += ms;
        T_event_run_timers(T_event_default_env());
    }
    TestClock clock;
};

}  // namespace

TEST_F(PingTest, AKeyExchangesGatewayIsPingedOnce804SecondsLater) {
    on_test_clock();
    EXPECT_EQ(qxuserc_send_delayed_ping(kGw, 0), 0);
    EXPECT_EQ(qxuserc_send_delayed_ping(kGw, 0), 0);  // a second exchange moves it on, no second ping
    advance(803999);
    EXPECT_TRUE(pings().empty());
    advance(1);
    EXPECT_EQ(pings(), (std::vector<uint32_t>{kGw}));
    advance(804000);
    EXPECT_EQ(pings().size(), 1u);
    EXPECT_EQ(qxuserc_ping_table_size(), 0u);
}

TEST_F(PingTest, SchemesAndTheKeepAliveOption) {
    struct Case {
        const char* what;
        bool keep_alive;
        int scheme;
        int result;
        size_t table;
    };
    const Case cases[] = {
        {"keep_alive off", false, 0, 1, 0},
        {"keep_alive off, IKE", false, 3, 1, 0},
        {"an IKE gateway joins the table", true, 3, 0, 1},
        {"an unknown scheme", true, 7, -1, 0},
    };
    on_test_clock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxuserc_db_set_keep_alive(c.keep_alive);
        qxuserc_clear_ping_table();
        EXPECT_EQ(qxuserc_send_delayed_ping(kGw, c.scheme), c.result);
        EXPECT_EQ(qxuserc_ping_table_size(), c.table);
        advance(900000);
        EXPECT_TRUE(pings().empty());
    }
}

TEST_F(PingTest, ThePingTableHoldsEachGatewayOnceUntilTheDisconnect) {
    for (uint32_t g : {kGw, 0x7f000002u, kGw}) EXPECT_EQ(qxuserc_send_delayed_ping(g, 3), 0);
    EXPECT_EQ(qxuserc_ping_table_size(), 2u);
    qxuserc_ping_ISAKMP_T_handler(nullptr);
    std::vector<uint32_t> sent = pings();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<uint32_t>{kGw, 0x7f000002u}));
    ASSERT_EQ(qxuserc_disconnect(), 0);
    pings().clear();
    qxuserc_ping_ISAKMP_T_handler(nullptr);
    EXPECT_TRUE(pings().empty());
    EXPECT_EQ(qxuserc_ping_table_size(), 0u);
    // The next IKE exchange makes the table again.
    EXPECT_EQ(qxuserc_send_delayed_ping(kGw, 3), 0);
    qxuserc_ping_ISAKMP_T_handler(nullptr);
    EXPECT_EQ(pings(), (std::vector<uint32_t>{kGw}));
}

// The engine's start schedules the table's handler at the keep-alive
// interval.
TEST_F(PingTest, TheEnginesPeriodicHandlerIsThePingTables) {
    EXPECT_EQ(qxuserc_engine_hooks().keep_alive, &qxuserc_ping_ISAKMP_T_handler);
}
