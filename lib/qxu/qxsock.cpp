#include "lib/qxu/qxsock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/qxu/qxprint.h"

namespace {


// Whether the clean-up at exit is registered; Winsock start-up is counted
// once per process here.
std::mutex g_winsock_mutex;
bool g_winsock_started = false;

void winsock_cleanup() {
    std::lock_guard<std::mutex> lock(g_winsock_mutex);
    g_winsock_started = false;
}

// Linux sockets need no start-up; the codes below are those a failing
// start-up would report, kept so that the messages stay one place.
int winsock_startup() { return 0; }

void log_startup_failure(int code) {
    const char* text;
    switch (code) {
    case WSAEINVAL: text = "Version not Supported by DLL. Aborting..."; break;
    case WSASYSNOTREADY: text = "Network System is not ready. Aborting..."; break;
    case WSAVERNOTSUPPORTED: text = "Version not supported. Aborting..."; break;
    default:
        qx_error_log(0, 0, "QxWinsockInit: WSASTartup failed: unkown error (%x). Aborintg...",
                     static_cast<unsigned>(code));
        return;
    }
    qx_error_log(0, 0, "QxWinsockInit: WSAStartup failed: %s", text);
}

void close_keep_errno(int s) {
    int saved = errno;
    ::close(s);
    errno = saved;
}

}  // namespace

int os_sock_errno() { return WSAGetLastError(); }

void os_set_sock_errno(int code) { WSASetLastError(code); }

const char* os_sock_strerror(int code) { return std::strerror(qx_errno_from_wsa(code)); }

int QxWinsockInit() {
    std::lock_guard<std::mutex> lock(g_winsock_mutex);
    if (g_winsock_started) return 0;
    int rc = winsock_startup();
    if (rc != 0) {
        log_startup_failure(rc);
        return -1;
    }
    if (std::atexit(winsock_cleanup) != 0) {
        qx_error_log(0, 0, "QxWinsockInit: QxWinsockInit failed: atexit(WSAClenup())");
        return -1;
    }
    g_winsock_started = true;
    return 0;
}

int qx_socketpair(int, int type, int protocol, int pair[2]) {
    int lsock = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (lsock < 0) {
        qx_error_log(0, -2, "socketpair: failed to create socket");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback only: the pair must not be reachable from outside.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        qx_error_log(0, -2, "bind failed");
        close_keep_errno(lsock);
        return -1;
    }
    socklen_t alen = sizeof addr;
    if (::getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &alen) < 0) {
        qx_error_log(0, -2, "getsockname failed");
        close_keep_errno(lsock);
        return -1;
    }
    if (::listen(lsock, 5) < 0) {
        qx_error_log(0, -2, "failed to listen on %d", ntohs(addr.sin_port));
        close_keep_errno(lsock);
        return -1;
    }
    int csock = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (csock < 0) {
        qx_error_log(0, -2, "socketpair: failed to create socket");
        close_keep_errno(lsock);
        return -1;
    }
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(csock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        qx_error_log(0, -2, "connect failed");
        close_keep_errno(csock);
        close_keep_errno(lsock);
        return -1;
    }
    // Accept only the connection that came from our own socket: another
    // local process could race to connect to the port in between.
    sockaddr_in mine{};
    socklen_t mlen = sizeof mine;
    ::getsockname(csock, reinterpret_cast<sockaddr*>(&mine), &mlen);
    int asock = -1;
    for (int tries = 0; tries < 16; ++tries) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        int s;
        do {
            s = ::accept4(lsock, reinterpret_cast<sockaddr*>(&from), &flen, SOCK_CLOEXEC);
        } while (s < 0 && errno == EINTR);
        if (s < 0) break;
        if (from.sin_port == mine.sin_port && from.sin_addr.s_addr == mine.sin_addr.s_addr) {
            asock = s;
            break;
        }
        ::close(s);
    }
    if (asock < 0) {
        qx_error_log(0, -2, "connect failed");
        close_keep_errno(csock);
        close_keep_errno(lsock);
        return -1;
    }
    ::close(lsock);
    pair[0] = csock;
    pair[1] = asock;
    return 0;
}

int os_closesocket(int s) { return ::close(s); }

ssize_t os_sock_write(int s, const void* buf, size_t len) {
    if (s < 0) {
        errno = ENOTSOCK;
        return -1;
    }
    return ::send(s, buf, len, MSG_NOSIGNAL);
}

ssize_t os_sock_read(int s, void* buf, size_t len) {
    if (s < 0) {
        errno = ENOTSOCK;
        return -1;
    }
    return ::recv(s, buf, len, 0);
}

int os_set_nonblocking(int s) {
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return 0;
    return ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0 ? 0 : 1;
}

int os_bytes_readable(int s) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) < 0) return -1;
    return n;
}
