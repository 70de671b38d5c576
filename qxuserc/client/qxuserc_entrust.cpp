/*
 * Wraps the Entrust toolkit for the client: reference-counted login contexts, certificate loading
 * and validation, signing, and the creation and listing of profiles. A login makes a context that
 * holds the toolkit handle; the other calls borrow that handle, and the last release logs it out.
 * The reference counts are guarded by a process lock, so qxuserc_entrust_start must have run
 * before contexts are shared or released. It also installs the adapters through which the
 * certificate library reaches these functions. Toolkit buffers and loaded certificates are held in
 * scope objects, so early returns release them too.
 */
#include "qxuserc/client/qxuserc_entrust.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxcrypto/qxcert/qxcert_toolkit.h"
#include "lib/qxu/qxprint.h"
#include "platform/win/osinfo.h"
#include "qxuserc/client/qxuserc_db.h"
#include "qxuserc/client/qxuserc_lock.h"

namespace {

constexpr int kLockWaitMs = 10000;
// Thirty days in seconds (30 * 86400), the span before an expiry in which a warning is given.
constexpr int64_t kMonth = 2592000;
constexpr int64_t kDay = 86400;
constexpr const char* kValidate = "kvEntValidateCertExtendedError";

// One lock for all contexts. It protects their reference counts only; toolkit calls are made
// without it.
QxProcessLock g_lock({"kvEntLockCreate: Failed to create Entrust lock %d", "kvEntDestroylock: Entrust lock not initialized.",
                      "kvEntLock: Cntx lock not initialized.", "kvEntLock: time out on lock",
                      "kvEntUnLock: Cntx lock not initialized.", "kvEntUnLock: Cntx unbalanced lock."});

// Statuses are 16 bits; failures read negative.
int signed_status(IKMPStatus s) { return static_cast<int16_t>(s); }

// A buffer the toolkit fills, released on every path.
struct ToolkitBuffer {
    IKMPBinaryData b;
    ToolkitBuffer() { IKMPAllocateBuffer(&b); }
    ~ToolkitBuffer() { IKMPReleaseBuffer(&b); }
    ToolkitBuffer(const ToolkitBuffer&) = delete;
    ToolkitBuffer& operator=(const ToolkitBuffer&) = delete;
};

// Wraps the caller's bytes without copying them, so they must outlive the toolkit call. A negative
// length is taken as 0.
IKMPBinaryData given(const uint8_t* bytes, int length) {
    IKMPBinaryData d;
    d.length = length > 0 ? static_cast<uint32_t>(length) : 0;
    d.data = const_cast<uint8_t*>(bytes);  // the toolkit only reads it
    return d;
}

// A certificate loaded into the login, removed on every path.
struct LoadedCert {
    IKMPHandle handle;
    IKMPCertRef ref = 0;
    IKMPStatus status;
    // The outcome is kept in status, which the user of the object has to test before using ref.
    // The destructor tests it as well, so a certificate that was not loaded is not removed.
    LoadedCert(IKMPHandle h, const uint8_t* cert, int length) : handle(h) {
        const IKMPBinaryData d = given(cert, length);
        status = IKMPLoadCertificate(handle, &d, 0, &ref);
    }
    ~LoadedCert() {
        if (status == IKMP_OK) IKMPRemoveCertificate(handle, ref);
    }
    LoadedCert(const LoadedCert&) = delete;
    LoadedCert& operator=(const LoadedCert&) = delete;
};

IKMPHandle handle_of(const kvEntCntx* context) { return context ? context->handle : nullptr; }

// Copies text when it is shorter than the buffer.
void put_text(char* buffer, int size, const char* text) {
    // Text that does not fit is left out whole rather than cut, and the buffer keeps what it had.
    // A size of 10 takes at most 9 characters, since the terminator needs the last byte.
    if (buffer && size > 0 && std::strlen(text) < static_cast<size_t>(size)) std::strcpy(buffer, text);
}

// Allocated with malloc because some results are handed to callers as plain pointers, to be
// released with free. Null when memory runs out.
char* copy_of(const char* text) {
    const size_t n = std::strlen(text) + 1;
    char* out = static_cast<char*>(std::malloc(n));
    if (out) std::memcpy(out, text, n);
    return out;
}

// Bytes into the caller's room; false (nothing written) when they do not fit.
bool fits(const IKMPBinaryData& b, const int* room) { return room && *room >= 0 && b.length <= static_cast<uint32_t>(*room); }
void put_bytes(const IKMPBinaryData& b, uint8_t* out, int* length) {
    // A zero length skips the copy, as the data pointer may then be null.
    if (b.length) std::memcpy(out, b.data, b.length);
    *length = static_cast<int>(b.length);
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// The subject's text of a certificate as our certificate library reads it;
// null (and the reason logged) when it cannot be had. The certificate
// object goes back to the library before the return.
std::unique_ptr<char, decltype(&std::free)> subject_text(const char* who, const uint8_t* cert, int length) {
    std::unique_ptr<char, decltype(&std::free)> out(nullptr, &std::free);
    qxCert* c = qxCert_from_der(cert, length);
    if (!c) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: Could not decode cert", who);
        return out;
    }
    qxDN* dn = qxCert_subject_dn(c);
    const char* text = dn ? qxDN_text(dn) : nullptr;
    if (!dn) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: Could not get DN", who);
    } else if (!text) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: Could not get DN string", who);
    } else {
        // The text is copied before the certificate object is freed below, so the result does not
        // depend on that object.
        out.reset(copy_of(text));
    }
    qxFreeSigned_c(c);
    return out;
}

}  // namespace

// ---- the lock

int kvEntLockCreateWait(int wait_ms) { return g_lock.create(wait_ms); }
int kvEntLockCreate() { return kvEntLockCreateWait(kLockWaitMs); }
int kvEntDestroylock() { return g_lock.destroy(); }
int kvEntLock() { return g_lock.lock(); }
int kvEntUnLock() { return g_lock.unlock(); }

// ---- the certificate library's road

namespace {

// This and the next three functions give the context its type back, as the certificate library
// passes it as a plain pointer.
int add_crl(void* context, const uint8_t* der, int length) {
    return kvEntAddCRL(static_cast<kvEntCntx*>(context), der, length);
}
int get_ca_cert(void* context, uint8_t* buffer, int* length) {
    return kvEntGetCACert(static_cast<kvEntCntx*>(context), buffer, length);
}
int load_certificate(void* context, const uint8_t* der, int length, char* dn, int* dn_size) {
    return kvEntLoadCertificate(static_cast<kvEntCntx*>(context), der, length, dn, dn_size);
}

int get_dn(void* context, const uint8_t* der, int length, char** dn) {
    return kvGetDN(static_cast<kvEntCntx*>(context), der, length, dn);
}

constexpr qxCertToolkit kCertToolkit = {add_crl, get_ca_cert, load_certificate, get_dn};

}  // namespace

// The lock comes first, so the library cannot reach the toolkit functions before it exists;
// qxuserc_entrust_stop takes the two away in the opposite order.
int qxuserc_entrust_start() {
    if (kvEntLockCreate() != 0) return -1;
    qxCert_set_toolkit(&kCertToolkit);
    return 0;
}

int qxuserc_entrust_stop() {
    qxCert_set_toolkit(nullptr);
    return kvEntDestroylock();
}

// ---- contexts

int kvEntLogin(const char* profile, const char* password, const char* ini, kvEntCntx** context, char* msg,
               int size) {
    // Emptied first, so the caller can tell by a non-empty text that there is something to show.
    // That can happen with a result of 0 too, as for a certificate that expires soon.
    if (msg && size > 0) msg[0] = '\0';
    if (!context) return -1;
    *context = new (std::nothrow) kvEntCntx;
    if (!*context) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: cannot malloc Cntx");
        return -1;
    }
    // Only the variable's presence counts; an empty value turns the directory on as well.
    const int use_directory = std::getenv("QXENC_USE_LDAP") ? 1 : 0;
    if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: IKMPLogin profile=%s ini=%s", text_or_empty(profile), text_or_empty(ini));
    IKMPHandle handle = nullptr;
    const IKMPStatus login = IKMPLogin(&handle, profile, password, ini, 0, 1000, use_directory);
    if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: IKMPLogin return code %d", signed_status(login));
    // A warning from the toolkit does not stop the login: the handle is valid, the checks go on,
    // and the warning's status becomes the result unless a later check fails. On a real error the
    // context stays allocated without a login, and the caller still has to release it.
    if (login != IKMP_OK && !IKMPQueryLogWarning(login)) {
        put_text(msg, size, IKMPGetErrString(login));
        return signed_status(login);
    }
    // Not shared yet: no lock needed for the first reference.
    (*context)->refs = 1;
    (*context)->handle = handle;

    int result = IKMPQueryLogWarning(login) ? signed_status(login) : 0;
    ToolkitBuffer own;
    IKMPStatus st = IKMPGetMyVerifyCertificate(handle, 0, &own.b, nullptr, 0);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: no own certificate. Error %d", signed_status(st));
        return -1;
    }
    // Declared after the buffer it was loaded from, so it is destroyed first: the certificate
    // leaves the login before its bytes are released.
    LoadedCert cert(handle, own.b.data, static_cast<int>(own.b.length));
    int64_t not_before = 0, not_after = 0;
    if (cert.status != IKMP_OK ||
        (st = IKMPGetCertValidity(handle, cert.ref, &not_before, &not_after)) != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: own certificate unreadable");
        return -1;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const char* text = nullptr;
    // The tests run from mild to severe and a later one replaces the text. An end 10 days ahead
    // gives only the warning; an end one second ago matches this test and the last one, so the
    // text is the expiry and the result is -1.
    if (not_after < now + kMonth) text = "Certificate will expire in less than one month";
    // A start up to one day ahead is accepted, which tolerates a local clock that runs somewhat
    // behind the issuer's.
    if (not_before > now + kDay) {
        text = "Certificate is not yet valid";
        result = -1;
    }
    if (not_after < now) {
        text = "Certificate has expired";
        result = -1;
    }
    // Reads text by reference, so the same function reports the certificate here and the signing
    // key further down.
    auto report = [&] {
        if (!text) return;
        if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: %s", text);
        put_text(msg, size, text);
    };
    report();
    if (result == -1) return -1;

    if (qxuserc_db_get_bool_option("check_private_key_usage", 0)) {
        int64_t end = 0;
        st = IKMPGetCertPrivateKeyEndValidity(handle, cert.ref, &end);
        if (st != IKMP_OK) {
            // The key's period cannot be read: not taken as good.
            if (qx_verbose) qx_debug_log(0, 0, "kvEntLogin: signing key period unreadable. Error %d", signed_status(st));
            return -1;
        }
        // Cleared so that a certificate warning already reported is not reported again as the
        // key's.
        text = nullptr;
        if (end < now + kMonth) text = "Signing key will expire in less than one month";
        if (end < now) {
            text = "Signing key has expired";
            result = -1;
        }
        report();
    }
    return result;
}

// Takes a further reference for another holder, to be paired with kvEntReleaseContext. On -1 no
// reference was added, so the caller must not release one.
int kvEntAddRefContext(kvEntCntx* context) {
    if (!context || kvEntLock() != 0) return -1;
    ++context->refs;
    kvEntUnLock();
    return 0;
}

int kvEntReleaseContext(kvEntCntx** context) {
    if (!context || !*context) return 0;
    kvEntCntx* c = *context;
    *context = nullptr;
    // The caller's pointer is already null by now, so it cannot release twice. Without the lock
    // the count is left alone: the context then stays in memory, which is preferred to freeing it
    // under another holder.
    if (kvEntLock() != 0) {
        qx_error_log(0, 0, "kvEntReleaseContext: reference kept, the lock could not be had");
        return -1;
    }
    const bool last = --c->refs <= 0;
    kvEntUnLock();
    // Whoever takes the count to zero is the only holder left, so the logout and the delete need
    // no lock.
    if (!last) return 0;
    // A context whose login failed has nothing to log out.
    if (c->handle) IKMPLogout(&c->handle);
    delete c;
    return 0;
}

int kvEntGetUserName(kvEntCntx* context, char* buffer, int size) {
    char name[IKMP_TEXT_MAX], rest[IKMP_TEXT_MAX];
    const IKMPStatus st = IKMPGetUserBasicInfo(handle_of(context), name, rest);
    if (st != IKMP_OK) return signed_status(st);
    // A name "user one" with the rest "o=example" gives "cn=user one, o=example". That is 22
    // characters, so the buffer must have at least 23 bytes.
    const std::string text = std::string("cn=") + name + ", " + rest;
    if (!buffer || size <= 0 || text.size() >= static_cast<size_t>(size)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetUserName: name is too long");
        return -1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// On success the caller owns the returned string and releases it with free; on failure it is null.
void kvEntGetProfileName(kvEntCntx* context, char** name) {
    if (!name) return;
    *name = nullptr;
    char path[4096];
    const IKMPStatus st = IKMPGetEPFName(handle_of(context), path, sizeof path);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "\nError getting profile name. %s.", IKMPGetErrString(st));
        return;
    }
    *name = copy_of(path);
}

const char* kvEntQueryVersion() { return IKMPQueryVersionNumber(); }

// ---- certificates

int kvEntGetCerts(kvEntCntx* context, uint8_t* own, int* own_length, uint8_t* ca, int* ca_length) {
    const bool want_own = own && own_length, want_ca = ca && ca_length;
    ToolkitBuffer mine, theirs;
    const IKMPStatus st = IKMPGetMyVerifyCertificate(handle_of(context), 0, want_own ? &mine.b : nullptr,
                                                     want_ca ? &theirs.b : nullptr, 0);
    if (st != IKMP_OK) return signed_status(st);
    // Both sizes are checked before anything is copied, so a failure leaves both outputs
    // untouched.
    if (want_own && !fits(mine.b, own_length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetCerts: My Certifcate is too long");
        return -1;
    }
    if (want_ca && !fits(theirs.b, ca_length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetCerts: CA Certifcate is too long");
        return -1;
    }
    if (want_own) put_bytes(mine.b, own, own_length);
    if (want_ca) put_bytes(theirs.b, ca, ca_length);
    return 0;
}

int kvEntGetCert(kvEntCntx* context, uint8_t* buffer, int* length) {
    if (!buffer || !length) return -1;
    ToolkitBuffer mine;
    const IKMPStatus st = IKMPGetMyVerifyCertificate(handle_of(context), 0, &mine.b, nullptr, 0);
    // A toolkit failure comes back as its own negative status, while a missing or too small buffer
    // gives -1.
    if (st != IKMP_OK) return signed_status(st);
    if (!fits(mine.b, length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetCert: certificate is too long");
        return -1;
    }
    put_bytes(mine.b, buffer, length);
    return 0;
}

int kvEntGetCACert(kvEntCntx* context, uint8_t* buffer, int* length) {
    if (!buffer || !length) return -1;
    ToolkitBuffer ca;
    const IKMPStatus st = IKMPGetCACertificate(handle_of(context), &ca.b);
    if (st != IKMP_OK) return signed_status(st);
    if (!fits(ca.b, length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetCACert: CA certificate is too long");
        return -1;
    }
    put_bytes(ca.b, buffer, length);
    return 0;
}

int kvEntGetASN1DN(kvEntCntx* context, const uint8_t* cert, int length, uint8_t* dn, int* dn_length) {
    LoadedCert loaded(handle_of(context), cert, length);
    if (loaded.status != IKMP_OK) {
        if (qx_verbose)
            qx_debug_log(0, 0, "kvEntGetASN1DN: Could not load certificate. Error: %d", signed_status(loaded.status));
        return -1;
    }
    // With no place for the name, the call only tells whether the certificate can be loaded.
    if (!dn || !dn_length) return 0;
    ToolkitBuffer name;
    const IKMPStatus st = IKMPGetCertSubjectASN1(loaded.handle, loaded.ref, &name.b);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetASN1DN: Could not get ASN1 DN. Error: %d", signed_status(st));
        return -1;
    }
    if (!fits(name.b, dn_length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntGetASN1DN: DN is too long");
        return -1;
    }
    put_bytes(name.b, dn, dn_length);
    return 0;
}

// Loads the certificate into the login, validates it there and then gives its subject as text.
// Toolkit failures are returned with their own status so that the caller can tell the reasons
// apart; trouble with the name gives -1.
int kvEntValidateCertExtendedError(kvEntCntx* context, const uint8_t* cert, int length, char* dn, int* dn_length) {
    LoadedCert loaded(handle_of(context), cert, length);
    if (loaded.status != IKMP_OK) {
        if (qx_verbose)
            qx_debug_log(0, 0, "%s: Could not load certificate. Error %d", kValidate, signed_status(loaded.status));
        return signed_status(loaded.status);
    }
    const IKMPStatus st = IKMPValidateCertificate(loaded.handle, loaded.ref);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "%s: Could not validate certificate. Error: %d", kValidate, signed_status(st));
        return signed_status(st);
    }
    if (!dn || !dn_length) return 0;
    // The name the caller checks the peer against is the certificate's own.
    const auto text = subject_text(kValidate, cert, length);
    if (!text) return -1;
    const size_t needed = std::strlen(text.get()) + 1;
    // When the room is too small, the length is set to the size needed, terminator included: a
    // 40-character name with room for 32 gives 41 and -1, and the caller can try again. On success
    // the length is set to 0, not to the size written.
    if (*dn_length < 0 || needed > static_cast<size_t>(*dn_length)) {
        *dn_length = static_cast<int>(needed);
        if (qx_verbose) qx_debug_log(0, 0, "%s: DN is too long", kValidate);
        return -1;
    }
    std::memcpy(dn, text.get(), needed);
    *dn_length = 0;
    return 0;
}

// Reduces each failure to -1 for callers that need no reason. The size needed for a longer name
// still comes back through dn_length.
int kvEntLoadCertificate(kvEntCntx* context, const uint8_t* cert, int length, char* dn, int* dn_length) {
    return kvEntValidateCertExtendedError(context, cert, length, dn, dn_length) == 0 ? 0 : -1;
}

// Only loads the certificate and does not validate it, so a name from here is no proof that the
// certificate is good. The caller releases the string with free.
int kvGetDN(kvEntCntx* context, const uint8_t* cert, int length, char** dn) {
    LoadedCert loaded(handle_of(context), cert, length);
    if (loaded.status != IKMP_OK) {
        if (qx_verbose)
            qx_debug_log(0, 0, "kvGetDN: Could not load certificate. Error %d", signed_status(loaded.status));
        return signed_status(loaded.status);
    }
    if (!dn) return 0;
    auto text = subject_text("kvGetDN", cert, length);
    if (!text) return -1;
    *dn = text.release();
    return 0;
}

int kvEntAddCRL(kvEntCntx* context, const uint8_t* crl, int length) {
    const IKMPBinaryData list = given(crl, length);
    const IKMPStatus st = IKMPAddRLs(handle_of(context), &list, 1);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntAddCRL: Could not add CRL. Error %d", signed_status(st));
        return -1;
    }
    return 0;
}

// signature_length holds the room on entry and the size of the signature on return; it is not
// changed on failure.
int kvEntSignData(kvEntCntx* context, const uint8_t* data, int length, uint8_t* signature, int* signature_length) {
    if (!signature || !signature_length) return -1;
    const IKMPBinaryData d = given(data, length);
    ToolkitBuffer sig;
    const IKMPStatus st = IKMPSignISAKMPData(handle_of(context), &d, &sig.b);
    if (st != IKMP_OK) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntSignData: Could not sign. Error %d", signed_status(st));
        return -1;
    }
    if (!fits(sig.b, signature_length)) {
        if (qx_verbose) qx_debug_log(0, 0, "kvEntSignData: signature is too long");
        return -1;
    }
    put_bytes(sig.b, signature, signature_length);
    return 0;
}

int kvRsaKeyAction(void* context, int action, const unsigned char* data, int length, unsigned char* out,
                   int* out_length) {
    // The key is a login context passed as a plain pointer: the private key stays inside the
    // toolkit, and this function asks the toolkit to use it.
    if (!context) {
        qx_error_log(0, 0, "kvRsaKeyAction: No key");
        return -1;
    }
    switch (action) {
    case 1: {
        const int rc = kvEntSignData(static_cast<kvEntCntx*>(context), data, length, out, out_length);
        if (rc != 0) qx_error_log(0, 0, "kvRsaKeyAction: IKMPSignISAKMPData failed.");
        return rc;
    }
    case 2:
        qx_error_log(0, 0, "kvRsaKeyAction: Encryption not supported");
        return -1;
    default:
        qx_error_log(0, 0, "kvRsaKeyAction: No such action %d", action);
        return -1;
    }
}

int kvRsaKeyRelease(void* context) {
    if (context) {
        kvEntCntx* c = static_cast<kvEntCntx*>(context);
        // Only the local copy of the pointer is cleared, so the caller must not use its own after
        // this call. The result is 0 even when the reference could not be dropped.
        kvEntReleaseContext(&c);
    }
    return 0;
}

// ---- profiles

int kvEntProfileErrorText(const char* reference_number, const char* authorization_code, const char* password,
                          const char* ini, const char* profile, int create, char* msg, int size) {
    if (msg && size > 0) msg[0] = '\0';
    long number = 0;
    if (reference_number) {
        // Only a whole number names an enrolment; anything else is refused
        // as an invalid one rather than read by its leading digits.
        errno = 0;
        char* end = nullptr;
        number = std::strtol(reference_number, &end, 10);
        // No reference number at all is passed on as 0, while text that is not a positive whole
        // number becomes -1: "1234" gives 1234, and "12x", "0" and "" give -1.
        if (end == reference_number || *end || errno != 0 || number <= 0) number = -1;
    }
    const int status =
        signed_status(IKMPCreateUser(number, authorization_code, password, ini, profile, create));
    const char* text = nullptr;
    // Statuses with a case here get a fixed text and the others the toolkit's own. On 0 there is
    // no text, so the message stays empty.
    switch (status) {
    case 0:
        break;
    case -1690:
        text = "Invalid authorization code";
        break;
    case -1686:
        text = "Invalid reference number";
        break;
    case -1093:
        text = "Entrust.ini file not found";
        break;
    case -1092:
        text = "Can not overwrite an active profile";
        break;
    case -1086:
        text = "Password did not meet minimum security requirements";
        break;
    default:
        text = IKMPGetErrString(static_cast<IKMPStatus>(status));
        break;
    }
    if (text) put_text(msg, size, text);
    return status;
}

int kvEntGetNumberOfTokenProfiles(const char* ini) { return ENTGetNumberOfTokenProfiles(ini); }

int kvEntGetTokenProfileName(const char* ini, int index, char* name, int size) {
    // A negative size is passed as 0, since turning it into size_t directly would make it a huge
    // one.
    return signed_status(ENTGetTokenProfileName(ini, index, name, size > 0 ? static_cast<size_t>(size) : 0));
}

int kvEntGetTokenProfileInfo(const char* ini, const char* name, char* info, int size, long* value) {
    return signed_status(ENTGetTokenProfileInfo(ini, name, info, size > 0 ? static_cast<size_t>(size) : 0, value));
}

// Takes the configured path, or entrust.ini in the Windows directory when none is set. The result
// is the path's length, or 0 when there is no such regular file.
int qxuserc_get_entrust_ini_path(char* buffer, int size) {
    std::string path = qxuserc_db_get_entrust_inifile();
    if (path.empty()) {
        char dir[260];
        const DWORD n = GetWindowsDirectory(dir, sizeof dir);
        // GetWindowsDirectory returns 0 on failure and the size it needs when the buffer is too
        // small, so a large result means that dir holds no usable path.
        if (n == 0 || n > 258) return 0;
        path = dir;
        if (path.back() != '/') path += '/';
        path += "entrust.ini";
    }
    if (!buffer || size <= 0 || path.size() >= static_cast<size_t>(size)) return 0;
    // The path is copied before the file is looked for, so with a result of 0 the buffer may still
    // hold the name that was tried.
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int>(path.size()) : 0;
}
