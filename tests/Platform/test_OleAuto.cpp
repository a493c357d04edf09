// The automation layer: dispatch by name and index, errors carried to the caller, factories,
// twin anchors broken from either side, connection points, and the variant kinds automation uses.
#include "OleAuto.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::messageOf;

namespace {

// Exercises the automation layer through one small counter object whose methods can be called
// directly or by dispatch name and index. registerCounter publishes the dispatch table and
// factory, and must run before any counter is created, so makeCounter calls it first and then ties
// the object to its model's anchor. Both call routes end in the same methods, where SafeCall turns
// a thrown exception into an HRESULT with error info. Connection points get their own sink and
// container, and the remaining tests cover safe arrays and variants by themselves. The class
// manager and error info outlive a single call, so tests set them to a known state before relying
// on them.
class ICounter : public IDispatch {
public:
    static constexpr TGUID IID{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual HRESULT get_Value(int32_t* value) = 0;
    virtual HRESULT put_Value(int32_t value) = 0;
    virtual HRESULT Add(int32_t delta, int32_t* result) = 0;
};

// Adds no methods. Inherited names the base interface: TCCounter lists only this one, yet a query
// for ICounter must succeed too.
class IOtherCounter : public ICounter {
public:
    using Inherited = ICounter;
    static constexpr TGUID IID{0x11111112, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
};

// The anchor is what tells the attached counter that the model is going. A counter holds only a
// plain pointer here, so the model may be destroyed first.
struct TModel {
    int32_t value = 0;
    TTwinAnchor anchor;
};

const QString STooBig = QStringLiteral("Слишком большое значение");

// Each method runs its body inside SafeCall, so no exception leaves it, and each tests model_
// because the model can disappear while callers still hold the object.
class TCCounter : public TAutoImpl<TAutoObject, IOtherCounter> {
public:
    static constexpr const char* ClassName = "TCCounter";
    explicit TCCounter(TModel* model) : model_(model) {}
    HRESULT get_Value(int32_t* value) override
    {
        return SafeCall(*this, [&] { *value = model_ ? model_->value : 0; });
    }
    HRESULT put_Value(int32_t value) override
    {
        return SafeCall(*this, [&] {
            // The limit is checked before the model, so 1001 fails even on a detached object,
            // while 1000 is accepted.
            if (value > 1000)
                throw Exception(STooBig);
            if (model_)
                model_->value = value;
        });
    }
    HRESULT Add(int32_t delta, int32_t* result) override
    {
        return SafeCall(*this, [&] {
            // Thrown before result is written, so the caller's variable keeps its old value. This
            // exception carries its own code, unlike the plain one in put_Value, which comes back
            // as E_UNEXPECTED.
            if (delta < 0)
                throw EOleSysError(QStringLiteral("отрицательно"), E_INVALIDARG);
            *result = model_ ? (model_->value += delta) : 0;
        });
    }
    // Clearing the pointer is what makes later calls take their detached branch instead of reading
    // a destroyed model.
    void ModelDestroyed() noexcept override { model_ = nullptr; }
    TModel* model_;
};

// The order of the entries fixes the dispatch indexes: Value is 1 and Add is 2. Tests call this
// repeatedly, so registering the same class again has to work.
void registerCounter()
{
    auto table = std::make_shared<TDispatchTableOf<TCCounter>>();
    table->Property(
        QStringLiteral("Value"),
        [](TCCounter& c, std::span<const TVariant>, TVariant& r) {
            // v starts at 0 so that r gets a defined value even when the getter fails; the
            // returned HRESULT tells the two apart.
            int32_t v = 0;
            const HRESULT hr = c.get_Value(&v);
            r = TVariant(v);
            return hr;
        },
        [](TCCounter& c, std::span<const TVariant> a, TVariant&) { return c.put_Value(a[0].ToInteger()); });
    // The 1 is the argument count. A call with none is answered with DISP_E_BADPARAMCOUNT, which
    // keeps a[0] within the span.
    table->Method(QStringLiteral("Add"), 1, [](TCCounter& c, std::span<const TVariant> a, TVariant& r) {
        int32_t v = 0;
        const HRESULT hr = c.Add(a[0].ToInteger(), &v);
        r = TVariant(v);
        return hr;
    });
    TAutoObjectFactory f;
    f.ClassName = QStringLiteral("TCCounter");
    f.ClassId = TGUID{0x11111113, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    f.ProgID = QStringLiteral("Test.Counter");
    // Error info raised by the object reports this id as its Guid and the ProgID above as its
    // Source.
    f.ErrorIID = ICounter::IID;
    f.DispatchTable = table;
    // Objects made by class id have no model. The temporary pointer lives until the end of the
    // expression, so the object still exists while the returned ComPtr is built.
    f.Creator = [] { return ComPtr<IUnknown>(static_cast<IDispatch*>(CreateAutoObject<TCCounter>(nullptr).Get())); };
    ComClassManager().Register(std::move(f));
}

ComPtr<TCCounter> makeCounter(TModel* model)
{
    registerCounter();
    ComPtr<TCCounter> c = CreateAutoObject<TCCounter>(model);
    // Without the anchor the counter would not learn of the model's end, so a null model is the
    // only case that skips it.
    if (model)
        model->anchor.Attach(*c);
    return c;
}

} // namespace

TEST(OleAuto, DispatchFindsMembersByNameInAnyCaseAndByIndex)
{
    TModel model;
    auto c = makeCounter(&model);
    ComPtr<IDispatch> d = c.As<IDispatch>();
    ASSERT_TRUE(d);
    DISPID value = 0, add = 0, none = 0;
    EXPECT_EQ(d->GetIDsOfNames(QStringLiteral("vALue"), &value), S_OK);
    EXPECT_EQ(d->GetIDsOfNames(QStringLiteral("ADD"), &add), S_OK);
    EXPECT_EQ(d->GetIDsOfNames(QStringLiteral("Subtract"), &none), DISP_E_UNKNOWNNAME);
    // A failed lookup also overwrites the output, here replacing the initial 0.
    EXPECT_EQ(none, DISPID_UNKNOWN);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(add, 2);

    const TVariant five(int32_t(5));
    // Traced through the model: the put stores 5, Add(5) makes it 10, and the get leaves it there.
    // A put has no result, so null is passed for it.
    EXPECT_EQ(d->Invoke(value, DISPATCH_PROPERTYPUT, std::span(&five, 1), nullptr), S_OK);
    TVariant r;
    EXPECT_EQ(d->Invoke(add, DISPATCH_METHOD, std::span(&five, 1), &r), S_OK);
    EXPECT_EQ(r, TVariant(int32_t(10)));
    EXPECT_EQ(d->Invoke(value, DISPATCH_PROPERTYGET, {}, &r), S_OK);
    EXPECT_EQ(model.value, 10);

    struct Case {
        const char* name;
        DISPID id;
        uint16_t flags;
        std::vector<TVariant> args;
        HRESULT result;
    };
    // The put of a method passes two arguments and still fails on the member kind. The last case
    // converts the text "2" and runs Add, so it changes the model.
    const std::vector<Case> cases{
        {"unknown index", 9, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND},
        {"too few arguments", add, DISPATCH_METHOD, {}, DISP_E_BADPARAMCOUNT},
        {"text that is no number", add, DISPATCH_METHOD, {TVariant(QStringLiteral("abc"))}, DISP_E_TYPEMISMATCH},
        {"put of a method", add, DISPATCH_PROPERTYPUT, {five, five}, DISP_E_MEMBERNOTFOUND},
        {"number text converts", add, DISPATCH_METHOD, {TVariant(QStringLiteral("2"))}, S_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(d->Invoke(k.id, k.flags, k.args, &r), k.result);
    }
}

TEST(OleAuto, FailingMemberReturnsAnErrorResultWithTheExceptionText)
{
    TModel model;
    auto c = makeCounter(&model);
    // Cleared first, so the info read below can only come from this call.
    SetErrorInfo(std::nullopt);
    EXPECT_EQ(c->put_Value(5000), E_UNEXPECTED);
    std::optional<TErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Description, STooBig);
    EXPECT_EQ(info->Source, QStringLiteral("Test.Counter"));
    EXPECT_EQ(info->Guid, ICounter::IID);
    EXPECT_FALSE(GetErrorInfo()); // taken once

    int32_t out = 0;
    EXPECT_EQ(c->Add(-1, &out), E_INVALIDARG); // an OLE error keeps its own code
    // The caller's check raises with the callee's text.
    SetErrorInfo(std::nullopt);
    EXPECT_EQ(messageOf([&] { OleCheck(c->put_Value(5000)); }), STooBig);
    // The check above used up the stored info, so only the code is left to build the text from.
    EXPECT_EQ(messageOf([&] { OleCheck(E_FAIL); }), QStringLiteral("Ошибка OLE 80004005"));
}

TEST(OleAuto, QueryInterfaceAnswersTheInterfacesAndTheirBases)
{
    auto c = makeCounter(nullptr);
    EXPECT_TRUE(c.As<IOtherCounter>());
    EXPECT_TRUE(c.As<ICounter>());
    EXPECT_TRUE(c.As<IUnknown>());
    EXPECT_FALSE(c.As<IStream>());
    // One identity for IUnknown.
    EXPECT_EQ(c.As<IUnknown>().Get(), c.As<IDispatch>().As<IUnknown>().Get());
}

TEST(OleAuto, TwinAndModelDetachInEitherOrder)
{
    {
        auto model = std::make_unique<TModel>();
        auto c = makeCounter(model.get());
        EXPECT_EQ(model->anchor.Twin(), static_cast<TAutoObject*>(c.Get()));
        // Destroying the model breaks the link from its side, while c still holds the object.
        model.reset();
        int32_t v = -1;
        EXPECT_EQ(c->get_Value(&v), S_OK); // detached: the default, with success
        EXPECT_EQ(v, 0);
        EXPECT_EQ(c->put_Value(3), S_OK);
    }
    {
        TModel model;
        auto c = makeCounter(&model);
        // Drops the counter's last reference; the object's end must clear the anchor from the
        // other side.
        c.Reset();
        EXPECT_EQ(model.anchor.Twin(), nullptr);
    }
}

TEST(OleAuto, ConstructionNeedsARegisteredFactory)
{
    registerCounter();
    // Registering and then unregistering gives a known state whatever tests ran before.
    ComClassManager().Unregister(QStringLiteral("TCCounter"));
    EXPECT_EQ(messageOf([] { CreateAutoObject<TCCounter>(nullptr); }),
              QStringLiteral("Фабрика объектов для класса TCCounter отсутствует"));
    EXPECT_EQ(messageOf([] {
                  CreateComObject(TGUID{0x11111113, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}});
              }),
              QStringLiteral("Ошибка OLE 80040111"));
    registerCounter();
    ComPtr<IUnknown> byId = CreateComObject(TGUID{0x11111113, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}});
    EXPECT_TRUE(byId.As<ICounter>());
}

namespace {
class IEvents : public IUnknown {
public:
    static constexpr TGUID IID{0x11111114, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual void Fired(int32_t n) = 0;
};
class TSink : public TInterfacedObject<IEvents> {
public:
    // Adds rather than stores, so an event delivered twice would show as 8 instead of 4.
    void Fired(int32_t n) override { got += n; }
    int32_t got = 0;
};
class TContainer : public TInterfacedObject<IConnectionPointContainer> {
public:
    TContainer() : points(*this) {}
    HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>* p) override
    {
        return points.EnumConnectionPoints(p);
    }
    HRESULT FindConnectionPoint(const TGUID& iid, IConnectionPoint** p) override
    {
        return points.FindConnectionPoint(iid, p);
    }
    TConnectionPoints points;
};
} // namespace

TEST(OleAuto, ConnectionPointsConnectSinksOfTheirInterface)
{
    auto container = MakeCom<TContainer>();
    std::vector<bool> seen;
    container->points.CreateConnectionPoint(
        IEvents::IID, TConnectionKind::ckSingle,
        [&](const ComPtr<IUnknown>&, bool connecting) { seen.push_back(connecting); });
    IConnectionPoint* raw = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IEvents::IID, &raw), S_OK);
    // FindConnectionPoint hands over a reference through raw, and Attach takes it over without
    // adding another.
    auto point = ComPtr<IConnectionPoint>::Attach(raw);
    EXPECT_EQ(container->FindConnectionPoint(IStream::IID, &raw), CONNECT_E_NOCONNECTION);

    auto sink = MakeCom<TSink>();
    uint32_t cookie = 0;
    EXPECT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    uint32_t second = 0;
    EXPECT_EQ(point->Advise(MakeCom<TSink>().Get(), &second), CONNECT_E_ADVISELIMIT);
    auto wrongKind = MakeCom<TStreamAdapter>(std::make_unique<TMemoryStream>());
    // The single place is already taken, yet the answer is about the interface, so that check
    // comes before the limit.
    EXPECT_EQ(point->Advise(wrongKind.Get(), &second), CONNECT_E_CANNOTCONNECT);

    std::vector<ComPtr<IUnknown>> sinks;
    point->EnumConnections(&sinks);
    ASSERT_EQ(sinks.size(), 1u);
    static_cast<IEvents*>(sinks[0].Get())->Fired(4);
    EXPECT_EQ(sink->got, 4);

    EXPECT_EQ(point->Unadvise(cookie + 7), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // The refused Advise calls and the Unadvise with a wrong cookie made no callback.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));

    // A point that outlives its container lets its sinks go and has no container.
    EXPECT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    // The sinks vector holds a reference as well, so the count is compared relatively.
    const uint32_t before = sink->RefCount();
    container.Reset();
    EXPECT_EQ(sink->RefCount(), before - 1);
    IConnectionPointContainer* gone = nullptr;
    EXPECT_EQ(point->GetConnectionPointContainer(&gone), E_UNEXPECTED);
}

TEST(SafeArrays, BoundsIndexesAndElementTypes)
{
    // Each pair is a low bound and a count: {1, 3} covers 1 to 3 and {-1, 2} covers -1 to 0,
    // giving 3 * 2 = 6 elements.
    TSafeArray a(varInteger, {{1, 3}, {-1, 2}});
    EXPECT_EQ(a.DimCount(), 2);
    EXPECT_EQ(a.LowBound(2), -1);
    EXPECT_EQ(a.HighBound(2), 0);
    EXPECT_EQ(a.ElementCount(), 6);
    const int32_t at[] = {3, 0};
    a.Put(at, TVariant(2.5)); // converted to the element type, halves to even
    EXPECT_EQ(a.Get(at), TVariant(int32_t(2)));
    // Indexes {3, 0} lie at (3 - 1) + (0 + 1) * 3 = 5.
    EXPECT_EQ(a.Elements()[5], TVariant(int32_t(2))); // the first index varies fastest

    struct Case {
        const char* name;
        std::function<void()> action;
    };
    const std::vector<Case> bad{
        {"index below",
         [&] {
             const int32_t i[] = {0, 0};
             a.Get(i);
         }},
        {"index above",
         [&] {
             const int32_t i[] = {1, 1};
             a.Get(i);
         }},
        {"too few indexes", [&] { a.Get(1); }},
        {"dimension 0", [&] { a.LowBound(0); }},
        {"dimension 3", [&] { a.HighBound(3); }},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.action(), EVariantBadIndexError);
    }
    // Refused shapes in turn: no dimension, a negative count, 2^40 elements, and a high bound past
    // INT32_MAX. The last line is a value, 300, that does not fit a byte.
    EXPECT_THROW(TSafeArray(varVariant, {}), EVariantError);
    EXPECT_THROW(TSafeArray::Create1D(varVariant, 0, -1), EVariantError);
    EXPECT_THROW(TSafeArray(varVariant, {{0, 1 << 20}, {0, 1 << 20}}), EVariantError);
    EXPECT_THROW(TSafeArray::Create1D(varVariant, INT32_MAX, 2), EVariantError);
    EXPECT_THROW(TSafeArray::Create1D(varByte, 0, 1).Put(0, TVariant(int32_t(300))), EVariantTypeCastError);
}

TEST(SafeArrays, VariantsCarryArraysByValue)
{
    const TVariant values[] = {TVariant(int32_t(1)), TVariant(QStringLiteral("x"))};
    const TVariant v = TVariant::FromSafeArray(TSafeArray::OfVariants(values));
    EXPECT_EQ(v.VarType(), varArray | varVariant);
    ASSERT_NE(v.SafeArray(), nullptr);
    EXPECT_EQ(v.SafeArray()->Get(1), TVariant(QStringLiteral("x")));
    const TVariant copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(TVariant::FromByteArray(QByteArray("ab")).SafeArray(), nullptr);
    EXPECT_THROW(v.ToByteArray(), EVariantTypeCastError);
}

TEST(Variants, AutomationKindsConvert)
{
    struct Case {
        TVariant value;
        TVarType type;
        QString text;
    };
    const Case cases[] = {
        {TVariant::FromShortInt(-5), varShortInt, "-5"},
        {TVariant::FromWord(65535), varWord, "65535"},
        {TVariant::FromLongWord(4000000000u), varLongWord, "4000000000"},
        {TVariant::FromUInt64(18446744073709551615ull), varUInt64, "18446744073709551615"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.VarType(), c.type);
        EXPECT_EQ(c.value.ToString(), c.text);
        EXPECT_TRUE(c.value.IsOrdinal());
    }
    // 2^63 is one more than the largest signed 64-bit value, and 4000000000 is above 2147483647;
    // both raise instead of wrapping round.
    EXPECT_THROW(TVariant::FromUInt64(1ull << 63).ToInt64(), EVariantTypeCastError);
    EXPECT_THROW(TVariant::FromLongWord(4000000000u).ToInteger(), EVariantTypeCastError);
    EXPECT_EQ(TVariant::FromError(E_FAIL).ToError(), E_FAIL);
    EXPECT_THROW(TVariant::FromError(E_FAIL).ToInt64(), EVariantTypeCastError);
    EXPECT_THROW(TVariant(int32_t(-1)).AsType(varWord), EVariantTypeCastError);
    auto unk = MakeCom<TStreamAdapter>(std::make_unique<TMemoryStream>());
    const TVariant u = TVariant::FromUnknown(ComPtr<IUnknown>(unk.Get()));
    EXPECT_EQ(u.ToUnknown().Get(), static_cast<IUnknown*>(unk.Get()));
    // Automation's true is -1, all bits set, not 1.
    EXPECT_EQ(ToVariantBool(true), -1);
    EXPECT_EQ(ToVariantBool(false), 0);
}
