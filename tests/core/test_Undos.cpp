// Update brackets and undo: every recorder round-trips through undo and redo, roll-backs restore
// everything even when one item fails, the budget frees real blocks, and misuse raises.
#include "Undos.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

using testsupport::messageOf;

namespace {

// The recorders take the address of this caption, so it is a namespace constant that outlives the
// lists in the tests.
const QString SCapValue = QStringLiteral("Изменение значения");

// All recorded values sit in one struct, so a single comparison shows whether undo restored the
// whole object, including fields that a case should not have touched.
struct State {
    int32_t i = 1;
    double d = 1.5;
    bool b = false;
    uint8_t y = 7;
    uint32_t color = 0xFFFFFF;
    QString s = QStringLiteral("старое");
    TModelPoint p{1, 2};
    std::vector<int32_t> ints{10, 20, 30};
    std::vector<double> doubles{0.5, 0.25};
    std::vector<TModelPoint> points{{0, 0}, {1, 1}};
    friend bool operator==(const State&, const State&) = default;
};

// A model object whose setters record the value they overwrite, the usual pattern.
class TSample : public TUpdatableObject {
public:
    // The list is borrowed and may be null. The tests declare it before the object, so the object
    // goes first; that is fine as long as nothing is played afterwards, since the recorded lambdas
    // hold this.
    explicit TSample(TUndoList* list) : list_(list) {}
    TUndoList* GetUndoList() override { return list_; }

    State st;
    int announced = 0;
    // Names of the setters called, in call order. Just SetI, SetD and SetS write here, which is
    // enough to check the order of a roll-back.
    std::vector<QString> calls;
    // Makes SetI raise, but only while the list is not recording.
    bool failInt = false;

    // The old value is recorded before it is overwritten. The recorded lambda calls the same
    // setter, so playing it during an undo records the value being replaced, and that becomes the
    // redo step.
    void SetI(int32_t v)
    {
        calls.push_back(QStringLiteral("i"));
        if (failInt && TUndoList::IsRecording(list_) == false)
            throw Exception(QStringLiteral("сбой"));
        // An equal value returns before recording, so it leaves no block and announces nothing.
        if (v == st.i)
            return;
        TUndoList::AddInteger(list_, st.i, &SCapValue, [this](int32_t o) { SetI(o); });
        st.i = v;
        Changed(1);
    }
    void SetD(double v)
    {
        calls.push_back(QStringLiteral("d"));
        TUndoList::AddDouble(list_, st.d, &SCapValue, [this](double o) { SetD(o); });
        st.d = v;
        Changed(2);
    }
    // Unlike SetI and SetD, this setter does not call Changed, so it does not affect the count of
    // announcements.
    void SetB(bool v)
    {
        TUndoList::AddBoolean(list_, st.b, &SCapValue, [this](bool o) { SetB(o); });
        st.b = v;
    }
    void SetY(uint8_t v)
    {
        TUndoList::AddByte(list_, st.y, &SCapValue, [this](uint8_t o) { SetY(o); });
        st.y = v;
    }
    void SetColor(uint32_t v)
    {
        TUndoList::AddColor(list_, st.color, &SCapValue, [this](uint32_t o) { SetColor(o); });
        st.color = v;
    }
    void SetS(const QString& v)
    {
        calls.push_back(QStringLiteral("s"));
        TUndoList::AddString(list_, st.s, &SCapValue, [this](const QString& o) { SetS(o); });
        st.s = v;
    }
    void SetP(const TModelPoint& v)
    {
        TUndoList::AddModelPoint(list_, st.p, &SCapValue, [this](const TModelPoint& o) { SetP(o); });
        st.p = v;
    }
    // The index is recorded beside the old value, and undo gets it back as the first argument.
    void SetIntAt(int32_t index, int32_t v)
    {
        TUndoList::AddIntegerPair(list_, index, st.ints[index], &SCapValue,
                                  [this](int32_t i, int32_t o) { SetIntAt(i, o); });
        st.ints[index] = v;
    }
    // The two indexes are added to pick the element: SetIntAt2(1, 1, -7) replaces ints[2], which
    // was 30. A sum hides swapped indexes, so their order is checked separately in the PlayItem
    // test.
    void SetIntAt2(int32_t i1, int32_t i2, int32_t v)
    {
        TUndoList::AddIntegerTriple(list_, i1, i2, st.ints[i1 + i2], &SCapValue,
                                    [this](int32_t a, int32_t b, int32_t o) { SetIntAt2(a, b, o); });
        st.ints[i1 + i2] = v;
    }
    void SetDoubleAt(int32_t index, double v)
    {
        TUndoList::AddIndexedDouble(list_, index, st.doubles[index], &SCapValue,
                                    [this](int32_t i, double o) { SetDoubleAt(i, o); });
        st.doubles[index] = v;
    }
    void SetDoubleAt2(int32_t i1, int32_t i2, double v)
    {
        TUndoList::AddDoubleAt(list_, i1, i2, st.doubles[i1 + i2], &SCapValue,
                               [this](int32_t a, int32_t b, double o) { SetDoubleAt2(a, b, o); });
        st.doubles[i1 + i2] = v;
    }
    void SetPointAt(int32_t index, const TModelPoint& v)
    {
        TUndoList::AddIndexedModelPoint(list_, index, st.points[index], &SCapValue,
                                        [this](int32_t i, const TModelPoint& o) { SetPointAt(i, o); });
        st.points[index] = v;
    }
    void SetPointAt2(int32_t i1, int32_t i2, const TModelPoint& v)
    {
        TUndoList::AddModelPointAt(list_, i1, i2, st.points[i1 + i2], &SCapValue,
                                   [this](int32_t a, int32_t b, const TModelPoint& o) { SetPointAt2(a, b, o); });
        st.points[i1 + i2] = v;
    }
    // The whole old array is recorded, so the item's size depends on the array being replaced and
    // not on the new one.
    void SetDoubles(const std::vector<double>& v)
    {
        TUndoList::AddDoubleArray(list_, st.doubles, &SCapValue, [this](const TDoubleDynArray& o) { SetDoubles(o); });
        st.doubles = v;
    }
    void SetPoints(const std::vector<TModelPoint>& v)
    {
        TUndoList::AddModelPointArray(list_, st.points, &SCapValue,
                                      [this](const TModelPointDynArray& o) { SetPoints(o); });
        st.points = v;
    }
    void SetPointsAt(int32_t index, const std::vector<TModelPoint>& v)
    {
        // index selects nothing here; it must come back unchanged
        TUndoList::AddIndexedModelPointArray(list_, index, st.points, &SCapValue,
                                             [this](int32_t i, const TModelPointDynArray& o) { SetPointsAt(i, o); });
        st.points = v;
    }

protected:
    // Counts announcements and leaves the change flags as they came.
    void DoChange(int32_t&) override { ++announced; }

private:
    TUndoList* list_;
};

// Counts its live instances in the caller's variable, which shows when a list frees an object it
// owns. The counter is held by reference, so it must be declared before the list and thus outlive
// it.
class TCounted : public TObject {
public:
    explicit TCounted(int& alive) : alive_(alive) { ++alive_; }
    ~TCounted() override { --alive_; }

private:
    int& alive_;
};

} // namespace

TEST(Undos, EveryRecorderRoundTripsThroughUndoAndRedo)
{
    struct Case {
        const char* name;
        std::function<void(TSample&)> change;
    };
    const std::vector<Case> cases{
        {"integer", [](TSample& o) { o.SetI(5); }},
        {"double", [](TSample& o) { o.SetD(-2.75); }},
        {"boolean", [](TSample& o) { o.SetB(true); }},
        {"byte", [](TSample& o) { o.SetY(200); }},
        {"colour", [](TSample& o) { o.SetColor(0x80FF0010); }},
        {"string beyond ANSI", [](TSample& o) { o.SetS(QStringLiteral("新しい 😀 text")); }},
        {"model point",
         [](TSample& o) {
             o.SetP({-3, 4.5});
         }},
        {"integer pair", [](TSample& o) { o.SetIntAt(1, 99); }},
        {"integer triple", [](TSample& o) { o.SetIntAt2(1, 1, -7); }},
        {"indexed double", [](TSample& o) { o.SetDoubleAt(1, 9.5); }},
        {"double at", [](TSample& o) { o.SetDoubleAt2(0, 1, 3.25); }},
        {"indexed point",
         [](TSample& o) {
             o.SetPointAt(1, {7, 8});
         }},
        {"point at",
         [](TSample& o) {
             o.SetPointAt2(1, 0, {5, 6});
         }},
        {"double array",
         [](TSample& o) {
             o.SetDoubles({1, 2, 3, 4});
         }},
        {"point array",
         [](TSample& o) {
             o.SetPoints({{9, 9}});
         }},
        {"indexed point array",
         [](TSample& o) {
             // Index 3 lies beyond the two points in the array. That does no harm, because the
             // setter passes the index along and never uses it to pick an element.
             o.SetPointsAt(3, {{2, 3}, {4, 5}, {6, 7}});
         }},
        {"three changes in one update",
         [](TSample& o) {
             // Three different kinds in one bracket must make one block that a single Undo takes
             // back.
             o.SetI(3);
             o.SetS(QStringLiteral("x"));
             o.SetP({0, 0});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list and object for each case keep block counts and values from leaking into the
        // next one.
        TUndoList list;
        TSample obj(&list);
        const State before = obj.st;
        obj.BeginUpdateText(QStringLiteral("Правка"));
        c.change(obj);
        obj.EndUpdate();
        const State after = obj.st;
        // Without this check a case that changed nothing would pass all the comparisons below.
        ASSERT_NE(after, before);
        ASSERT_EQ(list.Blocks().size(), 1u);
        EXPECT_EQ(list.Blocks()[0]->GetName(), QStringLiteral("Правка"));

        // While the block is played, the setters record again. Those records form the redo block,
        // which keeps the name of the block it came from.
        TUndoList::Undo(&list);
        EXPECT_EQ(obj.st, before);
        EXPECT_FALSE(obj.IsUpdating());
        EXPECT_TRUE(list.Blocks().empty());
        ASSERT_EQ(list.RedoBlocks().size(), 1u);
        EXPECT_EQ(list.RedoBlocks()[0]->GetName(), QStringLiteral("Правка"));

        TUndoList::Redo(&list);
        EXPECT_EQ(obj.st, after);
        // A second undo proves that the redo recorded its own way back as well.
        TUndoList::Undo(&list);
        EXPECT_EQ(obj.st, before);
        // Both counters must be back at zero; a leftover Start or Lock would change how later
        // edits are filed.
        EXPECT_EQ(list.StartCount(), 0);
        EXPECT_EQ(list.LockCount(), 0);
    }
}

TEST(Undos, UndoAnnouncesTheRestoredChangesOnce)
{
    TUndoList list;
    TSample obj(&list);
    obj.BeginUpdateText(QStringLiteral("Правка"));
    obj.SetI(5);
    obj.SetD(3);
    obj.EndUpdate();
    // Two setters called Changed inside the bracket, yet there is one announcement, made when the
    // bracket closes. The undo has a bracket of its own and adds one more.
    EXPECT_EQ(obj.announced, 1);
    TUndoList::Undo(&list);
    EXPECT_EQ(obj.announced, 2);
}

TEST(Undos, SetterOutsideAnUpdateFilesAnAutomaticBlockNamedByItsCaption)
{
    TUndoList list;
    TSample obj(&list);
    // With no bracket open, the recorder opens and files a block by itself, taking the name from
    // the caption it was given.
    obj.SetI(4);
    ASSERT_EQ(list.Blocks().size(), 1u);
    EXPECT_EQ(list.Blocks()[0]->GetName(), SCapValue);
    EXPECT_EQ(list.StartCount(), 0);
    EXPECT_EQ(obj.announced, 1);
}

TEST(Undos, BracketThatRecordsNothingLeavesNoBlock)
{
    TUndoList list;
    TSample obj(&list);
    obj.BeginUpdateText(QStringLiteral("Пусто"));
    // The nested bracket is there to show that opening and closing brackets does not count as a
    // change, even when they are nested.
    obj.BeginUpdateMarker();
    obj.EndUpdate();
    obj.EndUpdate();
    EXPECT_TRUE(list.Blocks().empty());
}

TEST(Undos, CancelledUpdateRestoresNewestFirstAndFilesNothing)
{
    TUndoList list;
    TSample obj(&list);
    const State before = obj.st;
    obj.BeginUpdateText(QStringLiteral("Правка"));
    obj.SetI(2);
    obj.SetS(QStringLiteral("новое"));
    obj.SetD(8);
    obj.CancelUpdate();
    // CancelUpdate only marks the bracket; the roll-back runs in EndUpdate. Clearing the log
    // between the two leaves just the calls made by the roll-back.
    obj.calls.clear();
    obj.EndUpdate();
    EXPECT_EQ(obj.st, before);
    EXPECT_EQ(obj.calls, (std::vector<QString>{"d", "s", "i"}));
    EXPECT_TRUE(list.Blocks().empty());
    // A roll-back runs with the list locked, so the setters it calls record nothing and no redo
    // block appears.
    EXPECT_TRUE(list.RedoBlocks().empty());
    EXPECT_EQ(list.LockCount(), 0);
}

TEST(Undos, FailingItemOfRollBackStillRestoresTheOthersThenReports)
{
    TUndoList list;
    TSample obj(&list);
    const State before = obj.st;
    obj.BeginUpdateText(QStringLiteral("Правка"));
    // The order matters: roll-back goes d, i, s. The integer raises in the middle, so a restored
    // string proves that the items after the failure were still played.
    obj.SetS(QStringLiteral("новое"));
    obj.SetI(2);
    obj.SetD(8);
    obj.CancelUpdate();
    obj.failInt = true; // the integer's undo raises while the list is locked
    // The exception is held until the rest has been restored and then leaves EndUpdate. The
    // integer itself keeps 2, which is why the fields are compared one by one instead of the whole
    // state.
    EXPECT_EQ(messageOf([&] { obj.EndUpdate(); }), QStringLiteral("сбой"));
    EXPECT_EQ(obj.st.d, before.d);
    EXPECT_EQ(obj.st.s, before.s);
    EXPECT_FALSE(obj.IsUpdating()); // the closing marker was still played
    EXPECT_EQ(list.StartCount(), 0);
    EXPECT_EQ(list.LockCount(), 0);
    EXPECT_TRUE(list.Blocks().empty());
    // The object keeps working afterwards.
    obj.failInt = false;
    obj.SetD(1);
    EXPECT_EQ(list.Blocks().size(), 1u);
}

TEST(Undos, LockedListRecordsNothingAndDiscardsTheBlock)
{
    TUndoList list;
    TSample obj(&list);
    // The lock is taken before the bracket opens and released after it closes, so the block never
    // sees a recorded item. The setter still applies its value.
    TUndoList::Lock(&list);
    obj.BeginUpdateText(QStringLiteral("Правка"));
    obj.SetI(9);
    obj.EndUpdate();
    TUndoList::Unlock(&list);
    EXPECT_TRUE(list.Blocks().empty());
    EXPECT_EQ(obj.st.i, 9);
}

// The item a recorder may grow in place of adding one: only the newest of the innermost open
// bracket, so that rolling back or dropping a bracket never misses what was added to it.
TEST(Undos, NewestItemIsOnlyTheInnermostOpenBracketsLast)
{
    TUndoList list;
    TSample obj(&list);
    EXPECT_EQ(TUndoList::NewestItem(&list), nullptr); // no block open
    TUndoList::Start(&list, QStringLiteral("Внешний"));
    EXPECT_EQ(TUndoList::NewestItem(&list), nullptr); // none yet
    obj.SetI(5);
    const TUndoItem* outer = TUndoList::NewestItem(&list);
    ASSERT_NE(outer, nullptr);
    // 23 is the kind that AddInteger records; 35, checked further down, is the one from AddDouble.
    EXPECT_EQ(outer->Kind, 23);
    TUndoList::Start(&list, QStringLiteral("Внутренний"));
    EXPECT_EQ(TUndoList::NewestItem(&list), nullptr); // the outer one's item is not the inner's
    obj.SetD(3);
    ASSERT_NE(TUndoList::NewestItem(&list), nullptr);
    EXPECT_EQ(TUndoList::NewestItem(&list)->Kind, 35);
    TUndoList::Lock(&list);
    EXPECT_EQ(TUndoList::NewestItem(&list), nullptr); // not recording
    TUndoList::Unlock(&list);
    // Finishing the inner bracket hands its items to the outer one, so the double is now the outer
    // bracket's newest item.
    TUndoList::Finish(&list);
    EXPECT_EQ(TUndoList::NewestItem(&list)->Kind, 35); // kept in the outer bracket
    TUndoList::Finish(&list);
    EXPECT_EQ(TUndoList::NewestItem(&list), nullptr); // filed
}

TEST(Undos, BudgetFreesOldestBlocksWithTheirObjectsAndKeepsTheNewest)
{
    int alive = 0;
    TUndoList list;
    TSample obj(&list);
    // Each call is made outside a bracket and files its own block, giving twenty blocks of one
    // object each. Passing true hands the object over to the list.
    for (int i = 0; i < 20; ++i)
        TUndoList::AddObject(&list, new TCounted(alive), true, &SCapValue, [](TObject* o) { delete o; });
    EXPECT_EQ(alive, 20);
    // This change is undone at once to leave a redo block, so the test can see that a tight budget
    // gives up the redo history as well. It also leaves an object block as the newest one to
    // measure.
    obj.SetI(7);
    TUndoList::Undo(&list);
    ASSERT_EQ(list.RedoBlocks().size(), 1u);
    const int64_t oneBlock = list.Blocks().back()->Size();
    EXPECT_GT(oneBlock, 0);
    // The object blocks are alike in size, so a budget of five times one block keeps exactly five
    // of them and frees fifteen objects.
    list.SetBudget(oneBlock * 5);
    EXPECT_EQ(list.Blocks().size(), 5u);
    EXPECT_EQ(alive, 5);
    EXPECT_LE(list.Used(), list.Budget());
    EXPECT_TRUE(list.RedoBlocks().empty());
    // Even a budget of zero keeps the newest block, so the last step can still be undone.
    list.SetBudget(0);
    EXPECT_EQ(list.Blocks().size(), 1u);
    EXPECT_EQ(alive, 1);
}

TEST(Undos, BudgetCountsTheBytesABlockHolds)
{
    TUndoList list;
    TSample obj(&list);
    obj.SetDoubles(std::vector<double>(100000, 1.0)); // records the old, small array
    obj.SetDoubles({1});                              // records the 800 kB array
    ASSERT_EQ(list.Blocks().size(), 2u);
    // 100000 doubles of 8 bytes make 800000, and the block's own overhead comes on top. The first
    // block holds just the two original doubles, 16 bytes plus overhead.
    EXPECT_GT(list.Blocks()[1]->Size(), 800000);
    EXPECT_LT(list.Blocks()[0]->Size(), 4000);
    EXPECT_EQ(list.Used(), list.Blocks()[0]->Size() + list.Blocks()[1]->Size());
}

TEST(Undos, OwnedObjectIsFreedWhenNothingIsRecorded)
{
    int alive = 0;
    // With nothing to record into, no block will ever own the object, so the call has to free it
    // at once. The null list and the disabled list must both do so.
    TUndoList::AddObject(nullptr, new TCounted(alive), true, &SCapValue, [](TObject* o) { delete o; });
    EXPECT_EQ(alive, 0);
    TUndoList list;
    list.SetEnabled(false);
    TUndoList::AddIntegerAndObject(&list, 1, new TCounted(alive), true, &SCapValue,
                                   [](int32_t, TObject* o) { delete o; });
    EXPECT_EQ(alive, 0);
}

TEST(Undos, MisuseRaisesWithItsText)
{
    TUndoList list;
    TSample obj(&list);
    struct Case {
        const char* name;
        std::function<void()> action;
        QString text;
    };
    // The object and the list are idle here, so the first three calls lack their opening partner.
    // The last two are refused for their arguments, before anything is filed.
    const std::vector<Case> cases{
        {"EndUpdate when idle", [&] { obj.EndUpdate(); }, UndosTexts::SEndUpdateWithoutBegin},
        {"Finish when idle", [&] { TUndoList::Finish(&list); },
         QStringLiteral("Вызов метода Finish без предварительного\rпарного вызова метода Start недопустим")},
        {"Unlock without Lock", [&] { TUndoList::Unlock(&list); }, UndosTexts::SUnlockWithoutLock},
        {"negative size",
         [&] { TUndoList::AddItem(&list, nullptr, -1, std::function<void()>([] {}), {}, {}, nullptr, {}, 0); },
         UndosTexts::SNegativeSize},
        {"no undo method", [&] { TUndoList::AddItem(&list, nullptr, 0, {}, {}, {}, nullptr, {}, 0); },
         UndosTexts::SNoUndoMethod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.action), c.text);
    }
    // A refused call must not leave a bracket open, or later edits would pile up in a block that
    // never closes.
    EXPECT_EQ(list.StartCount(), 0);
}

TEST(Undos, NestingStopsAt65535)
{
    TUndoList list;
    TSample obj(&list);
    // 65535 is the largest 16-bit count. One more must raise instead of wrapping to zero, which
    // would lose track of the open brackets.
    for (int i = 0; i < 65535; ++i)
        obj.BeginUpdateMarker();
    EXPECT_EQ(obj.GetUpdateCount(), 65535);
    EXPECT_EQ(messageOf([&] { obj.BeginUpdateMarker(); }), UndosTexts::STooManyBeginUpdates);
    EXPECT_EQ(obj.GetUpdateCount(), 65535);
    // Lowering the count closes the surplus brackets in the list as well, so StartCount drops
    // along with it and one EndUpdate is enough to finish.
    obj.SetUpdateCount(1);
    EXPECT_EQ(list.StartCount(), 1);
    obj.EndUpdate();
    EXPECT_EQ(list.StartCount(), 0);
}

TEST(Undos, NullListAcceptsEverything)
{
    // The calls are static and take the list as an argument, so a null list is legal: they do
    // nothing, and a setter needs no check of its own.
    TUndoList* none = nullptr;
    TUndoList::Start(none, QStringLiteral("x"));
    TUndoList::AddInteger(none, 1, &SCapValue, [](int32_t) {});
    TUndoList::Finish(none);
    TUndoList::Lock(none);
    TUndoList::Unlock(none);
    TUndoList::Undo(none);
    EXPECT_FALSE(TUndoList::IsRecording(none));
    TSample obj(nullptr);
    obj.SetI(3);
    EXPECT_EQ(obj.st.i, 3);
}

TEST(Undos, PlayItemPassesIndexesFirstAndTheValueLast)
{
    TUndoList list;
    struct Case {
        uint8_t kind;
        QByteArray data;
        TUndoMethod method;
        QString expected;
    };
    QString got;
    // Packs the integers as raw bytes in the machine's own order, four bytes each.
    const auto i32 = [](std::initializer_list<int32_t> v) {
        return QByteArray(reinterpret_cast<const char*>(v.begin()), static_cast<qsizetype>(v.size() * 4));
    };
    // The string layout is the index, the length in bytes, then UTF-16 text: 4, 4 and the two
    // letters "ab". The byte arrays are given an explicit length because the text contains zero
    // bytes.
    QByteArray str39 = i32({4, 4}) + QByteArray("a\0b\0", 4);
    QByteArray str40 = i32({4, 5, 4}) + QByteArray("a\0b\0", 4);
    // For integers the stored order differs from the call order. The data {77, 3} holds the value
    // first and then the index, while the method receives index 3 and then 77. Kinds 41 and 99
    // must return without calling the method and without raising.
    const std::vector<Case> cases{
        {24, i32({77, 3}),
         TUndoProc2<int32_t>([&](int32_t i, int32_t v) { got = QStringLiteral("%1:%2").arg(i).arg(v); }), "3:77"},
        {25, i32({77, 3, 4}), TUndoProc3<int32_t>([&](int32_t i, int32_t j, int32_t v) {
             got = QStringLiteral("%1,%2:%3").arg(i).arg(j).arg(v);
         }),
         "3,4:77"},
        {39, str39,
         TUndoProc2<const QString&>([&](int32_t i, const QString& s) { got = QStringLiteral("%1:%2").arg(i).arg(s); }),
         "4:ab"},
        {40, str40, TUndoProc3<const QString&>([&](int32_t i, int32_t j, const QString& s) {
             got = QStringLiteral("%1,%2:%3").arg(i).arg(j).arg(s);
         }),
         "4,5:ab"},
        {4, QByteArray("xyz"), std::function<void(const void*, int32_t)>([&](const void* p, int32_t n) {
             // The length must be passed on, since the data is not promised to end in a zero byte.
             got = QString::fromLatin1(static_cast<const char*>(p), n);
         }),
         "xyz"},
        {5, QByteArray("abc"), std::function<void(TStream&)>([&](TStream& s) { got = QString::number(s.Size()); }),
         "3"},
        {41, QByteArray("x"), std::function<void()>([&] { got = "played"; }), ""},
        {99, QByteArray(), std::function<void()>([&] { got = "played"; }), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        got.clear();
        TUndoItem item;
        item.Kind = c.kind;
        item.Data = TUndoData(c.data.constData(), static_cast<int32_t>(c.data.size()));
        // The item is built by hand and never filed, so only the decoding in PlayItem is tested.
        item.UndoMethod = c.method;
        TUndoList::PlayItem(&list, item);
        EXPECT_EQ(got, c.expected);
    }
    // The data is a valid integer, but the method takes a double. The mismatch must raise an error
    // that names the kind, not call the method with misread bytes.
    TUndoItem wrong;
    wrong.Kind = 23;
    wrong.Data = TUndoData("\1\0\0\0", 4);
    wrong.UndoMethod = TUndoProc1<double>([](double) {});
    EXPECT_EQ(messageOf([&] { TUndoList::PlayItem(&list, wrong); }), UndosTexts::SWrongUndoMethod.arg(23));
}

TEST(Undos, DroppingItemsNeverThrowsFromDestructors)
{
    int freed = 0;
    {
        TUndoList list;
        // The bracket is left open on purpose, so the list is destroyed while it still holds
        // unfiled items.
        TUndoList::Start(&list, QStringLiteral("x"));
        for (int i = 0; i < 3; ++i)
            TUndoList::AddKind(&list, 4, "ab", 2, nullptr,
                               std::function<void(const void*, int32_t)>([](const void*, int32_t) {}),
                               [&](void*, int32_t) {
                                   // Counts first and throws afterwards. An exception that left a
                                   // destructor would end the program, so each one has to be
                                   // swallowed, and the count of 3 shows that the remaining items
                                   // are still released.
                                   ++freed;
                                   throw Exception(QStringLiteral("сбой освобождения"));
                               });
    }
    EXPECT_EQ(freed, 3);
}

TEST(Undos, NewBlockClearsRedoHistory)
{
    TUndoList list;
    TSample obj(&list);
    obj.SetI(2);
    obj.SetI(3);
    TUndoList::Undo(&list);
    EXPECT_TRUE(TUndoList::CanRedo(&list));
    // A new edit starts from the state after the undo, so the undone step no longer fits on top of
    // it and is dropped. Two blocks remain: the first integer change and this one.
    obj.SetD(4);
    EXPECT_FALSE(TUndoList::CanRedo(&list));
    EXPECT_EQ(list.Blocks().size(), 2u);
}

namespace {

class TOwner : public TUpdatableObject {
public:
    explicit TOwner(TUndoList* list) : list_(list) {}
    TUndoList* GetUndoList() override { return list_; }
    // Notes each report from an owned object, then passes it on so the base class still does its
    // part.
    void ObjectChanged(TObject* sender, int32_t changes) override
    {
        reports.push_back({sender, changes});
        TUpdatableObject::ObjectChanged(sender, changes);
    }
    std::vector<std::pair<TObject*, int32_t>> reports;

private:
    TUndoList* list_;
};

// Has no list of its own: GetUndoList goes through the owner, so its edits are filed in the
// owner's list.
class TPart : public TOwnedObject {
public:
    using TOwnedObject::TOwnedObject;
    void SetValue(int32_t v)
    {
        TUndoList::AddInteger(GetUndoList(), value, &SCapValue, [this](int32_t o) { SetValue(o); });
        value = v;
        Changed(4);
    }
    int32_t value = 0;

protected:
    // Adds a flag before the owner is told, so a report shows both what the setter passed and what
    // this hook added.
    void DoChange(int32_t& changes) override { changes |= 0x100; }
};

class TComponentSample : public TCustomUpdatableComponent {
public:
    explicit TComponentSample(TUndoList* list) : list_(list) {}
    TUndoList* GetUndoList() override { return list_; }
    void SetValue(int32_t v)
    {
        TUndoList::AddInteger(list_, value, &SCapValue, [this](int32_t o) { SetValue(o); });
        value = v;
    }
    int32_t value = 0;
    int ended = 0;

protected:
    // Counts closed brackets, including the one that a roll-back opens for itself.
    void DoEndUpdate() override { ++ended; }

private:
    TUndoList* list_;
};

} // namespace

TEST(Undos, OwnedObjectReachesTheOwnersListAndReportsItsFlagsOnce)
{
    TUndoList list;
    TOwner owner(&list);
    TPart part(&owner);
    EXPECT_EQ(part.GetUndoList(), &list);
    part.BeginUpdateText(QStringLiteral("Правка части"));
    part.SetValue(1);
    part.SetValue(2);
    // Nothing reaches the owner while the bracket is open. Both changes then arrive as one report
    // with the flags joined: 4 | 0x100 = 0x104.
    EXPECT_TRUE(owner.reports.empty());
    part.EndUpdate();
    ASSERT_EQ(owner.reports.size(), 1u);
    EXPECT_EQ(owner.reports[0].first, &part);
    EXPECT_EQ(owner.reports[0].second, 4 | 0x100);
    TUndoList::Undo(&list);
    EXPECT_EQ(part.value, 0);
    EXPECT_EQ(owner.reports.size(), 2u);

    // Without an owner there is neither a list nor anyone to report to, yet the setter must still
    // work.
    TPart orphan(nullptr);
    orphan.SetValue(3);
    EXPECT_EQ(orphan.GetUndoList(), nullptr);
    void* intf = nullptr;
    EXPECT_EQ(part.QueryInterface(IObjectEvents::IID, &intf), S_OK);
    EXPECT_EQ(part.QueryInterface(IUndoableObject::IID, &intf), S_OK);
    // AddRef answers 1 even after two successful queries, so they leave no reference that would
    // have to be released. The part lives on the stack.
    EXPECT_EQ(part.AddRef(), 1u);
}

TEST(Undos, ComponentsFollowTheSameBrackets)
{
    TUndoList list;
    TComponentSample c(&list);
    c.BeginUpdate(QStringLiteral("Правка компонента"));
    c.SetValue(8);
    c.CancelUpdate();
    c.EndUpdate();
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(c.ended, 2); // the roll-back's own bracket and the outer one
    c.BeginUpdate(QStringLiteral("Правка компонента"));
    c.SetValue(9);
    c.EndUpdate();
    TUndoList::Undo(&list);
    EXPECT_EQ(c.value, 0);
    EXPECT_EQ(messageOf([&] { c.EndUpdate(); }), UndosTexts::SEndUpdateWithoutBegin);
}

TEST(Undos, ContinuedBlockTakesTheNewestBlockBack)
{
    TUndoList list;
    TSample obj(&list);
    obj.BeginUpdateText(QStringLiteral("Правка"));
    obj.SetI(2);
    obj.EndUpdate();
    // With true the newest filed block is opened again instead of a new one. It keeps its items
    // and its name, although an empty name is passed here.
    TUndoList::StartBlock(&list, true, nullptr, QString(), {}, {}, 0);
    obj.SetD(9);
    TUndoList::Finish(&list);
    ASSERT_EQ(list.Blocks().size(), 1u);
    EXPECT_EQ(list.Blocks()[0]->GetName(), QStringLiteral("Правка"));
    TUndoList::Undo(&list);
    EXPECT_EQ(obj.st, State{});
    // The undone block has left the undo side, and what remains there is all that Used counts.
    EXPECT_EQ(list.Used(), 0);
}

// An owned object that tells the budget how much it holds.
class TToldSize : public TUnknownObject, public IUndoDataSize {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    explicit TToldSize(int32_t bytes) : bytes_(bytes) {}
    // Lets a test change the told size after the object has been recorded.
    void SetBytes(int32_t bytes) { bytes_ = bytes; }
    HRESULT GetDataSize(int32_t* size) override
    {
        *size = bytes_;
        return S_OK;
    }

protected:
    void* GetInterface(const TGUID& iid) override
    {
        // The cast matters because the result is a void pointer: with two base classes the
        // interface part lies at another address than the object, and no later conversion could
        // correct it.
        return iid == IUndoDataSize::IID ? static_cast<IUndoDataSize*>(this) : TUnknownObject::GetInterface(iid);
    }

private:
    int32_t bytes_;
};

TEST(Undos, ABlocksSizeCountsEachObjectByItsOwnClassInAnyOrder)
{
    // 't' records an object that tells 5000 bytes, 'p' a plain one the budget can only guess.
    auto blockSize = [](const std::string& order) {
        int alive = 0;
        TUndoList list;
        TUndoList::Start(&list, QStringLiteral("objects"));
        for (char c : order) {
            // The two branches have different types, so one is cast to the common base to give the
            // expression a single type.
            TObject* obj = c == 't' ? static_cast<TObject*>(new TToldSize(5000)) : new TCounted(alive);
            TUndoList::AddObject(&list, obj, true, &SCapValue, [](TObject* o) { delete o; });
        }
        TUndoList::Finish(&list);
        EXPECT_EQ(list.Blocks().size(), 1u);
        // EXPECT does not stop the lambda, so an empty list must be handled here before back() is
        // called on it.
        return list.Blocks().empty() ? int64_t(0) : list.Blocks().back()->Size();
    };
    const int64_t plain = blockSize("pppp");
    const int64_t grouped = blockSize("ttpp");
    // The same two kinds are mixed in another order. If the size worked out for one object were
    // reused for a neighbour of another class, these sums would differ.
    EXPECT_EQ(blockSize("tptp"), grouped);
    EXPECT_EQ(blockSize("pttp"), grouped);
    // Turning two more plain objects into telling ones must add the same amount as the first two
    // did.
    EXPECT_EQ(blockSize("tttt") - grouped, grouped - plain);
    // A telling object replaces a guess with 5000, so a gain of more than 4000 for each means that
    // the guess is below 1000.
    EXPECT_GT(grouped - plain, 2 * 4000);
}

TEST(Undos, ABlocksSizeWeighsObjectsAsTheyAreWhenFiledAndOnlyThoseItKeeps)
{
    // A block of two plain objects with more recorded between them: the objects of a nested step
    // dropped or rolled back do not count, and a told size is the one told when filed.
    auto blockSize = [](const std::function<void(TUndoList&, int&)>& between) {
        int alive = 0;
        TUndoList list;
        const auto addPlain = [&] {
            TUndoList::AddObject(&list, new TCounted(alive), true, &SCapValue, [](TObject* o) { delete o; });
        };
        TUndoList::Start(&list, QStringLiteral("objects"));
        addPlain();
        between(list, alive);
        addPlain();
        TUndoList::Finish(&list);
        EXPECT_EQ(list.Blocks().size(), 1u);
        return list.Blocks().empty() ? int64_t(0) : list.Blocks().back()->Size();
    };
    const int64_t plain = blockSize([](TUndoList&, int&) {});
    // Records three more objects in an inner bracket and closes it in the given mode: 0 keeps
    // them, 1 rolls them back and 2 drops them.
    const auto nested = [](uint8_t mode) {
        return [mode](TUndoList& list, int& alive) {
            TUndoList::Start(&list, QStringLiteral("nested"));
            for (int i = 0; i < 3; ++i)
                TUndoList::AddObject(&list, new TCounted(alive), true, &SCapValue, [](TObject* o) { delete o; });
            TUndoList::FinishMode(&list, mode);
        };
    };
    // The same three objects recorded without an inner bracket. Mode 0 must weigh exactly this
    // much, so the nesting itself adds nothing.
    const int64_t kept = blockSize([](TUndoList& list, int& alive) {
        for (int i = 0; i < 3; ++i)
            TUndoList::AddObject(&list, new TCounted(alive), true, &SCapValue, [](TObject* o) { delete o; });
    });
    EXPECT_GT(kept, plain);
    EXPECT_EQ(blockSize(nested(0)), kept) << "kept";
    EXPECT_EQ(blockSize(nested(1)), plain) << "rolled back";
    EXPECT_EQ(blockSize(nested(2)), plain) << "dropped";
    // What an object tells is asked when the block is filed, not when it was recorded.
    const int64_t told = blockSize([](TUndoList& list, int&) {
        auto* obj = new TToldSize(5000);
        TUndoList::AddObject(&list, obj, true, &SCapValue, [](TObject* o) { delete o; });
        // Had the size been taken when the object was recorded, the difference below would be
        // 5000.
        obj->SetBytes(9000);
    });
    EXPECT_EQ(told - plain, 9000);
}

TEST(Undos, AnUndoMethodOwnsItsTargetThroughCopiesAndMoves)
{
    // Targets small enough to live inside the method, and ones that do not (or must be released).
    const auto token = std::make_shared<int>(0);
    std::vector<int32_t> got;
    struct Case {
        const char* name;
        TUndoProc1<int32_t> method;
        int32_t expected;
    };
    // Four 64-bit numbers take 32 bytes, which makes this capture much larger than the one in the
    // first case.
    const std::array<int64_t, 4> wide{1, 2, 3, 4};
    std::vector<Case> cases;
    // The expected values follow from calling with 7: 7 + 1 = 8, 7 + 4 = 11, 7 + 2 + 0 = 9 and 7 *
    // 2 = 14.
    cases.push_back({"inline", [&got](int32_t v) { got.push_back(v + 1); }, 8});
    cases.push_back({"wide", [&got, wide](int32_t v) { got.push_back(v + static_cast<int32_t>(wide[3])); }, 11});
    cases.push_back({"owning", [&got, token](int32_t v) { got.push_back(v + 2 + *token); }, 9});
    cases.push_back({"std::function", std::function<void(int32_t)>([&got](int32_t v) { got.push_back(v * 2); }), 14});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        got.clear();
        TUndoMethod copy(c.method);
        TUndoMethod moved(std::move(copy));
        TUndoMethod assigned;
        assigned = moved;
        // The self-assignment goes through a reference. A careless version would release the
        // target before copying it.
        const TUndoMethod& same = assigned;
        assigned = same; // assigning itself keeps the target
        TUndoMethod moveAssigned;
        moveAssigned = std::move(moved);
        for (TUndoMethod* m : {&assigned, &moveAssigned}) {
            ASSERT_TRUE(m->Holds<void(int32_t)>());
            // The signature must match exactly; a method taking int32_t is not accepted as one
            // taking uint32_t, though the types convert.
            EXPECT_FALSE(m->Holds<void(uint32_t)>());
            m->Call<void(int32_t)>(7);
        }
        c.method(7);
        // Three calls, one through each assigned method and one through the original, must give
        // the same result. A copy or move that harmed its source's target would show here.
        EXPECT_EQ(got, std::vector<int32_t>(3, c.expected));
    }
    // One reference is token itself and the other is the target kept in cases. The copies made in
    // the loop have already released theirs.
    EXPECT_EQ(token.use_count(), 2); // the original case only
    cases.clear();
    EXPECT_EQ(token.use_count(), 1);

    // Recorded in a list, played both ways and dropped with it.
    {
        TUndoList list;
        int32_t value = 0;
        TUndoList::Start(&list, SCapValue);
        // A named std::function lets the recorded lambda call the setter again, and so record the
        // way back. It is captured by reference, so it must be alive whenever the list plays.
        std::function<void(int32_t)> set = [&](int32_t v) {
            TUndoList::AddInteger(&list, value, &SCapValue, [&set, token](int32_t o) { set(o); });
            value = v;
        };
        set(5);
        set(6);
        TUndoList::Finish(&list);
        // One for token and one for each of the two recorded steps.
        EXPECT_EQ(token.use_count(), 3);
        TUndoList::Undo(&list);
        // The steps are played newest first, so the value goes from 6 to 5 and then to 0; the redo
        // runs back up to 6.
        EXPECT_EQ(value, 0);
        TUndoList::Redo(&list);
        EXPECT_EQ(value, 6);
    }
    EXPECT_EQ(token.use_count(), 1);
}

TEST(Undos, AnEmptyCallableIsRecordedAndFailsWhenPlayed)
{
    TUndoList list;
    // Three forms of an empty target: an empty std::function, a null function pointer and plain
    // braces. The typed recorders file them all, unlike AddItem, which refuses a missing method at
    // once.
    TUndoList::AddInteger(&list, 1, &SCapValue, std::function<void(int32_t)>());
    TUndoList::AddDouble(&list, 1, &SCapValue, static_cast<void (*)(double)>(nullptr));
    TUndoList::AddBoolean(&list, true, &SCapValue, {});
    ASSERT_EQ(list.Blocks().size(), 3u);
    // Blocks are undone newest first, so the kinds come as boolean 17, double 35 and integer 23. A
    // block that raises is still taken off the undo side, or the second call would meet the
    // boolean again.
    EXPECT_EQ(messageOf([&] { TUndoList::Undo(&list); }), UndosTexts::SWrongUndoMethod.arg(17));
    EXPECT_EQ(messageOf([&] { TUndoList::Undo(&list); }), UndosTexts::SWrongUndoMethod.arg(35));
    EXPECT_EQ(messageOf([&] { TUndoList::Undo(&list); }), UndosTexts::SWrongUndoMethod.arg(23));
}

TEST(Undos, ARecordedTextKeepsItsValueWhenTheCallersStringChanges)
{
    TUndoList list;
    QString text = QStringLiteral("значение поля, длиннее данных внутри элемента");
    const QString original = text;
    QString restored;
    TUndoList::AddString(&list, text, &SCapValue, [&](const QString& o) { restored = o; });
    // Edits the caller's string in place after recording. QString shares its buffer between
    // copies, so this checks that the recorded text does not follow the change.
    text[0] = QLatin1Char('X');
    text.append(QStringLiteral("!"));
    // The reference points into the filed block, so it is used only before Undo takes that block
    // away.
    const TUndoData& data = list.Blocks()[0]->Items()[0].Data;
    // The length is counted in bytes, two for each UTF-16 unit.
    ASSERT_EQ(data.Size(), original.size() * 2);
    EXPECT_EQ(std::memcmp(data.Bytes(), original.constData(), static_cast<size_t>(data.Size())), 0);
    TUndoList::Undo(&list);
    EXPECT_EQ(restored, original);
}

TEST(Undos, ABlocksSizeWeighsEveryItemThatHoldsMemoryWhereverItStands)
{
    // 'i' an integer, 's' a text held apart from the item, 't' an object that tells 5000 bytes.
    const QString text(100, QLatin1Char('a'));
    auto blockSize = [&](const std::string& order) {
        TUndoList list;
        TUndoList::Start(&list, QStringLiteral("mixed"));
        for (char c : order) {
            if (c == 's')
                TUndoList::AddString(&list, text, &SCapValue, [](const QString&) {});
            else if (c == 't')
                TUndoList::AddObject(&list, new TToldSize(5000), true, &SCapValue, [](TObject* o) { delete o; });
            else
                TUndoList::AddInteger(&list, 1, &SCapValue, [](int32_t) {});
        }
        TUndoList::Finish(&list);
        return list.Blocks().empty() ? int64_t(0) : list.Blocks().back()->Size();
    };
    // Ten integers give the base size. The other orders also have ten items, so the difference
    // comes only from the memory their items hold.
    const int64_t plain = blockSize("iiiiiiiiii");
    struct Case {
        const char* order;
        int64_t extra;
    };
    // 100 characters of 2 bytes give 200, the telling object gives 5000, and both together give
    // 5200. Placing them first, in the middle and last checks that no position is skipped when the
    // items are weighed.
    const Case cases[] = {
        {"siiiiiiiii", 200}, {"iiiiisiiii", 200}, {"iiiiiiiiis", 200}, {"iiiiiiiiit", 5000}, {"tiiiiiiiis", 5200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        EXPECT_EQ(blockSize(c.order) - plain, c.extra);
    }
}
