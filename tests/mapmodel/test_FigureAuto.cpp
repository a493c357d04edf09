// The figure, shape and clip-region twins driven as a script drives them: by member name through
// IDispatch, with the link to the model broken from either side, twins that own their figures,
// and errors coming back as results with their text.
#include "Classes.h"
#include "FigureAuto.h"
#include "GeomAuto.h"
#include "TestSupport.h"

#include "FigureTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Wraps a twin's IDispatch the way a script engine would. Names are resolved again on each access;
// get and run expect success themselves, while call and put hand the HRESULT back so that a test
// can also expect a failure.
struct Script {
    ComPtr<IDispatch> disp;

    explicit Script(ComPtr<IDispatch> d) : disp(std::move(d)) {}
    // Takes a twin held through another interface, such as the IFigure that GetAutoObject returns,
    // and converts it to IDispatch first.
    template <class I>
    explicit Script(const ComPtr<I>& i) : disp(ComPtr<IDispatch>(i))
    {}

    // An unknown name is a non-fatal failure: the test goes on and Invoke then receives
    // DISPID_UNKNOWN, so one misspelt member may report two failures.
    DISPID id(const char* name)
    {
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(disp->GetIDsOfNames(QString::fromLatin1(name), &id), S_OK) << name;
        return id;
    }
    // Arguments are listed in the order of the script call, not reversed as in a raw DISPPARAMS.
    // The result code is not checked here.
    HRESULT call(const char* name, std::vector<TVariant> args, TVariant* result = nullptr)
    {
        return disp->Invoke(id(name), DISPATCH_METHOD, args, result);
    }
    // For an indexed property the indexes come outermost first: part then point on multipart
    // shapes, just the point on a multipoint.
    TVariant get(const char* name, std::vector<TVariant> index = {})
    {
        TVariant r;
        EXPECT_EQ(disp->Invoke(id(name), DISPATCH_PROPERTYGET, index, &r), S_OK) << name;
        return r;
    }
    // The new value is the last element, after any indexes: put("Z", {0, 1, 4.0}) sets the height
    // of point 1 in part 0 to 4.
    HRESULT put(const char* name, std::vector<TVariant> args)
    {
        return disp->Invoke(id(name), DISPATCH_PROPERTYPUT, args, nullptr);
    }
    TVariant run(const char* name, std::vector<TVariant> args)
    {
        TVariant r;
        // The message is evaluated only when the check fails, so the error text is read straight
        // after the call that left it.
        EXPECT_EQ(call(name, std::move(args), &r), S_OK) << name << ": " << errorText().toStdString();
        return r;
    }
    // Gives the description stored with the last reported error, or an empty string when there is
    // none. Read it before making another call that may replace it.
    static QString errorText()
    {
        const auto info = GetErrorInfo();
        return info ? info->Description : QString();
    }
};

// An empty object reference stays a null pointer here instead of being queried for IDispatch.
ComPtr<IDispatch> dispatchOf(const TVariant& v)
{
    const ComPtr<IUnknown> u = v.ToUnknown();
    return u ? u.As<IDispatch>() : ComPtr<IDispatch>();
}

// Expects the variant to hold a model point object; there is no null check before the query.
TModelPoint pointOf(const TVariant& v)
{
    const ComPtr<IModelPoint> p = v.ToUnknown().As<IModelPoint>();
    return ModelPointFromObject(p.Get());
}

// Coordinates are flattened as x, y, x, y, so {0, 0, 1, 1, 2, 2} describes three points. The
// elements are variants, as in an array built by a script.
TVariant pointsArray(std::initializer_list<double> xy)
{
    std::vector<TVariant> values;
    for (double v : xy)
        values.emplace_back(v);
    return TVariant::FromSafeArray(TSafeArray::OfVariants(values));
}

TVariant intsArray(std::initializer_list<int32_t> ints)
{
    std::vector<TVariant> values;
    for (int32_t v : ints)
        values.emplace_back(v);
    return TVariant::FromSafeArray(TSafeArray::OfVariants(values));
}

using UndoOwner = FigureTestOwner;

// The class ids used with this helper differ only in their first number and last byte; the middle
// of the GUID is fixed.
ComPtr<IUnknown> createByClassId(uint32_t number, uint8_t last)
{
    return CreateComObject(TGUID{number, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, last}});
}

} // namespace

TEST(FigureAuto, ShapeGivesOneTwinOfItsClassAnsweringItsInterfaces)
{
    struct Case {
        int code;
        const char* className;
        TGUID iid;
    };
    // The plain and the measured point share one interface, so the type is told apart by the
    // twin's class name and its ShapeType, not by the interface it answers.
    const Case cases[] = {
        {ShapeType::Point, "TCShapePoint", MapAuto::IShapePoint::IID},
        {ShapeType::PointM, "TCShapePointM", MapAuto::IShapePoint::IID},
        {ShapeType::MultipointZ, "TCShapeMultipointZ", MapAuto::IShapeMultipoint::IID},
        {ShapeType::PolylineM, "TCShapePolylineM", MapAuto::IShapePolyline::IID},
        {ShapeType::PolygonZ, "TCShapePolygonZ", MapAuto::IShapePolygon::IID},
    };
    for (const Case& c : cases) {
        const auto shape = CreateShape(c.code);
        const ComPtr<MapAuto::IFigure> twin = shape->GetAutoObject();
        ASSERT_TRUE(twin) << c.code;
        EXPECT_EQ(twin->NativeTwin()->Factory()->ClassName, QString::fromLatin1(c.className));
        EXPECT_EQ(shape->GetAutoObject().Get(), twin.Get()) << "one live twin per figure";
        void* p = nullptr;
        for (const TGUID& iid : {c.iid, MapAuto::IShapeFigure::IID, MapAuto::IFigure::IID, IDispatch::IID}) {
            // A fatal check, because p must not be released when the query has failed.
            ASSERT_EQ(twin->QueryInterface(iid, &p), S_OK) << c.className;
            // QueryInterface added a reference for p; without this release the twin would outlive
            // the test.
            static_cast<IUnknown*>(p)->Release();
        }
        Script s(twin);
        EXPECT_EQ(s.get("ShapeType").ToInteger(), c.code);
        EXPECT_EQ(s.get("TypeName").ToString(), ShapeTypeName(c.code));
    }
}

TEST(FigureAuto, MembersFollowTheOrderOfTheDualInterfaces)
{
    const auto polygon = CreateShape(ShapeType::Polygon);
    Script s(polygon->GetAutoObject());
    // Ids run on from the base interface to the derived ones: the common figure members end at
    // IsUpdating with 30, shape members start at 31 and multipart members at 40. Inserting a
    // member anywhere but at the end shifts the ids after it and breaks clients bound by number.
    const std::pair<const char*, DISPID> ids[] = {
        {"Handle", 1},        {"Selected", 4},   {"Extent", 9},      {"Move", 13},       {"Clone", 22},
        {"IsUpdating", 30},   {"ShapeType", 31}, {"DistanceTo", 39}, {"PointCount", 40}, {"Point", 46},
        {"InsertPointZ", 54}, {"Perimeter", 55}, {"Simplify", 58}};
    for (const auto& [name, expected] : ids)
        EXPECT_EQ(s.id(name), expected) << name;

    // The point interface also continues at 40, so the same name has another id here: Point is 40
    // on a point but 46 on a polygon. An id looked up on one kind of twin must not be reused on
    // another.
    const auto point = CreateShape(ShapeType::PointZ);
    Script p(point->GetAutoObject());
    EXPECT_EQ(p.id("Point"), 40);
    EXPECT_EQ(p.id("M"), 44);
}

TEST(FigureAuto, FlagsAndEditsReachTheFigureAndErrorsComeBackWithTheirText)
{
    TShapePolyline line(nullptr);
    line.SetParts({{{0, 0}, {3, 4}}});
    Script s(line.GetAutoObject());

    EXPECT_EQ(s.put("Selected", {TVariant(true)}), S_OK);
    EXPECT_TRUE(line.GetSelected());
    EXPECT_EQ(s.put("Visible", {TVariant(false)}), S_OK);
    EXPECT_FALSE(line.GetVisible());
    EXPECT_EQ(s.put("Tag", {TVariant(int32_t(7))}), S_OK);
    EXPECT_EQ(line.Tag, 7);
    EXPECT_EQ(s.get("Index").ToInteger(), -1);

    // Shifts (3, 4) to (4, 5) and leaves the length at 5. The distance is then measured from (4,
    // 8) straight down to that end point, which gives 3.
    s.run("Move", {TVariant(1.0), TVariant(1.0)});
    EXPECT_EQ(line.GetPoint(0, 1), (TModelPoint{4, 5}));
    EXPECT_DOUBLE_EQ(s.get("Length").ToDouble(), 5.0);
    EXPECT_DOUBLE_EQ(s.run("Distance", {TVariant(4.0), TVariant(8.0), TVariant(0.0)}).ToDouble(), 3.0);
    const ComPtr<IModelRect> extent = s.get("Extent").ToUnknown().As<IModelRect>();
    // The rectangle is listed as left, top, right, bottom with Y upwards, so the top, 5, is
    // greater than the bottom, 1.
    EXPECT_EQ(FlatRectFromObject(extent.Get()), (TModelRect{1, 5, 4, 1}));

    // Setting the flag itself succeeds; it is the next edit that fails. The point is compared
    // afterwards to show that the refused move changed nothing.
    EXPECT_EQ(s.put("Protected", {TVariant(true)}), S_OK);
    EXPECT_NE(s.call("Move", {TVariant(1.0), TVariant(1.0)}), S_OK);
    EXPECT_EQ(Script::errorText(), FiguresTexts::SProtected);
    EXPECT_EQ(line.GetPoint(0, 1), (TModelPoint{4, 5}));
}

TEST(FigureAuto, TwinAndFigureBreakTheLinkWhicheverDiesFirst)
{
    auto shape = CreateShape(ShapeType::Multipoint);
    ComPtr<MapAuto::IFigure> twin = shape->GetAutoObject();
    Script s(twin);
    // The figure goes first while the twin is still referenced, so the calls below reach a twin
    // with nothing behind it.
    shape.reset();
    // A detached twin answers neutral values and ignores writes.
    EXPECT_EQ(s.get("Index").ToInteger(), -1);
    EXPECT_EQ(s.get("TypeName").ToString(), QString());
    EXPECT_EQ(s.run("Distance", {TVariant(0.0), TVariant(0.0), TVariant(0.0)}).ToDouble(), NullValue);
    EXPECT_EQ(s.put("Selected", {TVariant(true)}), S_OK);
    EXPECT_FALSE(s.get("Selected").ToBoolean());
    EXPECT_EQ(s.get("Handle").ToInt64(), 0);

    TShapePoint point(nullptr);
    {
        // This script holds the only reference to the twin, so the end of the block destroys it
        // while the point lives on.
        Script p(point.GetAutoObject());
        p.put("X", {TVariant(2.0)});
    }
    EXPECT_EQ(point.AutoObject.Twin(), nullptr) << "a released twin leaves the figure";
    // A new twin is made on demand. It reads back 2 because the coordinate is stored in the
    // figure, not in the twin that wrote it.
    Script again(point.GetAutoObject());
    EXPECT_DOUBLE_EQ(again.get("X").ToDouble(), 2.0);
}

TEST(FigureAuto, TwinsMadeByClassIdOwnTheirFigures)
{
    struct Case {
        uint32_t number;
        uint8_t last;
        int code;
        int points;
    };
    // The last column is the point count of a freshly made shape: one for a multipoint, two for a
    // polyline, three for a polygon.
    const Case cases[] = {{0x60100005, 0x3C, ShapeType::PointM, 1},
                          {0x60100009, 0x3D, ShapeType::MultipointZ, 1},
                          {0x6010000F, 0x3B, ShapeType::Polyline, 2},
                          {0x60100013, 0x3D, ShapeType::PolygonZ, 3}};
    for (const Case& c : cases) {
        const ComPtr<IUnknown> object = createByClassId(c.number, c.last);
        ASSERT_TRUE(object);
        Script s(object.As<IDispatch>());
        EXPECT_EQ(s.get("ShapeType").ToInteger(), c.code);
        // The point twin is not asked for PointCount, so the count in its row is not compared.
        if (c.code != ShapeType::PointM) {
            EXPECT_EQ(s.get("PointCount").ToInteger(), c.points);
        }
        // Goes from the interface to the implementing object, since ownership cannot be seen
        // through IDispatch. Not attached, yet with a figure whose owner is null, means that the
        // twin holds the figure itself.
        auto* twin = TCFigureCore::FromInterface(object.Get());
        ASSERT_NE(twin, nullptr);
        EXPECT_FALSE(twin->Attached());
        EXPECT_EQ(twin->Figure()->Owner(), nullptr);
    }
    // The abstract twin has no figure of its own and answers neutral values.
    Script figure(createByClassId(0x60090002, 0x3B).As<IDispatch>());
    EXPECT_EQ(figure.get("AdjustPointCount").ToInteger(), 0);
}

TEST(FigureAuto, CloneAndCreateLikeGiveTwinsOwningIndependentFigures)
{
    TShapePolygonM polygon(nullptr);
    // The measures run parallel to the points of the part, so point 3 carries 4. The ring is a 2
    // by 2 square with an area of 4.
    polygon.SetPartsM({{{0, 0}, {0, 2}, {2, 2}, {2, 0}}}, {{1, 2, 3, 4}});
    Script s(polygon.GetAutoObject());

    const TVariant copy = s.run("Clone", {TVariant(false)});
    Script c(dispatchOf(copy));
    EXPECT_EQ(c.get("ShapeType").ToInteger(), ShapeType::PolygonM);
    EXPECT_DOUBLE_EQ(c.get("M", {TVariant(int32_t(0)), TVariant(int32_t(3))}).ToDouble(), 4.0);
    // Moves the copy only. If the twins shared a figure, point 0 of the original would now be at
    // (10, 0).
    c.run("Move", {TVariant(10.0), TVariant(0.0)});
    EXPECT_EQ(polygon.GetPoint(0, 0), (TModelPoint{0, 0})) << "the copy is a figure of its own";
    EXPECT_DOUBLE_EQ(c.get("Area").ToDouble(), 4.0);

    // CreateLike takes over the type but not the geometry: the new polygon has the three points of
    // a fresh one, not the four of its model.
    Script like(dispatchOf(s.run("CreateLike", {TVariant()})));
    EXPECT_EQ(like.get("ShapeType").ToInteger(), ShapeType::PolygonM);
    EXPECT_EQ(like.get("PointCount").ToInteger(), 3);
    // This twin owns its figure, so Delete really removes it. The twin itself stays usable and
    // reports zero points.
    like.run("Delete", {});
    EXPECT_EQ(like.get("PointCount").ToInteger(), 0) << "deleted: the twin is left without a figure";

    // Deleting an attached figure without a figure set leaves it to its owner.
    s.run("Delete", {});
    EXPECT_EQ(s.get("PointCount").ToInteger(), 4);
}

TEST(FigureAuto, StatesAreKeptByHandleAndOnlyKnownHandlesRestore)
{
    TShapeMultipointZ mp(nullptr);
    // Of the two value arrays the first holds M and the second Z, which is why the height of point
    // 1 is expected to be 8 and not 6.
    mp.SetPointsZM(std::vector<TModelPoint>{{1, 1}, {2, 2}}, std::vector<double>{5, 6}, std::vector<double>{7, 8});
    Script s(mp.GetAutoObject());
    const int64_t state = s.run("SaveState", {}).ToInt64();
    // Here the order is X, Y, Z, M. The extra point and the hidden flag give the restore both
    // geometry and an attribute to bring back.
    s.run("AddPointZ", {TVariant(3.0), TVariant(3.0), TVariant(9.0), TVariant(10.0)});
    s.put("Visible", {TVariant(false)});
    EXPECT_EQ(mp.GetPointCount(), 3);
    s.run("RestoreState", {TVariant(state)});
    EXPECT_EQ(mp.GetPointCount(), 2);
    EXPECT_TRUE(mp.GetVisible());
    EXPECT_DOUBLE_EQ(mp.GetZ(1), 8.0);

    // A handle is good for one restore, so the one just used is refused like zero and a number
    // that SaveState did not return here.
    for (const int64_t bogus : {state, int64_t(0), int64_t(0x7FFF0000)}) {
        EXPECT_NE(s.call("RestoreState", {TVariant(bogus)}), S_OK) << bogus;
        EXPECT_EQ(Script::errorText(), FiguresTexts::SRestoreState);
    }
}

TEST(FigureAuto, PointTwinWritesThroughItsPointObjectAndDropsValuesTheTypeLacks)
{
    TShapePoint plain(nullptr);
    TShapePointZ z(nullptr);
    Script p(plain.GetAutoObject());
    Script pz(z.GetAutoObject());

    const ComPtr<IModelPoint> pt = p.get("Point").ToUnknown().As<IModelPoint>();
    ASSERT_TRUE(pt);
    // The object returned by Point is a live link, not a copy: setting X on it moves the shape,
    // while Y keeps its 0.
    EXPECT_EQ(pt->put_X(5), S_OK);
    EXPECT_EQ(plain.GetPoint(), (TModelPoint{5, 0}));
    EXPECT_EQ(p.put("Point", {TVariant::FromDispatch(ComPtr<IUnknown>(CreateModelPointObject({1, 2}, 0)))}), S_OK);
    EXPECT_EQ(plain.GetPoint(), (TModelPoint{1, 2}));
    // Writing a value that the type lacks succeeds and is dropped, so a script can treat all point
    // types alike; reading it back gives 0.
    EXPECT_EQ(p.put("Z", {TVariant(3.0)}), S_OK);
    EXPECT_EQ(p.put("M", {TVariant(4.0)}), S_OK);
    EXPECT_EQ(p.get("Z").ToDouble(), 0.0);
    EXPECT_EQ(p.get("M").ToDouble(), 0.0);

    pz.put("Z", {TVariant(3.0)});
    pz.put("M", {TVariant(4.0)});
    EXPECT_EQ(z.GetZ(), 3.0);
    EXPECT_EQ(z.GetM(), 4.0);
    // The point object outlives the shape: its writes then go nowhere.
    const ComPtr<IModelPoint> orphan = pz.get("Point").ToUnknown().As<IModelPoint>();
    {
        TShapePoint gone(nullptr);
        Script g(gone.GetAutoObject());
        const ComPtr<IModelPoint> q = g.get("Point").ToUnknown().As<IModelPoint>();
        g.disp.Reset();
        // gone dies here with q still alive below
        EXPECT_EQ(q->put_Y(1), S_OK);
    }
    // The shape behind this object, z, is still alive, so the write does reach it and Y becomes 9.
    EXPECT_EQ(orphan->put_Y(9), S_OK);
    EXPECT_EQ(z.GetPoint().Y, 9.0);
}

TEST(FigureAuto, MultipointTwinChecksIndexesAndKeepsAtLeastOnePoint)
{
    TShapeMultipointM mp(nullptr);
    Script s(mp.GetAutoObject());
    s.run("SetPoints", {pointsArray({0, 0, 1, 1, 2, 2})});
    EXPECT_EQ(mp.GetPointCount(), 3);
    // A plain number in place of an array is neither an error nor a request to clear: the three
    // points stay.
    EXPECT_EQ(s.call("SetPoints", {TVariant(1.0)}), S_OK) << "an unusable array is ignored";
    EXPECT_EQ(mp.GetPointCount(), 3);

    TVariant r;
    // Invoked directly because get would itself fail the test on an error result. With three
    // points the valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_NE(s.disp->Invoke(s.id("Point"), DISPATCH_PROPERTYGET, std::vector<TVariant>{TVariant(int32_t(3))}, &r),
              S_OK);
    EXPECT_EQ(Script::errorText(), QStringLiteral("Индекс списка слишком велик (3)"));
    EXPECT_EQ(pointOf(s.get("Point", {TVariant(int32_t(2))})), (TModelPoint{2, 2}));

    // The arguments are index, X, Y, Z, M, and the point goes in before the old point 1. The M
    // multipoint keeps the 3 and drops the height 9.
    s.run("InsertPointZ", {TVariant(int32_t(1)), TVariant(5.0), TVariant(5.0), TVariant(9.0), TVariant(3.0)});
    EXPECT_EQ(mp.GetPoint(1), (TModelPoint{5, 5}));
    EXPECT_EQ(mp.GetM(1), 3.0);
    EXPECT_EQ(s.get("Z", {TVariant(int32_t(1))}).ToDouble(), 0.0) << "no heights on an M multipoint";
    // The insertion made four points, so the appended one gets index 4.
    s.run("AddPoint", {TVariant(7.0), TVariant(7.0)});
    EXPECT_EQ(mp.GetPoint(4), (TModelPoint{7, 7}));

    // The request for zero succeeds but is raised to one point.
    EXPECT_EQ(s.put("PointCount", {TVariant(int32_t(0))}), S_OK);
    EXPECT_EQ(mp.GetPointCount(), 1);
}

TEST(FigureAuto, MultipartTwinEditsPartsAndMeasures)
{
    TShapePolygonZ polygon(nullptr);
    Script s(polygon.GetAutoObject());
    // Creates two parts of four and three points before any coordinates are given; SetPartPoints
    // then fills part 0 with a 3 by 3 square.
    s.run("SetPartSizes", {intsArray({4, 3})});
    EXPECT_EQ(polygon.GetPartCount(), 2);
    EXPECT_EQ(polygon.GetPartPointCount(0), 4);
    s.run("SetPartPoints", {TVariant(int32_t(0)), pointsArray({0, 0, 0, 3, 3, 3, 3, 0})});
    // Lowering the count drops the trailing part, so only the four points of the square remain to
    // be counted and measured.
    EXPECT_EQ(s.put("PartCount", {TVariant(int32_t(1))}), S_OK);
    EXPECT_EQ(s.get("PointCount").ToInteger(), 4);
    EXPECT_DOUBLE_EQ(s.get("Area").ToDouble(), 9.0);
    EXPECT_DOUBLE_EQ(s.get("Perimeter").ToDouble(), 12.0);

    // Raises one corner by 4. The two edges that meet there grow from 3 to 5, the root of 9 + 16,
    // and the other two stay 3 each, which gives 16.
    s.put("Z", {TVariant(int32_t(0)), TVariant(int32_t(1)), TVariant(4.0)});
    EXPECT_DOUBLE_EQ(s.get("Perimeter3D").ToDouble(), 6.0 + 2 * 5.0);
    EXPECT_EQ(s.put("Point", {TVariant(int32_t(0)), TVariant(int32_t(2)),
                              TVariant::FromDispatch(ComPtr<IUnknown>(CreateModelPointObject({3, 6}, 0)))}),
              S_OK);
    EXPECT_EQ(polygon.GetPoint(0, 2), (TModelPoint{3, 6}));

    TVariant r;
    // One part is left, so part 3 does not exist. The part index is the one reported, as point 0
    // would be valid.
    EXPECT_NE(s.disp->Invoke(s.id("Point"), DISPATCH_PROPERTYGET,
                             std::vector<TVariant>{TVariant(int32_t(3)), TVariant(int32_t(0))}, &r),
              S_OK);
    EXPECT_EQ(Script::errorText(), ShapesTexts::SBadPart);

    // A bow tie is rebuilt into two rings.
    s.run("SetPoints", {pointsArray({0, 0, 2, 2, 2, 0, 0, 2})});
    EXPECT_TRUE(s.run("Simplify", {}).ToBoolean());
    EXPECT_EQ(polygon.GetPartCount(), 2);
}

TEST(FigureAuto, ScriptUpdatesFormOneUndoBlock)
{
    UndoOwner owner;
    TShapePolyline line(&owner);
    line.SetParts({{{0, 0}, {1, 0}}});
    // Setting up the line has already produced reports and undo records; both are cleared so that
    // only the scripted edits are counted.
    owner.reports.clear();
    TUndoList::Clear(&owner.undo);
    Script s(line.GetAutoObject());
    s.run("BeginUpdate", {TVariant(QStringLiteral("Правка сценарием"))});
    EXPECT_TRUE(s.get("IsUpdating").ToBoolean());
    s.run("AddPoint", {TVariant(2.0), TVariant(0.0)});
    s.run("Move", {TVariant(0.0), TVariant(1.0)});
    s.run("EndUpdate", {});
    EXPECT_FALSE(s.get("IsUpdating").ToBoolean());
    // The owner hears of the two edits once, after the outer update has ended, not once per edit.
    EXPECT_EQ(owner.reports.size(), 1u);
    TUndoList::Undo(&owner.undo);
    EXPECT_EQ(line.Parts(), (TModelPointDynMatrix{{{0, 0}, {1, 0}}}));
    EXPECT_FALSE(TUndoList::CanUndo(&owner.undo)) << "both edits in one block";

    // A cancelled update rolls back; an unmatched EndUpdate does nothing.
    s.run("BeginUpdate", {TVariant(QStringLiteral("x"))});
    // Would leave the line at (5, 5) and (6, 5), so a missing rollback shows in the final
    // comparison.
    s.run("Move", {TVariant(5.0), TVariant(5.0)});
    s.run("CancelUpdate", {});
    s.run("EndUpdate", {});
    s.run("EndUpdate", {});
    EXPECT_EQ(line.Parts(), (TModelPointDynMatrix{{{0, 0}, {1, 0}}}));
}

TEST(FigureAuto, RelationsBetweenShapeTwins)
{
    TShapePolygon square(nullptr);
    square.SetParts({{{0, 0}, {0, 4}, {4, 4}, {4, 0}}});
    TShapePoint inside(nullptr), outside(nullptr);
    inside.SetPoint({1, 1});
    outside.SetPoint({7, 4});
    Script in(inside.GetAutoObject());
    Script sq(square.GetAutoObject());
    const TVariant squareArg = TVariant::FromDispatch(ComPtr<IUnknown>(square.GetAutoObject()));
    // Nothing else in the test refers to this twin, so the variant is what keeps it alive until
    // the distance is measured.
    const TVariant outsideArg = TVariant::FromDispatch(ComPtr<IUnknown>(outside.GetAutoObject()));

    EXPECT_TRUE(in.run("IsWithin", {squareArg, TVariant(0.0)}).ToBoolean());
    EXPECT_TRUE(in.run("Intersects", {squareArg, TVariant(0.0)}).ToBoolean());
    // The nearest point of the square to (7, 4) is its corner (4, 4), 3 away. An empty argument is
    // no error: the distance is then NullValue and the relation false.
    EXPECT_DOUBLE_EQ(sq.run("DistanceTo", {outsideArg}).ToDouble(), 3.0);
    EXPECT_EQ(sq.run("DistanceTo", {TVariant()}).ToDouble(), NullValue);
    EXPECT_FALSE(in.run("IsWithin", {TVariant(), TVariant(0.0)}).ToBoolean());
    EXPECT_EQ(pointOf(sq.get("Center")), (TModelPoint{2, 2}));

    // Assign takes the parameters of another twin's figure across shape types.
    in.run("Assign", {squareArg});
    // A point cannot hold the square's four vertices; it ends up at (2, 2), where the square has
    // its centre.
    EXPECT_EQ(inside.GetPoint(), (TModelPoint{2, 2}));
}

TEST(FigureAuto, ClipRegionTwinServesTheRegionAndItsOutline)
{
    TClipRegion region(nullptr);
    Script r(region.GetAutomationObject());
    EXPECT_EQ(region.GetAutomationObject().Get(), region.GetAutomationObject().Get());

    TShapePolyline line(nullptr);
    line.SetParts({{{0, 0}, {5, 0}, {5, 5}}});
    // An open polyline is accepted as the outline. Its three points are kept as they are, but the
    // region holds them as a polygon.
    EXPECT_EQ(r.put("Shape", {TVariant::FromDispatch(ComPtr<IUnknown>(line.GetAutoObject()))}), S_OK);
    EXPECT_EQ(region.Outline().Parts(), (TModelPointDynMatrix{{{0, 0}, {5, 0}, {5, 5}}})) << "the part as a ring";

    Script outline(dispatchOf(r.get("Shape")));
    EXPECT_EQ(outline.get("ShapeType").ToInteger(), ShapeType::Polygon);
    EXPECT_EQ(TCFigureCore::FromInterface(outline.disp.Get())->Factory()->ClassName,
              QStringLiteral("TCClipRegionShape"));
    // The Shape twin works on the region's own outline, not on a copy, so moving it moves the
    // clip.
    outline.run("Move", {TVariant(1.0), TVariant(0.0)});
    EXPECT_EQ(region.Outline().GetPoint(0, 0), (TModelPoint{1, 0}));

    r.put("Caption", {TVariant(QStringLiteral("Рамка"))});
    EXPECT_EQ(region.Caption, QStringLiteral("Рамка"));

    // A region made by class id owns its region; Assign copies the outline only.
    Script other(CreateComObject(TGUID{0x6004001E, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3B}})
                     .As<IDispatch>());
    // The source has a caption by now, which shows that it is not copied. The regions still
    // compare as the same, so the comparison does not take captions into account.
    other.run("Assign", {TVariant::FromDispatch(ComPtr<IUnknown>(r.disp))});
    TClipRegion* copy = TCClipRegion::RegionOf(other.disp.Get());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(SameClipRegion(copy, &region));
    EXPECT_EQ(copy->Caption, QString());

    // A live region reports a zero drawing handle as an error; a twin whose region has gone
    // accepts the same call.
    EXPECT_NE(r.call("SelectClip", {TVariant(int64_t(0)), TVariant()}), S_OK);
    r.run("Clear", {});
    EXPECT_TRUE(region.IsEmpty());
    // The handle stays non-zero for an empty region. It reads 0 only when the twin has no region
    // behind it.
    EXPECT_NE(r.get("Region").ToInt64(), 0);
}

TEST(FigureAuto, ClipRegionTwinOutlivingItsRegionAnswersNeutrally)
{
    auto region = std::make_unique<TClipRegion>(nullptr);
    region->Outline().SetParts({{{0, 0}, {0, 1}, {1, 1}}});
    Script r(region->GetAutomationObject());
    // The outline twin is made before the region dies, so that both twins outlive it and both have
    // to be detached.
    Script outline(dispatchOf(r.get("Shape")));
    region.reset();
    EXPECT_EQ(r.get("Caption").ToString(), QString());
    EXPECT_EQ(r.put("Caption", {TVariant(QStringLiteral("x"))}), S_OK);
    EXPECT_EQ(r.get("Region").ToInt64(), 0);
    // Fails on a live region because of the zero handle, but here there is nothing to select, so
    // it returns S_OK.
    EXPECT_EQ(r.call("SelectClip", {TVariant(int64_t(0)), TVariant()}), S_OK);
    EXPECT_EQ(outline.get("PointCount").ToInteger(), 0);
    EXPECT_EQ(r.call("Clear", {}), S_OK);
}
