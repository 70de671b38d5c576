/*
 * Starts a private X display with its helper programs and one QApplication for the whole test
 * binary, then lets tests compare windows with golden pictures and send them real input. Set-up
 * ends either with the ready flag set or, when it gives up, with a reason that tests show when
 * they skip. Checks and input commands wait through one event-serving helper, so Qt keeps painting
 * while model threads or child processes work. A picture is first saved in the shot directory,
 * then compared with the golden of the same name or copied over it.
 */
#include "tests/ui/screen_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/dump.h"
#include "platform/ui/qt/renderer.h"
#include "platform/ui/window.h"

namespace screen {
namespace {

std::string g_why;
// Set as the last step of SetUp, so true means the display was reached and both QApplication and
// renderer were started.
bool g_ready = false;
// Kept in start order with Xvfb first, because TearDown relies on that order.
std::vector<pid_t> g_children;
QApplication* g_app = nullptr;

// Returns the child's pid at once; the caller has to reap it with waitpid. A program that cannot
// be executed shows up only as exit status 127.
pid_t start(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        // Plain exit() would run the exit handlers and flush the stdio buffers that the fork
        // copied from the test process.
        _exit(127);
    }
    return pid;
}

bool on_path(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string golden_path(const std::string& name) { return std::string(QX_UI_GOLDEN_DIR) + "/" + name + ".png"; }

::testing::AssertionResult compare(const std::string& shot, const std::string& name) {
    std::string golden = golden_path(name);
    // In this mode nothing is compared: the new picture replaces the golden and the check passes.
    if (std::getenv("QX_UI_WRITE_GOLDEN")) {
        std::filesystem::copy_file(shot, golden, std::filesystem::copy_options::overwrite_existing);
        return ::testing::AssertionSuccess();
    }
    QImage want(QString::fromStdString(golden)), got(QString::fromStdString(shot));
    if (want.isNull()) return ::testing::AssertionFailure() << "no golden " << golden << " (run make_goldens.sh)";
    // Both sides are brought to one pixel format, so a PNG stored differently still matches. The
    // comparison itself is exact: one differing pixel or another size fails.
    if (want.convertToFormat(QImage::Format_ARGB32) != got.convertToFormat(QImage::Format_ARGB32))
        return ::testing::AssertionFailure() << name << " differs from its golden; the picture is " << shot;
    return ::testing::AssertionSuccess();
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        for (const char* p : {"Xvfb", "openbox", "trayer", "xdotool"})
            if (!on_path(p)) {
                g_why = std::string(p) + " is not installed (scripts/deps.sh installs it)";
                return;
            }
        // Takes the first number from 90 with neither a socket nor a lock file. With a socket for
        // 90 and only a lock for 91, the display is :92.
        int display = 90;
        while (access(("/tmp/.X11-unix/X" + std::to_string(display)).c_str(), F_OK) == 0 ||
               access(("/tmp/.X" + std::to_string(display) + "-lock").c_str(), F_OK) == 0)
            ++display;
        std::string name = ":" + std::to_string(display);
        g_children.push_back(start({"Xvfb", name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}));
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        // Waits at most 200 times 20 ms, about 4 seconds, for the server's socket to appear.
        for (int i = 0; i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(20000);
        if (access(socket.c_str(), F_OK) != 0) {
            g_why = "Xvfb did not start";
            return;
        }
        // Both variables must be set before QApplication is constructed, since it picks its
        // platform and connects there. openbox and trayer inherit DISPLAY too.
        setenv("DISPLAY", name.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        g_children.push_back(start({"openbox"}));
        g_children.push_back(start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                    "--height", "24", "--SetDockType", "true"}));
        // The tray host must own the tray before the first icon is made.
        for (int i = 0; i < 100 && std::system("xdotool search --class trayer >/dev/null 2>&1") != 0; ++i)
            usleep(50000);
        usleep(200000);
        // QApplication keeps referring to argc and argv for its whole life, hence the static
        // storage.
        static int argc = 1;
        static char prog[] = "test_ui";
        static char* argv[] = {prog, nullptr};
        g_app = new QApplication(argc, argv);
        QApplication::setCursorFlashTime(0);  // a blinking caret would change the pictures
        // Tests close their windows one after another; closing the last one must not ask the
        // application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        qx_qt_start();
        g_ready = true;
    }
    void TearDown() override {
        // Null when SetUp gave up early. The renderer is stopped while the application still
        // exists.
        if (g_app) {
            qx_qt_stop();
            delete g_app;
            g_app = nullptr;
        }
        // Runs backwards so that the tray host and window manager end before the X server they are
        // connected to.
        for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) {
            kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
    }
};

// The initializer registers the environment before main runs; gtest then owns and deletes the
// object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

bool ready() { return g_ready; }
const std::string& why_not() { return g_why; }

bool until(const std::function<bool()>& pred, int timeout_ms) { return qx_qt_process_until(pred, timeout_ms); }

// Must be called on the Qt thread, which serves events while open() runs on the model thread. The
// observer passes the handle across through the atomic, and EndDialog lets open() return so that
// the join completes.
void check_dialog(const std::string& golden, const std::function<void()>& open, int template_id) {
    std::atomic<HWND> dlg{0};
    std::thread t([&] {
        qx_thread_set_desktop(QX_DESKTOP_DEFAULT);
        const int observer = qx_ui_observe([&](const QxUiEvent& e) {
            if (e.change != QxUiChange::dialog_open) return;
            if (template_id == 0 || qx_dialog_template_id(e.hwnd) == template_id) dlg = e.hwnd;
        });
        open();
        qx_ui_unobserve(observer);
    });
    EXPECT_TRUE(until([&] { return dlg.load() != 0; })) << golden;
    if (dlg) {
        EXPECT_TRUE(shown_as_modelled(dlg)) << golden;
        EXPECT_TRUE(looks_like(dlg, golden));
        EndDialog(dlg, IDCANCEL);
    }
    t.join();
}

::testing::AssertionResult shown_as_modelled(HWND hwnd) {
    std::string want;
    bool same = until([&] {
        // Taken anew on each try, because the model may still be changing; the last dump is kept
        // for the failure message.
        want = qx_ui_dump(hwnd);
        return qx_qt_shown(hwnd) && qx_qt_dump(hwnd) == want;
    });
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "model:\n" << want << "renderer:\n" << qx_qt_dump(hwnd);
}

::testing::AssertionResult looks_like(HWND hwnd, const std::string& name) {
    // Focus frames differ between an active window and one that is not:
    // the window manager must have activated it, and Qt painted it since.
    until([&] { return qx_qt_activate(hwnd); }, 3000);
    // The predicate never holds, so this simply serves Qt events for the full 300 ms.
    until([] { return false; }, 300);
    std::string shot = std::string(QX_UI_SHOT_DIR) + "/" + name + ".png";
    if (!qx_qt_grab(hwnd, shot.c_str())) return ::testing::AssertionFailure() << "nothing drawn for " << name;
    return compare(shot, name);
}

::testing::AssertionResult tray_looks_like(HWND hwnd, UINT id, const std::string& name) {
    std::string shot = std::string(QX_UI_SHOT_DIR) + "/" + name + ".png";
    if (!qx_qt_grab_tray(hwnd, id, shot.c_str())) return ::testing::AssertionFailure() << "no tray icon " << name;
    return compare(shot, name);
}

namespace {

bool run(const std::string& cmd) {
    // xdotool runs while Qt keeps serving its events.
    pid_t pid = start({"sh", "-c", cmd});
    int status = 0;
    // WNOHANG makes each check return at once, leaving Qt free to handle the very input xdotool is
    // sending.
    until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool click_at(int x, int y) {
    return run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

bool click(HWND hwnd) {
    int x, y, w, h;
    if (!qx_qt_screen_rect(hwnd, &x, &y, &w, &h)) return false;
    // A control at x 100 with width 45 is clicked at x 122, as the half is rounded down.
    return click_at(x + w / 2, y + h / 2);
}

bool key(const std::string& name) { return run("xdotool key " + name); }

// The quotes hand the text to xdotool as one argument, spaces included; the text itself must not
// contain a single quote.
bool type(const std::string& text) { return run("xdotool type --delay 20 '" + text + "'"); }

}  // namespace screen
