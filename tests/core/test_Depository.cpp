// The named value store: order and exact names, index errors, saving and loading (also of Empty
// values and of damaged directories), and its twin's selection rules and detachment.
#include "Depository.h"

#include "PrpStrms.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::messageOf;

namespace {

// Counts how often a store calls its Changed hook. The override does not pass the call on to
// TDepository, so a test can compare the number with the writes it made.
class TCountingStore : public TDepository {
public:
    void Changed() override { ++changes; }
    int changes = 0;
};

std::unique_ptr<TPropertyStream> binaryStream()
{
    return CreateMemoryPropertyStream(QString(), TPropertyStreamBinary::ClassInfo());
}

} // namespace

TEST(Depository, NewStoreAndNamesInOrder)
{
    TCountingStore d;
    EXPECT_EQ(d.Count(), 0);
    EXPECT_EQ(d.IndexOf(QStringLiteral("a")), -1);
    EXPECT_TRUE(d.GetValueByName(QStringLiteral("a")).IsEmpty());
    d.Delete(0); // no list yet: nothing
    EXPECT_EQ(messageOf([&] { d.GetValue(0); }), QStringLiteral("Индекс списка слишком велик (0)"));

    d.SetValueByName(QStringLiteral("a"), TVariant(int32_t(1)));
    d.SetValueByName(QStringLiteral("A"), TVariant(int32_t(2)));
    // Names match exactly, so "a" and "A" are two entries. This third write finds "a" again and
    // replaces its value in place: the count stays 2 and position 0 goes from 1 to 3.
    d.SetValueByName(QStringLiteral("a"), TVariant(int32_t(3)));
    ASSERT_EQ(d.Count(), 2);
    EXPECT_EQ(d.GetName(0), QStringLiteral("a"));
    EXPECT_EQ(d.GetName(1), QStringLiteral("A"));
    EXPECT_EQ(d.GetValue(0), TVariant(int32_t(3)));
    // The overwrite is announced just like the two additions; the lookups and the Delete on the
    // fresh store added nothing.
    EXPECT_EQ(d.changes, 3);

    // Clear does not bring back the state of a fresh store: Delete(0) was ignored above, but after
    // Clear the same call raises.
    d.Clear();
    EXPECT_EQ(messageOf([&] { d.Delete(0); }), QStringLiteral("Индекс списка слишком велик (0)"));
    EXPECT_EQ(messageOf([&] { d.SetValue(-1, TVariant()); }), QStringLiteral("Индекс списка слишком велик (-1)"));
}

TEST(Depository, SaveAndLoadKeepEveryValueIncludingEmpty)
{
    TDepository d;
    d.SetValueByName(QStringLiteral("a"), TVariant(int32_t(12)));
    d.SetValueByName(QStringLiteral("b"), TVariant(int32_t(34)));
    d.SetValueByName(QStringLiteral("текст"), TVariant(QStringLiteral("значение")));
    d.SetValueByName(QStringLiteral("пусто"), TVariant());
    d.SetValueByName(QStringLiteral("d"), TVariant(2.5));
    for (TPropertyStreamClass cls : {TPropertyStreamBinary::ClassInfo(), TPropertyStreamOld::ClassInfo()}) {
        auto s = CreateMemoryPropertyStream(QString(), cls);
        d.SaveToStream(*s);
        s->Rewind();
        TDepository e;
        e.LoadFromStream(*s);
        ASSERT_EQ(e.Count(), 5);
        EXPECT_EQ(e.GetValueByName(QStringLiteral("a")), TVariant(int32_t(12)));
        EXPECT_EQ(e.GetValueByName(QStringLiteral("b")), TVariant(int32_t(34)));
        EXPECT_EQ(e.GetValueByName(QStringLiteral("текст")), TVariant::FromOleStr(QStringLiteral("значение")));
        // An absent name would also read as Empty, so the entry is checked by position: 3 shows
        // that the name itself was saved and kept its place.
        EXPECT_EQ(e.IndexOf(QStringLiteral("пусто")), 3);
        EXPECT_TRUE(e.GetValue(3).IsEmpty());
        EXPECT_EQ(e.GetValueByName(QStringLiteral("d")), TVariant(2.5));
    }
}

TEST(Depository, LoadingSkipsEmptyAndRepeatedNames)
{
    auto s = binaryStream();
    // LoadFromStream reads Count and then a Name_i and Value_i per entry. Entry 1 gets no name
    // here and entry 2 repeats "x", so one of the three remains, with the first value, 7.
    s->WriteInteger(QStringLiteral("Count"), 3, 0);
    s->WriteString(QStringLiteral("Name_0"), QStringLiteral("x"), QString());
    s->WriteVariant(QStringLiteral("Value_0"), TVariant(int32_t(7)));
    s->WriteVariant(QStringLiteral("Value_1"), TVariant(int32_t(8)));
    s->WriteString(QStringLiteral("Name_2"), QStringLiteral("x"), QString());
    s->WriteVariant(QStringLiteral("Value_2"), TVariant(int32_t(9)));
    s->Rewind();
    TDepository d;
    // Loading replaces the content: if "old" survived, the count below would be 2.
    d.SetValueByName(QStringLiteral("old"), TVariant(int32_t(1)));
    d.LoadFromStream(*s);
    ASSERT_EQ(d.Count(), 1);
    EXPECT_EQ(d.GetValueByName(QStringLiteral("x")), TVariant(int32_t(7)));
}

TEST(Depository, TwinSelectsByNameOnlyForStringsAndDeletesByPositionOnlyForOrdinals)
{
    InitializeDepository();
    TDepository d;
    d.SetValueByName(QStringLiteral("a"), TVariant(int32_t(1)));
    d.SetValueByName(QStringLiteral("b"), TVariant(int32_t(2)));
    d.SetValueByName(QStringLiteral("2"), TVariant(int32_t(3)));
    ComPtr<IDepository> twin = d.GetAutomationObject();
    EXPECT_EQ(twin.Get(), d.GetAutomationObject().Get());
    TVariant v;
    struct Case {
        TVariant index;
        TVariant expected;
    };
    // A string selects by name, a number is rounded to a position: 0.5 becomes 0 and reads "a". An
    // unknown name gives Empty with S_OK, whereas position 9 below fails and leaves its text in
    // the error info.
    const Case reads[] = {
        {TVariant(QStringLiteral("2")), TVariant(int32_t(3))},
        {TVariant::FromOleStr(QStringLiteral("a")), TVariant(int32_t(1))},
        {TVariant(int32_t(2)), TVariant(int32_t(3))},
        {TVariant(2.0), TVariant(int32_t(3))},
        {TVariant(0.5), TVariant(int32_t(1))}, // halves to even
        {TVariant(QStringLiteral("none")), TVariant()},
    };
    for (const Case& c : reads) {
        EXPECT_EQ(twin->get_Item(c.index, &v), S_OK);
        EXPECT_EQ(v, c.expected);
    }
    EXPECT_EQ(twin->get_Item(TVariant(int32_t(9)), &v), E_UNEXPECTED);
    EXPECT_EQ(GetErrorInfo()->Description, QStringLiteral("Индекс списка слишком велик (9)"));

    EXPECT_EQ(twin->Delete(TVariant(2.5)), S_OK); // a name "2.5": none, nothing deleted
    EXPECT_EQ(d.Count(), 3);
    EXPECT_EQ(twin->Delete(TVariant(2.0)), S_OK); // the name "2", not position 2
    ASSERT_EQ(d.Count(), 2);
    EXPECT_EQ(d.IndexOf(QStringLiteral("2")), -1);
    // With "2" gone the list is a, b, so position 1 is "b". Given as a double, the same number
    // would be taken as the name "1".
    EXPECT_EQ(twin->Delete(TVariant::FromByte(1)), S_OK); // ordinal: position 1
    ASSERT_EQ(d.Count(), 1);
    EXPECT_EQ(d.GetName(0), QStringLiteral("a"));
    VARIANT_BOOL exists = 0;
    twin->Exists(QStringLiteral("a"), &exists);
    EXPECT_EQ(exists, VARIANT_TRUE);
    twin->Exists(QStringLiteral("b"), &exists);
    EXPECT_EQ(exists, VARIANT_FALSE);

    // Late-bound writes go to the same store.
    auto disp = twin.As<IDispatch>();
    DISPID item = 0;
    ASSERT_EQ(disp->GetIDsOfNames(QStringLiteral("item"), &item), S_OK);
    // The arguments go in reading order, index first and new value second. The store has no "c"
    // yet, so the put adds it.
    const TVariant args[] = {TVariant(QStringLiteral("c")), TVariant(int32_t(5))};
    EXPECT_EQ(disp->Invoke(item, DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
    EXPECT_EQ(d.GetValueByName(QStringLiteral("c")), TVariant(int32_t(5)));
}

TEST(Depository, TwinOutlivingItsStoreAnswersDefaults)
{
    InitializeDepository();
    auto d = std::make_unique<TDepository>();
    d->SetValueByName(QStringLiteral("a"), TVariant(int32_t(1)));
    ComPtr<IDepository> twin = d->GetAutomationObject();
    d.reset();
    // The outputs start as -1, 0 and 4, unlike the expected answers, so the checks show that a
    // detached twin fills in its results besides returning S_OK.
    int32_t n = -1;
    EXPECT_EQ(twin->Count(&n), S_OK);
    EXPECT_EQ(n, 0);
    int32_t index = 0;
    EXPECT_EQ(twin->IndexOf(QStringLiteral("a"), &index), S_OK);
    EXPECT_EQ(index, -1);
    TVariant v(int32_t(4));
    EXPECT_EQ(twin->get_Item(TVariant(int32_t(0)), &v), S_OK);
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(twin->put_Item(TVariant(int32_t(0)), TVariant(int32_t(1))), S_OK);

    // A store whose twin went first makes a new one.
    TDepository e;
    twin = e.GetAutomationObject();
    IDepository* first = twin.Get();
    // This drops the reference held here while the store lives on. The store must not hand out the
    // released twin again, so the next request has to produce a usable object.
    twin.Reset();
    EXPECT_NE(e.GetAutomationObject().Get(), nullptr);
    (void)first;
}

TEST(Depository, TwinNeedsItsFactory)
{
    // The registration is shared by the whole process, so it is restored before the test ends. The
    // same store then gets its twin in spite of the earlier failure.
    ComClassManager().Unregister(QStringLiteral("TCDepository"));
    TDepository d;
    EXPECT_EQ(messageOf([&] { d.GetAutomationObject(); }),
              QStringLiteral("Фабрика объектов для класса TCDepository отсутствует"));
    InitializeDepository();
    EXPECT_TRUE(d.GetAutomationObject());
}

namespace {

TEST(Depository, WideAndArrayValuesComeBackInEveryFormat)
{
    TDepository d;
    // The numbers are chosen to break narrower types: -9000000000 does not fit 32 bits,
    // 18000000000000000000 exceeds the signed 64-bit maximum, and 40000 exceeds the signed 16-bit
    // one.
    d.SetValueByName(QStringLiteral("i64"), TVariant(int64_t(-9000000000)));
    d.SetValueByName(QStringLiteral("u64"), TVariant::FromUInt64(18000000000000000000ull));
    d.SetValueByName(QStringLiteral("word"), TVariant::FromWord(40000));
    const std::vector<TVariant> items = {TVariant(int32_t(1)), TVariant::FromOleStr(QStringLiteral("a"))};
    const TVariant array = TVariant::FromSafeArray(TSafeArray::OfVariants(items));
    d.SetValueByName(QStringLiteral("array"), array);
    for (TPropertyStreamClass cls :
         {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo(), TPropertyStreamXML::ClassInfo()}) {
        // The bytes are shared so that they outlive the property stream, which is gone at the end
        // of the saving statement. Loading names no class, so the format has to be recognized from
        // the bytes.
        auto bytes = std::make_shared<TMemoryStream>();
        d.SaveToStream(*OpenPropertyStream(bytes, QString(), false, cls));
        bytes->SetPosition(0);
        TDepository e;
        e.LoadFromStream(*OpenPropertyStream(bytes, QString()));
        ASSERT_EQ(e.Count(), 4) << cls->ClassName;
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(e.GetValue(i), d.GetValue(i)) << cls->ClassName << " " << e.GetName(i).toStdString();
    }
}

} // namespace
