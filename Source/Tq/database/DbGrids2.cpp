#include "DbGrids2.h"

#include "AnsiCodePage.h"
#include "Dialogs.h"
#include "FileSave.h"
#include "Graphics.h"
#include "Printers.h"
#include "Storages.h"
#include "SysUtils.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QStringDecoder>
#include <QScreen>
#include <qdrawutil.h>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtEndian>
#include <array>
#include <cmath>

namespace {

// Rows read each time the view scrolls past the rows read so far.
constexpr int kGridFetchRows = 256;

// Lists and printouts show every row, not only those a view has read.
void fetchAllRows(TDataSet& ds)
{
    while (ds.RowsPending())
        ds.FetchRows(kGridFetchRows * 64);
}

const QString SFieldCaption = QStringLiteral("Поле \"%1\"");
const QString SMemoStatus = QStringLiteral("В тексте %1 символов");
const QString SReadOnlySuffix = QStringLiteral("(только для чтения)");
const QString SPictureStatus = QStringLiteral("Изображение %1x%2");
const QString SNoPicture = QStringLiteral("Изображения нет");
const QString SEmptyRecord = QStringLiteral("Запись пустая");
const QString SEmptyField = QStringLiteral("Поле пустое, печать невозможна");
const QString SNotAPicture = QStringLiteral("Данные не являются рисунком");
const QString SFileTooLarge = QStringLiteral("Файл \"%1\" слишком велик для поля");
const QString SLoadCommand = QStringLiteral("Загрузить...");
const QString SSaveAsCommand = QStringLiteral("Сохранить как...");
const QString SPrintCommand = QStringLiteral("Печать...");
const QString SCutCommand = QStringLiteral("Вырезать");
const QString SCopyCommand = QStringLiteral("Копировать");
const QString SPasteCommand = QStringLiteral("Вставить");
const QString SDeleteCommand = QStringLiteral("Удалить");
const QString SUndoCommand = QStringLiteral("Отменить");
const QString SSelectAllCommand = QStringLiteral("Выделить все");
const QString SFitCommand = QStringLiteral("Подогнать под изображение");
const QString SScaleMenu = QStringLiteral("Масштаб");
const QString SToolBarItem = QStringLiteral("Панель инструментов");
const QString SStatusBarItem = QStringLiteral("Строка статуса");
const QString STextFilter = QStringLiteral("Текстовые файлы (*.txt)|*.TXT|Все файлы (*.*)|*.*");
const QString SPictureFilter = QStringLiteral("Рисунки Windows (*.BMP)|*.BMP");
const QString SStatusBarKey = QStringLiteral("StatusBarVisible");
const QString SToolBarKey = QStringLiteral("ToolBarVisible");
const QString SNavFirst = QStringLiteral("Первая запись");
const QString SNavPrior = QStringLiteral("Предыдущая запись");
const QString SNavNext = QStringLiteral("Следующая запись");
const QString SNavLast = QStringLiteral("Последняя запись");
const QString SNavPost = QStringLiteral("Сохранить изменения");
const QString SNavCancel = QStringLiteral("Отменить изменения");
const QString SNavRefresh = QStringLiteral("Обновить данные");
const QString SNavDelete = QStringLiteral("Удалить запись");
const QString SDeleteRecordQuestion = QStringLiteral("Удалить запись?");

constexpr int GlyphWidth = 18;
constexpr int GlyphHeight = 13;
constexpr uint16_t PictureBlobCount = 1;
constexpr uint16_t PictureBlobType = 0x0100;

// Draws one glyph: a page for blobs, lines for memos, a frame for pictures, a circle for OLE;
// hollow forms for empty fields; check boxes for the three check states.
QPixmap makeGlyph(int index)
{
    QPixmap pm(GlyphWidth, GlyphHeight);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    const bool empty = index >= GlyphEmptyOffset && index < GlyphChecked;
    const int kind = empty ? index - GlyphEmptyOffset : index;
    const QColor ink = empty ? QColor(128, 128, 128) : QColor(0, 0, 0);
    p.setPen(ink);
    const QRect box(4, 1, 10, 10);
    switch (kind) {
    case GlyphBlob:
        p.drawRect(box);
        if (!empty)
            p.fillRect(box.adjusted(2, 2, -1, -1), QColor(0, 0, 128));
        break;
    case GlyphMemo:
        p.drawRect(box);
        if (!empty)
            for (int y = 3; y <= 9; y += 2)
                p.drawLine(6, y, 12, y);
        break;
    case GlyphPict:
        p.drawRect(box);
        if (!empty) {
            p.fillRect(QRect(6, 6, 7, 4), QColor(0, 128, 0));
            p.fillRect(QRect(6, 3, 3, 3), QColor(255, 255, 0));
        }
        break;
    case GlyphOle:
        p.drawEllipse(box);
        if (!empty)
            p.setBrush(QColor(128, 0, 0)), p.drawEllipse(box.adjusted(3, 3, -3, -3));
        break;
    default: {
        p.fillRect(box, index == GlyphGrayed ? QColor(192, 192, 192) : QColor(255, 255, 255));
        p.drawRect(box);
        if (index == GlyphChecked) {
            p.setPen(QPen(QColor(0, 0, 0), 2));
            p.drawLine(6, 6, 8, 9);
            p.drawLine(8, 9, 12, 3);
        }
        break;
    }
    }
    return pm;
}

QString joinNonEmpty(const QString& a, const QString& b)
{
    if (b.isEmpty())
        return a;
    return a.isEmpty() ? b : a + QStringLiteral(", ") + b;
}

// Whether the first occurrence of `text` in the ";"-separated list is a whole entry.
bool wholeEntry(const QString& list, const QString& text)
{
    const qsizetype p = list.indexOf(text);
    if (p < 0)
        return false;
    const qsizetype e = p + text.size();
    return (p == 0 || list.at(p - 1) == u';') && (e == list.size() || list.at(e) == u';');
}

void enterEdit(TDataSet& ds)
{
    if (ds.State() == TDataSetState::dsBrowse)
        ds.Edit();
}

} // namespace

// --- alignment and drop-down placement ---------------------------------------------------------

Qt::Alignment VisualAlignment(TAlignment alignment, bool rightToLeft)
{
    Qt::Alignment horizontal = alignment == taCenter         ? Qt::AlignHCenter
                               : alignment == taRightJustify ? Qt::AlignRight
                                                             : Qt::AlignLeft;
    if (rightToLeft && horizontal != Qt::AlignHCenter)
        horizontal = horizontal == Qt::AlignLeft ? Qt::AlignRight : Qt::AlignLeft;
    return horizontal | Qt::AlignAbsolute;
}

QRect DropDownRect(const QRect& editor, const QSize& size, TDropDownAlign align, bool rightToLeft, const QRect& screen)
{
    if (rightToLeft && align != daCenter)
        align = align == daLeft ? daRight : daLeft;
    const int x = align == daRight    ? editor.right() + 1 - size.width()
                  : align == daCenter ? editor.left() + (editor.width() - size.width()) / 2
                                      : editor.left();
    int y = editor.bottom() + 1;
    if (y + size.height() > screen.bottom() + 1)
        y = editor.top() - size.height();
    return QRect(QPoint(x, y), size);
}

// --- glyphs, check states, picture blobs --------------------------------------------------------

const QPixmap& DBGridGlyph(int index)
{
    static const std::array<QPixmap, 11> glyphs = [] {
        std::array<QPixmap, 11> g;
        for (int i = 0; i < 11; ++i)
            g[size_t(i)] = makeGlyph(i);
        return g;
    }();
    return glyphs.at(size_t(std::clamp(index, 0, 10)));
}

int GetFieldGlyph(const TField* field)
{
    if (!field)
        return -1;
    int g = -1;
    switch (field->DataType()) {
    case ftBytes:
    case ftVarBytes:
    case ftBlob:
    case ftTypedBinary:
    case ftADT:
    case ftArray:
    case ftReference:
    case ftDataSet:
    case ftOraBlob:
    case ftOraClob: g = GlyphBlob; break;
    case ftMemo:
    case ftFmtMemo: g = GlyphMemo; break;
    case ftGraphic: g = GlyphPict; break;
    case ftParadoxOle:
    case ftDBaseOle:
    case ftInterface:
    case ftIDispatch: g = GlyphOle; break;
    default: return -1;
    }
    try {
        if (field->IsNull())
            g += GlyphEmptyOffset;
    } catch (const std::exception&) {
        g += GlyphEmptyOffset;
    }
    return g;
}

int FieldCheckState(const TField* field, const QString& valueChecked, const QString& valueUnchecked)
{
    try {
        if (!field || field->IsNull())
            return 2;
        if (field->DataType() == ftBoolean)
            return field->AsBoolean() ? 1 : 0;
        const QString text = field->AsString().toUpper();
        if (text.isEmpty())
            return 2;
        if (wholeEntry(valueChecked.toUpper(), text))
            return 1;
        if (wholeEntry(valueUnchecked.toUpper(), text))
            return 0;
    } catch (const std::exception&) {
    }
    return 2;
}

namespace {
bool pictureHeaded(const QByteArray& blob)
{
    if (blob.size() < 8)
        return false;
    const auto* b = reinterpret_cast<const uchar*>(blob.constData());
    return qFromLittleEndian<quint16>(b) == PictureBlobCount && qFromLittleEndian<quint16>(b + 2) == PictureBlobType
           && qint64(qFromLittleEndian<quint32>(b + 4)) == blob.size() - 8;
}

QByteArray headedPicture(const QByteArray& file)
{
    QByteArray blob(8, '\0');
    auto* b = reinterpret_cast<uchar*>(blob.data());
    qToLittleEndian<quint16>(PictureBlobCount, b);
    qToLittleEndian<quint16>(PictureBlobType, b + 2);
    qToLittleEndian<quint32>(quint32(file.size()), b + 4);
    return blob + file;
}
} // namespace

QImage PictureFromBlob(const QByteArray& blob)
{
    QImage image;
    if (pictureHeaded(blob) && blob.size() > 8 && image.loadFromData(blob.mid(8)))
        return image;
    if (!blob.isEmpty() && !image.loadFromData(blob))
        image = QImage();
    return image;
}

QByteArray PictureFileFromBlob(const QByteArray& blob) { return pictureHeaded(blob) ? blob.mid(8) : blob; }

QByteArray PictureToBlob(const QImage& image)
{
    QByteArray data;
    if (!image.isNull()) {
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "BMP");
    }
    return headedPicture(data);
}

QByteArray PictureFileToBlob(const QByteArray& file)
{
    QImage image;
    if (file.isEmpty() || !image.loadFromData(file))
        throw EInvalidGraphic(SNotAPicture);
    if (file.startsWith("BM"))
        return headedPicture(file);
    return PictureToBlob(image);
}

// --- columns ---------------------------------------------------------------------------------

class TColumn::TLookupLink : public TDataLink {
public:
    explicit TLookupLink(TColumn* column) : column_(column) {}

protected:
    void ActiveChanged() override { dropCache(); }
    void DataSetChanged() override { dropCache(); }
    void DataSetScrolled(int) override {} // a moved cursor changes no text
    void LayoutChanged() override { dropCache(); }
    void RecordChanged(TField*) override { dropCache(); }

private:
    void dropCache()
    {
        if (!column_->locating_)
            column_->InvalidateLookup();
    }
    TColumn* column_;
};

TColumn::TColumn(TCustomDBXGrid* grid) : grid_(grid) {}
TColumn::~TColumn() = default;

int TColumn::Index() const
{
    for (int i = 0; i < grid_->ColumnCount(); ++i)
        if (grid_->Columns(i) == this)
            return i;
    return -1;
}

TField* TColumn::Field() const
{
    if (field_ || FieldName.isEmpty())
        return field_;
    TDataSet* ds = grid_->DataSet();
    if (!ds || !ds->Active())
        return nullptr;
    const_cast<TColumn*>(this)->field_ = ds->FindField(FieldName);
    return field_;
}

void TColumn::SetField(TField* field)
{
    field_ = field;
    FieldName = field ? field->FieldName() : QString();
}

QStringList& TColumn::PickValues()
{
    if (!pickValues_)
        pickValues_ = std::make_unique<QStringList>();
    return *pickValues_;
}

void TColumn::SetPickValues(const QStringList* values)
{
    if (!values)
        pickValues_.reset();
    else
        PickValues() = *values;
}

bool TColumn::Selected() const { return grid_->SelectedIndex() >= 0 && grid_->SelectedIndex() == Index(); }

void TColumn::SetSelected(bool value)
{
    if (value)
        grid_->SetSelectedIndex(Index());
    else if (Selected())
        grid_->SetSelectedIndex(-1);
}

TDataSource* TColumn::LookupDataSource() const { return lookupLink_ ? lookupLink_->DataSource() : nullptr; }

void TColumn::SetLookupDataSource(TDataSource* source)
{
    if (!lookupLink_)
        lookupLink_ = std::make_unique<TLookupLink>(this);
    lookupLink_->SetDataSource(source);
    changed();
}

void TColumn::SetKeyField(const QString& value)
{
    keyField_ = value;
    changed();
}

void TColumn::SetListField(const QString& value)
{
    listField_ = value;
    changed();
}

void TColumn::SetDropDownAlign(TDropDownAlign value)
{
    dropDownAlign_ = value;
    changed();
}

void TColumn::SetDropDownWidth(int value)
{
    dropDownWidth_ = value;
    changed();
}

void TColumn::changed()
{
    InvalidateLookup();
    if (grid_)
        grid_->viewport()->update();
}

void TColumn::InvalidateLookup()
{
    lookupCache_[0].clear();
    lookupCache_[1].clear();
}

void TColumn::Assign(const TColumn& source)
{
    FieldName = source.FieldName;
    field_ = nullptr;
    Title = source.Title;
    TitleAlignment = source.TitleAlignment;
    Width = source.Width;
    Alignment = source.Alignment;
    Color = source.Color;
    ReadOnly = source.ReadOnly;
    PickList = source.PickList;
    DropDownRows = source.DropDownRows;
    ButtonStyle = source.ButtonStyle;
    SetPickValues(source.pickValues_.get());
    keyField_ = source.keyField_;
    listField_ = source.listField_;
    dropDownAlign_ = source.dropDownAlign_;
    dropDownWidth_ = source.dropDownWidth_;
    ValueChecked = source.ValueChecked;
    ValueUnchecked = source.ValueUnchecked;
    SetLookupDataSource(source.LookupDataSource());
}

bool TColumn::LookupActive() const
{
    TDataSource* s = LookupDataSource();
    return s && s->DataSet() && s->DataSet()->Active();
}

QString TColumn::LookupText(bool plain) const
{
    if (!LookupActive())
        return QString();
    TField* f = Field();
    QVariant key;
    try {
        if (!f || f->IsNull())
            return QString();
        key = f->Value();
    } catch (const std::exception&) {
        return QString();
    }
    // Painting asks for every visible cell; the lookup data set is searched once per key.
    auto& cache = lookupCache_[plain ? 1 : 0];
    const QString cacheKey = key.toString();
    if (auto it = cache.constFind(cacheKey); it != cache.constEnd())
        return *it;
    QString text;
    TDataSet* lookup = LookupDataSource()->DataSet();
    locating_ = true;
    try {
        if (lookup->Locate(keyField_, std::vector<QVariant>{key}, 0)) {
            for (const QString& name : listField_.split(u';')) {
                TField* lf = lookup->FindField(name.trimmed());
                if (!lf)
                    continue;
                text = joinNonEmpty(text, plain ? lf->AsString() : lf->DisplayText());
            }
        }
    } catch (const std::exception&) {
    }
    locating_ = false;
    cache.insert(cacheKey, text);
    return text;
}

std::optional<QString> TColumn::PickText(const QString& stored) const
{
    if (PickList.isEmpty() || !pickValues_ || pickValues_->size() != PickList.size())
        return std::nullopt;
    const qsizetype i = pickValues_->indexOf(stored);
    return i < 0 ? QString() : PickList.at(i);
}

// --- the grid's data link and model ----------------------------------------------------------

class TCustomDBXGrid::TGridLink : public TDataLink {
public:
    explicit TGridLink(TCustomDBXGrid* grid) : grid_(grid) {}

    bool WasActive = false;

protected:
    // State changes (edit, insert) arrive here too; only opening and closing change the layout.
    void ActiveChanged() override
    {
        if (Active() != WasActive) {
            WasActive = Active();
            grid_->LayoutChanged();
        } else
            grid_->RecordChanged(nullptr);
    }
    void DataSetChanged() override { grid_->DataChanged(); }
    void DataSetScrolled(int) override { grid_->DataScrolled(); }
    void LayoutChanged() override { grid_->LayoutChanged(); }
    void RecordChanged(TField* field) override { grid_->RecordChanged(field); }

private:
    TCustomDBXGrid* grid_;
};

TDBXGridModel::TDBXGridModel(TCustomDBXGrid* grid) : QAbstractTableModel(grid), grid_(grid) {}

int TDBXGridModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    TDataSet* ds = grid_->DataSet();
    return ds ? ds->DisplayRowCount() : 0;
}

int TDBXGridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : grid_->ColumnCount(); }

QVariant TDBXGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return QVariant();
    try {
        if (role == Qt::DisplayRole)
            return grid_->CellContent(index.row(), index.column()).Text;
        if (role == Qt::EditRole) {
            TDataSet* ds = grid_->DataSet();
            if (ds && index.row() == ds->ActiveDisplayRow())
                return grid_->EditText(index.column());
            return grid_->CellContent(index.row(), index.column()).Text;
        }
    } catch (const std::exception&) {
    }
    return QVariant();
}

QVariant TDBXGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= grid_->ColumnCount())
        return QAbstractTableModel::headerData(section, orientation, role);
    const TColumn* c = grid_->Columns(section);
    switch (role) {
    case Qt::DisplayRole: {
        if (!c->Title.isEmpty() || c->FieldName.isEmpty())
            return c->Title;
        TField* f = c->Field();
        return f ? f->DisplayName() : c->FieldName;
    }
    case Qt::FontRole: {
        QFont font = grid_->font();
        font.setBold(c->Selected());
        return font;
    }
    case Qt::TextAlignmentRole:
        return (VisualAlignment(c->TitleAlignment, grid_->isRightToLeft()) | Qt::AlignVCenter).toInt();
    default: return QVariant();
    }
}

Qt::ItemFlags TDBXGridModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.isValid() && grid_->CanEditShow(index.column()))
        f |= Qt::ItemIsEditable;
    return f;
}

bool TDBXGridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    try {
        grid_->SetEditText(index.column(), value.toString());
        return true;
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        return false;
    }
}

bool TDBXGridModel::canFetchMore(const QModelIndex& parent) const
{
    TDataSet* ds = grid_->DataSet();
    return !parent.isValid() && ds && ds->Active() && ds->RowsPending();
}

void TDBXGridModel::fetchMore(const QModelIndex& parent)
{
    TDataSet* ds = grid_->DataSet();
    if (parent.isValid() || !ds)
        return;
    try {
        ds->FetchRows(kGridFetchRows);
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    RowsArrived();
}

void TDBXGridModel::RowsArrived()
{
    const int rows = rowCount();
    if (rows > shownRows_) {
        beginInsertRows(QModelIndex(), shownRows_, rows - 1);
        endInsertRows();
    }
    shownRows_ = rows;
}

void TDBXGridModel::Reset()
{
    beginResetModel();
    endResetModel();
    shownRows_ = rowCount();
}

void TDBXGridModel::RowChanged(int row)
{
    if (row >= 0 && row < rowCount() && columnCount() > 0)
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
}

// --- the grid --------------------------------------------------------------------------------

TCustomDBXGrid::TCustomDBXGrid(QWidget* parent)
    : QTableView(parent), link_(std::make_unique<TGridLink>(this)), model_(new TDBXGridModel(this))
{
    setModel(model_);
    setItemDelegate(new TDBXGridDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                    | QAbstractItemView::AnyKeyPressed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setSectionsMovable(true);
    horizontalHeader()->setSectionsClickable(true);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TCustomDBXGrid::titleClicked);
    connect(horizontalHeader(), &QHeaderView::sectionMoved, this, &TCustomDBXGrid::sectionMoved);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, &TCustomDBXGrid::sectionResized);
    SetOptions(DefaultDBGridOptions);
}

QString DeleteRecordQuestion() { return SDeleteRecordQuestion; }

bool ConfirmAndDelete(TDataSet& dataSet, bool confirm)
{
    if (!dataSet.Active() || dataSet.IsEmpty())
        return false;
    if (confirm && MessageDlg(SDeleteRecordQuestion, mtConfirmation, mbOKCancel) != mrOk)
        return false;
    dataSet.Delete();
    return true;
}

void TCustomDBXGrid::SetOptions(TDBGridOptions options)
{
    options_ = options;
    horizontalHeader()->setVisible(options & dgTitles);
    verticalHeader()->setVisible(options & dgIndicator);
    setShowGrid(options & (dgColLines | dgRowLines));
    horizontalHeader()->setSectionResizeMode((options & dgColumnResize) ? QHeaderView::Interactive
                                                                        : QHeaderView::Fixed);
    horizontalHeader()->setSectionsMovable(options & dgColumnResize);
    setTabKeyNavigation(options & dgTabs);
    setSelectionBehavior((options & dgRowSelect) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    MultiSelect = options & dgMultiSelect;
    setEditTriggers((options & dgEditing) ? (QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed
                                             | QAbstractItemView::AnyKeyPressed)
                                          : QAbstractItemView::NoEditTriggers);
    viewport()->update();
}

void TCustomDBXGrid::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    // A new record nothing was typed into goes when the focus leaves the grid (not into its editor).
    TDataSet* ds = DataSet();
    if (!(options_ & dgCancelOnExit) || !ds || ds->State() != TDataSetState::dsInsert || ds->Modified()
        || state() == EditingState || (QApplication::focusWidget() && isAncestorOf(QApplication::focusWidget())))
        return;
    try {
        ds->Cancel();
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
}

TCustomDBXGrid::~TCustomDBXGrid()
{
    // Editors and the link go first so that no data event reaches a half-destroyed grid.
    try {
        link_->SetDataSource(nullptr);
    } catch (...) {
    }
}

TDataSource* TCustomDBXGrid::DataSource() const { return link_->DataSource(); }

void TCustomDBXGrid::SetDataSource(TDataSource* source)
{
    link_->SetDataSource(source);
    link_->WasActive = link_->Active();
    LayoutChanged();
}

TDataSet* TCustomDBXGrid::DataSet() const { return link_->DataSet(); }

TColumn* TCustomDBXGrid::Columns(int index) const
{
    if (index < 0 || index >= ColumnCount())
        throw EListError(QStringLiteral("Индекс колонки %1 вне допустимых пределов").arg(index));
    return columns_[size_t(index)].get();
}

TColumn* TCustomDBXGrid::AddColumn()
{
    ownColumns_ = true;
    columns_.push_back(std::make_unique<TColumn>(this));
    return columns_.back().get();
}

void TCustomDBXGrid::ClearColumns()
{
    columns_.clear();
    selectedIndex_ = -1;
    ColumnsChanged();
}

void TCustomDBXGrid::RebuildColumns()
{
    columns_.clear();
    ownColumns_ = false;
    selectedIndex_ = -1;
    if (TDataSet* ds = DataSet(); ds && ds->Active())
        for (int i = 0; i < ds->FieldCount(); ++i) {
            TField* f = ds->Fields(i);
            if (!f->Visible)
                continue;
            columns_.push_back(std::make_unique<TColumn>(this));
            TColumn* c = columns_.back().get();
            c->SetField(f);
            c->Alignment = f->Alignment;
            c->Width = std::max(64, fontMetrics().horizontalAdvance(f->DisplayName()) + 8);
        }
    ColumnsChanged();
}

void TCustomDBXGrid::MoveColumn(int fromIndex, int toIndex)
{
    if (fromIndex < 0 || fromIndex >= ColumnCount() || toIndex < 0 || toIndex >= ColumnCount() || fromIndex == toIndex)
        return;
    const int selected = selectedIndex_;
    TColumn* selectedColumn = selected >= 0 ? Columns(selected) : nullptr;
    auto moved = std::move(columns_[size_t(fromIndex)]);
    columns_.erase(columns_.begin() + fromIndex);
    columns_.insert(columns_.begin() + toIndex, std::move(moved));
    selectedIndex_ = selectedColumn ? selectedColumn->Index() : -1;
    ColumnsChanged();
    if (OnColumnMoved)
        OnColumnMoved(fromIndex, toIndex);
}

void TCustomDBXGrid::ColumnsChanged()
{
    model_->Reset();
    applyColumnWidths();
    DataScrolled();
}

void TCustomDBXGrid::applyColumnWidths()
{
    const bool saved = syncing_;
    syncing_ = true;
    for (int i = 0; i < ColumnCount(); ++i)
        horizontalHeader()->resizeSection(i, columns_[size_t(i)]->Width);
    syncing_ = saved;
}

void TCustomDBXGrid::SetSelectedIndex(int value)
{
    value = std::clamp(value, -1, ColumnCount() - 1);
    if (value == selectedIndex_)
        return;
    selectedIndex_ = value;
    horizontalHeader()->viewport()->update();
    viewport()->update();
}

void TCustomDBXGrid::titleClicked(int section)
{
    if (section < 0 || section >= ColumnCount())
        return;
    TColumn* c = Columns(section);
    if (ColumnSelect && c->Field())
        c->SetSelected(!c->Selected());
    if (OnTitleClick)
        OnTitleClick(c);
}

void TCustomDBXGrid::sectionMoved(int logical, int oldVisual, int newVisual)
{
    Q_UNUSED(logical);
    if (syncing_)
        return;
    // The header only moved its picture; the columns themselves change order.
    syncing_ = true;
    horizontalHeader()->moveSection(newVisual, oldVisual);
    syncing_ = false;
    MoveColumn(oldVisual, newVisual);
}

void TCustomDBXGrid::sectionResized(int logical, int, int newSize)
{
    if (syncing_ || logical < 0 || logical >= ColumnCount())
        return;
    columns_[size_t(logical)]->Width = newSize;
    ColWidthsChanged();
}

bool TCustomDBXGrid::CellHighlighted(int row) const
{
    TDataSet* ds = DataSet();
    if (ds && link_->Active()) {
        bool selected = false;
        if (OnGetRecordSelected) {
            OnGetRecordSelected(const_cast<TCustomDBXGrid*>(this), selected);
            return selected;
        }
        if (MultiSelect) {
            const auto bm = ds->GetBookmark();
            (void)row;
            for (const auto& b : SelectedRows)
                if (b == bm)
                    return true;
        }
    }
    return false;
}

QString TCustomDBXGrid::cellText(const TColumn& column) const
{
    TField* f = column.Field();
    if (!f)
        return QString();
    if (auto pick = column.PickText(f->AsString()))
        return *pick;
    if (column.LookupActive())
        return column.LookupText(false);
    return f->DisplayText();
}

TCustomDBXGrid::TCellContent TCustomDBXGrid::CellContent(int row, int column) const
{
    TCellContent content;
    TDataSet* ds = DataSet();
    if (!ds || column < 0 || column >= ColumnCount())
        return content;
    TDataSet::TReadRowScope scope(*ds, row);
    if (!scope.Valid())
        return content;
    const TColumn& c = *columns_[size_t(column)];
    content.Highlighted = CellHighlighted(row);
    TField* f = c.Field();
    if (!f)
        return content;
    const int g = GetFieldGlyph(f);
    if (g >= 0 || f->DataType() == ftBoolean || !c.ValueChecked.isEmpty() || !c.ValueUnchecked.isEmpty()) {
        if (g >= 0)
            content.Glyph = g;
        else {
            content.CheckState = FieldCheckState(f, c.ValueChecked, c.ValueUnchecked);
            static constexpr int byState[3] = {GlyphUnchecked, GlyphChecked, GlyphGrayed};
            content.Glyph = byState[content.CheckState];
        }
        return content;
    }
    try {
        content.Text = cellText(c);
    } catch (const std::exception&) {
    }
    return content;
}

bool TCustomDBXGrid::CanEditShow(int column) const
{
    if (ReadOnly || column < 0 || column >= ColumnCount())
        return false;
    TDataSet* ds = DataSet();
    if (!ds || !link_->Active() || !ds->CanModify())
        return false;
    const TColumn& c = *columns_[size_t(column)];
    TField* f = c.Field();
    if (!f)
        return false;
    if (GetFieldGlyph(f) >= 0 || f->DataType() == ftBoolean)
        return false;
    return c.ValueChecked.isEmpty() || c.ValueUnchecked.isEmpty();
}

TEditStyle TCustomDBXGrid::EditStyle(int column) const
{
    const TColumn& c = *Columns(column);
    TField* f = c.Field();
    if (c.ButtonStyle != TColumnButtonStyle::cbsAuto || !f)
        return c.ButtonStyle == TColumnButtonStyle::cbsEllipsis ? TEditStyle::esEllipsis : TEditStyle::esSimple;
    if (f->Lookup()) {
        TField* key = DataSet() ? DataSet()->FindField(f->KeyFields) : nullptr;
        return key && key->CanModify() && !c.ReadOnly && !ReadOnly ? TEditStyle::esDataList : TEditStyle::esSimple;
    }
    if (c.LookupActive())
        return TEditStyle::esDataList;
    if (!c.PickList.isEmpty() && !c.ReadOnly)
        return TEditStyle::esPickList;
    if (f->DataType() == ftReference || f->DataType() == ftDataSet)
        return TEditStyle::esEllipsis;
    return TEditStyle::esSimple;
}

QString TCustomDBXGrid::EditText(int column) const
{
    const TColumn& c = *Columns(column);
    TField* f = c.Field();
    if (!f)
        return QString();
    if (auto pick = c.PickText(f->AsString()))
        return *pick;
    if (c.LookupActive())
        return c.LookupText(true);
    return f->AsString();
}

void TCustomDBXGrid::SetEditText(int column, const QString& text)
{
    const TColumn& c = *Columns(column);
    TField* f = c.Field();
    TDataSet* ds = DataSet();
    if (!f || !ds || c.LookupActive() || c.ReadOnly)
        return;
    if (text == EditText(column))
        return;
    QString value = text;
    if (c.PickText(QString())) {
        const qsizetype i = c.PickList.indexOf(text);
        if (i >= 0)
            value = const_cast<TColumn&>(c).PickValues().at(i);
    }
    enterEdit(*ds);
    if (value.isEmpty() && !IsStringFieldType(f->DataType()))
        f->Clear();
    else
        f->SetAsString(value);
}

QStringList TCustomDBXGrid::DropDownItems(int column) const
{
    const TColumn& c = *Columns(column);
    TField* f = c.Field();
    QStringList items;
    if (!f)
        return items;
    auto collect = [&](TDataSet& lookup, const QString& listFields) {
        const QStringList names = listFields.split(u';');
        fetchAllRows(lookup);
        for (int r = 0; r < lookup.DisplayRowCount(); ++r) {
            TDataSet::TReadRowScope scope(lookup, r);
            QString text;
            for (const QString& n : names)
                if (TField* lf = lookup.FindField(n.trimmed()))
                    text = joinNonEmpty(text, lf->DisplayText());
            items << text;
        }
    };
    switch (EditStyle(column)) {
    case TEditStyle::esDataList:
        if (f->Lookup() && f->LookupDataSet && f->LookupDataSet->Active())
            collect(*f->LookupDataSet, f->LookupResultField);
        else if (c.LookupActive())
            collect(*c.LookupDataSource()->DataSet(), c.ListField());
        break;
    case TEditStyle::esPickList: items = c.PickList; break;
    default: break;
    }
    return items;
}

void TCustomDBXGrid::CloseUp(int column, int index)
{
    TColumn& c = *Columns(column);
    TField* f = c.Field();
    TDataSet* ds = DataSet();
    if (!f || !ds || index < 0)
        return;
    switch (EditStyle(column)) {
    case TEditStyle::esDataList: {
        if (f->Lookup() && f->LookupDataSet && f->LookupDataSet->Active()) {
            TField* key = ds->FindField(f->KeyFields);
            QVariant value;
            {
                TDataSet::TReadRowScope scope(*f->LookupDataSet, index);
                TField* lookupKey = f->LookupDataSet->FindField(f->LookupKeyFields);
                if (!scope.Valid() || !key || !lookupKey || !key->CanModify())
                    return;
                value = lookupKey->Value();
            }
            enterEdit(*ds);
            key->SetValue(value);
        } else if (c.LookupActive()) {
            TDataSet& lookup = *c.LookupDataSource()->DataSet();
            QVariant value;
            {
                TDataSet::TReadRowScope scope(lookup, index);
                TField* lookupKey = lookup.FindField(c.KeyField());
                if (!scope.Valid() || !lookupKey || !f->CanModify())
                    return;
                value = lookupKey->Value();
            }
            enterEdit(*ds);
            f->SetValue(value);
        }
        break;
    }
    case TEditStyle::esPickList: {
        if (index >= c.PickList.size() || !f->CanModify())
            return;
        const QString value = c.HasPickValues() && c.PickValues().size() == c.PickList.size() ? c.PickValues().at(index)
                                                                                              : c.PickList.at(index);
        enterEdit(*ds);
        f->SetAsString(value);
        break;
    }
    default: break;
    }
}

void TCustomDBXGrid::Print(IPrinterDevice& printer, const QString& title)
{
    TDataSet* ds = DataSet();
    printer.BeginDoc(title);
    try {
        QPainter* p = printer.Canvas().Painter();
        const int dpi = printer.PixelsPerInchX() > 0 ? printer.PixelsPerInchX() : 96;
        const double scale = dpi / 96.0;
        QFont font = this->font();
        font.setPixelSize(std::max(1, int(12 * scale)));
        p->setFont(font);
        const int lineHeight = QFontMetrics(font, p->device()).height() + int(4 * scale);
        auto columnX = [&](int i) {
            int x = 0;
            for (int k = 0; k < i; ++k)
                x += int(columns_[size_t(k)]->Width * scale);
            return x;
        };
        auto drawTitles = [&](int y) {
            for (int i = 0; i < ColumnCount(); ++i) {
                const QRect r(columnX(i), y, int(columns_[size_t(i)]->Width * scale), lineHeight);
                p->drawRect(r);
                p->drawText(r.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft,
                            model_->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString());
            }
            return y + lineHeight;
        };
        int y = drawTitles(0);
        if (ds)
            fetchAllRows(*ds);
        const int rows = ds ? ds->DisplayRowCount() : 0;
        for (int r = 0; r < rows; ++r) {
            if (y + lineHeight > printer.PageHeight()) {
                printer.NewPage();
                p = printer.Canvas().Painter();
                p->setFont(font);
                y = drawTitles(0);
            }
            for (int i = 0; i < ColumnCount(); ++i) {
                const TCellContent cell = CellContent(r, i);
                const QRect rect(columnX(i), y, int(columns_[size_t(i)]->Width * scale), lineHeight);
                if (cell.Glyph >= 0) {
                    const QPixmap& g = DBGridGlyph(cell.Glyph);
                    const QSize s = g.size() * scale;
                    p->drawPixmap(QRect(rect.center() - QPoint(s.width() / 2, s.height() / 2), s), g);
                } else
                    p->drawText(rect.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, cell.Text);
            }
            y += lineHeight;
        }
        printer.EndDoc();
    } catch (...) {
        printer.Abort();
        throw;
    }
}

void TCustomDBXGrid::DataChanged()
{
    if (state() == EditingState)
        model_->RowChanged(DataSet() ? DataSet()->ActiveDisplayRow() : -1);
    else
        model_->Reset();
    DataScrolled();
}

void TCustomDBXGrid::DataScrolled()
{
    model_->RowsArrived();
    TDataSet* ds = DataSet();
    const int row = ds ? ds->ActiveDisplayRow() : -1;
    if (row < 0 || ColumnCount() == 0) {
        viewport()->update();
        return;
    }
    const bool saved = syncing_;
    syncing_ = true;
    const int column = movingToColumn_ >= 0       ? movingToColumn_
                       : currentIndex().isValid() ? currentIndex().column()
                                                  : std::max(0, selectedIndex_);
    const QModelIndex target = model_->index(row, std::min(column, ColumnCount() - 1));
    if (currentIndex() != target)
        setCurrentIndex(target);
    syncing_ = saved;
    viewport()->update();
}

void TCustomDBXGrid::RecordChanged(TField*)
{
    TDataSet* ds = DataSet();
    model_->RowChanged(ds ? ds->ActiveDisplayRow() : -1);
}

void TCustomDBXGrid::LayoutChanged()
{
    for (auto& c : columns_)
        c->field_ = nullptr;
    if (!ownColumns_)
        RebuildColumns();
    else
        ColumnsChanged();
}

void TCustomDBXGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    TDataSet* ds = DataSet();
    if (syncing_ || !ds || !current.isValid() || current.row() == ds->ActiveDisplayRow())
        return;
    const int savedColumn = movingToColumn_;
    movingToColumn_ = current.column();
    try {
        ds->GotoDisplayRow(current.row());
        movingToColumn_ = savedColumn;
    } catch (const std::exception& e) {
        movingToColumn_ = savedColumn;
        // A record that cannot be posted keeps the cursor where it is.
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        DataScrolled();
    }
}

void TCustomDBXGrid::keyPressEvent(QKeyEvent* event)
{
    TDataSet* ds = DataSet();
    try {
        if (ds && event->key() == Qt::Key_Escape && state() != EditingState
            && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert)) {
            ds->Cancel();
            return;
        }
        if (ds && event->key() == Qt::Key_Delete && event->modifiers() == Qt::ControlModifier && state() != EditingState
            && !ReadOnly) {
            ConfirmAndDelete(*ds, options_ & dgConfirmDelete);
            return;
        }
        if (ds && event->key() == Qt::Key_Insert && !ReadOnly && ds->CanModify()) {
            ds->Insert();
            return;
        }
        if (ds && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && state() != EditingState
            && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert)) {
            ds->Post();
            return;
        }
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        return;
    }
    QTableView::keyPressEvent(event);
}

void TCustomDBXGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    TDataSet* ds = DataSet();
    if (index.isValid() && ds) {
        TField* f = Columns(index.column())->Field();
        if (f && f->IsBlob()) {
            try {
                if (IsMemoFieldType(f->DataType())) {
                    ShowMemoField(ds, f, true);
                    return;
                }
                if (f->DataType() == ftGraphic) {
                    ShowPictureField(ds, f, true);
                    return;
                }
            } catch (const std::exception& e) {
                MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
                return;
            }
        }
    }
    QTableView::mouseDoubleClickEvent(event);
}

// --- painting and editors --------------------------------------------------------------------

TDBXGridDelegate::TDBXGridDelegate(TCustomDBXGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

void TDBXGridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const TCustomDBXGrid::TCellContent cell = grid_->CellContent(index.row(), index.column());
    const TColumn& c = *grid_->Columns(index.column());
    const bool highlighted = cell.Highlighted || (option.state & QStyle::State_Selected);
    const QPalette& pal = option.palette;
    QColor background = c.Color.isValid() ? c.Color : pal.color(QPalette::Base);
    if (highlighted)
        background = pal.color(QPalette::Highlight);
    painter->fillRect(option.rect, background);
    if (c.FieldName.isEmpty()) {
        // A column without a field: a raised separator.
        painter->setPen(pal.color(QPalette::Light));
        painter->drawLine(option.rect.topLeft(), option.rect.bottomLeft());
        painter->setPen(pal.color(QPalette::Dark));
        painter->drawLine(option.rect.topRight(), option.rect.bottomRight());
        return;
    }
    TField* f = c.Field();
    if (cell.Glyph >= 0) {
        if (f && f->DataType() == ftBoolean && cell.CheckState >= 0) {
            QStyleOptionButton box;
            box.rect = QRect(0, 0, GlyphWidth, GlyphHeight);
            box.rect.moveCenter(option.rect.center());
            box.state = QStyle::State_Enabled
                        | (cell.CheckState == 1   ? QStyle::State_On
                           : cell.CheckState == 0 ? QStyle::State_Off
                                                  : QStyle::State_NoChange);
            grid_->style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, grid_);
        } else {
            const QPixmap& g = DBGridGlyph(cell.Glyph);
            QRect r(QPoint(0, 0), g.size());
            r.moveCenter(option.rect.center());
            painter->drawPixmap(r.topLeft(), g);
        }
        return;
    }
    painter->setPen(pal.color(highlighted ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(option.rect.adjusted(2, 2, -2, 0),
                      (VisualAlignment(c.Alignment, grid_->isRightToLeft()) | Qt::AlignTop).toInt(), cell.Text);
}

QWidget* TDBXGridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const TColumn& c = *grid_->Columns(index.column());
    auto* edit = new TDBXGridInplaceEdit(grid_, index.column(), parent);
    edit->setReadOnly(c.ReadOnly || c.LookupDataSource());
    return edit;
}

void TDBXGridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    if (auto* edit = qobject_cast<TDBXGridInplaceEdit*>(editor))
        edit->LoadText(grid_->EditText(index.column()));
}

void TDBXGridDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const
{
    try {
        if (auto* edit = qobject_cast<QLineEdit*>(editor); edit && !edit->isReadOnly())
            grid_->SetEditText(index.column(), edit->text());
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
}

void TDBXGridInplaceEdit::LoadText(const QString& text)
{
    if (origin_ && *origin_ == text)
        return;
    origin_ = text;
    setText(text);
}

bool TDBXGridDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress)
        if (auto* edit = qobject_cast<TDBXGridInplaceEdit*>(object);
            edit && edit->WantsKey(static_cast<QKeyEvent*>(event)))
            return false;
    return QStyledItemDelegate::eventFilter(object, event);
}

// --- the drop-down list ----------------------------------------------------------------------

namespace {
constexpr qint64 SearchPauseMs = 2000;
constexpr int MaxSearchText = 32;
constexpr int LastSearchChar = 1103; // the end of the Cyrillic block
} // namespace

TPopupListbox::TPopupListbox() : QListWidget(nullptr)
{
    // A tool-tip window type: top-most and never activated, so the editor keeps the focus (a plain
    // tool window is activated when shown on some platforms, which would close the list at once).
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::Box);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TPopupListbox::SearchKey(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Escape) {
        searchText_.clear();
        return;
    }
    const QString text = event->text();
    if (text.size() != 1 || text.at(0).unicode() < 32 || text.at(0).unicode() > LastSearchChar)
        return;
    if (!lastKey_.isValid() || lastKey_.elapsed() > SearchPauseMs)
        searchText_.clear();
    lastKey_.start();
    if (searchText_.size() < MaxSearchText)
        searchText_ += text;
    for (int i = 0; i < count(); ++i)
        if (item(i)->text().startsWith(searchText_, Qt::CaseInsensitive)) {
            setCurrentRow(i);
            break;
        }
}

void TPopupListbox::keyPressEvent(QKeyEvent* event)
{
    const QString text = event->text();
    if (event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Escape
        || (text.size() == 1 && text.at(0).unicode() >= 32)) {
        SearchKey(event);
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

void TPopupListbox::mouseReleaseEvent(QMouseEvent* event)
{
    QListWidget::mouseReleaseEvent(event);
    const bool inside = viewport()->rect().contains(event->position().toPoint());
    if (inside)
        if (QListWidgetItem* it = itemAt(event->position().toPoint()))
            setCurrentItem(it);
    if (OnCloseUp)
        OnCloseUp(inside);
}

// --- the in-place editor ---------------------------------------------------------------------

TDBXGridInplaceEdit::TDBXGridInplaceEdit(TCustomDBXGrid* grid, int column, QWidget* parent)
    : QLineEdit(parent), grid_(grid), column_(column), style_(grid->EditStyle(column))
{
    setFrame(false);
    setMouseTracking(true);
    const TColumn& c = *grid->Columns(column);
    setFont(grid->font());
    if (c.Color.isValid()) {
        QPalette pal = palette();
        pal.setColor(QPalette::Base, c.Color);
        setPalette(pal);
    }
    if (style_ == TEditStyle::esEllipsis) {
        // Kept among the editor's actions (not drawn by the line edit): the button is ours.
        editButton_ = new QAction(this);
        QWidget::addAction(editButton_);
        connect(editButton_, &QAction::triggered, grid, [grid] {
            if (grid->OnEditButtonClick)
                grid->OnEditButtonClick(grid);
        });
    }
    if (style_ == TEditStyle::esPickList || style_ == TEditStyle::esDataList) {
        list_ = std::make_unique<TPopupListbox>();
        list_->OnCloseUp = [this](bool accept) { CloseUp(accept); };
    }
    updateMargins();
}

TDBXGridInplaceEdit::~TDBXGridInplaceEdit() = default;

int TDBXGridInplaceEdit::buttonWidth() const
{
    if (style_ != TEditStyle::esEllipsis && style_ != TEditStyle::esPickList && style_ != TEditStyle::esDataList)
        return 0;
    return style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
}

QRect TDBXGridInplaceEdit::ButtonRect() const
{
    const int w = std::min(buttonWidth(), width());
    if (w <= 0)
        return QRect();
    return isRightToLeft() ? QRect(0, 0, w, height()) : QRect(width() - w, 0, w, height());
}

QRect TDBXGridInplaceEdit::TextRect() const
{
    const QRect button = ButtonRect();
    if (button.isEmpty())
        return rect();
    return isRightToLeft() ? rect().adjusted(button.width(), 0, 0, 0) : rect().adjusted(0, 0, -button.width(), 0);
}

void TDBXGridInplaceEdit::updateMargins()
{
    // The line edit lays its text out inside the margins, so the text never runs under the button.
    const int w = buttonWidth();
    setTextMargins(isRightToLeft() ? w : 0, 0, isRightToLeft() ? 0 : w, 0);
}

void TDBXGridInplaceEdit::changeEvent(QEvent* event)
{
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::StyleChange)
        updateMargins();
}

bool TDBXGridInplaceEdit::ListVisible() const { return list_ && list_->isVisible(); }

void TDBXGridInplaceEdit::DropDown()
{
    if (!list_ || ListVisible())
        return;
    try {
        const TColumn& c = *grid_->Columns(column_);
        const QStringList items = grid_->DropDownItems(column_);
        list_->clear();
        list_->addItems(items);
        list_->setFont(font());
        list_->setPalette(palette());
        list_->setLayoutDirection(layoutDirection());
        const int rows = std::max(1, c.DropDownRows);
        const int itemHeight = list_->count() > 0 ? std::max(1, list_->sizeHintForRow(0)) : fontMetrics().height();
        const int shown = std::min<int>(list_->count(), rows);
        int listWidth = width();
        TDropDownAlign align = daLeft;
        TField* f = c.Field();
        const bool nullField = !f || f->IsNull();
        if (style_ == TEditStyle::esPickList) {
            // The client grows to the widest entry, with room for a scroll bar when it shows.
            int widest = 0;
            for (int i = 0; i < list_->count(); ++i)
                widest = std::max(widest, list_->fontMetrics().horizontalAdvance(list_->item(i)->text()) + 8);
            if (list_->count() > rows)
                widest += style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list_.get());
            listWidth = std::max(listWidth, widest + 2 * list_->frameWidth());
        } else if (c.LookupActive() && !(f && f->Lookup())) {
            listWidth = c.DropDownWidth() > 0 ? c.DropDownWidth() : c.Width;
            align = c.DropDownAlign();
        }
        const int current = nullField ? -1 : int(items.indexOf(text()));
        list_->setCurrentRow(current);
        if (current < 0)
            list_->clearSelection();
        const QRect editor(mapToGlobal(QPoint(0, 0)), size());
        const QRect screenRect = screen() ? screen()->geometry() : QRect(0, 0, 1 << 16, 1 << 16);
        list_->setGeometry(
            DropDownRect(editor, QSize(listWidth, shown * itemHeight + 4), align, isRightToLeft(), screenRect));
        list_->show();
    } catch (const std::exception& e) {
        list_->hide();
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    update();
}

void TDBXGridInplaceEdit::CloseUp(bool accept)
{
    if (!ListVisible())
        return;
    const int index = list_->currentRow();
    list_->hide();
    update();
    if (!accept || index < 0)
        return;
    try {
        if (style_ == TEditStyle::esPickList && isReadOnly())
            return;
        grid_->CloseUp(column_, index);
        setText(grid_->EditText(column_));
        selectAll();
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
}

bool TDBXGridInplaceEdit::overList(const QPointF& globalPos) const
{
    return ListVisible() && list_->geometry().contains(globalPos.toPoint());
}

bool TDBXGridInplaceEdit::WantsKey(const QKeyEvent* event) const
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (ListVisible())
        return true;
    if (style_ == TEditStyle::esEllipsis && enter && (event->modifiers() & Qt::ControlModifier))
        return true;
    return list_ && (event->modifiers() & Qt::AltModifier)
           && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down);
}

void TDBXGridInplaceEdit::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool alt = event->modifiers() & Qt::AltModifier;
    if (list_ && alt && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
        if (ListVisible())
            CloseUp(true);
        else
            DropDown();
        event->accept();
        return;
    }
    if (ListVisible()) {
        if (!alt && (enter || event->key() == Qt::Key_Escape))
            CloseUp(enter);
        else
            QApplication::sendEvent(list_.get(), event);
        event->accept();
        return;
    }
    if (style_ == TEditStyle::esEllipsis && enter && (event->modifiers() & Qt::ControlModifier)) {
        editButton_->trigger();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TDBXGridInplaceEdit::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && ButtonRect().contains(event->position().toPoint())) {
        if (ListVisible())
            CloseUp(false);
        else {
            pressed_ = true;
            update();
            DropDown();
        }
        event->accept();
        return;
    }
    QLineEdit::mousePressEvent(event);
}

void TDBXGridInplaceEdit::mouseMoveEvent(QMouseEvent* event)
{
    setCursor(ButtonRect().contains(event->position().toPoint()) ? Qt::ArrowCursor : Qt::IBeamCursor);
    if (pressed_ && overList(event->globalPosition())) {
        // The press goes on in the list: the entry under the mouse follows it.
        const QPoint local = list_->viewport()->mapFromGlobal(event->globalPosition().toPoint());
        if (QListWidgetItem* it = list_->itemAt(local))
            list_->setCurrentItem(it);
        event->accept();
        return;
    }
    if (pressed_) {
        event->accept();
        return;
    }
    QLineEdit::mouseMoveEvent(event);
}

void TDBXGridInplaceEdit::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed_) {
        QLineEdit::mouseReleaseEvent(event);
        return;
    }
    pressed_ = false;
    update();
    if (overList(event->globalPosition())) {
        const QPoint local = list_->viewport()->mapFromGlobal(event->globalPosition().toPoint());
        if (QListWidgetItem* it = list_->itemAt(local))
            list_->setCurrentItem(it);
        CloseUp(true);
    } else if (style_ == TEditStyle::esEllipsis && ButtonRect().contains(event->position().toPoint()))
        editButton_->trigger();
    event->accept();
}

void TDBXGridInplaceEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (ButtonRect().contains(event->position().toPoint())) {
        event->accept();
        return;
    }
    QLineEdit::mouseDoubleClickEvent(event);
}

void TDBXGridInplaceEdit::focusOutEvent(QFocusEvent* event)
{
    CloseUp(false);
    QLineEdit::focusOutEvent(event);
}

void TDBXGridInplaceEdit::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    const QRect button = ButtonRect();
    if (button.isEmpty())
        return;
    QPainter p(this);
    const QPalette& pal = palette();
    p.fillRect(button, pal.color(QPalette::Button));
    if (style_ == TEditStyle::esEllipsis) {
        if (!pressed_)
            qDrawShadePanel(&p, button, pal, false, 1);
        const int size = std::max(1, button.width() / 8);
        const int shift = pressed_ ? 1 : 0;
        const QPoint centre = button.center() + QPoint(shift, shift);
        for (int k = -1; k <= 1; ++k)
            p.fillRect(QRect(centre.x() - size / 2 + k * 2 * size, centre.y() - size / 2, size, size), Qt::black);
        return;
    }
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = button;
    arrow.state = QStyle::State_Enabled | (pressed_ || ListVisible() ? QStyle::State_Sunken : QStyle::State_Raised);
    style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &arrow, &p, this);
    arrow.rect = button.adjusted(3, 3, -3, -3);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &p, this);
}

// --- viewers ---------------------------------------------------------------------------------

namespace {
QPointer<TMemoFieldViewForm> memoViewer;
QPointer<TImageFieldViewForm> imageViewer;

bool memoViewable(const TField* f)
{
    return f
           && (f->DataType() == ftBlob || f->DataType() == ftMemo || f->DataType() == ftFmtMemo
               || f->DataType() == ftTypedBinary);
}

bool pictureViewable(const TField* f)
{
    return f && (f->DataType() == ftBlob || f->DataType() == ftGraphic || f->DataType() == ftTypedBinary);
}

QByteArray blobOf(const TField& f)
{
    const QVariant v = f.Value();
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
}

// Files the viewers load go into one field value: larger ones are refused, not truncated.
constexpr int64_t MaxViewerFileSize = int64_t(256) << 20;

QByteArray readWholeFile(const QString& fileName)
{
    TFileStream stream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    const int64_t size = stream.Size();
    if (size > MaxViewerFileSize)
        throw EInvalidOperation(SFileTooLarge.arg(fileName));
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    stream.ReadBuffer(bytes.data(), size);
    return bytes;
}

void writeWholeFile(const QString& fileName, const QByteArray& bytes)
{
    TSaveFileStream stream(fileName);
    stream.WriteBuffer(bytes.constData(), bytes.size());
    stream.Commit();
}
} // namespace

// --- navigator -------------------------------------------------------------------------------

class TDBNavigator::TNavLink : public TDataLink {
public:
    explicit TNavLink(TDBNavigator* navigator) : navigator_(navigator) {}

protected:
    void ActiveChanged() override { navigator_->UpdateButtons(); }
    void EditingChanged() override { navigator_->UpdateButtons(); }
    void DataSetChanged() override { navigator_->UpdateButtons(); }
    void RecordChanged(TField*) override { navigator_->UpdateButtons(); }

private:
    TDBNavigator* navigator_;
};

TDBNavigator::TDBNavigator(QWidget* parent) : QToolBar(parent), link_(std::make_unique<TNavLink>(this))
{
    setMovable(false);
    setIconSize(QSize(16, 16));
    struct TButtonLook {
        QStyle::StandardPixmap icon;
        const QString& hint;
    };
    const std::array<TButtonLook, NavigateBtnCount> looks{{
        {QStyle::SP_MediaSkipBackward, SNavFirst},
        {QStyle::SP_ArrowLeft, SNavPrior},
        {QStyle::SP_ArrowRight, SNavNext},
        {QStyle::SP_MediaSkipForward, SNavLast},
        {QStyle::SP_TrashIcon, SNavDelete},
        {QStyle::SP_DialogApplyButton, SNavPost},
        {QStyle::SP_DialogCancelButton, SNavCancel},
        {QStyle::SP_BrowserReload, SNavRefresh},
    }};
    for (int i = 0; i < NavigateBtnCount; ++i) {
        QAction* a = addAction(style()->standardIcon(looks[size_t(i)].icon), looks[size_t(i)].hint);
        a->setToolTip(looks[size_t(i)].hint);
        connect(a, &QAction::triggered, this, [this, i] { BtnClick(TNavigateBtn(i)); });
        buttons_[size_t(i)] = a;
    }
    UpdateButtons();
}

TDBNavigator::~TDBNavigator() { link_->SetDataSource(nullptr); }

TDataSource* TDBNavigator::DataSource() const { return link_->DataSource(); }

void TDBNavigator::SetDataSource(TDataSource* source)
{
    link_->SetDataSource(source);
    UpdateButtons();
}

void TDBNavigator::SetVisibleButtons(std::initializer_list<TNavigateBtn> buttons)
{
    for (QAction* a : buttons_)
        a->setVisible(false);
    for (TNavigateBtn b : buttons)
        buttons_[b]->setVisible(true);
}

void TDBNavigator::BtnClick(TNavigateBtn button)
{
    TDataSet* ds = link_->DataSet();
    if (!ds || !ds->Active())
        return;
    try {
        switch (button) {
        case nbFirst: ds->First(); break;
        case nbPrior: ds->Prior(); break;
        case nbNext: ds->Next(); break;
        case nbLast: ds->Last(); break;
        case nbDelete: ConfirmAndDelete(*ds, ConfirmDelete); break;
        case nbPost: ds->Post(); break;
        case nbCancel: ds->Cancel(); break;
        case nbRefresh: ds->Refresh(); break;
        }
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    UpdateButtons();
}

void TDBNavigator::UpdateButtons()
{
    TDataSet* ds = link_->DataSet();
    const bool active = ds && ds->Active();
    const bool editing = active && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert);
    const int recNo = active ? ds->RecNo() : -1;
    const bool back = active && !ds->Bof() && recNo != 1;
    // Rows not read yet are not counted for this: they lie ahead.
    const bool forward = active && !ds->Eof() && (ds->RowsPending() || recNo != ds->RecordCount());
    buttons_[nbFirst]->setEnabled(back);
    buttons_[nbPrior]->setEnabled(back);
    buttons_[nbNext]->setEnabled(forward);
    buttons_[nbLast]->setEnabled(forward);
    buttons_[nbDelete]->setEnabled(active && ds->CanModify() && !ds->IsEmpty());
    buttons_[nbPost]->setEnabled(editing);
    buttons_[nbCancel]->setEnabled(editing);
    buttons_[nbRefresh]->setEnabled(active && !editing);
}

// --- what both viewers share -------------------------------------------------------------------

TFieldViewForm::TFieldViewForm(bool storeToolBar)
    : QWidget(nullptr, Qt::Tool), layout_(new QVBoxLayout(this)), toolBar_(new QToolBar(this)),
      navigator_(new TDBNavigator(this)), status_(new QLabel(this)), toolBarToggle_(new QAction(SToolBarItem, this)),
      statusBarToggle_(new QAction(SStatusBarItem, this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    auto* panel = new QHBoxLayout;
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(toolBar_);
    panel->addWidget(navigator_);
    panel->addStretch(1);
    auto* panelWidget = new QWidget(this);
    panelWidget->setLayout(panel);
    toolBar_->setMovable(false);
    layout_->addWidget(panelWidget);
    status_->setFrameShape(QFrame::Panel);
    status_->setFrameShadow(QFrame::Sunken);
    for (QAction* toggle : {toolBarToggle_, statusBarToggle_}) {
        toggle->setCheckable(true);
        toggle->setChecked(true);
    }
    connect(toolBarToggle_, &QAction::toggled, this, [panelWidget](bool on) { panelWidget->setVisible(on); });
    connect(statusBarToggle_, &QAction::toggled, status_, &QWidget::setVisible);
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { UpdateCommands(); });
    storage_ = new TStorage(this);
    storage_->OnSave = [this, storeToolBar](TStorage* s) {
        s->WriteFormInteger(SStatusBarKey, StatusBarVisible() ? 1 : 0);
        if (storeToolBar)
            s->WriteFormInteger(SToolBarKey, ToolBarVisible() ? 1 : 0);
    };
    storage_->OnRestore = [this, storeToolBar](TStorage* s) {
        SetStatusBarVisible(s->ReadFormInteger(SStatusBarKey, 1) != 0);
        if (storeToolBar)
            SetToolBarVisible(s->ReadFormInteger(SToolBarKey, 1) != 0);
    };
    storage_->Loaded();
}

TFieldViewForm::~TFieldViewForm()
{
    // The bars are saved on hiding: hide while the toggles exist, and not again later.
    try {
        hide();
    } catch (...) {
    }
    storage_->OnSave = nullptr;
    storage_->OnRestore = nullptr;
}

bool TFieldViewForm::ToolBarVisible() const { return toolBarToggle_->isChecked(); }
void TFieldViewForm::SetToolBarVisible(bool value) { toolBarToggle_->setChecked(value); }
bool TFieldViewForm::StatusBarVisible() const { return statusBarToggle_->isChecked(); }
void TFieldViewForm::SetStatusBarVisible(bool value) { statusBarToggle_->setChecked(value); }

void TFieldViewForm::ShowNavigation(bool all)
{
    if (all)
        navigator_->SetVisibleButtons({nbFirst, nbPrior, nbNext, nbLast, nbPost, nbCancel, nbRefresh});
    else
        navigator_->SetVisibleButtons({nbPost, nbCancel, nbRefresh});
}

QAction* TFieldViewForm::addCommand(const QString& caption, const QKeySequence& key, std::function<void()> run)
{
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
        try {
            run();
        } catch (const EAbort&) {
        } catch (const std::exception& e) {
            MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        }
        UpdateCommands();
    });
    addAction(action);
    commands_.append(action);
    return action;
}

void TFieldViewForm::addFileCommands(const QString& filter, const QString& defaultExt,
                                     std::function<void(const QString&)> load, std::function<void(const QString&)> save)
{
    addCommand(SLoadCommand, QKeySequence(Qt::Key_F3), [filter, load = std::move(load)] {
        TOpenDialogOptions o;
        o.Filter = filter;
        if (const auto name = ExecuteOpenDialog(o))
            load(*name);
    });
    addCommand(SSaveAsCommand, QKeySequence(Qt::Key_F2), [filter, defaultExt, save = std::move(save)] {
        TOpenDialogOptions o;
        o.Filter = filter;
        o.DefaultExt = defaultExt;
        if (const auto name = ExecuteSaveDialog(o))
            save(*name);
    });
}

void TFieldViewForm::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    for (QAction* a : commands_)
        menu.addAction(a);
    menu.addSeparator();
    menu.addAction(toolBarToggle_);
    menu.addAction(statusBarToggle_);
    menu.exec(event->globalPos());
}

// --- memo viewer -------------------------------------------------------------------------------

class TMemoFieldViewForm::TViewLink : public TDataLink {
public:
    explicit TViewLink(TMemoFieldViewForm* form) : form_(form) {}

protected:
    void ActiveChanged() override
    {
        if (!Active())
            form_->field_ = nullptr;
        if (!form_->writing_) // entering edit mode while the viewer writes
            form_->LoadText();
    }
    void RecordChanged(TField* field) override
    {
        if (!form_->writing_ && (!field || field == form_->field_))
            form_->LoadText();
    }
    void DataSetChanged() override { RecordChanged(nullptr); }

private:
    TMemoFieldViewForm* form_;
};

TMemoFieldViewForm::TMemoFieldViewForm()
    : TFieldViewForm(false), link_(std::make_unique<TViewLink>(this)), source_(std::make_unique<TDataSource>()),
      editor_(new QPlainTextEdit(this))
{
    layout_->addWidget(editor_, 1);
    layout_->addWidget(status_);
    editor_->setContextMenuPolicy(Qt::NoContextMenu); // the window's menu holds the commands
    connect(editor_, &QPlainTextEdit::textChanged, this, &TMemoFieldViewForm::textEdited);
    connect(editor_, &QPlainTextEdit::selectionChanged, this, [this] { UpdateCommands(); });
    connect(editor_, &QPlainTextEdit::undoAvailable, this, [this] { UpdateCommands(); });
    addFileCommands(
        STextFilter, QStringLiteral("txt"), [this](const QString& name) { LoadFromFile(name); },
        [this](const QString& name) { SaveToFile(name); });
    addCommand(SPrintCommand, QKeySequence(Qt::CTRL | Qt::Key_P), [this] { Print(Printer()); });
    addCommand(SCutCommand, QKeySequence(Qt::SHIFT | Qt::Key_Delete), [this] { editor_->cut(); });
    addCommand(SCopyCommand, QKeySequence(Qt::CTRL | Qt::Key_Insert), [this] { editor_->copy(); });
    addCommand(SPasteCommand, QKeySequence(Qt::SHIFT | Qt::Key_Insert), [this] { editor_->paste(); });
    addCommand(SDeleteCommand, QKeySequence(Qt::CTRL | Qt::Key_Delete),
               [this] { editor_->textCursor().removeSelectedText(); });
    addCommand(SUndoCommand, QKeySequence(Qt::ALT | Qt::Key_Backspace), [this] { editor_->undo(); });
    addCommand(SSelectAllCommand, QKeySequence(Qt::CTRL | Qt::Key_A), [this] { editor_->selectAll(); });
    for (QAction* a : commands_)
        toolBar_->addAction(a);
    resize(400, 300);
    // Linked last: the link's first notice loads the text and enables the commands.
    link_->SetDataSource(source_.get());
    navigator_->SetDataSource(source_.get());
    UpdateCommands();
}

TMemoFieldViewForm::~TMemoFieldViewForm()
{
    navigator_->SetDataSource(nullptr);
    link_->SetDataSource(nullptr);
}

void TMemoFieldViewForm::SetField(TDataSet* dataSet, TField* field)
{
    field_ = field;
    source_->SetDataSet(dataSet);
    setWindowTitle(field ? SFieldCaption.arg(field->DisplayName()) : QString());
    LoadText();
}

bool TMemoFieldViewForm::fieldValid() const
{
    const TDataSet* ds = source_->DataSet();
    return ds && ds->Active() && memoViewable(field_);
}

void TMemoFieldViewForm::LoadText()
{
    const bool saved = writing_;
    writing_ = true;
    if (fieldValid()) {
        try {
            editor_->setReadOnly(!field_->CanModify());
            editor_->setPlainText(field_->IsNull() ? QString() : QString::fromUtf8(blobOf(*field_)));
        } catch (const std::exception&) {
            editor_->clear();
            editor_->setReadOnly(true);
        }
    } else {
        editor_->clear();
        editor_->setReadOnly(true);
    }
    writing_ = saved;
    status_->setText(StatusText());
    UpdateCommands();
}

QString TMemoFieldViewForm::StatusText() const
{
    QString s = SMemoStatus.arg(editor_->toPlainText().size());
    bool readOnly = !field_;
    try {
        readOnly = readOnly || !field_->CanModify();
    } catch (const std::exception&) {
        readOnly = true;
    }
    if (readOnly)
        s += QStringLiteral(" ") + SReadOnlySuffix;
    return s;
}

void TMemoFieldViewForm::UpdateCommands()
{
    const bool valid = fieldValid();
    const bool writable = valid && !editor_->isReadOnly();
    const bool text = valid && !editor_->document()->isEmpty();
    const bool selection = editor_->textCursor().hasSelection();
    Command(mcSaveAs)->setEnabled(text);
    Command(mcPrint)->setEnabled(text);
    Command(mcSelectAll)->setEnabled(text);
    Command(mcDelete)->setEnabled(text && selection && writable);
    Command(mcCut)->setEnabled(text && selection && writable);
    Command(mcCopy)->setEnabled(selection);
    Command(mcPaste)->setEnabled(writable && QGuiApplication::clipboard()->mimeData()
                                 && QGuiApplication::clipboard()->mimeData()->hasText());
    Command(mcLoad)->setEnabled(writable);
    Command(mcUndo)->setEnabled(!editor_->isReadOnly() && editor_->document()->isUndoAvailable());
}

void TMemoFieldViewForm::textEdited()
{
    if (writing_ || !field_ || editor_->isReadOnly())
        return;
    writing_ = true;
    try {
        const QString text = editor_->toPlainText();
        TDataSet* ds = source_->DataSet();
        enterEdit(*ds);
        if (text.isEmpty())
            field_->Clear();
        else if (field_->DataType() == ftBlob || field_->DataType() == ftTypedBinary)
            field_->SetValue(text.toUtf8());
        else
            field_->SetAsString(text);
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    writing_ = false;
    status_->setText(StatusText());
    UpdateCommands();
}

void TMemoFieldViewForm::LoadFromFile(const QString& fileName)
{
    if (!fieldValid() || editor_->isReadOnly())
        return;
    const QByteArray bytes = readWholeFile(fileName);
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(bytes);
    if (utf8.hasError())
        text = FromAnsi(bytes);  // written on Windows
    editor_->setPlainText(text); // written through as an edit
}

void TMemoFieldViewForm::SaveToFile(const QString& fileName) const
{
    writeWholeFile(fileName, editor_->toPlainText().toUtf8());
}

bool TMemoFieldViewForm::Print(IPrinterDevice& printer)
{
    if (!field_ || field_->IsNull() || editor_->toPlainText().isEmpty()) {
        MessageDlg(SEmptyField, mtWarning, TMsgDlgButtons{mbOK});
        return false;
    }
    if (!ExecutePrintDialog(printer))
        return false;
    printer.BeginDoc(windowTitle());
    try {
        QPainter* p = printer.Canvas().Painter();
        // The text is laid out at the page's size and drawn a page at a time.
        const double scale = (printer.PixelsPerInchX() > 0 ? printer.PixelsPerInchX() : 96) / 96.0;
        QTextDocument doc;
        doc.setDocumentMargin(0);
        QFont font = editor_->font();
        font.setPixelSize(std::max(1, int(std::lround(QFontInfo(editor_->font()).pixelSize() * scale))));
        doc.setDefaultFont(font);
        doc.documentLayout()->setPaintDevice(p->device());
        doc.setPlainText(editor_->toPlainText());
        const QSizeF page(printer.PageWidth(), printer.PageHeight());
        doc.setPageSize(page);
        const int pages = std::max(1, doc.pageCount());
        for (int i = 0; i < pages; ++i) {
            if (i > 0)
                printer.NewPage();
            p->save();
            p->translate(0, -i * page.height());
            doc.drawContents(p, QRectF(QPointF(0, i * page.height()), page));
            p->restore();
        }
        printer.EndDoc();
    } catch (...) {
        printer.Abort();
        throw;
    }
    return true;
}

// --- picture viewer ----------------------------------------------------------------------------

class TImageFieldViewForm::TViewLink : public TDataLink {
public:
    explicit TViewLink(TImageFieldViewForm* form) : form_(form) {}

protected:
    void ActiveChanged() override
    {
        if (!Active())
            form_->field_ = nullptr;
        form_->LoadPicture();
    }
    void RecordChanged(TField* field) override
    {
        if (!field || field == form_->field_)
            form_->LoadPicture();
    }
    void DataSetChanged() override { RecordChanged(nullptr); }

private:
    TImageFieldViewForm* form_;
};

TImageFieldViewForm::TImageFieldViewForm()
    : TFieldViewForm(true), link_(std::make_unique<TViewLink>(this)), source_(std::make_unique<TDataSource>()),
      image_(new QLabel), empty_(new QLabel(SEmptyRecord, this))
{
    image_->setScaledContents(true);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(image_);
    layout_->addWidget(empty_);
    layout_->addWidget(scroll, 1);
    layout_->addWidget(status_);
    addFileCommands(
        SPictureFilter, QStringLiteral("bmp"), [this](const QString& name) { LoadFromFile(name); },
        [this](const QString& name) { SaveToFile(name); });
    addCommand(SPrintCommand, QKeySequence(Qt::CTRL | Qt::Key_P), [this] { Print(Printer()); });
    addCommand(SCutCommand, QKeySequence(Qt::SHIFT | Qt::Key_Delete), [this] { CutToClipboard(); });
    addCommand(SCopyCommand, QKeySequence(Qt::CTRL | Qt::Key_Insert), [this] { CopyToClipboard(); });
    addCommand(SPasteCommand, QKeySequence(Qt::SHIFT | Qt::Key_Insert), [this] { PasteFromClipboard(); });
    addCommand(SDeleteCommand, QKeySequence(Qt::CTRL | Qt::Key_Delete), [this] { DeletePicture(); });
    addCommand(SFitCommand, QKeySequence(Qt::Key_0), [this] { FitToImage(); });
    for (QAction* a : commands_)
        toolBar_->addAction(a);
    static const std::array<QString, 5> scaleCaptions{QStringLiteral("4:1"), QStringLiteral("2:1"),
                                                      QStringLiteral("1:1"), QStringLiteral("1:2"),
                                                      QStringLiteral("1:4")};
    auto* scaleMenu = new QMenu(SScaleMenu, this);
    for (int scale = 1; scale <= 5; ++scale) {
        QAction* a = addCommand(scaleCaptions[size_t(scale - 1)], QKeySequence(Qt::Key_0 + scale),
                                [this, scale] { SetScale(scale); });
        a->setCheckable(true);
        scaleMenu->addAction(a);
        scaleCommands_[size_t(scale - 1)] = a;
    }
    scaleMenu->menuAction()->setObjectName(QStringLiteral("ScaleMenu"));
    toolBar_->addAction(scaleMenu->menuAction());
    resize(400, 300);
    SetScale(3);
    // Linked last: the link's first notice loads the picture and enables the commands.
    link_->SetDataSource(source_.get());
    navigator_->SetDataSource(source_.get());
    UpdateCommands();
}

TImageFieldViewForm::~TImageFieldViewForm()
{
    navigator_->SetDataSource(nullptr);
    link_->SetDataSource(nullptr);
}

bool TImageFieldViewForm::FieldWritable() const
{
    TDataSet* ds = source_->DataSet();
    return ds && ds->Active() && pictureViewable(field_) && field_->CanModify();
}

bool TImageFieldViewForm::hasData() const
{
    const TDataSet* ds = source_->DataSet();
    try {
        return ds && ds->Active() && pictureViewable(field_) && !field_->IsNull();
    } catch (const std::exception&) {
        return false;
    }
}

void TImageFieldViewForm::UpdateCommands()
{
    const bool data = hasData();
    const bool writable = FieldWritable();
    for (TCommand c : {icSaveAs, icPrint, icFit})
        Command(c)->setEnabled(data);
    for (QAction* a : scaleCommands_)
        a->setEnabled(data);
    Command(icDelete)->setEnabled(data && writable);
    Command(icCut)->setEnabled(data && writable);
    Command(icCopy)->setEnabled(data);
    const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
    Command(icPaste)->setEnabled(writable && clip && clip->hasImage());
    Command(icLoad)->setEnabled(writable);
}

void TImageFieldViewForm::LoadFromFile(const QString& fileName)
{
    if (!FieldWritable())
        return;
    const QByteArray blob = PictureFileToBlob(readWholeFile(fileName));
    enterEdit(*source_->DataSet());
    field_->SetValue(blob);
}

void TImageFieldViewForm::SaveToFile(const QString& fileName) const
{
    if (!hasData())
        return;
    writeWholeFile(fileName, PictureFileFromBlob(blobOf(*field_)));
}

void TImageFieldViewForm::CopyToClipboard()
{
    if (!picture_.isNull())
        QGuiApplication::clipboard()->setImage(picture_);
}

void TImageFieldViewForm::CutToClipboard()
{
    if (picture_.isNull() || !FieldWritable())
        return;
    CopyToClipboard();
    StorePicture(QImage());
}

void TImageFieldViewForm::PasteFromClipboard()
{
    const QImage image = QGuiApplication::clipboard()->image();
    if (!image.isNull() && FieldWritable())
        StorePicture(image);
}

void TImageFieldViewForm::DeletePicture()
{
    if (FieldWritable())
        StorePicture(QImage());
}

void TImageFieldViewForm::FitToImage()
{
    int bars = StatusBarVisible() ? status_->sizeHint().height() : 0;
    if (ToolBarVisible())
        bars += std::max(toolBar_->sizeHint().height(), navigator_->sizeHint().height());
    if (picture_.isNull())
        resize(width(), empty_->sizeHint().height() + 6 + bars);
    else
        resize(ImageSize().width() + 4, ImageSize().height() + 4 + bars);
}

void TImageFieldViewForm::SetField(TDataSet* dataSet, TField* field)
{
    field_ = field;
    source_->SetDataSet(dataSet);
    setWindowTitle(field ? SFieldCaption.arg(field->DisplayName()) : QString());
    LoadPicture();
}

void TImageFieldViewForm::SetScale(int value)
{
    scale_ = std::clamp(value, 1, 5);
    for (int i = 0; i < 5; ++i)
        scaleCommands_[size_t(i)]->setChecked(i + 1 == scale_);
    image_->resize(ImageSize());
}

QSize TImageFieldViewForm::ImageSize() const
{
    const QSize s = picture_.size();
    switch (scale_) {
    case 1: return s * 4;
    case 2: return s * 2;
    case 4: return QSize(s.width() / 2, s.height() / 2);
    case 5: return QSize(s.width() / 4, s.height() / 4);
    default: return s;
    }
}

void TImageFieldViewForm::LoadPicture()
{
    picture_ = QImage();
    try {
        if (hasData())
            picture_ = PictureFromBlob(blobOf(*field_));
    } catch (const std::exception&) {
        picture_ = QImage();
    }
    empty_->setVisible(picture_.isNull());
    image_->setPixmap(picture_.isNull() ? QPixmap() : QPixmap::fromImage(picture_));
    image_->resize(ImageSize());
    status_->setText(StatusText());
    UpdateCommands();
}

bool TImageFieldViewForm::EmptyShown() const { return picture_.isNull(); }

QString TImageFieldViewForm::StatusText() const
{
    QString s = picture_.isNull() ? SNoPicture : SPictureStatus.arg(picture_.width()).arg(picture_.height());
    if (field_ && field_->ReadOnly)
        s += QStringLiteral(" ") + SReadOnlySuffix;
    return s;
}

void TImageFieldViewForm::StorePicture(const QImage& image)
{
    TDataSet* ds = source_->DataSet();
    if (!ds || !field_)
        return;
    enterEdit(*ds);
    if (image.isNull())
        field_->Clear();
    else
        field_->SetValue(PictureToBlob(image));
}

bool TImageFieldViewForm::Print(IPrinterDevice& printer)
{
    if (!field_ || field_->IsNull()) {
        MessageDlg(SEmptyField, mtError, TMsgDlgButtons{mbOK});
        return false;
    }
    if (!ExecutePrintDialog(printer))
        return false;
    printer.BeginDoc(windowTitle());
    try {
        printer.Canvas().Painter()->drawImage(QPoint(0, 0), picture_);
        printer.EndDoc();
    } catch (...) {
        printer.Abort();
        throw;
    }
    return true;
}

TMemoFieldViewForm* ShowMemoField(TDataSet* dataSet, TField* field, bool showNavigation)
{
    if (!memoViewable(field)) {
        if (memoViewer) {
            memoViewer->SetField(nullptr, nullptr);
            memoViewer->setEnabled(false);
        }
        return nullptr;
    }
    if (!memoViewer)
        memoViewer = new TMemoFieldViewForm();
    memoViewer->setEnabled(true);
    memoViewer->SetField(dataSet, field);
    memoViewer->ShowNavigation(showNavigation);
    memoViewer->show();
    return memoViewer;
}

TImageFieldViewForm* ShowPictureField(TDataSet* dataSet, TField* field, bool showNavigation)
{
    if (!pictureViewable(field)) {
        if (imageViewer)
            imageViewer->SetField(nullptr, field);
        return nullptr;
    }
    if (!imageViewer) {
        imageViewer = new TImageFieldViewForm();
        imageViewer->SetScale(3);
    }
    imageViewer->SetField(dataSet, field);
    imageViewer->ShowNavigation(showNavigation);
    imageViewer->show();
    return imageViewer;
}

TMemoFieldViewForm* MemoFieldViewForm() { return memoViewer; }
TImageFieldViewForm* ImageFieldViewForm() { return imageViewer; }
