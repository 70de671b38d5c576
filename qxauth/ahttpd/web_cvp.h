// The anti-virus channel of the HTTP security server on the CVP front end:
// the resource's response settings name the CVP server ("cvp_server", a
// dotted IPv4 address, and "cvp_port", decimal), and the front end's
// channel carries the reply there and the checked bytes back.
#pragma once

// Makes the front end the server's anti-virus channel and runs the front
// end's sessions on the server's event loop.
void web_cvp_register();

// Channels handed out and not yet closed; for tests.
int web_cvp_open_channels();
