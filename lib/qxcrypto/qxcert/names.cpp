#include "lib/qxcrypto/qxcert/names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/qxcrypto/qxcert/qxasnvalue.h"
#include "lib/qxcrypto/qxcert/qxcerttime.h"
#include "lib/qxu/qxdn.h"
#include "lib/qxu/qxprint.h"

namespace {

constexpr int kMaxAssertions = 5;
constexpr size_t kDerScratch = 4096;
constexpr size_t kMaxOidText = 252;

struct Keyword {
    const char* name;
    std::initializer_list<long> arcs;
};

// The first row whose identifier matches names an attribute.
const std::vector<std::pair<const char*, AsnOid>>& keywords() {
    static const std::vector<std::pair<const char*, AsnOid>> table = [] {
        const Keyword rows[] = {
            {"CN", {2, 5, 4, 3}},
            {"C", {2, 5, 4, 6}},
            {"ST", {2, 5, 4, 8}},
            {"O", {2, 5, 4, 10}},
            {"OU", {2, 5, 4, 11}},
            {"L", {2, 5, 4, 7}},
            {"T", {2, 5, 4, 12}},
            {"serialNumber", {2, 5, 4, 5}},
            {"STREET", {2, 5, 4, 9}},
            {"DC", {0, 9, 2342, 19200300, 100, 1, 25}},
            {"Email", {1, 2, 840, 113549, 1, 9, 1}},
            {"UID", {0, 9, 2342, 19200300, 100, 1, 1}},
        };
        std::vector<std::pair<const char*, AsnOid>> t;
        for (const Keyword& k : rows) {
            AsnOid oid;
            oid.Set(k.arcs);
            t.emplace_back(k.name, oid);
        }
        return t;
    }();
    return table;
}

const AsnOid& oid_of(const char* keyword) {
    for (const auto& row : keywords())
        if (std::strcmp(row.first, keyword) == 0) return row.second;
    static const AsnOid none;
    return none;
}

// The value's characters, or its "#" hexadecimal form; false when the
// value has no text form.
bool value_text(const qxASN_AttributeValue& v, std::string* out, bool* hex) {
    *hex = false;
    out->clear();
    // The string choices hold octet strings; a BIT STRING holds none.
    const auto* octs = dynamic_cast<const AsnOcts*>(v.value.get());
    if (!octs || v.choiceId == qxASN_AttributeValue::bitString) {
        if (qx_verbose) qx_debug_log(0, 0, "qxAvaStr: unknown choice type %d", v.choiceId);
        return false;
    }
    auto as_hex = [&] {
        static const char digits[] = "0123456789abcdef";
        *hex = true;
        std::string h(1 + 2 * octs->bytes.size(), '#');
        for (size_t i = 0; i < octs->bytes.size(); ++i) {
            h[1 + 2 * i] = digits[octs->bytes[i] >> 4];
            h[2 + 2 * i] = digits[octs->bytes[i] & 15];
        }
        *out = std::move(h);
        return true;
    };
    switch (v.choiceId) {
    case qxASN_AttributeValue::teletexString:
    case qxASN_AttributeValue::printableString:
    case qxASN_AttributeValue::ia5String:
        out->assign(octs->bytes.begin(), octs->bytes.end());
        return true;
    case qxASN_AttributeValue::universalString:
        return as_hex();
    case qxASN_AttributeValue::utf8String:
        for (uint8_t c : octs->bytes)
            if (c & 0x80) return as_hex();
        out->assign(octs->bytes.begin(), octs->bytes.end());
        return true;
    case qxASN_AttributeValue::bmpString: {
        const std::vector<uint8_t>& b = octs->bytes;
        if (b.size() % 2) {
            if (qx_verbose) qx_debug_log(0, 0, "qxBMPString2ASCII odd length %d", static_cast<int>(b.size()));
            return as_hex();
        }
        std::string s;
        for (size_t i = 0; i < b.size(); i += 2) {
            if (b[i] != 0 || b[i + 1] >= 0x80) return as_hex();
            s += static_cast<char>(b[i + 1]);
        }
        *out = std::move(s);
        return true;
    }
    default:
        if (qx_verbose) qx_debug_log(0, 0, "qxAvaStr: unknown choice type %d", v.choiceId);
        return false;
    }
}

// Escapes what the splitter would otherwise read as syntax, so that the
// text parses back into the same value: the separators, the backslash, a
// leading double quote and leading or trailing spaces.
void append_escaped(std::string* out, const std::string& v) {
    size_t lead = 0;
    while (lead < v.size() && v[lead] == ' ') ++lead;
    size_t trail = v.size();
    while (trail > lead && v[trail - 1] == ' ') --trail;
    for (size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        const bool special = std::strchr(",+=\n<>#;\\", c) != nullptr && c != '\0';
        if (special || (c == ' ' && (i < lead || i >= trail)) || (c == '"' && i == 0)) *out += '\\';
        *out += c;
    }
}

std::string keyword_text(const AsnOid& type) {
    for (const auto& row : keywords())
        if (row.second == type) return row.first;
    std::string dotted = qxASN_OidText(type);
    if (dotted.size() > kMaxOidText) dotted.resize(kMaxOidText);
    return "OID." + dotted;
}

// Trimmed, case-blind, each run of spaces matching a run of spaces.
bool plain_equal(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0, ea = a.size(), eb = b.size();
    while (i < ea && a[i] == ' ') ++i;
    while (j < eb && b[j] == ' ') ++j;
    while (ea > i && a[ea - 1] == ' ') --ea;
    while (eb > j && b[eb - 1] == ' ') --eb;
    while (i < ea && j < eb) {
        if (a[i] == ' ' || b[j] == ' ') {
            if (a[i] != ' ' || b[j] != ' ') return false;
            while (i < ea && a[i] == ' ') ++i;
            while (j < eb && b[j] == ' ') ++j;
            continue;
        }
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[j])))
            return false;
        ++i;
        ++j;
    }
    return i == ea && j == eb;
}

bool values_equal(const qxASN_AttributeValue& a, const qxASN_AttributeValue& b) {
    std::string ta, tb;
    bool ha = false, hb = false;
    if (!value_text(a, &ta, &ha) || !value_text(b, &tb, &hb)) return false;
    if (ha != hb) return false;
    if (ha) return a.choiceId == b.choiceId && plain_equal(ta, tb) && ta.size() == tb.size();
    return plain_equal(ta, tb);
}

bool assertions_equal(const qxASN_AttributeTypeAndValue& a, const qxASN_AttributeTypeAndValue& b) {
    return a.type == b.type && values_equal(a.value, b.value);
}

// Each assertion of one is paired with its own assertion of the other.
bool rdns_equal(const qxASN_RelativeDistinguishedName& a, const qxASN_RelativeDistinguishedName& b) {
    if (a.items.size() != b.items.size()) return false;
    std::vector<bool> used(b.items.size(), false);
    for (const auto& x : a.items) {
        bool found = false;
        for (size_t k = 0; k < b.items.size() && !found; ++k) {
            if (used[k] || !assertions_equal(*x, *b.items[k])) continue;
            used[k] = true;
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

bool printable_char(unsigned char c) { return std::isalnum(c) || std::strchr("'\"()+,-./:=? ", c) != nullptr; }

char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

bool parse_type(const char* type, AsnOid* out) {
    for (const auto& row : keywords()) {
        if (strcasecmp(row.first, type) == 0) {
            *out = row.second;
            return true;
        }
    }
    if (strncasecmp(type, "OID.", 4) == 0) return qxNUM2OID(type + 4, out) == 0;
    return false;
}

}  // namespace

std::string qx_indent_tabs(int indentation) { return std::string(static_cast<size_t>(std::clamp(indentation, 0, 79)), '\t'); }

int qxNUM2OID(const char* text, AsnOid* out) {
    if (!text || !out) return -1;
    long arcs[12];
    int n = 0;
    const char* p = text;
    while (*p) {
        if (n == 11 || !std::isdigit(static_cast<unsigned char>(*p))) {
            if (qx_verbose) qx_debug_log(0, 0, "qxNUM2OID: parse error at %s", p);
            return -1;
        }
        unsigned long v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned long>(*p - '0');
            if (v > 0xFFFFFFFFul) {
                if (qx_verbose) qx_debug_log(0, 0, "qxNUM2OID: parse error at %s", p);
                return -1;
            }
            ++p;
        }
        arcs[n++] = static_cast<long>(v);
        if (*p == '.') {
            ++p;
            if (!*p) {
                if (qx_verbose) qx_debug_log(0, 0, "qxNUM2OID: parse error at %s", p);
                return -1;
            }
        } else if (*p) {
            if (qx_verbose) qx_debug_log(0, 0, "qxNUM2OID: parse error at %s", p);
            return -1;
        }
    }
    // The first two arcs share one sub-identifier (40 * first + second): a
    // first arc above 2, a second above 39 under 0 or 1, or a pair whose sum
    // leaves 32 bits has no encoding and would read back as another OID.
    if (n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > 0xFFFFFFFFl - 80) {
        if (qx_verbose) qx_debug_log(0, 0, "qxNUM2OID: parse error at %s", text);
        return -1;
    }
    arcs[n] = -1;
    out->Set(arcs);
    return 0;
}

// ---- qxDN

qxDN::qxDN(const qxASN_Name& name) {
    if (name.choiceId == qxASN_Name::rdnSequence && name.rdns()) seq_ = std::make_unique<qxASN_RDNSequence>(*name.rdns());
}

qxDN::qxDN(const qxDN& o) {
    if (o.seq_) seq_ = std::make_unique<qxASN_RDNSequence>(*o.seq_);
}

qxDN::~qxDN() { std::free(text_); }

void qxDN::from_der(const uint8_t* bytes, int32_t length) {
    seq_.reset();
    if (!bytes || length <= 0) return;
    auto seq = std::make_unique<qxASN_RDNSequence>();
    if (asn1_der_decode_value(*seq, bytes, static_cast<size_t>(length))) seq_ = std::move(seq);
}

void qxDN::from_text(const char* text) {
    seq_.reset();
    if (!text) return;
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    auto seq = std::make_unique<qxASN_RDNSequence>();
    char* rest = copy.data();
    while (*rest) {
        char* types[kMaxAssertions];
        char* values[kMaxAssertions];
        int n = kMaxAssertions;
        char* next = dn_explode_prefix(rest, types, values, &n);
        if (!next) return;
        if (n > 0) {
            qxASN_RelativeDistinguishedName& rdn = seq->Append();
            for (int i = 0; i < n; ++i) {
                qxASN_AttributeTypeAndValue& atv = rdn.Append();
                if (!parse_type(types[i], &atv.type)) return;
                const char* v = values[i];
                int choice = qxASN_AttributeValue::teletexString;
                if (atv.type == oid_of("Email") || atv.type == oid_of("DC")) {
                    choice = qxASN_AttributeValue::ia5String;
                } else {
                    bool printable = true;
                    for (const char* c = v; *c; ++c) printable = printable && printable_char(static_cast<unsigned char>(*c));
                    if (printable) choice = qxASN_AttributeValue::printableString;
                }
                auto* octs = static_cast<AsnOcts*>(atv.value.Select(choice));
                if (!octs) return;
                octs->Set(v);
            }
        }
        rest = next;
    }
    seq_ = std::move(seq);
}

namespace {

// The RDNs as text, first to last or (RFC 4514's order) last to first;
// false when a value has no text form.
bool rdns_text(const qxASN_RDNSequence& seq, bool last_first, std::string* out) {
    const size_t n = seq.items.size();
    for (size_t i = 0; i < n; ++i) {
        if (i) *out += ',';
        const auto& rdn = *seq.items[last_first ? n - 1 - i : i];
        for (size_t a = 0; a < rdn.items.size(); ++a) {
            if (a) *out += '+';
            const auto& atv = *rdn.items[a];
            std::string v;
            bool hex = false;
            if (!value_text(atv.value, &v, &hex)) return false;
            *out += keyword_text(atv.type);
            *out += '=';
            if (hex)
                *out += v;
            else
                append_escaped(out, v);
        }
    }
    return true;
}

}  // namespace

const char* qxDN::text() {
    if (text_) return text_;
    if (!seq_) return nullptr;
    std::string out;
    if (!rdns_text(*seq_, false, &out)) return nullptr;
    text_ = dup_text(out);
    return text_;
}

std::string qxDN::ldap_text() const {
    std::string out;
    if (!seq_ || !rdns_text(*seq_, true, &out)) return "";
    return out;
}

int qxDN::der(const uint8_t** bytes, int32_t* length) {
    if (!seq_) return -1;
    if (!der_made_) {
        std::vector<uint8_t> scratch(kDerScratch);
        size_t n = 0;
        if (!asn1_der_encode_value(*seq_, scratch.data(), scratch.size(), &n, 1)) return -1;
        der_.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
        der_made_ = true;
    }
    if (bytes) *bytes = der_.data();
    if (length) *length = static_cast<int32_t>(der_.size());
    return 0;
}

int qxDN::equals(const qxDN& other) const {
    if (!seq_ || !other.seq_) return 0;
    if (seq_->items.size() != other.seq_->items.size()) return 0;
    for (size_t i = 0; i < seq_->items.size(); ++i)
        if (!rdns_equal(*seq_->items[i], *other.seq_->items[i])) return 0;
    return 1;
}

qxDN* qxDN_DER_Decode(const uint8_t* bytes, int32_t length) {
    if (!bytes || length <= 0) return nullptr;
    auto* dn = new qxDN();
    dn->from_der(bytes, length);
    if (!dn->rdns()) {
        if (qx_verbose) qx_debug_log(0, 0, "qxDN_DER_Decode: error decoding DN");
        delete dn;
        return nullptr;
    }
    return dn;
}

void qxDN_free(qxDN* dn) { delete dn; }

const char* qxDN_text(qxDN* dn) { return dn ? dn->text() : nullptr; }

int qxDN_equal_text(const char* a, const char* b) {
    if (!a || !b) return 0;
    qxDN da, db;
    da.from_text(a);
    db.from_text(b);
    return da.equals(db);
}

// ---- general names

void qxGeneralName::set_text(const uint8_t* bytes, size_t length) {
    // A name with a NUL inside would compare by its shorter head; refuse it.
    if (std::memchr(bytes, 0, length)) {
        kind_ = kBad;
        return;
    }
    text_ = dup_text(std::string(reinterpret_cast<const char*>(bytes), length));
}

qxGeneralName::qxGeneralName(const qxASN_GeneralName& name) {
    switch (name.choiceId) {
    case qxASN_GeneralName::rfc822Name:
    case qxASN_GeneralName::dNSName:
    case qxASN_GeneralName::uniformResourceIdentifier:
        kind_ = name.choiceId;
        set_text(name.octets.data(), name.octets.length());
        break;
    case qxASN_GeneralName::directoryName:
        kind_ = kDirectory;
        dn_ = std::make_unique<qxDN>(name.name);
        break;
    case qxASN_GeneralName::iPAddress:
        if (name.octets.length() == 4) {
            kind_ = kIp;
            std::memcpy(ip_, name.octets.data(), 4);
        }
        break;
    default:
        break;
    }
}

qxGeneralName::qxGeneralName(int kind, const uint8_t* bytes, int32_t length) {
    if ((kind != kEmail && kind != kDns && kind != kUri) || (!bytes && length > 0) || length < 0) return;
    kind_ = kind;
    set_text(bytes ? bytes : reinterpret_cast<const uint8_t*>(""), static_cast<size_t>(length));
}

qxGeneralName::qxGeneralName(const qxASN_Name& name) : kind_(kDirectory), dn_(std::make_unique<qxDN>(name)) {}

qxGeneralName::qxGeneralName(const qxGeneralName& o) : kind_(o.kind_) {
    std::memcpy(ip_, o.ip_, 4);
    if (o.dn_) dn_ = std::make_unique<qxDN>(*o.dn_);
    if (o.text_) text_ = dup_text(o.text_);
}

qxGeneralName::~qxGeneralName() { std::free(text_); }

qxGeneralName* qxGeneralName::from_ip(const uint8_t address[4]) {
    auto* g = new qxGeneralName();
    g->kind_ = kIp;
    if (address) std::memcpy(g->ip_, address, 4);
    return g;
}

std::string qxGeneralName::text_form() const {
    switch (kind_) {
    case kEmail:
    case kDns:
    case kUri:
        return text_ ? text_ : "";
    case kDirectory: {
        const char* t = dn_ ? dn_->text() : nullptr;
        return t ? t : "";
    }
    case kIp: {
        char b[20];
        std::snprintf(b, sizeof b, "%d.%d.%d.%d", ip_[0], ip_[1], ip_[2], ip_[3]);
        return b;
    }
    default:
        return "";
    }
}

bool qxGeneralName::equals(const qxGeneralName& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case kEmail:
    case kDns:
    case kUri:
        return text_ && o.text_ && std::strcmp(text_, o.text_) == 0;
    case kDirectory:
        return dn_ && o.dn_ && dn_->equals(*o.dn_);
    case kIp:
        return std::memcmp(ip_, o.ip_, 4) == 0;
    default:
        return false;
    }
}

namespace {

const char* label_of(int kind) {
    switch (kind) {
    case qxGeneralName::kEmail: return "Email";
    case qxGeneralName::kDns: return "DNS";
    case qxGeneralName::kDirectory: return "DN";
    case qxGeneralName::kUri: return "URI";
    case qxGeneralName::kIp: return "IP";
    default: return nullptr;
    }
}

}  // namespace

void qxGeneralName::log(const char* indent) const {
    if (!qx_verbose) return;
    const char* label = label_of(kind_);
    if (!label)
        qx_debug_log(0, 0, "%sError in general name. type = %d", indent, kind_);
    else
        qx_debug_log(0, 0, "%s%s: %s", indent, label, text_form().c_str());
}

void qxGeneralName::print(FILE* out, int indentation) const {
    if (!out) out = stdout;
    const std::string tabs = qx_indent_tabs(indentation);
    const char* label = label_of(kind_);
    if (!label)
        std::fprintf(out, "%sError in general name. type = %d\n", tabs.c_str(), kind_);
    else
        std::fprintf(out, "%s%s: %s\n", tabs.c_str(), label, text_form().c_str());
}

qxGeneralNames::qxGeneralNames(const qxASN_GeneralNames& names) {
    if (names.items.empty()) return;
    capacity_ = static_cast<int>(names.items.size());
    names_ = static_cast<qxGeneralName**>(std::calloc(static_cast<size_t>(capacity_), sizeof(qxGeneralName*)));
    if (!names_) {
        capacity_ = 0;
        return;
    }
    for (const auto& n : names.items) names_[count_++] = new qxGeneralName(*n);
}

void qxGeneralNames::grow() {
    const int cap = capacity_ + 5;
    auto** p = static_cast<qxGeneralName**>(std::realloc(names_, static_cast<size_t>(cap) * sizeof(qxGeneralName*)));
    if (!p) return;
    names_ = p;
    capacity_ = cap;
}

void qxGeneralNames::add_owned(qxGeneralName* name) {
    if (!name) return;
    if (count_ == capacity_) grow();
    if (count_ == capacity_) {
        delete name;
        return;
    }
    names_[count_++] = name;
}

void qxGeneralNames::add(const qxGeneralName* name) {
    if (name) add_owned(new qxGeneralName(*name));
}

const qxGeneralName* qxGeneralNames::at(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    return names_[index];
}

bool qxGeneralNames::contains(const qxGeneralName& name) const {
    for (int i = 0; i < count_; ++i)
        if (names_[i]->equals(name)) return true;
    return false;
}

int qxGeneralNames::intersects(const qxGeneralNames& other) const {
    for (int i = 0; i < count_; ++i)
        if (other.contains(*names_[i])) return 1;
    return 0;
}

void qxGeneralNames::log(const char* title) const {
    if (!qx_verbose) return;
    if (title) qx_debug_log(0, 0, "%s:", title);
    for (int i = 0; i < count_; ++i) names_[i]->log();
}

void qxGeneralNames::print(FILE* out, const char* title, int indentation) const {
    if (!out) out = stdout;
    if (title) std::fprintf(out, "%s%s:\n", qx_indent_tabs(indentation).c_str(), title);
    for (int i = 0; i < count_; ++i) names_[i]->print(out, indentation);
}

void qxGeneralNames::clear() {
    for (int i = 0; i < count_; ++i) delete names_[i];
    std::free(names_);
    names_ = nullptr;
    count_ = capacity_ = 0;
}

void qxNames_text(qxDN* dn, const qxGeneralNames* names, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::string s;
    if (dn) {
        const char* t = dn->text();
        s += "DN: ";
        s += t ? t : "";
        s += ' ';
    }
    for (int i = 0; names && i < names->count(); ++i) {
        const qxGeneralName* g = names->at(i);
        if (g->kind() == qxGeneralName::kEmail)
            s += "Email: ";
        else if (g->kind() == qxGeneralName::kDns)
            s += "DNS: ";
        else if (g->kind() == qxGeneralName::kIp)
            s += "IP: ";
        s += g->text_form();
        s += ' ';
    }
    const size_t n = std::min(s.size(), size - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
}
