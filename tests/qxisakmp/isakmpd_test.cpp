// The daemon's start, its port, the two pipes and the request dispatcher.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>

#include "lib/qxsys/qxdtab.h"
#include "qxisakmp/isakmp_debug.h"
#include "qxisakmp/isakmp_notices.h"
#include "tests/qxisakmp/daemon_fixture.h"
#include "tests/qxuserc/client/taken_port.h"

using namespace daemon_test;

namespace {

// Drives the daemon inside the test process and checks what reaches the client side, the log, the
// association tables and the driver's tables. Sending over a pipe only queues a copy of the
// message; turn() then runs the loop that delivers or dispatches it, so results are read after
// that call. Tests that send requests need start() to succeed first, while the notice test uses
// the pipe without it. The debug-file test starts and shuts down the daemon once for each
// environment variable, because those variables are read at start.
TEST_F(DaemonTest, PipeDeliversACopyOnTheNextLoopTurn) {
    ASSERT_EQ(start(), 0);
    Bytes msg(ISAKMPD_HDR_LEN + 5, 0);
    IsakmpdMessage h{};
    h.type = ISAKMPD_REP_METHODS;
    h.length = static_cast<uint16_t>(msg.size());
    std::memcpy(msg.data(), &h, sizeof h);
    msg[ISAKMPD_HDR_LEN] = 'x';
    ASSERT_EQ(qxike_sendto_qxd(msg.data(), msg.size()), 0);
    // The sender's buffer may change at once: the pipe has its own copy.
    msg[ISAKMPD_HDR_LEN] = 'y';
    EXPECT_EQ(qxike_client_received_count(), 0u);
    turn();
    ASSERT_EQ(qxike_client_received_count(), 1u);
    QxikeReceived r;
    ASSERT_TRUE(qxike_client_received(0, &r));
    EXPECT_EQ(r.hdr.type, ISAKMPD_REP_METHODS);
    ASSERT_EQ(r.body_len, 5u);
    EXPECT_EQ(r.body[0], 'x');
}

TEST_F(DaemonTest, PipesRefuseMessagesWhoseLengthWordIsNotTheirSize) {
    ASSERT_EQ(start(), 0);
    struct Case {
        int length_word;
        size_t size;
    } cases[] = {{33, 32}, {32, 33}, {404, 403}, {0, 32}};
    for (const Case& c : cases) {
        // The buffer is never shorter than a header, so copying the header stays in bounds; the
        // case's own size is what the send call is told.
        Bytes msg(std::max<size_t>(c.size, ISAKMPD_HDR_LEN), 0);
        IsakmpdMessage h{};
        h.type = ISAKMPD_REP_LOG;
        h.length = static_cast<uint16_t>(c.length_word);
        std::memcpy(msg.data(), &h, sizeof h);
        EXPECT_EQ(qxike_sendto_qxd(msg.data(), c.size), -1) << c.length_word << " " << c.size;
        EXPECT_EQ(qxike_sendto_isakmpd(msg.data(), c.size), -1);
    }
    EXPECT_EQ(qxike_sendto_qxd(nullptr, 40), -1);
    // A refused message must not stay queued either, so the loop gets its chance to deliver before
    // the count is checked.
    turn();
    EXPECT_EQ(qxike_client_received_count(), 0u);
    EXPECT_NE(log.text().find("qxike_sendto_isakmpd: length mismatch 33!=32"), std::string::npos);
    EXPECT_NE(log.text().find("qxike_sendto_isakmpd: no data"), std::string::npos);
}

// Requests that must carry the 372-byte block but do not are refused
// before any field of it is read; nothing is started.
TEST_F(DaemonTest, RequestsWithoutTheirWholeBlockAreRefused) {
    ASSERT_EQ(start(), 0);
    for (int type : {ISAKMPD_REQ_METHODS, ISAKMPD_REQ_SPI, ISAKMPD_REQ_MODIFY, ISAKMPD_REQ_HOSTS}) {
        // 371 and 373 sit on either side of 372, so a check for a minimum size alone would let the
        // longer one through.
        for (size_t body : {size_t{0}, size_t{4}, size_t{371}, size_t{373}}) {
            Bytes msg(ISAKMPD_HDR_LEN + body, 0xee);
            IsakmpdMessage h{};
            h.type = static_cast<uint8_t>(type);
            h.peer = kPeer;
            h.length = static_cast<uint16_t>(msg.size());
            std::memcpy(msg.data(), &h, sizeof h);
            // The pipe accepts these messages because the length word equals the size passed; the
            // refusal comes later, from the dispatcher, during turn().
            ASSERT_EQ(qxike_sendto_isakmpd(msg.data(), msg.size()), 0);
            turn();
            EXPECT_TRUE(runs.empty()) << type << " " << body;
            EXPECT_EQ(activeNegotiations().count + waitingNegotiations().count, 0);
        }
    }
    EXPECT_NE(log.text().find("qxike_recv_from_qxd: request 2 carries 371 bytes, not 372"), std::string::npos);
    // An unknown type is named.
    Bytes msg(ISAKMPD_HDR_LEN, 0);
    IsakmpdMessage h{};
    h.type = 77;
    h.length = ISAKMPD_HDR_LEN;
    std::memcpy(msg.data(), &h, sizeof h);
    ASSERT_EQ(qxike_sendto_isakmpd(msg.data(), msg.size()), 0);
    turn();
    EXPECT_NE(log.text().find("unknown message type from ISAKMP daemon 77"), std::string::npos);
}

TEST_F(DaemonTest, ForgetRequestsDropOnePeerOrAll) {
    ASSERT_EQ(start(), 0);
    // Three associations are stored for each case: forgetting kPeer leaves only the one of
    // 0x0b000001, address 0 stands for every peer and leaves none, and an address without
    // associations leaves all three.
    struct Case {
        uint32_t addr;
        size_t left;
    } cases[] = {{kPeer, 1}, {0, 0}, {0x0c000001, 3}};
    for (const Case& c : cases) {
        // Emptying the tables first keeps the survivors of the previous case out of this case's
        // count.
        AssHTabs_CleanAll(0);
        store(nets_block(), 1, 1, 0x100);
        store(hosts_block(), 2, 2, 0x200);
        auto other = std::make_unique<Association>();
        other->peer = 0x0b000001;
        other->hard_expiry = qxisakmpd_now() + 100;
        other->counter = take_counter();
        ASSERT_EQ(AssHTabs_Store(std::move(other)), 0);
        // The zeroed block is a temporary that is gone before turn() runs, so the request depends
        // on the pipe copying it during the call.
        ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_FORGET, c.addr, nullptr, nullptr, 0, Bytes(ISAKMPD_BLOCK_LEN, 0).data()),
                  0);
        turn();
        EXPECT_EQ(AssHTabs_count(), c.left) << c.addr;
    }
}

TEST_F(DaemonTest, TheTakenPortGivesAnEphemeralOneReportedToKernelAndTable) {
    // This object has to live until the end of the test: while it holds the port, the daemon
    // cannot bind the number it is given and must pick another.
    TakenUdpPort taken;
    ASSERT_NE(taken.port(), 0);
    qxisakmpd_set_port(taken.port());
    ASSERT_EQ(start(), 0);
    const uint16_t bound = qxisakmpd_bound_port();
    EXPECT_NE(bound, 0);
    EXPECT_NE(bound, taken.port());
    // The driver's setting holds the port in network byte order, whereas the table key checked
    // below holds it in host order.
    EXPECT_EQ(drv->settings().ike_port, htons(bound));
    ASSERT_EQ(qxuserc_set_IKE_port_to_table(), 0);
    std::vector<QxDrvEntry> rows = drv->table_rows("userc_ike_local_port");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, std::vector<uint32_t>{bound});
    EXPECT_NE(log.text().find("InvokeIsakmpServer: Binded to port: " + std::to_string(bound)), std::string::npos);
}

TEST_F(DaemonTest, NoPortNoTableEntry) {
    // No start() came before this, so there is no bound port to write, and the call answers -1.
    EXPECT_EQ(qxuserc_set_IKE_port_to_table(), -1);
    EXPECT_NE(log.text().find("qxuserc_set_IKE_port_to_table: no IKE port received"), std::string::npos);
}

// A socket that cannot be opened fails the start at once, with the notice
// for the client engine, and the loop thread never pauses.
TEST_F(DaemonTest, ASocketThatCannotBeOpenedFailsAtOnce) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // dup returns the lowest free number. If that is 12, descriptors 0 to 11 are all in use, and a
    // soft limit of 12 allows no number above 11, so the next open fails.
    int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);  // every descriptor from here on fails
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto t0 = std::chrono::steady_clock::now();
    int rc = start();
    auto took = std::chrono::steady_clock::now() - t0;
    // The limit goes back before any check, so a failing assertion cannot leave the whole test
    // process unable to open files.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, -1);
    EXPECT_LT(took, std::chrono::seconds(2));
    // The notice was queued although the start failed, so one loop turn still delivers it.
    turn();
    ASSERT_EQ(qxike_client_received_count(), 1u);
    QxikeReceived r;
    qxike_client_received(0, &r);
    EXPECT_EQ(r.hdr.type, ISAKMPD_REP_LOG);
    uint32_t category, code;
    // The record is read from a plain byte array, where memcpy avoids any assumption about
    // alignment.
    std::memcpy(&category, r.body + 60, 4);
    std::memcpy(&code, r.body + 68, 4);
    EXPECT_EQ(category, 16u);
    EXPECT_EQ(code, 17u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.body + ISAKMPD_LOG_RECORD),
                 "IM9 IKE daemon: failed opening socket, exiting.");
    EXPECT_NE(log.text().find("InvokeIsakmpServer: can't open socket"), std::string::npos);
}

// The notices reach the client engine through the pipe, on the next turn.
TEST_F(DaemonTest, NoticesTravelThroughThePipe) {
    const uint8_t ic[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(isakmpd_log(htonl(0x0a000001), 0, 7, ic, nullptr, 0x1234, 23, 5, 99, "phase 1 up"), 0);
    ASSERT_EQ(isakmpd_user_authenticated(htonl(0x0a000001), htonl(0x0a000002), 0, ic, ic, 5, 2, 1, nullptr, 1,
                                         "alice", "welcome"),
              0);
    EXPECT_EQ(qxike_client_received_count(), 0u);
    turn();
    std::vector<QxikeReceived> got = replies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hdr.type, ISAKMPD_REP_LOG);
    // The length covers the fixed part, the 10 characters of the text and its terminating zero,
    // 143 in all; the user notice below adds 7 and 1 for its own text in the same way.
    EXPECT_EQ(got[0].hdr.length, 132 + 10 + 1);
    uint32_t w;
    std::memcpy(&w, got[0].body + 8, 4);
    EXPECT_EQ(w, htonl(0x0a000001));
    EXPECT_STREQ(reinterpret_cast<const char*>(got[0].body + ISAKMPD_LOG_RECORD), "phase 1 up");
    EXPECT_EQ(got[1].hdr.type, ISAKMPD_REP_USER);
    EXPECT_EQ(got[1].hdr.length, 436 + 7 + 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(got[1].body + ISAKMPD_USER_RECORD), "welcome");
}

// A policy reload: IKE SAs of the kernel, associations not flagged kept,
// negotiations of both lists, and the rules reloaded.
TEST_F(DaemonTest, FilterReloadKeepsFlaggedAssociationsOnly) {
    ASSERT_EQ(start(), 0);
    Association* kept = store(nets_block(), 1, 1, 0x100);
    // The flag is set after storing, through the returned pointer, so it changes the association
    // that the table holds.
    kept->esp_out.flags = SA_FLAG_KEEP;
    store(hosts_block(), 2, 2, 0x200);
    drv->table_put(IKE_SA_TABLE, {kPeer, 0}, {1, 2, 3, 4, 5, 0, 0});
    // The reload counter may already have moved in earlier tests, so only its increase by one is
    // checked.
    const int reloads = qxisakmpd_au_reload_count();
    ASSERT_EQ(qxike_send_request(ISAKMPD_REQ_RELOAD, 0, nullptr, nullptr, 0, nullptr), 0);
    turn();
    EXPECT_EQ(AssHTabs_count(), 1u);
    EXPECT_TRUE(drv->table_rows(IKE_SA_TABLE).empty());
    EXPECT_EQ(qxisakmpd_au_reload_count(), reloads + 1);
    EXPECT_NE(log.text().find("isakmpd: Filter reload, delete all associations"), std::string::npos);
}

}  // namespace

namespace {

// QXISAKMP_DEBUG (or QXIKE_DEBUG) turns the daemon's debug file on in the
// installation's log folder; ISAKMP_VERSION is read as a number.
TEST_F(DaemonTest, DebugFileAndVersionFromTheEnvironment) {
    char tmpl[] = "/tmp/qxisakmpd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The log folder is made beforehand, since the debug file is expected inside it.
    ASSERT_EQ(mkdir((dir + "/log").c_str(), 0700), 0);
    const char* old_dir = std::getenv("QXDIR");
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_dir ? old_dir : "";
    struct Case {
        const char* var;
        const char* version;
        int expect_version;
    } cases[] = {{"QXISAKMP_DEBUG", "3", 3}, {"QXIKE_DEBUG", nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.var);
        setenv("QXDIR", dir.c_str(), 1);
        setenv(c.var, "1", 1);
        if (c.version) setenv("ISAKMP_VERSION", c.version, 1);
        else unsetenv("ISAKMP_VERSION");
        ASSERT_EQ(start(), 0);
        // Removing the variable once the daemon has started makes sure the next case is switched
        // on by its own variable alone.
        unsetenv(c.var);
        EXPECT_EQ(qxisakmpd_version(), c.expect_version);
        // A null file name becomes an empty string here, because building a std::string from null
        // is undefined.
        EXPECT_EQ(std::string(qxisakmp_debug_file() ? qxisakmp_debug_file() : ""), dir + "/log/IKE.elg");
        std::ifstream in(dir + "/log/IKE.elg");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("IM9 ISAKMP daemon started (" + std::to_string(getpid()) + ")"), std::string::npos);
        // The daemon is stopped and the debug file is unset, so that the next start has to turn
        // debugging on again by itself.
        qxisakmpd_shutdown();
        qxisakmp_set_debug_file(nullptr);
    }
    unsetenv("ISAKMP_VERSION");
    if (old_dir) setenv("QXDIR", saved.c_str(), 1);
    else unsetenv("QXDIR");
    std::filesystem::remove_all(dir);
}

}  // namespace
