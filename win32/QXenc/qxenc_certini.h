// The servers of entrust.ini (dialog 186, Certificates > Configure INI
// file): the CA manager and the directory server of section "Entrust
// Settings", each "host+port".
#pragma once

#include <string>

#include "platform/ui/uitypes.h"

struct QxencEntrustServers {
    std::string manager_host, manager_port;  // key Manager, default "+709"
    std::string server_host, server_port;    // key Server, default "+389"
};

// Reads the two keys of the file's text (values cut at 128 characters),
// each split at its first "+".
QxencEntrustServers qxenc_entrust_servers_read(const std::string& ini_text);
// The text with both keys set to host + "+" + port: replaced where they
// are, else added to the section (made at the end when missing); the other
// lines stay as they were.
std::string qxenc_entrust_servers_write(const std::string& ini_text, const QxencEntrustServers& servers);

// A host that is not a dotted address becomes its first IPv4 address as
// "%u.%u.%u.%u"; false when the name does not resolve.
bool qxenc_resolve_host(std::string* host);

constexpr int QXENC_IDD_ENTRUST_INI = 186;
constexpr int QXENC_INI_MANAGER_HOST = 1100;
constexpr int QXENC_INI_MANAGER_PORT = 1101;
constexpr int QXENC_INI_SERVER_HOST = 1102;
constexpr int QXENC_INI_SERVER_PORT = 1103;

// The menu command: the dialog on the file at path; 1 when written, 0 when
// cancelled, -1 when the file cannot be used (string 154 shown).
int qxenc_configure_entrust_ini(HWND parent, const std::string& path);
