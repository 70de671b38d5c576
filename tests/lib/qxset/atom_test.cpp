#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "lib/qxset/qxatom.h"

namespace {

TEST(QxAtomTest, NullAndEmptyAreDistinctStaticAtoms) {
    QxAtom null_atom(nullptr), empty(""), deflt;
    EXPECT_NE(null_atom, empty);
    EXPECT_EQ(null_atom, deflt);
    EXPECT_EQ(empty, QxAtom::empty_atom());
    EXPECT_TRUE(null_atom.is_null());
    EXPECT_FALSE(empty.is_null());
    EXPECT_STREQ(null_atom.text(), "");
    EXPECT_STREQ(empty.text(), "");
    {
        QxAtom copies[] = {null_atom, empty, null_atom, empty};
        (void)copies;
    }
    EXPECT_EQ(null_atom.count(), 0x7fffffff);
    EXPECT_EQ(empty.count(), 0x7fffffff);
    EXPECT_EQ(qxatom_lookup_count(""), 0);
}

TEST(QxAtomTest, InterningCountsHoldersAndTheLastReleaseLeavesTheTable) {
    const QxAtomRep* rep;
    {
        QxAtom a("atom-test-color");
        QxAtom b("atom-test-color");
        rep = a.rep();
        EXPECT_EQ(b.rep(), rep);
        EXPECT_EQ(a.count(), 2);
        EXPECT_EQ(qxatom_lookup_count("atom-test-color"), 2);
        EXPECT_STREQ(a.text(), "atom-test-color");
    }
    EXPECT_EQ(qxatom_lookup_count("atom-test-color"), 0);
    QxAtom again("atom-test-color");
    EXPECT_EQ(again.count(), 1);
}

TEST(QxAtomTest, TextsThatDifferInAnyByteAreDifferentAtoms) {
    // High bytes hash as negative values; comparison is by unsigned bytes.
    const std::vector<std::string> texts = {"a", "A", "ab", "ba", "\x80", "\xff", "\xff\x01", "a\xe9", "ae"};
    std::vector<QxAtom> atoms;
    for (const auto& t : texts) atoms.emplace_back(t.c_str());
    for (size_t i = 0; i < atoms.size(); ++i) {
        EXPECT_STREQ(atoms[i].text(), texts[i].c_str());
        EXPECT_EQ(QxAtom(texts[i].c_str()), atoms[i]) << i;
        for (size_t j = i + 1; j < atoms.size(); ++j) EXPECT_NE(atoms[i], atoms[j]) << i << " " << j;
    }
}

// Texts of known length are hashed four bytes a round: every length around
// the round, and bytes above 0x7f, must land on the record the text alone
// finds, for atoms and stocks alike.
TEST(QxAtomTest, TextsOfKnownLengthFindTheSameRecord) {
    const std::string texts[] = {"a", "ab", "abc", "abcd", "abcde", "abcdefgh", "abcdefghi",
                                 "\xe9t\xe9", "\xff\x80\x7f\x01z", "20a76beb8e01"};
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const QxAtom by_text(t.c_str());
        const QxAtom by_length(t.c_str(), t.size());
        EXPECT_EQ(by_text, by_length);
        QxAtomStock stock(t.c_str(), t.size(), qxatom_text_hash_n(t.c_str(), t.size()));
        EXPECT_EQ(stock.atom(), by_text);
        EXPECT_EQ(by_text.count(), 4);  // two handles, the stock's own and one in stock
        size_t len = 0;
        EXPECT_EQ(qxatom_text_hash_n(t.c_str(), t.size()), qxatom_text_hash(t.c_str(), len));
    }
    EXPECT_EQ(QxAtom("", 0), QxAtom::empty_atom());
    EXPECT_EQ(QxAtomStock("", 0, 0).atom(), QxAtom::empty_atom());
}

TEST(QxAtomTest, CopyMoveAndAssignKeepCountsRight) {
    QxAtom a("atom-test-a");
    QxAtom b("atom-test-b");
    {
        QxAtom c = a;
        EXPECT_EQ(a.count(), 2);
        c = b;  // releases a, takes b
        EXPECT_EQ(a.count(), 1);
        EXPECT_EQ(b.count(), 2);
        c = c;  // self-assignment keeps the record alive
        EXPECT_EQ(b.count(), 2);
        QxAtom d = std::move(c);
        EXPECT_TRUE(c.is_null());
        EXPECT_EQ(b.count(), 2);
        d = std::move(a);
        EXPECT_TRUE(a.is_null());
        EXPECT_EQ(b.count(), 1);
        EXPECT_EQ(qxatom_lookup_count("atom-test-a"), 1);
    }
    EXPECT_EQ(qxatom_lookup_count("atom-test-a"), 0);
    // Assigning the last holder of a record onto a handle of the same record.
    QxAtom e("atom-test-e");
    QxAtom& alias = e;
    e = alias;
    EXPECT_EQ(e.count(), 1);
    EXPECT_STREQ(e.text(), "atom-test-e");
}

constexpr int kThreads = 8;
const char* const kTexts[] = {"thread-red", "thread-green", "thread-blue", "thread-a-much-longer-name-for-hashing"};

// While one handle stays held, every thread must find that very record.
TEST(QxAtomTest, ThreadsInterningHeldTextsAlwaysGetTheSameRecord) {
    std::vector<QxAtom> held;
    for (const char* t : kTexts) held.emplace_back(t);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5000; ++round) {
                for (size_t i = 0; i < std::size(kTexts); ++i) {
                    QxAtom a(kTexts[i]);
                    QxAtom copy = a;
                    if (a.rep() != held[i].rep() || copy.rep() != held[i].rep()) ++wrong[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (size_t i = 0; i < std::size(kTexts); ++i) EXPECT_EQ(held[i].count(), 1) << kTexts[i];
}

// No handle held between rounds: records are freed and made again while
// other threads intern the same texts; within a round all threads share one.
TEST(QxAtomTest, ThreadsInterningAndReleasingAtOnceShareOneRecordPerRound) {
    constexpr int kRounds = 1500;
    std::vector<const QxAtomRep*> seen(kThreads * std::size(kTexts));
    std::vector<int> mismatches(kThreads, 0);
    std::barrier sync(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<QxAtom> mine;
                for (const char* text : kTexts) mine.emplace_back(text);
                for (size_t i = 0; i < mine.size(); ++i) seen[t * std::size(kTexts) + i] = mine[i].rep();
                sync.arrive_and_wait();
                for (size_t i = 0; i < mine.size(); ++i)
                    for (int o = 0; o < kThreads; ++o)
                        if (seen[o * std::size(kTexts) + i] != mine[i].rep()) ++mismatches[t];
                sync.arrive_and_wait();
                // Release in a different order per thread to vary who frees.
                if (t % 2) std::reverse(mine.begin(), mine.end());
                mine.clear();
                // Half the threads intern again at once while others release.
                if (t % 3 == 0) {
                    QxAtom quick(kTexts[round % std::size(kTexts)]);
                    if (std::string(quick.text()) != kTexts[round % std::size(kTexts)]) ++mismatches[t];
                }
                sync.arrive_and_wait();
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    for (const char* text : kTexts) EXPECT_EQ(qxatom_lookup_count(text), 0) << text;
}

// Many records in few shards: growing, and taking records out from the middle
// of probe runs, keeps every other record findable with its count.
TEST(QxAtomTest, ManyRecordsSurviveGrowthAndScatteredReleases) {
    constexpr int kCount = 20000;
    std::vector<QxAtom> atoms;
    for (int i = 0; i < kCount; ++i) atoms.emplace_back(("atom-test-many-" + std::to_string(i)).c_str());
    for (int i = 0; i < kCount; i += 3) atoms[static_cast<size_t>(i)] = QxAtom();
    for (int i = 0; i < kCount; ++i) {
        const std::string text = "atom-test-many-" + std::to_string(i);
        ASSERT_EQ(qxatom_lookup_count(text.c_str()), i % 3 ? 1 : 0) << text;
        if (i % 3) {
            EXPECT_EQ(QxAtom(text.c_str()), atoms[static_cast<size_t>(i)]) << text;
        }
    }
    atoms.clear();
    for (int i = 0; i < kCount; i += 97)
        EXPECT_EQ(qxatom_lookup_count(("atom-test-many-" + std::to_string(i)).c_str()), 0) << i;
}

// A stock's handles are ordinary holders: the count the table reports, once
// the stock is gone, is the number of handles still out.
TEST(QxAtomTest, StockHandlesCountAsCopies) {
    for (int takes : {0, 1, 2, 3, 7, 3000}) {
        std::vector<QxAtom> out;
        {
            QxAtomStock stock("atom-test-stock");
            for (int i = 0; i < takes; ++i) out.push_back(stock.take());
            for (const QxAtom& a : out) ASSERT_EQ(a, stock.atom()) << takes;
            QxAtomStock moved(std::move(stock));
            if (takes) out.pop_back();
            if (takes) out.push_back(moved.take());
        }
        EXPECT_EQ(qxatom_lookup_count("atom-test-stock"), takes) << takes;
        out.clear();
        EXPECT_EQ(qxatom_lookup_count("atom-test-stock"), 0) << takes;
    }
}

// A batch: repeated texts share a record, and the empty and null texts give
// the static atoms.
TEST(QxAtomTest, InternAllGivesTheRecordsOneAtATimeWould) {
    const char* texts[] = {"atom-test-all-a", "", "atom-test-all-b", nullptr, "atom-test-all-a", "atom-test-all-c"};
    constexpr size_t n = std::size(texts);
    std::vector<QxAtom> handles;
    {
        std::vector<QxAtomStock> stocks(n);
        QxAtomStock::intern_all(texts, n, stocks.data());
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(stocks[i].atom(), QxAtom(texts[i])) << i;
            handles.push_back(stocks[i].take());
            handles.push_back(stocks[i].take());
        }
        EXPECT_EQ(stocks[0].atom(), stocks[4].atom());
    }
    EXPECT_EQ(qxatom_lookup_count("atom-test-all-a"), 4);
    EXPECT_EQ(qxatom_lookup_count("atom-test-all-b"), 2);
    handles.clear();
    for (const char* t : {"atom-test-all-a", "atom-test-all-b", "atom-test-all-c"})
        EXPECT_EQ(qxatom_lookup_count(t), 0) << t;
}

// Threads hand out handles from their own stocks of shared texts while others
// intern and release the same texts plainly: no count is lost or gained.
TEST(QxAtomTest, StocksInSeveralThreadsKeepCountsRight) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < 300; ++round) {
                if (t % 2) {
                    std::vector<QxAtomStock> stocks(std::size(kTexts));
                    QxAtomStock::intern_all(kTexts, std::size(kTexts), stocks.data());
                    std::vector<QxAtom> out;
                    for (int k = 0; k < 40; ++k) out.push_back(stocks[static_cast<size_t>(k) % stocks.size()].take());
                    // Some handles outlive their stock, some go before it.
                    out.resize(out.size() / 2);
                    stocks.clear();
                } else {
                    for (const char* text : kTexts) QxAtom plain(text);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const char* text : kTexts) EXPECT_EQ(qxatom_lookup_count(text), 0) << text;
}

}  // namespace
