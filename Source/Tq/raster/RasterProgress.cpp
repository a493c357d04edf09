// The raster-loading progress event slot and the scope of one load.
#include "RasterProgress.h"

#include <algorithm>

namespace {
thread_local TRasterLoadProgress* currentLoad = nullptr;

// Progress is a side show: a failing receiver must not fail the load, nor throw through a
// decoder's C frames.
void notifyQuietly(int kind, int position, const QString& caption = QString()) noexcept
{
    try {
        NotifyRasterProgress(kind, position, caption);
    } catch (...) {
        // See above: the load goes on without this notification.
    }
}
} // namespace

TRasterProgressEvent& RasterProgressEvent()
{
    static TRasterProgressEvent event;
    return event;
}

void NotifyRasterProgress(int Kind, int Position, const QString& Caption)
{
    if (const auto& e = RasterProgressEvent())
        e(Kind, Position, Caption);
}

TRasterLoadProgress::TRasterLoadProgress(const QString& caption)
    : outer_(currentLoad), active_(bool(RasterProgressEvent()))
{
    currentLoad = this;
    if (active_)
        notifyQuietly(RasterProgressKinds::rpBegin, 0, caption);
}

TRasterLoadProgress::~TRasterLoadProgress()
{
    currentLoad = outer_;
    if (active_)
        notifyQuietly(RasterProgressKinds::rpEnd, 0);
}

void TRasterLoadProgress::Report(std::int64_t done, std::int64_t total)
{
    if (!active_ || finished_ || total <= 0)
        return;
    // Below 100 until Finish: a decoder that has read its last row may still fail.
    const int percent = int(std::clamp<std::int64_t>(done, 0, total) * 99 / total);
    if (percent <= position_)
        return;
    position_ = percent;
    notifyQuietly(RasterProgressKinds::rpPosition, percent);
}

void TRasterLoadProgress::Finish()
{
    if (!active_ || finished_)
        return;
    finished_ = true;
    position_ = 100;
    notifyQuietly(RasterProgressKinds::rpPosition, 100);
}

TRasterLoadProgressPause::TRasterLoadProgressPause() : saved_(currentLoad) { currentLoad = nullptr; }

TRasterLoadProgressPause::~TRasterLoadProgressPause() { currentLoad = saved_; }

void ReportRasterLoadProgress(std::int64_t done, std::int64_t total)
{
    if (currentLoad != nullptr)
        currentLoad->Report(done, total);
}
