// The process-wide progress service for long operations on the GUI thread: an operation
// announces its size and reports positions; the service keeps the wait cursor up, lets the user
// interface repaint now and then, and, when allowed, lets the user interrupt with Esc through a
// confirmation dialog that raises EProgressAbortCur or EProgressAbortAll inside the operation.
// Operations nest; only the outermost is measured, and it may hand a sub-range of its positions
// to one nested operation. The core knows no widgets: the user interface registers itself
// through IProgressUserInterface at start-up.
#pragma once
#include "SysUtils.h"

#include <QString>
#include <cstdint>
#include <functional>

class TCanvas;

KELVO_DECLARE_EXCEPTION(EProgressAbort, Exception)
// The user chose to stop this operation.
KELVO_DECLARE_EXCEPTION(EProgressAbortCur, EProgressAbort)
// The user chose to stop this and every enclosing operation.
KELVO_DECLARE_EXCEPTION(EProgressAbortAll, EProgressAbort)

// Modal results of the abort dialog.
inline constexpr int ProgressAbortYes = 6;
inline constexpr int ProgressAbortNo = 7;
inline constexpr int ProgressAbortAll = 8;

// What the service needs of the user interface.
class IProgressUserInterface {
public:
    virtual ~IProgressUserInterface() = default;
    // Repaints every form at once.
    virtual void RepaintForms() = 0;
    // Whether Esc has been pressed since the last call.
    virtual bool EscapePressed() = 0;
    // Shows the abort dialog modally; returns its modal result.
    virtual int ShowAbortDialog(const QString& text, bool allowAll, double startTime, double percent) = 0;
    // The wait cursor: pushed by the outermost operation, set again at every redraw, popped at
    // its end.
    virtual void BeginWaitCursor() = 0;
    virtual void RestoreWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
};

// Registers the user interface (none to unregister); the caller keeps it alive.
void SetProgressUserInterface(IProgressUserInterface* ui);
IProgressUserInterface* ProgressUserInterface();

// Hooks and settings.
struct TProgressHooks {
    std::function<void(int max, const QString& text, bool abortAllowed)> OnProgressBegin;
    std::function<void()> OnProgressEnd;
    std::function<void(int position)> OnProgressPosition;
    std::function<void()> OnProgressAbort; // ProgressAbortHandler after start-up
    std::function<void()> OnProgressTimer;
    bool ProgressAbortEnabled = false;
    bool ProgressAbortAllEnabled = false;
};
TProgressHooks& ProgressHooks();

void BeginProgress(int32_t max, const QString& text, int32_t steps);
void EndProgress();
void SetProgressPosition(int32_t position);
void StepProgress(int32_t delta);
void BeginProgressSubRange(int32_t low, int32_t high);
void EndProgressSubRange();
// Asks for the abort dialog at the next redraw (when aborting is enabled).
void RequestProgressAbort();
bool IsProgressAbortAllAllowed();
// Shows the abort dialog through the registered user interface; ProgressAbortNo without one.
int ShowProgressAbortDialog(const QString& text, bool allowAll, double startTime, double percent);
// The default OnProgressAbort: asks the user and raises EProgressAbortCur or EProgressAbortAll.
void ProgressAbortHandler();

// The state the service keeps, for display and tests.
struct TProgressState {
    int32_t Level = 0;
    QString Text;
    double StartTime = 0; // days since 30 December 1899
    int32_t Max = 0;
    int32_t Position = 0;
    int32_t LastShown = 0;
    int32_t Step = 0;
    bool AbortRequested = false;
    bool SubRangeActive = false;
    int32_t SubLow = 0, SubHigh = 0;
    int32_t SubPosition = 0, SubMax = 0;
};
const TProgressState& ProgressState();

// The clock the service reads (milliseconds, and the date-time now); tests replace it.
struct TProgressClock {
    std::function<uint32_t()> TickCount;
    std::function<double()> Now;
};
void SetProgressClock(TProgressClock clock);

// "h:mm:ss.z с": a span of days with tenths of a second.
QString FormatProgressTime(double days);
// "12,5%": the percent with one decimal and the locale's separator.
QString FormatProgressPercent(double percent);

// Drawing that can run long as one piece (a large raster, tile by tile) calls
// ProgressDrawingStep with its canvas between its parts. An operation that shows progress while
// it draws on a canvas (a print) says what happens there for as long as a TProgressDrawingSteps
// lives: a position once its slice of time is over, which repaints the windows and may raise the
// abort exceptions out of the drawing. Any other canvas (the screen's) gets nothing, and so does
// a call made while a step runs (the windows it repaints).
class TProgressDrawingSteps {
public:
    TProgressDrawingSteps(const TCanvas& Canvas, std::function<void()> Step);
    ~TProgressDrawingSteps();
    TProgressDrawingSteps(const TProgressDrawingSteps&) = delete;
    TProgressDrawingSteps& operator=(const TProgressDrawingSteps&) = delete;

private:
    const TCanvas* canvas_;
    std::function<void()> step_;
    TProgressDrawingSteps* outer_;
    friend void ProgressDrawingStep(const TCanvas& Canvas);
};
void ProgressDrawingStep(const TCanvas& Canvas);

// Start-up and shutdown steps of the unit.
void InitializeProgress();
void FinalizeProgress();
