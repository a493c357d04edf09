// The data-aware grid: glyphs and picture blobs, columns, the data link and model, and the grid.
#include "DbGrids2.h"
#include "DbGrids2Parts.h"

#include "AnsiCodePage.h"
#include "Dialogs.h"
#include "FileSave.h"
#include "Graphics.h"
#include "Printers.h"
#include "ScopeCleanup.h"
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

using namespace DbGrids2Parts;

namespace {

// Rows read each time the view scrolls past the rows read so far.
constexpr int kGridFetchRows = 256;

// Lists and printouts show every row, not only those a view has read.
void fetchAllRows(TDataSet& ds)
{
    // Asks for blocks of 256 * 64 = 16384 rows until none are pending, so DisplayRowCount
    // afterwards covers the whole data set. Callers must do this before looping over display rows.
    while (ds.RowsPending())
        ds.FetchRows(kGridFetchRows * 64);
}

const QString SNotAPicture = QStringLiteral("Данные не являются рисунком");
const QString SDeleteRecordQuestion = QStringLiteral("Удалить запись?");

// These two words open the eight-byte picture header. headedPicture writes them and pictureHeaded
// compares them, so changing either makes blobs already stored read as headerless.
constexpr uint16_t PictureBlobCount = 1;
constexpr uint16_t PictureBlobType = 0x0100;

// Draws one glyph: a page for blobs, lines for memos, a frame for pictures, a circle for OLE;
// hollow forms for empty fields; check boxes for the three check states.
QPixmap makeGlyph(int index)
{
    QPixmap pm(GlyphWidth, GlyphHeight);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    // Indexes from GlyphEmptyOffset up to GlyphChecked are the hollow twins of the first kinds.
    // Taking the offset off gives the same shape, drawn in grey and without its filling; the check
    // boxes lie above this range and keep black ink.
    const bool empty = index >= GlyphEmptyOffset && index < GlyphChecked;
    const int kind = empty ? index - GlyphEmptyOffset : index;
    const QColor ink = empty ? QColor(128, 128, 128) : QColor(0, 0, 0);
    p.setPen(ink);
    // A one-pixel outline of this box covers x 4 to 14 and y 1 to 11. The blob filling, adjusted
    // by 2 and -1, covers x 6 to 12 and y 3 to 9, which leaves a one-pixel gap on each side.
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
        // The background goes first, since filling after the outline would paint over its left and
        // top edges.
        p.fillRect(box, index == GlyphGrayed ? QColor(192, 192, 192) : QColor(255, 255, 255));
        p.drawRect(box);
        if (index == GlyphChecked) {
            // The thick pen is set only after the frame is drawn, otherwise the frame would be
            // thick too.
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
    // The separator appears only between two non-empty parts: "A" and "" give "A", "" and "B" give
    // "B", "A" and "B" give "A, B".
    if (b.isEmpty())
        return a;
    return a.isEmpty() ? b : a + QStringLiteral(", ") + b;
}

// Whether the first occurrence of `text` in the ";"-separated list is a whole entry.
bool wholeEntry(const QString& list, const QString& text)
{
    // In "TRUE;YES" the text "YES" starts at 5 and ends at 8, the list's end, with a ";" before
    // it, so it counts. "RUE" starts at 1 after a "T" and does not.
    const qsizetype p = list.indexOf(text);
    if (p < 0)
        return false;
    const qsizetype e = p + text.size();
    return (p == 0 || list.at(p - 1) == u';') && (e == list.size() || list.at(e) == u';');
}

} // namespace

// --- alignment and drop-down placement ---------------------------------------------------------

Qt::Alignment VisualAlignment(TAlignment alignment, bool rightToLeft)
{
    // Any value other than centre or right is taken as left.
    Qt::Alignment horizontal = alignment == taCenter         ? Qt::AlignHCenter
                               : alignment == taRightJustify ? Qt::AlignRight
                                                             : Qt::AlignLeft;
    if (rightToLeft && horizontal != Qt::AlignHCenter)
        horizontal = horizontal == Qt::AlignLeft ? Qt::AlignRight : Qt::AlignLeft;
    // The swap for right-to-left is already done above. AlignAbsolute stops Qt from mirroring left
    // and right a second time when it draws.
    return horizontal | Qt::AlignAbsolute;
}

QRect DropDownRect(const QRect& editor, const QSize& size, TDropDownAlign align, bool rightToLeft, const QRect& screen)
{
    // Left and right trade places in a right-to-left layout; a centred list stays centred.
    if (rightToLeft && align != daCenter)
        align = align == daLeft ? daRight : daLeft;
    // QRect::right() is left + width - 1, hence the + 1. For an editor at x 100, 80 wide, and a
    // list 120 wide: right gives 180 - 120 = 60, centre gives 100 - 20 = 80, left gives 100.
    const int x = align == daRight    ? editor.right() + 1 - size.width()
                  : align == daCenter ? editor.left() + (editor.width() - size.width()) / 2
                                      : editor.left();
    int y = editor.bottom() + 1;
    // A list that would pass the screen's bottom edge opens above the editor. With the bottom at
    // 1079, an editor from 1000 to 1019 and a list 100 high, 1020 + 100 exceeds 1080, so the list
    // starts at 900.
    if (y + size.height() > screen.bottom() + 1)
        y = editor.top() - size.height();
    return QRect(QPoint(x, y), size);
}

// --- glyphs, check states, picture blobs --------------------------------------------------------

const QPixmap& DBGridGlyph(int index)
{
    // The pixmaps are drawn once, on the first call. They cannot be a plain global, because
    // QPixmap needs the application object to exist first.
    static const std::array<QPixmap, 11> glyphs = [] {
        std::array<QPixmap, 11> g;
        for (int i = 0; i < 11; ++i)
            g[size_t(i)] = makeGlyph(i);
        return g;
    }();
    // Out-of-range indexes are clamped, so -1 would yield glyph 0. Callers that use -1 for "no
    // glyph" have to test for it before asking, as Print does.
    return glyphs.at(size_t(std::clamp(index, 0, 10)));
}

int GetFieldGlyph(const TField* field)
{
    // A result of -1 means the field is shown as text. CellContent and CanEditShow both rely on
    // that sign to tell drawn cells from editable text.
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
    // The null test is made only for types that have a glyph; adding the offset turns the filled
    // glyph into its hollow twin.
    try {
        if (field->IsNull())
            g += GlyphEmptyOffset;
    } catch (const std::exception&) {
        // A value that cannot be read is drawn as an empty one.
        g += GlyphEmptyOffset;
    }
    return g;
}

int FieldCheckState(const TField* field, const QString& valueChecked, const QString& valueUnchecked)
{
    // Returns 1 for checked, 0 for unchecked and 2 for unknown; CellContent uses the number as an
    // array index. Boolean fields ignore the two lists, other fields are compared without regard
    // to case, and the checked list is asked first.
    try {
        if (!field || field->IsNull())
            return 2;
        if (field->DataType() == ftBoolean)
            return field->AsBoolean() ? 1 : 0;
        const QString text = field->AsString().toUpper();
        // Empty text must stop here: it is found at position 0 of any list, so with an empty list
        // wholeEntry would report a match.
        if (text.isEmpty())
            return 2;
        if (wholeEntry(valueChecked.toUpper(), text))
            return 1;
        if (wholeEntry(valueUnchecked.toUpper(), text))
            return 0;
    } catch (const std::exception&) {
        // A value that cannot be read shows the greyed box, as a null does.
    }
    return 2;
}

namespace {
bool pictureHeaded(const QByteArray& blob)
{
    // The header holds two 16-bit words and a 32-bit length, all little-endian. The length must
    // equal the bytes that follow: a 100-byte picture makes a 108-byte blob with 100 in the
    // length. Shorter blobs are turned away before the header is read.
    if (blob.size() < 8)
        return false;
    const auto* b = reinterpret_cast<const uchar*>(blob.constData());
    return qFromLittleEndian<quint16>(b) == PictureBlobCount && qFromLittleEndian<quint16>(b + 2) == PictureBlobType
           && qint64(qFromLittleEndian<quint32>(b + 4)) == blob.size() - 8;
}

QByteArray headedPicture(const QByteArray& file)
{
    // Must stay the mirror of pictureHeaded. An empty file gives a bare eight-byte header with
    // length 0, which still counts as headed.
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
    // The part after the header is tried first. If it does not decode, or there is no header, the
    // whole blob is tried as a picture file. Undecodable or empty data gives a null image, not an
    // exception.
    if (pictureHeaded(blob) && blob.size() > 8 && image.loadFromData(blob.mid(8)))
        return image;
    if (!blob.isEmpty() && !image.loadFromData(blob))
        image = QImage();
    return image;
}

// Only a matching header is cut off; other bytes come back unchanged and are not checked to be a
// picture.
QByteArray PictureFileFromBlob(const QByteArray& blob) { return pictureHeaded(blob) ? blob.mid(8) : blob; }

QByteArray PictureToBlob(const QImage& image)
{
    // A null image leaves the data empty, so the result is the bare header, which PictureFromBlob
    // turns back into a null image.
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
    // Decoding serves as the check that the bytes are a picture at all; empty or undecodable input
    // raises EInvalidGraphic.
    QImage image;
    if (file.isEmpty() || !image.loadFromData(file))
        throw EInvalidGraphic(SNotAPicture);
    // "BM" is the signature of a BMP file. Such a file is stored byte for byte, while other
    // formats are re-encoded as BMP from the decoded image.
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
    // Keeping the cache here matters, because a lookup itself moves this data set's cursor.
    void DataSetScrolled(int) override {} // a moved cursor changes no text
    void LayoutChanged() override { dropCache(); }
    void RecordChanged(TField*) override { dropCache(); }

private:
    void dropCache()
    {
        // LookupText sets locating_ around its own search. Without this test, an event raised by
        // that search would throw away the texts gathered for the other keys.
        if (!column_->locating_)
            column_->InvalidateLookup();
    }
    TColumn* column_;
};

TColumn::TColumn(TCustomDBXGrid* grid) : grid_(grid) {}
// Defined here because destroying the owned TLookupLink needs its full definition, which only this
// source has above.
TColumn::~TColumn() = default;

int TColumn::Index() const
{
    // The position is searched for, not stored, so reordering columns needs no renumbering. A
    // column that is not in its grid gets -1.
    for (int i = 0; i < grid_->ColumnCount(); ++i)
        if (grid_->Columns(i) == this)
            return i;
    return -1;
}

TField* TColumn::Field() const
{
    // The field is found by name on first use and then kept. The grid's LayoutChanged clears the
    // kept pointer, after which the next call searches again; a name that was not found is also
    // searched for again.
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
    // The name is stored along with the pointer so that the field can be found again once
    // LayoutChanged has cleared the pointer.
    field_ = field;
    FieldName = field ? field->FieldName() : QString();
}

QStringList& TColumn::PickValues()
{
    // Asking for the list creates it. Code that only wants to know whether there is one must test
    // first, as PickText and CloseUp do.
    if (!pickValues_)
        pickValues_ = std::make_unique<QStringList>();
    return *pickValues_;
}

void TColumn::SetPickValues(const QStringList* values)
{
    // Null removes the list, which differs from setting an empty one; other lists are copied.
    // Assign depends on this to carry "no list" over.
    if (!values)
        pickValues_.reset();
    else
        PickValues() = *values;
}

// The test for >= 0 is needed because a column outside the grid has index -1, which would
// otherwise equal "nothing selected".
bool TColumn::Selected() const { return grid_->SelectedIndex() >= 0 && grid_->SelectedIndex() == Index(); }

void TColumn::SetSelected(bool value)
{
    // Deselecting clears the grid's selection only when this column holds it, so another column's
    // selection survives.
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
    // Cached texts were built from the former source, key field and list field, so they go before
    // the repaint asks for them again.
    InvalidateLookup();
    if (grid_)
        grid_->viewport()->update();
}

void TColumn::InvalidateLookup()
{
    // Slot 0 holds the display texts and slot 1 the plain texts used for editing; both come from
    // the same lookup data and age together.
    lookupCache_[0].clear();
    lookupCache_[1].clear();
}

void TColumn::Assign(const TColumn& source)
{
    FieldName = source.FieldName;
    // The target may belong to a grid with another data set, so the source's field pointer is not
    // taken over; Field() finds the field by the copied name.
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
    // Comes last on purpose: the key and list fields above are set directly, and this call ends in
    // changed(), which clears the lookup cache and repaints for all of them.
    SetLookupDataSource(source.LookupDataSource());
}

bool TColumn::LookupActive() const
{
    TDataSource* s = LookupDataSource();
    // True guarantees a source and an open data set; LookupText, DropDownItems and CloseUp follow
    // these pointers without testing them again.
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
        // A key that cannot be read has no lookup text.
        return QString();
    }
    // Painting asks for every visible cell; the lookup data set is searched once per key.
    auto& cache = lookupCache_[plain ? 1 : 0];
    // Entries are keyed by the text form of the key value, separately for the plain and the
    // display form.
    const QString cacheKey = key.toString();
    if (auto it = cache.constFind(cacheKey); it != cache.constEnd())
        return *it;
    QString text;
    TDataSet* lookup = LookupDataSource()->DataSet();
    // Set before the search and cleared after the catch block, so the link's events are ignored
    // just for this time, whether or not the search succeeds.
    locating_ = true;
    try {
        if (lookup->Locate(keyField_, std::vector<QVariant>{key}, 0)) {
            // List fields are separated by ";" and their non-empty values joined: "Code;Name" may
            // show as "12, Bolt". Names the data set does not know are skipped.
            for (const QString& name : listField_.split(u';')) {
                TField* lf = lookup->FindField(name.trimmed());
                if (!lf)
                    continue;
                text = joinNonEmpty(text, plain ? lf->AsString() : lf->DisplayText());
            }
        }
    } catch (const std::exception&) {
        // A lookup that fails shows an empty cell until the lookup data changes; painting goes on.
    }
    locating_ = false;
    cache.insert(cacheKey, text);
    return text;
}

std::optional<QString> TColumn::PickText(const QString& stored) const
{
    // No result means that the column has no usable mapping, and callers go on to other texts. An
    // empty string means there is a mapping but the stored value is not in it. With the list
    // "Yes", "No" and the values "1", "0", a stored "0" gives "No" and a stored "5" gives an empty
    // text.
    if (PickList.isEmpty() || !pickValues_ || pickValues_->size() != PickList.size())
        return std::nullopt;
    const qsizetype i = pickValues_->indexOf(stored);
    return i < 0 ? QString() : PickList.at(i);
}

// --- the grid's data link and model ----------------------------------------------------------

class TCustomDBXGrid::TGridLink : public TDataLink {
public:
    explicit TGridLink(TCustomDBXGrid* grid) : grid_(grid) {}

    // The open state last seen; SetDataSource also sets it when the source is exchanged.
    bool WasActive = false;

protected:
    // State changes (edit, insert) arrive here too; only opening and closing change the layout.
    void ActiveChanged() override
    {
        if (Active() != WasActive) {
            // Updated before the rebuild, so an event raised during the rebuild is not taken for
            // another opening or closing.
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
    // A table has no child rows. The count covers the rows read so far and grows as fetchMore
    // brings others.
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
            // The active record is edited in its plain form, which SetEditText compares against.
            // Other rows have to go through CellContent, which opens a read scope for the row.
            if (ds && index.row() == ds->ActiveDisplayRow())
                return grid_->EditText(index.column());
            return grid_->CellContent(index.row(), index.column()).Text;
        }
    } catch (const std::exception&) {
        // A cell that cannot be read shows empty; the view asks again on its next paint.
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
        // The caption falls back from the column's own title to the field's display name, and to
        // the bare field name while the field cannot be found.
        if (!c->Title.isEmpty() || c->FieldName.isEmpty())
            return c->Title;
        TField* f = c->Field();
        return f ? f->DisplayName() : c->FieldName;
    }
    case Qt::FontRole: {
        QFont font = grid_->font();
        // Bold type marks the selected column, which is why SetSelectedIndex repaints the header.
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
        // The row of the index is not consulted: the text goes into the active record. This relies
        // on currentChanged having moved the data set to the current cell's row.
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
    // Runs after a failure too, so rows that arrived before the error are still announced to the
    // view.
    RowsArrived();
}

void TDBXGridModel::RowsArrived()
{
    const int rows = rowCount();
    // shownRows_ is the count the view has been told. Growing from 256 to 512 announces rows 256
    // to 511; with no growth there is nothing to insert.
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
    // Taken after the reset, so the next RowsArrived does not announce the same rows again. The
    // view loses its current cell in a reset; DataChanged and ColumnsChanged therefore call
    // DataScrolled afterwards.
    shownRows_ = rowCount();
}

void TDBXGridModel::RowChanged(int row)
{
    // Callers pass -1 when there is no data set or active row, and it is ignored here.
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
    // Runs last, so the default options have the final word on edit triggers, selection behaviour
    // and movable columns set above.
    SetOptions(DefaultDBGridOptions);
}

QString DeleteRecordQuestion() { return SDeleteRecordQuestion; }

bool ConfirmAndDelete(TDataSet& dataSet, bool confirm)
{
    // False means nothing was deleted, either for want of a record or because the user declined.
    // An error from Delete goes on to the caller.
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
    // Qt draws the lines in both directions or not at all, so either of the two options turns them
    // on.
    setShowGrid(options & (dgColLines | dgRowLines));
    horizontalHeader()->setSectionResizeMode((options & dgColumnResize) ? QHeaderView::Interactive
                                                                        : QHeaderView::Fixed);
    // One option governs both resizing and moving of columns.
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
    // Modified() keeps a record that something was typed into. The last two tests recognise focus
    // passing to the grid's own cell editor, which also takes it away from the grid.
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
        // A destructor cannot report: the grid goes whatever its data source raises on unlinking.
    }
}

TDataSource* TCustomDBXGrid::DataSource() const { return link_->DataSource(); }

void TCustomDBXGrid::SetDataSource(TDataSource* source)
{
    link_->SetDataSource(source);
    // Swapping one open source for another is no change of state for the link, so the state is
    // noted here and the layout rebuilt explicitly.
    link_->WasActive = link_->Active();
    LayoutChanged();
}

TDataSet* TCustomDBXGrid::DataSet() const { return link_->DataSet(); }

TColumn* TCustomDBXGrid::Columns(int index) const
{
    // The index is checked here by exception, so methods that use Columns() pass it on for a bad
    // index, while CellContent and CanEditShow test the range themselves.
    if (index < 0 || index >= ColumnCount())
        throw EListError(QStringLiteral("Индекс колонки %1 вне допустимых пределов").arg(index));
    return columns_[size_t(index)].get();
}

TColumn* TCustomDBXGrid::AddColumn()
{
    // From now on LayoutChanged keeps the columns instead of making them from the fields. The
    // model is not told here; the new column appears with the next ColumnsChanged. The grid owns
    // the returned column.
    ownColumns_ = true;
    columns_.push_back(std::make_unique<TColumn>(this));
    return columns_.back().get();
}

void TCustomDBXGrid::ClearColumns()
{
    // ownColumns_ is left as it is: a grid with its own columns stays empty until columns are
    // added, the other kind gets new ones at the next layout change.
    columns_.clear();
    selectedIndex_ = -1;
    ColumnsChanged();
}

void TCustomDBXGrid::RebuildColumns()
{
    // Destroys the present columns, so pointers to them must not be kept across a layout change.
    columns_.clear();
    ownColumns_ = false;
    selectedIndex_ = -1;
    if (TDataSet* ds = DataSet(); ds && ds->Active())
        for (int i = 0; i < ds->FieldCount(); ++i) {
            TField* f = ds->Fields(i);
            // Hidden fields get no column, so column and field indexes can differ: with A, hidden
            // B and C, field 2 becomes column 1.
            if (!f->Visible)
                continue;
            columns_.push_back(std::make_unique<TColumn>(this));
            TColumn* c = columns_.back().get();
            c->SetField(f);
            c->Alignment = f->Alignment;
            // At least 64 pixels, or the caption plus 8: a caption 40 wide gives 64, one 100 wide
            // gives 108.
            c->Width = std::max(64, fontMetrics().horizontalAdvance(f->DisplayName()) + 8);
        }
    ColumnsChanged();
}

void TCustomDBXGrid::MoveColumn(int fromIndex, int toIndex)
{
    if (fromIndex < 0 || fromIndex >= ColumnCount() || toIndex < 0 || toIndex >= ColumnCount() || fromIndex == toIndex)
        return;
    const int selected = selectedIndex_;
    // The column itself is remembered, not its index, because the move can shift it; its new index
    // is looked up afterwards.
    TColumn* selectedColumn = selected >= 0 ? Columns(selected) : nullptr;
    auto moved = std::move(columns_[size_t(fromIndex)]);
    columns_.erase(columns_.begin() + fromIndex);
    // With the column taken out first, toIndex is its final place: moving 0 to 2 in A B C D leaves
    // B C D, and inserting at 2 gives B C A D.
    columns_.insert(columns_.begin() + toIndex, std::move(moved));
    selectedIndex_ = selectedColumn ? selectedColumn->Index() : -1;
    ColumnsChanged();
    if (OnColumnMoved)
        OnColumnMoved(fromIndex, toIndex);
}

void TCustomDBXGrid::ColumnsChanged()
{
    // The order matters: the reset gives the header its new sections, only then can widths be set,
    // and DataScrolled finally restores the current cell.
    model_->Reset();
    applyColumnWidths();
    DataScrolled();
}

void TCustomDBXGrid::applyColumnWidths()
{
    // Resizing a section reports back to sectionResized, which would treat it as the user's
    // change. The former flag is restored, not cleared, in case a caller had already set it.
    const bool saved = syncing_;
    syncing_ = true;
    for (int i = 0; i < ColumnCount(); ++i)
        horizontalHeader()->resizeSection(i, columns_[size_t(i)]->Width);
    syncing_ = saved;
}

void TCustomDBXGrid::SetSelectedIndex(int value)
{
    // With no columns the range shrinks to -1, which stands for no selection.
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
    // Only a column with a field can be selected by its title; the handler below is called for any
    // column, after the selection has changed.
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
    // As the header's own move has been undone, its visual positions still equal the column
    // indexes and can be passed as such.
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
        // An assigned handler decides alone; SelectedRows is then not consulted.
        if (OnGetRecordSelected) {
            OnGetRecordSelected(const_cast<TCustomDBXGrid*>(this), selected);
            return selected;
        }
        if (MultiSelect) {
            // The row number is not used. The answer depends on where the data set stands, so the
            // caller must open the read scope for the row first, as CellContent does.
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
    // A pick list mapping comes before a lookup, and a lookup before the field's own text.
    // EditText keeps the same order.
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
    // All field reads below belong to this row and must stay within the scope's life. A row that
    // cannot be entered yields an empty cell.
    TDataSet::TReadRowScope scope(*ds, row);
    if (!scope.Valid())
        return content;
    const TColumn& c = *columns_[size_t(column)];
    content.Highlighted = CellHighlighted(row);
    TField* f = c.Field();
    if (!f)
        return content;
    const int g = GetFieldGlyph(f);
    // Glyph types, Booleans and columns with check values are drawn as pictures, and their text
    // stays empty.
    if (g >= 0 || f->DataType() == ftBoolean || !c.ValueChecked.isEmpty() || !c.ValueUnchecked.isEmpty()) {
        if (g >= 0)
            content.Glyph = g;
        else {
            content.CheckState = FieldCheckState(f, c.ValueChecked, c.ValueUnchecked);
            // Follows FieldCheckState's numbering: 0 unchecked, 1 checked, 2 unknown.
            static constexpr int byState[3] = {GlyphUnchecked, GlyphChecked, GlyphGrayed};
            content.Glyph = byState[content.CheckState];
        }
        return content;
    }
    try {
        content.Text = cellText(c);
    } catch (const std::exception&) {
        // A value that cannot be displayed leaves its cell empty; painting goes on.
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
    // These cells show a picture or a box, so there is no text to open an editor on.
    if (GetFieldGlyph(f) >= 0 || f->DataType() == ftBoolean)
        return false;
    return c.ValueChecked.isEmpty() || c.ValueUnchecked.isEmpty();
}

TEditStyle TCustomDBXGrid::EditStyle(int column) const
{
    const TColumn& c = *Columns(column);
    TField* f = c.Field();
    // A button style set by hand wins over anything derived from the field; apart from the
    // ellipsis it gives a simple editor.
    if (c.ButtonStyle != TColumnButtonStyle::cbsAuto || !f)
        return c.ButtonStyle == TColumnButtonStyle::cbsEllipsis ? TEditStyle::esEllipsis : TEditStyle::esSimple;
    if (f->Lookup()) {
        // Choosing from a lookup field's list changes the key field, so it is the key that has to
        // be modifiable.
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
    // Lookup columns are not written as text; their value is changed through CloseUp, which stores
    // the key.
    if (!f || !ds || c.LookupActive() || c.ReadOnly)
        return;
    // Leaving an editor without a change must not put the record into edit state.
    if (text == EditText(column))
        return;
    QString value = text;
    // Used only as a test: PickText gives a result for any argument when the mapping is in force.
    // The pick values then exist and match the list in length, so the index below fits both. Text
    // outside the list is written as typed.
    if (c.PickText(QString())) {
        const qsizetype i = c.PickList.indexOf(text);
        if (i >= 0)
            value = const_cast<TColumn&>(c).PickValues().at(i);
    }
    enterEdit(*ds);
    // Empty text in a field of another type, such as a number, means null; a string field receives
    // the empty string itself.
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
        // Without this the list would end at the rows read so far.
        fetchAllRows(lookup);
        for (int r = 0; r < lookup.DisplayRowCount(); ++r) {
            TDataSet::TReadRowScope scope(lookup, r);
            QString text;
            for (const QString& n : names)
                if (TField* lf = lookup.FindField(n.trimmed()))
                    text = joinNonEmpty(text, lf->DisplayText());
            // One item is added for each row, even when its text is empty, because CloseUp takes
            // the item's index as the display row of the lookup data set.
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
    // A negative index means that nothing was chosen.
    if (!f || !ds || index < 0)
        return;
    switch (EditStyle(column)) {
    case TEditStyle::esDataList: {
        if (f->Lookup() && f->LookupDataSet && f->LookupDataSet->Active()) {
            TField* key = ds->FindField(f->KeyFields);
            QVariant value;
            {
                // The key is read inside its own block so that the lookup row is released before
                // the grid's data set is edited. The checks come before enterEdit, so a refused
                // choice leaves the record out of edit state.
                TDataSet::TReadRowScope scope(*f->LookupDataSet, index);
                TField* lookupKey = f->LookupDataSet->FindField(f->LookupKeyFields);
                if (!scope.Valid() || !key || !lookupKey || !key->CanModify())
                    return;
                value = lookupKey->Value();
            }
            enterEdit(*ds);
            // The chosen value goes into the key field, not into the lookup field shown in the
            // column.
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
            // Here the column's own field holds the key, unlike the lookup field case above.
            f->SetValue(value);
        }
        break;
    }
    case TEditStyle::esPickList: {
        if (index >= c.PickList.size() || !f->CanModify())
            return;
        // HasPickValues is asked first because PickValues() would create the list. When the
        // lengths differ, the shown text itself is stored.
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
    // A failed printout is dropped, not half sent.
    const auto abortOnFailure = OnScopeFailure([&printer] { printer.Abort(); });
    QPainter* p = printer.Canvas().Painter();
    const int dpi = printer.PixelsPerInchX() > 0 ? printer.PixelsPerInchX() : 96;
    // Column widths are taken as pixels at 96 dpi. At 600 dpi the scale is 6.25, so a width of 64
    // becomes 400 and the 12-pixel font 75. A device that reports no resolution is treated as 96
    // dpi.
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
        // Tested before the row is drawn, so no row is split between pages. The painter is fetched
        // and its font set anew after NewPage, and the titles are repeated.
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
}

void TCustomDBXGrid::DataChanged()
{
    // A model reset would close the open cell editor and lose what is being typed, so during
    // editing only the active row is refreshed.
    if (state() == EditingState)
        model_->RowChanged(DataSet() ? DataSet()->ActiveDisplayRow() : -1);
    else
        model_->Reset();
    DataScrolled();
}

void TCustomDBXGrid::DataScrolled()
{
    // New rows are announced first; otherwise the active row might not yet exist for the view, and
    // no valid index could be made for it.
    model_->RowsArrived();
    TDataSet* ds = DataSet();
    const int row = ds ? ds->ActiveDisplayRow() : -1;
    if (row < 0 || ColumnCount() == 0) {
        viewport()->update();
        return;
    }
    const bool saved = syncing_;
    // Tells currentChanged that this move follows the data set, so it does not send the data set
    // there again.
    syncing_ = true;
    // A move in progress names its target column, as this may run from inside GotoDisplayRow
    // before that move is over. Otherwise the current column stays, or the selected one, or the
    // first.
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
    // The kept pointers go before anything reads a cell, since the data set's fields may have been
    // replaced. Columns set by hand find theirs again by name.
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
    // Moves made by the grid itself and moves within the active row need nothing from the data
    // set.
    if (syncing_ || !ds || !current.isValid() || current.row() == ds->ActiveDisplayRow())
        return;
    const int savedColumn = movingToColumn_;
    movingToColumn_ = current.column();
    try {
        ds->GotoDisplayRow(current.row());
        movingToColumn_ = savedColumn;
    } catch (const std::exception& e) {
        // Restored before the dialog opens: it handles events while it waits, and a DataScrolled
        // among them would still go to the refused column.
        movingToColumn_ = savedColumn;
        // A record that cannot be posted keeps the cursor where it is.
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        // Brings the current cell back to the row on which the data set stayed.
        DataScrolled();
    }
}

void TCustomDBXGrid::keyPressEvent(QKeyEvent* event)
{
    TDataSet* ds = DataSet();
    try {
        // While a cell editor is open, Escape is left to it; only with the editor closed does it
        // cancel the whole record.
        if (ds && event->key() == Qt::Key_Escape && state() != EditingState
            && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert)) {
            ds->Cancel();
            return;
        }
        if (ds && event->key() == Qt::Key_Delete && event->modifiers() == Qt::ControlModifier && state() != EditingState
            && !ReadOnly) {
            ConfirmAndDelete(*ds, options_ & dgConfirmDelete);
            // The key counts as handled even when the user declines the deletion.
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
        // Memo and picture fields open in their own windows; other blobs and plain fields go on to
        // the base class.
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
