// The main frame's start-up duties: keeping the program to one instance per
// machine before any window exists, and how many times to wait for a
// service instance that still holds the machine.
#pragma once

#include "platform/win/handle.h"

// MaxTimesToWait of the product key: 1 to 30 as stored, 12 otherwise.
int MaxTimesToWait();

// 0 when this instance may run (the names it holds stay held until
// qxenc_close_instance_names), 1 when it must end. background is -b.
//
// A name counts as held while a live process owns its mutex, so a holder
// that crashed leaves nothing behind.
int CheckForOther(bool background);
// Closes the "ServiceMutex" and "PreventSecondQXencInstance" handles (Kill).
void qxenc_close_instance_names();
