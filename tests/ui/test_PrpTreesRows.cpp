// The typed rows of the property inspector one family at a time: how two rows of a multiple
// selection merge, what Assign copies and what it leaves, the value texts, the settings an opened
// editor takes from its row, and the change a row reports when its editor is edited.
#include "PrpTrees.h"

#include "CmplxEdtNum.h"
#include "NumText.h"
#include "TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
using testsupport::LocaleGuard;

// The texts depend on the locale in force, so the tests pin one instead of using the machine's.
// DotLocale gives a decimal point and a twelve-hour clock with AM/PM, RussianLocale gives
// day.month.year and a 24-hour clock.
const QLocale DotLocale{QLocale::English, QLocale::UnitedStates};
const QLocale RussianLocale{QLocale::Russian, QLocale::Russia};
// Pi / 180. Angle rows hold radians while the cases are written in degrees: 30 * DegToRad is about
// 0.5236.
constexpr double DegToRad = 0.017453292519943295;

// A shown window with a property tree in it, for the tests that need an opened editor. The tree is
// a plain member and also a child of host, so the member order matters: tree is declared after
// host and is destroyed first, which removes it from its parent. The other way round, host would
// delete a child that was never allocated with new.
struct RowsPage {
    QWidget host;
    TPropertyTree tree{&host};
    std::vector<TProperty*> changes;
    RowsPage()
    {
        // The tree is 600 wide with 200 given to the source width. The editor tests rely on this
        // geometry: a row with EditorWidth 0 must get an editor wider than 250, and explicit
        // widths up to 201 must come out exactly as set.
        host.resize(620, 320);
        tree.setGeometry(0, 0, 600, 300);
        tree.SetSourceWidth(200);
        // Each report is appended, not merged with an earlier one for the same row, so a row that
        // reports twice leaves two entries and a test can tell once from twice. The handler
        // captures this, so the page has to stay where it was built.
        tree.OnPropertyChange = [this](QObject*, TProperty* p, bool) { changes.push_back(p); };
        // The window is really shown and activated because some tests ask for visibility or
        // keyboard focus: the paired editor must answer isVisible(), and a consumed key is
        // expected to leave the focus in the editor.
        host.show();
        host.activateWindow();
        QApplication::processEvents();
    }
    TTreeProperties& P() { return tree.Properties(); }
    // Delivers the reports that rows post instead of sending at once. Several passes are made
    // because a handler run in one pass may post a further event that only a later pass delivers.
    void Flush()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }
};

// Two rows of one class and identifiers in separate collections, as a multiple selection has them.
template <class Row, class Add>
std::pair<Row*, Row*> RowPair(TProperties& a, TProperties& b, Add add)
{
    // Braces evaluate from left to right, so the row of a is created before the row of b. Row has
    // to be named by the caller since it appears only in the result, while Add is deduced from the
    // lambda.
    return {add(a), add(b)};
}

} // namespace

// ---- number rows ---------------------------------------------------------------------------------

TEST(PrpNumberRows, MergeRules)
{
    // One table serves integer and double rows alike. The fields are therefore doubles here, and
    // setUp and check convert them to the type of the row's own member.
    struct Side {
        double value;
        double min, max, step, factor;
        int width;
        bool update, allowNone, none;
        std::int16_t delta;
    };
    struct Case {
        const char* name;
        Side a, b, want;
    };
    // want.value is unused; want.allowNone / want.none are the merged flags.
    const Side base{3, -10, 10, 2, 0, 100, true, false, false, 0};
    // Builds a case from a copy of base with only the named fields altered, so a line in the table
    // shows just what matters to its rule. The copy is returned by value and base stays intact for
    // the next case.
    const auto with = [&](auto f) {
        Side s = base;
        f(s);
        return s;
    };
    // The flags are or-ed: the case with allowNone on one side and none on the other expects both
    // on the result. The range case takes min(-5, -7) = -7, max(20, 8) = 20 and the smaller step
    // of 0.5 and 3. Where a want is plain base, the merged factor or digits delta has fallen back
    // to 0, for example factor 2.5 against 3.
    const Case cases[] = {
        {"equal rows stay as they are", base, base, base},
        {"a differing value leaves no value", base, with([](Side& s) { s.value = 4; }),
         with([](Side& s) { s.allowNone = s.none = true; })},
        {"the range widens and the step narrows", with([](Side& s) { s.min = -5, s.max = 20, s.step = 0.5; }),
         with([](Side& s) { s.min = -7, s.max = 8, s.step = 3; }),
         with([](Side& s) { s.min = -7, s.max = 20, s.step = 0.5; })},
        {"editor widths: the larger when both set", base, with([](Side& s) { s.width = 150; }),
         with([](Side& s) { s.width = 150; })},
        {"editor widths: 0 when one is the whole cell", with([](Side& s) { s.width = 0; }),
         with([](Side& s) { s.width = 150; }), with([](Side& s) { s.width = 0; })},
        {"updating on change needs both", base, with([](Side& s) { s.update = false; }),
         with([](Side& s) { s.update = false; })},
        {"either row's no value stays", with([](Side& s) { s.allowNone = true; }), with([](Side& s) { s.none = true; }),
         with([](Side& s) { s.allowNone = s.none = true; })},
        {"equal factors stay", with([](Side& s) { s.factor = 2.5; }), with([](Side& s) { s.factor = 2.5; }),
         with([](Side& s) { s.factor = 2.5; })},
        {"differing factors drop the second value", with([](Side& s) { s.factor = 2.5; }),
         with([](Side& s) { s.factor = 3; }), base},
        {"differing paired digits become 0", with([](Side& s) { s.delta = 2; }), with([](Side& s) { s.delta = 1; }),
         base},
        {"equal paired digits stay", with([](Side& s) { s.delta = -1; }), with([](Side& s) { s.delta = -1; }),
         with([](Side& s) { s.delta = -1; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto setUp = [](auto* r, const Side& s) {
            r->SetValue(decltype(r->Value())(s.value));
            r->MinValue = decltype(r->MinValue)(s.min);
            r->MaxValue = decltype(r->MaxValue)(s.max);
            // A step of 0.5 would be cut to 0 in an integer row, so it is replaced by 1 here. That
            // holds for double rows too, because this lambda does not know which kind it was
            // given; the double part of the loop puts the real step back afterwards.
            r->Step = decltype(r->Step)(s.step == 0.5 ? 1 : s.step);
            r->Factor = s.factor;
            r->EditorWidth = s.width;
            r->UpdateOnChange = s.update;
            r->SetAllowNone(s.allowNone);
            r->SetNone(s.none);
        };
        // Compares what a merge may change, except the value, which is checked separately. With
        // integer set, an expected step of 0.5 is read as 1, matching the replacement made in
        // setUp: merging steps 1 and 3 must give 1.
        const auto check = [](auto* r, const Side& w, bool integer) {
            EXPECT_EQ(r->MinValue, decltype(r->MinValue)(w.min));
            EXPECT_EQ(r->MaxValue, decltype(r->MaxValue)(w.max));
            EXPECT_EQ(r->Step, decltype(r->Step)(integer && w.step == 0.5 ? 1 : w.step));
            EXPECT_EQ(r->Factor, w.factor);
            EXPECT_EQ(r->EditorWidth, w.width);
            EXPECT_EQ(r->UpdateOnChange, w.update);
            EXPECT_EQ(r->AllowNone(), w.allowNone);
            EXPECT_EQ(r->None(), w.none);
        };
        // Fresh collections for each case, so nothing merged earlier carries over. They have no
        // owner and no tree, since merging needs neither an editor nor a window.
        TProperties pa(nullptr), pb(nullptr);
        auto [i1, i2] =
            RowPair<TPropertyInteger>(pa, pb, [](TProperties& p) { return p.AddInteger(QStringLiteral("I"), 0, {1}); });
        setUp(i1, c.a);
        setUp(i2, c.b);
        ASSERT_TRUE(i1->Merge(i2));
        check(i1, c.want, true);
        // The first row keeps its own number even when the merge marks it as having no value: 3
        // merged with 4 sets None, but Value() still returns 3. Undetermined is a flag beside the
        // value, not a special value.
        EXPECT_EQ(i1->Value(), std::int32_t(c.a.value));

        auto [d1, d2] =
            RowPair<TPropertyDouble>(pa, pb, [](TProperties& p) { return p.AddDouble(QStringLiteral("D"), 0, {2}); });
        setUp(d1, c.a);
        setUp(d2, c.b);
        // Overwrites the step that setUp replaced, so the double rows are merged with the true
        // 0.5. Without these two lines the range case would expect 0.5 and find 1.
        d1->Step = c.a.step;
        d2->Step = c.b.step;
        // Only double rows have this field, so it is set and checked outside the shared lambdas.
        d1->PairedDigitsDelta = c.a.delta;
        d2->PairedDigitsDelta = c.b.delta;
        ASSERT_TRUE(d1->Merge(d2));
        check(d1, c.want, false);
        EXPECT_EQ(d1->PairedDigitsDelta, c.want.delta);
    }
    // Doubles compare their values exactly: a difference in the last bit is a second value.
    TProperties pa(nullptr), pb(nullptr);
    // nextafter yields the closest double above 0.1, about 1.4e-17 away. Point rows behave
    // differently: their merge treats a difference of 1e-14 in X as equal.
    auto* d1 = pa.AddDouble(QStringLiteral("D"), 0.1, {2});
    auto* d2 = pb.AddDouble(QStringLiteral("D"), std::nextafter(0.1, 1.0), {2});
    ASSERT_TRUE(d1->Merge(d2));
    EXPECT_TRUE(d1->None());
}

TEST(PrpNumberRows, AssignCopiesValueRangeAndFlagsButNotPresetsOrFormat)
{
    // The source gets a distinct setting in each field that should travel, and a preset list that
    // should not. The target begins with another caption, identifier and value, so a field that
    // was not copied shows up as a difference.
    TProperties p(nullptr);
    auto* si = p.AddIntegerRange(QStringLiteral("I"), 7, PropertyIntegerRange(-3, 30, 3), {1});
    si->Factor = 1.5;
    si->EditorWidth = 77;
    si->UpdateOnChange = true;
    si->SetAllowNone(true);
    si->SetNone(true);
    si->Values = QStringList{QStringLiteral("1")};
    TProperties q(nullptr);
    auto* ti = q.AddInteger(QStringLiteral("other"), 0, {9});
    ti->Assign(si);
    struct Check {
        const char* field;
        bool equal;
    };
    // The comparisons are evaluated while the list is built, after Assign has run, and the loop
    // only reports them. The field name in the message tells which copy failed, as the bare
    // boolean would not.
    for (const Check& c :
         {Check{"value", ti->Value() == 7}, Check{"min", ti->MinValue == -3}, Check{"max", ti->MaxValue == 30},
          Check{"step", ti->Step == 3}, Check{"factor", ti->Factor == 1.5}, Check{"width", ti->EditorWidth == 77},
          Check{"update", ti->UpdateOnChange}, Check{"allow none", ti->AllowNone()}, Check{"none", ti->None()},
          Check{"caption", ti->Caption() == QStringLiteral("I")}, Check{"presets stay", ti->Values.isEmpty()}})
        EXPECT_TRUE(c.equal) << "integer " << c.field;

    // The numbers 2.5 and 0.25 are exact in binary, so plain equality is enough below. PlusDigits,
    // Decimal and Digits are set on the source to values other than the target's 0, 0 and -1,
    // which proves that Assign leaves the format alone.
    auto* sd = p.AddDoubleRange(QStringLiteral("D"), 2.5, PropertyDoubleRange(-1, 9, 0.25), {2});
    sd->Factor = 1000;
    sd->PairedDigitsDelta = -2;
    sd->PlusDigits = 2;
    sd->Decimal = 1;
    sd->Digits = 4;
    sd->EditorWidth = 55;
    auto* td = q.AddDouble(QStringLiteral("other"), 0, {8});
    td->Assign(sd);
    for (const Check& c : {Check{"value", td->Value() == 2.5}, Check{"min", td->MinValue == -1},
                           Check{"max", td->MaxValue == 9}, Check{"step", td->Step == 0.25},
                           Check{"factor", td->Factor == 1000}, Check{"paired digits", td->PairedDigitsDelta == -2},
                           Check{"width", td->EditorWidth == 55}, Check{"chainage digits stay", td->PlusDigits == 0},
                           Check{"decimal stays", td->Decimal == 0}, Check{"digits stay", td->Digits == -1}})
        EXPECT_TRUE(c.equal) << "double " << c.field;
}

TEST(PrpNumberRows, ValueTexts)
{
    LocaleGuard locale(DotLocale);
    TTreeProperties p;
    p.Precision = 3;
    struct IntCase {
        std::int32_t value;
        double factor;
        bool allowNone, none;
        const char* text;
    };
    // With a factor the text is the value, a semicolon without a space, and the product rounded to
    // a whole number. Halves go to the even neighbour: 5 x 2.5 = 12.5 gives 12 and 3 x 2.5 = 7.5
    // gives 8, while 5 x 2.4 = 12 needs no rounding. Factor 0 means there is no second number.
    const IntCase ints[] = {
        {5, 0, false, false, "5"},      {-12, 0, false, false, "-12"},
        {5, 2.5, false, false, "5;12"}, // 12.5 rounds to even
        {3, 2.5, false, false, "3;8"},  // 7.5 rounds to even
        {5, 2.4, false, false, "5;12"}, {5, 0, true, true, ""},
        {5, 0, false, true, "5"}, // no value shows only where the row allows it
    };
    for (const IntCase& c : ints) {
        auto* r = p.AddInteger(QStringLiteral("I"), c.value, {1});
        r->Factor = c.factor;
        r->SetAllowNone(c.allowNone);
        r->SetNone(c.none);
        EXPECT_EQ(r->AsString().toStdString(), c.text) << c.value << " x " << c.factor;
        p.Clear();
        // Precision is set again after the clear so that the next case starts from 3 decimals
        // whatever clearing does to the collection's settings.
        p.Precision = 3;
    }
    struct DoubleCase {
        double value;
        int digits;
        double factor;
        std::int16_t delta;
        std::uint8_t plusDigits, decimal;
        bool none;
        const char* text;
    };
    // The paired value gets digits + delta decimals: 1 + 2 = 3 gives 1200.000, 2 - 2 = 0 gives
    // 1500, and 2 - 5 is held at 0. With digits 0 the delta is ignored, so delta 3 still gives
    // 1200. Unlike the integer text, a space follows the semicolon. With plusDigits 2 the last two
    // whole digits stand after the plus sign: 1234.50 becomes 12+34.50.
    const DoubleCase doubles[] = {
        {1.5, -1, 0, 0, 0, 0, false, "1.500"}, // the collection's precision
        {1.5, 1, 0, 0, 0, 0, false, "1.5"},
        {1.2, 0, 1000, 3, 0, 0, false, "1; 1200"}, // no decimals: the paired value has none either
        {1.2, 1, 1000, 2, 0, 0, false, "1.2; 1200.000"},
        {1.5, 2, 1000, -2, 0, 0, false, "1.50; 1500"},
        {1.5, 2, 1000, -5, 0, 0, false, "1.50; 1500"}, // never fewer than no decimals
        {1234.5, 2, 0, 0, 2, 2, false, "12+34.50"},
        {1.5, 2, 0, 0, 0, 0, true, ""},
    };
    for (const DoubleCase& c : doubles) {
        auto* r = p.AddDouble(QStringLiteral("D"), c.value, {2});
        r->Digits = c.digits;
        r->Factor = c.factor;
        r->PairedDigitsDelta = c.delta;
        r->PlusDigits = c.plusDigits;
        r->Decimal = c.decimal;
        // This loop does not call SetAllowNone, and the last case still expects an empty text from
        // the none flag alone. In the integer loop above, a row with AllowNone off goes on showing
        // its value.
        r->SetNone(c.none);
        EXPECT_EQ(r->AsString().toStdString(), c.text) << c.value << " digits " << c.digits;
        p.Clear();
        p.Precision = 3;
    }
}

// ---- date rows -----------------------------------------------------------------------------------

TEST(PrpDateRows, MergeAndAssign)
{
    struct Side {
        TDateTimeStyle style;
        double value;
        int width;
        bool update;
    };
    struct Case {
        Side a, b;
        TDateTimeStyle style;
        bool none;
        int width;
        bool update;
    };
    // A date row merged with a time row becomes date and time, so neither part is lost from view.
    // In the fourth case 1000 and 1000.5 fall on the same day and the date style would show the
    // same text, yet they count as different values. Widths follow the number rows: 90 and 120
    // give 120, but 0, the whole cell, wins over 120. UpdateOnChange survives only if both rows
    // have it.
    const Case cases[] = {
        {{dtDate, 1000, 100, true}, {dtDate, 1000, 100, true}, dtDate, false, 100, true},
        {{dtTime, 1000, 100, true}, {dtTime, 1000, 100, true}, dtTime, false, 100, true},
        {{dtDate, 1000, 100, true}, {dtTime, 1000, 100, true}, dtDateTime, false, 100, true},
        {{dtDate, 1000, 100, true}, {dtDate, 1000.5, 100, true}, dtDate, true, 100, true},
        {{dtDate, 1000, 90, true}, {dtDate, 1000, 120, false}, dtDate, false, 120, false},
        {{dtDate, 1000, 0, false}, {dtDate, 1000, 120, true}, dtDate, false, 0, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        TProperties pa(nullptr), pb(nullptr);
        auto* a = pa.AddDateTime(QStringLiteral("T"), c.a.value, {1});
        auto* b = pb.AddDateTime(QStringLiteral("T"), c.b.value, {1});
        // The pairs hold copies of the settings but pointers to the rows, so writing through r
        // changes the real row a or b.
        for (auto [r, s] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            r->SetStyle(s.style);
            r->EditorWidth = s.width;
            r->UpdateOnChange = s.update;
        }
        ASSERT_TRUE(a->Merge(b));
        EXPECT_EQ(a->Style(), c.style);
        EXPECT_EQ(a->None(), c.none);
        // None of the cases starts with either flag set, so both come from the merge itself: a
        // differing value must turn on AllowNone together with None, since a date row without
        // AllowNone would go on showing its date.
        EXPECT_EQ(a->AllowNone, c.none);
        EXPECT_EQ(a->EditorWidth, c.width);
        EXPECT_EQ(a->UpdateOnChange, c.update);
    }

    // Assign copies the width, the style and the value, nothing else of the row's own.
    TProperties p(nullptr);
    // 2000.25 is day 2000 at six in the morning, a value with both parts. The source also sets
    // TimeView, AllowNone and None, which must not reach the target. Here date rows differ from
    // number, point and angle rows, whose Assign does copy the no-value flags.
    auto* s = p.AddDateTime(QStringLiteral("S"), 2000.25, {1});
    s->SetStyle(dtTime);
    s->EditorWidth = 66;
    s->TimeView = dtHourMinSecMil;
    s->AllowNone = true;
    s->SetNone(true);
    auto* t = p.AddDate(QStringLiteral("T"), 10, {2});
    t->Assign(s);
    EXPECT_EQ(t->Style(), dtTime);
    EXPECT_EQ(t->EditorWidth, 66);
    EXPECT_EQ(t->Value(), 2000.25);
    EXPECT_EQ(t->TimeView, dtHourMinSec);
    EXPECT_FALSE(t->AllowNone);
    EXPECT_FALSE(t->None());
}

TEST(PrpDateRows, ValueTextsFollowStyleAndTimeView)
{
    // 17.12.2026 13:05:09.250 as a day count from 30.12.1899.
    const double value = double(QDate(1899, 12, 30).daysTo(QDate(2026, 12, 17))) + (13 * 3600 + 5 * 60 + 9.25) / 86400;
    // The value is 46373 days plus 47109.25 / 86400, about 0.545 of a day. A double of that size
    // still resolves well below a microsecond, so the 250 milliseconds survive the trip through
    // the day count.
    struct Case {
        const QLocale* locale;
        TDateTimeStyle style;
        TTimeViewStyle view;
        bool allowNone, none;
        const char* text;
    };
    const Case cases[] = {
        {&RussianLocale, dtDate, dtHourMinSec, false, false, "17.12.2026"},
        {&RussianLocale, dtTime, dtHourMin, false, false, "13:05"},
        {&RussianLocale, dtTime, dtHourMinSec, false, false, "13:05:09"}, // then the zone, as the locale writes it
        {&RussianLocale, dtTime, dtHourMinSecMil, false, false, "13:05:09.250"},
        {&RussianLocale, dtDateTime, dtHourMin, false, false, "17.12.2026 13:05"},
        {&RussianLocale, dtDate, dtHourMin, true, true, ""},
        {&RussianLocale, dtDate, dtHourMin, false, true, "17.12.2026"},
        // A twelve-hour clock without leading zero keeps both in the milliseconds view.
        {&DotLocale, dtTime, dtHourMinSecMil, false, false, "1:05:09.250 PM"},
    };
    for (const Case& c : cases) {
        // The guard is made anew for each case and before the text is asked for, because the cases
        // switch between locales. It goes out of scope at the end of the pass.
        LocaleGuard locale(*c.locale);
        TProperties p(nullptr);
        auto* r = p.AddDateTime(QStringLiteral("T"), value, {1});
        r->SetStyle(c.style);
        r->TimeView = c.view;
        r->AllowNone = c.allowNone;
        r->SetNone(c.none);
        const QString text = r->AsString();
        const QString want = QString::fromUtf8(c.text);
        // The view with seconds is compared by its beginning only, because the locale may write
        // the zone after the time. An empty expectation is kept out of that branch: startsWith is
        // true for an empty string, so a row that wrongly showed text would pass.
        EXPECT_TRUE(c.view == dtHourMinSec && !want.isEmpty() ? text.startsWith(want) : text == want)
            << text.toStdString() << " / " << c.text << " " << c.locale->name().toStdString() << " " << c.style
            << c.view;
    }
}

// ---- point rows ----------------------------------------------------------------------------------

TEST(PrpPointRows, MergeRules)
{
    // A point has one AllowNone for the row but a none flag for each coordinate, so a merge can
    // leave X undetermined while Y stays known, or the reverse.
    struct Side {
        double x, y, step;
        int width;
        bool allowNone, noneX, noneY, update;
    };
    struct Case {
        const char* name;
        Side a, b;
        bool allowNone, noneX, noneY;
        double step;
        int width;
        bool update;
    };
    // A difference of 1e-14 in X is taken as rounding and sets no flag, while 1 against 1.5 marks
    // X alone. In the last case the flags come from different rows, noneY from the first and noneX
    // from the second, and the result has both. Its width is 0 because one row uses the whole
    // cell, even though the other asks for 200.
    const Case cases[] = {
        {"equal",
         {1, 2, 1, 200, false, false, false, true},
         {1, 2, 1, 200, false, false, false, true},
         false,
         false,
         false,
         1,
         200,
         true},
        {"x within rounding is equal",
         {1, 2, 1, 200, false, false, false, true},
         {1 + 1e-14, 2, 1, 200, false, false, false, true},
         false,
         false,
         false,
         1,
         200,
         true},
        {"x differs",
         {1, 2, 1, 200, false, false, false, true},
         {1.5, 2, 1, 200, false, false, false, true},
         true,
         true,
         false,
         1,
         200,
         true},
        {"y differs",
         {1, 2, 1, 200, false, false, false, true},
         {1, 3, 1, 200, false, false, false, true},
         true,
         false,
         true,
         1,
         200,
         true},
        {"step narrows, width widens, update needs both",
         {1, 2, 0.5, 150, false, false, false, true},
         {1, 2, 2, 250, false, false, false, false},
         false,
         false,
         false,
         0.5,
         250,
         false},
        {"no value of either row stays",
         {1, 2, 1, 200, true, false, true, true},
         {1, 2, 1, 0, false, true, false, true},
         true,
         true,
         true,
         1,
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TProperties pa(nullptr), pb(nullptr);
        auto* a = pa.AddPoint(QStringLiteral("P"), {c.a.x, c.a.y}, c.a.step, {1});
        auto* b = pb.AddPoint(QStringLiteral("P"), {c.b.x, c.b.y}, c.b.step, {1});
        for (auto [r, s] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            r->EditorWidth = s.width;
            r->AllowNone = s.allowNone;
            r->SetNoneX(s.noneX);
            r->SetNoneY(s.noneY);
            r->UpdateOnChange = s.update;
        }
        ASSERT_TRUE(a->Merge(b));
        EXPECT_EQ(a->AllowNone, c.allowNone);
        EXPECT_EQ(a->NoneX(), c.noneX);
        EXPECT_EQ(a->NoneY(), c.noneY);
        EXPECT_EQ(a->Step, c.step);
        EXPECT_EQ(a->EditorWidth, c.width);
        EXPECT_EQ(a->UpdateOnChange, c.update);
        // The point itself is the first row's: ApplyTo fills in what became undetermined.
        const TModelPoint applied = a->ApplyTo({100, 200});
        // A coordinate marked none is taken from the argument, the other from the row. When X
        // differs, {100, 200} becomes {100, 2}; when Y differs, it becomes {1, 200}. In the
        // rounding case X must be exactly the first row's 1, not the second row's 1 + 1e-14.
        EXPECT_EQ(applied.X, c.noneX ? 100 : c.a.x);
        EXPECT_EQ(applied.Y, c.noneY ? 200 : c.a.y);
    }
}

TEST(PrpPointRows, AssignAndValueTexts)
{
    LocaleGuard locale(DotLocale);
    TTreeProperties p;
    p.Precision = 1;
    // NoneX is left off and NoneY is set, so a copy that mixed up the two flags would be caught.
    // Format and limits get values other than those expected on the target, to show that they stay
    // behind.
    auto* s = p.AddPoint(QStringLiteral("S"), {3.25, -4.5}, 0.5, {1});
    s->EditorWidth = 120;
    s->AllowNone = true;
    s->SetNoneY(true);
    s->UpdateOnChange = true;
    s->PlusDigits = 2;
    s->Decimal = 1;
    s->RangeCheckX = true;
    s->MinValue = -5;
    s->MaxValue = 5;
    auto* t = p.AddPoint(QStringLiteral("T"), {0, 0}, 1, {2});
    t->Assign(s);
    EXPECT_EQ(t->Point().X, 3.25);
    EXPECT_EQ(t->Point().Y, -4.5);
    EXPECT_EQ(t->Step, 0.5);
    EXPECT_EQ(t->EditorWidth, 120);
    EXPECT_TRUE(t->AllowNone);
    EXPECT_FALSE(t->NoneX());
    EXPECT_TRUE(t->NoneY());
    EXPECT_TRUE(t->UpdateOnChange);
    // The editor's format and limits are the row's own.
    EXPECT_EQ(t->PlusDigits, 0);
    EXPECT_EQ(t->Decimal, 0);
    EXPECT_FALSE(t->RangeCheckX);
    EXPECT_EQ(t->MinValue, 0);
    EXPECT_EQ(t->MaxValue, 0);

    struct Case {
        TModelPoint point;
        bool allowNone, noneX, noneY;
        std::uint8_t plusDigits;
        const char* text;
        std::int32_t asInteger;
    };
    // One undetermined coordinate is written as a question mark, but two give an empty text
    // instead of two marks. AsInteger is the rounded X and ignores the flags: it is 1 even where X
    // shows as a question mark. For 1234.5 the even neighbour is 1234.
    const Case cases[] = {
        {{1.24, -2}, false, false, false, 0, "1.2; -2.0", 1}, // fixed with the collection's precision
        {{1, 2}, true, true, false, 0, "?; 2.0", 1},
        {{1, 2}, true, false, true, 0, "1.0; ?", 1},
        {{1, 2}, true, true, true, 0, "", 1},
        {{1, 2}, false, true, true, 0, "1.0; 2.0", 1},               // undetermined shows only where allowed
        {{1234.5, 2}, false, false, false, 2, "12+34.5; 2.0", 1234}, // X rounds half to even
    };
    for (const Case& c : cases) {
        auto* r = p.AddPoint(QStringLiteral("P"), c.point, 1, {3});
        r->AllowNone = c.allowNone;
        r->SetNoneX(c.noneX);
        r->SetNoneY(c.noneY);
        r->PlusDigits = c.plusDigits;
        // Decimal is turned on together with PlusDigits, so the other cases keep the plain format
        // with the collection's one decimal.
        r->Decimal = c.plusDigits > 0 ? 1 : 0;
        EXPECT_EQ(r->AsString().toStdString(), c.text);
        EXPECT_EQ(r->AsInteger(), c.asInteger);
        p.Clear();
        p.Precision = 1;
    }
}

// ---- angle rows ----------------------------------------------------------------------------------

TEST(PrpAngleRows, MergeRules)
{
    struct Side {
        double value;
        TAngleRange range;
        TAngleOrigin origin;
        TAnglePrecision precision;
        int width;
        bool allowNone, none, update;
    };
    struct Case {
        const char* name;
        Side a, b, want;
    };
    // The base case uses a limited range and the coarsest of the precisions tested, so a merge
    // that falls back to a wider range or a finer precision is visible as a change.
    const Side base{0.5, ar0_360, aoRightCCW, apDegrees, 150, false, false, true};
    const auto with = [&](auto f) {
        Side s = base;
        f(s);
        return s;
    };
    // Where the settings differ, the merge picks a fixed result and not the first row's setting.
    // Origins aoRightCCW and aoTopCW give aoTopCW in both orders, which is why that case appears
    // twice. Ranges ar0_360 and ar0_90 give arUnlimited, and degrees with degrees and minutes give
    // seconds, a precision neither row had.
    const Case cases[] = {
        {"equal rows stay", base, base, base},
        {"a differing value leaves no value", base, with([](Side& s) { s.value = 0.6; }),
         with([](Side& s) { s.allowNone = s.none = true; })},
        {"a differing range becomes unlimited", base, with([](Side& s) { s.range = ar0_90; }),
         with([](Side& s) { s.range = arUnlimited; })},
        {"a differing origin becomes the first", base, with([](Side& s) { s.origin = aoTopCW; }),
         with([](Side& s) { s.origin = aoTopCW; })},
        {"a differing origin becomes the first, either way round", with([](Side& s) { s.origin = aoTopCW; }), base,
         with([](Side& s) { s.origin = aoTopCW; })},
        {"a differing precision becomes seconds", base, with([](Side& s) { s.precision = apDegreesMinutes; }),
         with([](Side& s) { s.precision = apDegreesMinutesSeconds; })},
        {"widths and update", with([](Side& s) { s.width = 0; }), with([](Side& s) { s.update = false; }),
         with([](Side& s) { s.width = 0, s.update = false; })},
        {"flags are or-ed", with([](Side& s) { s.allowNone = true; }), with([](Side& s) { s.none = true; }),
         with([](Side& s) { s.allowNone = s.none = true; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TProperties pa(nullptr), pb(nullptr);
        auto* a = pa.AddAngle(QStringLiteral("A"), c.a.value, {1});
        auto* b = pb.AddAngle(QStringLiteral("A"), c.b.value, {1});
        for (auto [r, s] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            r->AngleRange = s.range;
            r->AngleOrigin = s.origin;
            r->AnglePrecision = s.precision;
            r->EditorWidth = s.width;
            r->AllowNone = s.allowNone;
            r->SetNone(s.none);
            r->UpdateOnChange = s.update;
        }
        ASSERT_TRUE(a->Merge(b));
        EXPECT_EQ(a->AngleRange, c.want.range);
        EXPECT_EQ(a->AngleOrigin, c.want.origin);
        EXPECT_EQ(a->AnglePrecision, c.want.precision);
        EXPECT_EQ(a->EditorWidth, c.want.width);
        EXPECT_EQ(a->AllowNone, c.want.allowNone);
        EXPECT_EQ(a->None(), c.want.none);
        EXPECT_EQ(a->UpdateOnChange, c.want.update);
    }
}

TEST(PrpAngleRows, AssignCopiesEveryFieldAndTextsRoundPerPrecision)
{
    TProperties p(nullptr);
    // The source differs from the target in value, precision, range, origin, width and flags.
    // Unlike the number rows, angle rows hand over their display settings too, so the target
    // afterwards shows its text in the source's form.
    auto* s = p.AddAngleEx(QStringLiteral("S"), 1.25, apDegreesMinutes, ar0_180, aoTopCW, {1});
    s->EditorWidth = 90;
    s->AllowNone = true;
    s->SetNone(true);
    s->UpdateOnChange = true;
    auto* t = p.AddAngle(QStringLiteral("T"), 0, {2});
    t->Assign(s);
    EXPECT_EQ(t->Value(), 1.25);
    EXPECT_EQ(t->AnglePrecision, apDegreesMinutes);
    EXPECT_EQ(t->AngleRange, ar0_180);
    EXPECT_EQ(t->AngleOrigin, aoTopCW);
    EXPECT_EQ(t->EditorWidth, 90);
    EXPECT_TRUE(t->AllowNone);
    EXPECT_TRUE(t->None());
    EXPECT_TRUE(t->UpdateOnChange);

    LocaleGuard locale(DotLocale);
    struct Case {
        double degrees;
        TAnglePrecision precision;
        bool allowNone, none;
        const char* text;
        int asInteger;
    };
    // 28.64788975654116 degrees is 0.5 radian: the fraction is 38.873 minutes, and 0.873 minutes
    // is 52.403 seconds. Minutes precision rounds this to 39, degrees precision to 29. For
    // 359.9999 the minutes round up to a full turn, which the text writes as 0°00', while
    // AsInteger does not wrap and gives 360. A negative angle keeps its sign.
    const Case cases[] = {
        {28.64788975654116, apDegreesMinutesSeconds, false, false, "28°38'52.403\"", 29},
        {28.64788975654116, apDegreesMinutes, false, false, "28°39'", 29},
        {28.64788975654116, apDegrees, false, false, "29°", 29},
        {-90, apDegrees, false, false, "-90°", -90},
        {10.5, apDegreesMinutes, false, false, "10°30'", 10}, // a half degree rounds to even
        {11.5, apDegreesMinutes, false, false, "11°30'", 12},
        {359.9999, apDegreesMinutes, false, false, "0°00'", 360},
        {30, apDegrees, true, true, "", 30},
        {30, apDegrees, false, true, "30°", 30}, // no value shows only where allowed
    };
    for (const Case& c : cases) {
        auto* r = p.AddAngle(QStringLiteral("A"), c.degrees * DegToRad, {3});
        r->AnglePrecision = c.precision;
        r->AllowNone = c.allowNone;
        r->SetNone(c.none);
        EXPECT_EQ(r->AsString().toStdString(), c.text) << c.degrees << " " << c.precision;
        EXPECT_EQ(r->AsInteger(), c.asInteger) << c.degrees;
        // The clear covers the whole collection, including the two rows of the Assign part, so s
        // and t must not be used from here on.
        p.Clear();
    }
}

// ---- choice, folder and computer rows ------------------------------------------------------------

TEST(PrpChoiceRows, MergeAndAssign)
{
    const QStringList xy{QStringLiteral("x"), QStringLiteral("y")};
    struct Case {
        const char* name;
        QStringList itemsA, itemsB;
        int indexA, indexB, widthA, widthB;
        QStringList items;
        int index, width;
    };
    // List and choice merge independently. When the texts differ the list is emptied but an equal
    // index stays, here 1 with no items left; when the indexes differ the list stays and the index
    // becomes -1. Code that reads a merged row must therefore not take the index as a valid
    // position in Items.
    const Case cases[] = {
        {"equal lists stay", xy, xy, 1, 1, 0, 0, xy, 1, 0},
        {"one differing text empties the list", xy, {QStringLiteral("x"), QStringLiteral("z")}, 1, 1, 0, 0, {}, 1, 0},
        {"another count empties the list", xy, {QStringLiteral("x")}, 0, 0, 0, 0, {}, 0, 0},
        {"a differing choice is none", xy, xy, 0, 1, 0, 0, xy, -1, 0},
        {"widths: the larger when both set", xy, xy, 0, 0, 80, 120, xy, 0, 120},
        {"widths: 0 when one is the whole cell", xy, xy, 0, 0, 80, 0, xy, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TProperties pa(nullptr), pb(nullptr);
        auto* a = pa.AddIntCombo(QStringLiteral("C"), c.indexA, c.itemsA, {1});
        auto* b = pb.AddIntCombo(QStringLiteral("C"), c.indexB, c.itemsB, {1});
        a->EditorWidth = c.widthA;
        b->EditorWidth = c.widthB;
        ASSERT_TRUE(a->Merge(b));
        EXPECT_EQ(a->Items, c.items);
        EXPECT_EQ(a->ItemIndex(), c.index);
        EXPECT_EQ(a->EditorWidth, c.width);
        // No images were given, so the lookup must answer -1, also in the cases where the merge
        // has emptied the list and there is no item 0.
        EXPECT_EQ(a->ItemImage(0), -1);
    }

    TProperties p(nullptr);
    // The target starts with an empty list and index 0, so Assign has to bring the items along for
    // index 2 to mean anything; the text "c" shows that both arrived. The image list has -1 in the
    // middle, an item without an image.
    auto* s =
        p.AddIntCombo(QStringLiteral("S"), 2, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, {1});
    s->ItemImages = {5, -1, 7};
    s->EditorWidth = 40;
    s->OnMeasureItem = [](TPropertyIntCombo*, int, int& h) { h = 99; };
    auto* t = p.AddIntCombo(QStringLiteral("T"), 0, {}, {2});
    t->Assign(s);
    EXPECT_EQ(t->Items, s->Items);
    EXPECT_EQ(t->ItemImage(0), 5);
    EXPECT_EQ(t->ItemImage(2), 7);
    EXPECT_EQ(t->EditorWidth, 40);
    EXPECT_EQ(t->ItemIndex(), 2);
    EXPECT_EQ(t->AsString(), QStringLiteral("c"));
    EXPECT_FALSE(t->OnMeasureItem); // events stay with their row
}

TEST(PrpBrowseRows, MergeEmptiesDifferingTextsAndAssignCopiesThem)
{
    struct Case {
        const char* name;
        QString folderA, folderB, titleA, titleB, rootA, rootB;
        QString folder, title, root;
    };
    const QString a = QStringLiteral("/a"), b = QStringLiteral("/b"), t = QStringLiteral("Папка");
    // Each differing text is emptied on its own and the others are kept. In the title case an
    // empty title meets a set one, and the result is empty, not the one that was filled in.
    const Case cases[] = {
        {"all equal", a, a, t, t, a, a, a, t, a},
        {"folder differs", a, b, t, t, a, a, {}, t, a},
        {"title differs", a, a, t, {}, a, a, a, {}, a},
        {"root differs", a, a, t, t, a, b, a, t, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TProperties pa(nullptr), pb(nullptr);
        // AddFolder takes folder, root, title, whereas the table lists folder, title, root. The
        // three are of the same type, so swapping two of them would still compile.
        auto* f1 = pa.AddFolder(QStringLiteral("F"), c.folderA, c.rootA, c.titleA, {1});
        auto* f2 = pb.AddFolder(QStringLiteral("F"), c.folderB, c.rootB, c.titleB, {1});
        ASSERT_TRUE(f1->Merge(f2));
        EXPECT_EQ(f1->Folder, c.folder);
        EXPECT_EQ(f1->Title, c.title);
        EXPECT_EQ(f1->Root, c.root);
        EXPECT_EQ(f1->ActionCount(), 0); // a merge drops the browse button with the other actions
        // Computers have a name and a title; the folder's cases stand for both.
        auto* c1 = pa.AddComputer(QStringLiteral("C"), c.folderA, c.titleA, {2});
        auto* c2 = pb.AddComputer(QStringLiteral("C"), c.folderB, c.titleB, {2});
        ASSERT_TRUE(c1->Merge(c2));
        EXPECT_EQ(c1->ComputerName, c.folder);
        EXPECT_EQ(c1->Title, c.title);
    }
    TProperties p(nullptr);
    // Folder, root and title are three different texts here, so an Assign that crossed two of them
    // would fail. The target keeps its one action, in contrast to a merge.
    auto* sf = p.AddFolder(QStringLiteral("F"), a, b, t, {1});
    auto* tf = p.AddFolder(QStringLiteral("G"), {}, {}, {}, {2});
    tf->Assign(sf);
    EXPECT_EQ(tf->Folder, a);
    EXPECT_EQ(tf->Root, b);
    EXPECT_EQ(tf->Title, t);
    EXPECT_EQ(tf->ActionCount(), 1);
    auto* sc = p.AddComputer(QStringLiteral("C"), QStringLiteral("host"), t, {3});
    auto* tc = p.AddComputer(QStringLiteral("D"), {}, {}, {4});
    tc->Assign(sc);
    EXPECT_EQ(tc->ComputerName, QStringLiteral("host"));
    EXPECT_EQ(tc->Title, t);
}

// ---- editors -------------------------------------------------------------------------------------

TEST(PrpRowEditors, IntegerAndDoubleEditorsTakeTheRowsSettings)
{
    RowsPage pg;
    pg.P().Precision = 3;
    struct IntCase {
        std::int32_t min, max, step;
        QStringList values;
        bool allowNone, none;
        int width;
    };
    // The third case has min equal to max: the limits still reach the editor, but its range check
    // must be off, because a range without extent means no limit. A preset list turns the editor
    // into a combo with a button, and an empty list leaves a plain edit.
    const IntCase ints[] = {
        {0, 10, 2, {}, false, false, 100},
        {0, 10, 1, {QStringLiteral("1"), QStringLiteral("5")}, true, true, 60},
        {4, 4, 1, {}, true, false, 0},
    };
    for (const IntCase& c : ints) {
        auto* r = pg.P().AddIntegerRange(QStringLiteral("I"), 4, PropertyIntegerRange(c.min, c.max, c.step), {1});
        r->Values = c.values;
        r->SetAllowNone(c.allowNone);
        r->SetNone(c.none);
        r->EditorWidth = c.width;
        // Selecting the row's node is what opens its editor, so the row must be fully set up
        // before this line for the editor to pick up the settings.
        pg.tree.SetSelected(r->Node);
        TIntegerEdit* e = r->IntegerEditor();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->RangeCheck(), c.min < c.max);
        EXPECT_EQ(e->MinValue(), c.min);
        EXPECT_EQ(e->MaxValue(), c.max);
        EXPECT_EQ(e->Step(), c.step);
        EXPECT_EQ(e->ComboMode(), !c.values.isEmpty());
        EXPECT_EQ(e->ButtonShow(), !c.values.isEmpty());
        EXPECT_EQ(e->ComboItems(), c.values);
        EXPECT_EQ(e->AllowNone(), c.allowNone);
        EXPECT_EQ(e->None(), c.none);
        EXPECT_FALSE(e->AutoSize());
        EXPECT_TRUE(e->ModifyByUpDown());
        EXPECT_EQ(e->ModifyByReturn(), mbrEnableDialogEnter);
        if (c.width > 0)
            EXPECT_EQ(e->width(), c.width);
        else
            EXPECT_GT(e->width(), 250); // the whole value cell
        // The selection is dropped before the rows are cleared, so no editor is open on a row that
        // is about to go. The pointers r and e are not used past this point.
        pg.tree.SetSelected(nullptr);
        pg.P().Clear();
        pg.P().Precision = 3;
    }

    struct DoubleCase {
        int digits;
        double factor;
        int width;
        int wantDigits;
    };
    const DoubleCase doubles[] = {
        {-1, 0, 100, 3}, // the collection's precision
        {1, 0, 100, 1},
        {2, 10, 120, 2},
    };
    for (const DoubleCase& c : doubles) {
        // The range is deliberately lopsided, -2 to 4, so that swapped or negated limits in the
        // paired editor would be noticed.
        auto* r = pg.P().AddDoubleRange(QStringLiteral("D"), 1.5, PropertyDoubleRange(-2, 4, 0.5), {2});
        r->Digits = c.digits;
        r->Factor = c.factor;
        r->EditorWidth = c.width;
        r->SetAllowNone(true);
        pg.tree.SetSelected(r->Node);
        TCustomFloatEdit* e = r->FloatEditor();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Digits(), c.wantDigits);
        EXPECT_TRUE(e->RangeCheck());
        EXPECT_EQ(e->MinValue(), -2);
        EXPECT_EQ(e->MaxValue(), 4);
        EXPECT_EQ(e->Step(), 0.5);
        EXPECT_TRUE(e->AllowNone());
        EXPECT_DOUBLE_EQ(e->Value(), 1.5);
        TCustomFloatEdit* paired = r->PairedEditor();
        // The second editor exists only for a factor other than 0, so the pointer has to be tested
        // before use. Rows with factor 0 give their single editor the full width.
        EXPECT_EQ(paired != nullptr, c.factor != 0);
        if (paired) {
            // The paired edit shows the value, its range and step through the factor, in the right half.
            EXPECT_EQ(paired->MinValue(), -2 * c.factor);
            // With factor 10 the range -2 to 4 becomes -20 to 40, the step 0.5 becomes 5 and the
            // value 1.5 becomes 15. The width 120 is split into 60 and 60, with the paired editor
            // starting where the first one ends.
            EXPECT_EQ(paired->MaxValue(), 4 * c.factor);
            EXPECT_EQ(paired->Step(), 0.5 * c.factor);
            EXPECT_DOUBLE_EQ(paired->Value(), 1.5 * c.factor);
            EXPECT_TRUE(paired->AllowNone());
            EXPECT_EQ(e->width(), c.width / 2);
            EXPECT_EQ(paired->width(), c.width - c.width / 2);
            EXPECT_EQ(paired->x(), e->x() + c.width / 2);
            EXPECT_TRUE(paired->isVisible());
        } else {
            EXPECT_EQ(e->width(), c.width);
        }
        pg.tree.SetSelected(nullptr);
        pg.P().Clear();
        pg.P().Precision = 3;
    }
}

TEST(PrpRowEditors, PointAngleAndDateEditorsTakeTheRowsSettings)
{
    RowsPage pg;
    pg.P().Precision = 2;
    auto* pt = pg.P().AddPoint(QStringLiteral("P"), {1.5, -2.5}, 0.25, {1});
    pt->AllowNone = true;
    pt->SetNoneY(true);
    // An odd width shows where the spare pixel goes: 201 / 2 = 100 for X, and the remaining 101
    // for Y.
    pt->EditorWidth = 201;
    pt->RangeCheckX = true;
    pt->MinValue = -10;
    pt->MaxValue = 10;
    pg.tree.SetSelected(pt->Node);
    ASSERT_NE(pt->XEditor(), nullptr);
    ASSERT_NE(pt->YEditor(), nullptr);
    struct Half {
        TCustomFloatEdit* e;
        double value;
        bool none, rangeCheck;
        int width;
    };
    // Both editors receive the limits, but only X checks them, because only RangeCheckX was set. Y
    // is marked as having no value, so its number is not compared.
    for (const Half& h : {Half{pt->XEditor(), 1.5, false, true, 100}, Half{pt->YEditor(), -2.5, true, false, 101}}) {
        EXPECT_EQ(h.e->Step(), 0.25);
        EXPECT_TRUE(h.e->AllowNone());
        EXPECT_EQ(h.e->None(), h.none);
        if (!h.none)
            EXPECT_DOUBLE_EQ(h.e->Value(), h.value);
        EXPECT_EQ(h.e->RangeCheck(), h.rangeCheck);
        EXPECT_EQ(h.e->MinValue(), -10);
        EXPECT_EQ(h.e->MaxValue(), 10);
        EXPECT_EQ(h.e->width(), h.width);
        EXPECT_FALSE(h.e->AutoSize());
        EXPECT_TRUE(h.e->ModifyByUpDown());
    }
    EXPECT_EQ(pt->YEditor()->x(), pt->XEditor()->x() + 100);

    struct AngleCase {
        TAnglePrecision precision;
        TAngleRange range;
        TAngleOrigin origin;
        bool none;
    };
    // The width of 150 expected below is not set by the test; it is the one an angle row starts
    // with. The second case has no value, so its angle is not read. The first is compared with a
    // tolerance, since 0.5 radian is no round number of degrees.
    for (const AngleCase& c : {AngleCase{apDegrees, ar0_90, aoTopCW, false},
                               AngleCase{apDegreesMinutesSeconds, arUnlimited, aoRightCCW, true}}) {
        auto* a = pg.P().AddAngleEx(QStringLiteral("A"), 0.5, c.precision, c.range, c.origin, {2});
        a->AllowNone = true;
        a->SetNone(c.none);
        pg.tree.SetSelected(a->Node);
        TAngleEdit* e = a->Editor();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Precision(), c.precision);
        EXPECT_EQ(e->Range(), c.range);
        EXPECT_EQ(e->Origin(), c.origin);
        EXPECT_EQ(e->SecondsDigits(), 3);
        EXPECT_TRUE(e->AllowNone());
        EXPECT_EQ(e->None(), c.none);
        EXPECT_TRUE(e->ButtonShow());
        EXPECT_EQ(e->width(), 150);
        if (!c.none)
            EXPECT_NEAR(e->AngleRadians(), 0.5, 1e-9);
        pg.tree.SetSelected(nullptr);
    }

    auto* d = pg.P().AddDateTime(QStringLiteral("T"), 1000.5, {3});
    d->SetStyle(dtTime);
    d->TimeView = dtHourMinSecMil;
    d->AllowNone = true;
    d->SetNone(true);
    d->EditorWidth = 90;
    pg.tree.SetSelected(d->Node);
    TTimeEdit* te = d->TimeEditor();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Style(), dtTime);
    EXPECT_EQ(te->TimeView(), dtHourMinSecMil);
    EXPECT_FALSE(te->ButtonShow());
    EXPECT_TRUE(te->AllowNone());
    EXPECT_TRUE(te->None());
    EXPECT_FALSE(te->AutoSize());
    EXPECT_EQ(te->ModifyByReturn(), mbrEnableDialogEnter);
    EXPECT_EQ(te->width(), 90);
    // A style set while the editor is open reaches it.
    d->SetStyle(dtDateTime);
    EXPECT_EQ(te->Style(), dtDateTime);
}

TEST(PrpRowEditors, AnEditedValueIsTakenAndReportedOnceAnUnchangedOneNot)
{
    RowsPage pg;
    auto* i = pg.P().AddInteger(QStringLiteral("I"), 1, {1});
    auto* d = pg.P().AddDouble(QStringLiteral("D"), 1.5, {2});
    // Two point rows, one per coordinate, so that each case can check that the edited coordinate
    // changed and the other kept its original value.
    auto* px = pg.P().AddPoint(QStringLiteral("X"), {1, 2}, 1, {3});
    auto* py = pg.P().AddPoint(QStringLiteral("Y"), {1, 2}, 1, {4});
    auto* a = pg.P().AddAngle(QStringLiteral("A"), 30 * DegToRad, {5}); // whole degrees: held exactly
    auto* t = pg.P().AddDateTime(QStringLiteral("T"), 1000.25, {6});
    auto* u = pg.P().AddInteger(QStringLiteral("U"), 1, {7});
    u->UpdateOnChange = true;
    // The editor is fetched through a function because it does not exist while the table is built;
    // it appears only once the loop selects the row. For the same reason taken reads the row
    // afresh when it is called.
    struct Case {
        const char* name;
        TProperty* row;
        std::function<TCustomComplexEdit*()> editor; // the edit the user types into
        std::function<void(TCustomComplexEdit*)> type;
        std::function<bool()> taken;
    };
    const Case cases[] = {
        {"integer", i, [&] { return i->IntegerEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TIntegerEdit*>(e)->SetValue(42); }, [&] { return i->Value() == 42; }},
        {"double", d, [&] { return d->FloatEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TCustomFloatEdit*>(e)->SetValue(2.75); },
         [&] { return d->Value() == 2.75; }},
        {"point x", px, [&] { return px->XEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TCustomFloatEdit*>(e)->SetValue(7); },
         [&] { return px->Point().X == 7 && px->Point().Y == 2; }},
        {"point y", py, [&] { return py->YEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TCustomFloatEdit*>(e)->SetValue(9); },
         [&] { return py->Point().X == 1 && py->Point().Y == 9; }},
        {"angle", a, [&] { return a->Editor(); },
         [](TCustomComplexEdit* e) { static_cast<TAngleEdit*>(e)->SetAngleRadians(45 * DegToRad); },
         [&] { return std::abs(a->Value() - 45 * DegToRad) < 1e-9; }},
        {"date", t, [&] { return t->TimeEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TTimeEdit*>(e)->SetDateTime(2000); },
         [&] { return t->Value() == 2000; }},
        {"integer updated on change", u, [&] { return u->IntegerEditor(); },
         [](TCustomComplexEdit* e) { static_cast<TIntegerEdit*>(e)->SetValue(3); }, [&] { return u->Value() == 3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pg.tree.SetSelected(c.row->Node);
        TCustomComplexEdit* e = c.editor();
        ASSERT_NE(e, nullptr);
        // Cleared after the selection moved, so that whatever closing the previous editor may have
        // reported is not counted for this row.
        pg.changes.clear();
        const bool onChange = c.row == u;
        // Calls the handler the row has attached to its editor: OnChange for the row that updates
        // on change, OnModify with the Enter reason for the others. An ASSERT in here leaves only
        // this lambda, not the test, but it does keep an empty handler from being called.
        const auto report = [&] {
            if (onChange) {
                ASSERT_TRUE(e->OnChange);
                e->OnChange(e);
            } else {
                ASSERT_TRUE(e->OnModify);
                e->OnModify(e, mrEnter);
            }
        };
        // Reporting the value the row already has is no change.
        report();
        pg.Flush();
        EXPECT_TRUE(pg.changes.empty());
        c.type(e);
        report();
        // The row takes the value inside the handler, before events run, while the report to the
        // page comes only with the flush. Code that reacts to a report can therefore already read
        // the new value from the row.
        EXPECT_TRUE(c.taken());
        EXPECT_TRUE(pg.changes.empty()); // reports arrive after the event
        pg.Flush();
        // Asserted, not just expected, since the next line reads the first entry. The report
        // repeated after it must add nothing, because by then the row already holds the edited
        // value.
        ASSERT_EQ(pg.changes.size(), 1u);
        EXPECT_EQ(pg.changes[0], c.row);
        report();
        pg.Flush();
        EXPECT_EQ(pg.changes.size(), 1u);
    }
}

TEST(PrpRowEditors, KeysThatStartAValueGoToTheEditor)
{
    RowsPage pg;
    auto* i = pg.P().AddInteger(QStringLiteral("I"), 1, {1});
    auto* d = pg.P().AddDouble(QStringLiteral("D"), 1.5, {2});
    auto* pt = pg.P().AddPoint(QStringLiteral("P"), {1, 2}, 1, {3});
    auto* a = pg.P().AddAngle(QStringLiteral("A"), 0.5, {4});
    auto* t = pg.P().AddDateTime(QStringLiteral("T"), 1000.25, {5});
    struct Case {
        TProperty* row;
        const char* name;
        int key;
        bool consumed;
    };
    // Digits start an edit in all five kinds of row. Point and comma both do so in double and
    // point rows, and neither in angle rows. Integer rows refuse the point, and date rows take the
    // point but refuse the comma. A minus does not start a value in a point row.
    const Case cases[] = {
        {i, "integer 7", Qt::Key_7, true},     {i, "integer .", Qt::Key_Period, false},
        {i, "integer A", Qt::Key_A, false},    {d, "double 0", Qt::Key_0, true},
        {d, "double .", Qt::Key_Period, true}, {d, "double ,", Qt::Key_Comma, true},
        {d, "double A", Qt::Key_A, false},     {pt, "point 3", Qt::Key_3, true},
        {pt, "point ,", Qt::Key_Comma, true},  {pt, "point -", Qt::Key_Minus, false},
        {a, "angle 9", Qt::Key_9, true},       {a, "angle .", Qt::Key_Period, false},
        {t, "date 1", Qt::Key_1, true},        {t, "date .", Qt::Key_Period, true},
        {t, "date ,", Qt::Key_Comma, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pg.tree.SetSelected(c.row->Node);
        // The focus goes back to the tree before each key, because a consumed key in the previous
        // case has moved it into an editor, and a row whose editor has the focus no longer takes
        // keys. Consecutive cases often select the same row, so selecting alone cannot be relied
        // on for this.
        pg.tree.setFocus();
        QApplication::processEvents();
        EXPECT_EQ(c.row->KeyDown(c.key, {}), c.consumed);
        // Once the editor has the focus the row leaves keys to it.
        if (c.consumed)
            EXPECT_FALSE(c.row->KeyDown(c.key, {}));
        pg.Flush();
    }
}

TEST(PrpRowEditors, ValuesSetFromOutsideShowInTheOpenEditorAndReportNothing)
{
    RowsPage pg;
    auto* i = pg.P().AddInteger(QStringLiteral("I"), 1, {1});
    i->UpdateOnChange = true; // an edit that reported every change would echo the new value
    auto* d = pg.P().AddDouble(QStringLiteral("D"), 1.5, {2});
    d->UpdateOnChange = true;
    auto* t = pg.P().AddDateTime(QStringLiteral("T"), 1000.25, {3});
    auto* a = pg.P().AddAngle(QStringLiteral("A"), 30 * DegToRad, {4});
    auto* pt = pg.P().AddPoint(QStringLiteral("P"), {1, 2}, 1, {5});
    pt->UpdateOnChange = true;
    struct Case {
        const char* name;
        TProperty* row;
        std::function<void()> set;
        std::function<bool()> shown;
    };
    const Case cases[] = {
        {"integer", i, [&] { i->SetValue(9); }, [&] { return i->IntegerEditor()->Value() == 9; }},
        {"double", d, [&] { d->SetValue(4.25); }, [&] { return d->FloatEditor()->Value() == 4.25; }},
        {"date", t, [&] { t->SetValue(2000.5); }, [&] { return t->TimeEditor()->GetDateTime() == 2000.5; }},
        {"angle", a, [&] { a->SetValue(45 * DegToRad); },
         [&] { return std::abs(a->Editor()->AngleRadians() - 45 * DegToRad) < 1e-9; }},
        {"point", pt,
         [&] {
             pt->SetPoint({5, 6});
         },
         [&] { return pt->XEditor()->Value() == 5 && pt->YEditor()->Value() == 6; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pg.tree.SetSelected(c.row->Node);
        pg.Flush();
        // Emptied after the flush, so reports still pending from the change of selection cannot be
        // mistaken for an echo of the value set next.
        pg.changes.clear();
        c.set();
        // Checked before events run: the open editor has to show the new value as soon as the
        // setter returns. The flush afterwards gives a wrongly posted report the chance to arrive.
        EXPECT_TRUE(c.shown());
        pg.Flush();
        EXPECT_TRUE(pg.changes.empty());
    }

    // "No value" reaches the integer editor only where the row allows it.
    struct NoneCase {
        bool allowNone;
        bool editorNone;
    };
    // The row itself remembers None in both cases; only what the editor is told depends on
    // AllowNone. With it off, the row answers true and the editor false, so the edit goes on
    // showing 3.
    for (const NoneCase& c : {NoneCase{false, false}, NoneCase{true, true}}) {
        auto* r = pg.P().AddInteger(QStringLiteral("N"), 3, {6});
        r->SetAllowNone(c.allowNone);
        pg.tree.SetSelected(r->Node);
        ASSERT_NE(r->IntegerEditor(), nullptr);
        // Set after the editor is open, so this tests the update of a live editor and not the
        // settings it takes when it opens.
        r->SetNone(true);
        EXPECT_TRUE(r->None());
        EXPECT_EQ(r->IntegerEditor()->None(), c.editorNone) << c.allowNone;
        pg.tree.SetSelected(nullptr);
        // The first pass also removes the rows created at the top of the test, so their pointers,
        // and the table that refers to them, are not used after this loop begins.
        pg.P().Clear();
    }
}
