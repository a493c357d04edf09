/*
 * Answers a transformator's questions about the view by asking the view at each call, so changes
 * of origin, scale or composition show at once and nothing here needs refreshing. Units and axes
 * come from the composition when there is one, with fallbacks otherwise.
 */
#include "ContTrans.h"

#include "Compositions.h"
#include "Contains.h"
#include "SysUtils.h"

TContainerOutputTransformator::TContainerOutputTransformator(TCustomContainer* Container) : container_(Container)
{
    if (!Container)
        throw Exception(ContTransTexts::SBadTransformatorParams);
}

TFlatPoint TContainerOutputTransformator::GetOrigin() const { return container_->Origin(); }

double TContainerOutputTransformator::GetScale() const { return container_->ViewScale(); }

TRect TContainerOutputTransformator::GetPaintRect() const
{
    // QRect's right() and bottom() are inclusive, so 1 is added: left 10 and width 20 give right()
    // 29 and an edge of 30. With nothing invalid, the whole client area is used.
    const QRect r = container_->InvalidRect();
    if (r.isValid() && !r.isEmpty())
        return {r.left(), r.top(), r.right() + 1, r.bottom() + 1};
    const QSize c = container_->ClientSize();
    return {0, 0, c.width(), c.height()};
}

double TContainerOutputTransformator::GetSizeFactor() const { return container_->SizeFactor(); }

TMeasureUnit TContainerOutputTransformator::GetSourceUnit() const
{
    if (const TComposition* c = container_->Composition())
        return c->SourceUnit();
    return container_->GetSourceUnit();
}

// Unlike the other units, this ignores the composition.
TMeasureUnit TContainerOutputTransformator::GetFlatUnit() const { return container_->GetSourceUnit(); }

TMeasureUnit TContainerOutputTransformator::GetDistanceUnit() const
{
    if (const TComposition* c = container_->Composition())
        return c->DistanceUnit();
    return container_->GetSourceUnit();
}

TMeasureUnit TContainerOutputTransformator::GetSquareUnit() const
{
    if (const TComposition* c = container_->Composition())
        return c->SquareUnit();
    return container_->GetSourceUnit();
}

TSystemAxes TContainerOutputTransformator::GetSystemAxes() const
{
    if (const TComposition* c = container_->Composition())
        return c->SystemAxes();
    return TSystemAxes(0);
}

void TContainerLayerTransformator::GetSteps(TTransformationSteps& List)
{
    // A null Layer means the view's current layer. Without a composition List is left untouched.
    if (TComposition* c = Container()->Composition())
        c->GetTransformationSteps(Layer ? Layer : Container()->GetCurrentLayer(), List);
}
