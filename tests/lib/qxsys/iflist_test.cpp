#include <cstring>
#include <string>
#include <vector>

#include "lib/qxsys/qxiflist.h"
#include "tests/lib/qxsys/kernel_fixture.h"

namespace {
std::vector<std::string> names(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("eth" + std::to_string(i));
    return v;
}
}  // namespace

using IfListTest = KernelTest;

TEST_F(IfListTest, ReadsTwelveAtATime) {
    drv->set_interfaces(names(14));
    auto list = qx_getiflist();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, names(14));
    auto calls = drv->calls();
    ASSERT_EQ(calls.size(), 3u);  // 12, 2, then 0
    uint32_t start;
    std::memcpy(&start, calls[1].block.data(), 4);
    EXPECT_EQ(start, 12u);

    drv->set_interfaces({});
    list = qx_getiflist();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
}

TEST_F(IfListTest, StopsAtSixtyFourNames) {
    drv->set_interfaces(names(70));
    EXPECT_EQ(qx_get_interface_list(), 64);
    EXPECT_EQ(drv->calls().size(), 6u);  // 5 full answers and 4 of the sixth
    auto list = qx_getiflist();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->back(), "eth63");
}

TEST_F(IfListTest, CountClaimedByTheDriverIsBounded) {
    // A driver that claims more names than one answer holds.
    drv->set_interfaces(names(3));
    drv->set_iflist_claim(200);
    auto list = qx_getiflist();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 64u);
    EXPECT_EQ((*list)[2], "eth2");
    EXPECT_EQ((*list)[3], "");
}

TEST_F(IfListTest, FailedRequestIsReported) {
    LogCapture log;
    drv->set_interfaces(names(20));
    drv->inject_status(QX_IOCTL_IFLIST, 5);
    EXPECT_EQ(qx_get_interface_list(), -1);
    EXPECT_NE(log.text().find("Failed to get interface list"), std::string::npos);
    drv->inject_status(QX_IOCTL_IFLIST, 5);
    EXPECT_FALSE(qx_getiflist());
}
