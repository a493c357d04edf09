// Raster open and save dialogs with their preview pane, the full-window preview, the raster
// information window and the raster-loading progress routine.
#include "RasterDialogs.h"

#include "Application.h"
#include "Canvas.h"
#include "Contains.h"
#include "Dialogs.h"
#include "Progress.h"
#include "RasterFiles.h"
#include "RasterInfo.h"
#include "RasterProgress.h"
#include "Rasters.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace {

// Shows a picked raster before it is opened or saved, in a side pane of the file dialog or in a
// larger modal window. A selection change starts a timer or waits for a button; LoadSelection then
// runs the LoadPreview hook, and updatePane brings the text, view and buttons into line with the
// result. The view holds no image: it asks for an extent and for drawing through two callbacks, so
// pane and full window show the same loaded raster. The flags available_ and loaded_ and the name
// lastFileName_ tie these steps together. Separate parts show a raster's details and relay loading
// progress.
const QString SNotAvailable = QStringLiteral("(файл недоступен)");
const QString SView = QStringLiteral("Просмотр");
const QString SAuto = QStringLiteral("Авто");
const QString SHintInfo = QStringLiteral("Получение краткой\nинформации о файле");
const QString SHintZoomIn = QStringLiteral("Увеличение\nизображения");
const QString SHintZoomOut = QStringLiteral("Уменьшение\nизображения");
const QString SHintPan = QStringLiteral("Панорамирование\nизображения");
const QString SHintZoomToAll = QStringLiteral("Увидеть всё\nизображение");
const QString SHintFullWindow = QStringLiteral("Просмотр изображения\nв отдельном окне");
const QString SFullWindowCaption = QStringLiteral("Окно просмотра \"%1\"");
const QString SInformationCaption = QStringLiteral("Информация о растре");
const QString SClose = QStringLiteral("Закрыть");
const QString SGeneralTab = QStringLiteral("Общая");
const QString SLayersTab = QStringLiteral("Слои");
const QString SGeneralGroup = QStringLiteral("Общая информация");
const QString SDocumentGroup = QStringLiteral("Описание документа");
const QString SLayersGroup = QStringLiteral("Структура слоёв");
const QString SFileNameLabel = QStringLiteral("Имя файла:");
const QString SFileSizeLabel = QStringLiteral("Размер файла:");
const QString SFormatLabel = QStringLiteral("Формат растра:");
const QString SSizeLabel = QStringLiteral("Размеры:");
const QString SDepthLabel = QStringLiteral("Битовая глубина:");
const QString STitleLabel = QStringLiteral("Название:");
const QString SSubjectLabel = QStringLiteral("Категория:");
const QString SAuthorLabel = QStringLiteral("Автор/создатель:");
const QString SCopyrightLabel = QStringLiteral("Авторское право:");
const QString SLoadingRaster = QStringLiteral("Загрузка растра...");

// Each selection change restarts the wait, so stepping quickly through a list loads the file on
// which the selection comes to rest and not the ones passed over.
constexpr int kPreviewDelayMs = 300;
constexpr QSize kViewSize(188, 120);
constexpr TColor kPreviewBackground = 0xFFFFFF;
constexpr TColor kContourColor = 12164479;
constexpr int kFileNameWidth = 280; // the file name label shortens longer paths in the middle

// The text serves as the button's face when the icon is null; with an icon it is ignored. The
// button belongs to the parent, but placing it in a layout is left to the caller.
QToolButton* MakeToolButton(QWidget* parent, const QString& hint, const QIcon& icon, const QString& text)
{
    auto* b = new QToolButton(parent);
    b->setToolTip(hint);
    if (icon.isNull())
        b->setText(text);
    else
        b->setIcon(icon);
    b->setAutoRaise(true);
    return b;
}

// Turns the "description|masks" filter into Qt's form, for example "BMP|*.bmp;*.dib" into "BMP
// (*.bmp *.dib)". The entries keep their order, since FilterIndex and FilterDefaultExt use the
// same number for the Qt list and for the original string.
QStringList QtNameFilters(const QString& filter)
{
    QStringList out;
    for (const TDialogFilter& f : ParseDialogFilter(filter)) {
        QStringList masks;
        // As a wildcard "*.*" needs a dot in the name, so it becomes "*" to let names without an
        // extension through.
        for (const QString& mask : f.Masks)
            masks << (mask == QLatin1String("*.*") ? QStringLiteral("*") : mask);
        // Both values go in with one arg call, so a percent sequence inside the description is not
        // taken for a placeholder.
        out << QStringLiteral("%1 (%2)").arg(f.Description, masks.join(u' '));
    }
    return out;
}

// The raster filter without its all-formats pair.
QString PerFormatFilter(const QString& filter)
{
    // A pair ends at the second bar: "All|*.bmp;*.png|BMP|*.bmp" becomes "BMP|*.bmp". With fewer
    // than two bars there is no pair to drop, and the filter comes back unchanged.
    const qsizetype first = filter.indexOf(u'|');
    const qsizetype second = first < 0 ? -1 : filter.indexOf(u'|', first + 1);
    return second < 0 ? filter : filter.mid(second + 1);
}

} // namespace

// Gives the extension, without its dot, of the first mask of a filter entry counted from 1. With
// "BMP|*.bmp;*.dib|Any|*.*", entry 1 gives "bmp", while entry 2 gives an empty string because its
// extension is a wildcard. An index below 1 or past the last entry, or a mask without a dot, also
// gives an empty string.
QString FilterDefaultExt(const QString& filter, int filterIndex)
{
    if (filterIndex < 1)
        return {};
    const QStringList parts = filter.split(u'|');
    // Descriptions and masks alternate from position 0, so entry 1 has its masks at 1 and entry 2
    // at 3.
    const qsizetype at = 2 * qsizetype(filterIndex) - 1;
    if (at >= parts.size())
        return {};
    const QString mask = parts[at].section(u';', 0, 0);
    // The cut is at the first dot, so a double extension stays whole: "*.tar.gz" gives "tar.gz".
    const qsizetype dot = mask.indexOf(u'.');
    if (dot < 0)
        return {};
    const QString ext = mask.mid(dot + 1);
    return ext.contains(u'*') || ext.contains(u'?') ? QString() : ext;
}

// ---------------------------------------------------------------------------------------------
// The preview pane

TPreviewDialogExtension::TPreviewDialogExtension(QWidget* parent, TPreviewView::TExtentSource extent,
                                                 TPreviewView::TDrawSource draw)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 6, 6, 6);
    info_ = new QLabel(this);
    // The view creates its zoom and pan buttons as children of this pane, so it has to exist
    // before the tool row below is filled.
    view_ = new TPreviewView(this, kPreviewBackground, std::move(extent), std::move(draw));
    auto* contour = new QFrame(this);
    contour->setFrameShape(QFrame::Box);
    contour->setAutoFillBackground(true);
    QPalette contourPalette = contour->palette();
    contourPalette.setColor(QPalette::Window, ColorToQColor(kContourColor));
    contour->setPalette(contourPalette);
    auto* contourLayout = new QVBoxLayout(contour);
    // The one-pixel margins let the frame's coloured background show around the view as its
    // outline.
    contourLayout->setContentsMargins(1, 1, 1, 1);
    view_->Container().setFixedSize(kViewSize);
    contourLayout->addWidget(&view_->Container());
    viewButton_ = new QPushButton(SView, this);
    autoBox_ = new QCheckBox(SAuto, this);
    auto* tools = new QHBoxLayout;
    tools->setSpacing(0);
    infoButton_ = MakeToolButton(this, SHintInfo, style()->standardIcon(QStyle::SP_MessageBoxInformation), {});
    fullWindowButton_ = MakeToolButton(this, SHintFullWindow, style()->standardIcon(QStyle::SP_TitleBarMaxButton), {});
    auto separator = [this] {
        auto* line = new QFrame(this);
        line->setFrameShape(QFrame::VLine);
        return line;
    };
    separator1_ = separator();
    separator2_ = separator();
    for (QWidget* w : std::initializer_list<QWidget*>{infoButton_, separator1_, view_->ToolButtonZoomIn(),
                                                      view_->ToolButtonZoomOut(), view_->ToolButtonPan(), separator2_,
                                                      view_->ToolButtonZoomToAll(), fullWindowButton_})
        tools->addWidget(w);
    tools->addStretch();
    column->addLayout(tools);
    column->addWidget(info_);
    column->addWidget(contour);
    column->addWidget(viewButton_);
    column->addWidget(autoBox_);
    column->addStretch();
    // Takes a pointer to the callback member and not the callback itself, so the member is looked
    // up at the click. The dialog assigns OnView, OnInfo and OnFullWindow after this constructor
    // has run, and they still take effect; an unassigned one makes the click do nothing.
    const auto relay = [this](std::function<void()> TPreviewDialogExtension::*event) {
        return [this, event] {
            Application::GuardedCall([this, event] {
                if (this->*event)
                    (this->*event)();
            });
        };
    };
    connect(viewButton_, &QPushButton::clicked, this, relay(&TPreviewDialogExtension::OnView));
    connect(infoButton_, &QToolButton::clicked, this, relay(&TPreviewDialogExtension::OnInfo));
    connect(fullWindowButton_, &QToolButton::clicked, this, relay(&TPreviewDialogExtension::OnFullWindow));
    // Comes last because SetState touches the label, the view, the buttons and both separators.
    SetState(false, false, false);
}

// Visibility follows the two show flags, while enabling follows the file, so the tools keep their
// places when a file cannot be shown. The full-window button appears only together with the zoom
// tools and is enabled only if OnFullWindow is assigned.
void TPreviewDialogExtension::SetState(bool enabled, bool showZoom, bool showFullWindow)
{
    info_->setEnabled(enabled);
    infoButton_->setEnabled(enabled);
    view_->Container().InvalidateContent(true, false);
    for (QWidget* w :
         std::initializer_list<QWidget*>{view_->ToolButtonZoomIn(), view_->ToolButtonZoomOut(), view_->ToolButtonPan(),
                                         view_->ToolButtonZoomToAll(), separator2_}) {
        w->setVisible(showZoom);
        w->setEnabled(enabled);
    }
    fullWindowButton_->setVisible(showZoom && showFullWindow);
    fullWindowButton_->setEnabled(enabled && static_cast<bool>(OnFullWindow));
    // Reads the visibility set just above, so the order matters. isVisibleTo gives the right
    // answer even while the dialog itself is not on screen yet, where isVisible would give false.
    separator1_->setVisible(fullWindowButton_->isVisibleTo(this));
}

// ---------------------------------------------------------------------------------------------
// The previewing dialog

TCustomPreviewDialog::TCustomPreviewDialog(QWidget* parent, bool save, const QString& filter) : QFileDialog(parent)
{
    // The pane goes into the dialog's own grid layout, and UpdateDefaultExt looks for its name
    // field. Both need Qt's widget dialog, as a native one has neither, so this option is set
    // before the layout is touched.
    setOption(QFileDialog::DontUseNativeDialog);
    setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    SetFilter(filter);

    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(kPreviewDelayMs);
    connect(timer_, &QTimer::timeout, this, [this] { Application::GuardedCall([this] { LoadSelection(); }); });

    // The callbacks go through this dialog when the view asks for its extent or drawing, by which
    // time the derived class is complete and its versions are the ones called.
    pane_ = new TPreviewDialogExtension(
        this, [this] { return GetPreviewExtent(); },
        [this](TCustomContainer& view, TCanvas& canvas, TCoordinateTransformator& t) { DrawPreview(view, canvas, t); });
    pane_->OnView = [this] { LoadSelection(); };
    pane_->OnInfo = [this] { InfoClicked(); };
    pane_->OnFullWindow = [this] { FullWindowClicked(); };
    // The column count is one past the last used column, so the pane gets a new column on the
    // right and spans the existing rows.
    if (auto* grid = qobject_cast<QGridLayout*>(layout()))
        grid->addWidget(pane_, 0, grid->columnCount(), grid->rowCount(), 1);
    // Listens to clicked, which setChecked does not emit. Restoring the box from AutoPreview
    // therefore starts no load, and the View button has to be set by hand next to each such
    // restore.
    connect(pane_->CheckBoxAuto(), &QCheckBox::clicked, this,
            [this](bool checked) { Application::GuardedCall([this, checked] { autoClicked(checked); }); });
    connect(this, &QFileDialog::currentChanged, this,
            [this](const QString& name) { Application::GuardedCall([this, &name] { SelectionChanged(name); }); });
    connect(this, &QFileDialog::filterSelected, this,
            [this] { Application::GuardedCall([this] { UpdateDefaultExt(); }); });
    pane_->CheckBoxAuto()->setChecked(AutoPreview);
    pane_->ButtonView()->setEnabled(!AutoPreview);
    updatePane();
}

TCustomPreviewDialog::~TCustomPreviewDialog() = default;

// The original string is kept beside the Qt list because FilterDefaultExt reads the masks from it.
// Changing one without the other would make the entry numbers disagree.
void TCustomPreviewDialog::SetFilter(const QString& filter)
{
    filter_ = filter;
    setNameFilters(QtNameFilters(filter_));
}

// Counts from 1. If the selected filter is not in the list, indexOf gives -1 and the result is 0,
// for which FilterDefaultExt returns an empty extension.
int TCustomPreviewDialog::FilterIndex() const { return int(nameFilters().indexOf(selectedNameFilter())) + 1; }

// An index outside the list leaves the selected filter as it is. The extension is refreshed by
// hand because filterSelected reports the user's choice and not a change made through
// selectNameFilter.
void TCustomPreviewDialog::SetFilterIndex(int index)
{
    const QStringList filters = nameFilters();
    if (index >= 1 && index <= filters.size())
        selectNameFilter(filters[index - 1]);
    UpdateDefaultExt();
}

// Runs the dialog modally and returns the first selected file, or nothing on cancel or an empty
// selection. The state of the auto box is saved before the result is examined, so it is remembered
// after a cancel too.
std::optional<QString> TCustomPreviewDialog::Execute()
{
    const int result = exec();
    AutoPreview = pane_->CheckBoxAuto()->isChecked();
    if (result != QDialog::Accepted || selectedFiles().isEmpty())
        return std::nullopt;
    return selectedFiles().constFirst();
}

void TCustomPreviewDialog::SetAutoDefaultExt(bool value)
{
    if (value == autoDefaultExt_)
        return;
    autoDefaultExt_ = value;
    UpdateDefaultExt();
}

QString TCustomPreviewDialog::InfoText() const { return pane_->TextLabel()->text(); }

bool TCustomPreviewDialog::PreviewPending() const { return timer_->isActive(); }

// Finishes the pending refresh work first, so that the frame shows the current content and not a
// half-drawn view.
QImage TCustomPreviewDialog::PreviewImage() const
{
    Refresher().RunUntilDone();
    return PreviewContainer().RenderFrame();
}

void TCustomPreviewDialog::showEvent(QShowEvent* event)
{
    // Closing releases the preview but keeps this name. Were it not cleared, picking the same file
    // after reopening would look unchanged to SelectionChanged and leave the pane empty.
    lastFileName_.clear();
    pane_->CheckBoxAuto()->setChecked(AutoPreview);
    pane_->ButtonView()->setEnabled(!AutoPreview);
    QFileDialog::showEvent(event);
    UpdateDefaultExt();
}

// The typed name gets its extension while the dialog is still open, and the timer is stopped so
// that no load starts after closing. The preview is then released, and the pane brought into line,
// before the base class ends the dialog.
void TCustomPreviewDialog::done(int result)
{
    UpdateDefaultExt();
    timer_->stop();
    releasePreview();
    updatePane();
    QFileDialog::done(result);
}

// In auto mode the old preview stays up until the timer fires; otherwise it is dropped at once and
// the pane waits for the View button.
void TCustomPreviewDialog::SelectionChanged(const QString& fileName)
{
    selected_ = fileName;
    // Going from loaded A to B and quickly back to A returns here with B's timer still running.
    // When it fires, LoadSelection finds selected_ equal to lastFileName_, loads nothing and just
    // refreshes the pane, so A's preview survives.
    if (fileName == lastFileName_)
        return;
    loaded_ = false;
    if (pane_->CheckBoxAuto()->isChecked()) {
        timer_->start();
    } else {
        releasePreview();
        lastFileName_.clear();
        updatePane();
    }
}

// Common end of the timer, the View and Info buttons and the auto box. It may be called
// repeatedly: loaded_ lets the work run once until SelectionChanged clears it.
void TCustomPreviewDialog::LoadSelection()
{
    timer_->stop();
    if (loaded_)
        return;
    // Set before the load, so a file that fails is not tried again on the next click, but only
    // after the selection changes.
    loaded_ = true;
    if (selected_ != lastFileName_) {
        releasePreview();
        lastFileName_ = selected_;
        const QFileInfo file(selected_);
        // A folder exists too but is not a file, so it counts as not available, as does an empty
        // selection.
        available_ = !selected_.isEmpty() && file.exists() && file.isFile();
        if (available_) {
            try {
                LoadPreview();
            } catch (...) {
                // A file the preview cannot read is simply not available.
                available_ = false;
            }
            // A load that failed midway may leave partial data behind, so the hook drops it before
            // the pane is updated.
            if (!available_)
                ReleasePreview();
        }
    }
    updatePane();
}

// Makes the chosen filter entry's extension the default suffix and puts it on the typed name. It
// does nothing while autoDefaultExt_ is off.
void TCustomPreviewDialog::UpdateDefaultExt()
{
    if (!autoDefaultExt_)
        return;
    const QString ext = FilterDefaultExt(filter_, FilterIndex());
    // Set even when empty, so an entry such as "*.*" clears the suffix left by the previous one.
    // The typed name is then left alone.
    setDefaultSuffix(ext);
    if (ext.isEmpty())
        return;
    // The typed name takes the entry's extension.
    if (auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        const QString name = edit->text();
        if (!name.isEmpty()) {
            const QFileInfo info(name);
            // Cuts the last suffix and its dot: with the extension "png", "map.bmp" has 7 - 3 - 1
            // = 3 characters kept and becomes "map.png". A name without a suffix is kept whole, so
            // "map" becomes "map.png" as well.
            const QString base = info.suffix().isEmpty() ? name : name.left(name.size() - info.suffix().size() - 1);
            edit->setText(base + u'.' + ext);
        }
    }
}

// Resets the dialog's own state and view around the ReleasePreview hook, which frees the data of
// the derived class. The two names differ only in case. lastFileName_ is left to the callers,
// since they treat it differently.
void TCustomPreviewDialog::releasePreview()
{
    available_ = false;
    TCustomContainer& view = PreviewContainer();
    view.SetColor(clBtnFace);
    view.setEnabled(false);
    ReleasePreview();
    view.InvalidateContent(true, false);
}

// Shows the state held in available_ and loads nothing itself. Call it after any change of that
// flag, or the text, colours and buttons will describe the previous file.
void TCustomPreviewDialog::updatePane()
{
    TCustomContainer& view = PreviewContainer();
    view.setEnabled(available_);
    if (available_) {
        pane_->TextLabel()->setText(GetInfoText());
        view.SetColor(GetBackgroundColor());
        view.ShowFullExtent(0);
    } else {
        pane_->TextLabel()->setText(SNotAvailable);
        view.SetColor(clBtnFace);
    }
    // The buttons follow the file; the zoom tools show only when asked for.
    pane_->SetState(available_, ShowZoomTools, ShowFullWindow);
    // Must follow SetState, which enables the Info button for any available file; this narrows it
    // to files that have information to show.
    InfoButton()->setEnabled(available_ && HasInformation());
}

// Ticking the box loads the current selection at once, without the timer's wait. The View button
// is enabled only while loading is manual.
void TCustomPreviewDialog::autoClicked(bool checked)
{
    pane_->ButtonView()->setEnabled(!checked);
    if (checked)
        LoadSelection();
}

void TCustomPreviewDialog::InfoClicked()
{
    // In auto mode the selection may be newer than the loaded file while the timer runs. Loading
    // first makes the information belong to the file now selected.
    LoadSelection();
    if (HasInformation())
        ShowInformation();
}

// The window reads its extent and drawing from this dialog, so nothing is loaded a second time. It
// is modal and destroyed on return, hence its callbacks cannot outlive the dialog's preview.
void TCustomPreviewDialog::FullWindowClicked()
{
    if (!available_)
        return;
    TPreviewDialogFull window(
        this, lastFileName_, GetBackgroundColor(), [this] { return GetPreviewExtent(); },
        [this](TCustomContainer& view, TCanvas& canvas, TCoordinateTransformator& t) { DrawPreview(view, canvas, t); });
    window.ShowModal();
}

TFlatRect TCustomPreviewDialog::GetPreviewExtent() const { return EmptyFlatRect; }

void TCustomPreviewDialog::DrawPreview(TCustomContainer&, TCanvas&, TCoordinateTransformator&) {}

// ---------------------------------------------------------------------------------------------
// The raster dialogs

TOpenRasterDialog::TOpenRasterDialog(QWidget* parent, bool save)
    : TCustomPreviewDialog(parent, save, save ? PerFormatFilter(RasterFileFilter()) : RasterFileFilter()),
      raster_(std::make_unique<TRaster>())
{
    raster_->Smooth = true;
}

TOpenRasterDialog::~TOpenRasterDialog() = default;

// The exception ends in LoadSelection, which catches it and marks the file as not available.
void TOpenRasterDialog::LoadPreview()
{
    raster_->LoadFromFile(LastFileName());
    // An empty raster is a file the preview cannot show, and nothing to report.
    if (raster_->Empty())
        throw EAbort();
}

void TOpenRasterDialog::ReleasePreview() { raster_->Clear(); }

QString TOpenRasterDialog::GetInfoText() const { return RasterPreviewInfoText(*raster_); }

bool TOpenRasterDialog::HasInformation() const { return !raster_->Empty(); }

void TOpenRasterDialog::ShowInformation()
{
    if (HasInformation())
        ShowRasterInformation(*raster_, this);
}

// One flat unit per pixel: a raster 800 wide and 600 high gives {0, 600, 800, 0}.
TFlatRect TOpenRasterDialog::GetPreviewExtent() const
{
    if (raster_->Empty())
        return EmptyFlatRect;
    return {0, double(raster_->Height()), double(raster_->Width()), 0};
}

// Converts two opposite corners of the extent to paint coordinates and stretches the whole raster
// between them. Zoom and pan come in through the transformer alone, so the extent here must be the
// one given to the view.
void TOpenRasterDialog::DrawPreview(TCustomContainer&, TCanvas& canvas, TCoordinateTransformator& t)
{
    const TFlatRect extent = GetPreviewExtent();
    if (raster_->Empty() || FlatRectIsEmpty(extent))
        return;
    const TDoublePoint a = t.FlatToPaintDouble({extent.Left, extent.Top});
    const TDoublePoint b = t.FlatToPaintDouble({extent.Right, extent.Bottom});
    raster_->DrawRect(canvas, QRectF(QPointF(a.X, a.Y), QPointF(b.X, b.Y)),
                      QRect(0, 0, raster_->Width(), raster_->Height()));
}

// ---------------------------------------------------------------------------------------------
// The full-window preview

TPreviewView::TPreviewView(QWidget* owner, TColor background, TExtentSource extent, TDrawSource draw) : QObject(owner)
{
    zoomIn_ = MakeToolButton(owner, SHintZoomIn, {}, QStringLiteral("+"));
    zoomOut_ = MakeToolButton(owner, SHintZoomOut, {}, QStringLiteral("\u2212"));
    pan_ = MakeToolButton(owner, SHintPan, {}, QStringLiteral("\u2194"));
    zoomToAll_ =
        MakeToolButton(owner, SHintZoomToAll, owner->style()->standardIcon(QStyle::SP_TitleBarNormalButton), {});
    for (QToolButton* b : {zoomIn_, zoomOut_, pan_})
        b->setCheckable(true);
    container_ = new TCustomContainer(owner);
    container_->SetScrollBars(ssNone);
    container_->SetBorderStyle(TContainerBorderStyle::bsNone);
    container_->SetColor(background);
    container_->OnGetFullExtent = [extent](TCustomContainer*, TFlatRect& r) { r = extent(); };
    container_->OnUpdateContent = [this, draw](TCustomContainer*, TCanvas* canvas, TCoordinateTransformator* t,
                                               TDrawPhase phase, uint32_t, std::unique_ptr<TObject>&, bool& done) {
        // Set in whatever phase the call comes, as the drawing is finished within a single call
        // and has nothing to resume.
        done = true;
        if (phase == dpDrawing && canvas && t)
            draw(*container_, *canvas, *t);
    };
    container_->installEventFilter(this);
    const std::pair<QToolButton*, TPreviewTool> tools[] = {
        {zoomIn_, TPreviewTool::ZoomIn}, {zoomOut_, TPreviewTool::ZoomOut}, {pan_, TPreviewTool::Pan}};
    // A clicked checkable button passes its new state, so clicking the active tool again passes
    // false and selects no tool. The capture gives the structured binding a name of its own, since
    // C++17 does not allow capturing the binding directly.
    for (const auto& [button, tool] : tools)
        connect(button, &QToolButton::clicked, this,
                [this, tool = tool](bool on) { SetTool(on ? tool : TPreviewTool::None); });
    connect(zoomToAll_, &QToolButton::clicked, this,
            [this] { Application::GuardedCall([this] { container_->ShowFullExtent(2); }); });
}

// Qt drops a destroyed filter from the view's list by itself.
TPreviewView::~TPreviewView() = default;

// Keeps at most one of the three buttons checked and allows none, which an exclusive button group
// would not. setChecked does not emit clicked, so this does not call itself again.
void TPreviewView::SetTool(TPreviewTool tool)
{
    tool_ = tool;
    zoomIn_->setChecked(tool == TPreviewTool::ZoomIn);
    zoomOut_->setChecked(tool == TPreviewTool::ZoomOut);
    pan_->setChecked(tool == TPreviewTool::Pan);
}

// Acts on left presses in the container while a tool is active. Returning true keeps the press
// from the container, as for zooming; returning false lets it through, as for panning or no tool.
bool TPreviewView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != container_ || event->type() != QEvent::MouseButtonPress)
        return QObject::eventFilter(watched, event);
    // Without its zoom buttons the view takes no input at all.
    if (zoomIn_->isHidden())
        return true;
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() != Qt::LeftButton || tool_ == TPreviewTool::None)
        return false;
    const QPoint at = press->position().toPoint();
    const TPoint p{at.x(), at.y()};
    switch (tool_) {
    case TPreviewTool::ZoomIn:
        Application::GuardedCall(
            [&] { container_->RectInput ? container_->ZoomInByRect() : container_->ZoomInAt(&p, 2, false); });
        return true;
    case TPreviewTool::ZoomOut:
        Application::GuardedCall(
            [&] { container_->RectInput ? container_->ZoomOutByRect() : container_->ZoomOutAt(&p, 2, false); });
        return true;
    case TPreviewTool::Pan:
        // The view records the press first; the drag starts once the press has been handled and
        // only while the button is still down.
        QTimer::singleShot(0, container_,
                           [this] { Application::GuardedCall([this] { container_->DragPan(false, 0); }); });
        return false;
    case TPreviewTool::None: break;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The full-window preview

TPreviewDialogFull::TPreviewDialogFull(QWidget* owner, const QString& fileName, TColor background, TExtentSource extent,
                                       TDrawSource draw)
    : TModalForm(owner)
{
    setWindowTitle(SFullWindowCaption.arg(QFileInfo(fileName).fileName()));
    setWindowFlag(Qt::Tool);
    setSizeGripEnabled(true);
    resize(640, 480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(3, 3, 3, 3);
    auto* bar = new QToolBar(this);
    view_ = new TPreviewView(this, background, std::move(extent), std::move(draw));
    bar->addWidget(view_->ToolButtonZoomIn());
    bar->addWidget(view_->ToolButtonZoomOut());
    bar->addWidget(view_->ToolButtonPan());
    bar->addSeparator();
    bar->addWidget(view_->ToolButtonZoomToAll());
    column->addWidget(bar);
    // The stretch factor gives the view the extra height when the window is enlarged.
    column->addWidget(&view_->Container(), 1);
}

TPreviewDialogFull::~TPreviewDialogFull() = default;

void TPreviewDialogFull::showEvent(QShowEvent* event)
{
    TModalForm::showEvent(event);
    // Fitted after the base class has handled the show, so the extent is matched to the window's
    // layout and not to the size the container had at construction.
    Application::GuardedCall([this] { view_->Container().ShowFullExtent(0); });
}

// ---------------------------------------------------------------------------------------------
// The raster information window

TRasterInformationForm::TRasterInformationForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SInformationCaption);
    auto* column = new QVBoxLayout(this);
    PageControl1 = new QTabWidget(this);
    column->addWidget(PageControl1);

    // Created without a parent, as addTab below hands ownership to the tab widget; the same goes
    // for the layers page.
    auto* general = new QWidget;
    auto* generalColumn = new QVBoxLayout(general);
    auto* group1 = new QGroupBox(SGeneralGroup, general);
    auto* form1 = new QFormLayout(group1);
    auto value = [](QWidget* parent, const QString& text = QString()) {
        auto* l = new QLabel(text, parent);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    LabelFileName = value(group1);
    LabelFileName->setMinimumWidth(kFileNameWidth);
    LabelFileSize = value(group1);
    LabelFormat = value(group1);
    LabelSize = value(group1);
    LabelColorDepth = value(group1);
    form1->addRow(SFileNameLabel, LabelFileName);
    form1->addRow(SFileSizeLabel, LabelFileSize);
    form1->addRow(SFormatLabel, LabelFormat);
    form1->addRow(SSizeLabel, LabelSize);
    form1->addRow(SDepthLabel, LabelColorDepth);
    auto* group2 = new QGroupBox(SDocumentGroup, general);
    auto* form2 = new QFormLayout(group2);
    // These placeholders stand until Fill runs, which sets all four labels unconditionally.
    LabelTitle = value(group2, QStringLiteral("(не задано)"));
    LabelSubject = value(group2, QStringLiteral("(не задана)"));
    LabelAuthor = value(group2, QStringLiteral("(не задан)"));
    LabelCopyright = value(group2, QStringLiteral("(не задано)"));
    form2->addRow(STitleLabel, LabelTitle);
    form2->addRow(SSubjectLabel, LabelSubject);
    form2->addRow(SAuthorLabel, LabelAuthor);
    form2->addRow(SCopyrightLabel, LabelCopyright);
    generalColumn->addWidget(group1);
    generalColumn->addWidget(group2);
    generalColumn->addStretch();
    PageControl1->addTab(general, SGeneralTab);

    auto* layers = new QWidget;
    auto* layersColumn = new QVBoxLayout(layers);
    auto* group3 = new QGroupBox(SLayersGroup, layers);
    auto* memoColumn = new QVBoxLayout(group3);
    Memo = new QPlainTextEdit(group3);
    Memo->setReadOnly(true);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memoColumn->addWidget(Memo);
    layersColumn->addWidget(group3);
    PageControl1->addTab(layers, SLayersTab);

    ButtonOk = new QPushButton(SClose, this);
    ButtonOk->setDefault(true);
    // Closing goes through reject, so the button ends the window the same way as the Escape key.
    connect(ButtonOk, &QPushButton::clicked, this, [this] { reject(); });
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ButtonOk);
    column->addLayout(buttons);
}

// Copies the texts into the widgets, so the form does not need the raster afterwards. The layers
// become one line each in the memo, which does not wrap.
void TRasterInformationForm::Fill(TRaster& raster)
{
    const TRasterInformationTexts t = RasterInformation(raster);
    // A long path is shortened in the middle; the whole one stays in the hint.
    LabelFileName->setText(LabelFileName->fontMetrics().elidedText(t.FileName, Qt::ElideMiddle, kFileNameWidth));
    LabelFileName->setToolTip(t.FileName);
    LabelFileSize->setText(t.FileSize);
    if (!t.Format.isEmpty())
        LabelFormat->setText(t.Format);
    LabelSize->setText(t.Size);
    LabelColorDepth->setText(t.ColorDepth);
    LabelTitle->setText(t.Title);
    LabelSubject->setText(t.Subject);
    LabelAuthor->setText(t.Author);
    LabelCopyright->setText(t.Copyright);
    Memo->setPlainText(t.Layers.join(u'\n'));
}

// Returns once the window is closed, so the raster has to live only for the duration of the call.
void ShowRasterInformation(TRaster& raster, QWidget* owner)
{
    TRasterInformationForm form(owner);
    form.Fill(raster);
    form.ShowModal();
}

// ---------------------------------------------------------------------------------------------
// Raster-loading progress

void RasterLoadingProgress(int kind, int position, const QString& caption)
{
    switch (kind) {
    case RasterProgressKinds::rpBegin: BeginProgress(100, caption.isEmpty() ? SLoadingRaster : caption, 150); break;
    case RasterProgressKinds::rpPosition: SetProgressPosition(position); break;
    case RasterProgressKinds::rpEnd: EndProgress(); break;
    default: break;
    }
}
