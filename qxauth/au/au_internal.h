// Inside the engine: what its steps, schemes and settings share.
#pragma once

#include <cstddef>

#include "qxauth/au/au.h"

// The longest internal password the stored hash can tell apart.
constexpr size_t kInternalPasswordMax = 8;

// Runs scheme 1..8 for the session (the scheme dispatch step).
void au_run_scheme(au_session* session, int scheme);
// Releases the per-scheme state of a session being freed.
void au_scheme_cleanup(au_session* session);
// The track setting back to the properties' default.
void au_track_reset();
// Pushes the io, or fails the session when it could not be made.
void au_push_or_fail(au_session* session, au_io* io);
// The RADIUS and TACACS schemes, and the release of their exchanges.
void au_scheme_radius(au_session* session);
void au_radius_cleanup(au_session* session);
void au_scheme_tacacs(au_session* session);
void au_tacacs_cleanup(au_session* session);
void au_scheme_securid(au_session* session);
void au_scheme_defender(au_session* session);
// Ends (after a grant) or forgets the session's Defender session.
void au_defender_cleanup(au_session* session);
// A success io of the scheme (status 0), which continues to the result step.
void au_scheme_succeed(au_session* session, uint32_t code, const char* text);
// The internal password of a directory user: checked by its account unit,
// then its age, and an expired one changed.
void au_internal_ldap(au_session* session);
// The internal password's success: its reason, text and result step.
void au_internal_success(au_session* session);
// The strength check of a new directory password: at least the policy's
// length (never under 2), at most kInternalPasswordMax, unlike the old one,
// and the policy's least counts of lower-case letters, capitals, digits and
// other characters. 1 strong enough, else 0.
int au_password_strong(const char* password, const char* old_password);
