// The progress service: redraw steps and the 100 ms rule, nesting and sub-ranges, clamping, and
// the abort path through a scripted user interface and a hand-driven clock.
#include "Progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class FakeUi : public IProgressUserInterface {
public:
    int repaints = 0;
    bool escape = false;
    int answer = ProgressAbortNo;
    int dialogs = 0;
    double lastPercent = -1;
    int cursorDepth = 0;

    void RepaintForms() override { ++repaints; }
    // Reading the key also clears it, so one press opens at most one dialog.
    bool EscapePressed() override { return std::exchange(escape, false); }
    int ShowAbortDialog(const QString&, bool, double, double percent) override
    {
        ++dialogs;
        lastPercent = percent;
        return answer;
    }
    // The depth counts calls to begin against calls to end; a test expects 0 once its operations
    // are closed.
    void BeginWaitCursor() override { ++cursorDepth; }
    void RestoreWaitCursor() override {}
    void EndWaitCursor() override { --cursorDepth; }
};

class ProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitializeProgress();
        SetProgressUserInterface(&ui);
        // Time moves only when a test changes tick, so no redraw depends on the speed of the
        // machine. The functions capture the fixture and must be taken out again in TearDown,
        // before it is destroyed.
        SetProgressClock({[this] { return tick; }, [] { return 1.0; }});
        ProgressHooks().OnProgressPosition = [this](int p) { shown.push_back(p); };
    }
    void TearDown() override
    {
        // The progress state outlives a test, so whatever a test left open is closed here. This
        // comes before the hooks and the interface are detached, because ending an operation may
        // still call them.
        EndProgressSubRange();
        while (ProgressState().Level > 0)
            EndProgress();
        ProgressHooks() = TProgressHooks{};
        SetProgressUserInterface(nullptr);
        SetProgressClock({});
    }

    FakeUi ui;
    uint32_t tick = 1000;
    std::vector<int> shown;
};

} // namespace

TEST_F(ProgressTest, RedrawsEveryStepOrAfterAHundredMilliseconds)
{
    // 1000 positions in 10 steps redraw at multiples of 100: 99 shows nothing, 100 does, 150 lies
    // inside the step and 200 shows again.
    BeginProgress(1000, QStringLiteral("Чтение"), 10);
    for (int p : {10, 50, 99})
        SetProgressPosition(p);
    EXPECT_TRUE(shown.empty());
    SetProgressPosition(100);
    SetProgressPosition(150);
    SetProgressPosition(200);
    EXPECT_EQ(shown, (std::vector<int>{100, 200}));
    int timers = 0;
    ProgressHooks().OnProgressTimer = [&timers] { ++timers; };
    // 101 ms is just over the limit, which triggers the timer hook without adding a position to
    // shown.
    tick += 101; // the timer hook runs, but the position is still inside the step
    SetProgressPosition(201);
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(shown.back(), 200);
    EXPECT_EQ(ui.cursorDepth, 1);
    EndProgress();
    EXPECT_EQ(ui.cursorDepth, 0);
}

TEST_F(ProgressTest, StepsZeroRedrawsEveryPositionAndClamps)
{
    BeginProgress(50, QString(), 0);
    struct Case {
        int given, shown;
    };
    // Positions outside 0 to 50 are moved to the nearer end, and with no steps each call is shown.
    for (const Case c : {Case{-5, 0}, Case{7, 7}, Case{60, 50}}) {
        SetProgressPosition(c.given);
        EXPECT_EQ(shown.back(), c.shown) << c.given;
    }
}

TEST_F(ProgressTest, NestedOperationOutsideSubRangeOnlyReplacesText)
{
    BeginProgress(100, QStringLiteral("внешняя"), 0);
    SetProgressPosition(30);
    BeginProgress(10, QStringLiteral("внутренняя"), 0);
    SetProgressPosition(5);
    // Without a sub-range, the inner position 5 has no place on the outer scale, so the outer 30
    // stays.
    EXPECT_EQ(ProgressState().Position, 30);
    EXPECT_EQ(ProgressState().Text, QStringLiteral("внутренняя"));
    EndProgress();
    EXPECT_EQ(ui.cursorDepth, 1); // the inner end keeps the wait cursor
}

TEST_F(ProgressTest, SubRangeMapsTheNestedOperation)
{
    BeginProgress(1000, QString(), 0);
    // The range 200 to 400 has 201 positions, and the inner total of 9 is counted as 10. Position
    // 4 gives 80.4, rounded to 80, and so 280.
    BeginProgressSubRange(200, 400);
    BeginProgress(9, QString(), 0);
    SetProgressPosition(4); // round(4 / 10 * 201) + 200
    EXPECT_EQ(shown.back(), 280);
    StepProgress(1); // 5 -> round(100.5) + 200, half to even
    EXPECT_EQ(shown.back(), 300);
    EndProgress();
    // Ending the inner operation moves to the end of the sub-range, although it had only reached 5
    // of 9.
    EXPECT_EQ(shown.back(), 400);
    EndProgressSubRange();
    EXPECT_EQ(ProgressState().Position, 400);
}

TEST_F(ProgressTest, EscapeOpensTheDialogWhenAllowed)
{
    struct Case {
        bool enabled;
        int answer;
        int dialogs;
        const char* raises; // "", "cur", "all"
    };
    const Case cases[] = {
        {false, ProgressAbortYes, 0, ""},
        {true, ProgressAbortNo, 1, ""},
        {true, ProgressAbortYes, 1, "cur"},
        {true, ProgressAbortAll, 1, "all"},
    };
    for (const auto& c : cases) {
        ProgressHooks().ProgressAbortEnabled = c.enabled;
        ui.dialogs = 0;
        ui.answer = c.answer;
        BeginProgress(4, QString(), 0);
        // Position 1 of 4 gives the 25 percent checked below. In the first row aborting is
        // disabled, so the press must open no dialog.
        ui.escape = true;
        std::string raised;
        try {
            SetProgressPosition(1);
        } catch (const EProgressAbortCur& e) {
            raised = "cur";
            EXPECT_EQ(e.Message(), QStringLiteral("Операция прервана"));
        } catch (const EProgressAbortAll& e) {
            raised = "all";
            EXPECT_EQ(e.Message(), QStringLiteral("Операция прервана"));
        }
        // The catch blocks swallow the abort, so this also runs after one and the next row starts
        // with its own operation.
        EndProgress();
        EXPECT_EQ(raised, c.raises) << c.answer;
        EXPECT_EQ(ui.dialogs, c.dialogs) << c.answer;
        if (c.dialogs) {
            EXPECT_DOUBLE_EQ(ui.lastPercent, 25.0);
        }
    }
}

TEST_F(ProgressTest, UnbalancedEndIsIgnored)
{
    EndProgress();
    // An extra end must not push the level or the cursor depth below 0, or later pairs would no
    // longer match.
    EXPECT_EQ(ProgressState().Level, 0);
    EXPECT_EQ(ui.cursorDepth, 0);
}

TEST(ProgressTexts, TimeWithTenthsAndPercent)
{
    // Times are fractions of a day, so a second is 1/86400. 3725 seconds are 1 hour, 2 minutes and
    // 5 seconds.
    const double second = 1.0 / 86400.0;
    EXPECT_EQ(FormatProgressTime(5.123 * second), QStringLiteral("0:00:05.1 с"));
    EXPECT_EQ(FormatProgressTime(3725.0 * second), QStringLiteral("1:02:05.0 с"));
    EXPECT_TRUE(FormatProgressPercent(12.25).endsWith(QLatin1Char('%')));
    // Two digits, a separator, one decimal and the sign make five characters. The separator may
    // follow the locale, so the test does not compare the text itself.
    EXPECT_EQ(FormatProgressPercent(12.25).size(), 5);
}
