#include "win32/QXenc/qxenc_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <mutex>

#include "platform/ui/dialog.h"
#include "win32/QXenc/qxenc_report.h"

namespace {

std::string bio_text(const std::function<void(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return "";
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

std::string name_text(const X509_NAME* name) {
    // The form openssl x509 prints: "CN = alice, O = acme".
    constexpr unsigned long kFlags = (XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
    return bio_text([&](BIO* b) { X509_NAME_print_ex(b, name, 0, kFlags); });
}

std::string time_text(const ASN1_TIME* t) {
    return bio_text([&](BIO* b) { ASN1_TIME_print(b, t); });
}

// The key's algorithm as the certificate names it.
std::string algorithm_text(X509* cert) {
    const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    ASN1_OBJECT* oid = nullptr;
    if (!key || !X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, key) || !oid) return "";
    const int nid = OBJ_obj2nid(oid);
    if (nid != NID_undef) return OBJ_nid2ln(nid);
    char dotted[128] = "";
    OBJ_obj2txt(dotted, sizeof dotted, oid, 1);
    return dotted;
}

}  // namespace

int qxenc_cert_fields(const uint8_t* der, size_t length, QxencCertFields* out) {
    if (!der || !out || length == 0 || length > 1u << 20) return -1;
    const unsigned char* p = der;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(length)), X509_free);
    if (!cert) return -1;
    QxencCertFields f;
    f.algorithm = algorithm_text(cert.get()).substr(0, 128);
    f.dn = name_text(X509_get_subject_name(cert.get()));
    f.issued_by = name_text(X509_get_issuer_name(cert.get()));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
    if (bn) {
        char* hex = BN_bn2hex(bn.get());
        if (hex) {
            f.serial = hex;
            OPENSSL_free(hex);
        }
        // openssl writes whole bytes: an odd digit count gets its 0.
        if (f.serial.size() % 2 == 1) f.serial = "0" + f.serial;
    }
    f.valid_from = time_text(X509_get0_notBefore(cert.get())).substr(0, 128);
    f.expires_on = time_text(X509_get0_notAfter(cert.get())).substr(0, 128);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(der, length, md, &md_len, EVP_md5(), nullptr) == 1) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned i = 0; i < md_len; ++i) {
            if (i) f.fingerprint += ':';
            f.fingerprint += kHex[md[i] >> 4];
            f.fingerprint += kHex[md[i] & 15];
        }
    }
    *out = std::move(f);
    return 0;
}

namespace {

struct Viewer {
    QxencCertFields user, ca;
};

void fill(HWND dlg, const QxencCertFields& f) {
    SetDlgItemText(dlg, QXENC_CERT_ALGORITHM, f.algorithm.c_str());
    SetDlgItemText(dlg, QXENC_CERT_DN, f.dn.c_str());
    SetDlgItemText(dlg, QXENC_CERT_ISSUER, f.issued_by.c_str());
    SetDlgItemText(dlg, QXENC_CERT_SERIAL, f.serial.c_str());
    SetDlgItemText(dlg, QXENC_CERT_FROM, f.valid_from.c_str());
    SetDlgItemText(dlg, QXENC_CERT_EXPIRES, f.expires_on.c_str());
    SetDlgItemText(dlg, QXENC_CERT_FINGERPRINT, f.fingerprint.c_str());
}

LRESULT viewer_proc(HWND dlg, UINT msg, WPARAM wParam, LPARAM, void* data) {
    auto* v = static_cast<Viewer*>(data);
    if (msg == WM_INITDIALOG) {
        HWND tabs = GetDlgItem(dlg, QXENC_CERT_TABS);
        qx_item_add(tabs, "User's Certificate", 0);
        qx_item_add(tabs, "CA's Certificate", 1);
        qx_item_set_sel(tabs, 0);
        fill(dlg, v->user);
        return 1;
    }
    if (msg == WM_NOTIFY && wParam == QXENC_CERT_TABS) {
        fill(dlg, qx_item_sel(GetDlgItem(dlg, QXENC_CERT_TABS)) == 1 ? v->ca : v->user);
        return 1;
    }
    return 0;
}

}  // namespace

void qxenc_certificate_dialog_template() {
    static std::once_flag once;
    std::call_once(once, [] {
        QxDialogTemplate t;
        t.id = QXENC_IDD_CERTIFICATE;
        t.title = "Certificate";
        t.w = 300;
        t.h = 190;
        constexpr UINT ro = QX_ES_READONLY;
        t.controls = {{QXENC_CERT_TABS, QX_CTL_TAB, "", 4, 4, 292, 160, 0, 0}};
        const char* const labels[] = {"Algorithm:", "DN:", "Issued By:", "Serial Number:", "Valid from:",
                                      "Expires on:", "Fingerprint:"};
        const int ids[] = {QXENC_CERT_ALGORITHM, QXENC_CERT_DN, QXENC_CERT_ISSUER, QXENC_CERT_SERIAL,
                           QXENC_CERT_FROM, QXENC_CERT_EXPIRES, QXENC_CERT_FINGERPRINT};
        for (int i = 0; i < 7; ++i) {
            t.controls.push_back({1090 + i, QX_CTL_STATIC, labels[i], 12, 24 + 18 * i, 60, 10, 0, 0});
            t.controls.push_back({ids[i], QX_CTL_EDIT, "", 76, 22 + 18 * i, 212, 12, ro, 0});
        }
        t.controls.push_back({IDOK, QX_CTL_BUTTON, "OK", 125, 170, 50, 14, QX_WS_TABSTOP | QX_BS_DEFAULT, 0});
        qx_ui_add_dialog_template(t);
    });
}

int qxenc_certificate_dialog(HWND parent, const std::vector<uint8_t>& user_cert, const std::vector<uint8_t>& ca_cert) {
    Viewer v;
    if (qxenc_cert_fields(user_cert.data(), user_cert.size(), &v.user) != 0 ||
        qxenc_cert_fields(ca_cert.data(), ca_cert.size(), &v.ca) != 0) {
        show_message_text("Cannot read certificate", MB_OK | MB_ICONERROR, 0);
        return -1;
    }
    qxenc_certificate_dialog_template();
    return static_cast<int>(qxenc_do_modal(QXENC_IDD_CERTIFICATE, parent, viewer_proc, &v));
}
