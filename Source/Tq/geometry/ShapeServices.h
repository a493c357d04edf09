// What the curve routines need of the map model's shape figures: the abstract figure and shape
// classes the map model implements, and the two creation services. The geometry layer lies below
// the map model, so the map model registers the factory behind CreateMultipartShape at start-up.
#pragma once

#include "GeomTypes.h"
#include "SysUtils.h"

#include <QString>

#include <memory>
#include <span>

// Texts of the shape operations, shared with their implementation in the map model.
inline const QString TextBadPartIndex = QStringLiteral("Недопустимый номер контура");
inline const QString TextBadPointIndex = QStringLiteral("Недопустимый номер точки");
inline const QString TextUnsupportedShape = QStringLiteral("Фигура имеет неподдерживаемый формат");

class IFigureEvents;   // the owner interface of figures (map model)

class TFigure {
public:
    virtual ~TFigure() = default;
    // The class's virtual constructor: a new, empty figure of the same class owned by Owner.
    virtual std::unique_ptr<TFigure> NewLike(IFigureEvents* Owner) const = 0;
};

// A new, empty figure of Figure's class; a null Owner gives a figure without owner.
std::unique_ptr<TFigure> CreateFigureLike(const TFigure& Figure, IFigureEvents* Owner = nullptr);

// Type codes: 1 point, 3 polyline, 5 polygon, 8 multipoint; +10 the Z types, +20 the M types.
class TShapeFigure : public TFigure {
public:
    virtual int GetShapeType() const = 0;
    bool IsPolygon() const;
    bool HasM() const;   // the M and the Z types
    bool HasZ() const;
};

class TShapeNonpoint : public TShapeFigure {};

// Parts of points. Index errors raise Exception with TextBadPartIndex or TextBadPointIndex;
// every change is one undo step of the map model.
class TShapeMultipart : public TShapeNonpoint {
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

class TShapeMultipartM : public TShapeMultipart {
public:
    virtual double GetM(int Part, int Index) const = 0;
    virtual void SetM(int Part, int Index, double Value) = 0;
};

class TShapeMultipartZ : public TShapeMultipartM {
public:
    virtual double GetZ(int Part, int Index) const = 0;
    virtual void SetZ(int Part, int Index, double Value) = 0;
};

// A new, empty, ownerless polyline or polygon of type code 3, 5, 13, 15, 23 or 25; any other code
// raises Exception TextUnsupportedShape (as does every code while no factory is registered).
std::unique_ptr<TShapeMultipart> CreateMultipartShape(int TypeCode);

using TMultipartShapeFactory = std::unique_ptr<TShapeMultipart> (*)(int TypeCode);
// Set by the map model's start-up step; returns the factory it replaces.
TMultipartShapeFactory SetMultipartShapeFactory(TMultipartShapeFactory Factory);
