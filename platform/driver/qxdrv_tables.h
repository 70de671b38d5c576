// The driver's named dynamic tables: entries of key words and value words
// with two extra words and an optional time-out on the driver's clock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Key plus value of one entry, in words.
constexpr size_t QXDRV_ENTRY_WORDS = 32;
constexpr size_t QXDRV_TABLE_NAME = 32;
// Attribute rows a table status can carry.
constexpr size_t QXDRV_TABLE_ATTRS = 10;

struct QxDrvEntry {
    std::vector<uint32_t> key;
    std::vector<uint32_t> value;
    uint32_t extra1 = 0;
    uint32_t extra2 = 0;
    std::optional<uint64_t> expires;  // clock second at which the entry goes
};

struct QxDrvAttr {
    uint32_t id = 0;
    uint32_t value = 0;
    uint32_t third = 0;
};

// Orders keys word by word and compares a stored key with a request's words
// in place, so a lookup copies no key.
struct QxDrvKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        // Word order as std::lexicographical_compare has it; the equal words
        // in front, which a look-up meets in full at least twice, are
        // skipped two at a time.
        const size_t n = std::min(a.size(), b.size());
        const uint32_t* x = a.data();
        const uint32_t* y = b.data();
        size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            uint64_t u, w;
            std::memcpy(&u, x + i, 8);
            std::memcpy(&w, y + i, 8);
            if (u != w) break;
        }
        for (; i < n; ++i)
            if (x[i] != y[i]) return x[i] < y[i];
        return a.size() < b.size();
    }
};

// A row's key words, held in the map's node: a row costs no allocation of
// its own for them.
class QxDrvKey {
  public:
    explicit QxDrvKey(std::span<const uint32_t> words) : n_(std::min(words.size(), QXDRV_ENTRY_WORDS)) {
        std::copy_n(words.begin(), n_, w_);
    }
    const uint32_t* data() const { return w_; }
    size_t size() const { return n_; }

  private:
    size_t n_;
    uint32_t w_[QXDRV_ENTRY_WORDS];
};

struct QxDrvTable {
    int id = 0;
    std::vector<QxDrvAttr> attrs;
    std::map<QxDrvKey, QxDrvEntry, QxDrvKeyLess> rows;
};

// Every operation answers 0 or the status the driver puts in the request's
// status byte (12 no such entry, 22 malformed). Not safe for concurrent use,
// the const calls included (they keep a look-up cache): the driver's lock
// guards it.
class QxDrvTables {
  public:
    QxDrvTables() = default;
    // The look-up cache points into this object's own map.
    QxDrvTables(const QxDrvTables&) = delete;
    QxDrvTables& operator=(const QxDrvTables&) = delete;

    int set(std::string_view name, std::span<const uint32_t> key, std::span<const uint32_t> value,
            uint32_t extra1, uint32_t extra2);
    int modify(std::string_view name, std::span<const uint32_t> key, std::span<const uint32_t> value);
    int del(std::string_view name, std::span<const uint32_t> key);
    // Every entry of the table; the table itself stays defined.
    int del_all(std::string_view name);
    int set_timeout(std::string_view name, std::span<const uint32_t> key, uint32_t seconds,
                    uint64_t now);
    const QxDrvEntry* find(std::string_view name, std::span<const uint32_t> key) const;
    const QxDrvTable* table(std::string_view name) const;
    QxDrvTable& define(std::string_view name);
    // Drops every entry whose time-out has run out at now; gone, when given,
    // sees each before it goes.
    void expire(uint64_t now,
                const std::function<void(std::string_view table, const QxDrvEntry&)>& gone = {});
    // Whether expire(now) would drop anything (it may find nothing when the
    // earliest row's time-out was taken away meanwhile).
    bool due(uint64_t now) const { return now >= earliest_expiry_; }
    void clear();

  private:
    QxDrvTable* lookup(std::string_view name) const;

    std::map<std::string, QxDrvTable, std::less<>> tables_;
    // The table last looked up under a name of each length: most requests
    // name a table met shortly before, and the names of the tables that are
    // used together mostly differ in length. Tables go only all at once
    // (clear), which empties it.
    struct Recent {
        const std::string* name = nullptr;
        QxDrvTable* table = nullptr;
    };
    mutable std::array<Recent, QXDRV_TABLE_NAME + 1> recent_{};
    int next_id_ = 0;
    // No entry runs out before this second: every driver request asks for
    // expiry, and most find nothing due, so the walk over every entry of
    // every table is skipped until then.
    uint64_t earliest_expiry_ = std::numeric_limits<uint64_t>::max();
};
