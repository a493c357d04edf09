// The raster open and save dialogs: Qt's own file dialog with a preview pane at its right. The
// pane loads the selected file 300 ms after the selection settles (or when "Просмотр" is pressed
// with "Авто" off) and shows the raster in a small map view with zoom and pan tools; from the pane
// the raster opens in a window of its own or shows its information window. The module also
// holds the routine behind the raster-loading progress event.
#pragma once
#include "Forms.h"
#include "GeomTypes.h"
#include "SysColors.h"

#include <QFileDialog>
#include <QImage>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;
class TCanvas;
class TCoordinateTransformator;
class TCustomContainer;
class TRaster;

// The extension the filter's entry at the 1-based index names: the text after the
// (2 x index - 1)-th "|", up to the next "|" and the first ";", after its "."; nothing when that
// holds "*" or "?" or the entry does not exist.
QString FilterDefaultExt(const QString& filter, int filterIndex);

// The tools of the preview windows: what a press of the left button in the view does.
enum class TPreviewTool : uint8_t { None, ZoomIn, ZoomOut, Pan };

// A small map view that asks its creator for the content's extent and drawing, with the zoom in,
// zoom out and pan buttons (grouped, checkable) and zoom to all. The owner lays the widgets out.
// While the zoom buttons are hidden a press on the view does nothing.
class TPreviewView : public QObject {
    Q_OBJECT
public:
    using TExtentSource = std::function<TFlatRect()>;
    using TDrawSource = std::function<void(TCustomContainer&, TCanvas&, TCoordinateTransformator&)>;

    TPreviewView(QWidget* owner, TColor background, TExtentSource extent, TDrawSource draw);
    ~TPreviewView() override;

    TCustomContainer& Container() const { return *container_; }
    TPreviewTool Tool() const { return tool_; }
    void SetTool(TPreviewTool tool);
    QToolButton* ToolButtonZoomIn() const { return zoomIn_; }
    QToolButton* ToolButtonZoomOut() const { return zoomOut_; }
    QToolButton* ToolButtonPan() const { return pan_; }
    QToolButton* ToolButtonZoomToAll() const { return zoomToAll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TCustomContainer* container_;
    QToolButton* zoomIn_;
    QToolButton* zoomOut_;
    QToolButton* pan_;
    QToolButton* zoomToAll_;
    TPreviewTool tool_ = TPreviewTool::None;
};

class TOpenRasterDialog : public QFileDialog {
    Q_OBJECT
public:
    // save: a save dialog over the per-format entries of the raster filter.
    explicit TOpenRasterDialog(QWidget* parent = nullptr, bool save = false);
    ~TOpenRasterDialog() override;

    TRaster& Raster() { return *raster_; }
    // The system's filter text the dialog shows ("Description|masks|...").
    const QString& Filter() const { return filter_; }
    // 1-based index of the chosen filter entry.
    int FilterIndex() const;
    void SetFilterIndex(int index);

    // The chosen file, or nothing when cancelled; AutoPreview takes the state of "Авто" either way.
    std::optional<QString> Execute();

    bool AutoPreview = true;
    // The pane's zoom, pan and zoom-to-all buttons; the full-window button needs them too.
    bool ShowZoomTools = true;
    bool AutoDefaultExt() const { return autoDefaultExt_; }
    void SetAutoDefaultExt(bool value);

    // The pane's state: the information line, whether a preview is shown, the drawn preview.
    QString InfoText() const;
    bool Available() const { return available_; }
    bool PreviewPending() const;
    // The pane's map view, and what it shows once its redraw has finished.
    TCustomContainer& PreviewContainer() const { return view_->Container(); }
    TPreviewView& PreviewView() const { return *view_; }
    QImage PreviewImage() const;

    // What a changed selection, the timer's tick (or "Просмотр") and a changed filter entry do.
    void SelectionChanged(const QString& fileName);
    void LoadPreview();
    void UpdateDefaultExt();

    // The pane's "Информация" and "Просмотр в отдельном окне" buttons.
    QToolButton* InfoButton() const { return infoButton_; }
    QToolButton* FullWindowButton() const { return fullWindowButton_; }
    bool HasInformation() const;
    // Loads the selection first, then shows the raster information window (modal).
    void ShowInformation();
    // The raster in a window of its own (modal), with the pane's background.
    void ShowFullWindow();
    // The raster's rectangle in the view: (0, 0) to (width, height), empty for an empty raster.
    TFlatRect GetPreviewExtent() const;
    // Draws the whole raster into its extent's pixels in View's content image.
    void DrawPreview(TCustomContainer& View, TCanvas& Canvas, TCoordinateTransformator& Transformator);

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void releasePreview();
    void updatePane();
    void autoClicked(bool checked);

    std::unique_ptr<TRaster> raster_;
    QString filter_;
    QTimer* timer_;
    QWidget* pane_;
    TPreviewView* view_;
    QWidget* separator1_;
    QWidget* separator2_;
    QLabel* info_;
    QPushButton* viewButton_;
    QCheckBox* autoBox_;
    QToolButton* infoButton_;
    QToolButton* fullWindowButton_;
    QString selected_;
    QString lastFileName_;
    bool available_ = false;
    bool loaded_ = false;
    bool autoDefaultExt_ = true;
};

class TSaveRasterDialog : public TOpenRasterDialog {
    Q_OBJECT
public:
    explicit TSaveRasterDialog(QWidget* parent = nullptr) : TOpenRasterDialog(parent, true) {}
};

// The full-window preview: a sizeable window over its owner with the zoom and pan tools and a map
// view that asks its creator for the content's extent and drawing. Esc closes it.
class TPreviewDialogFull : public TModalForm {
    Q_OBJECT
public:
    using TExtentSource = TPreviewView::TExtentSource;
    using TDrawSource = TPreviewView::TDrawSource;

    // Caption: "Окно просмотра "<name>"" with the file's name without its folder.
    TPreviewDialogFull(QWidget* owner, const QString& fileName, TColor background, TExtentSource extent,
                       TDrawSource draw);
    ~TPreviewDialogFull() override;

    TCustomContainer& Container() const { return view_->Container(); }
    TPreviewTool Tool() const { return view_->Tool(); }
    void SetTool(TPreviewTool tool) { view_->SetTool(tool); }
    QToolButton* ToolButtonZoomIn() const { return view_->ToolButtonZoomIn(); }
    QToolButton* ToolButtonZoomOut() const { return view_->ToolButtonZoomOut(); }
    QToolButton* ToolButtonPan() const { return view_->ToolButtonPan(); }
    QToolButton* ToolButtonZoomToAll() const { return view_->ToolButtonZoomToAll(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    TPreviewView* view_;
};

// The raster information window: "Общая" (file, format, size, depth and the document's
// description) and "Слои" (the structure of the pyramid levels).
class TRasterInformationForm : public TModalForm {
    Q_OBJECT
public:
    explicit TRasterInformationForm(QWidget* owner = nullptr);
    void Fill(TRaster& raster);

    QTabWidget* PageControl1;
    QLabel* LabelFileName;
    QLabel* LabelFileSize;
    QLabel* LabelFormat;
    QLabel* LabelSize;
    QLabel* LabelColorDepth;
    QLabel* LabelTitle;
    QLabel* LabelSubject;
    QLabel* LabelAuthor;
    QLabel* LabelCopyright;
    QPlainTextEdit* Memo;
    QPushButton* ButtonOk;
};

// Shows the information window of the raster modally.
void ShowRasterInformation(TRaster& raster, QWidget* owner = nullptr);

// The routine behind the raster-loading progress event: kind 0 begins progress (maximum 100, 150
// steps) with the caption or "Загрузка растра...", kind 1 sets the position, kind 2 ends it.
void RasterLoadingProgress(int kind, int position, const QString& caption);
