// The map model's units in start-up order, after the libraries below it.
#include "MapModelUnits.h"

#include "CompositionAuto.h"
#include "CompositionFiles.h"
#include "FileMngr.h"
#include "FigureAuto.h"
#include "CompositionLayers.h"
#include "GeometryUnits.h"
#include "ProjAuto.h"
#include "AssemblyAuto.h"
#include "Projctns.h"
#include "Shapes.h"
#include "UnitSteps.h"

namespace {
TMapModelShapeServices& shapeServices()
{
    static TMapModelShapeServices services;
    return services;
}
} // namespace

void RegisterMapModelUnits(TUnitSteps& steps)
{
    RegisterGeometryUnits(steps);
    if (!steps.RegisterLibrary(QStringLiteral("TqMapModel")))
        return;
    // The geometry creates shapes through the map model's services from now on.
    steps.RegisterUnit(
        QStringLiteral("Shapes"), [] { SetShapeServices(&shapeServices()); }, [] { SetShapeServices(nullptr); });
    steps.RegisterUnit(
        QStringLiteral("Figures"), [] { InitializeFigures(); }, [] { FinalizeFigures(); });
    steps.RegisterUnit(QStringLiteral("FigureAuto"), [] { InitializeFigureAuto(); });
    // The projection classes are registered in their offering order.
    steps.RegisterUnit(
        QStringLiteral("Projctns"), [] { InitializeProjctns(); }, [] { FinalizeProjctns(); });
    steps.RegisterUnit(QStringLiteral("ProjAuto"), [] { InitializeProjAuto(); });
    steps.RegisterUnit(QStringLiteral("AssemblyAuto"), [] { InitializeAssemblyAuto(); });
    // The file manager exists from here on, with the built-in types and the raster type.
    steps.RegisterUnit(
        QStringLiteral("FileMngr"), [] { InitializeFileMngr(); }, [] { FinalizeFileMngr(); });
    steps.RegisterUnit(QStringLiteral("ShapeFileTypes"), [] {
        RegisterShapeFileTypes([](const QString& name, const QString& pluralName, const QString& dialogTitle,
                                  const QString& key, const QString& extension) {
            return FileManager().RegisterFileType(name, pluralName, dialogTitle, key, extension);
        });
    });
    steps.RegisterUnit(
        QStringLiteral("CompositionLayers"), [] { InitializeCompositionLayers(); },
        [] { FinalizeCompositionLayers(); });
    steps.RegisterUnit(
        QStringLiteral("CompositionFiles"), [] { InitializeCompositionFiles(); }, [] { FinalizeCompositionFiles(); });
    steps.RegisterUnit(QStringLiteral("CompositionAuto"), [] { InitializeCompositionAuto(); });
}
