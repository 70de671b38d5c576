// The installer of the DHCP restart service.
#include <string>

#include "platform/registry/registry.h"
#include "qxuserc/client/install/install_common.h"
#include "qxuserc/client/install/qx9dhcp.h"

namespace qx9dhcp {

namespace {

struct Scm {
    HANDLE h = nullptr;
    ~Scm() {
        if (h) CloseServiceHandle(h);
    }
};

}  // namespace

int dhcpsetup_main(int argc, const char* const* argv, std::string* out, std::string* err) {
    std::string arg = argc == 2 && argv[1] ? argv[1] : "";
    if (arg != "-install" && arg != "-uninstall") {
        *out += "Usage: '" + std::string(argc > 0 && argv[0] ? argv[0] : "dhcpsetup") + "' -install/-uninstall\n";
        return 2;
    }
    Scm manager;
    manager.h = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager.h) {
        *err += "dhcpsetup: cannot open the service manager\n";
        return 1;
    }
    Scm service;
    if (arg == "-install") {
        std::string dir;
        if (!qxinst_install_dir(&dir)) {
            *err += "dhcpsetup: the installation folder (QXDIR) is not known\n";
            return 1;
        }
        // Quoted whole, so a folder with blanks names one program.
        std::string binary = "\"" + dir + "/bin/" + QX9DHCP_SERVICE + "\"";
        service.h = CreateService(manager.h, QX9DHCP_SERVICE, QX9DHCP_SERVICE, SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                  "DHCP");
        if (!service.h) {
            *err += "dhcpsetup: cannot create the service " + std::string(QX9DHCP_SERVICE) + " (error " +
                    std::to_string(GetLastError()) + ")\n";
            return 1;
        }
        *out += std::string(QX9DHCP_SERVICE) + " installed\n";
        return 0;
    }
    service.h = OpenService(manager.h, QX9DHCP_SERVICE, SERVICE_DELETE);
    if (!service.h || !DeleteService(service.h)) {
        *err += "dhcpsetup: cannot remove the service " + std::string(QX9DHCP_SERVICE) + " (error " +
                std::to_string(GetLastError()) + ")\n";
        return 1;
    }
    *out += std::string(QX9DHCP_SERVICE) + " removed\n";
    return 0;
}

}  // namespace qx9dhcp
