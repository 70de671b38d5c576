#include "qxauth/cab.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "lib/qxu/qxprint.h"

namespace {

uint16_t le16(const char* p) {
    return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}

uint32_t le32(const char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

bool names_class_file(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot && strcasecmp(dot, ".class") == 0;
}

void debug_name(const cab_state* st) {
    if (!qx_verbose) return;
    std::string shown(st->buf, st->fill);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '#';
    qx_debug_log(0, 0, "cab_check: file name = %s num = %d", shown.c_str(), st->files);
}

// Takes the summary from the complete header and sets the next step.
void read_header(cab_state* st) {
    std::memcpy(st->signature, st->buf, 4);
    if (std::memcmp(st->signature, "MSCF", 4) != 0) {
        st->result = CAB_NOT_CABINET;
        return;
    }
    st->files_offset = le32(st->buf + 16);
    st->folders = le16(st->buf + 26);
    st->files = le16(st->buf + 28);
    st->flags = le16(st->buf + 30);
    if (st->files == 0) {
        st->result = CAB_NO_CLASS;
        return;
    }
    // The file table may sit anywhere after the header (reserve areas and
    // the names of neighbouring cabinets come first); one that starts
    // inside the header makes no cabinet an extractor would open.
    if (st->files_offset < kCabHeaderSize) {
        st->result = CAB_NOT_CABINET;
        return;
    }
    st->step = CAB_STEP_SKIP;
    st->needed = st->files_offset - static_cast<uint32_t>(kCabHeaderSize);
    st->fill = 0;
}

}  // namespace

cab_state* cab_new_state() { return new (std::nothrow) cab_state{}; }

void cab_free_state(cab_state* st) {
    if (!st) return;
    std::memset(static_cast<void*>(st), 0, sizeof *st);
    delete st;
}

int cab_check(const unsigned char* bytes, size_t count, cab_state* st) {
    if (!st || (!bytes && count > 0)) return 0;
    size_t k = 0;
    while (st->result == CAB_UNDECIDED && k < count) {
        switch (st->step) {
        case CAB_STEP_HEADER: {
            size_t n = std::min(count - k, kCabHeaderSize - st->fill);
            std::memcpy(st->buf + st->fill, bytes + k, n);
            st->fill += n;
            k += n;
            if (st->fill == kCabHeaderSize) read_header(st);
            break;
        }
        case CAB_STEP_SKIP:
        case CAB_STEP_ENTRY: {
            size_t n = std::min<size_t>(count - k, st->needed);
            st->needed -= static_cast<uint32_t>(n);
            k += n;
            if (st->needed == 0) {
                st->needed = st->step == CAB_STEP_SKIP ? kCabEntrySize : 0;
                st->step = st->step == CAB_STEP_SKIP ? CAB_STEP_ENTRY : CAB_STEP_NAME;
                st->fill = 0;
            }
            break;
        }
        case CAB_STEP_NAME: {
            const void* nul = std::memchr(bytes + k, '\0', count - k);
            size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - (bytes + k)) : count - k;
            // A name that cannot be checked is taken for a class file.
            if (st->fill + n >= kCabNameMax) {
                st->result = CAB_CLASS_FOUND;
                break;
            }
            std::memcpy(st->buf + st->fill, bytes + k, n);
            st->fill += n;
            k += n;
            if (!nul) break;
            ++k;
            st->buf[st->fill] = '\0';
            debug_name(st);
            if (names_class_file(st->buf)) {
                if (qx_verbose) qx_debug_log(0, 0, "JAVA found");
                st->result = CAB_CLASS_FOUND;
            } else if (--st->files == 0) {
                st->result = CAB_NO_CLASS;
            } else {
                st->step = CAB_STEP_ENTRY;
                st->needed = kCabEntrySize;
            }
            break;
        }
        default:
            qx_error_log(0, 0, "cab_check: unknown state %d", st->step);
            st->result = CAB_CLASS_FOUND;
            break;
        }
    }
    return st->result == CAB_CLASS_FOUND ? 0 : 1;
}
