// The progress service: plain process-wide state on the GUI thread, redraws limited by a step
// of positions and by 100 ms, and the abort handler that turns the dialog's answer into the
// exceptions that stop the running operation.
#include "Progress.h"

#include "NumText.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <utility>

namespace {

const QString SOperationAborted = QStringLiteral("Операция прервана");
const QString SSeconds = QStringLiteral(" с");

// The interval must be exceeded, not merely reached: 100 ms after g_lastTick intervalPassed still
// answers false, at 101 ms it answers true.
constexpr uint32_t kRedrawIntervalMs = 100;
constexpr double kMsPerDay = 86400000.0;

TProgressState g_state;
TProgressHooks g_hooks;
// Not owned, and null while no user interface is registered, so each use tests it first; progress
// then still counts and calls its hooks.
IProgressUserInterface* g_ui = nullptr;

// Milliseconds since the first call. The cast drops the high bits, so the value wraps after about
// 49.7 days and only differences between ticks mean anything.
uint32_t systemTick()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<uint32_t>(timer.elapsed());
}

// Whole days plus the time of day as a fraction, in local time: noon on 31 December 1899 gives
// 1.5.
double systemNow()
{
    static const QDateTime epoch(QDate(1899, 12, 30), QTime(0, 0), Qt::LocalTime);
    return static_cast<double>(epoch.msecsTo(QDateTime::currentDateTime())) / kMsPerDay;
}

TProgressClock& progressClock()
{
    static TProgressClock c{&systemTick, &systemNow};
    return c;
}

// Start of the current interval, set by BeginProgress and SetProgressPosition. With a last tick of
// 4294967246 and now at 60, the unsigned difference is 110, so the interval has passed despite the
// wrap.
uint32_t g_lastTick = 0;

// Unsigned tick arithmetic survives the wrap of the 32-bit counter.
bool intervalPassed(uint32_t now) { return static_cast<uint32_t>(now - g_lastTick) > kRedrawIntervalMs; }

// Position is stored before the early return, so StepProgress adds up even when nothing is
// redrawn. With Step 10 and LastShown 50, position 60 gets past the step test; Step 0 lets every
// position through.
void updateProgress(int32_t position)
{
    TProgressState& s = g_state;
    s.Position = position;
    if (s.Step > 0 && position < s.LastShown + s.Step && !intervalPassed(progressClock().TickCount()))
        return;
    s.LastShown = position;
    if (g_hooks.OnProgressPosition)
        g_hooks.OnProgressPosition(position);
    if (g_ui) {
        g_ui->RepaintForms();
        g_ui->RestoreWaitCursor();
    }
    if (g_hooks.ProgressAbortEnabled) {
        if (g_ui && g_ui->EscapePressed())
            s.AbortRequested = true;
        if (s.AbortRequested && g_hooks.OnProgressAbort) {
            // Cleared before the hook runs, because the hook may leave by an exception and a
            // request left set would bring the dialog up again at the next redraw.
            s.AbortRequested = false;
            g_hooks.OnProgressAbort();
        }
    }
}

} // namespace

void SetProgressUserInterface(IProgressUserInterface* ui) { g_ui = ui; }

IProgressUserInterface* ProgressUserInterface() { return g_ui; }

TProgressHooks& ProgressHooks() { return g_hooks; }

const TProgressState& ProgressState() { return g_state; }

void SetProgressClock(TProgressClock c)
{
    // An empty std::function throws when called, so a missing member falls back to the system
    // clock and the readers need no test.
    if (!c.TickCount)
        c.TickCount = &systemTick;
    if (!c.Now)
        c.Now = &systemNow;
    progressClock() = std::move(c);
}

void BeginProgress(int32_t max, const QString& text, int32_t steps)
{
    TProgressState& s = g_state;
    max = std::max(max, 0);
    // Taken at every level, so the abort dialog shows the text of the operation begun last.
    s.Text = text;
    ++s.Level;
    // The one nested level that is measured: its positions are later mapped into SubLow..SubHigh.
    // Other nested operations only raise Level.
    if (s.SubRangeActive && s.Level == 2) {
        s.SubPosition = 0;
        s.SubMax = max;
        return;
    }
    if (s.Level > 1)
        return;
    s.StartTime = progressClock().Now();
    g_lastTick = progressClock().TickCount();
    s.Max = max;
    if (g_hooks.OnProgressBegin)
        g_hooks.OnProgressBegin(max, text, g_hooks.ProgressAbortEnabled);
    s.AbortRequested = false;
    s.Position = 0;
    s.LastShown = 0;
    // Max 1000 with 100 steps gives 10. Max 50 with 100 steps divides down to 0, which redraws at
    // every position, as steps 0 does; 1 or a negative count gives 1.
    s.Step = steps == 0 ? 0 : steps > 1 ? max / steps : 1;
    if (g_ui)
        g_ui->BeginWaitCursor();
}

void EndProgress()
{
    TProgressState& s = g_state;
    if (s.Level == 0)
        return;
    // The level drops before the redraw below, so an abort exception thrown from there finds the
    // nested operation already closed.
    const int32_t was = s.Level--;
    if (s.SubRangeActive && was == 2)
        updateProgress(s.SubHigh);
    if (was == 1) {
        if (g_ui)
            g_ui->EndWaitCursor();
        if (g_hooks.OnProgressEnd)
            g_hooks.OnProgressEnd();
    }
}

void SetProgressPosition(int32_t position)
{
    TProgressState& s = g_state;
    const uint32_t now = progressClock().TickCount();
    if (intervalPassed(now)) {
        g_lastTick = now;
        if (g_hooks.OnProgressTimer)
            g_hooks.OnProgressTimer();
    }
    if (s.SubRangeActive && s.Level == 2) {
        position = std::clamp(position, 0, s.SubMax);
        s.SubPosition = position;
        // The 1.0 in the divisor keeps an operation of size 0 from dividing by zero. With a
        // sub-range of 20 to 29 and SubMax 99, position 50 gives 50 / 100 * 10 = 5, shown as 25.
        const double scaled = static_cast<double>(position) / (static_cast<double>(s.SubMax) + 1.0)
                              * (static_cast<double>(s.SubHigh) - s.SubLow + 1.0);
        position = static_cast<int32_t>(std::nearbyint(scaled)) + s.SubLow;
    } else if (s.Level != 1) {
        return;
    } else {
        position = std::clamp(position, 0, s.Max);
    }
    updateProgress(position);
}

void StepProgress(int32_t delta)
{
    const TProgressState& s = g_state;
    // Inside the sub-range the step is added to SubPosition, since Position holds the value
    // already mapped to the outer scale.
    if (s.SubRangeActive && s.Level == 2)
        SetProgressPosition(s.SubPosition + delta);
    else if (s.Level == 1)
        SetProgressPosition(s.Position + delta);
}

void BeginProgressSubRange(int32_t low, int32_t high)
{
    TProgressState& s = g_state;
    if (s.Level != 1 || s.SubRangeActive)
        return;
    s.SubLow = low;
    s.SubHigh = std::max(high, low);
    // Shown before the flag is set, so an abort raised here leaves no sub-range active.
    SetProgressPosition(low);
    s.SubRangeActive = true;
}

void EndProgressSubRange()
{
    TProgressState& s = g_state;
    if (!s.SubRangeActive)
        return;
    s.SubRangeActive = false;
    if (s.Level == 1)
        SetProgressPosition(s.SubHigh);
}

void RequestProgressAbort()
{
    if (g_hooks.ProgressAbortEnabled)
        g_state.AbortRequested = true;
}

bool IsProgressAbortAllAllowed() { return g_hooks.ProgressAbortAllEnabled; }

int ShowProgressAbortDialog(const QString& text, bool allowAll, double startTime, double percent)
{
    return g_ui ? g_ui->ShowAbortDialog(text, allowAll, startTime, percent) : ProgressAbortNo;
}

// Returning normally means the operation goes on; the two exceptions are the way to stop it.
// Position 30 of 120 is reported as 25 percent, and a Max of 0 as 0.
void ProgressAbortHandler()
{
    const TProgressState& s = g_state;
    const double percent = s.Max == 0 ? 0.0 : static_cast<double>(s.Position) / s.Max * 100.0;
    switch (ShowProgressAbortDialog(s.Text, g_hooks.ProgressAbortAllEnabled, s.StartTime, percent)) {
    case ProgressAbortYes: throw EProgressAbortCur(SOperationAborted);
    case ProgressAbortAll: throw EProgressAbortAll(SOperationAborted);
    default: break;
    }
}

// An unusable span (negative, infinite, NaN or beyond 1e15 ms) gives an empty string. 3661500 ms
// splits into 1 hour, 1 minute, 1 second and 5 tenths: "1:01:01.5 с". Hours are not folded into
// days, so 1.5 days starts with 36, and the tenths are cut off, not rounded.
QString FormatProgressTime(double days)
{
    if (!std::isfinite(days) || days < 0)
        return QString();
    const double totalMs = std::nearbyint(days * kMsPerDay);
    if (totalMs > 1e15)
        return QString();
    auto ms = static_cast<int64_t>(totalMs);
    const int64_t hours = ms / 3600000;
    ms %= 3600000;
    const int64_t minutes = ms / 60000;
    ms %= 60000;
    const int64_t seconds = ms / 1000;
    const int64_t tenths = (ms % 1000) / 100;
    return QStringLiteral("%1:%2:%3.%4")
               .arg(hours)
               .arg(minutes, 2, 10, QLatin1Char('0'))
               .arg(seconds, 2, 10, QLatin1Char('0'))
               .arg(tenths)
           + SSeconds;
}

QString FormatProgressPercent(double percent)
{
    return FormatFloatFixed(percent, 15, 1, DecimalSeparator()) + QLatin1Char('%');
}

namespace {
// Per thread: a print's steps are its own thread's; drawing elsewhere never reaches them.
thread_local TProgressDrawingSteps* g_drawingSteps = nullptr;
// Set while a step runs, so drawing that the step itself causes cannot start another step.
thread_local bool g_inDrawingStep = false;
} // namespace

TProgressDrawingSteps::TProgressDrawingSteps(const TCanvas& Canvas, std::function<void()> Step)
    : canvas_(&Canvas), step_(std::move(Step)), outer_(std::exchange(g_drawingSteps, this))
{}

// Restores the record that was current at construction, so these objects must be destroyed in
// reverse order of creation, on the thread that made them.
TProgressDrawingSteps::~TProgressDrawingSteps() { g_drawingSteps = outer_; }

void ProgressDrawingStep(const TCanvas& Canvas)
{
    if (g_inDrawingStep)
        return;
    for (TProgressDrawingSteps* s = g_drawingSteps; s; s = s->outer_) {
        if (s->canvas_ != &Canvas)
            continue;
        // The innermost record for the canvas decides: an empty step there silences outer records
        // for the same canvas.
        if (!s->step_)
            return;
        g_inDrawingStep = true;
        // The guard resets the flag even when the step throws an abort exception; otherwise later
        // steps on this thread would be ignored.
        const auto leave = qScopeGuard([] { g_inDrawingStep = false; });
        s->step_();
        return;
    }
}

// Until this has run, or another handler is set, an abort request stays pending, because
// updateProgress acts on it only when the hook is filled.
void InitializeProgress() { g_hooks.OnProgressAbort = &ProgressAbortHandler; }

void FinalizeProgress() { g_state.Text.clear(); }
