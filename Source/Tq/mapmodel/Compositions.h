// The map document: a composition holds its texts, units and axis orientation, scale limits,
// standard scales, view bookmarks, a named value store, extenders of other units and the list
// of map views that show it. It saves itself as a compound file ("DocumentInfo", a PNG
// "DocumentPreview" and a "Content" property stream) or as an XML property-stream file, and
// reads itself back from either. It draws in timed phases, at once, supersampled in tiles, as a
// preview, and prints. Every edit opens a named update with an undo step and reports change
// flags to the owner.
#pragma once
#include "CompositionServices.h"
#include "Coords.h"
#include "OleAuto.h"
#include "ScopeCleanup.h"
#include "Undos.h"

#include <QImage>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class TPropertyStream;
class TDepotDir;
class TDepository;
class TCanvas;
class IPrinterDevice;
class TComposition;

// Every refused or malformed operation of a composition, its layers and pages.
KELVO_DECLARE_EXCEPTION(ECompositionError, Exception)

namespace CompositionsTexts {
inline const QString SStreamType = QStringLiteral("KelvoSoft-Composition");
inline const QString SXMLExtension = QStringLiteral(".XML");
inline const QString SUntitled = QStringLiteral("Безымянный");
inline const QString SCaptionUndo = QStringLiteral("Изменение названия документа");
inline const QString SAuthorUndo = QStringLiteral("Изменение автора документа");
inline const QString SCompanyUndo = QStringLiteral("Изменение названия компании автора документа");
inline const QString SDescriptionUndo = QStringLiteral("Изменение описания документа");
inline const QString SBackColorUndo = QStringLiteral("Изменение цвета фона");
inline const QString SSourceUnitUndo = QStringLiteral("Изменение единиц задания координат");
inline const QString SDistanceUnitUndo = QStringLiteral("Изменение единиц измерения расстояний");
inline const QString SSquareUnitUndo = QStringLiteral("Изменение единиц измерения площадей");
inline const QString SSystemAxesUndo = QStringLiteral("Изменения ориентации осей координат");
inline const QString SAxesRotationUndo = QStringLiteral("Изменения поворота осей координат");
inline const QString SAddBookmarkUndo = QStringLiteral("Добавление закладки");
inline const QString SDeleteBookmarkUndo = QStringLiteral("Удаление закладки");
inline const QString SClearBookmarksUndo = QStringLiteral("Удаление всех закладок");
inline const QString SBookmarkDescription = QStringLiteral("Закладка %1");
inline const QString SSupersampleProgress = QStringLiteral("Улучшение изображения методом %1x%2...");
inline const QString SNoContent = QStringLiteral("Файл не содержит документа");
inline const QString SNoPrinter = QStringLiteral("Принтер не установлен");
} // namespace CompositionsTexts

// Change flags of compositions, pages and layers.
namespace CompositionChange {
constexpr int32_t Object = 1;
constexpr int32_t LayerVisibility = 2;
constexpr int32_t ActivePage = 4;
constexpr int32_t FileName = 32;
constexpr int32_t Layers = 64;
constexpr int32_t Modified = 128;
} // namespace CompositionChange

enum TDrawPhase : uint8_t { dpStarting, dpDrawing, dpFinishing };

// The deadline that means no limit.
inline constexpr uint32_t NoDeadline = 0xFFFFFFFFu;
// Milliseconds of a monotonic clock, wrapping like the platform's tick count.
uint32_t CompositionTickCount();
// The clock that paces time-sliced drawing (CompositionTickCount and the view refresher read it):
// milliseconds since the process first asked. Tests install their own; an empty one restores it.
int64_t DrawClockMs();
void SetDrawClock(std::function<int64_t()> NowMs);

// A composition's owner interface carries the same identifier as IObjectEvents: it is that
// interface.
using ICompositionObjectEvents = IObjectEvents;

// The update base of pages: pending flags pass through ProcessChanges.
class TCompositionUpdatableObject : public TUpdatableObject {
public:
    TUndoList* GetUndoList() override { return nullptr; }
    // An owned object's report counts as a change of this object.
    void ObjectChanged(TObject* Sender, int32_t Changes) override;

protected:
    virtual void ProcessChanges(int32_t& /*Flags*/) {}
    void DoChange(int32_t& Flags) override { ProcessChanges(Flags); }
};

// The same with an owner that receives the flags and supplies the undo list.
class TCompositionOwnedObject : public TCompositionUpdatableObject {
public:
    explicit TCompositionOwnedObject(ICompositionObjectEvents* Owner) : owner_(Owner) {}
    TUndoList* GetUndoList() override { return owner_ ? owner_->GetUndoList() : nullptr; }
    ICompositionObjectEvents* Owner() const { return owner_; }
    void SetOwner(ICompositionObjectEvents* Owner) { owner_ = Owner; }

protected:
    void DoChanged() override;

private:
    ICompositionObjectEvents* owner_;
};

// The component form: pending flags, owner interface, change step.
class TCompositionUpdatableComponent : public TCustomUpdatableComponent, public IObjectEvents {
public:
    explicit TCompositionUpdatableComponent(QObject* Parent = nullptr) : TCustomUpdatableComponent(Parent) {}
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    TUndoList* GetUndoList() override { return owner_ ? owner_->GetUndoList() : nullptr; }
    void Changed(int32_t Flags);
    void Changed(TObject* Sender, int32_t Flags) override { ObjectChanged(Sender, Flags); }
    virtual void ObjectChanged(TObject* /*Sender*/, int32_t /*Flags*/) { Changed(CompositionChange::Object); }
    ICompositionObjectEvents* Owner() const { return owner_; }
    void SetOwner(ICompositionObjectEvents* Owner) { owner_ = Owner; }
    int32_t PendingChanges() const { return pending_; }

protected:
    virtual void ProcessChanges(int32_t& /*Flags*/) {}
    void DoBeginUpdate() override { pending_ = 0; }
    void DoChanged() override;

private:
    ICompositionObjectEvents* owner_ = nullptr;
    int32_t pending_ = 0;
};

// Runs Body inside one named update of Object; the update ends also when Body raises.
template <class O, class F>
void RunUpdate(O& Object, const QString& Caption, F&& Body)
{
    if constexpr (std::is_base_of_v<TCustomUpdatableComponent, O>)
        Object.BeginUpdate(Caption);
    else
        Object.BeginUpdateText(Caption);
    const auto end = OnScopeExit([&Object] { Object.EndUpdate(); });
    Body();
}

// The step from model to flat that turns the composition's axes and rotation into the standard
// orientation.
class TCompositionTransformationStep : public TTransformationStep {
public:
    explicit TCompositionTransformationStep(TComposition* Composition) : composition_(Composition) {}
    void Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
    void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
    double ForwardAngle(const TDoublePoint& P, double Angle) override;
    double BackwardAngle(const TDoublePoint& P, double Angle) override;
    bool IsMirrored() const override;
    void SetRotation(double Rotation);
    double Cos() const { return cos_; }
    double Sin() const { return sin_; }

private:
    TComposition* composition_;
    double cos_ = 1;
    double sin_ = 0;
};

// A paint transformator over a rectangle with a rotation about its top-left flat point, and a
// mark for output devices (printers, exports).
class TCompositionViewTransformator : public TCustomPaintTransformator {
public:
    TCompositionViewTransformator(const TRect& PaintRect, const TFlatPoint& Origin, double Scale, double SizeFactor,
                                  double Rotation = 0, bool Output = false);
    ~TCompositionViewTransformator() override;
    void GetSteps(TTransformationSteps& List) override;
    double Rotation() const { return rotation_; }
    bool Output = false;

private:
    double rotation_;
    std::unique_ptr<TTransformationStep> rotationStep_;
};

class TStandardScale {
public:
    double Scale = 1.0;
    int32_t KeyIndex = 0;
    // Ctrl+1 .. Ctrl+9, Ctrl+0 for key indexes 1 to 10; empty otherwise.
    QString ShortCutText() const;
    // The scale's text, and " (" + the shortcut + ")" when it has one.
    QString GetText() const;
    TTwinAnchor AutoObject; // the live automation twin, not counted
};

class TContainerBookmarks;

class TContainerBookmark : public TOwnedObject {
public:
    explicit TContainerBookmark(IObjectEvents* Owner) : TOwnedObject(Owner) {}
    TFlatPoint FlatCenter{0, 0};
    double FlatDeviceScale = 1.0;
    QString Description;
    int32_t Id = 0;
    TTwinAnchor AutoObject; // the live automation twin, not counted
};

class TContainerBookmarks : public TOwnedObject {
public:
    explicit TContainerBookmarks(TComposition* Composition);
    ~TContainerBookmarks() override;
    // Creates and appends a bookmark; from a view it takes its centre and scale.
    TContainerBookmark* Add(ICompositionView* View);
    void Delete(int Index);
    void Clear();
    void GoTo(ICompositionView* View, int Index);
    int Count() const { return static_cast<int>(items_.size()); }
    TContainerBookmark* Items(int Index) const;
    // Appends and empties without undo (reading).
    TContainerBookmark* AppendLoaded();
    void ClearLoaded() { items_.clear(); }

private:
    void insertAt(int Index, TContainerBookmark* Bookmark);
    // Records an undo step that deletes the bookmark again, wherever it stands by then.
    void recordRemoval(TContainerBookmark* Bookmark);
    void restoreList(std::vector<std::unique_ptr<TContainerBookmark>> List);
    std::vector<std::unique_ptr<TContainerBookmark>> items_;
};

// An object of another unit that travels with a composition.
class TCompositionExtender {
public:
    virtual ~TCompositionExtender() = default;
    virtual QString GetName() const = 0;
    virtual void WriteTo(TPropertyStream& Stream) = 0;
    virtual void ReadFrom(TPropertyStream& Stream) = 0;
    // Before a read.
    virtual void Reset(TPropertyStream& Stream) = 0;
};
using TCompositionExtenderFactory = std::function<std::unique_ptr<TCompositionExtender>(TComposition&)>;
// AppliesTo decides whether a composition is of the registered class.
void RegisterCompositionExtender(std::function<bool(const TComposition&)> AppliesTo,
                                 TCompositionExtenderFactory Factory);
void ClearCompositionExtenders();

using TCompositionUpdateContentEvent = std::function<void(TComposition*, TCanvas*, TCoordinateTransformator*,
                                                          TDrawPhase, uint32_t, std::unique_ptr<TObject>&, bool&)>;
using TCompositionDrawEvent = std::function<void(TComposition*, TCanvas*, TCoordinateTransformator*)>;
using TGetFullExtentEvent = std::function<void(TComposition*, TFlatRect&)>;
using TCompositionStreamEvent = std::function<void(TComposition*, TPropertyStream&)>;

// The objects inside a drawing call: re-entrant drawing of one of them is refused.
bool EnterDrawing(const void* Object);
void LeaveDrawing(const void* Object);

class TComposition : public TCompositionUpdatableComponent, public IDocumentFileClient {
public:
    explicit TComposition(QObject* AOwner = nullptr);
    ~TComposition() override;

    // --- Undo -------------------------------------------------------------------------
    // The owner's undo list, else the composition's own.
    TUndoList* GetUndoList() override;
    TUndoList* UndoListOwned() const { return undoListOwned_.get(); }
    void SetUndoListOwned(std::unique_ptr<TUndoList> List);

    // --- Properties -------------------------------------------------------------------
    const QString& StreamType() const { return streamType_; }
    const QString& Caption() const { return caption_; }
    const QString& Description() const { return description_; }
    const QString& Author() const { return author_; }
    const QString& Company() const { return company_; }
    void SetCaption(const QString& Value);
    void SetDescription(const QString& Value);
    void SetAuthor(const QString& Value);
    void SetCompany(const QString& Value);
    TColor BackColor() const { return backColor_; }
    void SetBackColor(TColor Value);
    bool ShowScrollBars() const { return showScrollBars_; }
    void SetShowScrollBars(bool Value);
    uint8_t SourceUnit() const { return sourceUnit_; }
    uint8_t DistanceUnit() const { return distanceUnit_; }
    uint8_t SquareUnit() const { return squareUnit_; }
    void SetSourceUnit(uint8_t Value);
    void SetDistanceUnit(uint8_t Value);
    void SetSquareUnit(uint8_t Value);
    TSystemAxes SystemAxes() const { return systemAxes_; }
    void SetSystemAxes(TSystemAxes Value);
    double SystemAxesRotation() const { return systemAxesRotation_; }
    void SetSystemAxesRotation(double Value);
    TCompositionTransformationStep& AxesStep() { return *axesStep_; }
    double MinScale = 1e-33;
    double MaxScale = 1e+33;
    const QImage& Preview() const { return preview_; }
    const QString& FileName() const { return fileName_; }
    // Binds the document to a file name without writing it (a new document of a file).
    void SetFileName(const QString& Name);
    const QString& SaveFolder() const { return saveFolder_; }
    QString GetDisplayCaption() const;

    bool Modified() const { return modified_; }
    void SetModified(bool Value) override;
    bool GetModified() const override { return modified_; }

    // --- Standard scales, bookmarks, store, extenders ----------------------------------
    int StandardScaleCount() const { return static_cast<int>(standardScales_.size()); }
    TStandardScale* StandardScale(int Index) const;
    TStandardScale* AddStandardScale(int32_t KeyIndex, double Scale);
    void DeleteStandardScale(int Index);
    TContainerBookmarks& Bookmarks() { return *bookmarks_; }
    TDepository& GetDepository();
    bool HasDepository() const { return depository_ != nullptr; }
    TCompositionExtender* Extender(const QString& Name) const;

    // --- Views ---------------------------------------------------------------------------
    void AttachContainer(ICompositionView* View);
    void DetachContainer(ICompositionView* View);
    int GetContainerCount() const { return static_cast<int>(containers_.size()); }
    ICompositionView* GetContainer(int Index) const;
    ICompositionView* GetFirstContainer() const { return containers_.empty() ? nullptr : containers_.front(); }
    // What redraws: the views draw the composition again after RefreshViews, and edits made
    // through a vector view (its drags, deletions, FigureChanged) call it themselves. Changes
    // made to the model in code (a layer's visibility or projection, figures added, Undo and
    // Redo) leave the views as they were until the caller runs RefreshViews.
    void RefreshViews();
    // Repaints the views from what they have drawn, without drawing the composition again.
    void InvalidateViews();
    // The view drawing the composition now (set by the view).
    ICompositionView* DrawingView = nullptr;

    // --- Virtual operations ---------------------------------------------------------------
    // Appends the steps from model to flat for Layer.
    virtual void GetTransformationSteps(TCompositionLayer* Layer, TTransformationSteps& List);
    virtual void DoBeforeContentDraw(TCanvas* Canvas, TCoordinateTransformator* Transformator);
    virtual void DoAfterContentDraw(TCanvas* Canvas, TCoordinateTransformator* Transformator);
    virtual void ModifiedChanged() {}
    virtual void ReadContent(TPropertyStream& Stream);
    virtual void DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                           uint32_t TimeOverTick, std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished);
    virtual TFlatRect GetFullExtent();
    virtual void BeforeSave() {}
    virtual void WriteProperties(TPropertyStream& Stream);
    virtual void ReadProperties(TPropertyStream& Stream);
    void WriteContent(TPropertyStream& Stream);

    // --- Files ---------------------------------------------------------------------------
    void Save() override { SaveAs(fileName_); }
    void SaveAs(const QString& Name) override;
    // Writes the document; an existing file is kept as Name + "~" and stays whole until the new
    // content is complete.
    void SaveToFile(const QString& Name);
    void SaveToStream(TStream& Stream);
    // Writes "DocumentInfo", "DocumentPreview" and "Content" into a depot directory.
    void WriteToDepotDir(TDepotDir& Dir);
    // Reads a document file of either form; the composition is then unmodified with an empty
    // undo history, and Name becomes its file name.
    void LoadFromFile(const QString& Name);
    // Reads a "Content" property stream; history and Modified are cleared too.
    void LoadContent(TPropertyStream& Stream);
    int GetImageIndex() const override { return 45; }
    QString GetFileName() const override { return fileName_; }
    void AfterReload() override {}
    bool Loading() const { return loading_; }

    // --- Drawing, preview and printing -------------------------------------------------
    void DrawAtOnce(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool Supersample, uint8_t Factor);
    void DrawWithView(TCanvas& Canvas, const TRect& Rect, const TFlatPoint& Origin, double Scale, double SizeFactor,
                      double Rotation, bool Supersample, uint8_t Factor);
    void DrawSupersampledAtOnce(TCanvas& Canvas, uint8_t Factor, TCoordinateTransformator& Transformator);
    // A new preview, or a null image when there is nothing to show or drawing fails.
    QImage MakePreview();
    void UpdatePreview();
    // Printing on Printer (the process's printer when null). A job that cannot start, a page
    // device that fails and a scale that gives no page raise; the job is abandoned then.
    void Print(const QString& Title, IPrinterDevice* Printer = nullptr);
    void PrintExtent(const QString& Title, const TFlatRect& Extent, double Rotation, IPrinterDevice* Printer = nullptr);
    void PrintAtScale(const QString& Title, const TFlatRect& Extent, double Scale, double Rotation,
                      IPrinterDevice* Printer = nullptr);

    // --- Events --------------------------------------------------------------------------
    std::function<void(TComposition*)> OnModified;
    TCompositionUpdateContentEvent OnUpdateContent;
    TCompositionDrawEvent OnBeforeContentDraw;
    TCompositionDrawEvent OnAfterContentDraw;
    TGetFullExtentEvent OnGetFullExtent;
    TCompositionStreamEvent OnSave;
    TCompositionStreamEvent OnLoad;
    TTwinAnchor AutoObject; // the live automation twin, not counted

protected:
    void ProcessChanges(int32_t& Flags) override;
    void setLoading(bool Value) { loading_ = Value; }

private:
    template <class T, class Add>
    void setUndoable(T& Field, const T& Value, const QString& Caption, Add&& Record);
    void writeToDepotDir(TDepotDir& Dir);
    void saveToFile(const QString& Name);

    bool modified_ = false;
    std::unique_ptr<TUndoList> undoListOwned_;
    QString streamType_ = CompositionsTexts::SStreamType;
    QString caption_, description_, author_, company_;
    TColor backColor_ = 0xFFFFFF;
    bool showScrollBars_ = true;
    QImage preview_;
    QString fileName_;
    TSystemAxes systemAxes_ = saXright_Yup;
    double systemAxesRotation_ = 0;
    std::unique_ptr<TCompositionTransformationStep> axesStep_;
    uint8_t sourceUnit_ = 0, distanceUnit_ = 0, squareUnit_ = 0;
    std::vector<ICompositionView*> containers_;
    std::vector<std::unique_ptr<TStandardScale>> standardScales_;
    std::unique_ptr<TContainerBookmarks> bookmarks_;
    std::map<QString, std::unique_ptr<TCompositionExtender>> extenders_;
    std::unique_ptr<TDepository> depository_;
    QString saveFolder_;
    bool loading_ = false;
};

// The process's compositions.
const std::vector<TComposition*>& CompositionList();

// The default supersampling factor of the map views, and the preview size.
uint8_t DefaultSupersampleFactor();
void SetDefaultSupersampleFactor(uint8_t Factor);
inline constexpr int PreviewWidth = 256;
inline constexpr int PreviewHeight = 256;

// The tiled supersampled drawing; TileIndex counts the tiles still to draw down to -1.
void DrawCompositionSupersampled(TComposition& Composition, TCanvas& Canvas, TCoordinateTransformator& Transformator,
                                 uint32_t TimeOverTick, uint8_t Factor, int& TileIndex, bool& Done, bool ShowProgress,
                                 ICompositionView* View);

// Averages Factor x Factor blocks of Large (32-bit) into Small (the blue, green and red channels
// separately, rounded down); Small's size sets the blocks counted.
void AverageBlocks(const QImage& Large, QImage& Small, int Factor);
