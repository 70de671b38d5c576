#include "qxauth/auto_sense_av_client.h"

#include <strings.h>

int av_action_of(const char* keyword) {
    if (!keyword) return AV_ACTION_UNSET;
    static const struct {
        const char* word;
        int action;
    } kWords[] = {{"none", AV_ACTION_NONE}, {"cure", AV_ACTION_CURE}, {"check", AV_ACTION_CHECK}};
    for (const auto& w : kWords)
        if (strcasecmp(keyword, w.word) == 0) return w.action;
    return AV_ACTION_UNSET;
}
