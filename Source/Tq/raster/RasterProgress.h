// The raster-loading progress event: one process-wide slot that loaders report through and that
// the user interface sets at start-up (kind 0 begin with a caption, 1 position 0..100, 2 end).
#pragma once
#include <QString>

#include <functional>

using TRasterProgressEvent = std::function<void(int Kind, int Position, const QString& Caption)>;

namespace RasterProgressKinds {
constexpr int rpBegin = 0;
constexpr int rpPosition = 1;
constexpr int rpEnd = 2;
} // namespace RasterProgressKinds

TRasterProgressEvent& RasterProgressEvent();
// Calls the event when one is set.
void NotifyRasterProgress(int Kind, int Position, const QString& Caption = QString());
