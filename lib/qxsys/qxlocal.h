// Small readers the engine and the library share: the control version, the
// server ports, and whether an address or a name stands for this host.
#pragma once

#include <cstdint>

// The control version read last (0x20000000 until read, or when the file
// is missing or bad).
uint32_t qx_control_version();
// Reads "local.ctlver" of dir (one hexadecimal number): 1 read, 2 present
// but unreadable or without a number, 3 missing.
int load_control_version(const char* dir);

// The port of service in "ports.conf" of the installation's "conf", or
// default_port when the file, the name or a positive port is missing.
int qx_get_server_port(const char* service, int default_port);

// 1 for 127.0.0.1 and for an address of this host's interfaces (network
// order), else 0. The interface addresses are taken again after 100 s.
int qx_is_local_address(uint32_t addr);
// 1 when the name stands for this host (null, its host name, the name of
// its chosen address, a network object or hosts entry with a local
// address), else 0; always 0 while the switch is on.
int qx_is_local_host(const char* name);
// The name gethostname gave on the first call ("" when it failed).
const char* qx_local_host_name();
// Makes every name non-local (1) or not (0); returns the previous value.
int qx_set_no_local_hosts(int on);
