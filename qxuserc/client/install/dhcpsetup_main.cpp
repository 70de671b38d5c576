// Installs ("-install") or removes ("-uninstall") the DHCP restart service.
#include <cstdio>
#include <string>

#include "qxuserc/client/install/qx9dhcp.h"

int main(int argc, char** argv) {
    std::string out, err;
    int rc = qx9dhcp::dhcpsetup_main(argc, argv, &out, &err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return rc;
}
