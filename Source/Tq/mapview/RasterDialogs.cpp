// Raster open and save dialogs with their preview pane.
#include "RasterDialogs.h"

#include "Canvas.h"
#include "Dialogs.h"
#include "RasterFiles.h"
#include "RasterInfo.h"
#include "Rasters.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString SNotAvailable = QStringLiteral("(файл недоступен)");
const QString SView = QStringLiteral("Просмотр");
const QString SAuto = QStringLiteral("Авто");

constexpr int kPreviewDelayMs = 300;
constexpr QSize kViewSize(188, 120);

QStringList QtNameFilters(const QString& filter)
{
    QStringList out;
    for (const TDialogFilter& f : ParseDialogFilter(filter)) {
        QStringList masks;
        for (const QString& mask : f.Masks)
            masks << (mask == QLatin1String("*.*") ? QStringLiteral("*") : mask);
        out << QStringLiteral("%1 (%2)").arg(f.Description, masks.join(u' '));
    }
    return out;
}

// The raster filter without its all-formats pair.
QString PerFormatFilter(const QString& filter)
{
    const qsizetype first = filter.indexOf(u'|');
    const qsizetype second = first < 0 ? -1 : filter.indexOf(u'|', first + 1);
    return second < 0 ? filter : filter.mid(second + 1);
}

} // namespace

QString FilterDefaultExt(const QString& filter, int filterIndex)
{
    if (filterIndex < 1)
        return {};
    const QStringList parts = filter.split(u'|');
    const qsizetype at = 2 * qsizetype(filterIndex) - 1;
    if (at >= parts.size())
        return {};
    const QString mask = parts[at].section(u';', 0, 0);
    const qsizetype dot = mask.indexOf(u'.');
    if (dot < 0)
        return {};
    const QString ext = mask.mid(dot + 1);
    return ext.contains(u'*') || ext.contains(u'?') ? QString() : ext;
}

TOpenRasterDialog::TOpenRasterDialog(QWidget* parent, bool save)
    : QFileDialog(parent), raster_(std::make_unique<TRaster>()),
      filter_(save ? PerFormatFilter(RasterFileFilter()) : RasterFileFilter())
{
    raster_->Smooth = true;
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    setNameFilters(QtNameFilters(filter_));

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(kPreviewDelayMs);
    connect(timer_, &QTimer::timeout, this, [this] { LoadPreview(); });

    pane_ = new QWidget(this);
    auto* column = new QVBoxLayout(pane_);
    column->setContentsMargins(6, 6, 6, 6);
    info_ = new QLabel(pane_);
    view_ = new QLabel(pane_);
    view_->setFixedSize(kViewSize);
    view_->setAlignment(Qt::AlignCenter);
    view_->setFrameShape(QFrame::Box);
    viewButton_ = new QPushButton(SView, pane_);
    autoBox_ = new QCheckBox(SAuto, pane_);
    column->addWidget(info_);
    column->addWidget(view_);
    column->addWidget(viewButton_);
    column->addWidget(autoBox_);
    column->addStretch();
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        grid->addWidget(pane_, 0, grid->columnCount(), grid->rowCount(), 1);
    connect(viewButton_, &QPushButton::clicked, this, [this] { LoadPreview(); });
    connect(autoBox_, &QCheckBox::clicked, this, [this](bool checked) { autoClicked(checked); });
    connect(this, &QFileDialog::currentChanged, this, [this](const QString& name) { SelectionChanged(name); });
    connect(this, &QFileDialog::filterSelected, this, [this] { UpdateDefaultExt(); });
    autoBox_->setChecked(AutoPreview);
    viewButton_->setEnabled(!AutoPreview);
    updatePane();
}

TOpenRasterDialog::~TOpenRasterDialog() = default;

int TOpenRasterDialog::FilterIndex() const { return int(nameFilters().indexOf(selectedNameFilter())) + 1; }

void TOpenRasterDialog::SetFilterIndex(int index)
{
    const QStringList filters = nameFilters();
    if (index >= 1 && index <= filters.size())
        selectNameFilter(filters[index - 1]);
    UpdateDefaultExt();
}

std::optional<QString> TOpenRasterDialog::Execute()
{
    const int result = exec();
    AutoPreview = autoBox_->isChecked();
    if (result != QDialog::Accepted || selectedFiles().isEmpty())
        return std::nullopt;
    return selectedFiles().constFirst();
}

void TOpenRasterDialog::SetAutoDefaultExt(bool value)
{
    if (value == autoDefaultExt_)
        return;
    autoDefaultExt_ = value;
    UpdateDefaultExt();
}

QString TOpenRasterDialog::InfoText() const { return info_->text(); }

bool TOpenRasterDialog::PreviewPending() const { return timer_->isActive(); }

void TOpenRasterDialog::showEvent(QShowEvent* event)
{
    lastFileName_.clear();
    autoBox_->setChecked(AutoPreview);
    viewButton_->setEnabled(!AutoPreview);
    QFileDialog::showEvent(event);
    UpdateDefaultExt();
}

void TOpenRasterDialog::done(int result)
{
    UpdateDefaultExt();
    timer_->stop();
    releasePreview();
    updatePane();
    QFileDialog::done(result);
}

void TOpenRasterDialog::SelectionChanged(const QString& fileName)
{
    selected_ = fileName;
    if (fileName == lastFileName_)
        return;
    loaded_ = false;
    if (autoBox_->isChecked()) {
        timer_->start();
    } else {
        releasePreview();
        lastFileName_.clear();
        updatePane();
    }
}

void TOpenRasterDialog::LoadPreview()
{
    timer_->stop();
    if (loaded_)
        return;
    loaded_ = true;
    if (selected_ != lastFileName_) {
        releasePreview();
        lastFileName_ = selected_;
        const QFileInfo file(selected_);
        available_ = !selected_.isEmpty() && file.exists() && file.isFile();
        if (available_) {
            try {
                raster_->LoadFromFile(selected_);
                available_ = !raster_->Empty();
            } catch (...) {
                available_ = false;
            }
            if (!available_)
                raster_->Clear();
        }
    }
    updatePane();
}

void TOpenRasterDialog::UpdateDefaultExt()
{
    if (!autoDefaultExt_)
        return;
    const QString ext = FilterDefaultExt(filter_, FilterIndex());
    setDefaultSuffix(ext);
    if (ext.isEmpty())
        return;
    // The typed name takes the entry's extension.
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const QString name = edit->text();
        if (!name.isEmpty()) {
            const QFileInfo info(name);
            const QString base = info.suffix().isEmpty() ? name : name.left(name.size() - info.suffix().size() - 1);
            edit->setText(base + u'.' + ext);
        }
    }
}

void TOpenRasterDialog::releasePreview()
{
    available_ = false;
    preview_ = QImage();
    raster_->Clear();
}

void TOpenRasterDialog::updatePane()
{
    view_->setEnabled(available_);
    if (!available_) {
        info_->setText(SNotAvailable);
        view_->setPixmap(QPixmap());
        view_->setText(QString());
        return;
    }
    info_->setText(RasterPreviewInfoText(*raster_));
    // The whole raster, scaled to fit the view, on the preview's white background.
    preview_ = QImage(kViewSize, QImage::Format_RGB32);
    preview_.fill(Qt::white);
    const QSizeF fitted = QSizeF(raster_->Width(), raster_->Height()).scaled(QSizeF(kViewSize), Qt::KeepAspectRatio);
    const QRectF dest((kViewSize.width() - fitted.width()) / 2, (kViewSize.height() - fitted.height()) / 2,
                      fitted.width(), fitted.height());
    {
        QPainter painter(&preview_);
        TCanvas canvas(&painter);
        raster_->DrawRect(canvas, dest, QRect(0, 0, raster_->Width(), raster_->Height()));
    }
    view_->setPixmap(QPixmap::fromImage(preview_));
}

void TOpenRasterDialog::autoClicked(bool checked)
{
    viewButton_->setEnabled(!checked);
    if (checked)
        LoadPreview();
}
