// The file-dialog helper program: no arguments, no output; a person sees the
// dialog through the renderer when a display is there.
#include "qxuserc/client/install/kvfdlg.h"

#ifdef QX_HAVE_QT
#include "platform/ui/qt/renderer.h"
#endif

int main() {
#ifdef QX_HAVE_QT
    if (qx_qt_wanted()) return qx_qt_run(kvfdlg_run);
#endif
    return kvfdlg_run();
}
