// The daemon's notices to the client engine and the users of remote-access
// peers: record fields, failures kept once, the back end's verdicts, the
// shared default user and the time-out decision.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "lib/qxobj/qxobj.h"
#include "lib/qxset/qxset.h"
#include "lib/qxset/qxsettext.h"
#include "qxisakmp/isakmp_notices.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/isakmp_timeout.h"
#include "qxisakmp/isakmp_users.h"
#include "tests/qxisakmp/ike_fixture.h"

namespace {

struct Sent {
    int type;
    std::vector<uint8_t> record;
    std::string text;
};
std::vector<Sent> g_sent;
int g_send_result = 0;

int record_notice(int type, const uint8_t* record, size_t length, const char* text) {
    g_sent.push_back({type, std::vector<uint8_t>(record, record + length), text != nullptr ? text : "<null>"});
    return g_send_result;
}

uint32_t word(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}
uint16_t half(const std::vector<uint8_t>& r, size_t at) {
    uint16_t v;
    std::memcpy(&v, r.data() + at, 2);
    return v;
}
uint64_t quad(const std::vector<uint8_t>& r, size_t at) {
    uint64_t v;
    std::memcpy(&v, r.data() + at, 8);
    return v;
}
std::string field(const std::vector<uint8_t>& r, size_t at, size_t size) {
    const char* p = reinterpret_cast<const char*>(r.data() + at);
    return std::string(p, strnlen(p, size));
}

const uint8_t kICookie[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
const uint8_t kRCookie[8] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};

class NoticeTest : public IkeTest {
protected:
    NoticeTest() {
        g_sent.clear();
        g_send_result = 0;
        qxisakmpd_set_notice_sender(record_notice);
    }
    ~NoticeTest() override {
        qxisakmpd_set_notice_sender(nullptr);
        qxisakmp_set_limits_check(nullptr);
    }
};

}  // namespace

TEST_F(NoticeTest, LogRecordFields) {
    ASSERT_EQ(isakmpd_log(htonl(0x0a000001), htonl(0xc0a80002), 7, kICookie, kRCookie, 0x11223344, 16, 17, 99,
                          "IM9 IKE daemon: failed opening socket, exiting."),
              0);
    ASSERT_EQ(g_sent.size(), 1u);
    const Sent& s = g_sent[0];
    EXPECT_EQ(s.type, 138);
    ASSERT_EQ(s.record.size(), 100u);
    struct Case {
        const char* field;
        uint64_t got, want;
    };
    const Case cases[] = {
        {"first address", word(s.record, 8), htonl(0x0a000001)},
        {"second address", word(s.record, 12), htonl(0xc0a80002)},
        {"source port", half(s.record, 16), 500},
        {"destination port", half(s.record, 18), 500},
        {"kind word", word(s.record, 36), 7},
        {"initiator cookie", quad(s.record, 40), 0x0102030405060708ull},
        {"responder cookie", quad(s.record, 48), 0xf0e1d2c3b4a59687ull},
        {"spi word", word(s.record, 56), 0x11223344},
        {"category", word(s.record, 60), 16},
        {"code", word(s.record, 68), 17},
        {"extra", word(s.record, 72), 99},
        {"unused 20-35", quad(s.record, 20) | quad(s.record, 28), 0},
        {"unused 64-67", word(s.record, 64), 0},
        {"unused 76-99", quad(s.record, 76) | quad(s.record, 84) | quad(s.record, 92), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
    EXPECT_EQ(s.text, "IM9 IKE daemon: failed opening socket, exiting.");
}

TEST_F(NoticeTest, UndeliveredNoticesFail) {
    qxisakmpd_set_notice_sender(nullptr);
    EXPECT_EQ(isakmpd_log(1, 2, 0, nullptr, nullptr, 0, 0, 6, 0, "x"), -1);
    qxisakmpd_set_notice_sender(record_notice);
    g_send_result = -1;
    EXPECT_EQ(isakmpd_log(1, 2, 0, nullptr, nullptr, 0, 0, 6, 0, "x"), -1);
    EXPECT_EQ(isakmpd_user_authenticated(1, 2, 23, nullptr, nullptr, 0, 1, 1, nullptr, 3, "alice", "x"), -1);
}

TEST_F(NoticeTest, UserRecordFields) {
    using namespace isakmpd_user_record;
    const int des3 = qxskipcrypt_by_name("3DES");
    const int sha1 = qxskipmac_by_name("SHA1");
    ASSERT_GE(des3, 0);
    ASSERT_GE(sha1, 0);
    const std::string long_name(300, 'u');
    struct Case {
        const char* label;
        int phase_kind;
        const char* method_name;
        int method;
        const char* user;
        std::string want_user, want_enc, want_hash, want_auth;
    };
    const Case cases[] = {
        {"aggressive, the method's own name", 3, nullptr, 1, "alice", "alice", "3DES", "SHA1",
         "Pre-shared secret"},
        {"the given name wins", 2, "SecurID", 64221, "bob", "bob", "3DES", "SHA1", "SecurID"},
        {"a name longer than its field is cut and terminated", 3,
         "A method name that runs well past thirty characters", 3, long_name.c_str(), std::string(255, 'u'),
         "3DES", "SHA1", std::string("A method name that runs well past thirty characters", 29)},
        {"phase kind 1 carries no names", 1, "SecurID", 3, "carol", "carol", "", "", ""},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        ASSERT_EQ(isakmpd_user_authenticated(htonl(0x0a000001), htonl(0x0a000002), 23, kICookie, kRCookie, des3,
                                             sha1, c.method, c.method_name, c.phase_kind, c.user,
                                             "User Authenticated. "),
                  0)
            << c.label;
        ASSERT_EQ(g_sent.size(), 1u) << c.label;
        const Sent& s = g_sent[0];
        EXPECT_EQ(s.type, 139);
        ASSERT_EQ(s.record.size(), 404u);
        EXPECT_EQ(word(s.record, 8), htonl(0x0a000002)) << c.label << ": the second address comes first";
        EXPECT_EQ(word(s.record, 12), htonl(0x0a000001)) << c.label;
        EXPECT_EQ(half(s.record, 16), 500);
        EXPECT_EQ(word(s.record, 36), 23u);
        EXPECT_EQ(quad(s.record, 40), 0x0102030405060708ull);
        EXPECT_EQ(quad(s.record, 48), 0xf0e1d2c3b4a59687ull);
        EXPECT_EQ(word(s.record, kPhaseKind), static_cast<uint32_t>(c.phase_kind)) << c.label;
        EXPECT_EQ(field(s.record, kUserName, 256), c.want_user) << c.label;
        EXPECT_EQ(field(s.record, kEncName, kNameLen), c.want_enc) << c.label;
        EXPECT_EQ(field(s.record, kHashName, kNameLen), c.want_hash) << c.label;
        EXPECT_EQ(field(s.record, kAuthName, kNameLen), c.want_auth) << c.label;
        EXPECT_EQ(s.text, "User Authenticated. ");
    }
}

TEST_F(NoticeTest, UserRecordNeedsAName) {
    EXPECT_EQ(isakmpd_user_authenticated(1, 2, 23, kICookie, kRCookie, 0, 1, 1, nullptr, 3, nullptr, "x"), -1);
    EXPECT_EQ(isakmpd_user_authenticated(1, 2, 23, kICookie, kRCookie, 0, 1, 1, nullptr, 3, "", "x"), -1);
    EXPECT_TRUE(g_sent.empty());
}

namespace {

std::string g_seen_service;
int allow_all(const QxSet*, const char* service, std::string*, std::string*) {
    g_seen_service = service;
    return 0;
}
int refuse_hours(const QxSet*, const char* service, std::string* reason, std::string* log_text) {
    g_seen_service = service;
    *reason = "Your login is restricted to 08:00-17:00\n";
    *log_text = "Time Limitation";
    return -1;
}

struct UserHolder {
    explicit UserHolder(const char* text) : set(qxset_read_text(text)) { QxSet_ref(set); }
    ~UserHolder() { QxSet_unref(set); }
    QxSet* set;
};

constexpr const char* kIkeUser = "(alice\n\t:userc (\n\t\t: (ISAKMP)\n\t)\n)\n";
constexpr const char* kIkeNamedUser = "(dave\n\t:userc (ISAKMP\n\t\t:isakmp.encmethods (\n\t\t\t: (DES)\n\t\t)\n\t)\n)\n";
constexpr const char* kQxzUser = "(bob\n\t:userc (\n\t\t: (QXZ)\n\t)\n)\n";
constexpr const char* kNoSettingsUser = "(carol\n\t:type (user)\n)\n";

}  // namespace

TEST_F(NoticeTest, UserLimitations) {
    struct Case {
        const char* label;
        const char* user;  // null: none
        int phase;
        IsakmpLimitsCheck check;
        int want;
        const char* want_text;  // kept as the phase's error text
        const char* want_log;   // the notice's text; null: none sent
    };
    const Case cases[] = {
        {"allowed, scheme as a member", kIkeUser, PHASE_MAIN, allow_all, 0, "", nullptr},
        {"allowed, settings named after the scheme", kIkeNamedUser, PHASE_AGGRESSIVE, allow_all, 0, "", nullptr},
        {"allowed in quick mode", kIkeUser, PHASE_QUICK, allow_all, 0, "", nullptr},
        {"another scheme only", kQxzUser, PHASE_MAIN, allow_all, -1, "User cannot use IKE",
         "The scheme IKE is not defined for user"},
        {"no settings", kNoSettingsUser, PHASE_MAIN, allow_all, -1, "User cannot use IKE",
         "The scheme IKE is not defined for user"},
        {"no user", nullptr, PHASE_QUICK, allow_all, -1, "User cannot use IKE",
         "The scheme IKE is not defined for user"},
        {"refused by the back end", kIkeUser, PHASE_MAIN, refuse_hours, -1,
         "Your login is restricted to 08:00-17:00\n", "Time Limitation"},
        {"no back end", kIkeUser, PHASE_QUICK, nullptr, -1, "No user-authentication back end",
         "No user-authentication back end"},
    };
    for (const Case& c : cases) {
        cxt.p1 = std::make_unique<IkePhaseContext>();
        cxt.p2 = std::make_unique<IkePhase2State>();
        std::strcpy(p1().user_name, "alice");
        g_sent.clear();
        g_seen_service.clear();
        qxisakmp_set_limits_check(c.check);
        std::unique_ptr<UserHolder> user(c.user ? new UserHolder(c.user) : nullptr);
        const bool quick = c.phase == PHASE_QUICK;
        if (user && quick) p2().user = user->set;
        if (user && !quick) p1().user.reset(user->set);
        EXPECT_EQ(isakmp_check_user_limitations(&cxt, c.phase), c.want) << c.label;
        const std::string& kept = quick ? p2().error_text : p1().error_text;
        EXPECT_EQ(kept, c.want_text) << c.label;
        if (c.want_log == nullptr) {
            EXPECT_TRUE(g_sent.empty()) << c.label;
        } else {
            ASSERT_EQ(g_sent.size(), 1u) << c.label;
            EXPECT_EQ(g_sent[0].type, 139);
            EXPECT_EQ(g_sent[0].text, c.want_log) << c.label;
            EXPECT_EQ(field(g_sent[0].record, isakmpd_user_record::kUserName, 256), "alice") << c.label;
        }
        if (c.want == 0) {
            EXPECT_EQ(g_seen_service, "Client Encrypt") << c.label;
        }
        p1().user.reset();
    }
}

TEST_F(NoticeTest, FailureIsKeptOncePerPhase) {
    std::strcpy(p1().user_name, "alice");
    EXPECT_EQ(qxisakmp_user_failed(&cxt, PHASE_MAIN, "log one", "first"), 0);
    EXPECT_EQ(qxisakmp_user_failed(&cxt, PHASE_MAIN, "log two", "second"), -1);
    EXPECT_EQ(p1().error_text, "first");
    EXPECT_EQ(qxisakmp_user_failed(&cxt, PHASE_QUICK, nullptr, "quick"), 0);
    EXPECT_EQ(p2().error_text, "quick");
    EXPECT_EQ(p1().error_text, "first");
    EXPECT_EQ(qxisakmp_user_failed(&cxt, 9, "log", "text"), -1);
    EXPECT_EQ(qxisakmp_user_failed(nullptr, PHASE_MAIN, "log", "text"), -1);
    // Only the first failure with a log text told the client.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].text, "log one");
}

TEST(UserLookup, EveryFetchFails) {
    const uint8_t cookie[8] = {};
    EXPECT_EQ(isakmp_fetch_user(htonl(0x0a000001), cookie, cookie, 0, "alice"), -1);
    EXPECT_EQ(isakmp_fetch_user(0, nullptr, nullptr, 7, nullptr), -1);
}

TEST(DefaultUser, SharedAndCounted) {
    UserHolder previous(kIkeUser);
    const int64_t before = previous.set->refcount();
    IkePhaseContext a, b;
    a.user.reset(previous.set);
    EXPECT_EQ(previous.set->refcount(), before + 1);
    ASSERT_EQ(qxisakmp_default_user(&a), 0);
    EXPECT_EQ(previous.set->refcount(), before) << "the previous user is released";
    ASSERT_EQ(qxisakmp_default_user(&b), 0);
    ASSERT_NE(a.user.get(), nullptr);
    EXPECT_EQ(a.user.get(), b.user.get()) << "one object for every state";
    const int64_t shared = a.user.get()->refcount();
    {
        IkePhaseContext copy = a;
        EXPECT_EQ(a.user.get()->refcount(), shared + 1);
    }
    EXPECT_EQ(a.user.get()->refcount(), shared);
    EXPECT_STREQ(qxset_name(a.user.get()), "Unknown");
    QxSet* userc = qxobj_find_or_add(a.user.get(), "userc", 0);
    ASSERT_NE(userc, nullptr);
    struct Case {
        const char* attr;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"isakmp.encmethods", {"DES", "3DES"}},
        {"isakmp.hashmethods", {"MD5", "SHA1"}},
        {"isakmp.authmethods", {"signatures", "hybrid"}},
    };
    for (const Case& c : cases) {
        const QxSet* list = qxobj_find_or_add(userc, c.attr, 0);
        ASSERT_NE(list, nullptr) << c.attr;
        std::vector<std::string> got;
        for (int i = 0; i < qxobj_count_members(list); ++i) got.push_back(qxset_name(qxobj_member_at(list, i)));
        EXPECT_EQ(got, c.want) << c.attr;
    }
    EXPECT_EQ(qxisakmp_default_user(nullptr), -1);
}

namespace {

using ike_test::fixed_clock;
using ike_test::kNow;
time_t g_created = 0;
int g_renewed = 0;
uint32_t g_asked_peer = 0, g_asked_own = 0;
time_t store_created(uint32_t peer, uint32_t own) {
    g_asked_peer = peer;
    g_asked_own = own;
    return g_created;
}
int store_renew(uint32_t, uint32_t) {
    ++g_renewed;
    return 0;
}
const IkeSaStoreAccess kStore = {store_created, store_renew};

}  // namespace

TEST(TimeoutDecision, FirstRuleThatApplies) {
    struct Case {
        const char* label;
        bool p1, p2;
        int p1_stage, p2_stage, user_peer;
        time_t created;  // 0: no SA
        bool store;
        int want, want_renewed;
    };
    const Case cases[] = {
        {"phase 1 finished", true, true, 5, 1, 0, kNow - 1000, true, QXIKE_TIMEOUT_DONE, 0},
        {"no phase 2", true, false, 3, 0, 0, kNow - 1000, true, QXIKE_TIMEOUT_ABORT, 0},
        {"remote-access client", true, true, 3, 1, 1, kNow - 1000, true, QXIKE_TIMEOUT_QUIET, 0},
        {"quick mode past its first message", true, true, 3, 2, 0, kNow - 1000, true, QXIKE_TIMEOUT_ABORT, 0},
        {"SA 300 seconds old", true, true, 3, 1, 0, kNow - 300, true, QXIKE_TIMEOUT_RESTART, 1},
        {"SA 299 seconds old", true, true, 3, 1, 0, kNow - 299, true, QXIKE_TIMEOUT_ABORT, 0},
        {"no SA", true, true, 3, 1, 0, 0, true, QXIKE_TIMEOUT_ABORT, 0},
        {"no store", true, true, 3, 1, 0, kNow - 1000, false, QXIKE_TIMEOUT_ABORT, 0},
        {"no phase 1 context", false, true, 0, 1, 0, kNow - 1000, true, QXIKE_TIMEOUT_RESTART, 1},
    };
    qxisakmp_set_clock(fixed_clock);
    for (const Case& c : cases) {
        QxIkeNegCxt cxt;
        if (c.p1) {
            cxt.p1 = std::make_unique<IkePhaseContext>();
            cxt.p1->stage = c.p1_stage;
            cxt.p1->own_addr = htonl(0x0a000009);
        }
        if (c.p2) {
            cxt.p2 = std::make_unique<IkePhase2State>();
            cxt.p2->stage = c.p2_stage;
            cxt.p2->user_peer = c.user_peer;
            cxt.p2->peer_addr = htonl(0xc0a80001);
        }
        g_created = c.created;
        g_renewed = 0;
        qxisakmp_set_sa_store_access(c.store ? &kStore : nullptr);
        EXPECT_EQ(qxIsakmp_Timeout(&cxt), c.want) << c.label;
        EXPECT_EQ(g_renewed, c.want_renewed) << c.label;
        if (c.want_renewed != 0) {
            EXPECT_EQ(g_asked_peer, htonl(0xc0a80001)) << c.label;
            EXPECT_EQ(g_asked_own, c.p1 ? htonl(0x0a000009) : 0u) << c.label;
        }
    }
    EXPECT_EQ(qxIsakmp_Timeout(nullptr), QXIKE_TIMEOUT_ABORT);
    qxisakmp_set_sa_store_access(nullptr);
    qxisakmp_set_clock(nullptr);
}
