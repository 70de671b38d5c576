// The command client's view of the daemon protocol: the service table as
// its commands, the address exchange and the scheme refinement.
#pragma once

#include "lib/qxu/qxasync.h"

struct qxclient_protocol;

// The protocol table (static), and its installation into the command client.
const qxclient_protocol* qxd_client_protocol();
void qxd_client_init();
// The authentication handler of each method, installed by the
// authentication code at start.
void qxd_client_set_auth_handlers(qxasync_handler (*fn)(const char* method));
