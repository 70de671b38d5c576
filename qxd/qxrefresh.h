// Asks the local daemon to refresh (reload its policy and databases).
#pragma once

// 0 when the daemon on this host accepted the refresh, else 1: none runs,
// it refused, the exchange broke off, or this process is the daemon.
int qx_r_refresh();
