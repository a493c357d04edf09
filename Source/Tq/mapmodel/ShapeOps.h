// Operations that rewrite the parts of a polyline or polygon: rebuilding rings through a planar
// network, thinning close or superfluous points, densifying long segments. Each is one named
// update of the shape made of its undoable edits.
#pragma once
#include "Shapes.h"

namespace ShapeOpsTexts {
inline const QString SSimplify = QStringLiteral("Упрощение структуры полигона");
inline const QString SRemoveClose = QStringLiteral("Удаление близких точек");
inline const QString SRemoveRedundant = QStringLiteral("Удаление лишних точек");
inline const QString SDensify = QStringLiteral("Вставка промежуточных точек");
} // namespace ShapeOpsTexts

bool SimplifyPolygonStructure(TShapeMultipart& Shape, bool Force, bool RemoveCollinear);
bool RemoveClosePoints(TShapeMultipart& Shape, bool TestOnly, double MinDistance);
bool RemoveRedundantPoints(TShapeMultipart& Shape, bool TestOnly, double Tolerance);
bool DensifyShape(TShapeMultipart& Shape, int Count, double Step);

// The absolute area of the rings as the network traces them (crossings and overlaps resolved),
// without copying the shape.
double SimplifiedRingsArea(const TModelPointDynMatrix& Rings);
