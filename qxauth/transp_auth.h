// Intercepted connections of the security servers. A connection redirected
// to a server transparently has a real destination other than the server's
// own address; the table below holds those destinations by client address
// and port (filled by whatever intercepts, or by tests). The server's own
// sockets toward destinations are opened here too.
#pragma once

#include <cstdint>

// Records the destination of the connection from addr:port (network order).
void transp_auth_add(uint32_t clnt_addr, uint16_t clnt_port, uint32_t dst_addr, uint16_t dst_port);
// Drops every entry.
void transp_auth_clear();
// What the kernel told of a connection's original destination; it stays
// while the connection lasts, so each later request of it need not ask.
struct transp_orig_dst {
    int known = 0;  // 0 not asked yet, 1 redirected to addr:port, -1 came straight here
    uint32_t addr = 0;
    uint16_t port = 0;
};
// The destination of an accepted socket: 1 and the destination when the
// connection was intercepted (the table above, else the kernel's record of
// a redirected connection), else 0 with both left unchanged. kept, when
// given, holds the kernel's answer for the connection across calls.
int transp_auth_conn_state(int sock, uint32_t clnt_addr, uint16_t clnt_port, uint32_t* dst_addr,
                           uint16_t* dst_port, transp_orig_dst* kept = nullptr);
// The proxy tables: the sockets the security servers accepted for
// connections a rule allowed, each with the connection it carries when
// known (addresses network order, ports host order).
struct proxy_conn {
    uint32_t src = 0, dst = 0;
    uint16_t sport = 0, dport = 0;
};
// Enters the socket (again: the entry is replaced); conn null enters it
// without addresses. 0, or -1 for no socket.
int new_proxy_sock(int sock, const proxy_conn* conn);
// 1 when the socket is in the tables (*has_conn says whether it carries a
// connection, *conn gets it), else 0. Either pointer may be null.
int proxy_sock_find(int sock, proxy_conn* conn, int* has_conn);
// Forgets a socket of the proxy tables before it is closed.
void transp_auth_detach(int sock);
// The mark (SO_MARK) of the server's own sockets toward destinations.
constexpr int kTranspOwnMark = 1;
// A non-blocking socket connecting to dst (network order): the socket, or -1.
// *local_port gets the local port (host order).
int transp_auth_prepare_socket(uint32_t dst_addr, uint16_t dst_port, int* local_port);
// The same for the data connections of the FTP gateway.
int transp_auth_connect_for_f2ht(uint32_t dst_addr, uint16_t dst_port, int* local_port);
