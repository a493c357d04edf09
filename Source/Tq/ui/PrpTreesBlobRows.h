// Rows of the property inspector that show stored data: a picture or bytes.
#pragma once
#include "PrpTrees.h"

#include <QByteArray>
#include <QImage>

// Two multi-line rows that each keep their value in a public member, an image or raw bytes, draw
// it in their own PaintValue, answer true to PaintWhileEditing, and override Assign because the
// value lives outside the base class.
class TPropertyPicture : public TPropertyMultirow {
public:
    using TPropertyMultirow::TPropertyMultirow;
    QImage Picture;
    bool PaintWhileEditing() const override { return true; }
    void PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state) override;
    void Assign(const TProperty* source) override;
};

class TPropertyBinary : public TPropertyMultirow {
public:
    using TPropertyMultirow::TPropertyMultirow;
    QByteArray Data;
    bool PaintWhileEditing() const override { return true; }
    void PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state) override;
    void Assign(const TProperty* source) override;
};
