// A second process of the session for the bus tests: registers the test's
// messages in its own order, listens, and answers each ping to its window or
// its thread with a pong posted to the thread named in wParam; a WM_COMMAND
// to its window is answered with a pong to the sender's main thread.
#include <cstdio>

#include "platform/ui/bus.h"
#include "platform/ui/window.h"
#include "platform/win/thread.h"

int main() {
    UINT quit = RegisterWindowMessage("quit-test");
    UINT pong = RegisterWindowMessage("pong-test");
    UINT ping = RegisterWindowMessage("ping-test");
    if (!quit || !pong || !ping || !qx_bus_start()) return 2;
    static UINT s_ping, s_pong;
    s_ping = ping;
    s_pong = pong;
    // The pong carries who the peer was told sent the ping.
    auto answer = [](const MSG& m, LPARAM add) {
        DWORD pid = 0, uid = 0;
        qx_message_sender(&pid, &uid);
        PostThreadMessage(static_cast<DWORD>(m.wParam), s_pong, pid, m.lParam + add);
    };
    static decltype(answer)* s_answer = &answer;
    HWND w = CreateWindowEx("peer", "peer", 0,
                            [](HWND h, UINT m, WPARAM wp, LPARAM lp, void*) -> LRESULT {
                                if (m == WM_COMMAND) {
                                    DWORD pid = 0, uid = 0;
                                    qx_message_sender(&pid, &uid);
                                    PostThreadMessage(pid, s_pong, wp, lp);
                                }
                                if (m == s_ping) {
                                    MSG msg{h, m, wp, lp};
                                    qx_message_sender(&msg.sender_pid, &msg.sender_uid);
                                    (*s_answer)(msg, 1);
                                }
                                return 0;
                            },
                            nullptr);
    qx_thread_set_handler([&](const MSG& m) {
        if (m.message == ping) answer(m, 2);
        if (m.message == quit) PostQuitMessage(0);
    });
    std::printf("ready %u %u\n", GetCurrentThreadId(), ping);
    std::fflush(stdout);
    MSG m;
    while (GetMessage(&m)) DispatchMessage(&m);
    DestroyWindow(w);
    qx_bus_stop();
    return 0;
}
