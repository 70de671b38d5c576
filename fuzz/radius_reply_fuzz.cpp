// The RADIUS reply reader. Option bit 0 clear: the payload is a datagram as
// it arrives. Set: the payload is a code and attributes that get a correct
// length and Response Authenticator, so that the attribute walk and the
// Message-Authenticator check are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "lib/qxcrypto/qxmd/qxmd5.h"
#include "qxauth/au/radius.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::Input in = fuzz::split_options(data, size);
    const std::string secret = "fuzzsecret";
    const uint8_t auth[kRadiusAuthLen] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
    std::vector<uint8_t> packet(in.payload.begin(), in.payload.end());
    if ((in.options & 1) && !packet.empty() && packet.size() + 19 <= kRadiusPacketMax) {
        std::vector<uint8_t> p = {packet[0], 5, 0, 0};
        p.insert(p.end(), auth, auth + kRadiusAuthLen);
        p.insert(p.end(), packet.begin() + 1, packet.end());
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        qxmd5_ctx ctx;
        qxmd5_init(&ctx);
        qxmd5_update(&ctx, p.data(), p.size());
        qxmd5_update(&ctx, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
        qxmd5_final(p.data() + 4, &ctx);
        packet = std::move(p);
    }
    radius_reply reply;
    const char* why = nullptr;
    const int rc = radius_read_reply(packet.data(), packet.size(), 5, auth, secret, &reply, &why);
    if (rc != 0 && rc != -1) __builtin_trap();
    if (rc == -1 && !why) __builtin_trap();
    return 0;
}
