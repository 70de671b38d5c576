// Sending datagrams to one fixed destination.
#pragma once

#include <cstddef>
#include <netinet/in.h>

struct qx_udp_handle {
    int sock;
    sockaddr_in dest;
};

// Bytes sent, or -1 (logged).
int udp_send(const qx_udp_handle* handle, const void* data, size_t length);
