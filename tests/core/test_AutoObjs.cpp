// Automation bases, the inactive macro host and the plug-in registry.
#include "AutoObjs.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using testsupport::messageOf;

namespace {

// The two identifiers differ only in the last digit of their first field, so a mix-up between the
// interface and its events shows as a failed lookup.
class IThing : public IDispatch {
public:
    static constexpr TGUID IID{0x22222221, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual HRESULT Ping(int32_t* n) = 0;
};
class IThingEvents : public IUnknown {
public:
    static constexpr TGUID IID{0x22222222, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    virtual void Pinged() = 0;
};
class TSink : public TInterfacedObject<IThingEvents> {
public:
    void Pinged() override { ++count; }
    int count = 0;
};

class TCThing : public TAutoImpl<TDocObject, IThing> {
public:
    static constexpr const char* ClassName = "TCThing";
    // Stores the result before it fires the event. The cast to IThingEvents is unchecked and holds
    // because the tests connect sinks only through the point found under that interface's IID.
    HRESULT Ping(int32_t* n) override
    {
        return SafeCall(*this, [&] {
            *n = 1;
            if (auto sink = EventSink())
                static_cast<IThingEvents*>(sink.Get())->Pinged();
        });
    }
};

// Each test that creates a TCThing calls this first with its own combination: a dispatch table for
// calls by name, an event IID for a connection point.
void registerThing(bool withTypeInfo, bool withEvents)
{
    TAutoObjectFactory f;
    f.ClassName = QStringLiteral("TCThing");
    if (withTypeInfo)
        f.DispatchTable = std::make_shared<TDispatchTable>();
    if (withEvents)
        f.EventIID = IThingEvents::IID;
    ComClassManager().Register(std::move(f));
}

} // namespace

TEST(AutoObjs, TwinWithoutTypeInformationStillWorksThroughItsInterface)
{
    registerThing(false, false);
    ComPtr<TCThing> thing = CreateAutoObject<TCThing>();
    int32_t n = 0;
    EXPECT_EQ(thing->Ping(&n), S_OK);
    EXPECT_EQ(n, 1);
    DISPID id = 0;
    // Without a dispatch table no name can be resolved, although the virtual call above works.
    EXPECT_EQ(thing->GetIDsOfNames(QStringLiteral("Ping"), &id), DISP_E_UNKNOWNNAME);
}

TEST(AutoObjs, DocObjectRecordsTheConnectedSinkAsItsEventSink)
{
    registerThing(true, true);
    ComPtr<TCThing> thing = CreateAutoObject<TCThing>();
    auto container = thing.As<IConnectionPointContainer>();
    ASSERT_TRUE(container);
    IConnectionPoint* raw = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(IThingEvents::IID, &raw), S_OK);
    // FindConnectionPoint hands out a reference that the caller owns, and Attach takes it over
    // without adding another.
    auto point = ComPtr<IConnectionPoint>::Attach(raw);
    auto sink = MakeCom<TSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    int32_t n = 0;
    thing->Ping(&n);
    EXPECT_EQ(sink->count, 1);
    point->Unadvise(cookie);
    // Unadvise clears the recorded sink, so the next Ping still succeeds but leaves the count at
    // 1.
    EXPECT_FALSE(thing->EventSink());
    thing->Ping(&n);
    EXPECT_EQ(sink->count, 1);
    // The twin goes while a client still holds its point.
    point->Advise(sink.Get(), &cookie);
    // With both references gone only the point is still held. A count of 1 on the sink means the
    // connection has let go of it and just the test's own reference remains.
    thing.Reset();
    container.Reset();
    EXPECT_EQ(sink->RefCount(), 1u);
}

TEST(AutoObjs, DocObjectWithoutEventInterfaceHasNoPoint)
{
    registerThing(true, false);
    // The temporary pointer to the thing dies with this statement, so the container reference
    // alone keeps the object alive.
    auto container = CreateAutoObject<TCThing>().As<IConnectionPointContainer>();
    std::vector<ComPtr<IConnectionPoint>> points;
    EXPECT_EQ(container->EnumConnectionPoints(&points), S_OK);
    EXPECT_TRUE(points.empty());
}

TEST(AutoObjs, MacroHostStaysInactive)
{
    InitializeAutoObjs();
    TVbaManager* host = VbaManager();
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->Active());
    TMacroProjectHolder holder;
    EXPECT_FALSE(IsMacroHostReady(&holder));
    EXPECT_FALSE(IsMacroHostReady(nullptr));
    RunMacro(&holder, QStringLiteral("Module1.Macro"), 0); // silently nothing
    int waited = 0;
    // The wait callback runs exactly once even though no macro host is active.
    MacroHostIdle([&] { ++waited; });
    EXPECT_EQ(waited, 1);
    FinalizeAutoObjs();
    EXPECT_EQ(VbaManager(), nullptr);
}

TEST(AutoObjs, MacroNamesSplitAtTheFirstPoint)
{
    struct Case {
        QString name, module, macro;
    };
    const Case cases[] = {
        {"Module1.Run", "Module1", "Run"},
        {"A.B.C", "A", "B.C"},
        {"Run", "", "Run"},
        {".Run", "", "Run"},
    };
    for (const Case& c : cases) {
        // Without a point the whole name is the macro and the module is empty. A leading point
        // gives the same result, and later points stay in the macro part.
        const auto [module, macro] = SplitMacroName(c.name);
        EXPECT_EQ(module, c.module) << c.name.toStdString();
        EXPECT_EQ(macro, c.macro) << c.name.toStdString();
    }
}

TEST(AutoObjs, HostInterfacesAnswerAsTheEngineExpects)
{
    TVbaManager host;
    void* p = nullptr;
    for (const TGUID& iid : {IVbaHostSite::IID, IVbaHostReferences::IID, IVbaHostEvents::IID, IVbaHostComponent::IID})
        EXPECT_EQ(host.QueryInterface(iid, &p), S_OK);
    EXPECT_EQ(host.QueryInterface(IDispatch::IID, &p), E_NOINTERFACE);
    // Both calls return 1, so the host does not count references. That lets it live on the stack
    // and leaves the four successful queries above without a matching Release.
    EXPECT_EQ(host.AddRef(), 1u);
    EXPECT_EQ(host.Release(), 1u);

    EXPECT_EQ(host.Request(QStringLiteral("x"), 1), E_FAIL);
    // A request succeeds only if the handler sets handled; with no handler, or with handled left
    // false, it ends in E_FAIL.
    host.OnRequest = [](TVbaManager*, const QString& text, bool& handled, int32_t value) {
        handled = text == "go" && value == 3;
    };
    EXPECT_EQ(host.Request(QStringLiteral("go"), 3), S_OK);
    EXPECT_EQ(host.Request(QStringLiteral("no"), 3), E_FAIL);

    QString text;
    // Reference numbers start at 1: number 1 fails while the list is empty and works after one
    // entry is added, when 2 is the first one out of range.
    EXPECT_EQ(host.GetReferenceName(1, &text), E_UNEXPECTED);
    host.References.push_back(
        {QStringLiteral("Lib"), TGUID{0xABCDEF01, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4}}});
    EXPECT_EQ(host.GetReferenceName(1, &text), S_OK);
    EXPECT_EQ(text, QStringLiteral("Lib"));
    EXPECT_EQ(host.GetReferenceGuid(1, &text), S_OK);
    EXPECT_EQ(text, QStringLiteral("{ABCDEF01-1234-5678-9ABC-DEF001020304}"));
    EXPECT_EQ(host.GetReferenceGuid(2, &text), E_UNEXPECTED);
    EXPECT_EQ(host.ShowHelp(), E_FAIL);
    EXPECT_EQ(host.Translate(), E_NOTIMPL);
}

TEST(AutoObjs, ModalEndsUndoBeginsInReverseOrder)
{
    TVbaManager host;
    int next = 0;
    std::vector<int> enabled;
    // The hook returns a counter value dressed up as a window pointer, 1 for the first begin and 2
    // for the second. It is only cast back to a number, never dereferenced.
    host.TaskWindowHooks.Disable = [&] {
        return TTaskWindowList{reinterpret_cast<void*>(static_cast<intptr_t>(++next))};
    };
    host.TaskWindowHooks.Enable = [&](const TTaskWindowList& w) {
        enabled.push_back(static_cast<int>(reinterpret_cast<intptr_t>(w[0])));
    };
    host.ModalBegin();
    host.ModalBegin();
    EXPECT_EQ(host.ModalDepth(), 2);
    host.ModalEnd();
    host.ModalEnd();
    EXPECT_EQ(enabled, (std::vector<int>{2, 1}));
    EXPECT_EQ(host.ModalDepth(), 0);
    EXPECT_EQ(host.ModalEnd(), S_OK); // an end without a begin does nothing
    EXPECT_EQ(enabled.size(), 2u);
}

TEST(AutoObjs, PluginsAreFoundRegardlessOfCase)
{
    TPluginManager& m = PluginManager();
    EXPECT_EQ(&m, &PluginManager());
    EXPECT_TRUE(m.IsAvailable(QString()));
    EXPECT_FALSE(m.IsAvailable(QStringLiteral("карты")));
    m.Add(QStringLiteral("КАРТЫ"), true);
    m.Add(QStringLiteral("Off"), false);
    EXPECT_TRUE(m.IsAvailable(QStringLiteral("карты")));
    EXPECT_FALSE(m.IsAvailable(QStringLiteral("off")));
    // The first letter here is a Latin k, so ignoring case does not make it equal to the Cyrillic
    // name.
    EXPECT_EQ(m.Find(QStringLiteral("kарты")), nullptr);
    // Two plug-ins are registered and indexes start at 0, so 2 is the first invalid one.
    EXPECT_EQ(messageOf([&] { m.Items(2); }), QStringLiteral("Индекс списка слишком велик (2)"));
    FinalizeAutoObjs();
    EXPECT_EQ(PluginManager().Count(), 0);
}
