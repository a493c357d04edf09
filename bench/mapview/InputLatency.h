// The worst delay between posting an event from another thread (as window-system input arrives)
// and its delivery on the GUI thread, measured while the GUI thread runs one job.
#pragma once
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <chrono>
#include <thread>

inline int64_t NowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

class TLatencyProbe : public QObject {
public:
    std::atomic<int64_t> Worst{0};
    void customEvent(QEvent* E) override
    {
        const int64_t now = NowNs();
        const int64_t sent = static_cast<const TStamped*>(E)->Sent;
        int64_t w = Worst.load();
        while (now - sent > w && !Worst.compare_exchange_weak(w, now - sent)) {
        }
    }
    struct TStamped : QEvent {
        explicit TStamped(int64_t S) : QEvent(QEvent::User), Sent(S) {}
        int64_t Sent;
    };
};

// Runs Job (which returns when its work is done, spinning the event loop meanwhile) while another
// thread posts an event every 2 ms; the worst delay in seconds.
template <class F>
double WorstInputDelay(F&& Job)
{
    TLatencyProbe probe;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            QCoreApplication::postEvent(&probe, new TLatencyProbe::TStamped(NowNs()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Job();
    stop = true;
    sender.join();
    QCoreApplication::sendPostedEvents(&probe);
    return double(probe.Worst.load()) * 1e-9;
}
