// The array of signed objects (certificates or revocation lists) in which
// chains and CRL sets travel. Each used slot holds one reference.
#pragma once

#include <cstdint>

class qxSigned;
class qxCert;
class qxCRL;

class qxCertList {
public:
    explicit qxCertList(int slots = 0);
    qxCertList(const qxCertList&) = delete;
    qxCertList& operator=(const qxCertList&) = delete;
    ~qxCertList() { free_all(); }

    // Replaces the contents with the used slots of other, in order and
    // without gaps, each with a new reference.
    void copy(const qxCertList& other);
    int count() const;
    // The index of the last used slot, -1 when none.
    int last_used() const;
    qxSigned* at(int index) const;
    // The certificate (or list) in a slot; null for an empty slot, an
    // object of the other kind or one that did not decode.
    qxCert* cert_at(int index) const;
    qxCRL* crl_at(int index) const;
    // Takes over the caller's reference and stores the object after the
    // last used slot; the slot count, or 0 for null.
    int add(qxSigned* object);
    void release(int index);
    void free_each();
    void free_all();
    int slots() const { return slots_; }

    void print(const char* title, int level) const;
    void print_crls(const char* title, int level) const;

private:
    qxSigned** slot_ = nullptr;
    int slots_ = 0;
};
