#include "lib/qxu/qxbase64.h"

#include "lib/qxu/qxprint.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr int kPad = 64;

struct Table {
    signed char value[256];
    Table() {
        for (signed char& v : value) v = -1;
        for (int i = 0; kAlphabet[i]; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
};

const Table& table() {
    static const Table t;
    return t;
}

int value_of(char c) { return table().value[static_cast<unsigned char>(c)]; }

}  // namespace

CBase64Dec::CBase64Dec() : pending_{} { table(); }

int CBase64Dec::GetNextBuf(const char* input, int length, unsigned char* output, int room, int* count) {
    int written = 0;
    if (count) *count = 0;
    if (!input || length < 0 || !output || room < 0) return 0;
    for (int i = 0; i < length; ++i) {
        char c = input[i];
        if (c == '\r' || c == '\n') continue;
        int v = value_of(c);
        // '=' only pads the last two places of a group, and a pad in the
        // third place needs one in the fourth.
        bool misplaced = v == kPad ? pending_count_ < 2
                                   : pending_count_ == 3 && value_of(pending_[2]) == kPad;
        if (v < 0 || misplaced) {
            if (qx_verbose) qx_debug_log(0, 0, "CBase64Dec::GetNextBuf: input is not base64\n");
            if (count) *count = written;
            return 0;
        }
        pending_[pending_count_++] = c;
        if (pending_count_ < 4) continue;
        pending_count_ = 0;
        int v2 = value_of(pending_[2]), v3 = value_of(pending_[3]);
        int bytes = v2 == kPad ? 1 : v3 == kPad ? 2 : 3;
        if (written + bytes > room) {
            if (count) *count = written;
            return 0;
        }
        uint32_t word = static_cast<uint32_t>(value_of(pending_[0])) << 18 |
                        static_cast<uint32_t>(value_of(pending_[1])) << 12 |
                        static_cast<uint32_t>(v2 == kPad ? 0 : v2) << 6 | static_cast<uint32_t>(v3 == kPad ? 0 : v3);
        output[written++] = static_cast<unsigned char>(word >> 16);
        if (bytes > 1) output[written++] = static_cast<unsigned char>(word >> 8);
        if (bytes > 2) output[written++] = static_cast<unsigned char>(word);
    }
    if (count) *count = written;
    return 1;
}

int CBase64Dec::GetNextBuf(const char* input, int length, std::vector<unsigned char>* output) {
    if (!output || length < 0) return 0;
    output->assign(static_cast<size_t>(length) * 3 / 4 + 4, 0);
    int count = 0;
    int ok = GetNextBuf(input, length, output->data(), static_cast<int>(output->size()), &count);
    output->resize(static_cast<size_t>(count));
    return ok;
}

namespace {

int flush_block(unsigned char* out, B64BlockState* s) {
    int n = 0;
    if (s->count >= 2) out[n++] = static_cast<unsigned char>(s->values[0] << 2 | s->values[1] >> 4);
    if (s->count >= 3) out[n++] = static_cast<unsigned char>((s->values[1] & 0x0f) << 4 | s->values[2] >> 2);
    s->count = 0;
    return n;
}

}  // namespace

int b64_decode_block(const char* input, int length, unsigned char* output, int room, B64BlockState* state) {
    if (!state || !output || length < 0 || (length > 0 && !input) || state->count > 3) return -1;
    if (static_cast<long>(room) < (static_cast<long>(state->count) + length) / 4 * 3 + 2) return -1;
    if (length == 0) return flush_block(output, state);
    int written = 0;
    for (int i = 0; i < length; ++i) {
        char c = input[i];
        if (c == '=') return written + flush_block(output + written, state);
        int v = value_of(c);
        if (v < 0 || v == kPad) continue;
        state->values[state->count++] = static_cast<uint8_t>(v);
        if (state->count < 4) continue;
        const uint8_t* q = state->values;
        output[written++] = static_cast<unsigned char>(q[0] << 2 | q[1] >> 4);
        output[written++] = static_cast<unsigned char>((q[1] & 0x0f) << 4 | q[2] >> 2);
        output[written++] = static_cast<unsigned char>((q[2] & 0x03) << 6 | q[3]);
        state->count = 0;
    }
    return written;
}
