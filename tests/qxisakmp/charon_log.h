// charon as the gateway: the connection of the IKE glue tests, and what its
// log says of the SAs it made beside this side's SA records (SPIs as it logs
// them and the keys of a record).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "qxisakmp/isakmp_sarows.h"
#include "tests/qxisakmp/netns_peer.h"

using netns_peer::Charon;
using netns_peer::log_chunk;

// A user alice@test with a pre-shared key, aggressive mode, and one child
// to the gateway's own address.
inline std::string aggressive_psk_conf(const std::string& gw_addr) {
    return "connections {\n  rw {\n    version = 1\n    aggressive = yes\n    proposals = 3des-sha1-modp1024\n"
           "    local_addrs = " + gw_addr + "\n"
           "    local {\n      auth = psk\n      id = gw.test\n    }\n"
           "    remote {\n      auth = psk\n      id = alice@test\n    }\n"
           "    children {\n      net {\n        local_ts = " + gw_addr + "/32\n        esp_proposals = 3des-sha1\n"
           "      }\n    }\n  }\n}\n"
           "secrets {\n  ike-alice {\n    id-1 = alice@test\n    id-2 = gw.test\n    secret = \"secret-one\"\n  }\n}\n";
}

inline std::string hex8(uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The SPI of charon's nth "adding inbound|outbound ... SA" line, when that
// line is of the protocol.
inline std::string logged_spi(const std::string& log, const std::string& direction, const std::string& proto, size_t nth) {
    size_t at = 0;
    const std::string label = "adding " + direction + " ";
    for (size_t i = 0; i <= nth; ++i) {
        at = log.find(label, at);
        if (at == std::string::npos) return "";
        at += label.size();
    }
    if (log.compare(at, proto.size() + 3, proto + " SA") != 0) return "";
    at = log.find("SPI 0x", at);
    return at == std::string::npos ? "" : log.substr(at + 6, 8);
}

// The SA record in a kernel buffer's bytes.
inline std::optional<EspSa> esp_of(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->size() < sizeof(EspSa)) return std::nullopt;
    EspSa sa;
    std::memcpy(&sa, bytes->data(), sizeof sa);
    return sa;
}

// The keys of an SA record as charon logs them: encryption and integrity.
inline void expect_keys(const std::optional<EspSa>& sa, const std::string& log, const char* side, size_t nth) {
    ASSERT_TRUE(sa);
    EXPECT_EQ(std::vector<uint8_t>(sa->enc_key, sa->enc_key + 24), log_chunk(log, std::string("encryption ") + side + " key", nth));
    EXPECT_EQ(std::vector<uint8_t>(sa->mac_key, sa->mac_key + 20), log_chunk(log, std::string("integrity ") + side + " key", nth));
}
