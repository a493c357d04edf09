// What compositions need from above the map model: the map views that show a composition, the
// file manager that keeps document files, and the printer. The map view and file manager
// libraries implement these interfaces; until they do, compositions work without them (no views,
// no file clients) and tests supply their own.
#pragma once
#include "GenUtils.h"
#include "GeomTypes.h"
#include "OleAuto.h"
#include "SysColors.h"

#include <QString>
#include <cstdint>

class IPrinterDevice;
class TCanvas;
class TCoordinateTransformator;
class TCompositionLayer;

// The legend refresh request of layered views.
enum class TRefreshLegendsMode : uint8_t {
    rlmFull,
    rlmInvalidate,
    rlmUpdateHeights,
    rlmUpdateLayer,
    rlmUpdateRenderer
};

// A map view as a composition sees it.
class ICompositionView {
public:
    virtual ~ICompositionView() = default;
    // The "layer changed" notification followed by a full content refresh.
    virtual void RefreshContent() = 0;
    // Marks the whole content stale.
    virtual void InvalidateContent() = 0;
    // Asks for a repaint of what is shown.
    virtual void Repaint() = 0;
    virtual TColor GetBackColor() const = 0;
    virtual void SetBackColor(TColor Color) = 0;
    virtual TFlatPoint GetViewFlatCenter() const = 0;
    // Pixels per flat unit.
    virtual double GetViewScale() const = 0;
    virtual void CenterViewAt(const TFlatPoint& Center, double Scale) = 0;
    virtual void ShowFullExtent() = 0;
    // The flat rectangle the view shows.
    virtual TFlatRect GetViewFlatExtent() const = 0;
    // The layer the view's active mode edits, or null.
    virtual TCompositionLayer* GetEditedLayer() const { return nullptr; }
    // The mode handlers' hooks around one layer (After false: beneath it, true: over it).
    virtual void DrawLayerHooks(TCompositionLayer* /*Layer*/, TCanvas& /*Canvas*/,
                                TCoordinateTransformator& /*Transformator*/, bool /*After*/, bool& /*Handled*/)
    {}
    // The view's background and grid for the supersampled tiles.
    virtual void DrawBackground(TCanvas& /*Canvas*/, TCoordinateTransformator& /*Transformator*/) {}
    virtual bool ShowsGrid() const { return false; }
    virtual void DrawGrid(TCanvas& /*Canvas*/, TCoordinateTransformator& /*Transformator*/, bool /*Above*/) {}
    virtual void RefreshLegends(TRefreshLegendsMode /*Mode*/, TCompositionLayer* /*Layer*/) {}
    // A layered view has a current layer (its composition's active page's); other views have none.
    virtual bool IsLayeredView() const { return false; }
    virtual TCompositionLayer* GetViewCurrentLayer() const { return nullptr; }
    virtual void SetViewCurrentLayer(TCompositionLayer* /*Layer*/) {}
};

// A document kept by the file manager.
class IDocumentFileClient {
public:
    virtual ~IDocumentFileClient() = default;
    virtual void Save() = 0;
    virtual void SaveAs(const QString& Name) = 0;
    virtual int GetImageIndex() const = 0;
    virtual QString GetFileName() const = 0;
    virtual bool GetModified() const = 0;
    virtual void SetModified(bool Value) = 0;
    virtual void AfterReload() = 0;
};

// The file manager's client that holds the document of a layer.
class ILayerFileClient {
public:
    virtual ~ILayerFileClient() = default;
    virtual QString FileName() const = 0;
    // The index of the document's type in the file manager's registry.
    virtual int FileType() const = 0;
    virtual bool IsUntitled() const = 0;
    virtual bool IsEditable() const = 0;
    // Locks the file for editing (offering to reload a changed file first).
    virtual void Lock() = 0;
    virtual void Unlock(bool Silent) = 0;
    virtual void Reload(bool Notify) = 0;
    // The layer lets go of the client (no save question).
    virtual void Release() = 0;
};

// The map view's side of the compositions' automation twins: the twin of a view, the view behind
// a twin a script hands in, and the transformator a view draws with. Set by the map view at
// start-up; without it views have no twins and twins name no views.
class ICompositionViewAutomation {
public:
    virtual ~ICompositionViewAutomation() = default;
    virtual ComPtr<IDispatch> ViewTwin(ICompositionView* View) = 0;
    // Null when Twin is not a view's twin.
    virtual ICompositionView* ViewOfTwin(IUnknown* Twin) = 0;
    virtual TCoordinateTransformator* ViewTransformator(ICompositionView* View) = 0;
    // The script-side twin of a copy of Verb.
    virtual ComPtr<IDispatch> MenuVerbTwin(const TMenuVerb& Verb) = 0;
};

// Null removes it; the previous one is answered.
ICompositionViewAutomation* SetCompositionViewAutomation(ICompositionViewAutomation* Services);
ICompositionViewAutomation* CompositionViewAutomation();

// The printer a composition prints on when the caller names none: the system's printer. Set by
// the map view at start-up; without it such a print fails.
class ICompositionPrinting {
public:
    virtual ~ICompositionPrinting() = default;
    virtual IPrinterDevice& DefaultPrinter() = 0;
};

// Null removes it; the previous one is answered.
ICompositionPrinting* SetCompositionPrinting(ICompositionPrinting* Services);
