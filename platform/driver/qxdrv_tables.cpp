#include "platform/driver/qxdrv_tables.h"

#include <cerrno>
#include <cstring>

namespace {

bool valid(std::string_view name, size_t key_words, size_t value_words) {
    return !name.empty() && name.size() <= QXDRV_TABLE_NAME && key_words > 0 &&
           key_words + value_words <= QXDRV_ENTRY_WORDS;
}

std::vector<uint32_t> words(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

}  // namespace

QxDrvTable* QxDrvTables::lookup(std::string_view name) const {
    Recent* r = name.size() < recent_.size() ? &recent_[name.size()] : nullptr;
    if (r != nullptr && r->table != nullptr && std::memcmp(r->name->data(), name.data(), name.size()) == 0)
        return r->table;
    auto it = tables_.find(name);
    if (it == tables_.end()) return nullptr;
    // The map's nodes stay put: the pointers hold until clear().
    auto* t = const_cast<QxDrvTable*>(&it->second);
    if (r != nullptr) *r = {&it->first, t};
    return t;
}

QxDrvTable& QxDrvTables::define(std::string_view name) {
    if (QxDrvTable* t = lookup(name)) return *t;
    QxDrvTable& t = tables_[std::string(name)];
    t.id = next_id_++;
    return t;
}

const QxDrvTable* QxDrvTables::table(std::string_view name) const { return lookup(name); }

const QxDrvEntry* QxDrvTables::find(std::string_view name, std::span<const uint32_t> key) const {
    const QxDrvTable* t = lookup(name);
    if (t == nullptr) return nullptr;
    auto it = t->rows.find(key);
    return it == t->rows.end() ? nullptr : &it->second;
}

int QxDrvTables::set(std::string_view name, std::span<const uint32_t> key,
                     std::span<const uint32_t> value, uint32_t extra1, uint32_t extra2) {
    if (!valid(name, key.size(), value.size())) return EINVAL;
    auto& rows = define(name).rows;
    // A set replaces the whole entry, its time-out included; an entry there
    // is rewritten where it is.
    if (auto row = rows.find(key); row != rows.end()) {
        QxDrvEntry& e = row->second;
        e.value.assign(value.begin(), value.end());
        e.extra1 = extra1;
        e.extra2 = extra2;
        e.expires.reset();
    } else {
        rows.emplace(QxDrvKey(key), QxDrvEntry{words(key), words(value), extra1, extra2, std::nullopt});
    }
    return 0;
}

int QxDrvTables::modify(std::string_view name, std::span<const uint32_t> key,
                        std::span<const uint32_t> value) {
    if (!valid(name, key.size(), value.size())) return EINVAL;
    QxDrvTable* t = lookup(name);
    if (t == nullptr) return ENOMEM;
    auto row = t->rows.find(key);
    if (row == t->rows.end()) return ENOMEM;
    // The entry keeps its extra words and time-out; only the value changes.
    row->second.value.assign(value.begin(), value.end());
    return 0;
}

int QxDrvTables::del(std::string_view name, std::span<const uint32_t> key) {
    if (!valid(name, key.size(), 0)) return EINVAL;
    QxDrvTable* t = lookup(name);
    if (t == nullptr) return ENOMEM;
    auto row = t->rows.find(key);
    if (row == t->rows.end()) return ENOMEM;
    t->rows.erase(row);
    return 0;
}

int QxDrvTables::del_all(std::string_view name) {
    QxDrvTable* t = lookup(name);
    if (t == nullptr) return ENOMEM;
    t->rows.clear();
    return 0;
}

int QxDrvTables::set_timeout(std::string_view name, std::span<const uint32_t> key,
                             uint32_t seconds, uint64_t now) {
    if (!valid(name, key.size(), 0)) return EINVAL;
    QxDrvTable* t = lookup(name);
    if (t == nullptr) return ENOMEM;
    auto row = t->rows.find(key);
    if (row == t->rows.end()) return ENOMEM;
    // 0 takes the time-out away.
    if (seconds == 0) {
        row->second.expires.reset();
    } else {
        row->second.expires = now + seconds;
        earliest_expiry_ = std::min(earliest_expiry_, now + seconds);
    }
    return 0;
}

void QxDrvTables::expire(uint64_t now,
                         const std::function<void(std::string_view table, const QxDrvEntry&)>& gone) {
    if (!due(now)) return;
    uint64_t earliest = std::numeric_limits<uint64_t>::max();
    for (auto& [name, t] : tables_) {
        for (auto it = t.rows.begin(); it != t.rows.end();) {
            if (it->second.expires && *it->second.expires <= now) {
                if (gone) gone(name, it->second);
                it = t.rows.erase(it);
            } else {
                if (it->second.expires) earliest = std::min(earliest, *it->second.expires);
                ++it;
            }
        }
    }
    earliest_expiry_ = earliest;
}

void QxDrvTables::clear() {
    tables_.clear();
    recent_.fill({});
    next_id_ = 0;
    earliest_expiry_ = std::numeric_limits<uint64_t>::max();
}
