// Socket shims with the Winsock conventions the library code was written
// for: error numbers are the Windows ones (10035 would block, ...), a
// descriptor is an int and -1 means none (0 is a valid socket).
#pragma once

#include <cstddef>
#include <sys/types.h>

// Windows socket error numbers that callers compare against.
enum : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
};

// The one translation between errno and the Windows numbers. An errno with
// no Windows counterpart passes through unchanged (it stays below 10000, so
// it is never mistaken for a socket code), and so does its inverse.
int qx_wsa_from_errno(int err);
int qx_errno_from_wsa(int code);

// The last socket error of this thread, as a Windows number. Socket calls
// report through errno, so this reads errno: ask right after the failed call.
int os_sock_errno();
void os_set_sock_errno(int code);
// Text of a Windows socket error number (strerror of its errno).
const char* os_sock_strerror(int code);

// Nothing to start on Linux; keeps the start-up contract: registers the
// clean-up at exit once and logs a failure. 0 on success, -1 on failure.
int QxWinsockInit();

// A connected pair of stream sockets over 127.0.0.1; the family is ignored
// (named apart from the C library's socketpair). 0 or -1.
int qx_socketpair(int family, int type, int protocol, int pair[2]);

int os_closesocket(int s);
// send/recv with no flags; never raise SIGPIPE. -1 for no socket (-1).
ssize_t os_sock_write(int s, const void* buf, size_t len);
ssize_t os_sock_read(int s, void* buf, size_t len);
// 1 on success, 0 on failure.
int os_set_nonblocking(int s);
// Bytes waiting to be read, -1 on error.
int os_bytes_readable(int s);
