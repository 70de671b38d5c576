/*
 * Writes readable dumps of IKE headers, payloads and attributes to a debug file that stays off
 * until a path is set. The path and its switch are shared under one mutex. A dump function builds
 * a Dump, which copies the path under the lock, opens the file for appending and closes it when it
 * goes out of scope. Payload functions print the four-byte generic header first, then fixed fields
 * at literal offsets, then data sized by the payload's own length field. Several report a length
 * that is too small to the verbose log instead of printing the data.
 */
#include "qxisakmp/isakmp_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "lib/qxcrypto/qxcert/names.h"
#include "lib/qxcrypto/qxcert/qxcert.h"
#include "lib/qxu/qxprint.h"
#include "qxisakmp/isakmp_attr.h"
#include "qxisakmp/isakmp_keys.h"
#include "qxisakmp/isakmp_layout.h"
#include "qxisakmp/isakmp_sarows.h"
#include "qxisakmp/qxikenames.h"

namespace {

std::mutex g_path_lock;
std::string g_path;
// Changes together with g_path under g_path_lock, so a reader never sees the switch from one call
// with the path from another.
bool g_on = false;

// One dump: the file is opened for appending and closed again, so that other
// writers' lines fall only between dumps.
class Dump {
public:
    Dump() {
        // Working on a copy lets the lock go before fopen, so a slow open does not hold up other
        // threads. A path change after this point affects later dumps only.
        std::string path;
        {
            std::lock_guard<std::mutex> lock(g_path_lock);
            // f_ keeps its null initializer here, which turns the other members into no-ops.
            if (!g_on) return;
            path = g_path;
        }
        f_ = std::fopen(path.c_str(), "a");
        if (f_ == nullptr)
            std::printf("DEBUG_START: failed to open debug file:%s (a mode)\n", path.c_str());
    }
    ~Dump() {
        if (f_ != nullptr) std::fclose(f_);
    }
    // A copy would share f_, and the two destructors would close the same stream twice.
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    bool on() const { return f_ != nullptr; }
    FILE* file() const { return f_; }
    // Ends the dump early, before a message goes to the verbose log. Clearing f_ keeps the
    // destructor from closing again and makes later writes do nothing.
    void close() {
        if (f_ != nullptr) std::fclose(f_);
        f_ = nullptr;
    }

    void text(const char* s) {
        if (f_) std::fputs(s, f_);
    }
    template <typename... A>
    void print(const char* fmt, A... args) {
        if (f_) std::fprintf(f_, fmt, args...);
    }
    void hex(const uint8_t* data, int length, bool number) {
        if (f_) ike_dump_hex(f_, data, length, number);
    }
    // With number set the decimal value follows the hex: length bytes 00 1c print as "00 1c (28)
    // ".
    void field(const char* label, const uint8_t* data, int length, bool number = false) {
        text(label);
        hex(data, length, number);
        text("\n");
    }
    void chars(const uint8_t* data, int length) {
        if (f_) ike_dump_chars(f_, data, length, 0);
    }

    // Next payload, reserved and length of the generic header.
    void generic(const uint8_t* p) {
        print("\tNextPld: %02x (%s)\n", p[0], qxisakmp_pa_name(p[0]));
        print("\tReserved: %02x\n", p[1]);
        field("\tLength: ", p + 2, 2, true);
    }

private:
    FILE* f_ = nullptr;
};

const char* mode(int creation) { return creation ? "(Creation)" : "(Process)"; }

// The length counts the generic header too, so callers subtract at least 4 to get the size of the
// data.
int payload_len(const uint8_t* p) { return get_be16(p + 2); }

// A payload's data behind a fixed part, or its negative length logged.
bool data_length(Dump& d, const uint8_t* p, int fixed, const char* negative, int* out) {
    *out = payload_len(p) - fixed;
    // With fixed 8, a payload length of 7 gives -1 and ends the dump, while a length of 8 gives 0
    // and the dump goes on with empty data.
    if (*out < 0) {
        d.close();
        if (qx_verbose) qx_debug_log(0, 0, negative, *out);
        return false;
    }
    return true;
}

// Shared body for payloads that are just the generic header and one run of bytes. min_data is the
// smallest accepted count: a payload of length 4 has n = 0, which is reported when min_data is 1
// (key, nonce) and printed as an empty field when it is 0 (signature, hash).
void simple(const char* title, const char* label, const char* negative, const uint8_t* p,
            int min_data = 0) {
    Dump d;
    if (!d.on()) {
        // The negative-length note reaches the verbose log either way.
        if (qx_verbose && payload_len(p) - 4 < min_data) qx_debug_log(0, 0, negative, payload_len(p) - 4);
        return;
    }
    d.text(title);
    d.generic(p);
    int n = payload_len(p) - 4;
    if (n < min_data) {
        d.close();
        if (qx_verbose) qx_debug_log(0, 0, negative, n);
        return;
    }
    d.field(label, p + 4, n);
}

// The two byte dumps differ only in the form of one byte.
void dump_bytes(FILE* f, const uint8_t* data, int length, int number, const char* form) {
    // Missing data or a negative length prints nothing, so callers may pass an unchecked length as
    // far as this function is concerned.
    if (f == nullptr || data == nullptr || length < 0) return;
    int n = length;
    if (n > 2000) {
        std::fprintf(f, "\n\t\tLength is too long, printing only %d bytes\n", 2000);
        n = 2000;
    }
    for (int i = 0; i < n; ++i) {
        // The test uses the uncut length and also holds at i = 0, so a long dump starts on a line
        // of its own. Twenty bytes stay behind their label; 21 bytes take one line of 20 and one
        // of 1.
        if (length > 20 && i % 20 == 0) std::fputs("\n\t\t", f);
        // form is used as the format string, so it must consume exactly one int; the two wrappers
        // below pass literals.
        std::fprintf(f, form, data[i]);
    }
    if (number) std::fprintf(f, "(%ld) ", bytes2int(data, n));
}

const char kPlusLine[] = "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++";
// 70 plus signs and the terminating zero.
static_assert(sizeof kPlusLine == 71);

// Works for every payload kind that starts with the generic header, because the length is at
// offset 2 in each.
void length_only(const char* title, const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text(title);
    d.field("\tLength: ", p + 2, 2, true);
}

}  // namespace

void ike_dump_hex(FILE* file, const uint8_t* bytes, int length, int number) {
    dump_bytes(file, bytes, length, number, "%02x ");
}

void ike_dump_chars(FILE* file, const uint8_t* bytes, int length, int number) {
    dump_bytes(file, bytes, length, number, "%c  ");
}

void ike_debug_banner(const char* text, uint32_t peer) {
    Dump d;
    if (!d.on()) return;
    const time_t now = qxisakmp_now();
    char when[64] = {};
    struct tm local {};
    // asctime_r ends its text with a newline, and the fallback does too, so the closing plus line
    // always starts on a new line. The 64-byte buffer exceeds the 26 bytes asctime_r needs.
    if (localtime_r(&now, &local) == nullptr || asctime_r(&local, when) == nullptr) std::strcpy(when, "?\n");
    d.print("\n%s\n%s peer: %x ~~ %s%s\n", kPlusLine, text != nullptr ? text : "", peer, when, kPlusLine);
}

void ike_debug_title(const char* text) {
    Dump d;
    if (!d.on()) return;
    d.print("\n\n###############  %s  ###############\n\n", text != nullptr ? text : "");
}

void ike_debug_printf(const char* fmt, ...) {
    Dump d;
    if (!d.on()) return;
    va_list ap;
    va_start(ap, fmt);
    // The argument list goes straight to vfprintf because Dump::print takes separate arguments,
    // not a va_list. The on() test above guarantees a non-null stream.
    std::vfprintf(d.file(), fmt, ap);
    va_end(ap);
}

// The text is copied into g_path, so the caller's buffer need not outlive the call. Dumps already
// open finish in the old file.
void qxisakmp_set_debug_file(const char* path) {
    std::lock_guard<std::mutex> lock(g_path_lock);
    g_on = path != nullptr;
    g_path = path ? path : "";
}

// The pointer refers to g_path's own storage, so use it before the next qxisakmp_set_debug_file
// call.
const char* qxisakmp_debug_file() {
    std::lock_guard<std::mutex> lock(g_path_lock);
    return g_on ? g_path.c_str() : nullptr;
}

// Reads the fixed 28 bytes of the ISAKMP header, so h must point to at least that many.
void debugIsakmpHdr(const uint8_t* h, int creation) {
    Dump d;
    if (!d.on()) return;
    d.print("debugIsakmpHdr: %s\n", mode(creation));
    d.field("\tInitCookie: ", h, 8);
    d.field("\tRspCookie: ", h + 8, 8);
    d.print("\tNextPld: %02x (%s)\n", h[16], qxisakmp_pa_name(h[16]));
    // One byte carries both versions: 0x10 prints as major 01 and minor 00.
    d.print("\tMjVer: %02x\n", h[17] >> 4);
    d.print("\tMnVer: %02x\n", h[17] & 0x0f);
    d.print("\tExcType: %02x\n", h[18]);
    // The flags byte is split by mask without shifting, so a set commit flag prints as 02. Flags
    // 0x03 give ResFlag 00, CommitFlag 02 and EncFlag 01.
    d.print("\tResFlag: %02x\n", h[19] & 0xfc);
    d.print("\tCommitFlag: %02x\n", h[19] & 2);
    d.print("\tEncFlag: %02x\n", h[19] & 1);
    d.field("\tMsgID: ", h + 20, 4);
    d.field("\tLength: ", h + 24, 4, true);
}

void debugIsakmpHdrLen(const uint8_t* h) {
    Dump d;
    if (!d.on()) return;
    d.text("debugIsakmpHdrLen:\n");
    d.field("\tLength: ", h + 24, 4, true);
}

// Covers the 12 fixed bytes only; the proposals behind them have their own dump functions.
void debugSAPayload(const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text("debugSAPayload:\n");
    d.generic(p);
    d.field("\tDOI: ", p + 4, 4);
    d.field("\tSituation: ", p + 8, 4);
}

void debugSAPayloadLen(const uint8_t* p) { length_only("debugSAPayloadLen:\n", p); }
void debugPropPayloadLen(const uint8_t* p) { length_only("debugPropPayloadLen:\n", p); }
void debugTransPayloadLen(const uint8_t* p) { length_only("debugTransPayloadLen:\n", p); }
void debugAttributePayloadLen(const uint8_t* p) { length_only("debugAttributePayloadLen:\n", p); }

void debugPropPayload(const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text("debugPropPayload:\n");
    d.generic(p);
    d.print("\tPropNum: %02x\n", p[4]);
    d.print("\tProtId: %02x\n", p[5]);
    d.print("\tSpiSize: %02x\n", p[6]);
    d.print("\tNumOfTrans: %02x\n", p[7]);
    // The SPI follows the eight fixed bytes and is p[6] bytes long; with size 0 the line is left
    // out.
    if (p[6] != 0) d.field("\tSPI: ", p + 8, p[6]);
}

// Stops after the eight fixed bytes. The attributes that follow are printed one at a time by
// debugIsakmpValue.
void debugTransPayload(const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text("debugTransPayload:\n");
    d.generic(p);
    d.print("\tTransNum: %02x\n", p[4]);
    d.print("\tTransId: %02x\n", p[5]);
    d.field("\tReserved2: ", p + 6, 2, true);
}

void debugIsakmpValue(const uint8_t* a, int basic, int kind) {
    Dump d;
    if (!d.on()) return;
    // The top bit marks the attribute's format and is no part of its type: 0x800b gives type 11.
    // The format itself comes from the caller through basic.
    const int type = get_be16(a) & 0x7fff;
    d.text("debugIsakmpValue:\n");
    d.text("\tAttribute: ");
    d.hex(a, 2, false);
    d.print(" (%s)\n", qxisakmp_attr_name(type, kind));
    d.print("\tFormat: %d\n", basic);
    // The password never reaches the file, whichever form it came in.
    static const uint8_t zero[2] = {0, 0};
    const bool secret = xauth_attr(type) == 15;
    if (basic) {
        // A basic attribute holds its value in bytes 2 and 3, where the long form holds its
        // length.
        d.field("\tVal: ", secret ? zero : a + 2, 2);
        return;
    }
    // The length is replaced as well as the value, since the real one would show how long the
    // password is.
    if (secret) {
        d.field("\tLength: ", zero, 2, true);
        d.field("\tVal: ", zero, 2);
        return;
    }
    const int length = get_be16(a + 2);
    d.field("\tLength: ", a + 2, 2, true);
    // Values of up to four bytes are also shown as a number: 00 00 0e 10 is followed by (3600).
    d.field("\tVal: ", a + 4, length, length < 5);
}

void debugKeyPayload(const uint8_t* p) {
    simple("debugKeyPayload:\n", "\tKeyData: ", "debugKeyPayload: negative data length(%d)\n", p, 1);
}
void debugNoncePayload(const uint8_t* p) {
    simple("debugNoncePayload:\n", "\tNonceData: ", "debugNoncePayload: negative data length(%d)\n", p, 1);
}
void debugSigPayload(const uint8_t* p) {
    simple("debugSigPayload:\n", "\tSigData: ", "debugSigPayload: negative Signature length(%d)", p);
}
void debugHashPayload(const uint8_t* p) {
    simple("debugHashPayload:\n", "\tHashData: ", "debugHashPayload: negative Hash length(%d)", p);
}

// Takes bare hash bytes without a payload header, so the length comes from the caller.
void debugHashData(const uint8_t* data, int length) {
    Dump d;
    if (!d.on()) return;
    d.text("debugHashData:\n");
    d.field("\tHashData: ", data, length);
}

void debugIDPayload(const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text("debugIDPayload:\n");
    d.generic(p);
    int n = 0;
    // The fixed part is 8 bytes: the generic header, the type and three more. The header is
    // already written by now, so it stays in the file even when the length is refused.
    if (!data_length(d, p, 8, "debugIDPayload: negative ID length(%d)", &n)) return;
    d.field("\tID Type: ", p + 4, 1);
    d.field("\tReserved2: ", p + 5, 3);
    d.field("\tID: ", p + 8, n);
    // Type 3 is repeated as characters; other types are left in hex.
    if (p[4] == 3) {
        d.text("\tID as string: ");
        d.chars(p + 8, n);
        d.text("\n");
    }
}

void debugCertPayload(const uint8_t* p) {
    Dump d;
    if (!d.on()) return;
    d.text("debugCertPayload:\n");
    d.generic(p);
    int n = 0;
    // The data starts after five bytes, the generic header and the type byte.
    if (!data_length(d, p, 5, "debugCertPayload: negative Cert length(%d)", &n)) return;
    d.print("\tCert Type: %02x\n", p[4]);
    d.field("\tCertData: ", p + 5, n);
    d.text("##### BEGIN CERTIFICATE DEBUG #####\n");
    if (p[4] == 4) {
        // Pushes the buffered lines into the file before the certificate printer takes over the
        // stream.
        std::fflush(d.file());
        qxCert_print_buf(d.file(), p + 5, n, 1);
    }
    d.text("##### END CERTIFICATE DEBUG #####\n");
}

void debugCertreqPayload(const uint8_t* p, int creation) {
    Dump d;
    if (!d.on()) return;
    d.print("debugCertreqPayload: %s\n", mode(creation));
    d.generic(p);
    d.print("\tCert Req Type: %02x\n", p[4]);
    const int length = payload_len(p);
    // Below 6 there is no byte behind the type, so nothing is left to decode and the dump ends
    // after the type.
    if (length < 6) return;
    d.field("\tCertReqData: ", p + 5, length - 5);
    d.text("##### BEGIN CERTIFICATE REQUEST DEBUG #####\n");
    qxDN* dn = qxDN_DER_Decode(p + 5, length - 5);
    const char* text = dn ? qxDN_text(dn) : nullptr;
    // Written before dn is freed, since the text may belong to it. A name that does not decode
    // leaves an empty line between the markers.
    d.text(text ? text : "");
    d.text("\n");
    if (dn) qxDN_free(dn);
    d.text("##### END CERTIFICATE REQUEST DEBUG #####\n");
}

void debugDeletePayload(const uint8_t* p, int creation) {
    Dump d;
    const int length = payload_len(p);
    // Tested before on(), so a short payload reaches the verbose log even with the debug file off.
    // The fixed part takes 12 bytes; a length of 8 is logged as -4.
    if (length < 12) {
        d.close();
        if (qx_verbose) qx_debug_log(0, 0, "debugDeletePayload: negative Delete length(%d)", length - 12);
        return;
    }
    if (!d.on()) return;
    d.print("debugDeletePayload: (%s)\n", creation ? "Creation" : "Process");
    d.generic(p);
    d.field("\tDOI: ", p + 4, 4);
    d.print("\tProtID: %02x\n", p[8]);
    d.print("\tSPISize: %02x (%d)\n", p[9], p[9]);
    const int count = get_be16(p + 10);
    // More than 10 SPIs end the dump here; the fields printed above remain in the file.
    if (count > 10) {
        d.close();
        if (qx_verbose) qx_debug_log(0, 0, "debugDeletePayload: too many SPI(%d)", count);
        return;
    }
    d.field("\tnum of SPIs: ", p + 10, 2, true);
    d.text("\tSPIs:\n");
    // Stops at the first SPI that would pass the payload's end. With size 4, count 3 and length
    // 20, the ends are 16, 20 and 24, so two SPIs are printed.
    for (int i = 0; i < count && 12 + (i + 1) * p[9] <= length; ++i) {
        d.text("\t\t");
        d.hex(p + 12 + i * p[9], p[9], false);
        d.text("\n");
    }
}

void debugNotifyPayload(const uint8_t* p, int creation) {
    Dump d;
    if (!d.on()) return;
    d.print("debugNotifyPayload: %s\n", mode(creation));
    d.generic(p);
    const int length = payload_len(p);
    if (length < 12) return;
    d.field("\tDOI: ", p + 4, 4);
    d.print("\tProtID: %02x\n", p[8]);
    d.print("\tSPISize: %02x (%d)\n", p[9], p[9]);
    d.text("\tNotifyType: ");
    d.hex(p + 10, 2, false);
    d.print(" (%s)\n", qxisakmp_notify_name(get_be16(p + 10)));
    // An SPI size reaching past the payload would make both the SPI and the data offset wrong, so
    // the dump stops.
    if (12 + p[9] > length) return;
    if (p[9] != 0) d.field("\tSPI: ", p + 12, p[9]);
    // What remains after the fixed part and the SPI: length 20 with a 4-byte SPI leaves 4 bytes,
    // shown in hex and then as characters.
    const int n = length - 12 - p[9];
    if (n > 0) {
        d.field("\tNotifData: ", p + 12 + p[9], n);
        d.text("\tNotifData as string: ");
        d.chars(p + 12 + p[9], n);
        d.text("\n");
    }
}

// Reads 40 bytes without a length check of its own; the caller makes sure they are there.
void debugVendorIDFields(const uint8_t* v) {
    Dump d;
    if (!d.on()) return;
    d.text("debugVendorIDFields: \n");
    d.field("\tVIDData: ", v, 20);
    d.field("\tProduct: ", v + 20, 4, true);
    d.field("\tVersion: ", v + 24, 4, true);
    d.field("\tReserved: ", v + 28, 4, true);
    d.field("\tReserved: ", v + 32, 4, true);
    d.field("\tAll Features: ", v + 36, 4);
    // The first feature byte is printed as a count, in hex and decimal; the next line takes the
    // top bit of the byte after it.
    d.print("\tNum Features: %02x (%02d)\n", v[36], v[36]);
    d.print("\tZLAN Support: %02x\n", (v[37] >> 7) & 1);
}

void debugVendorIDPayload(const uint8_t* p, int creation) {
    if (creation) {
        {
            // The inner scope closes this stream before debugVendorIDFields opens the file again.
            // Otherwise these buffered lines could land after the fields.
            Dump d;
            if (!d.on()) return;
            d.print("debugVendorIDPayload: %s\n", mode(creation));
            d.generic(p);
        }
        // 44 is the generic header plus the 40 bytes the field dump reads; a shorter payload gets
        // its header only.
        if (payload_len(p) >= 44) debugVendorIDFields(p + 4);
        return;
    }
    Dump d;
    if (!d.on()) return;
    d.print("debugVendorIDPayload: %s\n", mode(creation));
    d.generic(p);
    int n = payload_len(p) - 4;
    if (n < 1) {
        d.close();
        if (qx_verbose) qx_debug_log(0, 0, "debugVendorIDPayload: negative data length(%d)\n", n);
        return;
    }
    d.field("\tVID Data: ", p + 4, n);
}

// Prints the eight fixed bytes; the attributes behind them are not shown here.
void debugAttributePayload(const uint8_t* p, int creation) {
    Dump d;
    if (!d.on()) return;
    d.print("debugAttributePayload: %s\n", mode(creation));
    d.generic(p);
    d.print("\tType: %02x\n", p[4]);
    d.print("\tReserved: %02x\n", p[5]);
    d.field("\tIdentifier: ", p + 6, 2, true);
}
