#include "qxd/qxrefresh.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

#include "lib/qxsys/qxlocal.h"
#include "lib/qxu/qxfile.h"
#include "lib/qxu/qxprint.h"
#include "qxd/qxargs.h"
#include "qxd/qxconnect.h"
#include "qxd/qxwire.h"

namespace {

constexpr int kConnectSeconds = 10;

// The daemon's process id from "qxd.pid" of "tmp", else of "log"; -1 when
// neither holds one.
int daemon_pid() {
    for (const char* dir : {"tmp", "log"}) {
        const char* p = qx_dir_file_path(dir, "qxd.pid");
        FILE* f = p ? std::fopen(p, "r") : nullptr;
        if (!f) continue;
        int pid = -1;
        int n = std::fscanf(f, "%d", &pid);
        std::fclose(f);
        if (n == 1) return pid;
    }
    return -1;
}

}  // namespace

int qx_r_refresh() {
    if (daemon_pid() == static_cast<int>(::getpid())) return 1;
    qx_error_log(0, 0, "qx_r_refresh: refreshing localhost");
    const int port = qx_get_server_port("qxd", 256);
    int fd = qxd_connect_addr(htonl(INADDR_LOOPBACK), port, kConnectSeconds);
    if (fd < 0) {
        qx_error_log(0, -1, "qx_r_refresh: cannot connect to localhost.%d", port);
        return 1;
    }
    // A broken exchange is a status here: the call layer returns, it does
    // not jump out of this frame.
    int rc = -1;
    if (al_call(fd, AL_REFRESH) != 0) {  // the call closed the descriptor
        qx_error_log(0, -1, "qx_r_refresh: aborting on localhost");
        return 1;
    }
    if (al_getout(fd, AL_REFRESH, &rc) != 0) {
        qx_error_log(0, -1, "qx_r_refresh: aborting on localhost");
        qxwire_close(fd);
        return 1;
    }
    const int error = rc < 0 ? qxd_errno : 0;
    qx_error_log(0, 0, "qx_r_refresh: rc = %d, errno = %d", rc, error);
    al_call(fd, 0);
    qxwire_close(fd);
    return rc < 0 ? 1 : 0;
}
