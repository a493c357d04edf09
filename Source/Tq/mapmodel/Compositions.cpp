// Compositions: update bases, document properties with undo, bookmarks, standard scales, the
// axis step, document files, and drawing, previews and printing.
#include "Compositions.h"

#include "Canvas.h"
#include "CompositionFiles.h"
#include "CompositionLayers.h"
#include "Depository.h"
#include "Depots.h"
#include "FileMngrServices.h"
#include "FileSave.h"
#include "GenUtils.h"
#include "GeomDefsText.h"
#include "PrinterDevice.h"
#include "Progress.h"
#include "PrpStrmsXML.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeySequence>
#include <QPainter>
#include <QScopeGuard>
#include <algorithm>
#include <cmath>
#include <unordered_set>

using namespace CompositionsTexts;

namespace {

// Pairs a test with a factory. The TComposition constructor skips an entry whose test or factory
// is empty, or whose test answers false.
struct TExtenderRegistration {
    std::function<bool(const TComposition&)> AppliesTo;
    TCompositionExtenderFactory Factory;
};

// Read only while a composition is being constructed, so a registration made later does not reach
// compositions that already exist.
std::vector<TExtenderRegistration>& extenderRegistry()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* list = new std::vector<TExtenderRegistration>();
    return *list;
}

// Holds plain pointers without owning them: the TComposition constructor adds itself and the
// destructor takes itself out.
std::vector<TComposition*>& compositions()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* list = new std::vector<TComposition*>();
    return *list;
}

// The addresses of the objects being drawn right now. EnterDrawing and LeaveDrawing keep it, and
// DrawPhase uses it to refuse a composition that would draw itself from within its own drawing.
std::unordered_set<const void*>& drawingObjects()
{
    // Never destroyed: shutdown steps may still reach it after static destructors ran.
    static auto* set = new std::unordered_set<const void*>();
    return *set;
}

uint8_t& defaultFactor()
{
    static uint8_t factor = 4;
    return factor;
}

// Leaves the drawing pack when the scope ends.
struct TDrawingGuard {
    const void* object;
    // False when the object was already being drawn. The destructor must then leave the set alone,
    // because the entry belongs to an outer guard that is still at work.
    bool entered;
    explicit TDrawingGuard(const void* o) : object(o), entered(EnterDrawing(o)) {}
    ~TDrawingGuard()
    {
        if (entered)
            LeaveDrawing(object);
    }
};

// Rotates flat points about a centre.
class TRotationStep : public TTransformationStep {
public:
    // The angle is in radians. Sine and cosine are taken once here, so that long point arrays cost
    // only multiplications.
    TRotationStep(const TFlatPoint& Centre, double Angle) : c_(Centre), cos_(std::cos(Angle)), sin_(std::sin(Angle)) {}
    void Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override { run(Count, Source, Dest, sin_); }
    void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override
    {
        // The same turn with the sign of the sine reversed is the rotation by the opposite angle,
        // so it undoes Forward.
        run(Count, Source, Dest, -sin_);
    }

private:
    void run(int Count, const TDoublePoint* Source, TDoublePoint* Dest, double s) const
    {
        for (int i = 0; i < Count; ++i) {
            // Both offsets are read before Dest is written, so Source and Dest may be the same
            // array. Example: with centre (10, 10) and a quarter turn, the point (11, 10) has the
            // offset (1, 0) and lands on (10, 11).
            const double x = Source[i].X - c_.X, y = Source[i].Y - c_.Y;
            Dest[i] = {c_.X + x * cos_ - y * s, c_.Y + x * s + y * cos_};
        }
    }
    TFlatPoint c_;
    double cos_, sin_;
};

// Copies an existing file to its "~" backup through the safe-save facility, so that the file
// itself stays whole until its replacement is complete; the backup gets the file's own mode,
// owner and group.
void keepBackup(const QString& Name)
{
    try {
        // A backup skipped (a link planted at its name) does not stop the save; the user hears why.
        const QString skipped = SaveBackupCopy(Name, Name + QLatin1Char('~'));
        // Without dialog services the reason is dropped and the save simply goes on.
        if (IFileDialogServices* dialogs = FileDialogServices(); dialogs && !skipped.isEmpty())
            dialogs->ShowFileMessage(skipped, TFileMessageKind::fmkWarning, TFileMessageButtons::fmbOK);
    } catch (const EFOpenError&) {
        // Only the failure to open the file is turned into a composition error with the file's
        // name; other exceptions pass through unchanged and stop the save.
        throw ECompositionError(QStringLiteral("Не удалось прочитать файл \"%1\"").arg(Name));
    }
}

bool isXMLName(const QString& Name, const QString& XMLExtension)
{
    const QString suffix = QFileInfo(Name).suffix();
    // The suffix is compared in upper case with its dot put back, so XMLExtension has to be given
    // that way: "map.Xml" is compared as ".XML". A name without a suffix is never an XML name.
    return !suffix.isEmpty() && (QLatin1Char('.') + suffix).toUpper() == XMLExtension;
}

// Finds the "Content" directory of an exported depot and opens it; false when there is none.
bool openExportedContent(TPropertyStream& Ps)
{
    const int32_t count = Ps.ReadInteger(QStringLiteral("Depot-DirItemCount"), 0);
    TPropertyItemType type;
    QString name;
    for (int i = 0; Ps.GetItem(i, type, name); ++i) {
        if (type != TPropertyItemType::Directory || !name.startsWith(QLatin1String("Depot-DirItem-")))
            continue;
        if (!Ps.OpenDirectory(name))
            continue;
        // On a match the function returns with this directory still open, so that the caller reads
        // the content from the stream's current position. Any other directory is closed again
        // below, or the next GetItem would look inside it.
        if (Ps.ReadString(QStringLiteral("Depot-DirItemName"), QString()) == QLatin1String("Content")
            && Ps.ReadInteger(QStringLiteral("Depot-DirItemType"), 0) == dikPropertyStream)
            return true;
        Ps.CloseDirectory();
    }
    (void)count;
    return false;
}

} // namespace

namespace {

int64_t steadyDrawMs()
{
    // The timer starts at the first call, so the values count milliseconds from then and have no
    // relation to the time of day.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

std::function<int64_t()>& drawClock()
{
    static std::function<int64_t()> clock(&steadyDrawMs);
    return clock;
}

} // namespace

int64_t DrawClockMs() { return drawClock()(); }

void SetDrawClock(std::function<int64_t()> NowMs)
{
    // An empty function puts the steady clock back, so the stored clock can be called at any time
    // without a test.
    drawClock() = NowMs ? std::move(NowMs) : std::function<int64_t()>(&steadyDrawMs);
}

uint32_t CompositionTickCount()
{
    // Never the no-limit value itself.
    return static_cast<uint32_t>(DrawClockMs()) & 0x7FFFFFFFu;
}

// True only for the call that really added the object. That caller owes one LeaveDrawing; a caller
// that got false must not make it, or it would end the outer drawing's protection.
bool EnterDrawing(const void* Object) { return drawingObjects().insert(Object).second; }

void LeaveDrawing(const void* Object) { drawingObjects().erase(Object); }

// This is the live list, not a copy. Creating or destroying a composition while walking it
// invalidates the iterators, so copy it first if that can happen.
const std::vector<TComposition*>& CompositionList() { return compositions(); }

uint8_t DefaultSupersampleFactor() { return defaultFactor(); }

void SetDefaultSupersampleFactor(uint8_t Factor) { defaultFactor() = Factor; }

void RegisterCompositionExtender(std::function<bool(const TComposition&)> AppliesTo,
                                 TCompositionExtenderFactory Factory)
{
    extenderRegistry().push_back({std::move(AppliesTo), std::move(Factory)});
}

// Extenders that compositions have already created stay with them; only compositions constructed
// afterwards go without.
void ClearCompositionExtenders() { extenderRegistry().clear(); }

// ---------------------------------------------------------------------------------------------
// Update bases

void TCompositionUpdatableObject::ObjectChanged(TObject*, int32_t) { Changed(CompositionChange::Object); }

void TCompositionOwnedObject::DoChanged()
{
    if (changeFlags_ != 0)
        ProcessChanges(changeFlags_);
    // The flags are tested a second time because ProcessChanges stands between the two tests: if
    // none are left after it, the owner hears nothing.
    if (changeFlags_ != 0 && owner_)
        owner_->Changed(this, changeFlags_);
}

HRESULT TCompositionUpdatableComponent::QueryInterface(const TGUID& iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IObjectEvents::IID) {
        *object = static_cast<IObjectEvents*>(this);
        return S_OK;
    }
    return TCustomUpdatableComponent::QueryInterface(iid, object);
}

void TCompositionUpdatableComponent::Changed(int32_t Flags)
{
    // Flags from several calls are collected with a bitwise or. While an update is running they
    // only pile up here, so a group of changes is not reported one by one.
    pending_ |= Flags;
    if (IsUpdating())
        return;
    // Clears the flags even if DoChanged throws; otherwise the old flags would be reported again
    // together with the next, unrelated change.
    const auto clearPending = qScopeGuard([this] { pending_ = 0; });
    DoChanged();
}

void TCompositionUpdatableComponent::DoChanged()
{
    if (pending_ != 0)
        ProcessChanges(pending_);
    // TComposition's ProcessChanges takes the flags by reference and so could alter them, hence
    // the fresh test. The owner gets what remains, with null in place of a sender.
    if (pending_ != 0 && owner_)
        owner_->Changed(nullptr, pending_);
}

// ---------------------------------------------------------------------------------------------
// Axis step

void TCompositionTransformationStep::SetRotation(double Rotation)
{
    // Takes radians and caches the factors. Forward and Backward ask the composition whether there
    // is a rotation but turn the points with these cached values, so this has to be called
    // whenever the composition's angle changes.
    cos_ = std::cos(Rotation);
    sin_ = std::sin(Rotation);
}

void TCompositionTransformationStep::Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    if (Count <= 0)
        return;
    // The axes are converted first, into Dest, and the rotation below then works in place on Dest.
    // Backward has to undo the two in the opposite order.
    SystemAxesToStandard(composition_->SystemAxes(), Count, {Source, size_t(Count)}, {Dest, size_t(Count)});
    if (composition_->SystemAxesRotation() == 0)
        return;
    for (int i = 0; i < Count; ++i) {
        const double x = Dest[i].X, y = Dest[i].Y;
        Dest[i] = {x * cos_ - y * sin_, x * sin_ + y * cos_};
    }
}

void TCompositionTransformationStep::Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest)
{
    if (Count <= 0)
        return;
    // Backward reads the axis conversion's input from here. Without a rotation that is the
    // caller's Source; with one, Dest already holds the turned-back points and the conversion runs
    // from Dest into itself, so StandardToSystemAxes has to work in place.
    const TDoublePoint* from = Source;
    if (composition_->SystemAxesRotation() != 0) {
        for (int i = 0; i < Count; ++i) {
            const double x = Source[i].X, y = Source[i].Y;
            // The inverse of the turn in Forward. Example: at a quarter turn Forward takes (1, 0)
            // to (0, 1), and this line takes (0, 1) back to (1, 0).
            Dest[i] = {x * cos_ + y * sin_, -x * sin_ + y * cos_};
        }
        from = Dest;
    }
    StandardToSystemAxes(composition_->SystemAxes(), Count, {from, size_t(Count)}, {Dest, size_t(Count)});
}

double TCompositionTransformationStep::ForwardAngle(const TDoublePoint&, double Angle)
{
    return SystemAxesAngleToStandard(composition_->SystemAxes(), Angle) + composition_->SystemAxesRotation();
}

double TCompositionTransformationStep::BackwardAngle(const TDoublePoint&, double Angle)
{
    return -SystemAxesAngleToStandard(composition_->SystemAxes(), Angle - composition_->SystemAxesRotation());
}

// The rotation plays no part, because turning the axes never changes their handedness.
bool TCompositionTransformationStep::IsMirrored() const { return IsMirroredAxes(composition_->SystemAxes()); }

// ---------------------------------------------------------------------------------------------
// View transformator

TCompositionViewTransformator::TCompositionViewTransformator(const TRect& PaintRect, const TFlatPoint& Origin,
                                                             double Scale, double SizeFactor, double Rotation,
                                                             bool Output)
    : TCustomPaintTransformator(PaintRect, Origin, Scale, SizeFactor), Output(Output), rotation_(Rotation)
{
    // The step turns points about Origin, so Origin itself stays where it is. With no rotation
    // there is no step, and GetSteps then adds nothing to the list.
    if (Rotation != 0)
        rotationStep_ = std::make_unique<TRotationStep>(Origin, Rotation);
}

TCompositionViewTransformator::~TCompositionViewTransformator() = default;

void TCompositionViewTransformator::GetSteps(TTransformationSteps& List)
{
    // The list receives a plain pointer while the transformator keeps the step, so the list must
    // not be used after the transformator is gone.
    if (rotationStep_)
        List.push_back(rotationStep_.get());
}

// ---------------------------------------------------------------------------------------------
// Standard scales

QString TStandardScale::ShortCutText() const
{
    // Only the indexes 1 to 10 have a digit key; any other gives an empty text.
    if (KeyIndex < 1 || KeyIndex > 10)
        return {};
    // The digit keys follow each other in Qt, so index 3 becomes Ctrl+3. Index 10 has no digit of
    // its own and takes the 0 key, giving Ctrl+0.
    const int key = KeyIndex == 10 ? Qt::Key_0 : Qt::Key_0 + KeyIndex;
    return QKeySequence(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(key)))
        .toString(QKeySequence::NativeText);
}

QString TStandardScale::GetText() const
{
    QString text = ScaleToText(Scale);
    if (KeyIndex > 0)
        text += QStringLiteral(" (") + ShortCutText() + QLatin1Char(')');
    return text;
}

// ---------------------------------------------------------------------------------------------
// Bookmarks

TContainerBookmarks::TContainerBookmarks(TComposition* Composition) : TOwnedObject(Composition) {}

TContainerBookmarks::~TContainerBookmarks() = default;

TContainerBookmark* TContainerBookmarks::Items(int Index) const
{
    // A bad index throws here, while Delete quietly ignores one. The pointer returned stays owned
    // by the collection.
    if (Index < 0 || Index >= Count())
        throw ECompositionError(QStringLiteral("Индекс списка слишком велик (%1)").arg(Index));
    return items_[size_t(Index)].get();
}

// Used by ReadProperties: it adds a blank bookmark without an undo step or a change notice. The
// pointer stays valid while the list grows, because the vector holds owning pointers and not the
// bookmarks themselves.
TContainerBookmark* TContainerBookmarks::AppendLoaded()
{
    items_.push_back(std::make_unique<TContainerBookmark>(this));
    return items_.back().get();
}

void TContainerBookmarks::insertAt(int Index, TContainerBookmark* Bookmark)
{
    // The undo of a delete: recorded in turn, so that the delete can be redone.
    RunUpdate(*this, SDeleteBookmarkUndo, [&] {
        // Keeps the insertion position within the list, so an index past the end appends instead
        // of making an invalid iterator.
        Index = std::clamp(Index, 0, Count());
        items_.insert(items_.begin() + Index, std::unique_ptr<TContainerBookmark>(Bookmark));
        recordRemoval(Bookmark);
        Changed(CompositionChange::Object);
    });
}

// The undo step remembers the bookmark and not its index, because other bookmarks may have been
// added or removed before it by the time it is played. Its Delete records a step of its own, which
// makes the addition redoable. The pointer still matches after a delete and its undo, since
// insertAt puts the same object back.
void TContainerBookmarks::recordRemoval(TContainerBookmark* Bookmark)
{
    TUndoList::AddItem(GetUndoList(), nullptr, 0, TUndoFunction<void()>([this, Bookmark] {
                           for (int i = 0; i < Count(); ++i)
                               if (items_[size_t(i)].get() == Bookmark)
                                   Delete(i);
                       }),
                       {}, QString(), nullptr, {}, 0);
}

TContainerBookmark* TContainerBookmarks::Add(ICompositionView* View)
{
    TContainerBookmark* added = nullptr;
    RunUpdate(*this, SAddBookmarkUndo, [&] {
        auto bookmark = std::make_unique<TContainerBookmark>(this);
        // Without a view the bookmark is added with its default values, and gets neither a
        // generated description nor an id here.
        if (View) {
            bookmark->FlatCenter = View->GetViewFlatCenter();
            bookmark->FlatDeviceScale = View->GetViewScale();
            // Texts and ids already taken. They are collected separately, so the number in the
            // description and the id need not be equal.
            std::unordered_set<QString> used;
            std::unordered_set<int32_t> ids;
            for (const auto& b : items_) {
                used.insert(b->Description);
                ids.insert(b->Id);
            }
            int n = 1;
            // Looks for the smallest free number: if the texts with 1, 2 and 4 exist, the new
            // bookmark gets 3. The id below is chosen the same way, starting from 1.
            while (used.count(SBookmarkDescription.arg(n)))
                ++n;
            bookmark->Description = SBookmarkDescription.arg(n);
            int32_t id = 1;
            while (ids.count(id))
                ++id;
            bookmark->Id = id;
        }
        // Taken before the move below empties the local pointer. The object itself does not move,
        // so this address is good for the undo step and for the caller.
        added = bookmark.get();
        items_.push_back(std::move(bookmark));
        recordRemoval(added);
        Changed(CompositionChange::Object);
    });
    return added;
}

void TContainerBookmarks::Delete(int Index)
{
    if (Index < 0 || Index >= Count())
        return;
    RunUpdate(*this, SDeleteBookmarkUndo, [&] {
        // The bookmark is released from the list, not destroyed, so that the undo step can keep it
        // and hand it back to insertAt. The erase that follows removes only an empty pointer.
        TContainerBookmark* removed = items_[size_t(Index)].release();
        items_.erase(items_.begin() + Index);
        TUndoList::AddIntegerAndObject(GetUndoList(), Index, removed, true, nullptr, [this](int32_t i, TObject* o) {
            insertAt(i, static_cast<TContainerBookmark*>(o));
        });
        Changed(CompositionChange::Object);
    });
}

void TContainerBookmarks::restoreList(std::vector<std::unique_ptr<TContainerBookmark>> List)
{
    // The undo of a clear: recorded in turn, so that the clear can be redone.
    RunUpdate(*this, SClearBookmarksUndo, [&] {
        // The same bookmark objects come back, not copies, so older undo steps that look a
        // bookmark up by its address find it again.
        items_ = std::move(List);
        TUndoList::AddItem(GetUndoList(), nullptr, 0, TUndoFunction<void()>([this] { Clear(); }), {}, QString(),
                           nullptr, {}, 0);
        Changed(CompositionChange::Object);
    });
}

namespace {
// The old list of a cleared bookmark collection, kept by its undo step.
class TBookmarkListHolder : public TObject {
public:
    std::vector<std::unique_ptr<TContainerBookmark>> List;
};
} // namespace

void TContainerBookmarks::Clear()
{
    // Clearing an empty list leaves no undo step and does not mark the document changed.
    if (items_.empty())
        return;
    RunUpdate(*this, SClearBookmarksUndo, [&] {
        auto holder = new TBookmarkListHolder;
        holder->List = std::move(items_);
        // A vector that was moved from is valid but need not be empty by the language rules; this
        // makes sure of it before anyone is notified.
        items_.clear();
        // Played, the step hands the holder back to this callable.
        TUndoList::AddObject(GetUndoList(), holder, true, nullptr, [this](TObject* o) {
            // Takes the holder over, so it is freed at the end of the call, after its list has
            // been moved into the collection.
            std::unique_ptr<TBookmarkListHolder> h(static_cast<TBookmarkListHolder*>(o));
            restoreList(std::move(h->List));
        });
        Changed(CompositionChange::Object);
    });
}

void TContainerBookmarks::GoTo(ICompositionView* View, int Index)
{
    if (!View)
        return;
    // A bad index throws from Items, but only when there is a view: a null view has returned
    // before the index is looked at.
    const TContainerBookmark* b = Items(Index);
    View->CenterViewAt(b->FlatCenter, b->FlatDeviceScale);
}

// ---------------------------------------------------------------------------------------------
// TComposition

TComposition::TComposition(QObject* AOwner)
    : TCompositionUpdatableComponent(AOwner), axesStep_(std::make_unique<TCompositionTransformationStep>(this)),
      bookmarks_(std::make_unique<TContainerBookmarks>(this))
{
    // A new document starts with one standard scale, 1.0 on key index 1. ReadProperties empties
    // the list before it fills it, so this entry does not add to the stored ones.
    AddStandardScale(1, 1.0);
    // Listed before the extenders are made, so a factory that walks CompositionList already finds
    // this composition there.
    compositions().push_back(this);
    for (const auto& r : extenderRegistry()) {
        if (!r.AppliesTo || !r.AppliesTo(*this) || !r.Factory)
            continue;
        if (auto extender = r.Factory(*this)) {
            const QString name = extender->GetName();
            // Extenders are kept by name, so when two factories give the same name the one
            // registered later replaces the earlier one.
            extenders_[name] = std::move(extender);
        }
    }
}

TComposition::~TComposition()
{
    // The history may own objects that report to this composition.
    undoListOwned_.reset();
    auto& list = compositions();
    // The composition leaves the global list before its parts are taken down, so code that walks
    // the list meanwhile does not meet a half-destroyed object.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    extenders_.clear();
    depository_.reset();
    bookmarks_.reset();
    standardScales_.clear();
    containers_.clear();
    undoListOwned_.reset();
}

TUndoList* TComposition::GetUndoList()
{
    // A list supplied through the base class comes first; the composition's own list serves only
    // when there is none.
    if (TUndoList* list = TCompositionUpdatableComponent::GetUndoList())
        return list;
    return undoListOwned_.get();
}

void TComposition::SetUndoListOwned(std::unique_ptr<TUndoList> List) { undoListOwned_ = std::move(List); }

// The common body of the undoable setters. Equal values return early, with no undo step and no
// notice. Record must run before the assignment, since it stores the old value, and the step it
// makes calls the same setter again. Example: going from "A" to "B" records "A"; playing that
// calls the setter with "A", which records "B" for the redo.
template <class T, class Add>
void TComposition::setUndoable(T& Field, const T& Value, const QString& Caption, Add&& Record)
{
    if (Field == Value)
        return;
    RunUpdate(*this, Caption, [&] {
        Record(GetUndoList(), Field);
        Field = Value;
        Changed(CompositionChange::Object);
    });
}

void TComposition::SetCaption(const QString& Value)
{
    setUndoable(caption_, Value, SCaptionUndo, [this](TUndoList* l, const QString& old) {
        TUndoList::AddString(l, old, nullptr, [this](const QString& v) { SetCaption(v); });
    });
}

void TComposition::SetDescription(const QString& Value)
{
    setUndoable(description_, Value, SDescriptionUndo, [this](TUndoList* l, const QString& old) {
        TUndoList::AddString(l, old, nullptr, [this](const QString& v) { SetDescription(v); });
    });
}

void TComposition::SetAuthor(const QString& Value)
{
    setUndoable(author_, Value, SAuthorUndo, [this](TUndoList* l, const QString& old) {
        TUndoList::AddString(l, old, nullptr, [this](const QString& v) { SetAuthor(v); });
    });
}

void TComposition::SetCompany(const QString& Value)
{
    setUndoable(company_, Value, SCompanyUndo, [this](TUndoList* l, const QString& old) {
        TUndoList::AddString(l, old, nullptr, [this](const QString& v) { SetCompany(v); });
    });
}

void TComposition::SetBackColor(TColor Value)
{
    // setUndoable makes the same test, but the loop over the views below would still run, so an
    // unchanged colour has to be stopped here.
    if (Value == backColor_)
        return;
    setUndoable(backColor_, Value, SBackColorUndo, [this](TUndoList* l, TColor old) {
        TUndoList::AddColor(l, old, nullptr, [this](uint32_t v) { SetBackColor(v); });
    });
    for (ICompositionView* v : containers_)
        v->SetBackColor(Value);
}

void TComposition::SetShowScrollBars(bool Value)
{
    if (Value == showScrollBars_)
        return;
    // Not undoable, unlike the neighbouring properties, yet the change notice still marks the
    // document modified.
    showScrollBars_ = Value;
    Changed(CompositionChange::Object);
}

void TComposition::SetSourceUnit(uint8_t Value)
{
    setUndoable(sourceUnit_, Value, SSourceUnitUndo, [this](TUndoList* l, uint8_t old) {
        TUndoList::AddByte(l, old, nullptr, [this](uint8_t v) { SetSourceUnit(v); });
    });
}

void TComposition::SetDistanceUnit(uint8_t Value)
{
    setUndoable(distanceUnit_, Value, SDistanceUnitUndo, [this](TUndoList* l, uint8_t old) {
        TUndoList::AddByte(l, old, nullptr, [this](uint8_t v) { SetDistanceUnit(v); });
    });
}

void TComposition::SetSquareUnit(uint8_t Value)
{
    setUndoable(squareUnit_, Value, SSquareUnitUndo, [this](TUndoList* l, uint8_t old) {
        TUndoList::AddByte(l, old, nullptr, [this](uint8_t v) { SetSquareUnit(v); });
    });
}

void TComposition::SetSystemAxes(TSystemAxes Value)
{
    setUndoable(systemAxes_, Value, SSystemAxesUndo, [this](TUndoList* l, TSystemAxes old) {
        TUndoList::AddByte(l, old, nullptr, [this](uint8_t v) { SetSystemAxes(static_cast<TSystemAxes>(v)); });
    });
}

void TComposition::SetSystemAxesRotation(double Value)
{
    if (Value == systemAxesRotation_)
        return;
    // The setter refuses NaN and infinities. NaN is not equal even to itself, so once stored it
    // would count as a new value at every later call.
    if (!std::isfinite(Value))
        throw ECompositionError(QStringLiteral("Недопустимый угол поворота осей координат"));
    setUndoable(systemAxesRotation_, Value, SAxesRotationUndo, [this](TUndoList* l, double old) {
        TUndoList::AddDouble(l, old, nullptr, [this](double v) { SetSystemAxesRotation(v); });
    });
    // The axis step works with a cached sine and cosine, which must follow the stored angle. Undo
    // and redo come back through this setter, so they refresh the cache as well.
    axesStep_->SetRotation(systemAxesRotation_);
}

QString TComposition::GetDisplayCaption() const
{
    // The caption wins over the file name, and the "untitled" text is left for a document that has
    // neither.
    if (!caption_.isEmpty())
        return caption_;
    if (!fileName_.isEmpty())
        return FileDisplayName(fileName_);
    return SUntitled;
}

void TComposition::SetModified(bool Value)
{
    if (Value == modified_)
        return;
    // Must be set before the notices. Changed below leads to ProcessChanges, which calls
    // SetModified(true) again; that inner call ends at the equality test only because the field
    // already has its new value.
    modified_ = Value;
    ModifiedChanged();
    // Becoming clean calls ModifiedChanged alone; the change notice and OnModified are for the
    // step from clean to modified.
    if (Value) {
        Changed(CompositionChange::Modified);
        if (OnModified)
            OnModified(this);
    }
}

void TComposition::ProcessChanges(int32_t& Flags)
{
    // A change of the file name is not in this mask, so renaming the document does not make it
    // modified.
    if (Flags & (CompositionChange::Object | CompositionChange::Layers | CompositionChange::Modified))
        SetModified(true);
}

TStandardScale* TComposition::StandardScale(int Index) const
{
    if (Index < 0 || Index >= StandardScaleCount())
        throw ECompositionError(QStringLiteral("Индекс списка слишком велик (%1)").arg(Index));
    return standardScales_[size_t(Index)].get();
}

TStandardScale* TComposition::AddStandardScale(int32_t KeyIndex, double Scale)
{
    auto s = std::make_unique<TStandardScale>();
    s->KeyIndex = KeyIndex;
    s->Scale = Scale;
    standardScales_.push_back(std::move(s));
    return standardScales_.back().get();
}

void TComposition::DeleteStandardScale(int Index)
{
    if (Index >= 0 && Index < StandardScaleCount())
        standardScales_.erase(standardScales_.begin() + Index);
}

TDepository& TComposition::GetDepository()
{
    // Created at the first request. WriteProperties looks at the member directly, so a document
    // that never asked for a depository is stored without one.
    if (!depository_)
        depository_ = std::make_unique<TDepository>();
    return *depository_;
}

TCompositionExtender* TComposition::Extender(const QString& Name) const
{
    const auto it = extenders_.find(Name);
    return it == extenders_.end() ? nullptr : it->second.get();
}

void TComposition::AttachContainer(ICompositionView* View)
{
    // Null and repeated views are ignored, so one DetachContainer is enough. Views are not owned:
    // a view has to detach before it is destroyed, or the loops over the list would call a dead
    // object.
    if (View && std::find(containers_.begin(), containers_.end(), View) == containers_.end())
        containers_.push_back(View);
}

void TComposition::DetachContainer(ICompositionView* View)
{
    containers_.erase(std::remove(containers_.begin(), containers_.end(), View), containers_.end());
}

ICompositionView* TComposition::GetContainer(int Index) const
{
    if (Index < 0 || Index >= GetContainerCount())
        throw ECompositionError(QStringLiteral("Индекс списка слишком велик (%1)").arg(Index));
    return containers_[size_t(Index)];
}

void TComposition::RefreshViews()
{
    // A view must not attach or detach from within this call, because that would change the vector
    // being walked.
    for (ICompositionView* v : containers_)
        v->RefreshContent();
}

void TComposition::InvalidateViews()
{
    for (ICompositionView* v : containers_)
        v->Repaint();
}

void TComposition::GetTransformationSteps(TCompositionLayer*, TTransformationSteps& List)
{
    // With the default axes and no rotation the step would change nothing, so it is left out. The
    // list gets a plain pointer to a step the composition owns.
    if (systemAxes_ != saXright_Yup || systemAxesRotation_ != 0)
        List.push_back(axesStep_.get());
}

void TComposition::DoBeforeContentDraw(TCanvas* Canvas, TCoordinateTransformator* Transformator)
{
    if (OnBeforeContentDraw)
        OnBeforeContentDraw(this, Canvas, Transformator);
}

void TComposition::DoAfterContentDraw(TCanvas* Canvas, TCoordinateTransformator* Transformator)
{
    if (OnAfterContentDraw)
        OnAfterContentDraw(this, Canvas, Transformator);
}

TFlatRect TComposition::GetFullExtent()
{
    // The answer stays empty unless a handler fills it in. An empty extent makes Print and the
    // supersampled drawing return without doing anything.
    TFlatRect r = EmptyFlatRect;
    if (OnGetFullExtent)
        OnGetFullExtent(this, r);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Persistence

void TComposition::WriteProperties(TPropertyStream& Stream)
{
    // The defaults passed in this method are the same ones ReadProperties passes for the same
    // names, such as 0xFFFFFF for BackColor and true for ShowScrollBars. Change them in both
    // places together.
    const QString none;
    Stream.WriteString(QStringLiteral("Caption"), caption_, none);
    Stream.WriteString(QStringLiteral("Author"), author_, none);
    Stream.WriteString(QStringLiteral("Company"), company_, none);
    Stream.WriteString(QStringLiteral("Description"), description_, none);
    Stream.WriteInteger(QStringLiteral("BackColor"), static_cast<int32_t>(backColor_), 0xFFFFFF);
    Stream.WriteBoolean(QStringLiteral("ShowScrollBars"), showScrollBars_, true);
    // The preview is drawn anew at every write. If none could be drawn the entry is left out, and
    // ReadProperties then clears the old picture.
    UpdatePreview();
    if (!preview_.isNull()) {
        TBitmap picture;
        picture.SetImage(preview_);
        Stream.WritePicture(QStringLiteral("Preview"), &picture);
    }
    Stream.WriteInteger(QStringLiteral("SourceUnit"), sourceUnit_, 0);
    Stream.WriteInteger(QStringLiteral("DistanceUnit"), distanceUnit_, 0);
    Stream.WriteInteger(QStringLiteral("SquareUnit"), squareUnit_, 0);
    Stream.WriteDoubleDef(QStringLiteral("MinScale"), MinScale, 1e-33);
    Stream.WriteDoubleDef(QStringLiteral("MaxScale"), MaxScale, 1e+33);
    if (bookmarks_->Count() > 0) {
        // Later writes go into the directory opened last, so every CreateDirectory here needs its
        // CloseDirectory before the next sibling is written.
        Stream.CreateDirectory(QStringLiteral("Bookmarks"));
        Stream.WriteInteger(QStringLiteral("Count"), bookmarks_->Count(), 0);
        for (int i = 0; i < bookmarks_->Count(); ++i) {
            const TContainerBookmark* b = bookmarks_->Items(i);
            Stream.CreateDirectory(QStringLiteral("Bookmark_%1").arg(i));
            Stream.WriteFlatPoint(QStringLiteral("FlatCenter"), b->FlatCenter);
            Stream.WriteDoubleDef(QStringLiteral("FlatDeviceScale"), b->FlatDeviceScale, 1.0);
            Stream.WriteString(QStringLiteral("Description"), b->Description, none);
            Stream.WriteInteger(QStringLiteral("Id"), b->Id, 0);
            Stream.CloseDirectory();
        }
        Stream.CloseDirectory();
    }
    Stream.WriteInteger(QStringLiteral("SystemAxes"), systemAxes_, 0);
    Stream.WriteDoubleDef(QStringLiteral("SystemAxesRotation"), systemAxesRotation_, 0);
    if (!standardScales_.empty()) {
        Stream.CreateDirectory(QStringLiteral("StandardScales"));
        Stream.WriteInteger(QStringLiteral("Count"), StandardScaleCount(), 0);
        for (int i = 0; i < StandardScaleCount(); ++i) {
            Stream.WriteDoubleDef(QStringLiteral("Scale_%1").arg(i), standardScales_[size_t(i)]->Scale, 1.0);
            Stream.WriteInteger(QStringLiteral("KeyIndex_%1").arg(i), standardScales_[size_t(i)]->KeyIndex, 0);
        }
        Stream.CloseDirectory();
    }
    if (depository_) {
        Stream.CreateDirectory(QStringLiteral("Depository"));
        depository_->SaveToStream(Stream);
        Stream.CloseDirectory();
    }
}

namespace {
// A count read from a file, limited to what the directory can hold: every entry needs an item.
int32_t checkedCount(TPropertyStream& Stream, const QString& Name)
{
    const int32_t count = Stream.ReadInteger(Name, 0);
    // A damaged file may claim any number. In a directory with 5 items a count of 1000000 becomes
    // 5 and a count of -3 becomes 0. The inner max keeps the upper limit from falling below the
    // lower one, which std::clamp does not allow.
    return std::clamp(count, 0, std::max(0, Stream.ItemCount()));
}
} // namespace

void TComposition::ReadProperties(TPropertyStream& Stream)
{
    const QString none;
    // The texts are emptied directly, so that a stored empty text equals the field and its setter
    // has nothing to do.
    caption_.clear();
    author_.clear();
    company_.clear();
    description_.clear();
    SetCaption(Stream.ReadString(QStringLiteral("Caption"), none));
    SetAuthor(Stream.ReadString(QStringLiteral("Author"), none));
    SetCompany(Stream.ReadString(QStringLiteral("Company"), none));
    SetDescription(Stream.ReadString(QStringLiteral("Description"), none));
    SetBackColor(static_cast<TColor>(Stream.ReadInteger(QStringLiteral("BackColor"), 0xFFFFFF)));
    {
        TBitmap picture;
        if (Stream.ItemExists(QStringLiteral("Preview")) && Stream.ReadPicture(QStringLiteral("Preview"), &picture))
            preview_ = picture.Image();
        else
            preview_ = QImage();
    }
    SetShowScrollBars(Stream.ReadBoolean(QStringLiteral("ShowScrollBars"), true));
    SetSourceUnit(static_cast<uint8_t>(Stream.ReadInteger(QStringLiteral("SourceUnit"), 0)));
    SetDistanceUnit(static_cast<uint8_t>(Stream.ReadInteger(QStringLiteral("DistanceUnit"), 0)));
    SetSquareUnit(static_cast<uint8_t>(Stream.ReadInteger(QStringLiteral("SquareUnit"), 0)));
    SetSystemAxes(static_cast<TSystemAxes>(Stream.ReadInteger(QStringLiteral("SystemAxes"), 0)));
    const double rotation = Stream.ReadDouble(QStringLiteral("SystemAxesRotation"), 0);
    // SetSystemAxesRotation throws on such a value; taking 0 instead lets a file with a damaged
    // angle still load.
    SetSystemAxesRotation(std::isfinite(rotation) ? rotation : 0);
    MinScale = Stream.ReadDouble(QStringLiteral("MinScale"), 1e-33);
    MaxScale = Stream.ReadDouble(QStringLiteral("MaxScale"), 1e+33);

    bookmarks_->ClearLoaded();
    if (Stream.OpenDirectory(QStringLiteral("Bookmarks"))) {
        const int32_t count = checkedCount(Stream, QStringLiteral("Count"));
        for (int32_t i = 0; i < count; ++i) {
            // A missing entry is skipped before AppendLoaded is called, so a gap in the numbering
            // leaves no blank bookmark and the later entries are still read.
            if (!Stream.OpenDirectory(QStringLiteral("Bookmark_%1").arg(i)))
                continue;
            TContainerBookmark* b = bookmarks_->AppendLoaded();
            Stream.ReadFlatPoint(QStringLiteral("FlatCenter"), b->FlatCenter);
            b->FlatDeviceScale = Stream.ReadDouble(QStringLiteral("FlatDeviceScale"), 1.0);
            b->Description = Stream.ReadString(QStringLiteral("Description"), none);
            b->Id = Stream.ReadInteger(QStringLiteral("Id"), 0);
            Stream.CloseDirectory();
        }
        Stream.CloseDirectory();
    }
    // Also removes the scale the constructor added. WriteProperties writes no directory for an
    // empty list, so a document saved without scales comes back without any.
    standardScales_.clear();
    if (Stream.OpenDirectory(QStringLiteral("StandardScales"))) {
        const int32_t count = checkedCount(Stream, QStringLiteral("Count"));
        for (int32_t i = 0; i < count; ++i)
            AddStandardScale(Stream.ReadInteger(QStringLiteral("KeyIndex_%1").arg(i), 0),
                             Stream.ReadDouble(QStringLiteral("Scale_%1").arg(i), 1.0));
        Stream.CloseDirectory();
    }
    if (Stream.OpenDirectory(QStringLiteral("Depository"))) {
        GetDepository().LoadFromStream(Stream);
        Stream.CloseDirectory();
    }
}

void TComposition::WriteContent(TPropertyStream& Stream)
{
    WriteProperties(Stream);
    if (!extenders_.empty()) {
        Stream.CreateDirectory(QStringLiteral("Extenders"));
        for (auto& [name, extender] : extenders_) {
            // Each extender writes inside a directory of its own name, so two extenders may use
            // the same entry names without clashing.
            Stream.CreateDirectory(name);
            extender->WriteTo(Stream);
            Stream.CloseDirectory();
        }
        Stream.CloseDirectory();
    }
    if (OnSave) {
        Stream.CreateDirectory(QStringLiteral("CustomData"));
        OnSave(this, Stream);
        Stream.CloseDirectory();
    }
}

void TComposition::ReadContent(TPropertyStream& Stream)
{
    ReadProperties(Stream);
    // Every extender is reset first, since the stream may hold nothing for some of them and those
    // would otherwise keep the previous document's data.
    for (auto& [name, extender] : extenders_)
        extender->Reset(Stream);
    if (Stream.OpenDirectory(QStringLiteral("Extenders"))) {
        // The loop goes over the extenders this composition has, not over the stored directories,
        // so data of an extender that is not present is passed over.
        for (auto& [name, extender] : extenders_) {
            if (Stream.OpenDirectory(name)) {
                extender->ReadFrom(Stream);
                Stream.CloseDirectory();
            }
        }
        Stream.CloseDirectory();
    }
    // The handler is tested first, so without one the directory is not opened and needs no
    // closing.
    if (OnLoad && Stream.OpenDirectory(QStringLiteral("CustomData"))) {
        OnLoad(this, Stream);
        Stream.CloseDirectory();
    }
}

void TComposition::LoadContent(TPropertyStream& Stream)
{
    // Reading runs through the undoable setters; the loaded document starts with a clean slate.
    TUndoList* list = GetUndoList();
    const bool wasEnabled = list && list->Enabled();
    if (list)
        list->SetEnabled(false);
    loading_ = true;
    {
        // Undoes the loading state on every way out, so an exception from a damaged file does not
        // leave the undo list switched off.
        const auto endLoading = qScopeGuard([&] {
            loading_ = false;
            if (list)
                list->SetEnabled(wasEnabled);
        });
        ReadContent(Stream);
    }
    // Reached only when reading succeeded. The old steps refer to the previous content and must
    // not be played on the new one.
    if (list)
        TUndoList::Clear(list);
    // The setters used while reading report changes and so mark the document modified; this takes
    // that back.
    SetModified(false);
}

void TComposition::LoadFromFile(const QString& Name)
{
    if (isXMLName(Name, SXMLExtension)) {
        std::unique_ptr<TPropertyStream> ps = OpenPropertyStreamFile(Name, FileMode::fmOpenRead, streamType_);
        // Leaves the stream inside the "Content" directory, which is where LoadContent has to
        // start reading.
        if (!openExportedContent(*ps))
            throw ECompositionError(SNoContent);
        LoadContent(*ps);
    } else {
        TStorageDepot depot;
        bool created = false;
        depot.Open(Name, true, created, false);
        std::unique_ptr<TPropertyStream> ps;
        if (!TDepotDir::OpenPropertyStream(*depot.GetRoot(), QStringLiteral("Content"), ps, false) || !ps)
            throw ECompositionError(SNoContent);
        LoadContent(*ps);
        // The stream lies inside the depot, so it is let go before the depot is closed.
        ps.reset();
        depot.Close();
    }
    // The name changes only after the content was loaded: a failed load throws earlier and the
    // document keeps its old name.
    if (fileName_ != Name) {
        fileName_ = Name;
        Changed(CompositionChange::FileName);
    }
    // The change notice just above can run other code, so the clean state is set once more after
    // it.
    SetModified(false);
}

void TComposition::SetFileName(const QString& Name)
{
    if (fileName_ != Name) {
        fileName_ = Name;
        Changed(CompositionChange::FileName);
    }
}

void TComposition::SaveAs(const QString& Name)
{
    // Throws when the save fails, and the lines below are then skipped: the document keeps its old
    // name. SaveToFile on its own never changes the stored name, so it can also write a copy
    // elsewhere.
    SaveToFile(Name);
    if (Name != fileName_) {
        fileName_ = Name;
        Changed(CompositionChange::FileName);
    }
    SetModified(false);
    RefreshCompositionFileStamp(*this);
}

void TComposition::writeToDepotDir(TDepotDir& Dir)
{
    {
        std::unique_ptr<TPropertyStream> info = WriteOwnDocumentInfo(Dir, streamType_, QStringLiteral("Document"),
                                                                     company_, author_, description_, caption_);
        info->Close();
    }
    // This picture is stored beside the content. WriteContent draws another for the "Preview"
    // property through UpdatePreview, so the content is drawn twice for one save.
    const QImage preview = MakePreview();
    if (!preview.isNull())
        TDepotDir::WriteDocumentPreview(Dir, preview);
    std::unique_ptr<TPropertyStream> content = TDepotDir::CreatePropertyStream(Dir, QStringLiteral("Content"));
    WriteContent(*content);
    content->Close();
}

void TComposition::WriteToDepotDir(TDepotDir& Dir) { writeToDepotDir(Dir); }

namespace {
// BeforeSave marks the document clean before anything is written: a write that fails must leave
// it marked modified, or its changes would be dropped without a question.
template <class Write>
void keepModifiedOnFailure(TComposition& Composition, Write&& Body)
{
    // Read before the body runs, because BeforeSave inside it clears the flag and afterwards the
    // earlier state would be lost.
    const bool wasModified = Composition.Modified();
    const auto keep = OnScopeFailure([&] {
        if (wasModified)
            Composition.SetModified(true);
    });
    Body();
}
} // namespace

void TComposition::SaveToFile(const QString& Name)
{
    keepModifiedOnFailure(*this, [&] { saveToFile(Name); });
}

void TComposition::saveToFile(const QString& Name)
{
    BeforeSave();
    saveFolder_ = QFileInfo(Name).absolutePath();
    // Empties the save folder on every way out, so that it is set only while a save to a file is
    // running.
    struct TClearFolder {
        QString& folder;
        ~TClearFolder() { folder.clear(); }
    } clearFolder{saveFolder_};
    // The whole document is first built in memory. If drawing or writing it fails, the target file
    // and its backup have not been touched yet.
    std::unique_ptr<TStorageDepot> depot = CreateMemoryDepot();
    writeToDepotDir(*depot->GetRoot());
    depot->Commit();
    // The save is begun before the backup is touched: a file held by another program, or one
    // the user may not write, is refused with its backup as it was.
    if (isXMLName(Name, SXMLExtension)) {
        std::unique_ptr<TPropertyStream> ps =
            OpenPropertyStreamFile(Name, FileMode::fmCreate, streamType_, TPropertyStreamXML::ClassInfo());
        keepBackup(Name);
        depot->ExportToPropertyStream(*ps);
        ps->Close();
    } else {
        // The bytes are fetched while the depot is still open; it is closed only afterwards.
        const QByteArray bytes = depot->MemoryBytes();
        depot->Close();
        TSaveFileStream file(Name);
        keepBackup(Name);
        file.WriteBuffer(bytes.constData(), bytes.size());
        file.Commit();
    }
}

void TComposition::SaveToStream(TStream& Stream)
{
    keepModifiedOnFailure(*this, [&] {
        BeforeSave();
        // There is no target file here, hence no folder. The stream gets the content alone,
        // without the depot, the document information or a backup.
        saveFolder_.clear();
        std::unique_ptr<TPropertyStream> ps = OpenPropertyStreamOnStream(Stream, QString());
        WriteContent(*ps);
        ps->Close();
    });
}

// ---------------------------------------------------------------------------------------------
// Drawing

void TComposition::DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                             uint32_t TimeOverTick, std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished)
{
    // Set before the guard, so that a nested call refused below still reports itself finished;
    // otherwise a caller that repeats the drawing phase until it is finished would never stop.
    UpdateFinished = true;
    TDrawingGuard guard(this);
    if (!guard.entered)
        return;
    if (Phase == dpStarting)
        DoBeforeContentDraw(Canvas, Transformator);
    else if (Phase == dpFinishing)
        DoAfterContentDraw(Canvas, Transformator);
    // Called in every phase. The handler can keep its state in UpdateData between calls and clear
    // UpdateFinished to ask for another drawing call.
    if (OnUpdateContent)
        OnUpdateContent(this, Canvas, Transformator, Phase, TimeOverTick, UpdateData, UpdateFinished);
}

void TComposition::DrawAtOnce(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool Supersample,
                              uint8_t Factor)
{
    if (Supersample) {
        DrawSupersampledAtOnce(Canvas, Factor, Transformator);
        return;
    }
    std::unique_ptr<TObject> state;
    bool finished = true;
    DrawPhase(&Canvas, &Transformator, dpStarting, NoDeadline, state, finished);
    // The drawing phase runs at least once, whatever the starting phase answered, and DrawPhase
    // sets the flag afresh at each call. The same state object goes through all the phases.
    do
        DrawPhase(&Canvas, &Transformator, dpDrawing, NoDeadline, state, finished);
    while (!finished);
    DrawPhase(&Canvas, &Transformator, dpFinishing, NoDeadline, state, finished);
}

void TComposition::DrawWithView(TCanvas& Canvas, const TRect& Rect, const TFlatPoint& Origin, double Scale,
                                double SizeFactor, double Rotation, bool Supersample, uint8_t Factor)
{
    TCompositionViewTransformator t(Rect, Origin, Scale, SizeFactor, Rotation);
    DrawAtOnce(Canvas, t, Supersample, Factor);
}

void TComposition::DrawSupersampledAtOnce(TCanvas& Canvas, uint8_t Factor, TCoordinateTransformator& Transformator)
{
    // A start index beyond the last tile is cut down to the last one, so this asks for all tiles.
    // With no deadline one call draws them all.
    int tile = std::numeric_limits<int>::max();
    bool done = true;
    DrawCompositionSupersampled(*this, Canvas, Transformator, NoDeadline, Factor, tile, done, false, nullptr);
}

// Both images need 32-bit pixels, Factor must be above zero, and Large must be at least Factor
// times the size of Small in each direction.
void AverageBlocks(const QImage& Large, QImage& Small, int Factor)
{
    const int n = Factor * Factor;
    for (int y = 0; y < Small.height(); ++y) {
        auto* out = reinterpret_cast<uint32_t*>(Small.scanLine(y));
        for (int x = 0; x < Small.width(); ++x) {
            uint32_t b = 0, g = 0, r = 0;
            for (int j = 0; j < Factor; ++j) {
                const auto* in = reinterpret_cast<const uint32_t*>(Large.constScanLine(y * Factor + j)) + x * Factor;
                for (int i = 0; i < Factor; ++i) {
                    b += in[i] & 0xFF;
                    g += (in[i] >> 8) & 0xFF;
                    r += (in[i] >> 16) & 0xFF;
                }
            }
            // The division drops the remainder: with factor 2, blue values of 10, 20, 30 and 41
            // add up to 101 and give 25. The top byte is set to full, so the result is opaque
            // whatever the source held.
            out[x] = 0xFF000000u | ((r / n) << 16) | ((g / n) << 8) | (b / n);
        }
    }
}

namespace {
// TColor keeps red in the lowest byte and blue in the third, so 0x0000FF is red and 0xFF0000 is
// blue.
QColor qColorOf(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
} // namespace

void DrawCompositionSupersampled(TComposition& Composition, TCanvas& Canvas, TCoordinateTransformator& Transformator,
                                 uint32_t TimeOverTick, uint8_t Factor, int& TileIndex, bool& Done, bool ShowProgress,
                                 ICompositionView* View)
{
    // The early returns below also leave this true, so a caller that repeats the call until it is
    // done stops when there is nothing to draw.
    Done = true;
    if (FlatRectIsEmpty(Composition.GetFullExtent()) || TileIndex < 0)
        return;
    if (Factor == 0)
        Factor = DefaultSupersampleFactor();
    int tile = 0;
    // The tile shrinks as the factor grows, so the large image stays at most 1024 pixels wide: 256
    // by 4, 128 by 8 and 64 by 16 all give 1024, and 256 by 2 gives 512. Any other factor draws
    // nothing.
    switch (Factor) {
    case 2:
    case 4: tile = 256; break;
    case 8: tile = 128; break;
    case 16: tile = 64; break;
    default: return;
    }
    const TRect paint = Transformator.GetPaintRect();
    const int width = paint.Right - paint.Left, height = paint.Bottom - paint.Top;
    if (width <= 0 || height <= 0)
        return;
    // Rounded up, so a partly covered edge gets a tile too: a width of 600 with 256-pixel tiles
    // gives (600 + 255) / 256 = 3 columns.
    const int columns = (width + tile - 1) / tile, rows = (height + tile - 1) / tile;
    // Tiles are counted down to zero, and the caller passes the index back in to go on after a
    // stop. The product is taken in 64 bits so that it cannot overflow before the limit is
    // applied.
    TileIndex = std::min<int64_t>(TileIndex, int64_t(columns) * rows - 1);
    const int maxIndex = TileIndex;
    struct TProgressScope {
        bool on;
        ~TProgressScope()
        {
            if (on)
                EndProgress();
        }
    } progress{ShowProgress};
    if (ShowProgress)
        BeginProgress(maxIndex + 1, SSupersampleProgress.arg(Factor).arg(Factor), 150);
    QImage large(tile * Factor, tile * Factor, QImage::Format_RGB32);
    QImage small(tile, tile, QImage::Format_RGB32);
    const QColor back = qColorOf(Composition.BackColor());
    const TFlatPoint origin = Transformator.GetOrigin();
    const double scale = Transformator.GetScale();
    bool drawn = false;
    while (TileIndex >= 0) {
        if (ShowProgress)
            SetProgressPosition(maxIndex - TileIndex);
        // Turns the falling index into drawing from the top left. With 3 columns and 2 rows, index
        // 5 gives column 0 and row 0, and index 0 gives column 2 and row 1.
        const int column = columns - TileIndex % columns - 1;
        const int row = rows - TileIndex / columns - 1;
        // Flat Y grows upwards while rows go down, hence the minus. At scale 2 the second
        // 256-pixel column starts 128 flat units to the right of the origin.
        const TFlatPoint tileOrigin{origin.X + double(tile) * column / scale, origin.Y - double(tile) * row / scale};
        large.fill(back);
        if (View) {
            // Background and lower grid are drawn at their final size and then enlarged under the
            // content, so the averaging brings them back to about their normal look instead of
            // thinning the lines.
            small.fill(back);
            TCompositionViewTransformator t({0, 0, tile, tile}, tileOrigin, scale, Transformator.GetSizeFactor());
            auto c = TCanvas::OnDevice(&small);
            View->DrawBackground(*c, t);
            if (View->ShowsGrid())
                View->DrawGrid(*c, t, false);
            // Ends the drawing on the small image before the painter below reads it.
            c.reset();
            QPainter p(&large);
            p.drawImage(QRect(0, 0, large.width(), large.height()), small);
        }
        {
            auto c = TCanvas::OnDevice(&large);
            // Scale and size factor grow by the same Factor, so line widths and text keep their
            // proportion to the content after averaging. Supersampling is off here, or the call
            // would come back to this function.
            Composition.DrawWithView(*c, {0, 0, tile * Factor, tile * Factor}, tileOrigin, scale * Factor,
                                     Transformator.GetSizeFactor() * Factor, 0, false, 0);
        }
        AverageBlocks(large, small, Factor);
        --TileIndex;
        drawn = true;
        Canvas.StretchDraw(QRectF(paint.Left + column * tile, paint.Top + row * tile, tile, tile), small);
        if (View) {
            if (View->ShowsGrid()) {
                // The upper grid goes straight onto the target canvas, at the tile's place there,
                // and is not averaged.
                TCompositionViewTransformator t({paint.Left + column * tile, paint.Top + row * tile,
                                                 paint.Left + (column + 1) * tile, paint.Top + (row + 1) * tile},
                                                tileOrigin, scale, Transformator.GetSizeFactor());
                View->DrawGrid(Canvas, t, true);
            }
            View->Repaint();
        }
        // The time is looked at only after a tile was drawn, so every call gets at least one tile
        // further even when its deadline has passed. After the last tile the index is -1 and Done
        // stays true.
        if (TileIndex >= 0 && TimeOverTick != NoDeadline && CompositionTickCount() >= TimeOverTick) {
            Done = false;
            break;
        }
    }
    if (drawn && View)
        View->RefreshContent();
}

QImage TComposition::MakePreview()
{
    try {
        TFlatRect extent = EmptyFlatRect;
        // With a view the preview shows what the first view shows; without one it shows the full
        // extent.
        if (ICompositionView* v = GetFirstContainer())
            extent = v->GetViewFlatExtent();
        else
            extent = GetFullExtent();
        if (FlatRectIsEmpty(extent))
            return {};
        QImage bitmap(PreviewWidth, PreviewHeight, QImage::Format_ARGB32_Premultiplied);
        bitmap.fill(qColorOf(backColor_));
        const double w = extent.Right - extent.Left, h = extent.Top - extent.Bottom;
        double scale;
        TFlatPoint origin;
        // Compares the two proportions by cross-multiplying, so a zero width needs no division. A
        // tall extent is fitted by height and a wide one by width. Example with a square preview:
        // an extent 100 wide and 200 high shows 200 flat units across, so the origin lies 50 to
        // the left of the extent.
        if (h * PreviewWidth >= w * PreviewHeight) {
            if (h <= 0)
                return {};
            scale = PreviewHeight / h;
            // Centred along X: half the square's flat width to each side of the centre.
            origin = {(extent.Left + extent.Right) / 2 - PreviewWidth / scale / 2, extent.Top};
        } else {
            scale = PreviewWidth / w;
            // The origin is the top edge, so half the visible height is added to the centre. With
            // a square preview, an extent 200 wide that runs from 0 to 100 in Y gets the origin 50
            // + 100 = 150.
            origin = {extent.Left, (extent.Top + extent.Bottom) / 2 + PreviewHeight / scale / 2};
        }
        if (!std::isfinite(scale) || scale <= 0)
            return {};
        auto canvas = TCanvas::OnDevice(&bitmap);
        // The supersampled path tests the composition's full extent again. If that is empty while
        // a view supplied the extent used here, the picture keeps only its background colour.
        DrawWithView(*canvas, {0, 0, PreviewWidth, PreviewHeight}, origin, scale, 0.2, 0, true, 4);
        canvas.reset();
        return bitmap;
    } catch (...) {
        // A preview is optional: a document that cannot draw one is saved without it.
        return {};
    }
}

void TComposition::UpdatePreview() { preview_ = MakePreview(); }

void TComposition::Print(const QString& Title, IPrinterDevice* Printer)
{
    PrintExtent(Title, GetFullExtent(), 0, Printer);
}

namespace {
ICompositionPrinting*& compositionPrinting()
{
    static ICompositionPrinting* Services = nullptr;
    return Services;
}

IPrinterDevice& defaultPrinter()
{
    // Only a print call that names no printer gets here; one that passes its own printer works
    // without these services.
    if (!compositionPrinting())
        throw ECompositionError(SNoPrinter);
    return compositionPrinting()->DefaultPrinter();
}

double printSizeFactor(IPrinterDevice& P)
{
    const int dpi = P.PixelsPerInchX();
    return dpi > 0 ? double(dpi) / dpi : 10.0;
}

const QString SPrintProgress = QStringLiteral("Печать...");

// The progress of one print job, shown from its start (so that the abort dialog counts the time
// from there). The drawing has the first positions, shared equally by the pages; its length is
// not known beforehand, so within a page the position creeps towards the page's end without
// reaching it. The job's finishing (the printer writing its document out) has the rest. Every
// position repaints the windows and looks at Esc (when aborting is enabled).
class TPrintProgress {
public:
    TPrintProgress() { BeginProgress(Max, SPrintProgress, 0); }
    TPrintProgress(const TPrintProgress&) = delete;
    TPrintProgress& operator=(const TPrintProgress&) = delete;
    ~TPrintProgress() { EndProgress(); }
    // At least one page, since show divides by this number and StartPage uses it for its upper
    // limit.
    void SetPages(int Pages) { pages_ = std::max(Pages, 1); }
    void StartPage(int Page)
    {
        page_ = std::clamp(Page, 0, pages_ - 1);
        // The creeping starts afresh on each page; otherwise a later page would begin close to its
        // end.
        slices_ = 0;
        show(0);
    }
    void Slice()
    {
        ++slices_;
        // Rises quickly and then ever more slowly: 0.2 after one slice, 0.5 after four and 0.9
        // after 36, without arriving at 1.
        show(1 - 4.0 / (slices_ + 4));
    }
    // A position while the printer writes its document out, creeping towards the end.
    void Finishing()
    {
        // The first call shows 900, the second 900 + 100 * 0.2 = 920, and further calls come
        // closer to 1000.
        SetProgressPosition(DrawingMax + static_cast<int32_t>((Max - DrawingMax) * (1 - 4.0 / (finishing_ + 4))));
        ++finishing_;
    }

private:
    static constexpr int32_t Max = 1000, DrawingMax = 900;
    void show(double PageFraction)
    {
        // Each page has an equal share of the first 900 positions. With 3 pages, being halfway
        // through the second gives 900 * 1.5 / 3 = 450.
        SetProgressPosition(static_cast<int32_t>(DrawingMax * (page_ + PageFraction) / pages_));
    }
    int pages_ = 1;
    int page_ = 0;
    int slices_ = 0;
    int finishing_ = 0;
};

// Drawing for print in short slices, each followed by a position: the drawing phases stop at
// their deadline between layers and within a layer's figures, and a figure that draws long in
// parts (a large raster) takes a position between its parts once the slice is over.
void drawPrinted(TComposition& Composition, TCanvas& Canvas, TCoordinateTransformator& Transformator,
                 TPrintProgress& Progress)
{
    constexpr uint32_t SliceMs = 100;
    uint32_t sliceEnd = 0;
    const auto nextSlice = [&] { sliceEnd = CompositionTickCount() + SliceMs; };
    // Works until the function returns, so a figure drawn in many parts can show progress in any
    // phase. While the slice still has time the callback does nothing.
    const TProgressDrawingSteps withinFigures(Canvas, [&] {
        if (CompositionTickCount() < sliceEnd)
            return;
        Progress.Slice();
        nextSlice();
    });
    std::unique_ptr<TObject> state;
    bool finished = true;
    // The slice end has to be set before the first phase, because the callback above may already
    // compare with it there.
    nextSlice();
    Composition.DrawPhase(&Canvas, &Transformator, dpStarting, NoDeadline, state, finished);
    do {
        nextSlice();
        // The deadline goes in by value. When the callback starts a new slice in the middle of a
        // figure, this call still stops at the deadline it was given.
        Composition.DrawPhase(&Canvas, &Transformator, dpDrawing, sliceEnd, state, finished);
        Progress.Slice();
    } while (!finished);
    Composition.DrawPhase(&Canvas, &Transformator, dpFinishing, NoDeadline, state, finished);
}

// One print job: abandoned unless it ended, so a failure leaves no half document behind and
// still reaches the caller.
class TPrintJob {
public:
    explicit TPrintJob(IPrinterDevice& Printer) : printer_(Printer) {}
    TPrintJob(const TPrintJob&) = delete;
    TPrintJob& operator=(const TPrintJob&) = delete;
    ~TPrintJob()
    {
        if (ended_)
            return;
        // A destructor that lets an exception out ends the program, so a failing Abort has to be
        // caught here.
        try {
            printer_.Abort();
        } catch (...) {
            // The failure that brought us here is the one the caller is told.
        }
    }
    // Waiting keeps the user interface going while the printer writes its document out.
    void End(const std::function<void()>& Waiting)
    {
        printer_.EndDocWaiting(Waiting);
        // Set only once the printer has finished. If ending the document throws, the flag stays
        // false and the destructor abandons the job.
        ended_ = true;
    }

private:
    IPrinterDevice& printer_;
    bool ended_ = false;
};
} // namespace

ICompositionPrinting* SetCompositionPrinting(ICompositionPrinting* Services)
{
    // Services are not owned: whoever sets them keeps them alive and can use the answer to put the
    // previous ones back.
    return std::exchange(compositionPrinting(), Services);
}

void TComposition::PrintExtent(const QString& Title, const TFlatRect& Extent, double Rotation, IPrinterDevice* Printer)
{
    if (FlatRectIsEmpty(Extent))
        return;
    IPrinterDevice& printer = Printer ? *Printer : defaultPrinter();
    const double w = Extent.Right - Extent.Left, h = Extent.Top - Extent.Bottom;
    // Written as negated comparisons so that NaN sizes are refused as well.
    if (!(w > 0) || !(h > 0))
        return;
    TPrintProgress progress; // ends after the job, which ends or is abandoned first
    TPrintJob job(printer);
    printer.BeginDoc(Title);
    const int pw = printer.PageWidth(), ph = printer.PageHeight();
    TRect rect{0, 0, pw, ph};
    double scale;
    // Fits the extent into the page and keeps its proportions. On a page of 2000 by 3000, a square
    // extent of 100 units is limited by the width: the scale is 2000 / 100 = 20 and the rectangle
    // ends at 100 * 2000 / 100 = 2000 down.
    if (double(pw) / ph >= w / h) {
        rect.Right = DeviceRound(ph / h * w);
        scale = ph / h;
    } else {
        rect.Bottom = DeviceRound(h * pw / w);
        scale = pw / w;
    }
    TCanvas& canvas = printer.Canvas();
    // Keeps figures that reach beyond the extent out of the unused part of the page.
    canvas.SetClipRegion(QRegion(rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top));
    TCompositionViewTransformator t(rect, {Extent.Left, Extent.Top}, scale, printSizeFactor(printer), Rotation, true);
    progress.StartPage(0);
    drawPrinted(*this, canvas, t, progress);
    canvas.ClearClip();
    job.End([&progress] { progress.Finishing(); });
}

void TComposition::PrintAtScale(const QString& Title, const TFlatRect& Extent, double Scale, double Rotation,
                                IPrinterDevice* Printer)
{
    if (FlatRectIsEmpty(Extent) || !(Scale > 0) || !std::isfinite(Scale))
        return;
    IPrinterDevice& printer = Printer ? *Printer : defaultPrinter();
    TPrintProgress progress;
    TPrintJob job(printer);
    printer.BeginDoc(Title);
    const int pw = printer.PageWidth(), ph = printer.PageHeight();
    // The size of the whole print in printer pixels, over all pages together.
    const double W = std::round(Scale * (Extent.Right - Extent.Left));
    const double H = std::round(Scale * (Extent.Top - Extent.Bottom));
    // The upper limit keeps the column and row counts within an int for the conversions below. The
    // document has already begun, so throwing here makes the job's destructor abandon it.
    if (pw <= 0 || ph <= 0 || W > 1e9 || H > 1e9)
        throw ECompositionError(QStringLiteral("Недопустимый масштаб печати"));
    // Rounded up so that the rest gets a page of its own: 5000 pixels on pages 2000 wide need 3
    // columns.
    const int columns = static_cast<int>(std::ceil(W / pw)), rows = static_cast<int>(std::ceil(H / ph));
    const double sizeFactor = printSizeFactor(printer);
    // The product of two large counts may not fit an int, so it is taken as a double and cut off
    // at the largest int.
    progress.SetPages(static_cast<int>(std::min(double(columns) * rows, double(INT32_MAX))));
    bool first = true;
    // Pages come out column by column, from top to bottom within each. The page number given to
    // StartPage follows the same order, so swapping the loops means changing it too.
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            // A new page is asked for before every page but the first, which BeginDoc has opened;
            // asking after each page would leave an empty one at the end.
            if (!first)
                printer.NewPageWaiting([&progress] { progress.Slice(); });
            first = false;
            progress.StartPage(static_cast<int>(std::min(double(i) * rows + j, double(INT32_MAX))));
            TRect rect{0, 0, pw, ph};
            // The last column and row are cut to what is left: with 5000 pixels in total and pages
            // of 2000, the third column ends at 5000 - 4000 = 1000.
            if (double(pw) * (i + 1) > W)
                rect.Right = static_cast<int>(W - double(pw) * i);
            if (double(ph) * (j + 1) > H)
                rect.Bottom = static_cast<int>(H - double(ph) * j);
            TCanvas& canvas = printer.Canvas();
            canvas.SetClipRegion(QRegion(0, 0, rect.Right, rect.Bottom));
            // Each page starts where the one before it ended, measured in flat units: with pages
            // 2000 pixels wide and a scale of 10, the second column begins 200 units to the right
            // of the extent's left edge.
            TCompositionViewTransformator t(rect,
                                            {Extent.Left + double(pw) * i / Scale, Extent.Top - double(ph) * j / Scale},
                                            Scale, sizeFactor, Rotation, true);
            drawPrinted(*this, canvas, t, progress);
            canvas.ClearClip();
        }
    }
    job.End([&progress] { progress.Finishing(); });
}
