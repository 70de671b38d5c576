#include "qxauth/eht.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "lib/qxu/qxprint.h"

namespace {

struct Tag {
    const char* name;  // after "<", lower case
    int mask;
};
constexpr Tag kTags[] = {
    {"applet", EHT_APPLET}, {"script", EHT_SCRIPT}, {"object", EHT_ACTIVE}, {"embed", EHT_ACTIVE},
    {"iframe", EHT_FRAME},  {"frame", EHT_FRAME},   {"meta", EHT_META},
};

constexpr int kStart = 0;
constexpr int kErase = 1;
constexpr int kOpen = 2;  // after "<"

struct Tables {
    int states = 0;
    std::vector<int> mask;                     // per state
    std::vector<std::array<uint8_t, 128>> row;  // next state per 7-bit byte

    int add_state() {
        std::array<uint8_t, 128> r{};
        r['<'] = kOpen;  // any other byte falls back to the start
        row.push_back(r);
        mask.push_back(0);
        return states++;
    }
    void link(int from, char c, int to) {
        row[from][static_cast<unsigned char>(c)] = static_cast<uint8_t>(to);
        if (c >= 'a' && c <= 'z') row[from][static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<uint8_t>(to);
    }

    // A trie of the tag names below the "<" state; the last letter of a
    // name leads to the erase state from a state carrying the tag's bits.
    Tables() {
        add_state();  // start
        add_state();  // erase: behaves as the start
        add_state();  // "<"
        for (const Tag& t : kTags) {
            int s = kOpen;
            size_t n = std::strlen(t.name);
            for (size_t i = 0; i + 1 < n; ++i) {
                int next = row[s][static_cast<unsigned char>(t.name[i])];
                if (next == kStart || next == kOpen) {
                    next = add_state();
                    link(s, t.name[i], next);
                }
                s = next;
            }
            link(s, t.name[n - 1], kErase);
            mask[s] |= t.mask;
        }
        for (int c = 0; c < 128; ++c) {
            if (row[kStart][static_cast<size_t>(c)] == kStart) continue;
            exit_byte = exit_byte == -1 ? c : -2;
        }
    }
    // The one byte that leaves the start state (-2 when there are several):
    // the text up to it can be passed over at once.
    int exit_byte = -1;
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

namespace EHT {

eht_conn* setup_conn_erasure(int mode) {
    eht_conn* rec = new (std::nothrow) eht_conn{mode, static_cast<uint8_t>(kStart)};
    if (!rec) qx_error_log(0, 0, "EHT::setup_conn_erasure: malloc failed");
    return rec;
}

void free_conn_erasure(eht_conn* rec) { delete rec; }

int erase_html_tags(unsigned char* bytes, size_t count, eht_conn* rec, int* erased) {
    const Tables& t = tables();
    if (!rec || rec->state >= t.states) {
        qx_error_log(0, 0, "EHT::erase_html_tags: illegal previous state %d", rec ? rec->state : -1);
        return -1;
    }
    int state = rec->state;
    for (size_t k = 0; k < count; ++k) {
        if (state == kStart && t.exit_byte >= 0) {
            const void* p = std::memchr(bytes + k, t.exit_byte, count - k);
            if (!p) break;
            k = static_cast<size_t>(static_cast<const unsigned char*>(p) - bytes);
        }
        unsigned char c = bytes[k];
        if (c & 0x80) continue;
        int next = t.row[static_cast<size_t>(state)][c];
        if (next >= t.states) {
            qx_error_log(0, 0, "EHT::erase_html_tags: new state %d too big for table, max is %d", next,
                         t.states - 1);
            rec->state = static_cast<uint8_t>(state);
            return -1;
        }
        if (next != state && next == kErase && (t.mask[static_cast<size_t>(state)] & rec->mode)) {
            bytes[k] = '!';
            if (erased) *erased = 1;
            next = kStart;
        }
        state = next;
    }
    rec->state = static_cast<uint8_t>(state);
    return 0;
}

}  // namespace EHT
