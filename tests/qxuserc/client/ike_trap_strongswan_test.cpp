// A first packet to an IKE site through the engine on the in-process
// driver, with strongSwan's charon as the gateway in network namespaces the
// test makes: the held packet's trap brings the user's prompt (report 16);
// the user's answer (command 16) with the gateway's key brings up aggressive
// and quick mode and the packet goes out on charon's SAs, a wrong key ends
// in the failure text and the packet is discarded. Once with the engine's
// loop run by the test, once on the engine's own thread as the program
// starts it, the answer then coming over the command channel.
#include <arpa/inet.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qxisakmp/isakmpd.h"
#include "qxuserc/client/qxuserc_ike.h"
#include "qxuserc/client/qxuserc_isakmp.h"
#include "qxz_fixture.h"
#include "tests/qxisakmp/dh_groups.h"
#include "tests/qxisakmp/charon_log.h"
#include "tests/qxisakmp/netns_peer.h"

using namespace qxz_test;

namespace {

// Keeps the IKE reports' sets besides what the fixture's sink records.
class IkeSink : public PromptSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        if ((r->type() == 16 || r->type() == 24) && r->object()) {
            std::lock_guard lock(mutex_);
            QxSet* copy = qxobj_copy(r->object());
            QxSet_ref(copy);
            sets_.push_back({r->type(), copy});
        }
        return PromptSink::post(std::move(r));
    }
    ~IkeSink() override {
        for (auto& s : sets_) QxSet_unref(s.second);
    }
    std::vector<std::pair<int, QxSet*>> sets() {
        std::lock_guard lock(mutex_);
        return sets_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, QxSet*>> sets_;
};


class IkeTrapStrongswan : public QxzTest {
protected:
    void TearDown() override {
        // The engine's thread ends first: nothing below may race its loop.
        if (thread_) qxuserc_engine_stop();
        drop_ike_rows();
        qxisakmpd_shutdown();
        qxisakmpd_set_bind_address(htonl(INADDR_ANY));
        qxuserc_isa_status_clear();
        qxuserc_set_report_sink(&prompts);
        QxzTest::TearDown();
    }
    // The kernel's part: the SA rows' buffers go with their entries (two
    // rows may share one).
    void drop_ike_rows() {
        std::set<uint32_t> buffers;
        for (const char* t : {"ISAKMP_ESP_table", "ISAKMP_AH_table", "inbound_SPI", "outbound_SPI", "connections",
                              "IKE_SA_table"}) {
            for (const QxDrvEntry& e : drv->table_rows(t))
                if (!e.value.empty() && drv->kbuf_bytes(e.value[0])) buffers.insert(e.value[0]);
            qx_dtab_del_all(t);
        }
        for (uint32_t b : buffers) qx_kbuf_free(b, __FILE__, __LINE__);
    }

    // How the test waits for the engine (up to ms, until done) and how the
    // user interface's answer reaches it.
    struct Drive {
        std::function<void(int ms, const std::function<bool()>& done)> wait;
        std::function<int(QxSet* answer)> send;
    };
    // A first packet per case to site acme's IKE gateway: a wrong key, then
    // the gateway's.
    void first_packets_go_as_the_user_answers(Charon& peer, const Drive& drive);

    IkeSink ike;
};

// The engine as the program runs it: its own thread, started in the
// client's namespace with the daemon bound to the client's address; the
// trap comes through the driver's log channel and the answer through the
// command channel.
class IkeTrapStrongswanOnTheEngineThread : public IkeTrapStrongswan {
public:
    IkeTrapStrongswanOnTheEngineThread() { engine_thread = true; }

protected:
    void SetUp() override {
        const std::string why = netns_peer::unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(peer.start()) << netns_peer::read_file(peer.files() + "/charon.out");
        ASSERT_TRUE(peer.load(aggressive_psk_conf(peer.gw().addr)));
        qxisakmpd_set_bind_address(inet_addr(peer.client().addr.c_str()));
        qxisakmpd_set_port(500);
        qxisakmpd_set_peer_port(500);
        IkeTrapStrongswan::SetUp();
    }
    void TearDown() override {
        if (!drv) return;  // skipped or failed before the engine's set-up
        IkeTrapStrongswan::TearDown();
    }
    void start_engine_thread() override {
        ike_groups = std::make_unique<IkeGroups>();
        // A thread inherits the namespace of the thread that makes it.
        netns_peer::in_namespace(peer.client().name, [this] {
            thread_ = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
            return 0;
        });
        ASSERT_NE(thread_, nullptr);
        // A loop-back command comes back once the loop runs, after the
        // daemon's start.
        ASSERT_EQ(qxuserc_exec(QXUSERC_CMD_LOOPBACK, qxset_new("running")), 0);
        ASSERT_EQ(prompts.wait_for(7, 1).empty(), false);
        ASSERT_EQ(prompts.count(7), 1u) << log_text();
        ASSERT_EQ(prompts.count(5), 0u) << "the daemon did not start: " << log_text();
    }
    Charon peer;
    // The IKE groups replace the key client's once the engine is up, before
    // its thread runs.
    std::unique_ptr<IkeGroups> ike_groups;
};

}  // namespace

void IkeTrapStrongswan::first_packets_go_as_the_user_answers(Charon& peer, const Drive& drive) {
    add_gateway("acme.ike", peer.gw().addr.c_str(), "is_isakmp", false);
    const uint32_t own = ntohl(inet_addr(peer.client().addr.c_str()));
    const uint32_t gw = ntohl(inet_addr(peer.gw().addr.c_str()));
    struct Case {
        const char* what;
        const char* key;
        const char* told;  // the type-24 text after the answer
        bool up;
    };
    const Case cases[] = {
        {"a wrong key", "secret-two",
         "Authentication with firewall at site acme has failed.\nPlease make sure you used the right credentials.",
         false},
        {"the gateway's key", "secret-one", "User successfully authenticated by Halyx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = ike.sets().size();
        const uint32_t id = drv->hold_packet({own, 1025, gw, 80, 6});
        const uint32_t args[] = {own, 1025, gw, 80, gw, 6, id, 0, 0, 0, 0};
        ASSERT_EQ(drv->raise_trap(0x12a, args), 0);
        drive.wait(3000, [&] { return ike.sets().size() > before; });
        auto sets = ike.sets();
        ASSERT_EQ(sets.size(), before + 1) << log_text();
        ASSERT_EQ(sets.back().first, 16) << "the user's prompt";
        QxSet* answer = qxobj_copy(sets.back().second);
        qxobj_set_str(answer, "user_name", "alice@test");
        qxobj_set_str(answer, "user_password", c.key);
        qxobj_set_str(answer, "auth_type", "static_password");
        EXPECT_EQ(drive.send(answer), 0);
        drive.wait(10000, [&] { return drv->packet_state(id) != QxDrvPacket::held && ike.sets().size() > before + 1; });
        EXPECT_EQ(ike.count(5), 0u);
        sets = ike.sets();
        ASSERT_EQ(sets.size(), before + 2) << log_text();
        EXPECT_EQ(sets.back().first, 24);
        const char* prompt = qxobj_get_str(sets.back().second, "prompt");
        ASSERT_NE(prompt, nullptr);
        EXPECT_STREQ(prompt, c.told);
        EXPECT_EQ(sets.back().second->find_member(QxAtom("authenticated")) != nullptr, c.up);
        if (!c.up) {
            EXPECT_EQ(drv->packet_state(id), QxDrvPacket::discarded);
            EXPECT_TRUE(drv->table_rows("ISAKMP_ESP_table").empty());
            continue;
        }
        EXPECT_EQ(drv->packet_state(id), QxDrvPacket::passed) << log_text();
        ASSERT_TRUE(peer.wait_for("gw", "CHILD_SA net{1} state change: INSTALLING", 3000)) << peer.log();
        const std::string log = peer.log();
        const auto rows = drv->table_rows("ISAKMP_ESP_table");
        ASSERT_EQ(rows.size(), 1u);
        const auto out = esp_of(drv->kbuf_bytes(rows[0].value[0]));
        ASSERT_TRUE(out);
        EXPECT_EQ(hex8(ntohl(out->spi)), logged_spi(log, "inbound", "ESP", 0)) << "charon's inbound SA is ours out";
        expect_keys(out, log, "initiator", 0);
        EXPECT_EQ(drv->table_rows("connections").size(), 1u);
    }
}

TEST_F(IkeTrapStrongswan, AFirstPacketGoesAsTheUsersAnswerDecides) {
    const std::string why = netns_peer::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Charon peer;
    ASSERT_TRUE(peer.start()) << netns_peer::read_file(peer.files() + "/charon.out");
    ASSERT_TRUE(peer.load(aggressive_psk_conf(peer.gw().addr)));
    IkeGroups groups;
    qxuserc_set_report_sink(&ike);
    // The engine's start ran the daemon here; it runs again in the client's
    // namespace, bound to the client's address.
    qxisakmpd_shutdown();
    qxisakmpd_set_bind_address(inet_addr(peer.client().addr.c_str()));
    qxisakmpd_set_port(500);
    qxisakmpd_set_peer_port(500);
    static const char* const kArgs[] = {""};
    ASSERT_EQ(netns_peer::in_namespace(peer.client().name, [] { return qxuserc_ike_start(1, kArgs); }), 0);
    first_packets_go_as_the_user_answers(
        peer, {[this](int ms, const std::function<bool()>& done) { run(ms, done); },
               [](QxSet* answer) { return command(QXUSERC_CMD_IKE_ANSWER, answer); }});
}

TEST_F(IkeTrapStrongswanOnTheEngineThread, AFirstPacketGoesAsTheUsersAnswerDecides) {
    qxuserc_set_report_sink(&ike);
    first_packets_go_as_the_user_answers(peer, {[this](int ms, const std::function<bool()>& done) {
                                                    for (int t = 0; t < ms && !done(); t += 5) {
                                                        loop.deliver();
                                                        usleep(5000);
                                                    }
                                                },
                                                [](QxSet* answer) {
                                                    return qxuserc_exec(QXUSERC_CMD_IKE_ANSWER, answer);
                                                }});
}
