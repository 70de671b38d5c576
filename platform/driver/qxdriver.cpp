#include "platform/driver/qxdriver.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "platform/driver/qxdrv.h"
#include "platform/win/token.h"

namespace {

// Commands the driver serves, by request code.
enum : uint32_t {
    kEngineUp = 0x50000120,
    kDnsOn = 0x5000016c,
    kDnsOff = 0x50000170,
    kIkePort = 0x50020938,
    kSeed = 0x50040854,
    kSendHold = 0x500408b4,
    kDelHold = 0x500408b8,
    kDebugLevel = 0x50040c14,
    kDomainData = 0x50080c70,
    kLogical = 0x50080cd0,
    kRandom = 0x50080dc0,
    kSetDom = 0x500c082c,
    kKbuf = 0x50100ca8,
    kFilterOffset = 0x50280c64,
    kUnload = 0x5054081c,
    kDownload = 0x507c0808,
    kTable = 0x50c00c98,
    kStatus = 0x50d80c60,
    kIfList = 0x50f40c58,
    kTrack = 0x502408e8,
};

// The commands are distinct multiples of 4 below 0x400: a code is known when
// it is the one its command's slot holds.
constexpr uint32_t kKnownCodes[] = {
    kEngineUp, kDnsOn,  kDnsOff,   kIkePort,      kSeed,   kSendHold,   kDelHold,
    kDebugLevel, kDomainData, kLogical, kRandom, kSetDom, kKbuf,   kFilterOffset,
    kUnload,   kDownload, kTable,  kStatus,       kIfList, kTrack,
};
constexpr size_t code_slot(uint32_t code) { return (code & 0x3ff) >> 2; }
constexpr std::array<uint32_t, 256> kCodeAt = [] {
    std::array<uint32_t, 256> at{};
    for (uint32_t c : kKnownCodes) at[code_slot(c)] = c;
    return at;
}();
static_assert([] {
    for (uint32_t c : kKnownCodes)
        if ((c & 3) != 0 || kCodeAt[code_slot(c)] != c) return false;
    return true;
}());

// An empty slot holds 0, which is no code.
bool known_code(uint32_t code) { return code != 0 && kCodeAt[code_slot(code)] == code; }

// Table request block.
constexpr size_t kTabOp = 32, kTabCounts = 36, kTabData = 40, kTabExtra1 = 168,
                 kTabExtra2 = 172;
// Table status block.
constexpr size_t kStKind = 32, kStId = 36, kStAttrCount = 76, kStAttrs = 80, kStCount = 200,
                 kStRoom = 204, kStRows = 208, kStWord = 212;
constexpr size_t kRowBytes = 136;
// A downloaded table definition: its attribute count and three-word rows.
constexpr size_t kDefAttrCount = 80, kDefAttrs = 84;
constexpr uint32_t kDynamicTable = 2;
// Interface list block.
constexpr size_t kIfNames = 12, kIfNameBytes = 20;
constexpr size_t kRandomMax = 40;
// Track request block.
constexpr uint32_t kTrackKeyWords = 8;

// Engine-served traps and their numbers of argument words.
struct TrapRow {
    uint32_t code;
    size_t args;
};
constexpr TrapRow kTraps[] = {
    {0x120, 19}, {0x121, 6}, {0x11f, 11}, {0x124, 7},  {0x129, 12},
    {0x131, 7},  {0x135, 7}, {0x12b, 13}, {0x12c, 17},
};

uint32_t word(const uint8_t* b, size_t off) {
    uint32_t w;
    std::memcpy(&w, b + off, 4);
    return w;
}

void put(uint8_t* b, size_t off, uint32_t w) { std::memcpy(b + off, &w, 4); }

std::vector<uint32_t> words(const uint8_t* b, size_t off, size_t n) {
    std::vector<uint32_t> out(n);
    if (n != 0) std::memcpy(out.data(), b + off, 4 * n);
    return out;
}

std::string_view table_name(const uint8_t* block) {
    const char* p = reinterpret_cast<const char*>(block);
    return {p, strnlen(p, QXDRV_TABLE_NAME)};
}

std::array<uint32_t, 5> tuple_key(const QxDrvTuple& t) {
    return {t.src, t.sport, t.dst, t.dport, t.proto};
}

// The client's gateway for the connection: "userc_resolved_gw" keyed by
// {source, destination} after a key exchange, or by the connection after a
// gateway choice ({a, a-port, b, b-port, protocol}, {a, b, protocol} for
// protocols without ports, either way round).
bool client_gateway_known_in(const QxDrvTables& tables, const QxDrvTuple& t) {
    const uint32_t pair[] = {t.src, t.dst};
    const uint32_t ports[] = {t.src, t.sport, t.dst, t.dport, t.proto};
    const uint32_t plain[] = {t.src, t.dst, t.proto};
    // A choice made for decryption keys the connection the other way round.
    const uint32_t back[] = {t.dst, t.dport, t.src, t.sport, t.proto};
    const uint32_t back_plain[] = {t.dst, t.src, t.proto};
    for (std::span<const uint32_t> key : {std::span<const uint32_t>(pair), std::span<const uint32_t>(ports),
                                          std::span<const uint32_t>(plain), std::span<const uint32_t>(back),
                                          std::span<const uint32_t>(back_plain)})
        if (tables.find("userc_resolved_gw", key)) return true;
    return false;
}

// A session-authenticated connection: "session_auth" holds the connection
// with the rule word -1 (any rule).
bool session_authenticated(const QxDrvTables& tables, const std::array<uint32_t, 5>& tuple) {
    const uint32_t key[] = {tuple[0], tuple[1], tuple[2], tuple[3], tuple[4], 0xffffffffu};
    return tables.find("session_auth", key) != nullptr;
}

// Appends, forgetting the oldest beyond the settings' window.
template <class T>
void keep_latest(std::vector<T>& list, T item) {
    if (list.size() >= QXDRV_SETTINGS_KEPT) list.erase(list.begin());
    list.push_back(std::move(item));
}

}  // namespace

QxDriver::QxDriver() = default;
QxDriver::~QxDriver() = default;

int QxDriver::request(uint32_t code, uint8_t* status_byte, uint8_t* block, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (length != ((code >> 16) & 0xff)) return EINVAL;
    // The block as it arrived, kept only while recording.
    QxDrvCall* call = nullptr;
    if (recording_) {
        call = &calls_.emplace_back();
        call->code = code;
        call->block.assign(block, block + length);
    }
    if (!known_code(code)) {
        if (call != nullptr) call->status = -1;
        return EINVAL;
    }
    expire_rows();
    int status;
    auto inj = injected_.empty() ? injected_.end() : injected_.find(code);
    if (inj != injected_.end()) {
        status = inj->second;
        injected_.erase(inj);
    } else {
        // The table requests are most of the traffic: straight to them.
        status = code == kTable ? table_request(block) : serve(code, block, length);
    }
    *status_byte = static_cast<uint8_t>(status);
    if (call != nullptr) call->status = static_cast<int8_t>(*status_byte);
    return 0;
}

int QxDriver::serve(uint32_t code, uint8_t* block, size_t length) {
    switch (code) {
        case kEngineUp:
            settings_.engine_up = true;
            return 0;
        case kDnsOn:
            settings_.dns_translation = true;
            return 0;
        case kDnsOff:
            settings_.dns_translation = false;
            return 0;
        case kIkePort:
            std::memcpy(&settings_.ike_port, block, 2);
            return 0;
        case kSeed:
            keep_latest(settings_.seeds, word(block, 0));
            return 0;
        case kSendHold:
            return release(word(block, 0));
        case kDelHold:
            return discard(word(block, 0));
        case kDebugLevel:
            settings_.debug_level = word(block, 0);
            return 0;
        case kDomainData:
            return domain_request(block);
        case kLogical:
            return logical_request(block);
        case kRandom:
            return random_request(block);
        case kSetDom:
            settings_.domains[word(block, 0)] = word(block, 8);
            return 0;
        case kKbuf:
            return kbuf_request(block);
        case kFilterOffset:
            put(block, 0, filter_offset_);
            return 0;
        case kUnload:
            keep_latest(settings_.unloads, std::vector<uint8_t>(block, block + length));
            return 0;
        case kDownload: {
            // Everything the descriptor names must resolve, or nothing is
            // taken.
            std::optional<QxDrvDownload> d = qxdrv_decode_download(block);
            if (!d) return QXDRV_BAD_TOKEN;
            keep_latest(settings_.downloads, std::vector<uint8_t>(block, block + length));
            define_downloaded_tables(*d);
            keep_latest(settings_.filters, std::move(*d));
            return 0;
        }
        case kTable:
            return table_request(block);
        case kStatus:
            return status_request(block);
        case kIfList:
            return iflist_request(block);
        case kTrack: {
            // {key word count, up to 8 key words}: the connection must be
            // entered in "tracked" first.
            uint32_t k = word(block, 0);
            if (k == 0 || k > kTrackKeyWords) return QXDRV_BAD_BLOCK;
            std::vector<uint32_t> key = words(block, 4, k);
            if (tables_.find("tracked", key) == nullptr) return QXDRV_NO_ENTRY;
            settings_.tracked.push_back(std::move(key));
            return 0;
        }
    }
    return QXDRV_BAD_BLOCK;
}

int QxDriver::table_request(uint8_t* block) {
    std::string_view name = table_name(block);
    uint32_t op = word(block, kTabOp);
    uint32_t counts = word(block, kTabCounts);
    // Operation 8 empties the named table and takes no words (4 stays
    // unknown, as the kernel has it).
    if (op == 8) return tables_.del_all(name);
    size_t k = counts & 0xffff, v = counts >> 16;
    // The counts come from the caller: nothing is read or written past the
    // 32 data words, whatever they claim.
    if (k == 0 || k > QXDRV_ENTRY_WORDS) return QXDRV_BAD_BLOCK;
    // The words, aligned: a block may sit anywhere.
    uint32_t data[QXDRV_ENTRY_WORDS];
    std::memcpy(data, block + kTabData, 4 * QXDRV_ENTRY_WORDS);
    const std::span<const uint32_t> key(data, k);
    switch (op) {
        case 0:  // set
        case 6:  // modify
        case 7:  // pairs
        {
            if (k + v > QXDRV_ENTRY_WORDS) return QXDRV_BAD_BLOCK;
            if (auto r = refused_writes_.find(name); r != refused_writes_.end()) {
                if (r->second.passes == 0) return r->second.status;
                --r->second.passes;
            }
            const std::span<const uint32_t> value(data + k, v);
            if (op == 6) return tables_.modify(name, key, value);
            return tables_.set(name, key, value, word(block, kTabExtra1), word(block, kTabExtra2));
        }
        case 1:
            return tables_.del(name, key);
        case 2:
            return tables_.find(name, key) != nullptr ? 0 : QXDRV_NO_ENTRY;
        case 3: {
            const QxDrvEntry* e = tables_.find(name, key);
            if (e == nullptr) return QXDRV_NO_ENTRY;
            put(block, kTabCounts, static_cast<uint32_t>(k | e->value.size() << 16));
            if (!e->value.empty())
                std::memcpy(block + kTabData + 4 * k, e->value.data(), 4 * e->value.size());
            put(block, kTabExtra1, e->extra1);
            // An entry that times out reports the seconds it has left.
            put(block, kTabExtra2,
                e->expires ? static_cast<uint32_t>(*e->expires - now_) : e->extra2);
            return 0;
        }
        case 5:
            if (k >= QXDRV_ENTRY_WORDS) return QXDRV_BAD_BLOCK;
            return tables_.set_timeout(name, key, data[k], now_);
    }
    return QXDRV_BAD_BLOCK;
}

int QxDriver::status_request(uint8_t* block) {
    std::string_view name = table_name(block);
    const QxDrvTable* t = tables_.table(name);
    uint32_t room = word(block, kStRoom);
    if (static_cast<int32_t>(room) < 0) room = 0;
    size_t count = t ? t->rows.size() : 0;
    size_t n = std::min<size_t>(room, count);
    uint8_t* rows = nullptr;
    if (n > 0) {
        rows = static_cast<uint8_t*>(qx_token_get(word(block, kStRows)));
        if (rows == nullptr) return QXDRV_BAD_TOKEN;
    }
    put(block, kStKind, t ? kDynamicTable : 0);
    put(block, kStId, t ? static_cast<uint32_t>(t->id) : 0xffffffffu);
    size_t attrs = t ? std::min(t->attrs.size(), QXDRV_TABLE_ATTRS) : 0;
    put(block, kStAttrCount, static_cast<uint32_t>(attrs));
    for (size_t i = 0; i < attrs; ++i) {
        put(block, kStAttrs + 12 * i, t->attrs[i].id);
        put(block, kStAttrs + 12 * i + 4, t->attrs[i].value);
        put(block, kStAttrs + 12 * i + 8, t->attrs[i].third);
    }
    put(block, kStCount, static_cast<uint32_t>(count));
    put(block, kStRoom, static_cast<uint32_t>(n));
    put(block, kStWord, 0);
    // A row: the key and value counts as in a table request, then the key
    // words and the value words.
    if (n == 0) return 0;
    size_t i = 0;
    for (auto it = t->rows.begin(); i < n; ++it, ++i) {
        uint8_t* row = rows + i * kRowBytes;
        std::memset(row, 0, kRowBytes);
        const QxDrvEntry& e = it->second;
        put(row, 0, row_counts_claim_ >= 0 ? static_cast<uint32_t>(row_counts_claim_)
                                           : static_cast<uint32_t>(e.key.size() | e.value.size() << 16));
        std::memcpy(row + 4, e.key.data(), 4 * e.key.size());
        if (!e.value.empty())
            std::memcpy(row + 4 + 4 * e.key.size(), e.value.data(), 4 * e.value.size());
    }
    return 0;
}

int QxDriver::release(uint32_t id) {
    QxDrvHold* h = ledger_.find(id);
    if (h == nullptr || h->state != QxDrvPacket::held) return ledger_.fault(id, "QXSENDHOLD");
    // The released packet meets the tables again.
    const std::array<uint32_t, 5> key = tuple_key(h->tuple);
    // A connection's entry serves its packets both ways: an answer finds the
    // entry of the connection it answers.
    const QxDrvTuple& t = h->tuple;
    const std::array<uint32_t, 5> reverse = tuple_key(QxDrvTuple{t.dst, t.dport, t.src, t.sport, t.proto});
    if (tables_.find("rejected_encryptions", key) != nullptr)
        h->state = QxDrvPacket::refused;
    else if (tables_.find("connections", key) != nullptr || tables_.find("connections", reverse) != nullptr ||
             tables_.find("accepted", key) != nullptr)
        h->state = QxDrvPacket::passed;
    else if (session_authenticated(tables_, key))
        h->state = QxDrvPacket::passed;
    else if (client_gateway_known_in(tables_, h->tuple))
        h->state = QxDrvPacket::passed;  // the client knows which gateway encrypts it
    else
        ++h->releases;  // nothing decides it yet: it stays held
    return 0;
}

int QxDriver::discard(uint32_t id) {
    QxDrvHold* h = ledger_.find(id);
    if (h == nullptr || h->state != QxDrvPacket::held) return ledger_.fault(id, "qxdelhold");
    h->state = QxDrvPacket::discarded;
    return 0;
}

void QxDriver::expire_rows() {
    // The tables whose first value word is a kernel buffer the row owns: a
    // caller that deletes such a row frees the buffer itself, but a row that
    // times out has nobody left to do it.
    static constexpr std::string_view kBufferRows[] = {"saved_kbuf_table", "inbound_SPI",   "outbound_SPI",
                                                       "ISAKMP_ESP_table", "ISAKMP_AH_table", "userc_session"};
    // Most requests come before any row is due: skip building the walk.
    if (!tables_.due(now_)) return;
    tables_.expire(now_, [this](std::string_view table, const QxDrvEntry& row) {
        if (row.value.empty() || std::find(std::begin(kBufferRows), std::end(kBufferRows), table) == std::end(kBufferRows))
            return;
        if (kbufs_.find(row.value[0])) kbufs_.free(row.value[0]);
    });
}

int QxDriver::kbuf_request(uint8_t* block) {
    uint32_t op = word(block, 0), token = word(block, 4), len = word(block, 8),
             handle = word(block, 12);
    if (op == 0) {
        uint32_t h = kbufs_.allocate(len);
        if (h == 0) return QXDRV_BAD_BLOCK;
        put(block, 12, h);
        return 0;
    }
    QxDrvKbuf* kb = kbufs_.find(handle);
    if (kb == nullptr) return ENOENT;
    switch (op) {
        case 1: {
            if (len > kb->bytes.size()) return QXDRV_BAD_BLOCK;
            if (len == 0) return 0;
            const void* src = qx_token_get(token);
            if (src == nullptr) return QXDRV_BAD_TOKEN;
            std::memcpy(kb->bytes.data(), src, len);
            return 0;
        }
        case 2: {
            // A read asks for as much as the caller's record holds; it gets
            // what the buffer has, and the length word says how much.
            size_t n = std::min<size_t>(len, kb->bytes.size());
            if (n > 0) {
                void* dst = qx_token_get(token);
                if (dst == nullptr) return QXDRV_BAD_TOKEN;
                std::memcpy(dst, kb->bytes.data(), n);
            }
            put(block, 8, static_cast<uint32_t>(n));
            return 0;
        }
        case 3:
            kbufs_.free(handle);
            return 0;
        case 5:
            kb->kept = true;
            return 0;
    }
    return QXDRV_BAD_BLOCK;
}

int QxDriver::iflist_request(uint8_t* block) {
    size_t start = word(block, 0);
    size_t n = start < interfaces_.size() ? std::min(kIfNames, interfaces_.size() - start) : 0;
    std::memset(block + 4, 0, kIfNames * kIfNameBytes);
    for (size_t i = 0; i < n; ++i) {
        const std::string& s = interfaces_[start + i];
        std::memcpy(block + 4 + i * kIfNameBytes, s.data(), std::min(s.size(), kIfNameBytes));
    }
    put(block, 0, iflist_claim_ >= 0 ? static_cast<uint32_t>(iflist_claim_)
                                     : static_cast<uint32_t>(n));
    return 0;
}

int QxDriver::domain_request(uint8_t* block) {
    uint32_t token = word(block, 0), size = word(block, 4);
    if (size < domain_data_.size()) {
        put(block, 4, static_cast<uint32_t>(domain_data_.size()));
        return QXDRV_NO_ROOM;
    }
    void* dst = qx_token_get(token);
    if (dst == nullptr) return QXDRV_BAD_TOKEN;
    if (!domain_data_.empty()) std::memcpy(dst, domain_data_.data(), domain_data_.size());
    return 0;
}

int QxDriver::logical_request(uint8_t* block) {
    if (word(block, 4) != 6) return QXDRV_BAD_BLOCK;
    auto* w = static_cast<uint8_t*>(qx_token_get(word(block, 0)));
    if (w == nullptr) return QXDRV_BAD_TOKEN;
    auto it = logical_.find({word(w, 8), word(w, 12)});
    if (it == logical_.end()) return QXDRV_NO_ENTRY;
    put(w, 8, it->second.first);
    put(w, 12, it->second.second);
    return 0;
}

int QxDriver::random_request(uint8_t* block) {
    size_t n = std::min<size_t>(word(block, 4), kRandomMax);
    if (n > 0) {
        auto* dst = static_cast<uint8_t*>(qx_token_get(word(block, 0)));
        if (dst == nullptr) return QXDRV_BAD_TOKEN;
        if (getrandom(dst, n, 0) != static_cast<ssize_t>(n)) return EIO;
    }
    put(block, 4, static_cast<uint32_t>(n));
    return 0;
}

// --- control side ---

void QxDriver::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = 0;
    tables_.clear();
    ledger_.clear();
    kbufs_.clear();
    log_.drain();
    settings_ = QxDrvSettings{};
    calls_.clear();
    interfaces_.clear();
    iflist_claim_ = -1;
    row_counts_claim_ = -1;
    domain_data_.clear();
    filter_offset_ = 0;
    logical_.clear();
    injected_.clear();
    refused_writes_.clear();
}

uint64_t QxDriver::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void QxDriver::advance_clock(uint64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += seconds;
    expire_rows();
}

// A policy's tables come with its download: one the driver lacks is made
// with the attributes sent; one already there keeps its attributes and rows.
void QxDriver::define_downloaded_tables(const QxDrvDownload& d) {
    for (const QxDrvTableDef& t : d.tables) {
        if (t.name.empty() || tables_.table(t.name)) continue;
        std::vector<QxDrvAttr> attrs;
        const uint32_t n = std::min<uint32_t>(word(t.def.data(), kDefAttrCount), QXDRV_TABLE_ATTRS);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* a = t.def.data() + kDefAttrs + 12 * i;
            attrs.push_back({word(a, 0), word(a, 4), word(a, 8)});
        }
        tables_.define(t.name).attrs = std::move(attrs);
    }
}

void QxDriver::define_table(std::string_view name, std::vector<QxDrvAttr> attrs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attrs.size() > QXDRV_TABLE_ATTRS) attrs.resize(QXDRV_TABLE_ATTRS);
    tables_.define(name).attrs = std::move(attrs);
}

int QxDriver::table_put(std::string_view name, std::vector<uint32_t> key,
                        std::vector<uint32_t> value, uint32_t extra1, uint32_t extra2) {
    std::lock_guard<std::mutex> lock(mutex_);
    return tables_.set(name, key, value, extra1, extra2) == 0 ? 0 : -1;
}

std::optional<QxDrvEntry> QxDriver::table_get(std::string_view name,
                                              std::span<const uint32_t> key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const QxDrvEntry* e = tables_.find(name, key);
    if (e == nullptr) return std::nullopt;
    return *e;
}

std::vector<QxDrvEntry> QxDriver::table_rows(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<QxDrvEntry> out;
    if (const QxDrvTable* t = tables_.table(name))
        for (const auto& [k, e] : t->rows) out.push_back(e);
    return out;
}

uint32_t QxDriver::hold_packet(const QxDrvTuple& t) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t id = ledger_.hold(t);
    tables_.set("encryption_requests", tuple_key(t), std::vector<uint32_t>{id}, 0, 0);
    return id;
}

QxDrvPacket QxDriver::packet_state(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const QxDrvHold* h = ledger_.find(id);
    return h ? h->state : QxDrvPacket::unknown;
}

std::vector<uint32_t> QxDriver::unanswered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.unanswered();
}

std::vector<std::string> QxDriver::faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ledger_.faults();
}

int QxDriver::raise_trap(uint32_t code, std::span<const uint32_t> args,
                         std::span<const uint8_t> data) {
    if (args.size() > QXDRV_TRAP_MAX_ARGS) return -1;
    for (const TrapRow& r : kTraps)
        if (r.code == code && r.args != args.size()) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (log_.post(qxdrv_trap_record(code, args, data), QxDrvTrailer{}) != 0) return -1;
    // The entries the kernel makes while the engine works on the trap.
    const uint32_t* a = args.data();
    switch (code) {
        case 0x11f:  // the connection and its rule
            tables_.set("trapped", std::vector<uint32_t>(a, a + 6), {}, 0, 0);
            break;
        case 0x124:  // {destination NSID, destination, source NSID, source}
            tables_.set("skip_key_requests", std::vector<uint32_t>{a[3], a[1], a[2], a[0]}, {}, 0, 0);
            break;
        case 0x131:  // {client, client port, logical server, server port, protocol}
            tables_.set("logical_requests", std::vector<uint32_t>(a, a + 5), {}, 0, 0);
            break;
    }
    return 0;
}

uint32_t QxDriver::intercept_datagram(const QxDrvTuple& t, std::span<const uint8_t> payload,
                                      std::span<const uint8_t> ip_options) {
    const size_t opts = (ip_options.size() + 3) & ~size_t{3};
    const size_t ihl = 20 + opts;
    if (ihl > 60 || ihl + 8 + payload.size() > 0xffff) return 0;
    std::vector<uint8_t> d(ihl + 8 + payload.size(), 0);
    auto be16 = [&](size_t off, uint32_t v) {
        d[off] = static_cast<uint8_t>(v >> 8);
        d[off + 1] = static_cast<uint8_t>(v);
    };
    auto be32 = [&](size_t off, uint32_t v) {
        be16(off, v >> 16);
        be16(off + 2, v & 0xffff);
    };
    d[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    be16(2, static_cast<uint32_t>(d.size()));
    d[8] = 64;
    d[9] = 17;
    be32(12, t.src);
    be32(16, t.dst);
    std::copy(ip_options.begin(), ip_options.end(), d.begin() + 20);
    uint32_t sum = 0;
    for (size_t i = 0; i < ihl; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    be16(10, ~sum & 0xffff);
    be16(ihl, t.sport);
    be16(ihl + 2, t.dport);
    be16(ihl + 4, static_cast<uint32_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), d.begin() + static_cast<long>(ihl + 8));
    QxDrvTuple held = t;
    held.proto = 17;
    uint32_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = ledger_.hold(held);
    }
    const uint32_t args[] = {held.src, held.sport, held.dst, held.dport, held.proto, id};
    if (raise_trap(0x121, args, d) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        ledger_.find(id)->state = QxDrvPacket::discarded;
        return 0;
    }
    return id;
}

uint32_t QxDriver::save_kbuf(std::vector<uint32_t> key, std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t h = kbufs_.allocate(bytes.size());
    if (h == 0) return 0;
    QxDrvKbuf* kb = kbufs_.find(h);
    std::copy(bytes.begin(), bytes.end(), kb->bytes.begin());
    kb->kept = true;
    if (tables_.set("saved_kbuf_table", key, std::vector<uint32_t>{h}, 0, 0) != 0) {
        kbufs_.free(h);
        return 0;
    }
    return h;
}

int QxDriver::post_record(std::span<const uint8_t> record, QxDrvTrailer trailer) {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.post(record, trailer);
}

int QxDriver::post_block(std::span<const uint8_t> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.post_block(block);
}

uint32_t QxDriver::kbuf_create(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t h = kbufs_.allocate(bytes.size());
    if (h != 0) std::copy(bytes.begin(), bytes.end(), kbufs_.find(h)->bytes.begin());
    return h;
}

std::optional<std::vector<uint8_t>> QxDriver::kbuf_bytes(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const QxDrvKbuf* kb = kbufs_.find(handle);
    if (kb == nullptr) return std::nullopt;
    return kb->bytes;
}

bool QxDriver::kbuf_kept(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const QxDrvKbuf* kb = kbufs_.find(handle);
    return kb != nullptr && kb->kept;
}

size_t QxDriver::kbuf_live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kbufs_.live();
}

void QxDriver::set_interfaces(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_ = std::move(names);
}

void QxDriver::set_iflist_claim(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    iflist_claim_ = count;
}

void QxDriver::set_row_counts_claim(int64_t counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    row_counts_claim_ = counts;
}

void QxDriver::set_domain_data(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    domain_data_ = std::move(bytes);
}

void QxDriver::set_filter_offset(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_offset_ = offset;
}

void QxDriver::set_logical_server(uint32_t logical, uint32_t port, uint32_t real,
                                  uint32_t real_port) {
    std::lock_guard<std::mutex> lock(mutex_);
    logical_[{logical, port}] = {real, real_port};
}

void QxDriver::refuse_table_writes(std::string_view name, int status, int after) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status == 0)
        refused_writes_.erase(std::string(name));
    else
        refused_writes_[std::string(name)] = {status, after};
}

void QxDriver::inject_status(uint32_t code, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    injected_[code] = status;
}

QxDrvSettings QxDriver::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void QxDriver::record_calls(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
    if (!on) calls_.clear();
}

std::vector<QxDrvCall> QxDriver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void QxDriver::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}
