// Certificate lists and ordering sets into chains.
#include "lib/qxcrypto/qxcert/qxcertsort.h"

#include <gtest/gtest.h>

#include "lib/qxcrypto/qxcert/qxcertlist.h"
#include "tests/lib/qxcrypto/qxcert/chaintest.h"

using chaintest::fill;
using chaintest::names;

TEST(CertList, SlotsGrowByTenAndAddGoesAfterTheLastUsed) {
    qxCertList list;
    EXPECT_EQ(list.add(nullptr), 0);
    EXPECT_EQ(list.slots(), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(list.add(chaintest::cert("leaf")), 10);
    EXPECT_EQ(list.add(chaintest::cert("inter")), 20);
    EXPECT_EQ(list.count(), 11);
    EXPECT_EQ(list.last_used(), 10);
    // A gap in the middle stays a gap.
    list.release(3);
    EXPECT_EQ(list.at(3), nullptr);
    list.add(chaintest::cert("root"));
    EXPECT_EQ(list.at(3), nullptr);
    ASSERT_NE(list.cert_at(11), nullptr);
    EXPECT_EQ(list.count(), 11);
    EXPECT_EQ(list.at(-1), nullptr);
    EXPECT_EQ(list.at(20), nullptr);

    qxCertList copy;
    copy.copy(list);
    EXPECT_EQ(copy.slots(), 11);
    EXPECT_EQ(copy.last_used(), 10);
    EXPECT_EQ(copy.at(10), list.at(11));
    EXPECT_EQ(list.at(11)->refcount(), 2);
    list.free_all();
    EXPECT_EQ(copy.at(10)->refcount(), 1);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(list.last_used(), -1);
}

TEST(CertsSort, OrdersSetsFromEndEntityUp) {
    struct Row {
        std::initializer_list<const char*> set;
        int result;
        const char* chain;
    } rows[] = {
        {{"leaf", "inter", "root"}, 0, "leaf Test Inter Test Root"},
        {{"root", "leaf", "inter"}, 0, "leaf Test Inter Test Root"},
        {{"inter", "root", "leaf"}, 0, "leaf Test Inter Test Root"},
        {{"inter", "root"}, 0, "Test Inter Test Root"},
        {{"root"}, 0, "Test Root"},
        {{"leaf"}, 0, "leaf"},
        // Two end entities: the first in slot order wins, the other is left out.
        {{"root", "leaf_sub", "inter", "leaf"}, 0, "leaf_sub"},
        {{"leaf_sub", "root", "inter_pl0", "sub"}, 0, "leaf_sub Test Sub Test Inter pl0 Test Root"},
        // An issuer missing from the set ends the chain early.
        {{"root", "leaf"}, 0, "leaf"},
        {{"circ_a", "circ_b"}, -1, ""},
        {{}, -1, ""},
    };
    for (const auto& r : rows) {
        qxCertList set, chain;
        fill(&set, r.set);
        chain.add(chaintest::cert("root"));  // emptied first
        EXPECT_EQ(qxCerts_Sort(&set, &chain), r.result) << r.chain;
        if (r.result == 0) {
            EXPECT_EQ(names(chain), r.chain);
        }
    }
    qxCertList set;
    EXPECT_EQ(qxCerts_Sort(nullptr, &set), -1);
    EXPECT_EQ(qxCerts_Sort(&set, nullptr), -1);
}

TEST(CertsSort, ObjectsThatDidNotDecodeAreNeverTheEndEntity) {
    qxCertList set, chain;
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    set.add(new qxCert(junk, sizeof junk));
    fill(&set, {"root", "inter", "leaf"});
    ASSERT_EQ(qxCerts_Sort(&set, &chain), 0);
    EXPECT_EQ(names(chain), "leaf Test Inter Test Root");
    qxCertList only_junk;
    only_junk.add(new qxCert(junk, sizeof junk));
    only_junk.add(new qxCert(junk, sizeof junk));
    EXPECT_EQ(qxCerts_Sort(&only_junk, &chain), -1);
}

TEST(CertsSort, ChainFromAStartSlot) {
    qxCertList set;
    fill(&set, {"leaf", "inter", "root", "leaf_sub", "sub", "inter_pl0"});
    set.release(0);
    struct Row {
        int start;
        int result;
        const char* chain;
    } rows[] = {
        {3, 0, "leaf_sub Test Sub Test Inter pl0 Test Root"},
        {1, 0, "Test Inter Test Root"},
        {2, 0, "Test Root"},
        {0, -1, ""},
        {6, -1, ""},
        {-1, -1, ""},
    };
    for (const auto& r : rows) {
        qxCertList chain;
        EXPECT_EQ(qxCerts_ChainFrom(&set, r.start, &chain), r.result) << r.start;
        EXPECT_EQ(qxCerts_SortFrom(&set, r.start, &chain), r.result) << r.start;
        if (r.result == 0) {
            EXPECT_EQ(names(chain), r.chain) << r.start;
        }
    }
    qxCertList empty, chain;
    EXPECT_EQ(qxCerts_SortFrom(&empty, 0, &chain), -1);
    EXPECT_EQ(qxCerts_SortFrom(nullptr, 0, &chain), -1);
}
