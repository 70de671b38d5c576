// The command dispatcher: runs each command that reaches the engine thread
// over the command channel, one at a time, in the order received.
//
// Results: 0 done; -1 failed (the channel reports the error marker under the
// command's number); -2 failed and already reported with an error record.
#pragma once

#include "qxuserc/client/qxuserc_error.h"

class QxSet;

// The engine's commands.
enum QxusercCommand {
    QXUSERC_CMD_ADD = 1,
    QXUSERC_CMD_UPDATE = 2,
    QXUSERC_CMD_EXCHANGE = 4,
    QXUSERC_CMD_LOOPBACK = 7,
    QXUSERC_CMD_LOAD = 8,
    QXUSERC_CMD_RECONNECT = 9,
    QXUSERC_CMD_AUTH_ANSWER = 10,
    QXUSERC_CMD_IKE_ANSWER = 16,
    QXUSERC_CMD_POLICY_LOAD = 20,
    QXUSERC_CMD_POLICY_LOGIN = 22,
    QXUSERC_CMD_LOAD_BOOT = 23,
    QXUSERC_CMD_IKE_ANSWER2 = 24,
    QXUSERC_CMD_DTM_CONNECT = 25,
    QXUSERC_CMD_DTM_DISCONNECT = 26,
    QXUSERC_CMD_SCV_REPORT = 27,
    QXUSERC_CMD_VERIFIED = 28,
    QXUSERC_CMD_MISCONFIGURED = 29,
};

// error is the record of object a (null when there is none) and code its
// plain code (0 when object a is absent).
int qxuserc_exec_switch(int command, QxusercError* error, int code, QxSet* set);

// Reads and installs the compiled policy of that name; only with the driver
// flag (else 0). 0, -1, or an error record (1047) in the result.
QxusercResult loadall(const char* name);

// Set by the application when it was started before logon (-l); the load
// command then sets the event KV_ALIVE_SIGNAL.
void qxuserc_set_started_before_logon(int on);
// 1 when a policy load failed with option load_fail_silent true.
int qxuserc_policy_load_silent();
