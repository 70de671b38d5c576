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

// The load's steps owned by the DNS, policy-mode and desktop-policy
// modules. Each is installed by its owner; one left null is skipped with a
// log line.
struct QxusercLoadHooks {
    // The LMhosts lines from the sites' DNS information: 0 or -1 (a failure
    // is only logged).
    int (*lm_refresh)() = nullptr;
    // 1 when some site has DNS information, and when the hosts file holds
    // this program's lines: the hosts lines are then rewritten.
    int (*dnsinfo_exists)() = nullptr;
    int (*dns_hosts_lines_exists)() = nullptr;
    int (*dns_refresh)() = nullptr;
    // The DNS translation tables: 0 or negative.
    int (*dns_refresh_dns_xlate)() = nullptr;
    // 1 when this machine forwards IP; the policy is then 0.
    int (*ip_routing_enabled)() = nullptr;
    // Puts the engine in that desktop policy: 0 or -1.
    int (*load_policy)(int policy) = nullptr;
    // The desktop-policy session's verification state: 0, 2 misconfigured,
    // 3 verified, -1 failure.
    int (*verification_state)() = nullptr;
};
void qxuserc_set_load_hooks(const QxusercLoadHooks& hooks);
QxusercLoadHooks qxuserc_load_hooks();

// Set by the application when it was started before logon (-l); the load
// command then sets the event KV_ALIVE_SIGNAL.
void qxuserc_set_started_before_logon(int on);
// 1 when a policy load failed with option load_fail_silent true.
int qxuserc_policy_load_silent();
