// Shape figures: the property-stream and compact records.
#include "Shapes.h"
#include "ShapesParts.h"

#include "PrpStrms.h"
#include "StrmUtls.h"

#include <algorithm>
#include <charconv>

using namespace ShapesParts;
using namespace ShapesTexts;

// ---------------------------------------------------------------------------------------------
// Property-stream record

namespace {

// The item names of a record's parts and points: a number appended to a kept prefix, in place,
// so that a record of many points builds no string per point.
class ItemNames {
public:
    explicit ItemNames(QLatin1StringView prefix) : name_(prefix), prefix_(prefix.size()) {}
    const QString& operator()(int i)
    {
        // Names are mostly asked for in turn: the next one is the last with its number counted
        // up in place.
        if (i == last_ + 1 && last_ >= 0 && countUp()) {
            last_ = i;
            return name_;
        }
        char digits[12];
        const auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
        name_.resize(prefix_);
        name_.append(QLatin1StringView(digits, end - digits));
        last_ = i;
        return name_;
    }

private:
    // Adds one to the digits after the prefix; false when they are all nines (the name grows).
    bool countUp()
    {
        QChar* const digits = name_.data() + prefix_;
        for (qsizetype k = name_.size() - prefix_ - 1; k >= 0; --k) {
            if (digits[k] != u'9') {
                digits[k] = QChar(digits[k].unicode() + 1);
                return true;
            }
            digits[k] = u'0';
        }
        return false;
    }

    QString name_;
    qsizetype prefix_;
    int last_ = -1;
};

ItemNames partNames() { return ItemNames(QLatin1StringView("Part_")); }
ItemNames pointNames() { return ItemNames(QLatin1StringView("Points_")); }

void writeItem(TPropertyStream& s, const QString& name, const TShapeFigure& shape, const TModelPoint& p, double m,
               double z)
{
    if (shape.HasZ())
        s.WriteXYZM(name, p.X, p.Y, z, m);
    else if (shape.HasM())
        s.WriteXYZM(name, p.X, p.Y, 0.0, m);
    else
        s.WriteXY(name, p.X, p.Y);
}

bool readItem(TPropertyStream& s, const QString& name, const TShapeFigure& shape, TModelPoint& p, double& m, double& z)
{
    if (shape.HasM())
        return s.ReadXYZM(name, p.X, p.Y, z, m);
    return s.ReadXY(name, p.X, p.Y);
}

// Points at the origin may be stored as no item at all (the XML form leaves them out), so a
// point count may exceed the items of its directory by this many.
constexpr int32_t MaxUnstoredPoints = 1 << 20;

// A negative stored count reads as 0, so that a damaged record loses only what is damaged. A
// count beyond what the directory can hold is cut to its other items: every part has a
// directory, and points are left out only up to MaxUnstoredPoints; nothing unbounded is made.
int32_t readStoredCount(TPropertyStream& s, const QString& name, int32_t unstored)
{
    const int32_t n = s.ReadInteger(name, 0);
    const int32_t items = s.ItemCount() - 1;
    return n <= 0 ? 0 : n <= items || n <= unstored ? n : items;
}

// Parts whose directories may be missing: each costs a little memory and nothing in the input,
// so their number is bounded.
constexpr int32_t MaxMissingParts = 1 << 16;

// The part count. A part whose directory is missing reads as empty and the parts after it are
// still read, up to MaxMissingParts missing ones; a count beyond that is damage, and is cut
// after the last Part_<i> directory present below it.
int32_t readPartCount(TPropertyStream& s)
{
    const int32_t n = s.ReadInteger(QStringLiteral("PartNumber"), 0);
    if (n <= 0)
        return 0;
    const int items = s.ItemCount();
    if (int64_t(n) <= int64_t(items) + MaxMissingParts)
        return n;
    int32_t last = -1;
    TPropertyItemType type{};
    QString name;
    for (int i = 0; i < items; ++i) {
        if (!s.GetItem(i, type, name) || !name.startsWith(QLatin1StringView("Part_"), Qt::CaseInsensitive))
            continue;
        const QByteArray digits = name.mid(5).toLatin1();
        int32_t index = -1;
        const auto [end, error] = std::from_chars(digits.constData(), digits.constData() + digits.size(), index);
        if (error == std::errc() && end == digits.constData() + digits.size() && !digits.isEmpty() && index >= 0)
            last = std::max(last, index);
    }
    return std::min({last + 1, n, items + MaxMissingParts});
}

} // namespace

void WriteShapeRecord(TPropertyStream& Stream, const TShapeFigure& Shape, bool WriteType, bool InDirectory)
{
    const int code = Shape.GetShapeType();
    if (WriteType)
        Stream.WriteInteger(QStringLiteral("ShapeType"), code, 0);
    const QString key = ShapeTypeKey(code);
    const TModelPointDynMatrix parts = Shape.ShapeParts();
    const TDoubleDynMatrix ms = Shape.ShapeMs(), zs = Shape.ShapeZs();
    auto value = [](const TDoubleDynMatrix& m, size_t p, size_t i) {
        return p < m.size() && i < m[p].size() ? m[p][i] : 0.0;
    };
    auto inDirectory = [&](auto&& body) {
        if (InDirectory)
            Stream.CreateDirectory(key);
        body();
        if (InDirectory)
            Stream.CloseDirectory();
    };
    switch (Shape.GetBaseType()) {
    case ShapeType::Point: writeItem(Stream, key, Shape, parts[0][0], value(ms, 0, 0), value(zs, 0, 0)); return;
    case ShapeType::Multipoint:
        if (parts[0].empty())
            return;
        inDirectory([&] {
            Stream.WriteInteger(QStringLiteral("PointNumber"), static_cast<int32_t>(parts[0].size()), 0);
            ItemNames pointName = pointNames();
            for (size_t i = 0; i < parts[0].size(); ++i)
                writeItem(Stream, pointName(static_cast<int>(i)), Shape, parts[0][i], value(ms, 0, i), value(zs, 0, i));
        });
        return;
    default:
        if (parts.empty())
            return;
        inDirectory([&] {
            Stream.WriteInteger(QStringLiteral("PartNumber"), static_cast<int32_t>(parts.size()), 0);
            ItemNames partName = partNames(), pointName = pointNames();
            for (size_t p = 0; p < parts.size(); ++p) {
                Stream.CreateDirectory(partName(static_cast<int>(p)));
                Stream.WriteInteger(QStringLiteral("PointNumber"), static_cast<int32_t>(parts[p].size()), 0);
                for (size_t i = 0; i < parts[p].size(); ++i)
                    writeItem(Stream, pointName(static_cast<int>(i)), Shape, parts[p][i], value(ms, p, i),
                              value(zs, p, i));
                Stream.CloseDirectory();
            }
        });
    }
}

namespace {

void readShapeRecord(TPropertyStream& Stream, TShapeFigure& Shape, bool InDirectory)
{
    const int code = Shape.GetShapeType();
    const QString key = ShapeTypeKey(code);
    TModelPoint p;
    double m = 0, z = 0;
    ItemNames partName = partNames(), pointName = pointNames();
    // A shape without measures or heights ignores them: not handed over point by point.
    const bool hasM = Shape.HasM(), hasZ = Shape.HasZ();
    if (auto* point = dynamic_cast<TShapePoint*>(&Shape)) {
        if (readItem(Stream, key, Shape, p, m, z))
            point->SetPointZM(p, z, m);
        return;
    }
    if (auto* multi = dynamic_cast<TShapeMultipoint*>(&Shape)) {
        if (InDirectory && !Stream.OpenDirectory(key)) {
            multi->SetPointCount(0);
            return;
        }
        multi->SetPointCount(readStoredCount(Stream, QStringLiteral("PointNumber"), MaxUnstoredPoints));
        for (int i = 0; i < multi->GetPointCount(); ++i) {
            if (!readItem(Stream, pointName(i), Shape, p, m, z))
                continue;
            multi->SetPoint(i, p);
            if (hasM)
                multi->SetM(i, m);
            if (hasZ)
                multi->SetZ(i, z);
        }
        if (InDirectory)
            Stream.CloseDirectory();
        return;
    }
    auto& shape = static_cast<TShapeMultipart&>(Shape);
    if (InDirectory && !Stream.OpenDirectory(key)) {
        shape.SetPartCount(0);
        return;
    }
    shape.SetPartCount(readPartCount(Stream));
    for (int part = 0; part < shape.GetPartCount(); ++part) {
        if (!Stream.OpenDirectory(partName(part))) {
            shape.SetPartPointCount(part, 0);
            continue;
        }
        shape.SetPartPointCount(part, readStoredCount(Stream, QStringLiteral("PointNumber"), MaxUnstoredPoints));
        for (int i = 0; i < shape.GetPartPointCount(part); ++i) {
            if (!readItem(Stream, pointName(i), Shape, p, m, z))
                continue;
            shape.SetPoint(part, i, p);
            if (hasM)
                shape.SetM(part, i, m);
            if (hasZ)
                shape.SetZ(part, i, z);
        }
        Stream.CloseDirectory();
    }
    if (InDirectory)
        Stream.CloseDirectory();
}

} // namespace

void ReadShapeRecord(TPropertyStream& Stream, TShapeFigure& Shape, bool CheckType, bool InDirectory)
{
    if (CheckType && Stream.ReadInteger(QStringLiteral("ShapeType"), 0) != Shape.GetShapeType())
        throw EShapeError(SIncompatibleTypes);
    // One update: the owner (a layer's index) hears of the new points once, not once per point.
    Shape.Update(SSetCoords, [&] { readShapeRecord(Stream, Shape, InDirectory); });
}

// ---------------------------------------------------------------------------------------------
// Compact record

std::unique_ptr<TShapeFigure> ReadCompactShape(TStream& Stream)
{
    const int code = ReadStreamByte(Stream) & 0x7F;
    if (!typeInfo(code))
        throw EShapeError(SUnsupported);
    std::unique_ptr<TShapeFigure> shape = CreateShape(code);
    const bool hasM = code == 13 || code == 15 || code == 23 || code == 25 || code == 18 || code == 28;
    const bool hasZ = code == 13 || code == 15 || code == 18;
    const int64_t perPoint = 16 + (hasM ? 8 : 0) + (hasZ ? 8 : 0);
    switch (GetShapeBaseType(code)) {
    case ShapeType::Point: {
        auto* point = static_cast<TShapePoint*>(shape.get());
        const TModelPoint p = readPoint(Stream);
        const double m = code != 1 ? ReadStreamDouble(Stream) : 0.0;
        const double z = code == 11 ? ReadStreamDouble(Stream) : 0.0;
        point->SetPointZM(p, z, m);
        break;
    }
    case ShapeType::Multipoint: {
        auto* multi = static_cast<TShapeMultipoint*>(shape.get());
        const int32_t n = readCount(Stream, perPoint);
        SkipStreamBytes(Stream, 32);
        TModelPointDynArray pts(sz(n));
        readRun(Stream, pts);
        TDoubleDynArray ms, zs;
        if (hasM) {
            SkipStreamBytes(Stream, 16);
            ms = readDoubles(Stream, n);
        }
        if (hasZ) {
            SkipStreamBytes(Stream, 16);
            zs = readDoubles(Stream, n);
        }
        multi->SetPoints(pts);
        if (hasM)
            multi->SetMs(ms);
        if (hasZ)
            multi->SetZs(zs);
        break;
    }
    default: {
        auto* multi = static_cast<TShapeMultipart*>(shape.get());
        const int32_t n = readCount(Stream, perPoint);
        const int32_t partCount = readCount(Stream, 4);
        if (static_cast<int64_t>(n) * perPoint + static_cast<int64_t>(partCount) * 4 + 32
            > Stream.Size() - Stream.Position())
            throw EShapeError(SCorrupt);
        SkipStreamBytes(Stream, 32);
        TModelPointDynArray pts(sz(n));
        readRun(Stream, pts);
        TIntegerDynArray counts(sz(partCount));
        for (int32_t& c : counts)
            c = ReadStreamInteger(Stream);
        TDoubleDynArray ms, zs;
        if (hasM) {
            SkipStreamBytes(Stream, 16);
            ms = readDoubles(Stream, n);
        }
        if (hasZ) {
            SkipStreamBytes(Stream, 16);
            zs = readDoubles(Stream, n);
        }
        multi->SetPartsFromCountsChecked(pts, counts);
        // Measures and heights follow the points in order across the parts.
        size_t k = 0;
        for (int p = 0; p < multi->GetPartCount(); ++p)
            for (int i = 0; i < multi->GetPartPointCount(p); ++i, ++k) {
                if (hasM)
                    multi->SetM(p, i, ms[k]);
                if (hasZ)
                    multi->SetZ(p, i, zs[k]);
            }
        break;
    }
    }
    return shape;
}

std::unique_ptr<IShapeMultipart> TMapModelShapeServices::CreateMultipartShape(int TypeCode)
{
    return ::CreateMultipartShape(TypeCode);
}
