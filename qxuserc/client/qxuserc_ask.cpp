#include "qxuserc/client/qxuserc_ask.h"

#include <atomic>

#include "lib/qxu/qxprint.h"

namespace {
std::atomic<QxusercAsk*> g_ask{nullptr};
}

void qxuserc_set_ask(QxusercAsk* ask) { g_ask.store(ask); }

int qxuserc_ask_ok_cancel(const char* caption, const char* text) {
    QxusercAsk* ask = g_ask.load();
    if (!ask) {
        qx_error_log(0, 0, "%s: no user interface to ask, taken as Cancel: %s", caption, text);
        return 0;
    }
    return ask->ok_cancel(caption, text) == 1 ? 1 : 0;
}

void qxuserc_ask_notice(const char* caption, const char* text) {
    QxusercAsk* ask = g_ask.load();
    if (!ask) {
        qx_error_log(0, 0, "%s: %s", caption, text);
        return;
    }
    ask->notice(caption, text);
}
