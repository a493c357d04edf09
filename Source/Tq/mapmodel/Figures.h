// The base of every map figure: selection, visibility and protection flags, change reports to an
// owner through IFigureEvents, undo-guarded updates, editing handles and the binary block that
// every figure writes first. Drawing is not here: the map view draws figures and their marks.
#pragma once
#include "GeomDefs.h"
#include "OleAuto.h"
#include "Packs.h"
#include "ScopeCleanup.h"
#include "ShapeServices.h"
#include "Undos.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <vector>

class TStream;
class TMemoryStream;
class TSnapCollector;
class TCanvas;
class TCoordinateTransformator;
class ICoordinateTransformer;

// Every refused or malformed operation of the map model's figures.
KELVO_DECLARE_EXCEPTION(EFigureError, Exception)

namespace FiguresTexts {
inline const QString SProtected = QStringLiteral("Фигура защищена от изменений");
inline const QString SSetUnchangeable = QStringLiteral("Набор фигур не может быть изменён");
inline const QString SOtherType = QStringLiteral("Нельзя скопировать параметры из фигуры другого типа");
inline const QString SRestoreState = QStringLiteral("Вызов RestoreState невозможно выполнить");
inline const QString SAssignCaption = QStringLiteral("Копирование параметров фигуры");
inline const QString SCloneCaption = QStringLiteral("Создание копии фигуры");
inline const QString STypeName = QStringLiteral("Фигура");
inline const QString SObjectName = QStringLiteral("фигура");
} // namespace FiguresTexts

// Change flags reported to a figure's owner.
namespace FigureChange {
constexpr uint16_t Visibility = 1;
constexpr uint16_t Selection = 2;
constexpr uint16_t PointSelection = 4;
constexpr uint16_t Protection = 8;
constexpr uint16_t Coordinates = 0x80;
constexpr uint16_t Heights = 0x100;
constexpr uint16_t Measures = 0x200;
} // namespace FigureChange

// Handle kinds.
namespace AdjustKind {
constexpr uint8_t Vertex = 0;
constexpr uint8_t EndVertex = 2;
constexpr uint8_t Virtual = 4;
constexpr uint8_t Hidden = 5;
} // namespace AdjustKind

// Stages of a handle drag: 0 commit without feedback, 1 start, 2 drag, 3 finish, 4 cancel.
namespace AdjustStage {
constexpr int Commit = 0;
constexpr int Start = 1;
constexpr int Drag = 2;
constexpr int Finish = 3;
constexpr int Cancel = 4;
} // namespace AdjustStage

class TFigure;
class TFigureGui;
class TProperties;
class TProperty;
struct TMenuVerb;
namespace MapAuto {
class IFigure;
}

// Makes the twin of a figure, attached to it, and returns its interface.
using TFigureAutoClass = ComPtr<MapAuto::IFigure> (*)(TFigure& Figure);

// What a figure's owner offers.
class IFigureEvents : public IUnknown {
public:
    static constexpr TGUID IID{0x8D4951EA, 0xCF25, 0x4DE0, {0x8E, 0x51, 0x40, 0x15, 0x95, 0x9B, 0x69, 0xCA}};
    virtual TUndoList* GetUndoList() = 0;
    // The list that records Sender's edits: the owner's list unless the owner says otherwise.
    // An owner that is handed the figures made for it answers none for one it has not taken
    // yet: building a figure is no step of its own, and undoing its addition takes it whole.
    virtual TUndoList* GetUndoListOf(TFigure* /*Sender*/) { return GetUndoList(); }
    virtual void Changed(TFigure* Sender, uint16_t Flags) = 0;
    // The set of figures the figure belongs to; no owner of this system keeps one.
    virtual void* GetFigureSet() = 0;

protected:
    ~IFigureEvents() = default;
};

class TFigure : public TCustomUpdatableObject, public IFigureEvents {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD

    // Flag bits.
    static constexpr uint32_t BitSelected = 1u << 31;
    static constexpr uint32_t BitHidden = 1u << 30;
    static constexpr uint32_t BitProtected = 1u << 29;
    static constexpr uint32_t BitOwnsObject = 1u << 26;
    static constexpr uint32_t BitOwnsPointObjects = 1u << 25;
    static constexpr uint32_t BitOwnsPartObjects = 1u << 24;

    static constexpr int32_t BlockVersion = 1;

    explicit TFigure(IFigureEvents* Owner);
    ~TFigure() override;
    TFigure(const TFigure&) = delete;
    TFigure& operator=(const TFigure&) = delete;

    // IFigureEvents (a figure that owns other figures gathers their flags).
    TUndoList* GetUndoList() override;
    void Changed(TFigure* Sender, uint16_t Flags) override;
    void* GetFigureSet() override;

    // Adds the flags; outside an update they reach the owner at once.
    void Changed(uint16_t Flags);
    virtual void ResetCaches(uint16_t Flags);
    virtual QString GetTypeName() const { return FiguresTexts::STypeName; }
    virtual TModelRect GetModelExtent() = 0;
    // The class's virtual constructor.
    virtual std::unique_ptr<TFigure> NewInstance(IFigureEvents* Owner) const = 0;
    virtual void Assign(TFigure* Source);
    virtual std::unique_ptr<TFigure> Clone(bool WithUndo);
    virtual void SaveToStream(TStream& Stream) const;
    virtual void LoadFromStream(TStream& Stream);
    virtual void ConvertPoints(ICoordinateConvertor& /*Convertor*/) {}
    virtual double Distance(const TModelPoint& /*Point*/, double /*InsideValue*/) const { return NullValue; }
    virtual void GetSnapObjects(TSnapCollector& /*Collector*/, int /*Mode*/) const {}
    virtual int GetAdjustPointCount() const { return 0; }
    // HandleOffset: the model length at which the extension handles of open parts lie beyond
    // their end vertices (the caller derives it from its transformator).
    virtual TAdjustPoint GetAdjustPoint(int Index, double HandleOffset) const;
    TAdjustPointDynArray GetAdjustPoints(double HandleOffset) const;
    virtual int GetAdjustPointCursor(int /*Index*/) const { return 104; }
    virtual QString GetAdjustPointHint(int /*Index*/) const { return {}; }
    // The commit of a handle drag (stages 0 and 3).
    virtual void MoveAdjustPoint(int /*Index*/, const TModelPoint& /*OldPoint*/, int /*Stage*/,
                                 const TModelPoint& /*NewPoint*/)
    {}
    // A handle drag with its rubber-band feedback: for stages 1 to 4, with both a transformator
    // and a canvas, the feedback is drawn in inverting mode (drawing twice erases); then the
    // commit above.
    void MoveAdjustPoint(int Index, const TModelPoint& OldPoint, TCoordinateTransformator* Transformator,
                         TCanvas* Canvas, int Stage, const TModelPoint& NewPoint);
    // The inverted feedback of one stage; nothing for a handle the figure does not have.
    virtual void DrawAdjustFeedback(int /*Index*/, const TModelPoint& /*OldPoint*/,
                                    TCoordinateTransformator& /*Transformator*/, TCanvas& /*Canvas*/, int /*Stage*/,
                                    const TModelPoint& /*NewPoint*/) const
    {}
    // 1 when something was deleted, else 0.
    virtual int DeleteAdjustPoints(const TIntegerDynArray& /*Indices*/) { return 0; }
    virtual int GetEndPointCount() const { return 0; }
    virtual TModelPoint GetEndPoint(int /*Index*/) const { return {}; }
    // Without a figure set the caller's owning pointer is simply released by it.
    virtual void Delete() {}
    // Hooks after bits 24 and 25 change (the owning modes of attached-object lists).
    virtual void OwnsPartObjectsChanged() {}
    virtual void OwnsPointObjectsChanged() {}
    // The property page: filled only when Flag is 0; the rows the page edits come back through
    // ApplyProperty. Empty here; the shapes' companions do the work.
    virtual void FillProperties(void* /*Container*/, TProperties& /*Properties*/, int /*Flag*/) {}
    virtual void ApplyProperty(TProperty& /*Row*/) {}
    virtual void PropertyRowSelected(void* /*Container*/, TProperty& /*Row*/) {}
    // The twin class of the figure's class.
    virtual TFigureAutoClass GetAutoObjectClass() const;

    bool GetSelected() const { return flags_ & BitSelected; }
    void SetSelected(bool Value) { setBit(BitSelected, Value, FigureChange::Selection); }
    bool GetVisible() const { return !(flags_ & BitHidden); }
    void SetVisible(bool Value) { setBit(BitHidden, !Value, FigureChange::Visibility); }
    bool GetProtected() const { return flags_ & BitProtected; }
    void SetProtected(bool Value) { setBit(BitProtected, Value, FigureChange::Protection); }
    bool GetOwnsObject() const { return flags_ & BitOwnsObject; }
    bool GetOwnsPointObjects() const { return flags_ & BitOwnsPointObjects; }
    bool GetOwnsPartObjects() const { return flags_ & BitOwnsPartObjects; }
    // The owning modes change no geometry: no update, no change report; the hooks follow.
    void SetOwnsObject(bool Value) { setRawBit(BitOwnsObject, Value); }
    void SetOwnsPointObjects(bool Value)
    {
        if (setRawBit(BitOwnsPointObjects, Value))
            OwnsPointObjectsChanged();
    }
    void SetOwnsPartObjects(bool Value)
    {
        if (setRawBit(BitOwnsPartObjects, Value))
            OwnsPartObjectsChanged();
    }
    uint32_t Flags() const { return flags_; }

    bool IsCacheValid(int N) const { return flags_ & cacheBit(N); }
    void InvalidateCache(int N) { flags_ &= ~cacheBit(N); }
    void ValidateCache(int N) { flags_ |= cacheBit(N); }

    // Raises the protection message when the figure is protected.
    void CheckProtection() const;
    void TransformAffine(double A1, double A2, double A3, double B1, double B2, double B3);
    void Move(double DX, double DY) { TransformAffine(1, 0, DX, 0, 1, DY); }
    // The points through an outside transformer (the identity without one).
    void Transform(ICoordinateTransformer* Transformer);
    void SetAdjustPoint(int Index, const TModelPoint& Point);
    std::unique_ptr<TMemoryStream> SaveState() const;
    // Only a stream made by SaveState is accepted; it is consumed.
    void RestoreState(std::unique_ptr<TStream> Stream);

    IFigureEvents* Owner() const { return owner_; }
    uint16_t PendingChanges() const { return pendingChanges_; }
    int Index() const { return index_; }
    int32_t Tag = 0;
    // Set by an owner that is handed the figures made for it once it has taken this one (see
    // IFigureEvents::GetUndoListOf); never cleared, as its edits are steps from then on.
    bool TakenByOwner = false;
    // An object freed with the figure while bit 26 is set; nothing sets the bit in this system.
    TObject* OwnedObject = nullptr;
    // The one live twin (not counted); see GetAutoObject.
    TTwinAnchor AutoObject;

    // The twin's interface, made on first request from GetAutoObjectClass.
    ComPtr<MapAuto::IFigure> GetAutoObject();
    // The property-page companion, made on first request from the registered GUI class.
    TFigureGui& GetGui();

    // Runs Body inside one named update; the update is ended also when Body raises.
    template <class F>
    void Update(const QString& Caption, F&& Body)
    {
        BeginUpdate(&Caption);
        const auto end = OnScopeExit([this] { EndUpdate(); });
        Body();
    }

protected:
    void DoBeginUpdate() override;
    void DoChanged() override;
    static constexpr uint32_t cacheBit(int N) { return 1u << (7 - N); }

private:
    void setBit(uint32_t Bit, bool Value, uint16_t Change);
    bool setRawBit(uint32_t Bit, bool Value)
    {
        if (static_cast<bool>(flags_ & Bit) == Value)
            return false;
        flags_ = Value ? flags_ | Bit : flags_ & ~Bit;
        return true;
    }

    IFigureEvents* owner_;
    std::unique_ptr<TFigureGui> gui_;
    uint16_t pendingChanges_ = 0;
    uint32_t flags_ = 0;
    int index_ = -1;
};

// The surface that selection marks are drawn on: the map view's drawing surface implements it.
// Circles are drawn antialiased; lines and the dashed frame are not.
class IFigureMarksCanvas {
public:
    virtual ~IFigureMarksCanvas() = default;
    virtual TRect PaintRect() const = 0;
    virtual TPoint ModelToPaint(const TModelPoint& P) const = 0;
    virtual TRect ModelToPaintRect(const TModelRect& R) const = 0;
    // A filled circle of the diameter around Centre, colour AARRGGBB, with a 1-pixel black
    // outline.
    virtual void Circle(const TPoint& Centre, double Diameter, uint32_t Argb) = 0;
    // A filled 6 x 6 square with a black outline.
    virtual void Square(const TRect& R, uint32_t Argb) = 0;
    // A 1-pixel black line.
    virtual void Line(const TPoint& A, const TPoint& B) = 0;
    // A 1-pixel black frame dashed 3 on, 3 off.
    virtual void DashedFrame(const TRect& R) = 0;
};

// Default colours of the marks (AARRGGBB) by handle kind 0 to 4, and of selected handles.
inline constexpr uint32_t MarkKindColors[5] = {0xFF80FF80, 0xFFFFFFFF, 0xFFFF8080, 0xFF80FFFF, 0xFFFFFFFF};
inline constexpr uint32_t MarkSelectionColor = 0xFFFFFF00;

// The frame with its 12 handles when ShowFrame and Extent is not empty, else the handles.
// Selected is ignored unless it is as long as AdjustPoints. Failures while drawing the handles
// are swallowed: marks never stop a redraw.
void DrawFigureMarks(IFigureMarksCanvas& Canvas, bool ShowFrame, bool NoHandles, const TModelRect& Extent,
                     const TBooleanDynArray* Selected, const TAdjustPointDynArray& AdjustPoints,
                     uint32_t SelectionColor = MarkSelectionColor);

// The marks surface over a canvas and the transformator of the view it draws.
class TCanvasFigureMarks : public IFigureMarksCanvas {
public:
    TCanvasFigureMarks(TCanvas& Canvas, TCoordinateTransformator& Transformator)
        : canvas_(Canvas), transformator_(Transformator)
    {}
    TRect PaintRect() const override;
    TPoint ModelToPaint(const TModelPoint& P) const override;
    TRect ModelToPaintRect(const TModelRect& R) const override;
    void Circle(const TPoint& Centre, double Diameter, uint32_t Argb) override;
    void Square(const TRect& R, uint32_t Argb) override;
    void Line(const TPoint& A, const TPoint& B) override;
    void DashedFrame(const TRect& R) override;

private:
    TCanvas& canvas_;
    TCoordinateTransformator& transformator_;
};

// DrawFigureMarks on a canvas through a transformator.
void DrawFigureMarks(TCanvas& Canvas, TCoordinateTransformator& Transformator, bool ShowFrame, bool NoHandles,
                     const TModelRect& Extent, const TBooleanDynArray* Selected,
                     const TAdjustPointDynArray& AdjustPoints);

// Draws the line from A to B with a 1-pixel solid pen inverting what is below (the rubber band).
void InvertLine(TCanvas& Canvas, const TPoint& A, const TPoint& B);

// Flat to the layer's model coordinates when the transformator has transformation steps;
// otherwise (or without a shape or transformator) nothing.
void ConvertShapeFlatToModel(TFigure* Shape, TCoordinateTransformator* Transformator);

// An empty figure of Figure's class owned by Owner (none when Owner is null).
std::unique_ptr<TFigure> CreateFigureLike(const TFigure& Figure, IFigureEvents* Owner);

// --- Property-page companions ---

// The property-page companion of a figure; descendants fill the page and take edited rows back.
class TFigureGui : public TUnknownObject {
public:
    explicit TFigureGui(TFigure& Figure) : Figure(Figure) {}
    ~TFigureGui() override = default;
    virtual void FillProperties(TProperties& /*Properties*/) {}
    virtual void PropertyChanged(TProperty& /*Row*/) {}
    virtual int GetVerbCount() const { return 0; }
    virtual TMenuVerb GetVerb(int Index) const;
    virtual void ExecuteVerb(int /*Index*/) {}

    TFigure& Figure;

protected:
    // A named update of the figure around an edit made through the page.
    void BeginFigureUpdate(const QString& Caption) { Figure.BeginUpdateText(Caption); }
    void BeginFigureUpdate(TCaptionRes Caption) { Figure.BeginUpdate(Caption); }
    void EndFigureUpdate() { Figure.EndUpdate(); }
    // Marks the open update to be rolled back and returns the figure.
    TFigure& CancelFigureUpdate()
    {
        Figure.CancelUpdate();
        return Figure;
    }
    // Tells the process-wide selection hook, when one is installed, that the page's selection moved.
    void CallSelectionHook();
};

// The selection hook of property pages; none is installed in this system.
using TFigureGuiSelectionHook = void (*)(TFigureGui& Gui);
void SetFigureGuiSelectionHook(TFigureGuiSelectionHook Hook);

// A figure class as the GUI registry sees it: a test of membership and its depth below TFigure,
// so that the nearest registered ancestor wins.
struct TFigureClassRef {
    const std::type_info* Type = nullptr;
    bool (*IsOfClass)(const TFigure&) = nullptr;
    int Depth = 0;
};
using TFigureGuiClass = std::unique_ptr<TFigureGui> (*)(TFigure& Figure);

namespace figures_detail {
template <class F>
constexpr int classDepth()
{
    if constexpr (requires { typename F::Inherited; })
        return 1 + classDepth<typename F::Inherited>();
    else
        return 0;
}
} // namespace figures_detail

// The class reference of F; figure classes name their base as `Inherited`.
template <class F>
TFigureClassRef FigureClassOf()
{
    return {&typeid(F),
            [](const TFigure& f) {
                if constexpr (std::is_base_of_v<F, TFigure>)
                    return true; // every figure is one
                else
                    return dynamic_cast<const F*>(&f) != nullptr;
            },
            figures_detail::classDepth<F>()};
}
template <class G>
TFigureGuiClass FigureGuiClassOf()
{
    return [](TFigure& f) -> std::unique_ptr<TFigureGui> { return std::make_unique<G>(f); };
}

// Appends a registration; ignored when either class is missing.
void RegisterFigureGui(const TFigureClassRef* FigureClass, TFigureGuiClass GuiClass);
template <class F, class G>
void RegisterFigureGui()
{
    const TFigureClassRef ref = FigureClassOf<F>();
    RegisterFigureGui(&ref, FigureGuiClassOf<G>());
}
// The GUI class of a figure: the first registration of the nearest registered ancestor class,
// TFigureGui when none.
TFigureGuiClass FindFigureGuiClass(const TFigure& Figure);

// The unit's start-up: the registry with TFigureGui for TFigure; shutdown frees it.
void InitializeFigures();
void FinalizeFigures();

// --- Figure packs ---

// A pack of figures (a view's selection).
class TFigurePack : public TObjectPack {
public:
    using TObjectPack::TObjectPack;
    TFigure* GetFigure(int Index) const;
};
