// The client program: its windows are drawn when a display is there,
// headless otherwise.
#include <signal.h>

#include "win32/QXenc/qxenc_app.h"
#ifdef QX_HAVE_QT
#include "platform/ui/qt/renderer.h"
#endif

int main(int argc, char** argv) {
#ifdef QX_HAVE_QT
    if (qx_qt_wanted()) {
        // The program's waiter takes the signals; the drawing thread too
        // must leave them to it.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        qxenc_set_windows(true);
        return qx_qt_run([&] { return qxenc_main(argc, argv); });
    }
#endif
    return qxenc_main(argc, argv);
}
