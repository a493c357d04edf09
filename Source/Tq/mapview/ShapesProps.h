// The property page of polylines and polygons: a geometry group with length and area, the parts
// and every point of every part as editable rows, and row menus that highlight, delete, add and
// re-place parts and points on the view that shows the page. The page reaches the shape and the
// view through IShapeMultipartPropertiesSupport; the shapes' own GUI companion is one provider.
#pragma once
#include "Contains.h"
#include "Figures.h"
#include "OleAuto.h"
#include "PrpTrees.h"
#include "Undos.h"

#include <QPointer>

class IShapePageView;
class TShapeFigure;
class TShapeMultipart;

// The provider of the shape a page shows and of the view it is shown on.
class IShapeMultipartPropertiesSupport : public IUnknown {
public:
    static constexpr TGUID IID{0x754280F7, 0x9A40, 0x4E39, {0x8D, 0xB3, 0x0B, 0xE6, 0x0D, 0x89, 0xD6, 0xA8}};
    // The shape with that index; when Owned comes back true the caller frees it after use.
    virtual TShapeMultipart* GetShape(int Index, bool& Owned) = 0;
    // The view showing the shape, or null.
    virtual TCustomContainer* GetContainer() = 0;
    // Called before a shape is fetched for a change.
    virtual void PrepareShapeChange(int Index) = 0;
    virtual void BeginUpdate(TCaptionRes Caption) = 0;
    virtual void BeginUpdateText(const QString& Text) = 0;
    virtual void EndUpdate() = 0;
    // The outermost EndUpdate of the open update rolls its changes back.
    virtual void CancelUpdate() = 0;
    // True before and false after each interactive input on the view.
    virtual void SetTracking(bool Active) = 0;

protected:
    ~IShapeMultipartPropertiesSupport() = default;
};
using IShapeMultipartPropertiesSupportPtr = ComPtr<IShapeMultipartPropertiesSupport>;

class TShapeSupportLink;

// The GUI companion of polylines and polygons. Its references are not counted: it lives as long
// as its shape. The menus of its pages hold a counted link to it instead, which the companion cuts
// when it goes, so a page that outlives its shape acts on nothing.
class TShapeMultipartGui : public TFigureGui, public IShapeMultipartPropertiesSupport {
public:
    KELVO_UNKNOWN_OBJECT_FORWARD
    explicit TShapeMultipartGui(TFigure& Figure);
    ~TShapeMultipartGui() override;

    void FillProperties(TProperties& Properties) override;
    void PropertyChanged(TProperty& Row) override;

    // IShapeMultipartPropertiesSupport
    TShapeMultipart* GetShape(int Index, bool& Owned) override;
    TCustomContainer* GetContainer() override { return Container.data(); }
    void PrepareShapeChange(int) override {}
    void BeginUpdate(TCaptionRes Caption) override;
    void BeginUpdateText(const QString& Text) override;
    void EndUpdate() override;
    void CancelUpdate() override;
    void SetTracking(bool Active) override;

    // The view whose page is being filled; set before every fill. A view that goes away reads null.
    QPointer<TCustomContainer> Container;

protected:
    void* GetInterface(const TGUID& iid) override;

private:
    ComPtr<TShapeSupportLink> link_;
};

// A row's menu verb that acts on one part or point of a shape.
class TPropertyShapeVerb : public TPropertyVerbProc {
public:
    std::unique_ptr<TPropertyVerb> NewInstance() const override { return std::make_unique<TPropertyShapeVerb>(); }
    void Assign(const TPropertyVerb& Source) override;

    IShapeMultipartPropertiesSupportPtr Support;
    int Index = 0;
    int Part = 0;
    // The point the verb acts on; drawing a new part uses it as "the live part exists" marker.
    int Point = 0;
    // The view's OnTracking handler while an interactive input of the verb runs.
    TCustomContainer::TTrackingEvent SavedTracking;
};

// Builds the page; nothing without a support, a page or a shape.
void FillMultipartProperties(IShapeMultipartPropertiesSupport* Support, TProperties* Properties);
// Takes an edited row back into the shape; true when the row is one of the page's kinds.
bool ApplyMultipartProperty(IShapeMultipartPropertiesSupport* Support, TProperty& Row);
TPropertyShapeVerb* AddShapeVerb(TPropertyMenu& Menu, const QString& Caption, int ImageIndex, bool Enabled,
                                 TPropertyVerbProcedure Procedure, IShapeMultipartPropertiesSupport* Support, int Index,
                                 int Part, int Point);
// The verb's shape (for a change: PrepareShapeChange first); Owned tells whether to free it.
TShapeMultipart* GetVerbShape(TPropertyShapeVerb& Verb, bool& Owned, bool ForChange);

// The process-wide hook told of interactive inputs (none is installed by the system itself).
using TShapeTrackingHook = void (*)(bool Active);
void SetShapeTrackingHook(TShapeTrackingHook Hook);

// What the shape page services do for polylines and polygons: the shape's companion is told the
// view (when the page view is a map view) and fills the page, or takes the row back.
void FillMultipartShapeProperties(TShapeMultipart& Shape, IShapePageView* View, TProperties& Properties);
void ApplyMultipartShapeProperty(TShapeMultipart& Shape, TProperty& Row);

// Start-up: polylines and polygons find their companion through TShapeMultipart.
void InitializeShapesProps();
