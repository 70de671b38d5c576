// The DHCP client's restart at engine start on systems before Windows 2000:
// when the DHCP-restart service asked for it through the registry, the DHCP
// client is stopped and started again. Every step writes a time-stamped line
// to the error log.
#pragma once

// 1 when the DHCP-restart service is enabled, 0 when not, -1 when unreadable.
int QX9DHCPenabled();
// value 0 or 1: stores it (true for 1); any other value: true when a restart
// is asked for (the stored value is 1).
bool DHCPstopstart(int value);
// The DHCP client's start type (2 to 4), or 1 when it cannot be read.
int DHCPstarttime();
bool StopDHCPclient();
bool ResumeDHCPclient();
// The engine's hook: the four steps above in their order.
void qxuserc_dhcp_restart();
// Forgets that the engine stopped the DHCP client (tests).
void qxuserc_dhcp_forget();
