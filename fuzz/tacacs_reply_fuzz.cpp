// The TACACS+ reply reader, fed a stream in pieces as the client receives
// it. Option bit 0 clear: the payload is the stream as it arrives. Set: the
// payload is a series of bodies (each behind a one-byte length) that get a
// correct header and obfuscation, so that the body's fields are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "qxauth/au/tacacs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string key = "fuzzkey";
    const uint32_t session = 0x5eed1234;
    std::string stream(in.payload);
    if (in.options & 1) {
        stream.clear();
        uint8_t seq = 2;
        for (size_t at = 0; at < in.payload.size();) {
            const size_t n = std::min<size_t>(static_cast<uint8_t>(in.payload[at]), in.payload.size() - at - 1);
            const std::vector<uint8_t> body(in.payload.begin() + at + 1, in.payload.begin() + at + 1 + n);
            const auto p = tacacs_packet(seq, session, key, body);
            stream.append(p.begin(), p.end());
            at += 1 + n;
            seq += 2;
        }
    }
    fuzz::Pieces pieces(stream, in.options);
    std::vector<uint8_t> buffer;
    uint8_t seq = 2;
    while (!pieces.done()) {
        const std::string_view piece = pieces.next();
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        for (;;) {
            tacacs_reply reply;
            size_t used = 0;
            const char* why = nullptr;
            const int rc = tacacs_read_reply(buffer.data(), buffer.size(), seq, session, key, &reply, &used, &why);
            if (rc == 0) break;
            if (rc < 0) {
                if (!why) __builtin_trap();
                return 0;
            }
            if (used < kTacHeader || used > buffer.size()) __builtin_trap();
            buffer.erase(buffer.begin(), buffer.begin() + used);
            seq += 2;
        }
    }
    return 0;
}
