#include "lib/qxcrypto/qxcert/qxasnpkcs12.h"

#include <cstring>

#include "lib/qxcrypto/qxcert/qxasnvalue.h"

namespace {

constexpr AsnSeqErrors seq_errors(int k) { return {-480 - 4 * k, -481 - 4 * k, -482 - 4 * k}; }

}  // namespace

QX_ASN_OID(qxASN_id_data, 1, 2, 840, 113549, 1, 7, 1)
QX_ASN_OID(qxASN_id_encryptedData, 1, 2, 840, 113549, 1, 7, 6)
QX_ASN_OID(qxASN_keyBag, 1, 2, 840, 113549, 1, 12, 10, 1, 1)
QX_ASN_OID(qxASN_pkcs8ShroudedKeyBag, 1, 2, 840, 113549, 1, 12, 10, 1, 2)
QX_ASN_OID(qxASN_certBag, 1, 2, 840, 113549, 1, 12, 10, 1, 3)
QX_ASN_OID(qxASN_localKeyId, 1, 2, 840, 113549, 1, 9, 21)
QX_ASN_OID(qxASN_pbes2, 1, 2, 840, 113549, 1, 5, 13)
QX_ASN_OID(qxASN_pbkdf2, 1, 2, 840, 113549, 1, 5, 12)

#define QX_SEQ_ERRORS(Name, k) QX_ASN_SEQ_ERRORS(Name, seq_errors(k))

QX_SEQ_ERRORS(qxASN_ContentInfo, 0)
QX_SEQ_ERRORS(qxASN_MacData, 1)
QX_SEQ_ERRORS(qxASN_PFX, 2)
QX_SEQ_ERRORS(qxASN_EncryptedContentInfo, 3)
QX_SEQ_ERRORS(qxASN_EncryptedData, 4)
QX_SEQ_ERRORS(qxASN_PKCS12Attribute, 5)
QX_SEQ_ERRORS(qxASN_SafeBag, 6)
QX_SEQ_ERRORS(qxASN_CertBag, 7)
QX_SEQ_ERRORS(qxASN_PKCS12PbeParams, 8)
// After the lists' numbers.
QX_ASN_SEQ_ERRORS(qxASN_PBES2Params, {-530, -531, -532})
QX_ASN_SEQ_ERRORS(qxASN_PBKDF2Params, {-534, -535, -536})

// Lists: identifier and element numbers from -520 down.
QX_ASN_LIST_ERRORS(qxASN_AuthenticatedSafe, -520, -521)
QX_ASN_LIST_ERRORS(qxASN_PKCS12AttrValues, -522, -523)
QX_ASN_LIST_ERRORS(qxASN_PKCS12Attributes, -524, -525)
QX_ASN_LIST_ERRORS(qxASN_SafeContents, -526, -527)

void asn_pkcs12_bindings(void (*enter)(const AsnOid& oid, int id, std::unique_ptr<AsnBase> prototype)) {
    enter(qxASN_id_encryptedData(), qxASN_BIND_PKCS7_ENCRYPTED_DATA, std::make_unique<qxASN_EncryptedData>());
    enter(qxASN_keyBag(), qxASN_BIND_PKCS12_KEY_BAG, std::make_unique<qxASN_PrivateKeyInfo>());
    enter(qxASN_certBag(), qxASN_BIND_PKCS12_CERT_BAG, std::make_unique<qxASN_CertBag>());
}

const AsnOcts* qxASN_octets_of(const AsnAny& value, AsnOcts& scratch) {
    if (!value.value) return nullptr;
    const char* type = value.value->TypeName();
    // Only the plain type: a string type is another universal element.
    if (std::strcmp(type, "AsnOcts") == 0) return static_cast<const AsnOcts*>(value.value.get());
    if (std::strcmp(type, "AsnRawAny") != 0) return nullptr;
    const auto& raw = static_cast<const AsnRawAny&>(*value.value);
    if (!asn1_der_decode_value(scratch, raw.bytes.data(), raw.bytes.size())) return nullptr;
    return &scratch;
}
