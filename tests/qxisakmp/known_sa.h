// A phase-1 SA of fixed cookies and keys (3DES, SHA-1) for exchanges run
// under it by hand.
#pragma once

#include <arpa/inet.h>

#include "lib/qxcrypto/qxenc/qxcryptalg.h"
#include "lib/qxcrypto/qxmd/qxskipmac.h"
#include "qxisakmp/isakmp_engine.h"

inline QxIkeSa known_phase1_sa() {
    QxIkeSa sa;
    sa.peer = inet_addr("10.1.2.3");
    for (int i = 0; i < 8; ++i) {
        sa.icookie[i] = static_cast<uint8_t>(0x10 + i);
        sa.rcookie[i] = static_cast<uint8_t>(0x20 + i);
        sa.iv[i] = static_cast<uint8_t>(0x30 + i);
    }
    sa.enc_row = qxskipcrypt_by_ike_id(5, 1);
    sa.hash_row = qxskipmac_by_ike_id(2, 1);
    for (int i = 0; i < 20; ++i) {
        sa.keys.skeyid[i] = static_cast<uint8_t>(0x80 + i);
        sa.keys.skeyid_a[i] = static_cast<uint8_t>(0x40 + i);
    }
    for (int i = 0; i < 24; ++i) sa.keys.enc_key[i] = static_cast<uint8_t>(0x60 + i);
    sa.keys.prf_len = 20;
    sa.keys.enc_key_len = 24;
    return sa;
}
