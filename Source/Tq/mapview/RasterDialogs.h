// The raster open and save dialogs: Qt's own file dialog with a preview pane at its right. The
// pane loads the selected file 300 ms after the selection settles (or when "Просмотр" is pressed
// with "Авто" off) and shows the raster scaled into it with its size.
#pragma once
#include <QFileDialog>
#include <QImage>
#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class TRaster;

// The extension the filter's entry at the 1-based index names: the text after the
// (2 x index - 1)-th "|", up to the next "|" and the first ";", after its "."; nothing when that
// holds "*" or "?" or the entry does not exist.
QString FilterDefaultExt(const QString& filter, int filterIndex);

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
    bool AutoDefaultExt() const { return autoDefaultExt_; }
    void SetAutoDefaultExt(bool value);

    // The pane's state: the information line, whether a preview is shown, the drawn preview.
    QString InfoText() const;
    bool Available() const { return available_; }
    bool PreviewPending() const;
    const QImage& PreviewImage() const { return preview_; }

    // What a changed selection, the timer's tick (or "Просмотр") and a changed filter entry do.
    void SelectionChanged(const QString& fileName);
    void LoadPreview();
    void UpdateDefaultExt();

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
    QLabel* view_;
    QLabel* info_;
    QPushButton* viewButton_;
    QCheckBox* autoBox_;
    QString selected_;
    QString lastFileName_;
    QImage preview_;
    bool available_ = false;
    bool loaded_ = false;
    bool autoDefaultExt_ = true;
};

class TSaveRasterDialog : public TOpenRasterDialog {
    Q_OBJECT
public:
    explicit TSaveRasterDialog(QWidget* parent = nullptr) : TOpenRasterDialog(parent, true) {}
};
