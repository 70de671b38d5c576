#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxu/qxevent.h"
#include "lib/qxu/qxqueue.h"
#include "platform/win/thread.h"

namespace {

void* item(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
int num(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

TEST(Queue, BlockingGetReceivesItemsInOrderFromAnotherThread) {
    Queue* q = QueueCreate(nullptr, nullptr, nullptr);
    ASSERT_NE(q, nullptr);
    std::thread producer([q] {
        for (int i = 1; i <= 100; ++i) EXPECT_EQ(QueueAdd(q, item(i)), 0);
    });
    for (int i = 1; i <= 100; ++i) ASSERT_EQ(num(QueueGet(q, nullptr, nullptr)), i);
    producer.join();
    QueueDestroy(q);
}

struct AsyncProbe {
    HANDLE event = nullptr;
    QueueRegetFn reget = nullptr;
    void* queue = nullptr;
    int waits = 0;
    std::vector<int> got;
};
AsyncProbe probe;

void probe_wait(HANDLE event, QueueRegetFn reget, void* queue, void*) {
    probe.event = event;
    probe.reget = reget;
    probe.queue = queue;
    ++probe.waits;
}
void probe_cb(void* it, void* user) { static_cast<AsyncProbe*>(user)->got.push_back(it ? num(it) : -1); }

TEST(Queue, AsynchronousGetOnePendingAtATime) {
    probe = {};
    Queue* q = QueueCreate(probe_wait, nullptr, nullptr);
    EXPECT_EQ(QueueGet(q, probe_cb, &probe), nullptr);
    EXPECT_EQ(probe.waits, 1);
    EXPECT_TRUE(probe.got.empty());
    // A second one while the first is pending gets a null item at once.
    QueueGet(q, probe_cb, &probe);
    EXPECT_EQ(probe.got, std::vector<int>{-1});
    EXPECT_EQ(WaitForSingleObject(probe.event, 0), WAIT_TIMEOUT);
    QueueAdd(q, item(5));
    EXPECT_EQ(WaitForSingleObject(probe.event, 0), WAIT_OBJECT_0);
    probe.reget(probe.queue);
    EXPECT_EQ(probe.got, (std::vector<int>{-1, 5}));
    EXPECT_EQ(WaitForSingleObject(probe.event, 0), WAIT_TIMEOUT);  // empty again
    // With an item present the callback runs at once.
    QueueAdd(q, item(6));
    QueueGet(q, probe_cb, &probe);
    EXPECT_EQ(probe.got.back(), 6);
    EXPECT_EQ(probe.waits, 1);
    QueueDestroy(q);

    Queue* plain = QueueCreate(nullptr, nullptr, nullptr);
    EXPECT_EQ(QueueGet(plain, probe_cb, &probe), nullptr);  // no asynchronous gets here
    EXPECT_EQ(probe.got.size(), 3u);
    QueueDestroy(plain);
}

// ---- the pool, completing on the default loop ----

std::atomic<int> running{0};
std::atomic<int> peak{0};
uint32_t loop_thread;
std::vector<int> completed;
bool off_loop_completion;
size_t expected_completions;

void* slow_work(void* arg) {
    int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Wait (bounded) until all three run at once.
    for (int i = 0; i < 5000 && peak.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return reinterpret_cast<void*>(reinterpret_cast<intptr_t>(arg) * 10);
}

void record_done(void* user, void* result) {
    if (GetCurrentThreadId() != loop_thread) off_loop_completion = true;
    completed.push_back(num(user) * 1000 + num(result));
    if (completed.size() == expected_completions) T_event_do_exit(nullptr);
}

TEST(WorkerPool, ThreeRequestsRunAtOnceAndCompleteOnTheLoopThread) {
    loop_thread = GetCurrentThreadId();
    completed.clear();
    expected_completions = 3;
    qxnbop* pool = qxnbop_create(3);
    ASSERT_NE(pool, nullptr);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(qxnbop_add(pool, slow_work, record_done, item(i), item(i)), 0);
    EXPECT_EQ(T_event_mainloop(), 0);
    EXPECT_EQ(peak.load(), 3);
    EXPECT_FALSE(off_loop_completion);
    ASSERT_EQ(completed.size(), 3u);
    std::vector<int> sorted = completed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{1010, 2020, 3030}));
}

std::string resolved;
void name_done(void*, void* result) {
    resolved = result ? static_cast<char*>(result) : "(null)";
    std::free(result);  // the completion owns the name
    T_event_do_exit(nullptr);
}

TEST(WorkerPool, ReverseLookupOnTheLookupPool) {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    ASSERT_EQ(bnop_dns_resolve_addr_A(a.s_addr, name_done, nullptr), 0);
    EXPECT_EQ(T_event_mainloop(), 0);
    EXPECT_EQ(resolved, "localhost");  // from the hosts file
}

// ---- containers ----

TEST(PointerRing, GrowsWhenFullAndKeepsOrder) {
    struct Case {
        const char* name;
        int popped_first;  // pushes and pops before filling, to move the head
    };
    for (Case c : {Case{"head at 0", 0}, Case{"wrapped", 2}}) {
        qx_ptr_ring r{};
        ASSERT_EQ(qx_ptr_ring_init(&r, 4), 0);
        int next = 1;
        for (int i = 0; i < c.popped_first; ++i) {
            qx_ptr_ring_push(&r, item(100 + i));
            qx_ptr_ring_pop(&r);
        }
        for (int i = 0; i < 3; ++i) qx_ptr_ring_push(&r, item(next++));
        EXPECT_EQ(r.mask, 3u) << c.name;
        EXPECT_EQ(qx_ptr_ring_push(&r, item(next++)), 0);
        EXPECT_EQ(r.mask, 7u) << c.name;
        for (int i = 0; i < 3; ++i) qx_ptr_ring_push(&r, item(next++));
        EXPECT_EQ(num(qx_ptr_ring_peek(&r)), 1) << c.name;
        for (int want = 1; want < next; ++want) EXPECT_EQ(num(qx_ptr_ring_pop(&r)), want) << c.name;
        EXPECT_EQ(qx_ptr_ring_peek(&r), nullptr);
        qx_ptr_ring_free(&r);
    }
}

TEST(ByteQueue, ReadsAcrossChunksInOrder) {
    qx_byte_queue q{};
    std::string big(5000, 'x');
    ASSERT_EQ(qx_byte_queue_append(&q, "abc", 3), 0);
    ASSERT_EQ(qx_byte_queue_append(&q, big.data(), big.size()), 0);
    ASSERT_EQ(qx_byte_queue_append(&q, "tail", 4), 0);
    EXPECT_EQ(q.unread, 5007u);
    char buf[6000];
    EXPECT_EQ(qx_byte_queue_read(&q, buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(qx_byte_queue_read(&q, buf, sizeof buf), 5005u);
    EXPECT_EQ(std::string(buf, 1), "c");
    EXPECT_EQ(std::string(buf + 1, 5000), big);
    EXPECT_EQ(std::string(buf + 5001, 4), "tail");
    EXPECT_EQ(q.unread, 0u);
    EXPECT_EQ(qx_byte_queue_read(&q, buf, 1), 0u);
    ASSERT_EQ(qx_byte_queue_append(&q, "more", 4), 0);
    EXPECT_EQ(qx_byte_queue_read(&q, buf, 10), 4u);
    EXPECT_EQ(std::string(buf, 4), "more");
    qx_byte_queue_free(&q);
}

}  // namespace
