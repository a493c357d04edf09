// The raster-loading progress event: one process-wide slot that loaders report through and that
// the user interface sets at start-up (kind 0 begin with a caption, 1 position 0..100, 2 end).
#pragma once
#include <QString>

#include <cstdint>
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

// One load reported through the event: begin on construction, positions that only grow, 100 from
// Finish, end on destruction (also when the load fails, then without the 100). While it lives on
// this thread, the codecs' ReportRasterLoadProgress calls land here; scopes nest. What the
// event raises is swallowed: progress never fails a load.
class TRasterLoadProgress {
public:
    explicit TRasterLoadProgress(const QString& caption = QString());
    ~TRasterLoadProgress();
    TRasterLoadProgress(const TRasterLoadProgress&) = delete;
    TRasterLoadProgress& operator=(const TRasterLoadProgress&) = delete;

    // done of total units; reported as a percentage below 100 when it grew.
    void Report(std::int64_t done, std::int64_t total);
    void Finish();

private:
    TRasterLoadProgress* outer_;
    int position_ = 0;
    bool active_;
    bool finished_ = false;
};

// Hides the current load from decoders run inside it (tiles decoded while a load goes on are
// not the load's own work).
class TRasterLoadProgressPause {
public:
    TRasterLoadProgressPause();
    ~TRasterLoadProgressPause();
    TRasterLoadProgressPause(const TRasterLoadProgressPause&) = delete;
    TRasterLoadProgressPause& operator=(const TRasterLoadProgressPause&) = delete;

private:
    TRasterLoadProgress* saved_;
};

// Forwards to the load in progress on this thread; nothing without one.
void ReportRasterLoadProgress(std::int64_t done, std::int64_t total);
