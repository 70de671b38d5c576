#include "platform/win/wsaerror.h"

#include <cerrno>

namespace {

struct ErrnoPair {
    int err;
    int wsa;
};

// errno -> Windows. The reverse takes the first row of a Windows number, so
// a row that only widens the forward direction (EPIPE) comes after the
// row that owns the number.
constexpr ErrnoPair kErrnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    // Rows below only widen errno -> Windows; the reverse takes the first row.
    {EPERM, WSAEACCES},
    {ENFILE, WSAEMFILE},
    {ENOMEM, WSAENOBUFS},
    // A send to a peer that is gone is a reset on Windows.
    {EPIPE, WSAECONNRESET},
};

}  // namespace

int qx_wsa_from_errno(int err) {
    for (const auto& row : kErrnoTable)
        if (row.err == err) return row.wsa;
    return err;
}

int qx_errno_from_wsa(int code) {
    for (const auto& row : kErrnoTable)
        if (row.wsa == code) return row.err;
    return code;
}

// The last socket error is errno itself, read through the mapping, so a
// caller may ask right after any failed call without the callee storing it.
int WSAGetLastError() { return qx_wsa_from_errno(errno); }
void WSASetLastError(int code) { errno = qx_errno_from_wsa(code); }

int qx_wsa_set_from_errno() { return WSAGetLastError(); }
