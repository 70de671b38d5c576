// The engine on the in-process driver with a QXZ site whose gateway is a
// stub on loopback UDP: an RDP endpoint that answers the key request with
// the key server of the key-client tests. The engine's loop runs on the
// test thread, a slice at a time, so the test sees each step.
#pragma once

#include <arpa/inet.h>

#include <functional>
#include <optional>

#include "engine_fixture.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxsys/qxdtab.h"
#include "lib/qxsys/qxhold.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxu/qxevent.h"
#include "qxd/qxgwresolver.h"
#include "qxd/rdp.h"
#include "qxlog/qxlog.h"
#include "qxuserc/client/qxuserc_dispatch.h"
#include "qxuserc/client/qxuserc_encrypt.h"
#include "qxuserc/client/qxuserc_ping.h"
#include "tests/lib/qxcrypto/qxkey/dh_fixture.h"
#include "tests/lib/qxcrypto/qxkey/keyserver_stub.h"
#include "tests/lib/qxset/settext_helpers.h"
#include "tests/qxd/rdp_fixture.h"

namespace qxz_test {

constexpr uint32_t kGw = 0x7f000001;   // 127.0.0.1, the stub gateway
constexpr uint32_t kSrc = 0x0a000001;  // this host
constexpr uint32_t kDst = 0x0a010005;  // behind the gateway
constexpr const char* kPassword = "secret-password";

inline void end_slice(void*) { T_event_do_exit(nullptr); }

// The gateway: answers each key request as its script says.
struct StubGateway {
    KeyServer server;
    RdpEndpoint* ep = nullptr;
    std::vector<std::string> requests;  // request texts as they arrived
    std::vector<std::string> epilogues;
    // The reply to a request (null: stay silent); signed after the edit.
    std::function<void(QxSet* reply)> edit;
    bool silent = false;
    bool prompt = false;  // ask for a second factor before the key counts

    static int on_request(int, const RdpAddr* addr, QxSet* set, const uint8_t* payload, int length, void* ctx) {
        auto* self = static_cast<StubGateway*>(ctx);
        if (!set) return 0;
        self->requests.push_back(qxset_sprint(nullptr, 0, set));
        if (self->silent) return 0;
        SetHolder wire(qxobj_copy(set));
        SetHolder reply(self->server.answer(wire.get()));
        if (self->prompt) qxobj_set_str(reply.get(), "au_last_io", "Enter the token code:");
        if (self->edit) self->edit(reply.get());
        self->server.sign(reply.get(), wire.get());
        QxSet_unref(self->last_request);
        self->last_request = qxobj_copy(set);
        QxSet_ref(self->last_request);
        self->ep->reply(addr, reply.get(), payload, length, on_epilogue, self);
        return 0;
    }
    // The answer to our reply: the user's epilogue; the key then counts.
    static int on_epilogue(int code, const RdpAddr* addr, QxSet* set, const uint8_t* payload, int length,
                           void* ctx) {
        auto* self = static_cast<StubGateway*>(ctx);
        if (code != RDP_REPLY || !set) return 4;
        self->epilogues.push_back(qxset_sprint(nullptr, 0, set));
        SetHolder wire(qxobj_copy(self->last_request));
        SetHolder done(self->server.answer(wire.get()));
        self->server.sign(done.get(), wire.get());
        self->ep->reply(addr, done.get(), payload, length, nullptr, nullptr);
        return 0;
    }
    QxSet* last_request = nullptr;
    ~StubGateway() { QxSet_unref(last_request); }
};

// Keeps the sets of the gateways' prompts as the user interface gets them,
// private members and all.
class PromptSink : public engine_test::RecordingSink {
public:
    int post(std::unique_ptr<QxusercReport> r) override {
        if (r->type() == 10 && r->object()) {
            std::lock_guard lock(mutex_);
            QxSet* copy = qxobj_copy(r->object());
            QxSet_ref(copy);
            prompts_.push_back(copy);
        }
        return RecordingSink::post(std::move(r));
    }
    ~PromptSink() override {
        for (QxSet* p : prompts_) QxSet_unref(p);
    }
    // The latest prompt (the sink's), or null.
    QxSet* last_prompt() {
        std::lock_guard lock(mutex_);
        return prompts_.empty() ? nullptr : prompts_.back();
    }

private:
    std::mutex mutex_;
    std::vector<QxSet*> prompts_;
};

class QxzTest : public engine_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        qxuserc_set_report_sink(&prompts);
        std::ofstream(dir_ + "/database/userc.C", std::ios::trunc)
            << "(database\n\t:gws ()\n\t:managers (\n\t\t: (acme\n\t\t\t:obj (\n\t\t\t\t: (192.0.2.250)\n"
               "\t\t\t)\n\t\t\t:key (\n\t\t\t\t:keyid (0a1b2c3d4e5f)\n\t\t\t)\n\t\t)\n\t)\n"
               "\t:policy_servers ()\n\t:options (\n\t\t:keep_alive (true)\n\t)\n)\n";
        QxusercEngineHooks hooks = qxkey_engine_hooks(qxuserc_engine_hooks());
        if (engine_thread) {
            hooks.rdp_open_socket = rdp_open_socket;
            hooks.rdp_start = rdp_start;
            hooks.rdp_close = rdp_close;
            hooks.qxlog_open_local = qxlog_open_local;
            hooks.qxlog_close_local = qxlog_close_local;
        }
        qxuserc_set_engine_hooks(hooks);
        ASSERT_EQ(qxuserc_goingup(0), 0) << log_text();
        ASSERT_FALSE(qxuserc_db_is_dirty());
        qxobj_set_str(gw_pub.get(), "date", "1700000000");
        add_gateway("acme.gw1", "127.0.0.1", "is_qxz", true);
        qxuserc_set_ping_sender(record_ping);
        pings().clear();
        if (engine_thread) {
            start_engine_thread();
            if (HasFatalFailure()) return;
        } else {
            // The engine's start with the driver, its loop left at once: the
            // test runs the loop itself from here on.
            qxuserc_engine_stop();  // no thread: the start returns at once
            ASSERT_EQ(qxuserc_start_slave(QXUSERC_START_DRIVER), 0);
            ASSERT_EQ(qxlog_open_local(0), 0);
            ASSERT_GE(rdp_open_socket(0), 0);
            ASSERT_GE(rdp_start(), 0);
            ASSERT_EQ(QxResolverInit(0, 0, 0), 0);
        }
        gw.ep = &loop.add();
        ASSERT_GT(gw.ep->port(), 0);
        gw.ep->set_request_handler(StubGateway::on_request, &gw);
        rdp_set_peer_port(gw.ep->port());
        gw.server.gateway_key = gw_key.get();
        gw.server.password = kPassword;
    }
    void TearDown() override {
        drop_sessions();
        if (thread_) {
            goingdown();
            CloseHandle(thread_);
        }
        qxuserc_end_pending_exchanges();
        qxuserc_set_ping_sender(nullptr);
        qxuserc_set_exchange_timeout(0);
        drop_sessions();
        rdp_close();
        EngineTest::TearDown();
    }

    // The engine's thread as the program starts it; done once its loop runs.
    virtual void start_engine_thread() {
        thread_ = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
        ASSERT_NE(thread_, nullptr);
        engine_test::wait_until_running(prompts);
    }

    // A gateway record of site acme with the stub's DH key.
    void add_gateway(const char* name, const char* address, const char* flag, bool with_key) {
        QxusercDbLock lock;
        ASSERT_TRUE(lock.held());
        QxSet* g = qxset_new(name);
        QxSet* obj = qxset_new("");
        qxobj_add_member(obj, qxset_new(address));
        qxobj_set_member(g, "obj", obj);
        QxSet* km = qxset_new("");
        qxobj_set_str(km, "type", "refobj");
        qxobj_set_str(km, "refname", "#_acme");
        qxobj_set_member(g, "keymanager", km);
        if (flag) qxobj_set_str(g, flag, "true");
        if (with_key) qxobj_set_member(g, "key", qxobj_copy(gw_pub.get()));
        qxobj_add_member(qxuserc_db_get_gws(), g);
    }

    // Runs the engine's loop and delivers to the stub for about ms, or
    // until done says so.
    void run(int ms, const std::function<bool()>& done = nullptr) {
        for (int t = 0; t < ms; t += 10) {
            T_event_do_timeout(nullptr, 10, end_slice, nullptr);
            T_event_do_mainloop(nullptr);
            loop.deliver();
            if (done && done()) return;
        }
    }

    // A held first packet of the connection, raised as the driver does.
    uint32_t hold_and_trap() {
        const uint32_t id = drv->hold_packet({kSrc, 1025, kDst, 80, 6});
        const uint32_t args[] = {kSrc, 1025, kDst, 80, kGw, 6, id, 0, 0, 0, 0};
        EXPECT_EQ(drv->raise_trap(0x12a, args), 0);
        run(2000, [&] { return prompts.count(3) > 0; });
        return id;
    }

    // A command as the channel runs it: the set is the channel's.
    static int command(int number, QxSet* set) {
        SetHolder owned(set);
        return qxuserc_exec_switch(number, nullptr, 0, set);
    }

    QxSet* exchange_command(uint32_t id, const char* user) {
        QxSet* s = qxset_new("");
        qxobj_set_typed(s, "src", kQxTypedHex, static_cast<int32_t>(kSrc));
        qxobj_set_typed(s, "dst", kQxTypedHex, static_cast<int32_t>(kDst));
        qxobj_set_typed(s, "gw", kQxTypedHex, static_cast<int32_t>(kGw));
        qxobj_set_typed(s, "packet_id", kQxTypedHex, static_cast<int32_t>(id));
        qxobj_set_str(s, "user_name", user);
        qxobj_set_str(s, "user_password", kPassword);
        return s;
    }

    bool session_installed() const { return !drv->table_rows("userc_session").empty(); }
    // The kernel's part: the session keys' buffers go with their entries.
    void drop_sessions() {
        for (const QxDrvEntry& e : drv->table_rows("userc_session"))
            if (!e.value.empty()) qx_kbuf_free(e.value[0], __FILE__, __LINE__);
        qx_dtab_del_all("userc_session");
    }

    static std::vector<uint32_t>& pings() {
        static std::vector<uint32_t> p;
        return p;
    }
    static int record_ping(uint32_t g, const uint8_t*, size_t) {
        pings().push_back(g);
        return 0;
    }

    // Set by a fixture whose engine runs on its own thread, as in the
    // program; the test thread then only drives the stub gateway.
    bool engine_thread = false;
    HANDLE thread_ = nullptr;
    GroupDatabase groups;
    SetHolder gw_key{dh_key_object("dhmodp_a.pem", "modp2048")};
    SetHolder gw_pub{dh_key_object("dhmodp_a.pem", "modp2048", false)};
    RdpLoop loop;
    StubGateway gw;
    PromptSink prompts;
};

}  // namespace qxz_test
