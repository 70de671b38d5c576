// The track request, the transparent-authentication table and the proxied
// connections' translations, against the in-process driver.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <vector>

#include "lib/qxsys/qxtrackconn.h"
#include "tests/lib/qxsys/kernel_fixture.h"

namespace {

TEST_F(KernelTest, TrackRequestsNameEntriesOfTracked) {
    const uint32_t key[] = {1, 2, 3, 4, 6};
    EXPECT_EQ(qx_dtab_track_conn(key, 5), -1) << "not in the table";
    EXPECT_EQ(errno, 12);
    drv->table_put("tracked", {1, 2, 3, 4, 6}, {7});
    EXPECT_EQ(qx_dtab_track_conn(key, 5), 0);
    EXPECT_EQ(drv->settings().tracked, (std::vector<std::vector<uint32_t>>{{1, 2, 3, 4, 6}}));
    const uint32_t long_key[9] = {};
    EXPECT_EQ(qx_dtab_track_conn(long_key, 9), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qx_dtab_track_conn(nullptr, 5), -1);
}

TEST_F(KernelTest, AuthenticationTableLookUp) {
    drv->table_put(QX_AUTH_TABLE, {10, 20, 30, 40}, {5, 6, 7});
    const uint32_t key[] = {10, 20, 30, 40};
    std::vector<uint32_t> entry;
    int n = 0;
    EXPECT_EQ(get_from_qxx_auth_tbl(key, 4, &entry, &n), 1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(entry, (std::vector<uint32_t>{5, 6, 7}));
    const uint32_t other[] = {10, 20, 30, 41};
    EXPECT_EQ(get_from_qxx_auth_tbl(other, 4, &entry, &n), 0);
}

// A proxied connection is translated in its own direction only, and back
// to what it was made from; a connection is folded when the authentication
// handed it to its own destination.
TEST_F(KernelTest, ProxiedConnectionsAndFoldedOnes) {
    using Tuple = std::array<uint32_t, 5>;
    const Tuple leaving{0x0a010001, 1025, 0x7f000005, 80, 6}, proxied{0x0a010001, 40000, 0x7f000009, 8080, 6};
    drv->table_put(QX_PROXIED_TABLE, {0x0a010001, 1025, 0x7f000005, 80, 6, 1}, {proxied.begin(), proxied.end()});
    drv->table_put(QX_PROXIED_BACK_TABLE, {proxied.begin(), proxied.end()}, {leaving.begin(), leaving.end()});
    struct Case {
        const char* what;
        int (*fn)(uint32_t*, int);
        Tuple in;
        int direction;
        int result;
        Tuple out;
    };
    const Case cases[] = {
        {"leaving, proxied", proxied_xlate, leaving, 1, 1, proxied},
        {"the same tuple arriving", proxied_xlate, leaving, 0, 0, leaving},
        {"another connection", proxied_xlate, {0x0a010001, 1026, 0x7f000005, 80, 6}, 1, 0,
         {0x0a010001, 1026, 0x7f000005, 80, 6}},
        {"back from the translation", proxied_rev_xlate, proxied, 0, 1, leaving},
        {"back from a tuple never translated", proxied_rev_xlate, leaving, 0, 0, leaving},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tuple t = c.in;
        EXPECT_EQ(c.fn(t.data(), c.direction), c.result);
        EXPECT_EQ(t, c.out);
    }
    EXPECT_EQ(proxied_xlate(nullptr, 1), 0);

    drv->table_put(QX_AUTH_TABLE, {0x0a010001, 1025, 80, 6, 0}, {0x7f000005, 80});
    drv->table_put(QX_AUTH_TABLE, {0x0a010001, 1030, 80, 6, 0}, {0x7f000007, 80});
    struct Fold {
        const char* what;
        uint32_t sport, dst;
        int folded;
    };
    const Fold folds[] = {
        {"handed to its own destination", 1025, 0x7f000005, 1},
        {"still bound for the authentication", 1030, 0x7f000005, 0},
        {"never authenticated", 1031, 0x7f000005, 0},
    };
    for (const Fold& f : folds) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(is_newly_folded_connection(htonl(0x0a010001), htons(static_cast<uint16_t>(f.sport)), htonl(f.dst),
                                             htons(80), 6),
                  f.folded);
    }
}

}  // namespace
