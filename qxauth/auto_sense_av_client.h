// The CVP (anti-virus) front end's pieces that stand alone: the action
// keyword of a resource's anti-virus setting.
#pragma once

enum { AV_ACTION_UNSET = 0, AV_ACTION_NONE = 1, AV_ACTION_CURE = 2, AV_ACTION_CHECK = 3 };

// "none", "cure" or "check" in any letter case; anything else (or null) is
// AV_ACTION_UNSET.
int av_action_of(const char* keyword);
