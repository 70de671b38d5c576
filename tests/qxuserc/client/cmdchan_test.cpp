// The command channel: order, the bound of 256 outstanding records, object
// ownership on every path, and what a failed command reports.
#include <thread>

#include "engine_fixture.h"
#include "platform/win/handle.h"

using namespace engine_test;

namespace {

QxSet* named(const std::string& name) { return qxset_new(name.c_str()); }

class ChannelTest : public EngineTest {};

TEST_F(ChannelTest, RefusedWhenClosedAndEndIsIdempotent) {
    EXPECT_EQ(qxuserc_exec(7, named("early")), -1);
    EXPECT_NE(log_text().find("qxuserc_exec: master write fd not defined."), std::string::npos);
    ASSERT_EQ(qxuserc_msg_start(), 0);
    EXPECT_EQ(qxuserc_msg_end(), 0);
    EXPECT_EQ(qxuserc_msg_end(), 0);
    EXPECT_EQ(qxuserc_master_write_fd(), -1);
    EXPECT_EQ(qxuserc_exec(7, named("late")), -1);
}

// The 257th command is refused before it is written, so the commands after
// it are dispatched as themselves and the refused one never runs.
TEST_F(ChannelTest, TheRefusedCommandLeavesNothingBehind) {
    ASSERT_EQ(qxuserc_goingup(0), 0);
    for (int i = 0; i < QXUSERC_MAX_POSTS; ++i) ASSERT_EQ(qxuserc_exec(7, named(std::to_string(i))), 0) << i;
    EXPECT_EQ(qxuserc_exec(7, named("refused")), -1);
    EXPECT_NE(log_text().find("qxuserc_send_post: failed to relase slave"), std::string::npos);

    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_NE(t, nullptr);
    sink.wait_for(7, QXUSERC_MAX_POSTS);
    ASSERT_EQ(qxuserc_exec(7, named("after")), 0);
    std::vector<Seen> seen = sink.wait_for(7, QXUSERC_MAX_POSTS + 1);
    std::vector<std::string> names;
    for (const Seen& s : seen)
        if (s.type == 7) names.push_back(s.name);
    ASSERT_EQ(names.size(), QXUSERC_MAX_POSTS + 1u);
    for (int i = 0; i < QXUSERC_MAX_POSTS; ++i) EXPECT_EQ(names[i], std::to_string(i));
    EXPECT_EQ(names.back(), "after");
    goingdown();
    CloseHandle(t);
}

// Two senders at once: every record arrives whole, each sender's in order.
TEST_F(ChannelTest, ConcurrentSendersKeepTheirOrder) {
    ASSERT_EQ(qxuserc_goingup(0), 0);
    HANDLE t = qxuserc_engine_start_thread(QXUSERC_START_DRIVER);
    ASSERT_NE(t, nullptr);
    constexpr int kEach = 100;
    auto send = [](const char* who) {
        for (int i = 0; i < kEach;) {
            if (qxuserc_exec(7, qxset_new((std::string(who) + std::to_string(i)).c_str())) == 0) ++i;
            else std::this_thread::yield();  // channel full: the engine catches up
        }
    };
    std::thread a(send, "a"), b(send, "b");
    a.join();
    b.join();
    std::vector<Seen> seen = sink.wait_for(7, 2 * kEach);
    int next_a = 0, next_b = 0;
    for (const Seen& s : seen) {
        if (s.type != 7) continue;
        if (s.name[0] == 'a') EXPECT_EQ(s.name, "a" + std::to_string(next_a++));
        else EXPECT_EQ(s.name, "b" + std::to_string(next_b++));
    }
    EXPECT_EQ(next_a, kEach);
    EXPECT_EQ(next_b, kEach);
    goingdown();
    CloseHandle(t);
}

int g_result = 0;
QxSet* g_member = nullptr;
int recording_switch(int, QxusercError*, int, QxSet* set) {
    g_member = set ? set->find_member(QxAtom("held")) : nullptr;
    if (g_member) QxSet_ref(g_member);
    return g_result;
}

// What the channel reports per dispatcher result, and that the command's set
// is freed after dispatch whatever the result.
TEST_F(ChannelTest, ResultsAndObjectsAfterDispatch) {
    struct Case {
        int result;
        bool marker_posted;
    } cases[] = {{0, false}, {-1, true}, {-2, false}};
    ASSERT_EQ(qxuserc_msg_start(), 0);
    qxuserc_set_switch(recording_switch);
    for (const Case& c : cases) {
        g_result = c.result;
        QxSet* set = qxset_new("args");
        qxobj_set_member(set, "held", qxset_new("value"));
        ASSERT_EQ(qxuserc_exec(8, set), 0);
        ASSERT_EQ(WaitForSingleObject(qxuserc_slave_semaphore(), 0), WAIT_OBJECT_0);
        size_t before = sink.count(8);
        qxuserc_slave_callback(qxuserc_slave_semaphore());
        ASSERT_NE(g_member, nullptr);
        // Only the test's own reference is left: the command's set is gone.
        EXPECT_EQ(g_member->refcount(), 1) << c.result;
        QxSet_unref(g_member);
        g_member = nullptr;
        EXPECT_EQ(sink.count(8) - before, c.marker_posted ? 1u : 0u) << c.result;
        if (c.marker_posted) {
            EXPECT_EQ(sink.seen().back().code, QXUSERC_ERROR_MARKER);
        }
    }
    EXPECT_EQ(qxuserc_msg_end(), 0);
}

TEST_F(ChannelTest, AnErrorRecordFromTheMasterIsRefusedAndFreed) {
    ASSERT_EQ(qxuserc_msg_start(), 0);
    ASSERT_EQ(qxuserc_send_post(qxuserc_master_write_fd(), 7, qxuserc_error_new(1001).release(), 0, named("x")), 0);
    ASSERT_EQ(WaitForSingleObject(qxuserc_slave_semaphore(), 0), WAIT_OBJECT_0);
    qxuserc_slave_callback(qxuserc_slave_semaphore());
    EXPECT_NE(log_text().find("qxuserc_exec_switch: received an error."), std::string::npos);
    ASSERT_FALSE(sink.seen().empty());
    EXPECT_EQ(sink.seen().back().type, 7);
    EXPECT_EQ(sink.seen().back().code, QXUSERC_ERROR_MARKER);
    EXPECT_EQ(qxuserc_msg_end(), 0);
}

TEST_F(ChannelTest, ShortRecordsAndAMissingRoutine) {
    UsercPost p{7, 0, 0};
    EXPECT_EQ(qxuserc_catch_post(3, recording_switch, &p, 11), -1);
    EXPECT_NE(log_text().find("qxuserc_catch_post: failed to receive message 3 11"), std::string::npos);
    EXPECT_EQ(qxuserc_catch_post(3, nullptr, &p, 12), -1);
    EXPECT_NE(log_text().find("qxuserc_catch_post: switch routine is missing. 3"), std::string::npos);
}

// Records nobody read are freed with the channel (the leak checker sees it).
TEST_F(ChannelTest, UnreadRecordsAreFreedAtClose) {
    ASSERT_EQ(qxuserc_msg_start(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(qxuserc_exec(7, named("unread")), 0);
    EXPECT_EQ(qxuserc_msg_end(), 0);
    ASSERT_EQ(qxuserc_msg_start(), 0);
    // The bound starts again from nothing.
    for (int i = 0; i < QXUSERC_MAX_POSTS; ++i) ASSERT_EQ(qxuserc_exec(7, named("again")), 0);
    EXPECT_EQ(qxuserc_msg_end(), 0);
}

}  // namespace
