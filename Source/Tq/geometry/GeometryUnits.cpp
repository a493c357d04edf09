// The geometry library's units in start-up order, after the libraries below it.
#include "GeometryUnits.h"

#include "CoreUnits.h"
#include "GeomAuto.h"
#include "Surfaces.h"
#include "UnitSteps.h"

void RegisterGeometryUnits(TUnitSteps& steps)
{
    RegisterCoreUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqGeometry")))
        return;
    steps.RegisterUnit(QStringLiteral("GeomAuto"), [] { InitializeGeomAuto(); });
    steps.RegisterUnit(QStringLiteral("Surfaces"), [] { InitializeSurfaces(); });
}
