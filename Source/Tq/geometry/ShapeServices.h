// What the curve routines need of the map model's shape figures. The geometry layer lies below the
// map model, so it sees the figures only through these interfaces, which the map model's figure
// classes implement, and creates shapes through the services the map model sets at start-up.
#pragma once

#include "GeomTypes.h"

#include <memory>
#include <span>

class IFigureEvents; // the owner interface of figures (map model)

class IFigure {
public:
    virtual ~IFigure() = default;
    // The class's virtual constructor: a new, empty figure of the same class owned by Owner (none
    // when Owner is null).
    virtual std::unique_ptr<IFigure> NewLike(IFigureEvents* Owner) const = 0;
};

// Type codes: 1 point, 3 polyline, 5 polygon, 8 multipoint; +10 the Z types, +20 the M types.
class IShapeFigure : public IFigure {
public:
    virtual int GetShapeType() const = 0;
    virtual bool IsPolygon() const = 0;
    virtual bool HasM() const = 0; // the M and the Z types
    virtual bool HasZ() const = 0;
};

// Parts of points. Bad part or point indexes raise Exception; every change is one undo step.
class IShapeMultipart : public IShapeFigure {
public:
    virtual int GetPartCount() const = 0;
    virtual void SetPartCount(int Count) = 0;
    virtual int GetPartPointCount(int Part) const = 0;
    virtual void SetPartPointCount(int Part, int Count) = 0;
    virtual TModelPoint GetPoint(int Part, int Index) const = 0;
    virtual void SetPoint(int Part, int Index, const TModelPoint& P) = 0;
    virtual TModelPointDynArray GetPartPoints(int Part) const = 0;
    virtual void SetPartPoints(int Part, std::span<const TModelPoint> Points) = 0;
};

class IShapeMultipartM : public IShapeMultipart {
public:
    virtual double GetM(int Part, int Index) const = 0;
    virtual void SetM(int Part, int Index, double Value) = 0;
};

class IShapeMultipartZ : public IShapeMultipartM {
public:
    virtual double GetZ(int Part, int Index) const = 0;
    virtual void SetZ(int Part, int Index, double Value) = 0;
};

class IShapeServices {
public:
    virtual ~IShapeServices() = default;
    // A new, empty, ownerless polyline or polygon of type code 3, 5, 13, 15, 23 or 25.
    virtual std::unique_ptr<IShapeMultipart> CreateMultipartShape(int TypeCode) = 0;
};

// Registers the map model's services (none to unregister); the caller keeps them alive.
void SetShapeServices(IShapeServices* Services);
IShapeServices* ShapeServices();
