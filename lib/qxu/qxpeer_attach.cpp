#include "lib/qxu/qxpeer_attach.h"

#include "lib/qxcrypto/qxenc/qxcomm.h"

QxPeer* qxpeer_attach(int fd, std::unique_ptr<QxPeer> peer) {
    qxcomm_setpeer(nullptr, fd, std::move(peer));
    return qxcomm_getpeer(fd);
}
