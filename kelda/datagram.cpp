#include "kelda/datagram.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

#include "kelda/kelda_conf.h"
#include "lib/qxu/qxprint.h"

namespace {

int g_errno = 0;

const char* const kErrorText[] = {
    "NO Error",
    "Unknown Error",
    "Socket layer error",
    "System error (look at errno)",
    "Argument is NULL or lacks some data",
    "Unknown comm type (Should not happen)!",
    "Server is not running (localy)",
    "Bad session ID value",
    "Comm is not connected/Unable to connect",
    "Recieved datagram is bad",
    "BAD attribute in vararg routine",
    "Session is closed (just before destroy)",
    "Failed to malloc",
    "Failed to open file",
    "Error during socket creation",
    "Datagram length is too short for reading",
    "Datagram length is too short for writing",
    "BAD type of kelda-info  or other info error",
};
constexpr int kErrors = static_cast<int>(sizeof kErrorText / sizeof kErrorText[0]);

void put32(char* at, uint32_t v) {
    v = htonl(v);
    std::memcpy(at, &v, 4);
}
uint32_t get32(const char* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

// The writer: room is checked before every field, so a short buffer leaves
// the fields before it and reports error 16.
struct Writer {
    kelda_dg* dg;
    int at;
    bool room(int n) {
        if (n < 0 || at > dg->capacity - n) {
            kelda_set_errno(KELDA_E_WRITE_SHORT);
            return false;
        }
        return true;
    }
    bool bytes(const void* p, int n) {
        if (!room(n)) return false;
        if (n > 0) std::memcpy(dg->payload + at, p, static_cast<size_t>(n));
        at += n;
        return true;
    }
    bool u32(uint32_t v) {
        if (!room(4)) return false;
        put32(dg->payload + at, v);
        at += 4;
        return true;
    }
};

struct Reader {
    kelda_dg* dg;
    int at;
    bool room(int64_t n) {
        if (n < 0 || at > dg->length - n) {
            kelda_set_errno(KELDA_E_READ_SHORT);
            return false;
        }
        return true;
    }
    bool u32(uint32_t* v) {
        if (!room(4)) return false;
        *v = get32(dg->payload + at);
        at += 4;
        return true;
    }
};

bool bad_format(const char* who, const char* fmt) {
    qx_error_log(0, 0, "bad format in %s: %s", who, fmt);
    kelda_set_errno(KELDA_E_BAD_ATTR);
    return false;
}

}  // namespace

int kelda_set_errno(int err) {
    int pre = g_errno;
    g_errno = err;
    if (kelda_debug_level() >= 2)
        kelda_debug_printf("KELDA_SET_ERRNO: err = %2d  %s (pre = %2d)", err, kelda_strerror(err), pre);
    if (qx_verbose) qx_debug_log(0, 0, "KELDA_SET_ERRNO: err = %2d  %s (pre = %2d)", err, kelda_strerror(err), pre);
    return pre;
}

int kelda_errno() { return g_errno; }

const char* kelda_strerror(int err) {
    if (err >= 0 && err < kErrors) return kErrorText[err];
    thread_local char text[48];
    std::snprintf(text, sizeof text, "unknown error value (%d)", err);
    return text;
}

void kelda_dg_put_header(const kelda_dg* dg, unsigned char out[KELDA_HDR_LEN]) {
    char* o = reinterpret_cast<char*>(out);
    put32(o, static_cast<uint32_t>(dg->length + KELDA_HDR_LEN));
    out[4] = dg->major;
    out[5] = dg->minor;
    out[6] = static_cast<unsigned char>(dg->type >> 8);
    out[7] = static_cast<unsigned char>(dg->type);
    put32(o + 8, static_cast<uint32_t>(dg->session_id));
}

int64_t kelda_dg_get_header(const unsigned char in[KELDA_HDR_LEN], kelda_dg* dg) {
    const char* i = reinterpret_cast<const char*>(in);
    // The length field is signed on the wire: a total below 12 is negative.
    int64_t total = static_cast<int32_t>(get32(i));
    dg->major = in[4];
    dg->minor = in[5];
    dg->type = static_cast<uint16_t>(in[6] << 8 | in[7]);
    dg->session_id = static_cast<int32_t>(get32(i + 8));
    return total - KELDA_HDR_LEN;
}

int dg_printf(kelda_dg* dg, const char* fmt, ...) {
    if (!dg || !fmt || (!dg->payload && dg->capacity > 0)) {
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    Writer w{dg, dg->length};
    va_list ap;
    va_start(ap, fmt);
    bool ok = true;
    for (const char* f = fmt; ok && *f; ++f) {
        switch (*f) {
        case ' ':
            break;
        case 'c': {
            auto v = static_cast<unsigned char>(va_arg(ap, int));
            ok = w.bytes(&v, 1);
            break;
        }
        case 'h': {
            uint16_t v = htons(static_cast<uint16_t>(va_arg(ap, int)));
            ok = w.bytes(&v, 2);
            break;
        }
        case 'p': {
            auto v = static_cast<uint16_t>(va_arg(ap, int));
            ok = w.bytes(&v, 2);
            break;
        }
        case 'd':
            ok = w.u32(static_cast<uint32_t>(va_arg(ap, int)));
            break;
        case 'a': {
            uint32_t v = va_arg(ap, uint32_t);
            ok = w.bytes(&v, 4);
            break;
        }
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (!s) {
                ok = w.u32(0);
                break;
            }
            size_t n = std::strlen(s) + 1;
            ok = n <= static_cast<size_t>(KELDA_MAX_PAYLOAD) ? w.room(4 + static_cast<int>(n)) : w.room(-1);
            if (ok) {
                w.u32(static_cast<uint32_t>(n));
                w.bytes(s, static_cast<int>(n));
            }
            break;
        }
        case 'b': {
            const void* p = va_arg(ap, const void*);
            int n = va_arg(ap, int);
            if (!p || n < 0) {
                ok = w.u32(static_cast<uint32_t>(-1));
                break;
            }
            ok = n <= KELDA_MAX_PAYLOAD && w.room(4 + n);
            if (!ok) kelda_set_errno(KELDA_E_WRITE_SHORT);
            if (ok) {
                w.u32(static_cast<uint32_t>(n));
                w.bytes(p, n);
            }
            break;
        }
        case 'D': {
            int n = va_arg(ap, int);
            const int32_t* v = va_arg(ap, const int32_t*);
            if (n < 0 || (n > 0 && !v)) {
                kelda_set_errno(KELDA_E_ARG);
                ok = false;
                break;
            }
            ok = n <= KELDA_MAX_PAYLOAD / 4 && w.room(4 + 4 * n);
            if (!ok) kelda_set_errno(KELDA_E_WRITE_SHORT);
            if (ok) {
                w.u32(static_cast<uint32_t>(n));
                for (int k = 0; k < n; ++k) w.u32(static_cast<uint32_t>(v[k]));
            }
            break;
        }
        case 'i': {
            const kelda_info* info = va_arg(ap, const kelda_info*);
            std::string text;
            if (info && !kelda_info_empty(info)) text = kelda_info_text(info);
            if (text.empty()) {
                ok = w.u32(0);
                break;
            }
            int n = static_cast<int>(text.size()) + 1;
            ok = text.size() < static_cast<size_t>(KELDA_MAX_PAYLOAD) && w.room(8 + n);
            if (!ok) kelda_set_errno(KELDA_E_WRITE_SHORT);
            if (ok) {
                w.u32(static_cast<uint32_t>(info->type));
                w.u32(static_cast<uint32_t>(n));
                w.bytes(text.c_str(), n);
            }
            break;
        }
        default:
            ok = bad_format("dg_printf", fmt);
        }
    }
    va_end(ap);
    if (!ok) return -1;
    int written = w.at - dg->length;
    dg->length = w.at;
    return written;
}

int dg_scanf(kelda_dg* dg, const char* fmt, ...) {
    if (!dg || !fmt || (!dg->payload && dg->length > 0)) {
        kelda_set_errno(KELDA_E_ARG);
        return -1;
    }
    const char* f = fmt;
    Reader r{dg, 0};
    if (*f == '+') {
        r.at = dg->scan_at;
        ++f;
    }
    va_list ap;
    va_start(ap, fmt);
    bool ok = true;
    int count = 0;
    for (; ok && *f; ++f) {
        switch (*f) {
        case ' ':
            continue;
        case 'c': {
            auto* out = va_arg(ap, uint8_t*);
            if ((ok = r.room(1))) *out = static_cast<uint8_t>(dg->payload[r.at++]);
            break;
        }
        case 'h':
        case 'p': {
            auto* out = va_arg(ap, uint16_t*);
            if ((ok = r.room(2))) {
                uint16_t v;
                std::memcpy(&v, dg->payload + r.at, 2);
                *out = *f == 'h' ? ntohs(v) : v;
                r.at += 2;
            }
            break;
        }
        case 'd': {
            auto* out = va_arg(ap, int32_t*);
            uint32_t v;
            if ((ok = r.u32(&v))) *out = static_cast<int32_t>(v);
            break;
        }
        case 'a': {
            auto* out = va_arg(ap, uint32_t*);
            if ((ok = r.room(4))) {
                std::memcpy(out, dg->payload + r.at, 4);
                r.at += 4;
            }
            break;
        }
        case 's': {
            auto* out = va_arg(ap, const char**);
            uint32_t n;
            if (!(ok = r.u32(&n))) break;
            if (n == 0) {
                *out = "";
                break;
            }
            if (!(ok = r.room(static_cast<int32_t>(n)))) break;
            const char* s = dg->payload + r.at;
            // The text must end at its zero byte, not before and not after.
            if (s[n - 1] != '\0' || std::memchr(s, '\0', n - 1)) {
                qx_error_log(0, 0, "Not a NULL-terminated string in datagram!?");
                kelda_set_errno(KELDA_E_BAD_DG);
                ok = false;
                break;
            }
            *out = s;
            r.at += static_cast<int>(n);
            break;
        }
        case 'b': {
            auto* out = va_arg(ap, const void**);
            auto* len = va_arg(ap, int*);
            uint32_t n;
            if (!(ok = r.u32(&n))) break;
            if (static_cast<int32_t>(n) < 0) {
                *out = nullptr;
                *len = -1;
                break;
            }
            if (!(ok = r.room(static_cast<int32_t>(n)))) break;
            *out = dg->payload + r.at;
            *len = static_cast<int>(n);
            r.at += static_cast<int>(n);
            break;
        }
        case 'D': {
            auto* cap = va_arg(ap, int*);
            auto* v = va_arg(ap, int32_t*);
            uint32_t n;
            if (!(ok = r.u32(&n))) break;
            auto sn = static_cast<int32_t>(n);
            if (sn < 0 || sn > *cap) {
                qx_error_log(0, 0, "scan for vec of len %d but have place for only %d", sn, *cap);
                kelda_set_errno(KELDA_E_BAD_DG);
                ok = false;
                break;
            }
            if (!(ok = r.room(4LL * sn))) break;
            for (int k = 0; k < sn; ++k) r.u32(reinterpret_cast<uint32_t*>(&v[k]));
            *cap = sn;
            break;
        }
        case 'i': {
            auto* info = va_arg(ap, kelda_info*);
            uint32_t type;
            if (!(ok = r.u32(&type))) break;
            if (type == 0) {
                if (info) kelda_info_clear(info);
                break;
            }
            if (!info || static_cast<int>(type) != info->type) {
                qx_error_log(0, 0, "Bad info types: %d %d\n", static_cast<int>(type), info ? info->type : 0);
                kelda_set_errno(KELDA_E_INFO);
                ok = false;
                break;
            }
            const char* text = nullptr;
            dg->scan_at = r.at;
            if (!(ok = dg_scanf(dg, "+s", &text) == 1)) break;
            r.at = dg->scan_at;
            if (kelda_info_parse(info, text) < 0) {
                kelda_set_errno(KELDA_E_INFO);
                ok = false;
            }
            break;
        }
        default:
            ok = bad_format("dg_scanf", fmt);
        }
        if (ok) ++count;
    }
    va_end(ap);
    if (!ok) return -1;
    dg->scan_at = r.at;
    return count;
}
