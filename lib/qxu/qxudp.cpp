#include "lib/qxu/qxudp.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "lib/qxu/qxprint.h"
#include "platform/win/wsaerror.h"

int udp_send(const qx_udp_handle* handle, const void* data, size_t length) {
    if (!handle) {
        qx_error_log(0, 0, "udp_send: got a NULL handle");
        return -1;
    }
    ssize_t n = ::sendto(handle->sock, data, length, 0, reinterpret_cast<const sockaddr*>(&handle->dest),
                         sizeof handle->dest);
    if (n < 0) {
        qx_error_log(0, -2, "sendto: %d", qx_wsa_from_errno(errno));
        return -1;
    }
    return static_cast<int>(n);
}
