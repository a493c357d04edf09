// The hint timer: an application event filter that holds tooltip events back by the hint pause.
#include "Hints.h"

#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <memory>

namespace {

// The running application when it is a widget application, else null.
QApplication* widgetApp() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

class THintTimer : public QObject {
public:
    THintTimer()
    {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { show(); });
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
            return false;
        const THintSettings& settings = HintSettings();
        if (!settings.ShowHint)
            return true;
        auto* widget = static_cast<QWidget*>(watched);
        const QString text = widget->toolTip();
        if (text.isEmpty())
            return false;
        widget_ = widget;
        text_ = text;
        pos_ = static_cast<QHelpEvent*>(event)->globalPos();
        timer_.start(HintDelay(settings, QToolTip::isVisible()));
        return true;
    }

private:
    void show()
    {
        if (!widget_ || !widget_->isVisible())
            return;
        QToolTip::showText(pos_, text_, widget_, {}, HintSettings().HintHidePause);
    }

    QTimer timer_;
    QPointer<QWidget> widget_;
    QString text_;
    QPoint pos_;
};

std::unique_ptr<THintTimer>& hintTimer()
{
    static std::unique_ptr<THintTimer> timer;
    return timer;
}

} // namespace

THintSettings& HintSettings()
{
    static THintSettings settings;
    return settings;
}

int HintDelay(const THintSettings& settings, bool hintShowing)
{
    if (hintShowing)
        return std::max(settings.HintShortPause, 0);
    // Qt waits its wake-up delay before it asks for the hint at all.
    int wakeUp = 0;
    if (widgetApp())
        wakeUp = QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay);
    return std::max(settings.HintPause - wakeUp, 0);
}

void InstallHintTimer()
{
    // Hints belong to widget programs; a program without widgets has none to time.
    if (hintTimer() || !widgetApp())
        return;
    hintTimer() = std::make_unique<THintTimer>();
    widgetApp()->installEventFilter(hintTimer().get());
}

void RemoveHintTimer()
{
    if (!hintTimer())
        return;
    if (QApplication* app = widgetApp())
        app->removeEventFilter(hintTimer().get());
    hintTimer().reset();
}
