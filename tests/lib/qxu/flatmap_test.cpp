#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "lib/qxu/qxflatmap.h"

namespace {

// Hashes that crowd keys together, so that clusters form, run past the end
// of the array and get holes erased into them.
struct FewHomes {
    size_t operator()(uint32_t k) const { return k % 3; }
};
struct OneHome {
    size_t operator()(uint32_t) const { return 7; }
};

template <class Hash>
void against_a_plain_map(uint32_t seed) {
    QxFlatMap<uint32_t, int*, Hash> flat;
    std::map<uint32_t, int*> model;
    static int values[64];
    std::mt19937 rng(seed);
    for (int step = 0; step < 4000; ++step) {
        const uint32_t key = rng() % 40;
        switch (rng() % 3) {
        case 0: {
            int* v = &values[rng() % 64];
            int*& slot = flat.at(key);
            ASSERT_EQ(slot, model.count(key) ? model[key] : nullptr) << "step " << step;
            slot = v;
            model[key] = v;
            break;
        }
        case 1:
            ASSERT_EQ(flat.erase(key), model.erase(key) == 1) << "step " << step;
            break;
        default:
            if (int** r = flat.ref(key)) {
                ASSERT_TRUE(model.count(key)) << "step " << step;
                *r = &values[0];
                model[key] = &values[0];
            } else {
                ASSERT_FALSE(model.count(key)) << "step " << step;
            }
        }
        ASSERT_EQ(flat.size(), model.size()) << "step " << step;
        // Every key still found, whatever was erased in front of it.
        for (uint32_t k = 0; k < 40; ++k) {
            auto it = model.find(k);
            ASSERT_EQ(flat.find(k), it == model.end() ? nullptr : it->second) << "step " << step << " key " << k;
        }
    }
}

TEST(FlatMap, AgreesWithAPlainMapUnderCrowdedHashes) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        against_a_plain_map<std::hash<uint32_t>>(seed);
        against_a_plain_map<FewHomes>(seed);
        against_a_plain_map<OneHome>(seed);
    }
}

TEST(FlatMap, ClearLeavesAnEmptyUsableMap) {
    int v = 0;
    QxFlatMap<uint32_t, int*> m;
    for (uint32_t k = 0; k < 100; ++k) m.at(k) = &v;
    m.clear();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.find(5), nullptr);
    EXPECT_FALSE(m.erase(5));
    m.at(5) = &v;
    EXPECT_EQ(m.find(5), &v);
}

}  // namespace
