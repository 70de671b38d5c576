// The S/Key exchange over a loopback connection: the checking side's keys
// file and the answering side's secrets, run against each other.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/qxcrypto/auth/qxauthaddr.h"
#include "lib/qxcrypto/qxenc/qxcomm.h"
#include "lib/qxskey/qxskey.h"
#include "lib/qxskey/qxskeyfile.h"
#include "lib/qxskey/qxskeyid.h"
#include "lib/qxskey/qxskeysecret.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxnames.h"
#include "lib/qxu/qxprint.h"
#include "lib/qxu/qxsock.h"
#include "qxd/qxwire.h"
#include "tests/lib/qxskey/skey_fixture.h"

namespace {

class SkeyExchangeTest : public skeytest::LoopbackPair {
protected:
    const QxPeer* answerer_peer() { return qxcomm_getpeer(answerer_); }
    // One "skey" check: the checker's result and the answerer's.
    std::pair<int, int> run() {
        int checked = 0;
        std::thread t([&] {
            checked = skey_verify(checker_);
            writeint(checker_, checked == 1 ? 1 : 0);
        });
        int answered = skey_identify_fd(answerer_);
        if (answered != 1) ::shutdown(answerer_, SHUT_RDWR);  // the answering side hangs up
        int32_t result = 0;
        if (answered == 1 && readint(answerer_, &result)) skey_identify_result(answerer_peer(), result);
        t.join();
        return {checked, answered};
    }
};

TEST_F(SkeyExchangeTest, StepDownWithoutNewChain) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    line("s3cret", 50, "# other\n");
    EXPECT_EQ(run(), std::make_pair(1, 1));
    EXPECT_EQ(state(), std::make_pair(49, otp("s3cret", 49)));
    EXPECT_STREQ(skey_find_secret("127.0.0.1"), "s3cret");
    EXPECT_EQ(slurp(keys()).rfind("# other\n", 0), 0u);
}

TEST_F(SkeyExchangeTest, CountFiveStartsChainOfHundredKeptOnlyOnSuccess) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    line("s3cret", 5);
    EXPECT_EQ(run(), std::make_pair(1, 1));
    const char* fresh = skey_find_secret("127.0.0.1");
    ASSERT_NE(fresh, nullptr);
    std::string secret = fresh;
    EXPECT_NE(secret, "s3cret");
    EXPECT_EQ(secret.size(), 8u);
    EXPECT_EQ(state(), std::make_pair(100, otp(secret.c_str(), 100)));
    // The next check runs on the new chain.
    EXPECT_EQ(run(), std::make_pair(1, 1));
    EXPECT_EQ(state().first, 99);
}

TEST_F(SkeyExchangeTest, VerboseLogCarriesNoOneTimeStrings) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    line("s3cret", 5);  // answered with count 4, which also starts a new chain
    const std::string log = dir_ + "/debug.log";
    ASSERT_EQ(qx_log_open(log.c_str(), 0), 0);
    const int old_verbose = qx_verbose;
    qx_verbose = 1;
    testing::internal::CaptureStderr();
    const auto result = run();
    const std::string err = testing::internal::GetCapturedStderr();
    qx_verbose = old_verbose;
    qx_log_close();
    EXPECT_EQ(result, std::make_pair(1, 1));
    const std::string text = slurp(log) + err;
    ::unlink(log.c_str());
    EXPECT_FALSE(text.empty());
    const std::string answer = otp("s3cret", 4), new_key = state().second;
    ASSERT_FALSE(new_key.empty());
    for (const std::string& secret : {answer, new_key, std::string("s3cret")})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(SkeyExchangeTest, RefusedAnswerKeepsBothFiles) {
    ASSERT_EQ(skey_store_secret("wrong", "127.0.0.1", 1), 0);
    line("s3cret", 5);
    const std::string keys_before = slurp(keys()), secrets_before = slurp(secrets());
    auto [checked, answered] = run();
    EXPECT_EQ(checked, -1);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(slurp(keys()), keys_before);
    // The answering side offered a new chain, but the check failed: its old
    // secret stays, as the checker still holds the old chain.
    EXPECT_EQ(slurp(secrets()), secrets_before);
}

TEST_F(SkeyExchangeTest, NoSecretFails) {
    line("s3cret", 50);
    const std::string before = slurp(keys());
    EXPECT_EQ(run(), std::make_pair(-1, -1));
    EXPECT_EQ(slurp(keys()), before);
}

TEST_F(SkeyExchangeTest, NoLineFails) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    std::thread t([&] { EXPECT_EQ(skey_verify(checker_), -1); ::shutdown(checker_, SHUT_RDWR); });
    EXPECT_EQ(skey_identify_fd(answerer_), -1);
    t.join();
}

TEST_F(SkeyExchangeTest, ChallengesMustFallAndStayBelowTheCap) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    const QxPeer* peer = answerer_peer();
    char response[17], key[17];
    int length = -1;
    struct Step {
        int challenge;
        int rc;
    };
    const Step steps[] = {
        {9999, -1},  // a line holds at most 9999, so no challenge above 9998
        {-1, -1},
        {40, 1},
        {40, 1},  // the same again: nothing new is given away
        {41, -1},  // rises: no genuine checker asks this
        {39, 1},
        {100, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.challenge);
        EXPECT_EQ(skey_identify(s.challenge, peer, response, &length, key), s.rc);
        if (s.rc == 1) {
            EXPECT_EQ(response, otp("s3cret", s.challenge));
            EXPECT_EQ(length, 0);
        }
    }
    // After an accepted new chain the counts start again below 100.
    ASSERT_EQ(skey_identify(3, peer, response, &length, key), 1);
    EXPECT_EQ(length, kSkeyNewChain);
    ASSERT_EQ(skey_identify_result(peer, 1), 0);
    EXPECT_EQ(skey_identify(99, peer, response, &length, key), 1);
    EXPECT_EQ(response, otp(skey_find_secret("127.0.0.1"), 99));
}

TEST_F(SkeyExchangeTest, Skey2ChecksBothWays) {
    ASSERT_EQ(skey_store_secret("s3cret", "127.0.0.1", 1), 0);
    line("s3cret", 60);
    int daemon = 0;
    std::thread t([&] {
        // The daemon checks first, then answers the client's check.
        int checked = skey_verify(checker_);
        writeint(checker_, checked == 1 ? 1 : 0);
        if (checked != 1 || skey_identify_fd(checker_) != 1) return;
        int32_t result = 0;
        daemon = readint(checker_, &result) && result == 1 ? 1 : -1;
    });
    EXPECT_EQ(skey2_identify(answerer_), 1);
    t.join();
    EXPECT_EQ(daemon, 1);
    // One line serves both directions here: two steps down.
    EXPECT_EQ(state(), std::make_pair(58, otp("s3cret", 58)));
}

TEST_F(SkeyExchangeTest, SecretsFileRecords) {
    EXPECT_EQ(skey_store_secret("x", "10.0.0.1", 0), -1);  // no file, no creation
    EXPECT_EQ(skey_find_secret("10.0.0.1"), nullptr);
    ASSERT_EQ(skey_store_secret("first", "10.0.0.1", 1), 0);
    ASSERT_EQ(skey_store_secret("second", "10.0.0.2", 0), 0);
    ASSERT_EQ(skey_store_secret("again", "10.0.0.1", 0), 0);
    std::string raw = slurp(secrets());
    ASSERT_EQ(raw.size(), 2u * kSkeyRecordBytes);
    EXPECT_EQ(raw.find("first"), std::string::npos);  // hidden
    EXPECT_EQ(raw.find("again"), std::string::npos);
    EXPECT_STREQ(skey_find_secret("10.0.0.1"), "again");
    EXPECT_STREQ(skey_find_secret("10.0.0.2"), "second");
    EXPECT_EQ(skey_find_secret("10.0.0.3"), nullptr);
    EXPECT_EQ(skey_store_secret(std::string(33, 's').c_str(), "10.0.0.3", 0), -1);
    EXPECT_EQ(skey_store_secret("s", std::string(32, '1').c_str(), 0), -1);
    EXPECT_EQ(slurp(secrets()), raw);
    const uint32_t two[] = {0x0300000a, 0x0200000a};  // 10.0.0.3, 10.0.0.2
    auto peer = qxpeer_new(two, 2);
    char address[21];
    EXPECT_STREQ(skey_peer_secret(peer.get(), address), "second");
    EXPECT_STREQ(address, "10.0.0.2");
}

TEST_F(SkeyExchangeTest, DamagedSecretsRecords) {
    ASSERT_EQ(skey_store_secret("good", "10.0.0.2", 1), 0);
    std::string good = slurp(secrets());
    struct Case {
        const char* name;
        std::string record;
    };
    std::string unterminated(kSkeyRecordBytes, 'A');
    std::string too_long = good;
    too_long[96] = 33;
    too_long.replace(0, 8, "10.0.0.1");
    std::string short_tail = good.substr(0, 50);
    short_tail.replace(0, 9, "10.0.0.1\0", 9);
    const Case cases[] = {
        {"address without its zero", unterminated},
        {"length above 32", too_long},
        {"short record", short_tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(secrets(), std::ios::binary) << c.record << good;
        EXPECT_EQ(skey_find_secret("10.0.0.1"), nullptr);
        EXPECT_EQ(slurp(secrets()), c.record + good);
    }
}

}  // namespace

namespace {

// What a damaged or hostile answering side can send the checking side.
class SkeyCheckDamageTest : public skeytest::LoopbackPair {};

TEST_F(SkeyCheckDamageTest, RefusedAnswersChangeNothingAndBadChainsKeepTheOldOne) {
    struct Case {
        const char* what;
        std::string response;  // "" sends an empty item
        int32_t length;        // the new chain length sent after the response
        std::string key;       // sent when length is not 0
        bool response_ok;      // the response itself is right
    };
    const std::string good = "RIGHT";  // replaced by the right step below
    const Case cases[] = {
        {"response longer than its buffer", std::string(600, 'a'), 0, "", false},
        {"empty response", "", 0, "", false},
        {"15 hex digits", "SHORT", 0, "", false},
        {"new chain of 10000", good, 10000, "0123456789abcdef", true},
        {"negative chain length", good, -5, "0123456789abcdef", true},
        {"chain key of 17 digits", good, 100, "0123456789abcdef0", true},
        {"chain key not hex", good, 100, "0123456789abcdeg", true},
        {"chain key longer than its buffer", good, 100, std::string(700, 'b'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line("s3cret", 50);
        const std::string before = slurp(keys());
        std::string response = c.response == good ? otp("s3cret", 49)
                               : c.response == "SHORT" ? otp("s3cret", 49).substr(0, 15)
                                                       : c.response;
        int checked = 0;
        std::thread t([&] { checked = skey_verify(checker_); });
        int32_t challenge = -1;
        ASSERT_TRUE(readint(answerer_, &challenge));
        EXPECT_EQ(challenge, 49);
        writestring(answerer_, response.c_str());
        writeint(answerer_, c.length);
        if (c.length != 0) writestring(answerer_, c.key.c_str());
        t.join();
        EXPECT_EQ(checked, -1);
        if (!c.response_ok) {
            EXPECT_EQ(slurp(keys()), before);
        } else {
            // The step itself was taken; the bad chain was not written.
            EXPECT_EQ(state(), std::make_pair(49, otp("s3cret", 49)));
        }
        // Drain what is left so that the next case starts clean.
        ::shutdown(answerer_, SHUT_WR);
        char sink[1024];
        while (recv(checker_, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        ::close(checker_);
        ::close(answerer_);
        qxcomm_cleanup();
        int fds[2];
        ASSERT_EQ(qx_socketpair(AF_INET, SOCK_STREAM, 0, fds), 0);
        checker_ = fds[0];
        answerer_ = fds[1];
        qxcomm_setpeer(nullptr, checker_, qxpeer_new(&skeytest::kLoopback, 1));
        qxcomm_setpeer(nullptr, answerer_, qxpeer_new(&skeytest::kLoopback, 1));
    }
}

}  // namespace
