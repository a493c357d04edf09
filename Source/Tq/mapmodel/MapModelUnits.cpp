// The map model's unit steps.
#include "MapModelUnits.h"

#include "Application.h"
#include "Shapes.h"

namespace {
TMapModelShapeServices& shapeServices()
{
    static TMapModelShapeServices services;
    return services;
}
} // namespace

void RegisterMapModelUnits(TUnitSteps& Steps)
{
    Steps.RegisterUnit(QStringLiteral("Shapes"), [] { SetShapeServices(&shapeServices()); },
        [] { SetShapeServices(nullptr); });
}
