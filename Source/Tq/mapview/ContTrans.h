// The map view as a coordinate transformator: flat <-> pixels through the view's own origin and
// scale, and model <-> flat through the transformation steps of one layer of its composition.
// The transformators read the view on every call, so a view change is seen at once.
#pragma once
#include "Coords.h"

#include <QString>

class TCustomContainer;
class TCompositionLayer;

namespace ContTransTexts {
inline const QString SBadTransformatorParams =
    QStringLiteral("Неверные параметры при создании TContainerLayerTransformator");
} // namespace ContTransTexts

class TContainerOutputTransformator : public TCoordinateTransformator {
public:
    // Raises Exception without a view.
    explicit TContainerOutputTransformator(TCustomContainer* Container);
    TCustomContainer* Container() const { return container_; }

    TFlatPoint GetOrigin() const override;
    double GetScale() const override;
    TRect GetPaintRect() const override;
    double GetSizeFactor() const override;
    TMeasureUnit GetSourceUnit() const override;
    TMeasureUnit GetFlatUnit() const override;
    TMeasureUnit GetDistanceUnit() const override;
    TMeasureUnit GetSquareUnit() const override;
    TSystemAxes GetSystemAxes() const override;

private:
    TCustomContainer* container_;
};

class TContainerLayerTransformator : public TContainerOutputTransformator {
public:
    using TContainerOutputTransformator::TContainerOutputTransformator;
    // Nil: the view's current layer.
    TCompositionLayer* Layer = nullptr;
    void GetSteps(TTransformationSteps& List) override;
};
