// Clip regions: outline, smoothing mode, property-stream form and binary block.
#include "ClipRegions.h"

#include "Canvas.h"
#include "Classes.h"
#include "Coords.h"
#include "Curves.h"
#include "PrpStrms.h"
#include "ScopeCleanup.h"
#include "StrmUtls.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <QPainterPath>
#include <QPolygon>

using namespace ClipRegionsTexts;

// Keeps a multi-part outline and a smoothing mode, and turns them into a canvas clip. Changes to
// the outline or mode drop the cached smoothed shape, which GetDrawPolygon rebuilds when next
// asked. Copying and comparing both go through the binary block of WriteBlock and ReadBlock, while
// the property stream has its own form that includes the mode. SelectClip maps the drawn shape to
// device pixels, builds a region and narrows the canvas clip with it; RestoreClip puts a given
// clip back.
TClipRegion::TClipRegion(IObjectEvents* Owner) : TOwnedObject(Owner), outline_(std::make_unique<TShapePolygon>(this))
{
    outline_->SetPartCount(0);
}

TClipRegion::~TClipRegion() = default;

std::unique_ptr<TClipRegion> TClipRegion::CreateCopy(const TClipRegion* Source)
{
    auto region = std::make_unique<TClipRegion>(nullptr);
    region->Assign(Source);
    return region;
}

// The smoothed shape is derived from the outline, so it must go before listeners are told;
// otherwise a redraw started by the notice could use the old curve.
void TClipRegion::Changed(TFigure*, uint16_t)
{
    smoothed_.reset();
    TUpdatableObject::Changed(1);
}

void TClipRegion::Clear() { outline_->SetPartCount(0); }

void TClipRegion::AssignShape(TFigure* Figure)
{
    if (!Figure)
        Clear();
    else
        outline_->Assign(Figure);
}

// Copies through an in-memory block, so source and target share no data. The block has no
// smoothing mode, so the target keeps its own. A null source empties the region.
void TClipRegion::Assign(const TClipRegion* Source)
{
    if (!Source) {
        Clear();
        return;
    }
    TMemoryStream stream;
    WriteBlock(Source, stream);
    stream.SetPosition(0);
    ReadBlock(stream);
}

void TClipRegion::SetSmoothMode(uint8_t Mode)
{
    // Setting the same mode again leaves no undo entry and sends no notice.
    if (Mode == smoothMode_)
        return;
    BeginUpdate(&SSmoothModeCaption);
    const auto end = OnScopeExit([this] { EndUpdate(); });
    // Recorded before the assignment, while smoothMode_ still holds the old value. Undo comes back
    // through this setter, so it drops the cache and notifies too.
    TUndoList::AddByte(GetUndoList(), smoothMode_, &SSmoothModeCaption, [this](uint8_t old) { SetSmoothMode(old); });
    smoothMode_ = Mode;
    smoothed_.reset();
    TUpdatableObject::Changed(1);
}

// Modes 2 and 3 return a cached curve, other modes the outline itself. The reference belongs to
// the region and should not be kept across a change, since that resets the cache.
const IShapeMultipart& TClipRegion::GetDrawPolygon()
{
    // Stored streams may carry modes above 3: they draw the outline as it is.
    if (smoothMode_ != 2 && smoothMode_ != 3)
        return *outline_;
    if (!smoothed_)
        smoothed_ =
            SmoothShape(*outline_, smoothMode_ == 2 ? 1 : SmoothBSpline, false, 1.0, SplineEndTripled, nullptr, false);
    return *smoothed_;
}

void TClipRegion::SaveToStream(TPropertyStream& Stream, bool WriteType, bool InDirectory) const
{
    // An empty outline writes no shape record; LoadFromStream relies on this when it decides
    // whether to check the type.
    if (outline_->GetPointCount() > 0)
        WriteShapeRecord(Stream, *outline_, WriteType, InDirectory);
    Stream.WriteInteger(QStringLiteral("SmoothMode"), smoothMode_, 0);
}

void TClipRegion::LoadFromStream(TPropertyStream& Stream, bool CheckType, bool InDirectory)
{
    // An empty region was saved without a record, so there is no type to check.
    const bool check = CheckType && Stream.ItemExists(QStringLiteral("ShapeType"));
    ReadShapeRecord(Stream, *outline_, check, InDirectory);
    SetSmoothMode(static_cast<uint8_t>(Stream.ReadInteger(QStringLiteral("SmoothMode"), 0)));
}

// Layout: point count, part count, points as X and Y doubles, part sizes, then four doubles of
// extent. A null or empty region is just the count 0, so both look the same to readers.
void TClipRegion::WriteBlock(const TClipRegion* Region, TStream& Stream)
{
    const int32_t count = Region ? Region->outline_->GetPointCount() : 0;
    WriteStreamInteger(Stream, count);
    if (count == 0)
        return;
    TIntegerDynArray sizes;
    const TModelPointDynArray points = Region->outline_->GetAllPoints(&sizes);
    WriteStreamInteger(Stream, static_cast<int32_t>(sizes.size()));
    Stream.WriteBuffer(points.data(), static_cast<int64_t>(points.size() * sizeof(TModelPoint)));
    for (int32_t s : sizes)
        WriteStreamInteger(Stream, s);
    const TModelRect extent = Region->outline_->GetModelExtent();
    const double box[4] = {extent.Left, extent.Top, extent.Right, extent.Bottom};
    Stream.WriteBuffer(box, sizeof box);
}

void TClipRegion::ReadBlock(TStream& Stream)
{
    const int32_t count = ReadStreamInteger(Stream);
    if (count == 0) {
        Clear();
        return;
    }
    const int32_t partCount = ReadStreamInteger(Stream);
    // Computed in 64 bits so large counts cannot wrap. One part of 4 points needs 4 * 16 + 1 * 4 +
    // 32 = 100 bytes. Testing this before the arrays are allocated keeps a corrupt count from
    // asking for huge memory.
    const int64_t needed = static_cast<int64_t>(count) * 16 + static_cast<int64_t>(partCount) * 4 + 32;
    if (count < 0 || partCount < 0 || needed > Stream.Size() - Stream.Position())
        throw EClipRegionError(SCorruptBlock);
    TModelPointDynArray points(static_cast<size_t>(count));
    for (TModelPoint& p : points) {
        p.X = ReadStreamDouble(Stream);
        p.Y = ReadStreamDouble(Stream);
    }
    TIntegerDynArray sizes(static_cast<size_t>(partCount));
    int64_t sum = 0;
    for (int32_t& s : sizes) {
        s = ReadStreamInteger(Stream);
        if (s < 0)
            throw EClipRegionError(SCorruptBlock);
        sum += s;
    }
    // The part sizes must use up the points exactly: 7 points fit sizes 4 and 3, but not 4 and 4.
    // The outline is still untouched here, so a refused block leaves the region as it was.
    if (sum != count)
        throw EClipRegionError(SCorruptBlock);
    // The stored extent is passed over, not used, but the stream must still end up after the block
    // for whatever follows.
    SkipStreamBytes(Stream, 32);
    outline_->SetPartsFromCountsChecked(points, sizes);
}

// Compares block bytes, so null equals an empty region and the smoothing mode does not count. Part
// division does: one part of 6 points differs from two parts of 3.
bool SameClipRegion(const TClipRegion* A, const TClipRegion* B)
{
    TMemoryStream a, b;
    TClipRegion::WriteBlock(A, a);
    TClipRegion::WriteBlock(B, b);
    return a.Size() == b.Size() && std::memcmp(a.Memory(), b.Memory(), static_cast<size_t>(a.Size())) == 0;
}

std::optional<QRegion> TClipRegion::SelectClip(TCanvas& DC, TCoordinateTransformator& Transformator)
{
    if (outline_->GetPointCount() == 0)
        return std::nullopt;
    std::optional<QRegion> saved;
    if (DC.HasClip())
        saved = DC.ClipRegion();
    try {
        // Points in device pixels: the world transform's shift moves logical to device.
        const QTransform world = DC.WorldTransform();
        const int dx = static_cast<int>(std::lround(world.dx()));
        const int dy = static_cast<int>(std::lround(world.dy()));
        // In mode 1 this is the outline itself, whose points then serve directly as Bezier points
        // below.
        const IShapeMultipart& shape = GetDrawPolygon();
        std::vector<TPoint> points;
        std::vector<int> counts;
        for (int part = 0; part < shape.GetPartCount(); ++part) {
            const TModelPointDynArray partPoints = shape.GetPartPoints(part);
            counts.push_back(static_cast<int>(partPoints.size()));
            for (const TModelPoint& p : partPoints) {
                const TPoint q = Transformator.ModelToPaint(p);
                points.push_back({q.X + dx, q.Y + dy});
            }
        }
        std::optional<QRegion> region;
        if (smoothMode_ == 0) {
            // Alternate filling across all parts: the parts' own regions combined by XOR.
            QRegion r;
            size_t at = 0;
            // With squares 0..10 and 2..8 as two parts, XOR leaves the inner one as a hole. The
            // index runs on through parts under 3 points too, so the next part starts at its own
            // points.
            for (int count : counts) {
                QPolygon polygon;
                for (int i = 0; i < count; ++i, ++at)
                    polygon << QPoint(points[at].X, points[at].Y);
                if (count >= 3)
                    r = r.xored(QRegion(polygon, Qt::OddEvenFill));
            }
            region = r;
        } else {
            // The Bezier path is built on a scratch canvas so that DC's own path stays.
            TCanvas scratch;
            // If no path can be built, region stays unset and the canvas clip is not touched.
            if (DrawPolyBezierPath(scratch, points, counts, static_cast<int>(counts.size()), 3)) {
                QPainterPath path = scratch.TakePath();
                path.setFillRule(Qt::OddEvenFill);
                QRegion r;
                for (const QPolygonF& polygon : path.toFillPolygons())
                    r = r.xored(QRegion(polygon.toPolygon(), Qt::OddEvenFill));
                region = r;
            }
        }
        if (region) {
            // Intersecting with the earlier clip means the region can only narrow what may be
            // drawn, never reopen hidden parts.
            if (saved)
                *region &= *saved;
            DC.SetClipRegion(*region);
        }
    } catch (...) {
        // A region that cannot be built leaves the canvas clipped as it was.
        if (saved)
            DC.SetClipRegion(*saved);
        return std::nullopt;
    }
    return saved;
}

// An empty Saved stands for a canvas without a clip, so clipping is removed altogether.
void TClipRegion::RestoreClip(TCanvas& DC, const std::optional<QRegion>& Saved)
{
    if (Saved)
        DC.SetClipRegion(*Saved);
    else
        DC.ClearClip();
}
