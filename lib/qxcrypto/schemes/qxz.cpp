#include "lib/qxcrypto/schemes/qxz.h"
#include "lib/qxcrypto/schemes/qxcrypt_util.h"

#include <cstring>
#include <vector>

#include "lib/qxcrypto/prng/qxrand.h"
#include "lib/qxcrypto/qxkey/qxkeyclient.h"
#include "lib/qxcrypto/qxkey/qxscheme.h"
#include "lib/qxsys/qxkbuf.h"
#include "lib/qxsys/qxkernel.h"
#include "lib/qxu/qxaddr.h"
#include "lib/qxu/qxprint.h"
#include "qxd/rdp.h"


// Rule flags a QXZ key carries.
constexpr uint32_t kQxzKeyFlags = 64;

session_key* decrypt_session_key(const session_key* shared, const uint8_t* ekey, size_t length,
                                 const uint8_t challenge[6], int key_method, int cipher, int md_method,
                                 const uint8_t* my_keyid, const uint8_t* peer_keyid, uint32_t peer) {
    session_key* key = qxkey_decrypt_session_key(shared, ekey, length, challenge, cipher, md_method, 0, peer);
    if (!key) return nullptr;
    key->k_keymethod = static_cast<uint8_t>(key_method);
    key->k_flags = kQxzKeyFlags;
    if (my_keyid) std::memcpy(key->k_keyid_local, my_keyid, 6);
    if (peer_keyid) std::memcpy(key->k_keyid_peer, peer_keyid, 6);
    // Methods and lengths only: the key bytes stay out of every log.
    QXDEBUG("decrypt_session_key: method %d md %d keymethod %d klen %d mdlen %d", key->k_method, key->k_mdmethod,
            key->k_keymethod, key->klen, key->mdlen);
    return key;
}

uint32_t cryptkey2kbuf(const session_key* key) {
    if (!key) return 0;
    session_key work{};
    if (qxcrypto_process_key(key, &work) != 0) return 0;
    const size_t length = ((static_cast<size_t>(work.klen) + 3) & ~size_t{3}) + work.mdlen + QX_SESSION_KEY_HEADER;
    QXDEBUG("crypt2buf is %x len is %x %d", static_cast<unsigned>(work.k_method), static_cast<unsigned>(length),
            static_cast<int>(length));
    uint32_t handle = 0;
    if (length <= sizeof work) {
        handle = qx_kbuf_allocate(length);
        if (!handle) {
            QXDEBUG("cryptkey2kbuf: qx_kbuf_allocate(%d) failed", static_cast<int>(length));
        } else if (qx_kbuf_put(handle, &work, length) != 0) {
            QXDEBUG("cryptkey2kbuf: qx_kbuf_put(%x,%d) failed", handle, static_cast<int>(length));
            qx_kbuf_free(handle, __FILE__, __LINE__);
            handle = 0;
        }
    }
    explicit_bzero(&work, sizeof work);
    return handle;
}

int qx_encrypt_intrcpt(const uint32_t* w, int n, const uint8_t* data, int len) {
    if (!w || n < 6) return 0;
    qxcrypt_seed_kernel();
    const uint32_t dst = htonl(w[2]);
    const uint32_t held = w[5];
    const int ignore = qx_is_my_ip(dst) ? 1 : 0;
    QXDEBUG("qx_encrypt_intrcpt: ignore_retrans is %d", ignore);
    // The datagram's own headers say where the RDP message starts; RDP
    // checks them and gives the held packet its verdict either way.
    std::vector<uint8_t> copy(data && len > 0 ? data : nullptr, data && len > 0 ? data + len : nullptr);
    rdp_handle_intercepted(copy.data(), copy.size(), dst, ignore, held);
    return 0;
}
