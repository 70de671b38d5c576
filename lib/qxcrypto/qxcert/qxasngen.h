// The form of the qxASN_ types of the codec modules. A SEQUENCE lists its
// members once (Members), and that one list is walked to decode, encode,
// print and copy; SEQUENCE OF / SET OF and CHOICE are templates over their
// element and alternative types. Each type names its error numbers.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "lib/qxcrypto/qxcert/qxasn.h"

// An identifier from its arcs.
inline AsnOid asn_make_oid(std::initializer_list<long> arcs) {
    AsnOid o;
    o.Set(arcs);
    return o;
}

// A module's identifier: a function that gives one constant AsnOid.
#define QX_ASN_OID(name, ...)                                    \
    const AsnOid& name() {                                       \
        static const AsnOid oid = asn_make_oid({__VA_ARGS__});   \
        return oid;                                              \
    }

// Errors() of a SEQUENCE ({identifier, length, missing}) and of a list.
#define QX_ASN_SEQ_ERRORS(Name, ...)                      \
    const AsnSeqErrors& Name::Errors() const {            \
        static constexpr AsnSeqErrors e = __VA_ARGS__;    \
        return e;                                         \
    }
#define QX_ASN_LIST_ERRORS(Name, wrong, element)             \
    const AsnListErrors& Name::Errors() const {              \
        static constexpr AsnListErrors e = {wrong, element}; \
        return e;                                            \
    }

// One member of a SEQUENCE.
struct AsnMember {
    enum Tagging : uint8_t { kOwn, kImplicit, kExplicit };
    const char* name;
    AsnBase* value;
    Tagging tagging = kOwn;
    AsnTag tag = 0;           // the context identifier of a tagged member
    bool* present = nullptr;  // optional (or DEFAULT) members only
};

constexpr int kAsnMaxMembers = 16;

// Error numbers of a SEQUENCE: its outer identifier, its length, and the
// first member's "missing" number (the n-th member's is missing - n).
struct AsnSeqErrors {
    int wrong_tag;
    int length;
    int missing;
};

class AsnSequence : public AsnBase {
public:
    AsnSequence() = default;
    AsnSequence(const AsnSequence&) = default;
    AsnSequence& operator=(const AsnSequence&) = default;

    // The members in order; returns their number.
    virtual int Members(AsnMember* out) = 0;
    virtual const AsnSeqErrors& Errors() const = 0;
    // Called after member index was decoded (an open type's selection).
    virtual void AfterMember(int, AsnEnv&) {}

    void BDec(AsnDecBuf& b, AsnLen& counter, AsnEnv& env) override;
    void BDecContent(AsnDecBuf& b, AsnTag tag, AsnLen len, AsnLen& counter, AsnEnv& env) override;
    AsnLen BEnc(AsnEncBuf& b) const override;
    AsnLen BEncContent(AsnEncBuf& b) const override;
    void Print(std::ostream& os) const override;
    bool TagMatches(AsnTag t) const override { return t == OwnTag(); }
    AsnTag OwnTag() const override { return asn_tag(0x30); }

protected:
    int members(AsnMember* out) const { return const_cast<AsnSequence*>(this)->Members(out); }
};

// The class name, Clone and copy of a generated SEQUENCE (its members are
// values, so the class's own assignment copies them deeply).
#define QX_ASN_SEQUENCE(Name) QX_ASN_CLASS(Name)

// A generated SEQUENCE OF / SET OF.
#define QX_ASN_LIST(Name)                                                                    \
    const char* TypeName() const override { return #Name; }                                  \
    std::unique_ptr<AsnBase> Clone() const override { return std::make_unique<Name>(); }     \
    const AsnListErrors& Errors() const override;

// Decoding helpers shared by the list and choice forms.
struct AsnListErrors {
    int wrong_tag;
    int element;  // an element of the wrong type ("Unexpected Tag")
};

class AsnListBase : public AsnBase {
public:
    virtual const AsnListErrors& Errors() const = 0;
    virtual bool IsSet() const = 0;
    virtual size_t Count() const = 0;
    virtual const AsnBase& Element(size_t i) const = 0;
    virtual AsnBase& AppendNew() = 0;
    virtual bool ElementMatches(AsnTag t) const = 0;
    virtual void Clear() = 0;

    void BDec(AsnDecBuf& b, AsnLen& counter, AsnEnv& env) override;
    void BDecContent(AsnDecBuf& b, AsnTag tag, AsnLen len, AsnLen& counter, AsnEnv& env) override;
    AsnLen BEnc(AsnEncBuf& b) const override;
    AsnLen BEncContent(AsnEncBuf& b) const override;
    void Print(std::ostream& os) const override;
    bool TagMatches(AsnTag t) const override { return t == OwnTag(); }
    AsnTag OwnTag() const override { return asn_tag(IsSet() ? 0x31 : 0x30); }
};

// SEQUENCE OF T (set = false) or SET OF T (set = true), in decoding order;
// a SET OF is written sorted when the encode buffer asks for DER.
template <class T, bool set>
class AsnListOf : public AsnListBase {
public:
    AsnListOf() = default;
    AsnListOf(const AsnListOf& o) { *this = o; }
    AsnListOf& operator=(const AsnListOf& o) {
        if (this == &o) return *this;
        items.clear();
        for (const auto& e : o.items) {
            auto c = std::make_unique<T>();
            c->CopyFrom(*e);
            items.push_back(std::move(c));
        }
        return *this;
    }
    void CopyFrom(const AsnBase& other) override { *this = static_cast<const AsnListOf&>(other); }
    bool IsSet() const override { return set; }
    size_t Count() const override { return items.size(); }
    const AsnBase& Element(size_t i) const override { return *items[i]; }
    AsnBase& AppendNew() override { return *items.emplace_back(std::make_unique<T>()); }
    bool ElementMatches(AsnTag t) const override { return proto().TagMatches(t); }
    void Clear() override { items.clear(); }
    T& Append() { return static_cast<T&>(AppendNew()); }

    std::vector<std::unique_ptr<T>> items;

private:
    static const T& proto() {
        static const T p;
        return p;
    }
};

// One alternative of a CHOICE.
struct AsnAlternative {
    const char* name;
    const AsnBase* prototype;  // TagMatches and Clone
};

class AsnChoice : public AsnBase {
public:
    AsnChoice() = default;
    AsnChoice(const AsnChoice& o) { *this = o; }
    AsnChoice& operator=(const AsnChoice& o) {
        if (this == &o) return *this;
        choiceId = o.choiceId;
        value = o.value ? o.value->Copy() : nullptr;
        return *this;
    }
    void CopyFrom(const AsnBase& other) override { *this = static_cast<const AsnChoice&>(other); }
    std::unique_ptr<AsnBase> Clone() const override = 0;

    virtual int Alternatives(const AsnAlternative** out) const = 0;
    // The error number of an element that is none of the alternatives.
    virtual int UnexpectedTag() const = 0;

    void BDec(AsnDecBuf& b, AsnLen& counter, AsnEnv& env) override;
    void BDecContent(AsnDecBuf& b, AsnTag tag, AsnLen len, AsnLen& counter, AsnEnv& env) override;
    AsnLen BEnc(AsnEncBuf& b) const override { return value ? value->BEnc(b) : 0; }
    AsnLen BEncContent(AsnEncBuf& b) const override { return value ? value->BEncContent(b) : 0; }
    void Print(std::ostream& os) const override;
    bool TagMatches(AsnTag t) const override;
    AsnTag OwnTag() const override { return value ? value->OwnTag() : 0; }

    // Makes alternative id the value (a new, empty one) and returns it.
    AsnBase* Select(int id);

    int choiceId = -1;
    std::unique_ptr<AsnBase> value;
};
