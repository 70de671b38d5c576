// Signed objects (a reference-counted private copy of a DER signed
// structure) and certificates: version, serial, issuer and subject, the
// validity in seconds, the RSA public key and the parsed extensions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>

#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcerttypes.h"

class RsaKey;

// An identifier from its arcs.
AsnOid qxOid(std::initializer_list<long> arcs);

class qxSigned {
public:
    qxSigned(const uint8_t* bytes, int32_t length);
    qxSigned(const qxSigned&) = delete;
    qxSigned& operator=(const qxSigned&) = delete;
    virtual ~qxSigned();

    // Decodes the DER into value; -1 (and "Error Decoding") on failure.
    int decode(AsnBase& value);
    // 0 when the signature verifies with key, else the check's code.
    int verify(RsaKey* key) const;
    void set_unhandled_ext(const AsnOid* oid);
    void fail(const char* error);

    int valid() const { return valid_; }
    const char* error() const { return error_.c_str(); }
    const AsnOid* unhandled_ext() const { return unhandled_.get(); }
    const uint8_t* der() const { return der_; }
    int32_t der_length() const { return length_; }
    int32_t refcount() const { return refcount_; }

private:
    friend qxSigned* qxSigned_retain(qxSigned*);
    friend void qxFreeSigned(qxSigned*);
    uint8_t* der_ = nullptr;
    int32_t length_ = 0;
    int32_t valid_ = 1;
    CertString error_;
    std::unique_ptr<AsnOid> unhandled_;
    int32_t refcount_ = 1;
};

qxSigned* qxSigned_retain(qxSigned* object);
// Gives one reference back; the last one destroys the object.
void qxFreeSigned(qxSigned* object);

// A parsed extension.
class qxCertExt {
public:
    virtual ~qxCertExt() = default;
    virtual const char* name() const = 0;
    virtual void log() const = 0;
    virtual void print(FILE* out, int indentation) const = 0;
};

class qxCertExtBasicConstraints : public qxCertExt {
public:
    qxCertExtBasicConstraints(bool ca, int32_t path_len) : ca_(ca), path_len_(path_len) {}
    const char* name() const override { return "Basic Constraint"; }
    void log() const override;
    void print(FILE* out, int indentation) const override;
    bool ca() const { return ca_; }
    int32_t path_len() const { return path_len_; }  // -1 when absent

private:
    bool ca_;
    int32_t path_len_;
};

class qxCertExtKeyUsage : public qxCertExt {
public:
    explicit qxCertExtKeyUsage(const qxASN_KeyUsage& bits) : bits_(bits) {}
    const char* name() const override { return "Key Usage"; }
    void log() const override;
    void print(FILE* out, int indentation) const override;
    bool has(int bit) const { return bits_.has(bit); }

private:
    qxASN_KeyUsage bits_;
};

class qxCertExtGeneralNames : public qxCertExt {
public:
    explicit qxCertExtGeneralNames(const char* title) : title_(title) {}
    const char* name() const override { return title_; }
    void log() const override { names_.log(nullptr); }
    void print(FILE* out, int indentation) const override { names_.print(out, nullptr, indentation); }
    qxGeneralNames& names() { return names_; }
    const qxGeneralNames& names() const { return names_; }

private:
    const char* title_;
    qxGeneralNames names_;
};

// An extension parser: the parsed value or null; *handled is 1 when it
// understood all it needs.
using qxCertExtParser = qxCertExt* (*)(const qxASN_Extension& ext, int* handled);
// The table marker of an extension known and accepted without parsing.
qxCertExt* qxParseNoParse(const qxASN_Extension& ext, int* handled);
qxCertExt* handleCRLDistributionPoints(const qxASN_Extension& ext, int* handled);

struct qxCertExtRow {
    const AsnOid* oid;
    qxCertExtParser parser;
};

struct qxCertExtEntry {
    int critical;
    AsnOid oid;
    std::unique_ptr<qxCertExt> ext;
    std::unique_ptr<qxCertExtEntry> next;
};

// Parses the extensions through the table, putting results at the front
// of *list; the identifier of the first critical extension that was not
// handled (or of a repeated one), or null.
const AsnOid* qxCertExt_walk(const qxASN_Extensions& exts, const qxCertExtRow* table, int rows,
                             std::unique_ptr<qxCertExtEntry>* list);

// The "Extensions:" block of the log and of the print.
void qxCertExt_log_list(const qxCertExtEntry* list);
void qxCertExt_print_list(FILE* out, const qxCertExtEntry* list, int indentation);

class qxCert : public qxSigned {
public:
    qxCert(const uint8_t* bytes, int32_t length);
    ~qxCert() override;

    const qxCertExtBasicConstraints* basic_constraints() const;
    const qxCertExtKeyUsage* key_usage() const;
    bool key_usage_critical() const;
    const qxGeneralNames* subject_alt_names() const;
    const qxGeneralNames* crl_dist_points() const;
    int ext_critical(const AsnOid& oid) const;
    const qxCertExt* ext(const AsnOid& oid) const;

    void log(int level) const;
    void print(FILE* out, int level, int indentation) const;

    int32_t version() const { return version_; }
    const AsnInt& serial() const { return serial_; }
    qxDN* issuer() const { return issuer_.get(); }
    qxDN* subject() const { return subject_.get(); }
    int64_t not_before() const { return not_before_; }
    int64_t not_after() const { return not_after_; }
    RsaKey* key() const { return key_.get(); }
    const qxCertExtEntry* extensions() const { return exts_.get(); }

private:
    void build();
    const qxCertExtEntry* find(const AsnOid& oid) const;

    std::unique_ptr<RsaKey> key_;
    int32_t version_ = 1;
    AsnInt serial_;
    std::unique_ptr<qxDN> issuer_;
    std::unique_ptr<qxDN> subject_;
    int64_t not_before_ = -1;
    int64_t not_after_ = -1;
    std::unique_ptr<qxCertExtEntry> exts_;
};

// Null for no bytes, a length of 0 or less, or an invalid certificate.
qxCert* qxCert_from_der(const uint8_t* bytes, int32_t length);
void qxFreeSigned_c(qxCert* cert);
qxDN* qxCert_subject_dn(qxCert* cert);
qxDN* qxCert_issuer_dn(qxCert* cert);
void qxCert_print_buf(FILE* out, const uint8_t* bytes, int32_t length, int indentation);
void qxCert_Herror_buf(const uint8_t* bytes, int32_t length);
