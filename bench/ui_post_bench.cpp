// A message posted from one thread and dispatched on another: the window
// layer's PostMessage to a window whose thread runs its loop, beside Qt's
// QCoreApplication::postEvent to an object living in a QThread's event loop.
// Each iteration posts a batch and waits until the receiver has handled it;
// items per second are messages dispatched.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <atomic>
#include <thread>

#include "platform/ui/window.h"

namespace {

constexpr int kBatch = 1000;
constexpr UINT kWork = WM_USER + 1;

std::atomic<long> g_done{0};

void BM_PostDispatchOurs(benchmark::State& state) {
    std::atomic<HWND> window{0};
    std::atomic<bool> stop{false};
    g_done = 0;
    std::thread ui([&] {
        HWND w = CreateWindowEx("bench", "", 0,
                                [](HWND, UINT m, WPARAM, LPARAM, void*) -> LRESULT {
                                    if (m == kWork) g_done.fetch_add(1, std::memory_order_release);
                                    return 0;
                                },
                                nullptr);
        window = w;
        qx_ui_pump_until([&] { return stop.load(); }, -1);
        DestroyWindow(w);
    });
    while (!window) std::this_thread::yield();
    long target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) PostMessage(window, kWork, 0, i);
        target += kBatch;
        while (g_done.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    stop = true;
    qx_ui_wake(GetWindowThreadProcessId(window, nullptr));
    ui.join();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatchOurs)->UseRealTime();

const QEvent::Type kQtWork = static_cast<QEvent::Type>(QEvent::User + 1);

class Counter : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != kQtWork) return QObject::event(e);
        g_done.fetch_add(1, std::memory_order_release);
        return true;
    }
};

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "ui_post_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* a = new QCoreApplication(argc, argv);
    return *a;
}

void BM_PostDispatchQt(benchmark::State& state) {
    app();
    QThread thread;
    Counter counter;
    counter.moveToThread(&thread);
    thread.start();
    g_done = 0;
    long target = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) QCoreApplication::postEvent(&counter, new QEvent(kQtWork));
        target += kBatch;
        while (g_done.load(std::memory_order_acquire) < target) std::this_thread::yield();
    }
    thread.quit();
    thread.wait();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostDispatchQt)->UseRealTime();

}  // namespace
