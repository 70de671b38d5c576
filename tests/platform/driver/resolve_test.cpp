// What a handle, a table name and an entry resolve to must follow every
// change made between two requests, on the thread that asks and on others.
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "platform/win/handle.h"

#include "tests/platform/driver/driver_test_util.h"

namespace {

constexpr const char* kDevA = "\\Device\\QXRESA";
constexpr const char* kDevB = "\\Device\\QXRESB";
constexpr uint32_t kSeed = 0x50040854;

// One seed request on the handle: the errno of a failed call, else 0.
int seed(QxDrvHandle h, uint32_t word) {
    uint8_t buf[5] = {};
    std::memcpy(buf + 1, &word, 4);
    uint32_t got = 0;
    errno = 0;
    SetLastError(0);
    return qxdrv_device_io_control(h, kSeed, buf, 5, buf, 5, &got) ? 0 : errno;
}

uint32_t last_seed(const std::shared_ptr<QxDriver>& d) {
    auto s = d->settings().seeds;
    return s.empty() ? 0 : s.back();
}

}  // namespace

// Each step changes handles or devices, then sends on one handle from this
// thread: what it reaches, or how it fails, must be as if it were looked up
// afresh.
TEST(DriverResolve, HandleChangesBetweenTwoRequestsOfOneThread) {
    std::shared_ptr<QxDriver> a = qxdrv_load(kDevA), b = qxdrv_load(kDevB);
    const std::shared_ptr<QxDriver> first_a = a;
    QxDrvHandle ha = qxdrv_create_file(kDevA), hb = qxdrv_create_file(kDevB), ha2 = QXDRV_INVALID_HANDLE;
    ASSERT_NE(ha, QXDRV_INVALID_HANDLE);
    ASSERT_NE(hb, QXDRV_INVALID_HANDLE);
    struct Step {
        const char* what;
        std::function<void()> change;
        QxDrvHandle* on;
        int error;                              // errno of the request, 0 when served
        const std::shared_ptr<QxDriver>* seen;  // where a served seed lands
        uint32_t last_error;
    };
    // A change comes right after a request on the same handle where that
    // handle's own resolution is what it changes.
    const Step steps[] = {
        {"first request on a", [] {}, &ha, 0, &a, 0},
        {"then b from the same thread", [] {}, &hb, 0, &b, 0},
        {"a again", [] {}, &ha, 0, &a, 0},
        {"a second handle on a", [&] { ha2 = qxdrv_create_file(kDevA); }, &ha2, 0, &a, 0},
        {"b", [] {}, &hb, 0, &b, 0},
        {"b closed", [&] { qxdrv_close_handle(hb); }, &hb, EBADF, nullptr, ERROR_INVALID_HANDLE},
        {"a", [] {}, &ha, 0, &a, 0},
        {"a unloaded while still owned here", [] { qxdrv_unload(kDevA); }, &ha, ENODEV, nullptr, 21},
        {"the other handle of a too", [] {}, &ha2, ENODEV, nullptr, 21},
        {"a loaded again: its old handles stay without a device", [&] { a = qxdrv_load(kDevA); }, &ha2, ENODEV,
         nullptr, 21},
        {"a new handle reaches the new driver",
         [&] {
             qxdrv_close_handle(ha2);
             ha2 = qxdrv_create_file(kDevA);
         },
         &ha2, 0, &a, 0},
    };
    uint32_t word = 100;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        ++word;
        EXPECT_EQ(seed(*st.on, word), st.error);
        EXPECT_EQ(GetLastError(), st.last_error);
        if (st.seen != nullptr) {
            EXPECT_EQ(last_seed(*st.seen), word);
        }
        EXPECT_EQ(qxdrv_log_fd(*st.on) >= 0, st.error == 0);
    }
    // The unloaded driver got nothing after its unload.
    EXPECT_NE(a, first_a);
    EXPECT_EQ(last_seed(first_a), 107u);
    for (QxDrvHandle h : {ha, ha2}) qxdrv_close_handle(h);
    qxdrv_unload(kDevA);
    qxdrv_unload(kDevB);
}

// A handle another thread has been using is closed, and a device unloaded
// and dropped while other threads keep sending on its handles: each request
// is served whole or fails, never reaching a driver that is gone.
TEST(DriverResolve, ChangesMadeByAnotherThread) {
    auto d = qxdrv_load(kDevA);
    QxDrvHandle h = qxdrv_create_file(kDevA);
    std::atomic<int> phase{0}, result{-1};
    std::thread user([&] {
        result = seed(h, 1);
        phase = 1;
        while (phase != 2) std::this_thread::yield();
        result = seed(h, 2);
    });
    while (phase != 1) std::this_thread::yield();
    EXPECT_EQ(result, 0);
    qxdrv_close_handle(h);
    phase = 2;
    user.join();
    EXPECT_EQ(result, EBADF);

    h = qxdrv_create_file(kDevA);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, gone{0}, other{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            while (!stop) {
                int e = seed(h, 7);
                (e == 0 ? served : e == ENODEV ? gone : other)++;
                if (e == ENODEV) break;
            }
        });
    while (served < 200) std::this_thread::yield();
    qxdrv_unload(kDevA);
    d.reset();  // the last owner: the driver is destroyed now or after the request in flight
    for (auto& s : senders) s.join();
    stop = true;
    EXPECT_EQ(gone, 4);
    EXPECT_EQ(other, 0);
    qxdrv_close_handle(h);
}

// The call with the block apart from its status byte fails as the buffered
// call does and leaves both untouched then; the buffered call with separate
// buffers writes its answer only to the out buffer.
TEST_F(DriverTest, BlockCallsInPlaceAndBuffered) {
    uint8_t block[4] = {1, 2, 3, 4}, status = 0x77;
    struct Row {
        const char* what;
        QxDrvHandle handle;
        uint32_t code;
        uint8_t* status;
        int error;
    } rows[] = {
        {"no such handle", 12345, kSeed, &status, EBADF},
        {"no status byte", h, kSeed, nullptr, EINVAL},
        {"a code the driver does not serve", h, 0x50040858, &status, EINVAL},
        {"code 0", h, 0, &status, EINVAL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        errno = 0;
        EXPECT_FALSE(qxdrv_device_request(r.handle, r.code, block, r.status));
        EXPECT_EQ(errno, r.error);
        EXPECT_EQ(status, 0x77);
        EXPECT_EQ(block[0], 1);
    }
    ASSERT_TRUE(qxdrv_device_request(h, kSeed, block, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(last_seed(drv), 0x04030201u);
    auto calls = drv->calls();
    ASSERT_EQ(calls.size(), 3u);  // the unknown codes and the seed
    EXPECT_EQ(calls[0].status, -1);
    EXPECT_EQ(calls[2].block, std::vector<uint8_t>(block, block + 4));

    // Separate buffers: the in buffer stays as sent, the out buffer gets
    // the status and the block written back.
    uint8_t in[41] = {}, out[41];
    std::memset(out, 0xee, sizeof out);
    drv->set_filter_offset(4096);
    uint32_t got = 0;
    ASSERT_TRUE(qxdrv_device_io_control(h, 0x50280c64, in, 41, out, 41, &got));
    EXPECT_EQ(got, 41u);
    uint32_t w;
    std::memcpy(&w, out + 1, 4);
    EXPECT_EQ(w, 4096u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(in[1], 0);
    std::memset(out, 0xee, sizeof out);
    EXPECT_FALSE(qxdrv_device_io_control(h, 0x50280c68, in, 41, out, 41, &got));
    EXPECT_EQ(out[0], 0xee);
}

// Table names resolve afresh after a reset, and names of one length resolve
// each to its own table.
TEST_F(DriverTest, TableNamesResolveToTheirOwnTables) {
    const std::string longest(32, 'z');
    struct Step {
        bool reset;
        const char* name;
        std::vector<uint32_t> set;  // {key, value} set first, when given
        uint32_t key;
        int status;  // of the get
        uint32_t value;
    } steps[] = {
        {false, "abc", {1, 10}, 1, 0, 10},
        {false, "xyz", {1, 20}, 1, 0, 20},  // the same length
        {false, "abc", {}, 1, 0, 10},
        {false, "abd", {}, 1, QXDRV_NO_ENTRY, 0},
        {false, longest.c_str(), {1, 30}, 1, 0, 30},
        {true, "abc", {}, 1, QXDRV_NO_ENTRY, 0},  // gone with the reset
        {false, "abc", {1, 11}, 1, 0, 11},
        {false, "xyz", {}, 1, QXDRV_NO_ENTRY, 0},
        {false, longest.c_str(), {}, 1, QXDRV_NO_ENTRY, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << st.name << (st.reset ? " after a reset" : ""));
        if (st.reset) drv->reset();
        if (!st.set.empty()) {
            ASSERT_EQ(table(0, st.name, st.set, 1, 1), 0);
        }
        RawBlock out(192);
        ASSERT_EQ(table(3, st.name, {st.key}, 1, 0, &out), st.status);
        if (st.status == 0) {
            EXPECT_EQ(out.word(44), st.value);
        }
    }
}

// A set on an entry that is there rewrites all of it: value (of any length),
// extra words and time-out; a modify keeps the extra words and time-out.
TEST_F(DriverTest, ASetRewritesTheWholeEntry) {
    ASSERT_EQ(table(0, "conn", {7, 1, 2, 3}, 1, 3, nullptr, 5, 6), 0);
    ASSERT_EQ(table(5, "conn", {7, 10}, 1, 1), 0);
    ASSERT_EQ(table(0, "conn", {7, 9}, 1, 1, nullptr, 8, 0), 0);
    drv->advance_clock(20);
    auto e = drv->table_get("conn", std::vector<uint32_t>{7});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (std::vector<uint32_t>{9}));
    EXPECT_EQ(e->extra1, 8u);
    EXPECT_EQ(e->extra2, 0u);
    EXPECT_FALSE(e->expires);
    ASSERT_EQ(table(5, "conn", {7, 10}, 1, 1), 0);
    ASSERT_EQ(table(6, "conn", {7, 4, 4}, 1, 2), 0);
    e = drv->table_get("conn", std::vector<uint32_t>{7});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value, (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(e->extra1, 8u);
    drv->advance_clock(10);
    EXPECT_FALSE(drv->table_get("conn", std::vector<uint32_t>{7}));
}
