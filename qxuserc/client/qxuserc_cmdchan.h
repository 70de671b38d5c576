// The command channel: commands from the user-interface thread (the master)
// to the engine thread (the slave), as 12-byte records in an anonymous pipe,
// one count of the slave semaphore per record. The reverse pipe and the
// master semaphore exist for symmetry; nothing travels on them.
#pragma once

#include <cstdint>

#include "platform/win/handle.h"
#include "qxuserc/client/qxuserc_error.h"

class QxSet;

// The record as it travels. Object words are 32 bits wide, so each object
// travels as a token of the process-wide table, resolved by the reader:
// object a is 0, one of the codes -1, -2, -3, or the token of an engine
// error record; object b is 0 or the token of an object set.
struct UsercPost {
    int32_t command;
    uint32_t object_a;
    uint32_t object_b;
};
static_assert(sizeof(UsercPost) == 12);

// Records the slave semaphore may count: the most that can wait unread.
constexpr int32_t QXUSERC_MAX_POSTS = 256;

// A dispatch routine: (command, error record or null, the plain code of
// object a when there is no record, object set or null); 0 done, -1 failed
// (reported with the error marker), other values failed and already
// reported. It borrows both objects.
using QxusercSwitchFn = int (*)(int command, QxusercError* error, int code, QxSet* set);

// Opens the channel: 0, or -1 (logged); whatever was made stays open until
// qxuserc_msg_end.
int qxuserc_msg_start();
// Closes it; records still unread are freed with their objects. 0, or -1
// when a pipe end fails to close (the rest stays open).
int qxuserc_msg_end();

// The pipe ends (-1 when closed) and semaphores (null when closed).
int qxuserc_master_write_fd();
int qxuserc_slave_write_fd();
HANDLE qxuserc_slave_semaphore();

// Sends one record on a write end, taking both objects: error is an owned
// record (or null), code a plain code (0, -1, -2, -3) used when error is
// null. The set is taken as its maker's (count 0) or with the one reference
// the caller hands over; the reader releases that reference after dispatch. On the master-to-slave end a record is only written while fewer
// than 256 are outstanding; a refused or failed send frees both objects and
// gives -1, and nothing of it stays in the pipe.
int qxuserc_send_post(int fd, int command, QxusercError* error, int code, QxSet* set);
// The user interface's way to send a command; the set's reference passes in
// every case. 0, or -1 (logged).
int qxuserc_exec(int command, QxSet* set);

// The slave semaphore's handler: reads one record and dispatches it with
// qxuserc_exec_switch, or with the routine set for tests.
void qxuserc_slave_callback(HANDLE semaphore);
// Replaces the routine the callback dispatches with (null restores
// qxuserc_exec_switch).
void qxuserc_set_switch(QxusercSwitchFn fn);
// Dispatches a record read from fd: checks the length, resolves both
// objects, calls fn, frees both objects, and on -1 reports the error marker
// under the command's number. 0 or -1.
int qxuserc_catch_post(int fd, QxusercSwitchFn fn, const UsercPost* post, int bytes);

// Frees an error record; null and the codes -1, -2, -3 are left alone.
void qxuserc_error_free(QxusercError* error);

// Raises emulated signal 100 of this process. 0, or -1 (logged).
int qxuserc_signal_self();
