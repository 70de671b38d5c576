// Socket shims with the Winsock conventions the library code was written
// for: error numbers are the Windows ones (10035 would block, ...), a
// descriptor is an int and -1 means none (0 is a valid socket).
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/win/wsaerror.h"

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
