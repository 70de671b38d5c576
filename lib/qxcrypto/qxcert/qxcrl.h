// Revocation lists: issuer, this and next update, the revoked serial numbers
// with their revocation times and the issuing distribution point; and the
// split of a PKCS#7 bundle into certificates and lists.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/qxcrypto/qxcert/qxcert.h"

class qxCertList;

class qxCertExtIssuingDP : public qxCertExt {
public:
    explicit qxCertExtIssuingDP(int type) : type_(type) {}
    const char* name() const override { return "Issuing distribution points"; }
    void log() const override;
    void print(FILE* out, int indentation) const override;
    // 0 all certificates, 1 only CA certificates, 2 only user certificates.
    int type() const { return type_; }
    qxGeneralNames& names() { return names_; }
    const qxGeneralNames& names() const { return names_; }

private:
    int type_;
    qxGeneralNames names_;
};

qxCertExt* qxParseIssuingDP(const qxASN_Extension& ext, int* handled);

class qxCRL : public qxSigned {
public:
    qxCRL(const uint8_t* bytes, int32_t length);
    ~qxCRL() override;

    // The revocation time of a serial, or null when it is not revoked.
    const int64_t* revoked_at(const AsnInt& serial) const;
    int idp_type() const;
    // The distribution-point names of the list, or null.
    const qxGeneralNames* idp_names() const;
    // 1 when the list covers the certificate (of the given CA flag): the
    // kind of certificates, the issuer and the distribution points agree.
    int DistPointMatches(const qxCert* cert, int is_ca) const;

    void log(int level) const;
    void print(FILE* out, int level, int indentation) const;

    qxDN* issuer() const { return issuer_.get(); }
    int64_t this_update() const { return this_update_; }
    int64_t next_update() const { return next_update_; }  // -1 without one
    size_t revoked_count() const { return revoked_ ? revoked_->size() : 0; }
    const qxCertExtEntry* extensions() const { return exts_.get(); }

private:
    void build();
    const qxCertExtIssuingDP* idp() const;

    std::unique_ptr<qxDN> issuer_;
    int64_t this_update_ = -1;
    int64_t next_update_ = -1;
    // Serial key (see serial_key in the source) to revocation time.
    std::unique_ptr<std::unordered_map<std::string, int64_t>> revoked_;
    std::vector<const std::string*> order_;  // the table's keys in list order
    std::unique_ptr<qxCertExtEntry> exts_;
};

// Prints the list the bytes hold at level 3 (standard output without a file).
void qxCRL_print_buf(FILE* out, const uint8_t* bytes, int32_t length, int indentation);

// Appends the certificates and lists of a bundle (CMS SignedData or the
// certificate sequence) to the lists given; 0, or -1 when the bytes are no
// such bundle. Objects that do not decode are added with their valid flag 0.
int qxPKCS72CertCRL(const uint8_t* bytes, int32_t length, qxCertList* certs, qxCertList* crls);
