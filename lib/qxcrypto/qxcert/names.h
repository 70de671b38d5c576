// Distinguished names with their text form, DER form and equality, and the
// general names (e-mail, DNS name, directory name, URI, IPv4 address) that
// identify peers and locate revocation lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lib/qxcrypto/qxcert/qxasnext.h"

class qxDN {
public:
    qxDN() = default;
    // A deep copy of a decoded Name.
    explicit qxDN(const qxASN_Name& name);
    qxDN(const qxDN& o);
    qxDN& operator=(const qxDN&) = delete;
    ~qxDN();

    // Both leave the sequence null on failure.
    void from_der(const uint8_t* bytes, int32_t length);
    void from_text(const char* text);

    // The text form (kept), or null when the DN is invalid or a value has
    // no text form.
    const char* text();
    // The text with the RDNs last to first, as LDAP names an entry (RFC
    // 4514); empty when text() would be null.
    std::string ldap_text() const;
    // The DER (kept); 0, or -1 when the DN is invalid or does not encode.
    int der(const uint8_t** bytes, int32_t* length);
    int equals(const qxDN& other) const;

    const qxASN_RDNSequence* rdns() const { return seq_.get(); }

private:
    std::unique_ptr<qxASN_RDNSequence> seq_;
    char* text_ = nullptr;
    std::vector<uint8_t> der_;
    bool der_made_ = false;
};

// Null for null bytes, a length of 0 or less, or bytes that do not decode.
qxDN* qxDN_DER_Decode(const uint8_t* bytes, int32_t length);
void qxDN_free(qxDN* dn);
const char* qxDN_text(qxDN* dn);
// 1 when both texts parse and name the same entity; 0 otherwise.
int qxDN_equal_text(const char* a, const char* b);
// The dotted identifier text (digits and dots, at most 11 arcs) as an
// identifier; 0, or -1 on a parse error.
int qxNUM2OID(const char* text, AsnOid* out);

class qxGeneralName {
public:
    enum { kEmail = 1, kDns = 2, kDirectory = 4, kUri = 6, kIp = 7, kBad = -1 };

    explicit qxGeneralName(const qxASN_GeneralName& name);
    // Kinds 1, 2 and 6 only; another kind, or bytes holding a NUL, give -1.
    qxGeneralName(int kind, const uint8_t* bytes, int32_t length);
    explicit qxGeneralName(const qxASN_Name& name);
    qxGeneralName(const qxGeneralName& o);
    qxGeneralName& operator=(const qxGeneralName&) = delete;
    ~qxGeneralName();

    // Four octets in network order.
    static qxGeneralName* from_ip(const uint8_t address[4]);

    int kind() const { return kind_; }
    const qxDN* dn() const { return dn_.get(); }
    const uint8_t* ip() const { return ip_; }
    // The text (kinds 1, 2, 6), the DN text (4), the dotted address (7),
    // else empty.
    std::string text_form() const;
    bool equals(const qxGeneralName& o) const;
    void log(const char* indent = "") const;
    void print(FILE* out, int indentation) const;

private:
    qxGeneralName() = default;
    void set_text(const uint8_t* bytes, size_t length);

    int32_t kind_ = kBad;
    std::unique_ptr<qxDN> dn_;
    uint8_t ip_[4] = {0, 0, 0, 0};
    char* text_ = nullptr;
};

class qxGeneralNames {
public:
    qxGeneralNames() = default;
    explicit qxGeneralNames(const qxASN_GeneralNames& names);
    qxGeneralNames(const qxGeneralNames&) = delete;
    qxGeneralNames& operator=(const qxGeneralNames&) = delete;
    ~qxGeneralNames() { clear(); }

    // Appends a copy; null is ignored.
    void add(const qxGeneralName* name);
    // Takes the name itself.
    void add_owned(qxGeneralName* name);
    const qxGeneralName* at(int index) const;
    int count() const { return count_; }
    int capacity() const { return capacity_; }
    bool contains(const qxGeneralName& name) const;
    int intersects(const qxGeneralNames& other) const;
    void log(const char* title) const;
    void print(FILE* out, const char* title, int indentation) const;
    void clear();

private:
    void grow();
    qxGeneralName** names_ = nullptr;
    int count_ = 0;
    int capacity_ = 0;
};

// "DN: <text> " then "<prefix><text> " a general name, cut to size - 1.
void qxNames_text(qxDN* dn, const qxGeneralNames* names, char* buffer, size_t size);

// Tab characters for an indentation (at most 79).
std::string qx_indent_tabs(int indentation);
