// The shape services' shared parts: type-code tests and the creation services.
#include "ShapeServices.h"

namespace {

TMultipartShapeFactory& Factory()
{
    static TMultipartShapeFactory Current = nullptr;
    return Current;
}

}   // namespace

std::unique_ptr<TFigure> CreateFigureLike(const TFigure& Figure, IFigureEvents* Owner)
{
    return Figure.NewLike(Owner);
}

bool TShapeFigure::IsPolygon() const
{
    const int Code = GetShapeType();
    return Code == 5 || Code == 15 || Code == 25;
}

bool TShapeFigure::HasM() const
{
    switch (GetShapeType()) {
    case 11: case 13: case 15: case 18: case 21: case 23: case 25: case 28:
        return true;
    default:
        return false;
    }
}

bool TShapeFigure::HasZ() const
{
    const int Code = GetShapeType();
    return Code == 11 || Code == 13 || Code == 15 || Code == 18;
}

std::unique_ptr<TShapeMultipart> CreateMultipartShape(int TypeCode)
{
    switch (TypeCode) {
    case 3: case 5: case 13: case 15: case 23: case 25:
        if (Factory() != nullptr) {
            if (auto Shape = Factory()(TypeCode))
                return Shape;
        }
        break;
    default:
        break;
    }
    throw Exception(TextUnsupportedShape);
}

TMultipartShapeFactory SetMultipartShapeFactory(TMultipartShapeFactory NewFactory)
{
    return std::exchange(Factory(), NewFactory);
}
