// A file dialog with a preview pane at its right (TCustomPreviewDialog, on Qt's own file dialog)
// and the raster open and save dialogs on it. The pane loads the selected file 300 ms after the
// selection settles (or when "Просмотр" is pressed with "Авто" off) and shows it in a small map
// view with zoom and pan tools; from the pane the preview opens in a window of its own or shows
// the file's information. The module also holds the routine behind the raster-loading progress
// event.
#pragma once
#include "Forms.h"
#include "GeomTypes.h"
#include "SysColors.h"

#include <QFileDialog>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>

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

// The preview pane at the right of a previewing file dialog: the information and full-window
// buttons, the small map view with its tools, the information line, "Просмотр" and "Авто". It
// shows what its dialog asks; its buttons go to the dialog through the three events.
class TPreviewDialogExtension : public QWidget {
    Q_OBJECT
public:
    TPreviewDialogExtension(QWidget* parent, TPreviewView::TExtentSource extent, TPreviewView::TDrawSource draw);

    // The information line and the Info button follow Enabled; the zoom tools show with
    // ShowZoom, the full-window button with ShowZoom and ShowFullWindow (enabled when it has a
    // handler).
    void SetState(bool enabled, bool showZoom, bool showFullWindow);

    TPreviewView& View() const { return *view_; }
    QLabel* TextLabel() const { return info_; }
    QPushButton* ButtonView() const { return viewButton_; }
    QCheckBox* CheckBoxAuto() const { return autoBox_; }
    QToolButton* ToolButtonInfo() const { return infoButton_; }
    QToolButton* ToolButtonFullWindow() const { return fullWindowButton_; }

    std::function<void()> OnInfo;
    std::function<void()> OnFullWindow;
    std::function<void()> OnView;

private:
    TPreviewView* view_;
    QWidget* separator1_;
    QWidget* separator2_;
    QLabel* info_;
    QPushButton* viewButton_;
    QCheckBox* autoBox_;
    QToolButton* infoButton_;
    QToolButton* fullWindowButton_;
};

// A file dialog with a preview pane: the selected file is previewed 300 ms after the selection
// settles (or when "Просмотр" is pressed with "Авто" off). What a file looks like is the derived
// dialog's business: it loads and releases the preview, draws it, and says its extent, its
// information line and its background.
class TCustomPreviewDialog : public QFileDialog {
    Q_OBJECT
public:
    // save: the dialog names a file to write.
    TCustomPreviewDialog(QWidget* parent, bool save, const QString& filter);
    ~TCustomPreviewDialog() override;

    // The system's filter text the dialog shows ("Description|masks|...").
    const QString& Filter() const { return filter_; }
    void SetFilter(const QString& filter);
    // 1-based index of the chosen filter entry.
    int FilterIndex() const;
    void SetFilterIndex(int index);

    // The chosen file, or nothing when cancelled; AutoPreview takes the state of "Авто" either way.
    std::optional<QString> Execute();

    bool AutoPreview = true;
    // The pane's zoom, pan and zoom-to-all buttons; the full-window button needs them too.
    bool ShowZoomTools = true;
    bool ShowFullWindow = true;
    bool AutoDefaultExt() const { return autoDefaultExt_; }
    void SetAutoDefaultExt(bool value);

    // The pane's state: the information line, whether a preview is shown.
    QString InfoText() const;
    bool Available() const { return available_; }
    bool PreviewPending() const;
    // The file last previewed.
    const QString& LastFileName() const { return lastFileName_; }
    TPreviewDialogExtension& Pane() const { return *pane_; }
    // The pane's map view, and what it shows once its redraw has finished.
    TCustomContainer& PreviewContainer() const { return pane_->View().Container(); }
    TPreviewView& PreviewView() const { return pane_->View(); }
    QImage PreviewImage() const;
    QToolButton* InfoButton() const { return pane_->ToolButtonInfo(); }
    QToolButton* FullWindowButton() const { return pane_->ToolButtonFullWindow(); }

    // What a changed selection, the timer's tick (or "Просмотр") and a changed filter entry do.
    void SelectionChanged(const QString& fileName);
    void LoadSelection();
    virtual void UpdateDefaultExt();
    // The pane's Info button: loads the selection first, then shows its information.
    void InfoClicked();
    // The preview in a window of its own (modal), with the dialog's background.
    void FullWindowClicked();

    // What the derived dialog says of its preview.
    virtual TColor GetBackgroundColor() const { return 0xFFFFFF; }
    virtual void ShowInformation() {}
    virtual bool HasInformation() const { return false; }
    virtual void DrawPreview(TCustomContainer& View, TCanvas& Canvas, TCoordinateTransformator& Transformator);
    virtual TFlatRect GetPreviewExtent() const;
    virtual QString GetInfoText() const { return {}; }

protected:
    // Loads LastFileName(); an exception (EAbort included) makes the file unavailable.
    virtual void LoadPreview() {}
    virtual void ReleasePreview() {}
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    void releasePreview();
    void updatePane();
    void autoClicked(bool checked);

    QString filter_;
    QTimer* timer_;
    TPreviewDialogExtension* pane_;
    QString selected_;
    QString lastFileName_;
    bool available_ = false;
    bool loaded_ = false;
    bool autoDefaultExt_ = true;
};

class TOpenRasterDialog : public TCustomPreviewDialog {
    Q_OBJECT
public:
    // save: a save dialog over the per-format entries of the raster filter.
    explicit TOpenRasterDialog(QWidget* parent = nullptr, bool save = false);
    ~TOpenRasterDialog() override;

    TRaster& Raster() { return *raster_; }

    bool HasInformation() const override;
    void ShowInformation() override;
    QString GetInfoText() const override;
    // The raster's rectangle in the view: (0, 0) to (width, height), empty for an empty raster.
    TFlatRect GetPreviewExtent() const override;
    // Draws the whole raster into its extent's pixels in View's content image.
    void DrawPreview(TCustomContainer& View, TCanvas& Canvas, TCoordinateTransformator& Transformator) override;

protected:
    void LoadPreview() override;
    void ReleasePreview() override;

private:
    std::unique_ptr<TRaster> raster_;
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
