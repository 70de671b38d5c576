// The engine as the daemon frame runs it: one frame run becomes one engine
// call, and what the engine hands back goes into the run.
#pragma once

#include "qxisakmp/isakmp_engine.h"
#include "qxisakmp/isakmp_io.h"

// One run on the context slot (created on the first): the engine return
// code, QXIKE_ERROR after an error.
int qxike_engine_run(IkeEngineRun* run, QxIkeNegCxt** slot, int initiator);
// The engine for qxisakmpd_set_engine.
IkeEngine qxike_frame_engine();
// Installs the engine in the daemon, with the IKE SA store behind its SA
// hooks (the other hooks stay as they are).
void qxike_install_engine();
