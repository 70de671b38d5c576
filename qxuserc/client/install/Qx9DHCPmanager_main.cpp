// The DHCP restart service's program, started by the service manager.
#include "qxuserc/client/install/qx9dhcp.h"

int main() { return qx9dhcp::qx9dhcp_main(); }
