// The input-mask editor dialog.
#include "MaskEdit.h"

#include "Dialogs.h"
#include "GenUtils.h"
#include "MaskEngine.h"
#include "SysUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// An "&" in these captions marks the access key; on a label it works only through the buddy set in
// the constructor.
const QString SSaveMaskCheck = QStringLiteral("Хранить &форматирующие символы");
const QString SLoadMasks = QStringLiteral("&Загрузить образцы масок...");
const QString SMasksFilter = QStringLiteral("Маски редактирования (*.dem)|*.dem|Все файлы (*.*)|*.*");
const QString SMasksTitle = QStringLiteral("Загрузка образцов масок");
const QString SInputMaskLabel = QStringLiteral("&Маска ввода:");
const QString SBlanksLabel = QStringLiteral("&Символ для пропусков:");
const QString SSamplesLabel = QStringLiteral("&Образцы масок:");
const QString STestLabel = QStringLiteral("&Проверка ввода:");
const QString SHelpBox =
    QStringLiteral("P.S. Допустимые символы:\n"
                   "L - буква, l - буква или пусто, A - буква или цифра, a - буква, цифра или пусто,\n"
                   "C - любой символ, c - любой символ или пусто, 0 - цифра, 9 - цифра или пусто,\n"
                   "# - цифра, знак или пусто, : - разделитель времени, / - разделитель даты,\n"
                   "! - пропуски слева, > - верхний регистр, < - нижний регистр, <> - без смены регистра,\n"
                   "\\ - следующий символ как есть, _ - пробел");
const QString SOk = QStringLiteral("OK");
const QString SCancel = QStringLiteral("Отмена");

// Sample files are short lists; anything larger is not one.
constexpr qint64 MaxSampleFileSize = 1 << 20;
// Pixels for the name; the example gets the rest of the row after the dividing line.
constexpr int NameColumnWidth = 230;

// name | example | mask
const QStringList& BuiltInSamples()
{
    // Built at the first call and then shared, so the returned reference stays valid. Each entry
    // has both bars and a mask ending in ";1;_", a form whose fields can be counted from the end.
    static const QStringList samples = {
        QStringLiteral("Телефон московский | 1234567 | !000-00-00;1;_"),
        QStringLiteral("Телефон федеральный | 4951234567 | !\\(999\\)\\-000-0000;1;_"),
        QStringLiteral("Телефон сотовый | 9161234567 | !000\\-000-0000;1;_"),
        QStringLiteral("Телефон местный | 123456 | !00-00-00;1;_"),
        QStringLiteral("Почтовый индекс | 123456 | !000000;1;_"),
        QStringLiteral("Дата | 311299 | !99/99/00;1;_"),
        QStringLiteral("Время без секунд | 1230 | !90:00;1;_"),
        QStringLiteral("Время полное | 123045 | !90:00:00;1;_"),
        QStringLiteral("Время с миллисекундами | 123045678 | !90:00:00.000;1;_"),
        QStringLiteral("Номер внутреннего паспорта | 4500123456 | !0000 000000;1;_"),
        QStringLiteral("Номер заграничного паспорта | 621234567 | !00 № 0000000;1;_"),
        QStringLiteral("ИНН (индивидуальный налоговый номер) | 77012345678 | !000 000 000 00;1;_"),
        QStringLiteral("КПП (под причины постановки на учёт) | 770101001 | !000 000 000;1;_"),
    };
    return samples;
}

// The mask with its literal-saving flag (third character from the end) turned to "0", so that
// an example of bare digits fills it.
QString WithoutSavedLiterals(QString mask)
{
    // In "!000-00-00;1;_" (14 characters) the separator is at 10 and the flag at 14 - 3 = 11.
    // Without a separator that position would hold a character of the mask itself, so such a mask
    // is returned untouched.
    if (mask.size() >= 3 && MaskFieldSeparator(mask) >= 0)
        mask[mask.size() - 3] = u'0';
    return mask;
}

// Draws one list item as two columns, the name and the example formatted by its mask. The item
// keeps the raw sample line as its text, which Samples() and ListBoxSelect() rely on.
class TSampleDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString line = index.data().toString();
        const bool selected = option.state & QStyle::State_Selected;
        // The view uses one painter for many items, so the pen and clip set here must be undone by
        // restore() on the way out.
        painter->save();
        // The base class paint is not called, so background and selection colour have to be drawn
        // here.
        painter->fillRect(option.rect, option.palette.brush(selected ? QPalette::Highlight : QPalette::Base));
        painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
        const QRect first(option.rect.left(), option.rect.top(), NameColumnWidth, option.rect.height());
        // Keeps a long name from running into the example column.
        painter->setClipRect(first);
        painter->drawText(first.translated(1, 1), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, SampleName(line));
        painter->setClipRect(option.rect);
        painter->drawLine(first.right() + 1, option.rect.top(), first.right() + 1, option.rect.bottom());
        // QRect::right() is left + width - 1, so the line stands at left + 230 and this column
        // starts at left + 232. In a row 400 wide it gets 400 - 230 - 3 = 167 pixels.
        const QRect second(first.right() + 3, option.rect.top(), option.rect.width() - NameColumnWidth - 3,
                           option.rect.height());
        QString shown;
        // An exception must not leave paint(): Qt does not support exceptions passing through its
        // event handling, and restore() would be skipped.
        try {
            shown = FormatMaskText(WithoutSavedLiterals(SampleMask(line)), SampleExample(line));
        } catch (const Exception&) {
            // A sample the mask cannot format is shown as written.
            shown = SampleExample(line);
        }
        painter->drawText(second.translated(1, 1), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
        painter->restore();
    }
};

} // namespace

// The blank before the bar stays in the result, and a line without a bar is all name.
QString SampleName(const QString& line)
{
    const qsizetype bar = line.indexOf(u'|');
    return bar < 0 ? line : line.left(bar);
}

// Drops at most one blank at either end, so further blanks count as part of the example. For "Дата
// | 311299 | !99/99/00;1;_" the bars are at 5 and 14, start becomes 7 and end 13, which gives
// "311299". Without a second bar the rest of the line is the example, trailing blanks included.
QString SampleExample(const QString& line)
{
    const qsizetype first = line.indexOf(u'|');
    if (first < 0)
        return {};
    qsizetype start = first + 1;
    if (start < line.size() && line[start] == u' ')
        ++start;
    const qsizetype second = line.indexOf(u'|', start);
    qsizetype end = second < 0 ? line.size() : second;
    // The test end > start matters for "x| |m": the only blank is already skipped, so start and
    // end are both 3. Taking it off again would make the length -1, which QString::mid reads as
    // "up to the end".
    if (second >= 0 && end > start && line[end - 1] == u' ')
        --end;
    return line.mid(start, end - start);
}

// Only the first two bars divide the line, so a later "|" belongs to the mask. Trailing blanks are
// kept because the last character of a mask is its blank character and may be a space, as in
// "000;1; ".
QString SampleMask(const QString& line)
{
    const qsizetype first = line.indexOf(u'|');
    const qsizetype second = first < 0 ? -1 : line.indexOf(u'|', first + 1);
    if (second < 0)
        return {};
    qsizetype start = second + 1;
    if (start < line.size() && line[start] == u' ')
        ++start;
    return line.mid(start);
}

// Scans from left to right, so the separator is found before the ";" between flag and blank
// character, even when the blank character is ";" too. A ";" after a backslash is a literal and is
// passed over: in "0\;;1;_" the scan starts at 2, skips that one and answers 3.
int MaskFieldSeparator(const QString& mask)
{
    for (qsizetype i = std::max<qsizetype>(0, mask.size() - 5); i < mask.size(); ++i)
        if (mask[i] == u';' && (i == 0 || mask[i - 1] != u'\\'))
            return static_cast<int>(i);
    return -1;
}

// Everything from the separator on is replaced, and a mask without fields gains both. "000;1;_"
// with blank "#" and no saving becomes "000;0;#"; a bare "000" gives the same.
QString RebuildMask(const QString& mask, QChar blank, bool saveLiterals)
{
    const int sep = MaskFieldSeparator(mask);
    const QString body = sep < 0 ? mask : mask.left(sep);
    return body + u';' + (saveLiterals ? u'1' : u'0') + u';' + blank;
}

// The list is returned only once the whole file has passed, so one bad line rejects the file. A
// file that yields no lines object raises the same error as a bad line.
QStringList ReadMaskSamples(const QString& fileName)
{
    const std::optional<QStringList> lines = ReadTextFileLines(fileName, MaxSampleFileSize);
    if (!lines)
        throw EInvalidOperation(SInvalidMask);
    QStringList samples;
    // Every line is checked, the last one too.
    for (const QString& line : *lines) {
        if (line.trimmed().isEmpty())
            continue;
        // Only the presence of a mask is tested, not whether it parses; the delegate copes with
        // one that cannot format its example.
        if (SampleMask(line).isEmpty())
            throw EInvalidOperation(SInvalidMask);
        samples << line;
    }
    return samples;
}

// Creates the controls, lays them out and fills the samples before connecting signals, so no
// handler runs during construction. Afterwards InputMask holds the state: the list and the option
// controls write to it, and InputMaskChange() brings the others into line.
TMaskEditForm::TMaskEditForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SMaskEditCaption);
    auto* grid = new QGridLayout(this);
    InputMask = new QLineEdit(this);
    InputMask->setObjectName(QStringLiteral("InputMask"));
    Blanks = new QLineEdit(this);
    // MaskOptionsChange() takes just the first character.
    Blanks->setMaxLength(1);
    SaveMaskCheck = new QCheckBox(SSaveMaskCheck, this);
    TestEdit = new TCustomMaskEdit(this);
    ListBox = new QListWidget(this);
    // setItemDelegate() does not take ownership; the list as parent frees the delegate.
    ListBox->setItemDelegate(new TSampleDelegate(ListBox));
    ListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    Masks = new QPushButton(SLoadMasks, this);
    OKBtn = new QPushButton(SOk, this);
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(SCancel, this);

    auto label = [this](const QString& caption, QWidget* buddy) {
        auto* l = new QLabel(caption, this);
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(label(SInputMaskLabel, InputMask), 0, 0);
    grid->addWidget(InputMask, 1, 0);
    grid->addWidget(label(SBlanksLabel, Blanks), 2, 0);
    grid->addWidget(Blanks, 3, 0);
    grid->addWidget(SaveMaskCheck, 4, 0);
    grid->addWidget(label(STestLabel, TestEdit), 5, 0);
    grid->addWidget(TestEdit, 6, 0);
    grid->addWidget(label(SSamplesLabel, ListBox), 0, 1);
    grid->addWidget(ListBox, 1, 1, 6, 1);
    auto* help = new QLabel(SHelpBox, this);
    help->setWordWrap(true);
    grid->addWidget(help, 7, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(Masks);
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    grid->addLayout(buttons, 8, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    SetSamples(BuiltInSamples());
    connect(InputMask, &QLineEdit::textChanged, this, [this] { InputMaskChange(); });
    connect(Blanks, &QLineEdit::textChanged, this, [this] { MaskOptionsChange(); });
    // clicked comes only from the user, unlike toggled, so setChecked() in InputMaskChange() does
    // not call back here.
    connect(SaveMaskCheck, &QCheckBox::clicked, this, [this] { MaskOptionsChange(); });
    connect(ListBox, &QListWidget::itemSelectionChanged, this, [this] { ListBoxSelect(); });
    connect(Masks, &QPushButton::clicked, this, [this] { MasksClick(); });
    connect(OKBtn, &QPushButton::clicked, this, [this] { SetModalResult(mrOk); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    resize(640, 400);
}

QStringList TMaskEditForm::Samples() const
{
    QStringList lines;
    for (int i = 0; i < ListBox->count(); ++i)
        lines << ListBox->item(i)->text();
    return lines;
}

void TMaskEditForm::SetSamples(const QStringList& lines)
{
    // Clearing a list with a selected item would otherwise call ListBoxSelect(). The block covers
    // the list's own signals, while its model still updates the view, and InputMask keeps its
    // text.
    const QSignalBlocker block(ListBox);
    ListBox->clear();
    ListBox->addItems(lines);
}

// The file is read and checked before SetSamples() touches the list.
void TMaskEditForm::LoadSamples(const QString& fileName) { SetSamples(ReadMaskSamples(fileName)); }

// Runs for each change of the mask text, whether typed, taken from a sample or rebuilt from the
// options, and updates the test field, the selection and the option controls from it.
void TMaskEditForm::InputMaskChange()
{
    const QString mask = InputMask->text();
    // Mask and text are cleared first so that text entered under the old mask is not carried into
    // the new one, and a refused mask leaves an empty field.
    TestEdit->SetEditMask(QString());
    TestEdit->SetText(QString());
    try {
        TestEdit->SetEditMask(mask);
    } catch (const Exception&) {
        // An unfinished mask is still being typed: the test field stays unmasked.
    }
    // A mask that came from the selected sample equals it and keeps the selection; once edited it
    // no longer matches, and the selection is dropped.
    if (QListWidgetItem* item = ListBox->currentItem();
        item && item->isSelected() && SampleMask(item->text()) != mask) {
        const QSignalBlocker block(ListBox);
        ListBox->clearSelection();
        ListBox->setCurrentItem(nullptr);
    }
    // Blanks->setText() emits textChanged at once, which calls MaskOptionsChange(). Without this
    // flag, typing "000" could have the two fields appended in the middle of the input.
    updating_ = true;
    const TEditMask parsed(mask);
    SaveMaskCheck->setChecked(parsed.SaveLiterals());
    Blanks->setText(QString(parsed.BlankChar()));
    updating_ = false;
}

void TMaskEditForm::MaskOptionsChange()
{
    const QString mask = InputMask->text();
    if (mask.isEmpty() || updating_)
        return;
    const QString blanks = Blanks->text();
    // With Blanks emptied the mask's own blank character is used. If the rebuilt text equals the
    // old one, QLineEdit emits no textChanged and Blanks stays empty, ready for the next
    // character.
    const QChar blank = blanks.isEmpty() ? TEditMask(mask).BlankChar() : blanks[0];
    InputMask->setText(RebuildMask(mask, blank, SaveMaskCheck->isChecked()));
}

void TMaskEditForm::ListBoxSelect()
{
    QListWidgetItem* item = ListBox->currentItem();
    // Setting the text runs InputMaskChange(), which also takes over the sample's flag and blank
    // character. Losing the selection leaves the mask alone.
    if (item && item->isSelected())
        InputMask->setText(SampleMask(item->text()));
}

void TMaskEditForm::MasksClick()
{
    TOpenDialogOptions options;
    options.Filter = SMasksFilter;
    options.DefaultExt = QStringLiteral("dem");
    options.Title = SMasksTitle;
    options.InitialDir = OpenDialogInitialDir;
    const std::optional<QString> file = ExecuteOpenDialog(options);
    if (!file || !QFileInfo::exists(*file))
        return;
    // Stored before loading, so the next dialog opens in this folder even if the file is refused.
    OpenDialogInitialDir = QFileInfo(*file).absolutePath();
    try {
        LoadSamples(*file);
    } catch (const Exception& e) {
        MessageDlg(e.Message(), mtError, {mbOK});
    }
}

QString EditInputMask(const QString& mask)
{
    TMaskEditForm form(QApplication::activeWindow());
    form.OpenDialogInitialDir = QCoreApplication::applicationDirPath();
    // A non-empty mask runs InputMaskChange() here. An empty one changes nothing in the new field
    // and emits no signal, so the test field is also set directly below.
    form.InputMask->setText(mask);
    form.TestEdit->SetEditMask(QString());
    try {
        form.TestEdit->SetEditMask(mask);
    } catch (const Exception&) {
        // A stored mask that does not parse opens the dialog with an unmasked test field.
    }
    // Abort() raises, so the caller's mask is not overwritten after a cancel.
    if (form.ShowModal() != mrOk)
        Abort();
    return form.InputMask->text();
}
