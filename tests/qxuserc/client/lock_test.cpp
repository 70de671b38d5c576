#include <atomic>
#include <thread>

#include "qxuserc/client/qxuserc_lock.h"
#include "sitedb_fixture.h"

using namespace sitedb_test;

TEST(TimedRecursiveLock, NestsOnOneThreadAndReleasesAtTheOutermost) {
    QxTimedRecursiveLock lock(50);
    ASSERT_EQ(lock.lock(), 0);
    ASSERT_EQ(lock.lock(), 0);
    EXPECT_EQ(lock.depth(), 2);
    std::atomic<int> other{1};
    auto try_other = [&] { std::thread([&] { other = lock.lock() == 0 ? (lock.unlock(), 0) : -1; }).join(); };
    EXPECT_EQ(lock.unlock(), 0);
    try_other();
    EXPECT_EQ(other, -1);  // still held once
    EXPECT_EQ(lock.unlock(), 0);
    try_other();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(lock.unlock(), -1);  // unbalanced
}

// A take that times out is refused and leaves nothing half done: its later
// release neither lowers the holder's depth nor frees the mutex.
TEST(TimedRecursiveLock, TimeOutIsReportedAndHoldsNothing) {
    QxTimedRecursiveLock lock(20);
    ASSERT_EQ(lock.lock(), 0);
    int got = 1, released = 1, depth = -1;
    std::thread([&] {
        got = lock.lock();
        depth = lock.depth();
        released = lock.unlock();
    }).join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(released, -1);
    EXPECT_EQ(lock.depth(), 1);
    std::thread([&] { got = lock.lock(); }).join();
    EXPECT_EQ(got, -1);  // the owner still holds it
    EXPECT_EQ(lock.unlock(), 0);
}

TEST_F(SiteDb, DatabaseLockWaitsTenSecondsAndFailsVisibly) {
    EXPECT_EQ(qxuserc_db_lock_wait_ms(), 10000);
    EXPECT_EQ(qxuserc_db_lock(), -1);  // no lock before the open
    {
        QxusercDbLock none;
        EXPECT_FALSE(none.held());
    }
    ASSERT_EQ(qxuserc_db_open(), 0);
    ASSERT_EQ(qxuserc_db_lock(), 0);
    ASSERT_EQ(qxuserc_db_lock(), 0);  // nested: no wait
    EXPECT_EQ(qxuserc_db_get_keep_alive_interval(), 20);  // getters nest too
    EXPECT_EQ(qxuserc_db_unlock(), 0);
    EXPECT_EQ(qxuserc_db_unlock(), 0);
    EXPECT_EQ(qxuserc_db_unlock(), -1);
}
