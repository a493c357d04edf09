// A fake clock for the one-shot timers the widgets start through a replaceable start function:
// the timer is armed so far off that it never fires by itself, and Advance fires it when the
// fake time reaches its due time. Stops and restarts act on the real timer as in use.
#pragma once

#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <limits>
#include <map>
#include <vector>

class FakeTimerClock {
public:
    using TSetStart = void (*)(std::function<void(QTimer&, int)>);

    explicit FakeTimerClock(TSetStart setStart) : setStart_(setStart)
    {
        setStart_([this](QTimer& timer, int ms) {
            timer.start(std::numeric_limits<int>::max());
            due_[&timer] = {&timer, now_ + ms};
        });
    }
    ~FakeTimerClock() { setStart_({}); }
    FakeTimerClock(const FakeTimerClock&) = delete;
    FakeTimerClock& operator=(const FakeTimerClock&) = delete;

    // Moves the time on by ms and fires the timers still running that fall due.
    void Advance(int ms)
    {
        now_ += ms;
        // Firing may start timers again: collect the due ones first.
        std::vector<QPointer<QTimer>> fire;
        for (auto it = due_.begin(); it != due_.end();) {
            const QPointer<QTimer> timer = it->second.timer;
            if (!timer || !timer->isActive() || it->second.at <= now_) {
                if (timer && timer->isActive())
                    fire.push_back(timer);
                it = due_.erase(it);
            } else {
                ++it;
            }
        }
        for (const QPointer<QTimer>& timer : fire) {
            if (!timer)
                continue;
            timer->stop();
            QMetaObject::invokeMethod(timer.data(), "timeout", Qt::DirectConnection);
        }
    }

private:
    struct Due {
        QPointer<QTimer> timer;
        long long at = 0;
    };
    TSetStart setStart_;
    long long now_ = 0;
    std::map<const QTimer*, Due> due_;
};
