#include "lib/qxu/qxpeer_attach.h"

#include "lib/qxu/qxprint.h"

// The communication descriptors are not linked in yet: there is nothing to
// attach to.
QxPeer* qxpeer_attach(int fd, std::unique_ptr<QxPeer>) {
    qx_error_log(0, 0, "QxPeer_create: no communication descriptor %d: not available", fd);
    return nullptr;
}
