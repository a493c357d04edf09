// What the point and multipoint shapes need from the layers above them: their rows in the property
// inspector. The rows are widgets, so the map view library builds and applies them and sets the
// service at start-up; without it a shape shows no rows and ignores edits.
#pragma once

class TCoordinateTransformator;
class TCustomContainer;
class TFigure;
class TProperties;
class TProperty;
class TShapeFigure;

// The view whose property page shows a shape: what a figure's page is given as its container.
// Every live page view is known by its address, so a figure can tell a page view from anything
// else handed over as its untyped container (a map view itself, say) without reading it.
class IShapePageView {
public:
    IShapePageView();
    IShapePageView(const IShapePageView&);
    IShapePageView& operator=(const IShapePageView&) = default;
    virtual ~IShapePageView();
    // The page view Container points at; null for null. Anything else raises EShapeError.
    static IShapePageView* FromContainer(void* Container);
    // The transformator of the shape's layer (captions, pick radius); null when there is none.
    virtual TCoordinateTransformator* GetLayerTransformator() = 0;
    // Flashes Count adjust points of the figure from Start on; the selection does not change.
    virtual void FlashAdjustPoints(TFigure& figure, int start, int count) = 0;
    // The map view control showing the page, when the view is one; polyline and polygon pages
    // offer their interactive verbs only with it.
    virtual TCustomContainer* GetContainer() { return nullptr; }
};

class IShapePageServices {
public:
    virtual ~IShapePageServices() = default;
    // view may be null.
    virtual void FillProperties(TShapeFigure& shape, IShapePageView* view, TProperties& properties) = 0;
    virtual void ApplyProperty(TShapeFigure& shape, TProperty& row) = 0;
    virtual void PropertyRowSelected(TShapeFigure& shape, IShapePageView* view, TProperty& row) = 0;
};

// Set by the layer above (null removes it); the previous one is answered.
IShapePageServices* SetShapePageServices(IShapePageServices* services);
IShapePageServices* ShapePageServices();
