// Inside the engine: what its steps, schemes and settings share.
#pragma once

#include "qxauth/au/au.h"

// Runs scheme 1..8 for the session (the scheme dispatch step).
void au_run_scheme(au_session* session, int scheme);
// Releases the per-scheme state of a session being freed.
void au_scheme_cleanup(au_session* session);
// The track setting back to the properties' default.
void au_track_reset();
