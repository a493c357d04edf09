// The browser item dialog, the link frame and the lookup-parameter dialog.
#include "BrItemDlg.h"

#include "BrListEdits.h"
#include "DB.h"
#include "DbBrowser.h"
#include "DbInt.h"
#include "DbSelects.h"
#include "Dialogs.h"
#include "LinkedDb.h"
#include "LinkedDs.h"
#include "MaskEdit.h"
#include "PrpTrees.h"
#include "ColorDlg.h"
#include "SysColors.h"
#include "SysUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QPixmap>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

namespace {

const QString SOk = QStringLiteral("OK");
const QString SSizeWidth = QStringLiteral("Ширина элемента ввода:");
const QString SSizeWidthHeight = QStringLiteral("Ширина и высота элемента ввода:");
const QString SIntFormatHint = QStringLiteral("0 - цифра, # - цифра или пусто, , - разделитель тысяч");
const QString SFloatFormatHint = QStringLiteral("0 - цифра, # - цифра или пусто, . - десятичная точка, E+ - порядок");
const QString SFontCaption = QStringLiteral("Шрифт");
const QString SFontColor = QStringLiteral("Цвет:");
const QString SFontColorChoose = QStringLiteral("Выбрать...");
const QString SFontNoColor = QStringLiteral("Без цвета");
const QString SFontCharset = QStringLiteral("Набор символов:");

// The position in this list is the SubMode number stored in the item, because the index of
// ComboSubMode is written there directly. Inserting or reordering texts would change the meaning
// of stored items. Position 5, the M:N list without editing, is the one TBrowserLinkFrame checks
// for.
const QStringList& SubModeTexts()
{
    static const QStringList texts = {
        QStringLiteral("Кнопка только перехода (1:1, M:1)"),   QStringLiteral("Кнопка с выбором связи (1:1, M:1)"),
        QStringLiteral("Кнопка с удалением связи (1:1, M:1)"), QStringLiteral("Подтаблица с правкой (1:M)"),
        QStringLiteral("Связанная запись с правкой (1:1)"),    QStringLiteral("Список связей без правки (M:N)"),
        QStringLiteral("Подчиненная подтаблица (1:1)"),        QStringLiteral("Подчиненная подтаблица  (1:M)"),
        QStringLiteral("Подтаблица со связями (M:N)"),
    };
    return texts;
}

// Lines of a memo; an empty memo has none.
QStringList MemoLines(const QPlainTextEdit* memo)
{
    // Splitting an empty string would give a list with one empty line, which would then count as
    // an entry, so the empty memo is handled apart.
    const QString text = memo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void SetMemoLines(QPlainTextEdit* memo, const QStringList& lines) { memo->setPlainText(lines.join(u'\n')); }

// Disabling alone does not settle the background here, so the base colour is set to match the
// state: window colour for an editable memo, button face for a locked one.
void SetMemoEnabled(QPlainTextEdit* memo, bool enabled)
{
    memo->setEnabled(enabled);
    QPalette pal = memo->palette();
    pal.setColor(QPalette::Base, ColorToQColor(enabled ? clWindow : clBtnFace));
    memo->setPalette(pal);
}

// A form row whose field is a layout: the label's mnemonic goes to the given control.
void AddLayoutRow(QFormLayout* form, QLabel* label, QLayout* fields, QWidget* buddy)
{
    // QFormLayout sets the buddy by itself when a text label is paired with a widget, but not for
    // a layout, so without this the "&" key in the caption would lead nowhere.
    label->setBuddy(buddy);
    form->addRow(label, fields);
}

QSpinBox* NewSpin(QWidget* parent, int lo, int hi)
{
    auto* spin = new QSpinBox(parent);
    spin->setRange(lo, hi);
    return spin;
}

QDoubleSpinBox* NewFloatSpin(QWidget* parent)
{
    // Qt's defaults of two decimals and a range of 0 to 99.99 would cut most limits. With six
    // decimals 0.1234567 is shown as 0.123457, and values beyond 1e15 either way are pinned to the
    // border.
    auto* spin = new QDoubleSpinBox(parent);
    spin->setDecimals(6);
    spin->setRange(-1e15, 1e15);
    return spin;
}

// Lets the working copy's list answer as the example browser: the dialog's data source, linked
// dataset and interface list.
class TExampleOwner : public IBrowserItemsOwner {
public:
    TExampleOwner(TDataSource* source, TLinkedDataset* dataset, TDatabaseInterfaceList* interfaces)
        : source_(source), dataset_(dataset), interfaces_(interfaces)
    {}
    // Asks the data source on each call instead of keeping the dataset, so a dataset attached to
    // the source later is seen as well.
    TDataSet* BrowserDataSet() const override { return source_ ? source_->DataSet() : nullptr; }
    TDataSource* BrowserDataSource() const override { return source_; }
    TLinkedDataset* BrowserLinkedDataset() const override { return dataset_; }
    TDatabaseInterfaceList* BrowserInterfaces() const override { return interfaces_; }

private:
    // Borrowed pointers: this class deletes none of them, so they have to outlive the dialog that
    // holds it.
    TDataSource* source_;
    TLinkedDataset* dataset_;
    TDatabaseInterfaceList* interfaces_;
};

} // namespace

// Turns a stored list into memo lines. Empty parts are dropped, so "1;;yes;" gives "1" and "yes".
// Positions are therefore not preserved; EditLookupParams, where position matters, splits its
// string itself.
QStringList SplitValueList(const QString& text)
{
    QStringList parts;
    for (const QString& part : text.split(u';'))
        if (!part.isEmpty())
            parts << part;
    return parts;
}

// The reverse of SplitValueList: the lines "1", "", "yes" become "1;yes". Since ";" is the
// separator, a line containing it comes back as two lines the next time it is split.
QString JoinValueList(const QStringList& strings)
{
    QStringList kept;
    for (const QString& s : strings)
        if (!s.isEmpty())
            kept << s;
    return kept.join(u';');
}

// --- TBrowserLinkFrame ------------------------------------------------------------------------

TBrowserLinkFrame::TBrowserLinkFrame(QWidget* parent) : QFrame(parent)
{
    auto* form = new QFormLayout(this);
    InterfaceSelector = new TInterfaceSelector(this);
    DatabaseSelector = new TDatabaseSelector(this);
    ComboLinkDataset = new TDataSetSelector(this);
    ComboLinkField = new TDataFieldSelector(this);
    EditFilter = new QLineEdit(this);
    ComboInterDataset = new TDataSetSelector(this);
    ComboInterMasterField = new TDataFieldSelector(this);
    ComboInterDetailField = new TDataFieldSelector(this);
    // Chains the selectors so that a choice feeds the next one: interface, database, dataset,
    // field. The intermediate dataset has no database selector of its own and gets its source in
    // DatabaseChange, and the detail field selector gets its dataset in InterDatasetChange.
    InterfaceSelector->SetDatabaseSelector(DatabaseSelector);
    DatabaseSelector->SetDatasetSelector(ComboLinkDataset);
    ComboLinkDataset->SetDataFieldSelector(ComboLinkField);
    ComboInterDataset->SetDataFieldSelector(ComboInterMasterField);
    LabelLinkField = new QLabel(QStringLiteral("Поле &связи:"), this);
    LabelFilter = new QLabel(QStringLiteral("Фильтр:"), this);
    LabelInterDataset = new QLabel(QStringLiteral("Про&межуточный набор данных:"), this);
    LabelInterFields = new QLabel(QStringLiteral("Поля с&вязи с глав. и подчин.набором:"), this);
    form->addRow(QStringLiteral("&Интерфейс:"), InterfaceSelector);
    form->addRow(QStringLiteral("&База данных:"), DatabaseSelector);
    form->addRow(QStringLiteral("&Подчиненный набор данных:"), ComboLinkDataset);
    form->addRow(LabelLinkField, ComboLinkField);
    form->addRow(LabelFilter, EditFilter);
    form->addRow(LabelInterDataset, ComboInterDataset);
    auto* fields = new QHBoxLayout;
    fields->addWidget(ComboInterMasterField);
    fields->addWidget(ComboInterDetailField);
    AddLayoutRow(form, LabelInterFields, fields, ComboInterMasterField);

    InterfaceSelector->OnChange = [this](QObject*) { InterfaceChange(); };
    DatabaseSelector->OnChange = [this](QObject*) { DatabaseChange(); };
    ComboLinkDataset->OnChange = [this](QObject*) { LinkDatasetChange(); };
    ComboInterDataset->OnChange = [this](QObject*) { InterDatasetChange(); };
    for (TDataFieldSelector* f : {ComboLinkField, ComboInterMasterField, ComboInterDetailField})
        connect(f, &QComboBox::currentTextChanged, this, [this] { Modified(); });
    connect(EditFilter, &QLineEdit::textChanged, this, [this] { Modified(); });
    // Starts with the intermediate controls disabled, as for any link kind but 5, until the owner
    // sets the real one.
    SetSubMode(0);
}

// Passes a change on to the owner unless LoadLink is running. Without this check, filling the
// controls one after another would make the form save a half-loaded link back into its item.
void TBrowserLinkFrame::Modified()
{
    if (!loading_ && OnModified)
        OnModified();
}

// With no interface chosen, the database selector falls back to the databases of the current
// interface. The change is then passed down through DatabaseChange, as the controls below depend
// on it.
void TBrowserLinkFrame::InterfaceChange()
{
    if (!InterfaceSelector->GetSelected())
        DatabaseSelector->SetSourceInterface(currentInterface_);
    DatabaseChange();
}

void TBrowserLinkFrame::DatabaseChange()
{
    // Same fallback one level down: no database chosen means the datasets of the current database.
    if (!DatabaseSelector->GetSelected())
        ComboLinkDataset->SetSourceDatabase(currentDatabase_);
    // The intermediate dataset always comes from the linked dataset's database.
    ComboInterDataset->SetSourceDatabase(ComboLinkDataset->SourceDatabase());
    // Both dataset handlers run so that their enabled states follow the new database. Each ends in
    // Modified, so one change of interface or database reaches OnModified at least twice, and its
    // receiver has to bear repeated calls.
    LinkDatasetChange();
    InterDatasetChange();
}

// The link field and the filter make sense only for a chosen dataset, so they are enabled and
// disabled with it.
void TBrowserLinkFrame::LinkDatasetChange()
{
    const bool has = ComboLinkDataset->GetSelected() != nullptr;
    ComboLinkField->setEnabled(has);
    LabelLinkField->setEnabled(has);
    EditFilter->setEnabled(has);
    LabelFilter->setEnabled(has);
    QPalette pal = EditFilter->palette();
    // The filter's background follows its enabled state by hand, the same way SetMemoEnabled does
    // for memos.
    pal.setColor(QPalette::Base, ColorToQColor(ComboLinkField->isEnabled() ? clWindow : clBtnFace));
    EditFilter->setPalette(pal);
    Modified();
}

void TBrowserLinkFrame::InterDatasetChange()
{
    TLinkedDataset* inter = ComboInterDataset->GetSelected();
    // The dataset selector was tied to the master field selector only, so the second field
    // selector is supplied here.
    ComboInterDetailField->SetSourceDataset(inter);
    // Two conditions must hold: a chosen intermediate dataset and link kind 5. SetSubMode applies
    // the same rule from the other side, so the two must be changed together.
    const bool enable = inter != nullptr && subMode_ == 5;
    ComboInterMasterField->setEnabled(enable);
    ComboInterDetailField->setEnabled(enable);
    LabelInterFields->setEnabled(enable);
    Modified();
}

// Only switches controls on and off. Nothing is cleared and Modified is not called, so values
// entered for the intermediate dataset stay in place while another link kind is tried out.
void TBrowserLinkFrame::SetSubMode(int subMode)
{
    subMode_ = subMode;
    const bool inter = subMode == 5;
    ComboInterDataset->setEnabled(inter);
    LabelInterDataset->setEnabled(inter);
    const bool fields = inter && ComboInterDataset->GetSelected() != nullptr;
    ComboInterMasterField->setEnabled(fields);
    ComboInterDetailField->setEnabled(fields);
    LabelInterFields->setEnabled(fields);
}

// Fills the controls from top to bottom, because each selector can find a stored ID only after its
// source has been set. Selecting the dataset before DatabaseChange, for example, would search the
// list of the previous database. The handlers are called directly after each selection so that the
// fallbacks to the current interface and database are in place before the next step.
void TBrowserLinkFrame::LoadLink(const TDatasetLinkVariant& link, TDatabaseInterface* currentInterface,
                                 TDatabaseInterfaceList* interfaces, TLinkedDatabase* currentDatabase)
{
    loading_ = true;
    // Clears the flag on every exit. If it stayed set after an exception, Modified would swallow
    // all later edits.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{loading_};
    currentInterface_ = currentInterface;
    currentDatabase_ = currentDatabase;
    InterfaceSelector->SetInterfaceList(interfaces);
    InterfaceSelector->SetCurrentInterface(currentInterface);
    InterfaceSelector->SelectByID(link.LinkInterfaceID);
    InterfaceChange();
    DatabaseSelector->SetCurrentDatabase(currentDatabase);
    DatabaseSelector->SelectByID(link.LinkDatabaseID);
    DatabaseChange();
    ComboLinkDataset->SetNoneText(SLinkNotSet);
    ComboLinkDataset->SelectByID(link.LinkDatasetID);
    LinkDatasetChange();
    ComboLinkField->SetFieldName(link.LinkField);
    EditFilter->setText(link.LinkFilter);
    ComboInterDataset->SetNoneText(SLinkNotSet);
    ComboInterDataset->SelectByID(link.InterDatasetID);
    InterDatasetChange();
    ComboInterMasterField->SetFieldName(link.InterMasterField);
    ComboInterDetailField->SetFieldName(link.InterDetailField);
    // Applies the link kind last, since the dataset selection it depends on is only now known.
    SetSubMode(subMode_);
}

// Writes all eight settings, including those of disabled controls. A link therefore keeps its
// intermediate dataset and fields while its kind is something other than 5.
void TBrowserLinkFrame::SaveLink(TDatasetLinkVariant& link) const
{
    link.LinkInterfaceID = InterfaceSelector->GetSelectedID();
    link.LinkDatabaseID = DatabaseSelector->GetSelectedID();
    link.LinkDatasetID = ComboLinkDataset->GetSelectedID();
    link.LinkField = ComboLinkField->GetFieldName();
    link.LinkFilter = EditFilter->text();
    link.InterDatasetID = ComboInterDataset->GetSelectedID();
    link.InterMasterField = ComboInterMasterField->GetFieldName();
    link.InterDetailField = ComboInterDetailField->GetFieldName();
}

// --- TBrowserItemForm -------------------------------------------------------------------------

TBrowserItemForm::TBrowserItemForm(TDataSource* dataSource, TLinkedDataset* linkedDataset,
                                   TDatabaseInterfaceList* interfaces)
    : TModalForm(nullptr), dataSource_(dataSource), linkedDataset_(linkedDataset), interfaces_(interfaces)
{
    setWindowTitle(SBrowserItemCaption);
    // The database and interface of the edited dataset are what an empty selector stands for; they
    // are null for a form without a linked dataset.
    currentDatabase_ = linkedDataset ? linkedDataset->Database() : nullptr;
    currentInterface_ = currentDatabase_ ? currentDatabase_->Interface() : nullptr;
    // The owner comes first because the item list is given a pointer to it. Through it the working
    // copy finds a browser, which EditLinks and EditLookupParams need in order to do anything.
    exampleOwner_ = std::make_unique<TExampleOwner>(dataSource, linkedDataset, interfaces);
    exampleItems_ = std::make_unique<TBrowserItems>(exampleOwner_.get());
    BuildControls();
}

TBrowserItemForm::~TBrowserItemForm() = default;

// Gives null for a view that has no radio button, such as fvSeparator.
QWidget* TBrowserItemForm::KindPage(TBrowserFieldView kind) const
{
    for (const KindButton& k : kinds_)
        if (k.kind == kind)
            return k.page;
    return nullptr;
}

// Creates the pages, then the example browser, then connects the handlers. The order matters:
// kinds_ needs the finished pages, and the connecting loops need kinds_. No item data is read
// here; LoadItem fills the controls later, and the handlers recognise that phase by updating_.
void TBrowserItemForm::BuildControls()
{
    auto* column = new QVBoxLayout(this);
    Pages = new QTabWidget(this);
    column->addWidget(Pages, 1);
    auto newPage = [this](const QString& caption) {
        auto* page = new QWidget(Pages);
        Pages->addTab(page, caption);
        return page;
    };
    auto newEdit = [](QWidget* parent, QFormLayout* form, const QString& caption) {
        auto* edit = new QLineEdit(parent);
        form->addRow(caption, edit);
        return edit;
    };
    auto newCheck = [](QWidget* parent, QLayout* layout, const QString& caption) {
        auto* check = new QCheckBox(caption, parent);
        layout->addWidget(check);
        return check;
    };
    auto newMemo = [](QWidget* parent, QFormLayout* form, const QString& caption) {
        auto* memo = new QPlainTextEdit(parent);
        memo->setLineWrapMode(QPlainTextEdit::NoWrap);
        form->addRow(caption, memo);
        return memo;
    };

    // General.
    QWidget* general = newPage(QStringLiteral("Общие"));
    auto* gForm = new QFormLayout(general);
    ComboBoxFieldName = new QComboBox(general);
    ComboBoxFieldName->setEditable(true);
    gForm->addRow(QStringLiteral("&Имя поля набора данных:"), ComboBoxFieldName);
    EditDescription = newEdit(general, gForm, QStringLiteral("Краткое описание &поля:"));
    EditColumnName = newEdit(general, gForm, QStringLiteral("Имя &колонки:"));
    EditDefaultText = newEdit(general, gForm, QStringLiteral("&Значение по умолчанию:"));
    ComboAlignment = new QComboBox(general);
    // The index is stored as the alignment number: 0 left, 1 right, 2 centre. The order of the
    // texts is therefore part of the stored format.
    ComboAlignment->addItems(
        {QStringLiteral("По левому краю"), QStringLiteral("По правому краю"), QStringLiteral("По центру")});
    gForm->addRow(QStringLiteral("&Выравнивание:"), ComboAlignment);
    EditColWidth = NewSpin(general, 0, 10000);
    gForm->addRow(QStringLiteral("&Ширина колонки:"), EditColWidth);
    LabelSize = new QLabel(SSizeWidthHeight, general);
    EditWidth = NewSpin(general, 0, 10000);
    EditHeight = NewSpin(general, 0, 10000);
    auto* sizes = new QHBoxLayout;
    sizes->addWidget(EditWidth);
    sizes->addWidget(EditHeight);
    AddLayoutRow(gForm, LabelSize, sizes, EditWidth);
    auto* props = new QGroupBox(QStringLiteral("Свойства поля"), general);
    auto* propsLayout = new QVBoxLayout(props);
    CheckVisible = newCheck(props, propsLayout, QStringLiteral("Види&мо в диалоге/таблице"));
    CheckReadOnly = newCheck(props, propsLayout, QStringLiteral("&Доступно только для чтения"));
    CheckRequired = newCheck(props, propsLayout, QStringLiteral("&Обязательно для ввода"));
    gForm->addRow(props);

    // Input kind.
    QWidget* kindPage = newPage(QStringLiteral("Способ ввода"));
    auto* kindLayout = new QVBoxLayout(kindPage);
    auto* kindGroup = new QGroupBox(kindPage);
    auto* kindGroupLayout = new QVBoxLayout(kindGroup);
    kindLayout->addWidget(kindGroup);
    auto newRadio = [&](const QString& caption) {
        auto* r = new QRadioButton(caption, kindGroup);
        kindGroupLayout->addWidget(r);
        return r;
    };
    RadioString = newRadio(QStringLiteral("С &клавиатуры в строке ввода"));
    RadioInteger = newRadio(QStringLiteral("Ввод &целых чисел"));
    RadioFloat = newRadio(QStringLiteral("Ввод &вещественных чисел"));
    RadioDateTime = newRadio(QStringLiteral("Ввод &даты и времени"));
    RadioRadioGroup = newRadio(QStringLiteral("&Выпадающий список"));
    RadioCheck = newRadio(QStringLiteral("&Переключатель"));
    RadioLookupCombo = newRadio(QStringLiteral("По справ&очнику"));
    RadioMemo = newRadio(QStringLiteral("&Многострочный редактор"));
    RadioRichEdit = newRadio(QStringLiteral("Р&едактор RTF"));
    RadioImage = newRadio(QStringLiteral("&Графическое изображение"));
    RadioBinary = newRadio(QStringLiteral("Дво&ичный просмотр"));
    RadioLink = newRadio(QStringLiteral("Под&таблица или связь"));

    // Text.
    QWidget* text = newPage(QStringLiteral("Текст"));
    auto* tForm = new QFormLayout(text);
    ComboListInterface = new TInterfaceSelector(text);
    ComboListDatabase = new TDatabaseSelector(text);
    ComboListDataset = new TDataSetSelector(text);
    ComboListField = new TDataFieldSelector(text);
    ComboListInterface->SetDatabaseSelector(ComboListDatabase);
    ComboListDatabase->SetDatasetSelector(ComboListDataset);
    ComboListDataset->SetDataFieldSelector(ComboListField);
    tForm->addRow(QStringLiteral("&Интерфейс со справочником:"), ComboListInterface);
    tForm->addRow(QStringLiteral("&База данных со справочником:"), ComboListDatabase);
    tForm->addRow(QStringLiteral("&Набор данных со справочником:"), ComboListDataset);
    tForm->addRow(QStringLiteral("&Поле справочника для списка:"), ComboListField);
    MemoListItems = newMemo(text, tForm, QStringLiteral("Набор строк &списка:"));
    EditEditFormat = new QLineEdit(text);
    ButtonEditMask = new QPushButton(QStringLiteral("&Изменить..."), text);
    auto* fmt = new QHBoxLayout;
    fmt->addWidget(EditEditFormat, 1);
    fmt->addWidget(ButtonEditMask);
    AddLayoutRow(tForm, new QLabel(QStringLiteral("&Формат редактирования:"), text), fmt, EditEditFormat);

    // Integers.
    QWidget* ints = newPage(QStringLiteral("Целые"));
    auto* iLayout = new QVBoxLayout(ints);
    auto* iRange = new QGroupBox(QStringLiteral("Диапазон допустимых значений"), ints);
    auto* iRangeForm = new QFormLayout(iRange);
    CheckIntCheckRange = new QCheckBox(QStringLiteral("&Проверять диапазон значений"), iRange);
    iRangeForm->addRow(CheckIntCheckRange);
    // QSpinBox stops at 99 by default; the full int range lets either limit be any int, negative
    // ones included.
    IntegerEditMinValue = NewSpin(iRange, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    IntegerEditMaxValue = NewSpin(iRange, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    iRangeForm->addRow(QStringLiteral("Минимум:"), IntegerEditMinValue);
    iRangeForm->addRow(QStringLiteral("Максимум:"), IntegerEditMaxValue);
    iLayout->addWidget(iRange);
    auto* iFmt = new QGroupBox(QStringLiteral("&Формат отображения чисел"), ints);
    auto* iFmtLayout = new QVBoxLayout(iFmt);
    EditDisplayIntFmt = new QLineEdit(iFmt);
    iFmtLayout->addWidget(EditDisplayIntFmt);
    iFmtLayout->addWidget(new QLabel(SIntFormatHint, iFmt));
    iLayout->addWidget(iFmt);
    iLayout->addStretch();

    // Reals.
    QWidget* floats = newPage(QStringLiteral("Вещественные"));
    auto* fForm = new QFormLayout(floats);
    EditDisplayFloatFmt = newEdit(floats, fForm, QStringLiteral("&Формат отображения чисел:"));
    fForm->addRow(new QLabel(SFloatFormatHint, floats));
    // A stored value outside 2 to 20 is shown as the nearest border: 0 appears as 2. The working
    // copy still holds 0 until the user changes the number, because loading does not store.
    EditPrecision = NewSpin(floats, 2, 20);
    fForm->addRow(QStringLiteral("Число &цифр после запятой:"), EditPrecision);
    CheckFloatCheckRange = new QCheckBox(QStringLiteral("&Проверять диапазон значений"), floats);
    fForm->addRow(CheckFloatCheckRange);
    FloatEditMinValue = NewFloatSpin(floats);
    FloatEditMaxValue = NewFloatSpin(floats);
    fForm->addRow(QStringLiteral("Минимум:"), FloatEditMinValue);
    fForm->addRow(QStringLiteral("Максимум:"), FloatEditMaxValue);

    // Date and time.
    QWidget* dates = newPage(QStringLiteral("Дата/время"));
    auto* dForm = new QFormLayout(dates);
    ComboDateTimeStyle = new QComboBox(dates);
    ComboDateTimeStyle->addItems(
        {QStringLiteral("Дата и время"), QStringLiteral("Только время"), QStringLiteral("Только дата")});
    dForm->addRow(QStringLiteral("&Тип данных:"), ComboDateTimeStyle);
    LabelTimeView = new QLabel(QStringLiteral("Точность представления  времени:"), dates);
    ComboBoxTimeView = new QComboBox(dates);
    ComboBoxTimeView->addItems({QStringLiteral("ЧЧ:ММ - минуты"), QStringLiteral("ЧЧ:ММ:СС - секунды"),
                                QStringLiteral("ЧЧ:ММ:СС.МММ - миллисекунды")});
    dForm->addRow(LabelTimeView, ComboBoxTimeView);

    // Radio group.
    QWidget* radios = newPage(QStringLiteral("Выпадающий список"));
    auto* rForm = new QFormLayout(radios);
    ComboRadioInterface = new TInterfaceSelector(radios);
    ComboRadioDatabase = new TDatabaseSelector(radios);
    ComboRadioDataset = new TDataSetSelector(radios);
    ComboRadioItemsField = new TDataFieldSelector(radios);
    ComboRadioValuesField = new TDataFieldSelector(radios);
    ComboRadioInterface->SetDatabaseSelector(ComboRadioDatabase);
    ComboRadioDatabase->SetDatasetSelector(ComboRadioDataset);
    // Only the field with the display texts hangs on the chain; the value field gets its dataset
    // in SourceDatasetChange.
    ComboRadioDataset->SetDataFieldSelector(ComboRadioItemsField);
    rForm->addRow(QStringLiteral("&Интерфейс со справочником:"), ComboRadioInterface);
    rForm->addRow(QStringLiteral("&База данных со справочником:"), ComboRadioDatabase);
    rForm->addRow(QStringLiteral("&Набор данных со справочником:"), ComboRadioDataset);
    auto* rFields = new QHBoxLayout;
    rFields->addWidget(ComboRadioItemsField);
    rFields->addWidget(ComboRadioValuesField);
    AddLayoutRow(rForm, new QLabel(QStringLiteral("&Поля для отображения и со значениями:"), radios), rFields,
                 ComboRadioItemsField);
    MemoRadioItems = newMemo(radios, rForm, QStringLiteral("&Текст, отображае- мый на кнопках:"));
    MemoRadioValues = newMemo(radios, rForm, QStringLiteral("&Соответствующие значения из таблицы:"));

    // Check box.
    QWidget* checks = newPage(QStringLiteral("Переключатель"));
    auto* cForm = new QFormLayout(checks);
    MemoValueChecked = newMemo(checks, cForm, QStringLiteral("Значения для включенного состояния:"));
    MemoValueUnchecked = newMemo(checks, cForm, QStringLiteral("Значения для выключенного состояния:"));
    CheckBoxDefaultValuesBtn = new QPushButton(QStringLiteral("&Установить по умолчанию"), checks);
    cForm->addRow(CheckBoxDefaultValuesBtn);

    // Lookup.
    QWidget* lookup = newPage(QStringLiteral("Справочник"));
    auto* lForm = new QFormLayout(lookup);
    ComboLookupInterface = new TInterfaceSelector(lookup);
    ComboLookupDatabase = new TDatabaseSelector(lookup);
    ComboLookupDataset = new TDataSetSelector(lookup);
    FieldNameLookupLink = new TDataFieldSelector(lookup);
    FieldNameComboBox = new TDataFieldSelector(lookup);
    ComboLookupInterface->SetDatabaseSelector(ComboLookupDatabase);
    ComboLookupDatabase->SetDatasetSelector(ComboLookupDataset);
    // FieldNameComboBox is a mere helper for picking names into the memo. It is fed in
    // SourceDatasetChange and nothing of it is stored in the item.
    ComboLookupDataset->SetDataFieldSelector(FieldNameLookupLink);
    lForm->addRow(QStringLiteral("&Интерфейс со справочником:"), ComboLookupInterface);
    lForm->addRow(QStringLiteral("&База данных со справочником:"), ComboLookupDatabase);
    lForm->addRow(QStringLiteral("&Набор данных со справочником:"), ComboLookupDataset);
    lForm->addRow(QStringLiteral("&Поле для связи:"), FieldNameLookupLink);
    MemoLookupVisible = newMemo(lookup, lForm, QStringLiteral("Поля справочника для &отображения:"));
    AddFieldToList = new QPushButton(QStringLiteral("&Добавить"), lookup);
    ButtonAddAllFields = new QPushButton(QStringLiteral("&Все"), lookup);
    auto* lFields = new QHBoxLayout;
    lFields->addWidget(FieldNameComboBox, 1);
    lFields->addWidget(AddFieldToList);
    lFields->addWidget(ButtonAddAllFields);
    lForm->addRow(lFields);
    ComboDropDownAlign = new QComboBox(lookup);
    ComboDropDownAlign->addItems(
        {QStringLiteral("По левому краю"), QStringLiteral("По правому краю"), QStringLiteral("По центру")});
    EditDropDownWidth = NewSpin(lookup, 0, 10000);
    auto* drop = new QHBoxLayout;
    drop->addWidget(ComboDropDownAlign);
    drop->addWidget(EditDropDownWidth);
    AddLayoutRow(lForm, new QLabel(QStringLiteral("Положение и &ширина при выпадении:"), lookup), drop,
                 ComboDropDownAlign);
    ButtonLookupParams = new QPushButton(QStringLiteral("Параметры..."), lookup);
    lForm->addRow(ButtonLookupParams);

    // Editors.
    QWidget* memo = newPage(QStringLiteral("Редактор"));
    auto* mLayout = new QVBoxLayout(memo);
    CheckWordWrap = newCheck(memo, mLayout, QStringLiteral("&Переносить слова"));
    CheckHScroller = newCheck(memo, mLayout, QStringLiteral("&Горизонтальная полоса прокрутки"));
    CheckVScroller = newCheck(memo, mLayout, QStringLiteral("&Вертикальная полоса прокрутки"));
    ButtonFontMemo = new QPushButton(QStringLiteral("&Шрифт..."), memo);
    mLayout->addWidget(ButtonFontMemo);
    mLayout->addStretch();
    QWidget* rtf = newPage(QStringLiteral("RTF-редактор"));
    auto* rtfLayout = new QVBoxLayout(rtf);
    CheckRtfWordWrap = newCheck(rtf, rtfLayout, QStringLiteral("&Переносить слова"));
    CheckRtfHScroller = newCheck(rtf, rtfLayout, QStringLiteral("&Горизонтальная полоса прокрутки"));
    CheckRtfVScroller = newCheck(rtf, rtfLayout, QStringLiteral("&Вертикальная полоса прокрутки"));
    CheckRtfAutoDraw = newCheck(rtf, rtfLayout, QStringLiteral("&Автоматическая отрисовка"));
    CheckPlainText = newCheck(rtf, rtfLayout, QStringLiteral("Плоский &текст"));
    CheckRtfHideScrollers = newCheck(rtf, rtfLayout, QStringLiteral("&Скрывать полосы прокрутки"));
    ButtonFontRichEdit = new QPushButton(QStringLiteral("&Шрифт..."), rtf);
    rtfLayout->addWidget(ButtonFontRichEdit);
    rtfLayout->addStretch();
    QWidget* image = newPage(QStringLiteral("Изображение"));
    auto* imLayout = new QVBoxLayout(image);
    CheckCenterImage = newCheck(image, imLayout, QStringLiteral("&Центрирование изображения"));
    CheckStretchImage = newCheck(image, imLayout, QStringLiteral("&Растяжение изображения"));
    CheckAutoDrawImage = newCheck(image, imLayout, QStringLiteral("&Автоматическая отрисовка"));
    imLayout->addStretch();
    QWidget* binary = newPage(QStringLiteral("Двоичный просмотр"));
    auto* bForm = new QFormLayout(binary);
    EditBytePerRow = NewSpin(binary, 1, 256);
    bForm->addRow(QStringLiteral("&Число колонок:"), EditBytePerRow);
    CheckShowAddress = new QCheckBox(QStringLiteral("Показывать &адрес"), binary);
    CheckShowText = new QCheckBox(QStringLiteral("Показывать &текст"), binary);
    CheckCtrlAsDot = new QCheckBox(QStringLiteral("&Символы меньше 20h как точки"), binary);
    bForm->addRow(CheckShowAddress);
    bForm->addRow(CheckShowText);
    bForm->addRow(CheckCtrlAsDot);
    ButtonFontBinary = new QPushButton(QStringLiteral("&Шрифт..."), binary);
    bForm->addRow(ButtonFontBinary);

    // Link.
    QWidget* link = newPage(QStringLiteral("Связь"));
    auto* linkLayout = new QVBoxLayout(link);
    auto* subForm = new QFormLayout;
    ComboSubMode = new QComboBox(link);
    // Filled before the handlers are connected, so the index change this causes does not reach
    // them.
    ComboSubMode->addItems(SubModeTexts());
    subForm->addRow(QStringLiteral("&Тип связи:"), ComboSubMode);
    linkLayout->addLayout(subForm);
    BrowserLinkFrame = new TBrowserLinkFrame(link);
    linkLayout->addWidget(BrowserLinkFrame);
    ButtonMultiLinks = new QPushButton(QStringLiteral("Cвяз&и по условиям..."), link);
    linkLayout->addWidget(ButtonMultiLinks);
    linkLayout->addStretch();

    // Ties each radio button to the view it stores and the page it opens. The "general" and "input
    // kind" pages are not listed, so KindClick never hides them. The drop-down button stores
    // fvDropDownList, which is also what LoadItem turns a stored kind 6 into.
    kinds_ = {{RadioString, fvString, text},
              {RadioInteger, fvInteger, ints},
              {RadioFloat, fvFloat, floats},
              {RadioDateTime, fvDateTime, dates},
              {RadioRadioGroup, fvDropDownList, radios},
              {RadioCheck, fvCheck, checks},
              {RadioLookupCombo, fvLookupCombo, lookup},
              {RadioMemo, fvMemo, memo},
              {RadioRichEdit, fvRichEdit, rtf},
              {RadioImage, fvImage, image},
              {RadioBinary, fvBinary, binary},
              {RadioLink, fvLink, link}};

    ExampleGroup = new QGroupBox(QStringLiteral("Пример"), this);
    column->addWidget(ExampleGroup, 1);
    auto* exampleLayout = new QVBoxLayout(ExampleGroup);
    ExampleNavigator = new TDBNavigator(ExampleGroup);
    Example = new TBrowser(ExampleGroup);
    Example->Style = bsList;
    // The example works on the caller's own data source, so the navigator and the example move
    // through the same records as the caller does.
    Example->LinkedDataset = linkedDataset_;
    Example->DatabaseInterfaces = interfaces_;
    Example->SetDataSource(dataSource_);
    Example->setMinimumHeight(120);
    ExampleNavigator->SetDataSource(dataSource_);
    exampleLayout->addWidget(ExampleNavigator);
    exampleLayout->addWidget(Example, 1);
    column->addLayout(OkCancelRow(ButtonOk, ButtonCancel, SOk));

    // Handlers: every edit goes into the working copy at once.
    auto store = [this](auto&& apply) {
        return [this, apply](auto&&...) {
            if (updating_ || !working_)
                return;
            apply(*working_);
            RefreshExample();
        };
    };
    connect(ComboBoxFieldName, &QComboBox::editTextChanged, this,
            store([this](TBrowserItem& w) { w.FieldName = ComboBoxFieldName->currentText(); }));
    connect(EditDescription, &QLineEdit::textChanged, this,
            store([this](TBrowserItem& w) { w.DisplayName = EditDescription->text(); }));
    connect(EditColumnName, &QLineEdit::textChanged, this,
            store([this](TBrowserItem& w) { w.ColumnName = EditColumnName->text(); }));
    connect(EditDefaultText, &QLineEdit::textChanged, this,
            store([this](TBrowserItem& w) { w.DefaultValue = EditDefaultText->text(); }));
    // The index is -1 when nothing is selected; without the lower bound of 0 the conversion to a
    // byte would turn that into 255.
    connect(ComboAlignment, &QComboBox::currentIndexChanged, this,
            store([this](TBrowserItem& w) { w.Alignment = uint8_t(std::max(0, ComboAlignment->currentIndex())); }));
    connect(EditColWidth, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.ColumnWidth = EditColWidth->value(); }));
    connect(EditWidth, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.ControlWidth = EditWidth->value(); }));
    connect(EditHeight, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.ControlHeight = EditHeight->value(); }));
    // The choice goes to itemVisible_ and not to the working copy, which stays visible so that the
    // example always has something to show. EditBrowserItem puts the value into the item after OK.
    connect(CheckVisible, &QCheckBox::toggled, this, [this](bool on) {
        if (!updating_)
            itemVisible_ = on;
    });
    connect(CheckReadOnly, &QCheckBox::toggled, this,
            store([this](TBrowserItem& w) { w.ReadOnly = CheckReadOnly->isChecked(); }));
    connect(CheckRequired, &QCheckBox::toggled, this,
            store([this](TBrowserItem& w) { w.Required = CheckRequired->isChecked(); }));
    for (const KindButton& k : kinds_) {
        const TBrowserFieldView kind = k.kind;
        // clicked is sent for user actions and not for setChecked, so LoadItem has to call
        // KindClick itself after checking a button.
        connect(k.button, &QRadioButton::clicked, this, [this, kind] {
            if (!updating_)
                KindClick(kind);
        });
    }
    // The memos' lists are taken only while the form is shown, not while it is being filled.
    auto storeMemo = [this, store](auto&& apply) {
        return store([this, apply](TBrowserItem& w) {
            if (isVisible())
                apply(w);
        });
    };
    connect(ComboListField, &QComboBox::currentTextChanged, this,
            store([this](TBrowserItem& w) { w.ComboField = ComboListField->GetFieldName(); }));
    connect(MemoListItems, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.ComboItems = MemoLines(MemoListItems); }));
    connect(EditEditFormat, &QLineEdit::textChanged, this,
            store([this](TBrowserItem& w) { w.EditFormat = EditEditFormat->text(); }));
    connect(ButtonEditMask, &QPushButton::clicked, this, [this] { EditMaskClick(); });
    // The two range boxes show one shared setting. As clicked ignores setChecked, RefreshExample
    // can set both without starting another round.
    connect(CheckIntCheckRange, &QCheckBox::clicked, this, [this] { RangeCheckChange(false); });
    connect(CheckFloatCheckRange, &QCheckBox::clicked, this, [this] { RangeCheckChange(true); });
    connect(IntegerEditMinValue, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.MinIntValue = IntegerEditMinValue->value(); }));
    connect(IntegerEditMaxValue, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.MaxIntValue = IntegerEditMaxValue->value(); }));
    connect(FloatEditMinValue, &QDoubleSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.MinFloatValue = FloatEditMinValue->value(); }));
    connect(FloatEditMaxValue, &QDoubleSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.MaxFloatValue = FloatEditMaxValue->value(); }));
    connect(EditPrecision, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.Precision = EditPrecision->value(); }));
    // textEdited is sent only for typing. DisplayFormatChange copies the text into the other edit
    // with setText, and textChanged would answer that with a second call.
    connect(EditDisplayIntFmt, &QLineEdit::textEdited, this, [this] { DisplayFormatChange(false); });
    connect(EditDisplayFloatFmt, &QLineEdit::textEdited, this, [this] { DisplayFormatChange(true); });
    connect(ComboDateTimeStyle, &QComboBox::currentIndexChanged, this, [this, store](int index) {
        // Index 2 is "date only", where the time precision has no meaning. This part runs while
        // loading too; the storing below goes through store and is held back then.
        LabelTimeView->setEnabled(index != 2);
        ComboBoxTimeView->setEnabled(index != 2);
        store([index](TBrowserItem& w) { w.DateTimeStyle = uint8_t(std::max(0, index)); })();
    });
    connect(ComboBoxTimeView, &QComboBox::currentIndexChanged, this,
            store([this](TBrowserItem& w) { w.TimeView = uint8_t(std::max(0, ComboBoxTimeView->currentIndex())); }));
    connect(ComboRadioItemsField, &QComboBox::currentTextChanged, this,
            store([this](TBrowserItem& w) { w.RadioItemsField = ComboRadioItemsField->GetFieldName(); }));
    connect(ComboRadioValuesField, &QComboBox::currentTextChanged, this,
            store([this](TBrowserItem& w) { w.RadioValuesField = ComboRadioValuesField->GetFieldName(); }));
    connect(MemoRadioItems, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.RadioItems = MemoLines(MemoRadioItems); }));
    connect(MemoRadioValues, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.RadioValues = MemoLines(MemoRadioValues); }));
    connect(MemoValueChecked, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.ValueChecked = JoinValueList(MemoLines(MemoValueChecked)); }));
    connect(MemoValueUnchecked, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.ValueUnchecked = JoinValueList(MemoLines(MemoValueUnchecked)); }));
    // Sets the item first and the memos after it. While the form is visible the memo changes store
    // the same lists again through JoinValueList, so both ways end in the same values.
    connect(CheckBoxDefaultValuesBtn, &QPushButton::clicked, this, [this] {
        working_->ValueChecked = SDefaultValueChecked;
        working_->ValueUnchecked = SDefaultValueUnchecked;
        SetMemoLines(MemoValueChecked, SplitValueList(working_->ValueChecked));
        SetMemoLines(MemoValueUnchecked, SplitValueList(working_->ValueUnchecked));
        RefreshExample();
    });
    connect(FieldNameLookupLink, &QComboBox::currentTextChanged, this,
            store([this](TBrowserItem& w) { w.LookupKeyField = FieldNameLookupLink->GetFieldName(); }));
    connect(MemoLookupVisible, &QPlainTextEdit::textChanged, this,
            storeMemo([this](TBrowserItem& w) { w.LookupListField = JoinValueList(MemoLines(MemoLookupVisible)); }));
    connect(AddFieldToList, &QPushButton::clicked, this, [this] {
        const QString field = FieldNameComboBox->GetFieldName();
        // Appending sends textChanged, and that handler stores the list; nothing has to be written
        // to the item here. The same name can be added twice.
        if (!field.isEmpty())
            MemoLookupVisible->appendPlainText(field);
    });
    connect(ButtonAddAllFields, &QPushButton::clicked, this, [this] {
        // Replaces the memo's content with the complete field list instead of adding to it, so
        // names typed earlier and their order are lost.
        QStringList all;
        for (int i = 0; i < FieldNameComboBox->count(); ++i)
            if (!FieldNameComboBox->itemText(i).isEmpty())
                all << FieldNameComboBox->itemText(i);
        SetMemoLines(MemoLookupVisible, all);
    });
    connect(ComboDropDownAlign, &QComboBox::currentIndexChanged, this, store([this](TBrowserItem& w) {
                w.DropDownAlign = uint8_t(std::max(0, ComboDropDownAlign->currentIndex()));
            }));
    connect(EditDropDownWidth, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.DropDownWidth = EditDropDownWidth->value(); }));
    connect(ButtonLookupParams, &QPushButton::clicked, this, [this] { LookupParamsClick(); });
    // The memo and RTF switches share their values.
    connect(CheckWordWrap, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.MemoWordWrap = CheckWordWrap->isChecked(); }));
    connect(CheckRtfWordWrap, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.MemoWordWrap = CheckRtfWordWrap->isChecked(); }));
    // The memo and RTF pages have their own scroll bar boxes for one stored value; the argument
    // tells ScrollBarsChange which pair was clicked and is to be read.
    for (QCheckBox* c : {CheckHScroller, CheckVScroller})
        connect(c, &QCheckBox::clicked, this, [this] { ScrollBarsChange(false); });
    for (QCheckBox* c : {CheckRtfHScroller, CheckRtfVScroller})
        connect(c, &QCheckBox::clicked, this, [this] { ScrollBarsChange(true); });
    connect(CheckRtfAutoDraw, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.AutoDisplay = CheckRtfAutoDraw->isChecked(); }));
    connect(CheckAutoDrawImage, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.AutoDisplay = CheckAutoDrawImage->isChecked(); }));
    connect(CheckPlainText, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.RtfPlainText = CheckPlainText->isChecked(); }));
    connect(CheckRtfHideScrollers, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.RtfHideScrollers = CheckRtfHideScrollers->isChecked(); }));
    connect(CheckCenterImage, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.ImageCenter = CheckCenterImage->isChecked(); }));
    connect(CheckStretchImage, &QCheckBox::clicked, this,
            store([this](TBrowserItem& w) { w.ImageStretch = CheckStretchImage->isChecked(); }));
    for (QCheckBox* c : {CheckShowAddress, CheckShowText, CheckCtrlAsDot})
        connect(c, &QCheckBox::clicked, this, [this] { BinaryOptionsChange(); });
    connect(EditBytePerRow, &QSpinBox::valueChanged, this,
            store([this](TBrowserItem& w) { w.BinaryBytePerRow = EditBytePerRow->value(); }));
    // One handler serves the three buttons, because the item has a single set of font settings for
    // whatever view it uses.
    for (QPushButton* b : {ButtonFontMemo, ButtonFontRichEdit, ButtonFontBinary})
        connect(b, &QPushButton::clicked, this, [this] { FontClick(); });
    // Written out instead of using store, since besides storing the number the link frame must
    // learn the new kind and the size editors must be worked out again.
    connect(ComboSubMode, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (updating_ || !working_)
            return;
        working_->SubMode = uint8_t(std::max(0, index));
        BrowserLinkFrame->SetSubMode(working_->SubMode);
        KindClick(working_->FieldView); // the size editors depend on the link kind
    });
    connect(ButtonMultiLinks, &QPushButton::clicked, this, [this] { MultiLinksClick(); });

    // The three directory pages behave alike, so one set of handlers serves them, and Cascade
    // supplies the controls and item members for each. A change made by the user passes true,
    // which makes the database ID be stored in any case.
    for (TSourceKind kind : {skList, skRadio, skLookup}) {
        const TSourceCascade c = Cascade(kind);
        c.Interface->OnChange = [this, kind](QObject*) { SourceInterfaceChange(kind); };
        c.Database->OnChange = [this, kind](QObject*) { SourceDatabaseChange(kind, true); };
        c.Dataset->OnChange = [this, kind](QObject*) { SourceDatasetChange(kind); };
    }
    resize(560, 600);
}

// Copies the item into the working copy and fills the controls from it. The Source...Change calls
// on the way do write to the working copy: they store what the selectors really show. The edited
// item itself is not touched before EditBrowserItem sees OK.
void TBrowserItemForm::LoadItem(const TBrowserItem& item)
{
    updating_ = true;
    // Clears the flag even if loading throws; the normal path clears it earlier, before the
    // example is built.
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{updating_};
    // The example consists of a heading and the item below it. Clearing the list ends the life of
    // an earlier working copy, so working_ is given its new value before any control is filled.
    exampleItems_->Clear();
    TBrowserItem* separator = exampleItems_->Add();
    separator->FieldView = fvSeparator;
    separator->DisplayName = SFieldViewSeparator;
    separator->ReadOnly = true;
    working_ = exampleItems_->Add();
    working_->Assign(item);
    TBrowserItem& w = *working_;

    QStringList fields;
    if (TDataSet* ds = dataSource_ ? dataSource_->DataSet() : nullptr)
        ds->GetFieldNames(fields);
    fields.sort();
    ComboBoxFieldName->clear();
    ComboBoxFieldName->addItems(fields);
    // Set as text and not as a list selection, so a field name the dataset does not have, or a
    // form without a dataset, still shows what is stored.
    ComboBoxFieldName->setEditText(w.FieldName);

    EditDescription->setText(w.DisplayName);
    EditColumnName->setText(w.ColumnName);
    EditDefaultText->setText(w.DefaultValue);
    ComboAlignment->setCurrentIndex(w.Alignment);
    CheckVisible->setChecked(w.Visible);
    CheckReadOnly->setChecked(w.ReadOnly);
    CheckRequired->setChecked(w.Required);
    EditWidth->setValue(w.ControlWidth);
    EditHeight->setValue(w.ControlHeight);
    EditColWidth->setValue(w.ColumnWidth);
    // Taken directly from the item, because the handler of CheckVisible is silent while loading
    // and the working copy's own flag is overwritten on the next line.
    itemVisible_ = item.Visible;
    w.Visible = true;

    // Kinds 5, 6 and 10 come out as 1, 7 and 9.
    const struct {
        QRadioButton* button;
        int kind, alsoKind;
    } radios[] = {{RadioString, 1, 5},     {RadioInteger, 2, -1}, {RadioFloat, 3, -1},       {RadioDateTime, 4, -1},
                  {RadioRadioGroup, 6, 7}, {RadioCheck, 8, -1},   {RadioLookupCombo, 9, 10}, {RadioMemo, 11, -1},
                  {RadioRichEdit, 12, -1}, {RadioImage, 13, -1},  {RadioBinary, 14, -1},     {RadioLink, 15, -1}};
    // Read once before the loop, because KindClick overwrites the view. A stored 5 checks the text
    // button, whose entry in kinds_ has view 1, so the working copy changes to 1. A kind not in
    // the table checks nothing and stays as it is.
    const int stored = w.FieldView;
    for (const auto& r : radios)
        if (stored == r.kind || stored == r.alsoKind) {
            r.button->setChecked(true);
            for (const KindButton& k : kinds_)
                if (k.button == r.button)
                    KindClick(k.kind);
        }

    SetMemoLines(MemoValueChecked, SplitValueList(w.ValueChecked));
    SetMemoLines(MemoValueUnchecked, SplitValueList(w.ValueUnchecked));
    CheckPlainText->setChecked(w.RtfPlainText);
    CheckRtfHideScrollers->setChecked(w.RtfHideScrollers);
    CheckCenterImage->setChecked(w.ImageCenter);
    CheckStretchImage->setChecked(w.ImageStretch);

    // Value list of the text kinds.
    ComboListInterface->SetCurrentInterface(currentInterface_);
    // From here on each directory page is loaded from interface to field: a selector must have its
    // source before an ID can be selected in it, so the handler of each level runs before the next
    // selection.
    ComboListInterface->SetInterfaceList(interfaces_);
    ComboListInterface->SelectByID(w.ComboInterfaceID);
    SourceInterfaceChange(skList);
    ComboListDatabase->SetCurrentDatabase(currentDatabase_);
    ComboListDatabase->SelectByID(w.ComboDatabaseID);
    // The false leaves the stored database ID alone on this page, even when the selector could not
    // find it; see DatabaseStoredOnLoad in Cascade.
    SourceDatabaseChange(skList, false);
    ComboListDataset->SetNoneText(SDirectList);
    ComboListDataset->SelectByID(w.ComboDatasetID);
    SourceDatasetChange(skList);
    ComboListField->SetFieldName(w.ComboField);
    SetMemoLines(MemoListItems, w.ComboItems);

    // Radio buttons: the current interface and database show as none.
    ComboRadioInterface->SetCurrentInterface(currentInterface_);
    ComboRadioInterface->SetInterfaceList(interfaces_);
    ComboRadioInterface->SelectByID(w.RadioInterfaceID);
    // The selection is cleared before SourceInterfaceChange, so what gets stored is the ID of an
    // empty selector, and the database selector falls back to the current interface. The result
    // lists the same databases without naming the interface.
    if (currentInterface_ && ComboRadioInterface->GetSelected() == currentInterface_)
        ComboRadioInterface->SelectObject(nullptr);
    SourceInterfaceChange(skRadio);
    ComboRadioDatabase->SetCurrentDatabase(currentDatabase_);
    ComboRadioDatabase->SelectByID(w.RadioDatabaseID);
    // The same step for the database, and again before the handler that stores the ID.
    if (currentDatabase_ && ComboRadioDatabase->GetSelected() == currentDatabase_)
        ComboRadioDatabase->SelectObject(nullptr);
    SourceDatabaseChange(skRadio, false);
    ComboRadioDataset->SetNoneText(SDirectList);
    ComboRadioDataset->SelectByID(w.RadioDatasetID);
    SourceDatasetChange(skRadio);
    ComboRadioItemsField->SetFieldName(w.RadioItemsField);
    // Possible only after SourceDatasetChange, which gives this second field selector its dataset.
    ComboRadioValuesField->SetFieldName(w.RadioValuesField);
    SetMemoLines(MemoRadioItems, w.RadioItems);
    SetMemoLines(MemoRadioValues, w.RadioValues);

    // Lookup.
    ComboLookupInterface->SetCurrentInterface(currentInterface_);
    ComboLookupInterface->SetInterfaceList(interfaces_);
    ComboLookupInterface->SelectByID(w.LookupInterfaceID);
    // Unlike the radio page, the lookup page leaves the current interface and database selected by
    // name.
    SourceInterfaceChange(skLookup);
    ComboLookupDatabase->SetCurrentDatabase(currentDatabase_);
    ComboLookupDatabase->SelectByID(w.LookupDatabaseID);
    SourceDatabaseChange(skLookup, false);
    ComboLookupDataset->SelectByID(w.LookupDatasetID);
    SourceDatasetChange(skLookup);
    FieldNameLookupLink->SetFieldName(w.LookupKeyField);
    SetMemoLines(MemoLookupVisible, SplitValueList(w.LookupListField));
    ComboDropDownAlign->setCurrentIndex(w.DropDownAlign);
    EditDropDownWidth->setValue(w.DropDownWidth);

    IntegerEditMinValue->setValue(w.MinIntValue);
    IntegerEditMaxValue->setValue(w.MaxIntValue);
    FloatEditMinValue->setValue(w.MinFloatValue);
    FloatEditMaxValue->setValue(w.MaxFloatValue);
    // Both number pages show the one DisplayFormat. setText does not send textEdited, so filling
    // them does not run DisplayFormatChange.
    EditDisplayIntFmt->setText(w.DisplayFormat);
    EditDisplayFloatFmt->setText(w.DisplayFormat);
    EditPrecision->setValue(w.Precision);
    EditEditFormat->setText(w.EditFormat);
    ComboDateTimeStyle->setCurrentIndex(w.DateTimeStyle);
    // Repeated here because the combo's handler runs only when the index really changes; a style
    // equal to the one already shown would leave an old state.
    LabelTimeView->setEnabled(w.DateTimeStyle != 2);
    ComboBoxTimeView->setEnabled(w.DateTimeStyle != 2);
    ComboBoxTimeView->setCurrentIndex(w.TimeView);
    EditBytePerRow->setValue(w.BinaryBytePerRow);
    // Bit 1 shows the address, bit 2 the text, bit 4 turns control characters into dots: a stored
    // 5 checks the first and third boxes. BinaryOptionsChange puts the number together the same
    // way.
    CheckShowAddress->setChecked(w.BinaryOptions & 1);
    CheckShowText->setChecked(w.BinaryOptions & 2);
    CheckCtrlAsDot->setChecked(w.BinaryOptions & 4);
    ComboSubMode->setCurrentIndex(w.SubMode);

    // Comes before LoadLink, which ends by applying the frame's link kind once more to the loaded
    // dataset.
    BrowserLinkFrame->SetSubMode(w.SubMode);
    BrowserLinkFrame->LoadLink(w.DefaultLink, currentInterface_, interfaces_, currentDatabase_);
    // The frame reports only that something changed, so the complete link is saved every time.
    BrowserLinkFrame->OnModified = [this] {
        if (!working_)
            return;
        BrowserLinkFrame->SaveLink(working_->DefaultLink);
        RefreshExample();
    };
    updating_ = false;
    RefreshExample();
    // RefreshExample rebuilds the example only for a visible form. EditBrowserItem loads before
    // showing, so the first example needs this direct call.
    RebuildExample();
    Pages->setCurrentIndex(0);
}

// Stores the chosen view and arranges the form for it. It is also called again with the unchanged
// view when the link kind changes, to bring the size editors up to date. It works while loading
// too, as RefreshExample keeps the state of updating_.
void TBrowserItemForm::KindClick(TBrowserFieldView kind)
{
    working_->FieldView = kind;
    QWidget* page = KindPage(kind);
    QWidget* textPage = KindPage(fvString);
    for (const KindButton& k : kinds_) {
        // A lookup combo opens two pages, its own and the text page. For a view without a button
        // page is null, which matches no entry, so the special pages are all hidden.
        const bool show = k.page == page || (kind == fvLookupCombo && k.page == textPage);
        Pages->setTabVisible(Pages->indexOf(k.page), show);
    }
    // Depends on the view just stored, so it is asked for after that: 0 hides the size row, 2
    // shows width and height, and another positive value shows the width alone.
    const int sizeKind = working_->GetControlSizeKind();
    LabelSize->setVisible(sizeKind > 0);
    EditWidth->setVisible(sizeKind > 0);
    EditHeight->setVisible(sizeKind == 2);
    LabelSize->setText(sizeKind == 2 ? SSizeWidthHeight : SSizeWidth);
    RefreshExample();
}

// Brings the controls that share a setting in line with the working copy and then redraws the
// example. It is the last step of nearly every edit, so a switch clicked on one page appears the
// same on its twin page.
void TBrowserItemForm::RefreshExample()
{
    if (!working_)
        return;
    const TBrowserItem& w = *working_;
    // The previous value is restored rather than set to false, because LoadItem reaches this
    // method through KindClick; clearing the flag there would let the rest of the loading act as
    // user input.
    const bool was = updating_;
    updating_ = true;
    // 1 is the horizontal bar, 2 the vertical one and 3 both, matching the sum built in
    // ScrollBarsChange.
    const bool h = w.MemoScrollBars == 1 || w.MemoScrollBars == 3;
    const bool v = w.MemoScrollBars == 2 || w.MemoScrollBars == 3;
    for (QCheckBox* c : {CheckHScroller, CheckRtfHScroller})
        c->setChecked(h);
    for (QCheckBox* c : {CheckVScroller, CheckRtfVScroller})
        c->setChecked(v);
    // Word wrap is locked while there is a horizontal bar, because wrapped lines leave nothing to
    // scroll sideways.
    for (QCheckBox* c : {CheckWordWrap, CheckRtfWordWrap}) {
        c->setChecked(w.MemoWordWrap);
        c->setEnabled(!h);
    }
    for (QCheckBox* c : {CheckRtfAutoDraw, CheckAutoDrawImage})
        c->setChecked(w.AutoDisplay);
    for (QCheckBox* c : {CheckIntCheckRange, CheckFloatCheckRange})
        c->setChecked(w.RangeCheck);
    updating_ = was;
    if (isVisible())
        RebuildExample();
}

// Gives the heading and the working copy to the example browser and has it build its controls
// anew. Half-typed input, such as a field name the dataset lacks, may make that throw, and this
// must not break the typing.
void TBrowserItemForm::RebuildExample()
{
    Example->Items().Assign(exampleItems_.get());
    try {
        Example->Rebuild();
    } catch (const std::exception&) {
        // An item the dataset cannot take yet shows nothing until it is mended.
    }
}

// Reads the pair of boxes on the page that was clicked; the pair on the other page still shows the
// old state until RefreshExample copies the result to it.
void TBrowserItemForm::ScrollBarsChange(bool rtf)
{
    if (updating_)
        return;
    const bool h = (rtf ? CheckRtfHScroller : CheckHScroller)->isChecked();
    const bool v = (rtf ? CheckRtfVScroller : CheckVScroller)->isChecked();
    // Horizontal alone gives 1, vertical alone 2, both 3. Turning the horizontal bar on also
    // switches word wrap off; turning it off again does not bring word wrap back.
    working_->MemoScrollBars = uint8_t((h ? 1 : 0) + (v ? 2 : 0));
    if (h)
        working_->MemoWordWrap = false;
    RefreshExample();
}

// The argument names the box that was clicked. Reading the other one would return the old value,
// since the two are made equal only in RefreshExample.
void TBrowserItemForm::RangeCheckChange(bool fromFloat)
{
    if (updating_)
        return;
    working_->RangeCheck = (fromFloat ? CheckFloatCheckRange : CheckIntCheckRange)->isChecked();
    RefreshExample();
}

void TBrowserItemForm::DisplayFormatChange(bool fromFloat)
{
    if (updating_)
        return;
    // The edit typed into supplies the text, and the other one is made to follow so that both
    // pages show the single stored format.
    const QString text = (fromFloat ? EditDisplayFloatFmt : EditDisplayIntFmt)->text();
    working_->DisplayFormat = text;
    (fromFloat ? EditDisplayIntFmt : EditDisplayFloatFmt)->setText(text);
    RefreshExample();
}

void TBrowserItemForm::BinaryOptionsChange()
{
    if (updating_)
        return;
    // Address and text without the dots give 1 + 2 = 3. The number is built from the boxes alone,
    // so no other bit of an earlier value survives.
    working_->BinaryOptions = uint8_t((CheckShowAddress->isChecked() ? 1 : 0) + (CheckShowText->isChecked() ? 2 : 0)
                                      + (CheckCtrlAsDot->isChecked() ? 4 : 0));
    RefreshExample();
}

// Works on the working copy, so a font accepted here is still dropped if the item dialog itself is
// cancelled.
void TBrowserItemForm::FontClick()
{
    TItemFontDialog dialog(this);
    dialog.LoadFont(*working_);
    if (dialog.ShowModal() != mrOk)
        return;
    dialog.StoreFont(*working_);
    RefreshExample();
}

void TBrowserItemForm::EditMaskClick()
{
    try {
        // Only the edit is set; its textChanged handler carries the new mask into the working copy
        // and refreshes the example. On cancel the exception leaves before setText, so neither
        // changes.
        EditEditFormat->setText(EditInputMask(EditEditFormat->text()));
    } catch (const EAbort&) {
        // The mask dialog was cancelled: the format stays.
    }
}

// Opens the editor of conditional links on the working copy. That can replace the link kind and
// the default link behind the form's back, so the controls showing them are loaded again when it
// reports a change.
void TBrowserItemForm::MultiLinksClick()
{
    try {
        if (working_->EditLinks()) {
            // Keeps the combo's handler quiet while the index is set from the item; the link frame
            // therefore has to be told the kind separately below.
            const bool was = updating_;
            updating_ = true;
            ComboSubMode->setCurrentIndex(working_->SubMode);
            updating_ = was;
            BrowserLinkFrame->SetSubMode(working_->SubMode);
            BrowserLinkFrame->LoadLink(working_->DefaultLink, currentInterface_, interfaces_, currentDatabase_);
        }
    } catch (const Exception& e) {
        MessageDlg(e.Message(), mtError, {mbOK});
    }
}

// A cancelled dialog arrives as EAbort and passes in silence, while other errors, such as a
// dataset that cannot be opened, are shown. The EAbort branch stands first so that the general one
// does not report a cancel as an error.
void TBrowserItemForm::LookupParamsClick()
{
    try {
        if (EditLookupParams(*working_))
            RefreshExample();
    } catch (const EAbort&) {
        // The parameters dialog was cancelled.
    } catch (const Exception& e) {
        MessageDlg(e.Message(), mtError, {mbOK});
    }
}

// Collects what differs between the three directory pages: the selectors, the item members for
// their IDs, and whether loading writes the database ID back. The members are pointers to members,
// so the shared handlers apply them to the working copy with ".*".
TBrowserItemForm::TSourceCascade TBrowserItemForm::Cascade(TSourceKind kind)
{
    switch (kind) {
    case skList:
        return {ComboListInterface,
                ComboListDatabase,
                ComboListDataset,
                &TBrowserItem::ComboInterfaceID,
                &TBrowserItem::ComboDatabaseID,
                &TBrowserItem::ComboDatasetID,
                false};
    case skRadio:
        return {ComboRadioInterface,
                ComboRadioDatabase,
                ComboRadioDataset,
                &TBrowserItem::RadioInterfaceID,
                &TBrowserItem::RadioDatabaseID,
                &TBrowserItem::RadioDatasetID,
                true};
    case skLookup: break;
    }
    // The lookup case lands here by its break, which also gives the function a return value after
    // the switch.
    return {ComboLookupInterface,
            ComboLookupDatabase,
            ComboLookupDataset,
            &TBrowserItem::LookupInterfaceID,
            &TBrowserItem::LookupDatabaseID,
            &TBrowserItem::LookupDatasetID,
            true};
}

// Interface selectors store the GUID; with none, the database selector lists the current
// interface's databases. Database selectors store the ID; with none, the dataset selector lists
// the current database's datasets.
void TBrowserItemForm::SourceInterfaceChange(TSourceKind kind)
{
    // There is no updating_ check: the ID is stored during loading too. LoadItem relies on this
    // when it clears a selection before the call.
    const TSourceCascade c = Cascade(kind);
    (*working_).*c.InterfaceID = c.Interface->GetSelectedID();
    if (!c.Interface->GetSelected())
        c.Database->SetSourceInterface(currentInterface_);
}

void TBrowserItemForm::SourceDatabaseChange(TSourceKind kind, bool user)
{
    const TSourceCascade c = Cascade(kind);
    // Loading the text page is the one case that stores nothing. If that item names database 7 and
    // the selector cannot find it, 7 remains until the user picks another database.
    if (user || c.DatabaseStoredOnLoad)
        (*working_).*c.DatabaseID = c.Database->GetSelectedID();
    if (!c.Database->GetSelected())
        c.Dataset->SetSourceDatabase(currentDatabase_);
}

void TBrowserItemForm::SourceDatasetChange(TSourceKind kind)
{
    // Stores the dataset ID and then enables either the field selectors or the hand-typed lists.
    // This follows GetComboList and GetRadioLists, which read the dataset for an ID above 0 and
    // the typed strings otherwise, so the enabled half is the one in use. Disabled memos keep
    // their lines.
    const TSourceCascade c = Cascade(kind);
    (*working_).*c.DatasetID = c.Dataset->GetSelectedID();
    TLinkedDataset* ds = c.Dataset->GetSelected();
    const bool has = ds != nullptr;
    switch (kind) {
    case skList:
        ComboListField->setEnabled(has);
        SetMemoEnabled(MemoListItems, !has);
        break;
    case skRadio:
        ComboRadioValuesField->SetSourceDataset(ds);
        ComboRadioItemsField->setEnabled(has);
        ComboRadioValuesField->setEnabled(has);
        SetMemoEnabled(MemoRadioItems, !has);
        SetMemoEnabled(MemoRadioValues, !has);
        break;
    case skLookup:
        FieldNameComboBox->SetSourceDataset(ds);
        // Without a dataset there are no fields to pick, so the whole group is locked; a lookup
        // has no typed-in list to fall back on.
        for (QWidget* w : std::initializer_list<QWidget*>{FieldNameLookupLink, MemoLookupVisible, FieldNameComboBox,
                                                          AddFieldToList, ButtonAddAllFields})
            w->setEnabled(has);
        // Parameters exist only for a dataset that is a query of its database; a plain table gives
        // the dialog nothing to ask for.
        ButtonLookupParams->setEnabled(has && HasLookupParams(ds));
        break;
    }
}

// Runs the dialog on a copy and takes the result over only after OK, so a cancel needs no undoing.
// The return value tells whether the item was changed.
bool EditBrowserItem(TBrowserItem& item, TDataSource* dataSource, TLinkedDataset* linkedDataset,
                     TDatabaseInterfaceList* interfaces)
{
    auto form = std::make_unique<TBrowserItemForm>(dataSource, linkedDataset, interfaces);
    form->LoadItem(item);
    const bool ok = form->ShowModal() == mrOk;
    if (ok) {
        // The working copy's visible flag is always true for the sake of the example, so the
        // assignment brings in a wrong value and the user's choice has to follow it. The browser
        // is notified last and so sees the final state.
        item.Assign(form->WorkingCopy());
        item.Visible = form->ItemVisible();
        if (TBrowserItems* owner = item.Owner(); owner && owner->Browser())
            owner->Browser()->BrowserItemEdited(&item);
    }
    try {
        form.reset();
    } catch (...) {
        // The edit is settled; a dialog that fails to tear down changes nothing to report.
    }
    return ok;
}

// An item outside a list cannot be edited and gives false. In a list without a browser the dialog
// still opens, with no data source or dataset, and with the interfaces only if the caller passed
// them.
bool TBrowserItem::Edit(TDatabaseInterfaceList* interfaces)
{
    if (!owner_)
        return false;
    // A separator has no field or input kind, so it gets its own small dialog; the large form has
    // no radio button for it.
    if (FieldView == fvSeparator)
        return EditSeparator(*this);
    IBrowserItemsOwner* browser = owner_->Browser();
    // An interface list given by the caller takes precedence over the browser's.
    if (!interfaces && browser)
        interfaces = browser->BrowserInterfaces();
    return EditBrowserItem(*this, browser ? browser->BrowserDataSource() : nullptr,
                           browser ? browser->BrowserLinkedDataset() : nullptr, interfaces);
}

// Gathers the surroundings for the link editor from the owning browser. For the dialog's working
// copy that browser is TExampleOwner, which answers with the dialog's own dataset and interfaces.
// Without a browser nothing is opened and false is returned.
bool TBrowserItem::EditLinks()
{
    IBrowserItemsOwner* browser = owner_ ? owner_->Browser() : nullptr;
    if (!browser)
        return false;
    TLinkedDataset* dataset = browser->BrowserLinkedDataset();
    QStringList names;
    // Without a linked dataset the names stay empty and database and interface are null; the
    // editor is opened all the same.
    if (dataset)
        dataset->GetFieldNames(names);
    TLinkedDatabase* database = dataset ? dataset->Database() : nullptr;
    return EditLinkVariants(*this, SubMode, names, browser->BrowserInterfaces(), database,
                            database ? database->Interface() : nullptr);
}

// --- Lookup parameters ------------------------------------------------------------------------

bool HasLookupParams(const TLinkedDataset* dataset)
{
    // The database decides which class counts as a query, so a dataset without one cannot be
    // judged and gives false.
    if (!dataset || !dataset->Database())
        return false;
    const TLinkedDatabaseItemClass* query = dataset->Database()->ClassType().QueryClass;
    // Derived query classes count as well. A database that declares no query class has no datasets
    // with parameters.
    return query && dataset->ClassType().InheritsFrom(query);
}

// --- Item font ------------------------------------------------------------------------------

namespace {
struct TCharsetName {
    uint8_t Code;
    const char* Name;
};
// The character sets a stored item may name, by their platform codes.
constexpr TCharsetName CharsetNames[] = {
    {0, "Западноевропейский"},
    {1, "По умолчанию"},
    {2, "Символьный"},
    {77, "Macintosh"},
    {128, "Японский"},
    {129, "Корейский"},
    {134, "Китайский (упрощенный)"},
    {136, "Китайский (традиционный)"},
    {161, "Греческий"},
    {162, "Турецкий"},
    {177, "Иврит"},
    {178, "Арабский"},
    {186, "Балтийский"},
    {204, "Кириллица"},
    {222, "Тайский"},
    {238, "Центральноевропейский"},
    {255, "OEM"},
};
} // namespace

TItemFontDialog::TItemFontDialog(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SFontCaption);
    auto* column = new QVBoxLayout(this);
    FontPanel = new QFontDialog(this);
    // The surrounding dialog has its own OK and Cancel, so the panel's are left out. The native
    // font dialog is a separate system window and cannot be placed in a layout, hence Qt's own
    // version.
    FontPanel->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    // A QFontDialog is a top-level window by default; as a plain widget it becomes a part of this
    // form.
    FontPanel->setWindowFlags(Qt::Widget);
    column->addWidget(FontPanel, 1);
    auto* extras = new QFormLayout;
    auto* colorRow = new QHBoxLayout;
    ButtonColor = new QPushButton(this);
    ButtonNoColor = new QPushButton(SFontNoColor, this);
    colorRow->addWidget(ButtonColor);
    colorRow->addWidget(ButtonNoColor);
    colorRow->addStretch();
    extras->addRow(SFontColor, colorRow);
    ComboCharset = new QComboBox(this);
    // The code is attached to each entry as data, and loading and storing go by that code. The
    // order of the table is therefore free to change without affecting stored items.
    for (const TCharsetName& c : CharsetNames)
        ComboCharset->addItem(QString::fromUtf8(c.Name), int(c.Code));
    extras->addRow(SFontCharset, ComboCharset);
    column->addLayout(extras);
    column->addLayout(OkCancelRow(ButtonOk, ButtonCancel, SOk));
    connect(ButtonColor, &QPushButton::clicked, this, [this] {
        TExColorDialog dialog;
        // Without a colour the dialog starts from black. That is only a starting point: if it is
        // cancelled, FontColor stays negative and the item still has no colour.
        dialog.SetColor(FontColor < 0 ? clBlack : TColor(FontColor));
        if (dialog.Execute())
            FontColor = int32_t(dialog.Color());
        showColor();
    });
    connect(ButtonNoColor, &QPushButton::clicked, this, [this] {
        // Negative means "no colour"; 0 could not serve for that, as it is a colour value like
        // others and is treated as one here.
        FontColor = -1;
        showColor();
    });
    showColor();
}

// Shows FontColor on the buttons, so it has to be called after each change of that field. A
// transparent swatch stands for no colour, and the button that removes the colour is then
// disabled.
void TItemFontDialog::showColor()
{
    QPixmap swatch(24, 12);
    if (FontColor < 0)
        swatch.fill(Qt::transparent);
    else
        swatch.fill(ColorToQColor(TColor(FontColor)));
    ButtonColor->setIcon(QIcon(swatch));
    ButtonColor->setText(FontColor < 0 ? SFontNoColor : SFontColorChoose);
    ButtonNoColor->setEnabled(FontColor >= 0);
}

void TItemFontDialog::LoadFont(const TBrowserItem& item)
{
    // An item without a font name shows the application's font family. StoreFont later writes the
    // family chosen in the panel, so after OK the item has a name of its own.
    QFont font(item.FontName.isEmpty() ? QApplication::font().family() : item.FontName);
    // A size of 0 or less means none is stored, and the default size of the new font is kept.
    if (item.FontSize > 0)
        font.setPointSize(item.FontSize);
    // One bit per style: 1 bold, 2 italic, 4 underline, 8 strike-out. A stored 5 is bold and
    // underlined; StoreFont builds the same number.
    font.setBold(item.FontStyle & 1);
    font.setItalic(item.FontStyle & 2);
    font.setUnderline(item.FontStyle & 4);
    font.setStrikeOut(item.FontStyle & 8);
    FontPanel->setCurrentFont(font);
    FontColor = item.FontColor;
    showColor();
    // Searches by the attached code and not by position; -1 means that no entry carries it.
    int index = ComboCharset->findData(int(item.FontCharset));
    if (index < 0) { // a code of no listed set is kept as it stands
        ComboCharset->addItem(QString::number(item.FontCharset), int(item.FontCharset));
        index = ComboCharset->count() - 1;
    }
    ComboCharset->setCurrentIndex(index);
}

// Writes the five font settings together. The charset comes from the entry's data, so a code added
// by LoadFont for an unlisted set goes back unchanged.
void TItemFontDialog::StoreFont(TBrowserItem& item) const
{
    const QFont chosen = FontPanel->currentFont();
    item.FontName = chosen.family();
    // Qt reports -1 here for a font sized in pixels, and LoadFont treats that as no size given.
    item.FontSize = chosen.pointSize();
    item.FontStyle = uint8_t((chosen.bold() ? 1 : 0) | (chosen.italic() ? 2 : 0) | (chosen.underline() ? 4 : 0)
                             | (chosen.strikeOut() ? 8 : 0));
    item.FontColor = FontColor;
    item.FontCharset = uint8_t(ComboCharset->currentData().toInt());
}

TBrDictParams::TBrDictParams(QWidget* owner) : TModalForm(owner)
{
    auto* column = new QVBoxLayout(this);
    PropList = new TPropertyTree(this);
    column->addWidget(PropList, 1);
    column->addLayout(OkCancelRow(ButtonOk, ButtonCancel, QStringLiteral("ОК")));
    resize(360, 300);
}

// Asks for a value for each parameter of the lookup query and stores them as one string joined
// with ";". Values are matched to parameters purely by position, so changing the order of the
// parameters in the SQL shifts them. False means that nothing was stored: no browser or dataset,
// no query, or a cancelled dialog. An item without parameters yields an empty string on OK.
bool EditLookupParams(TBrowserItem& item)
{
    IBrowserItemsOwner* browser = item.Owner() ? item.Owner()->Browser() : nullptr;
    TLinkedDataset* linked = browser ? browser->BrowserLinkedDataset() : nullptr;
    if (!linked)
        return false;
    TBrDictParams form(QApplication::activeWindow());
    form.setWindowTitle(SLookupParamsCaption.arg(linked->Name));
    // The field names of the main dataset are offered as choices for the values. The block around
    // the instance closes it before the dialog is shown, so it is not kept open while the user
    // thinks.
    QStringList fields;
    {
        // Opening failures reach the caller.
        std::unique_ptr<TDataSet> ds(linked->OpenLinkedDataSet(nullptr, false));
        if (ds)
            ds->GetFieldNames(fields);
    }
    // The lookup dataset is searched in the linked dataset's own database; a missing one, or an
    // item of another type, gives null, which HasLookupParams turns down.
    auto* lookup = linked->Database()
                       ? dynamic_cast<TLinkedDataset*>(linked->Database()->FindItemById(item.LookupDatasetID))
                       : nullptr;
    if (!HasLookupParams(lookup))
        return false;
    // Query parameters are all inputs; each name is asked once, in order of appearance.
    QStringList names = ParseSqlParams(lookup->SQL()).Names;
    names.removeDuplicates();
    // Empty parts are kept so that the values split back the way they were joined.
    const QStringList values = item.LookupParams.split(u';');
    TProperties& root = form.PropList->Properties();
    std::vector<TProperty*> labels;
    // Each parameter gets a heading with a single text row below it. Parameters beyond the stored
    // values start empty, and surplus stored values are not shown and vanish on OK.
    for (int i = 0; i < names.size(); ++i) {
        TProperty* label = root.AddLabel(SLookupParam.arg(names[i]), {i + 1});
        label->Properties()->AddTextCombo(SLookupParamValue, i < values.size() ? values[i] : QString(), fields,
                                          {i + 1, 1});
        labels.push_back(label);
    }
    root.Rebuild();
    if (form.ShowModal() != mrOk)
        return false;
    QString result;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Item 0 is the text row added above, the only one under its heading. If the cast fails
        // the value counts as empty, but its separator is still written, so later values keep
        // their places.
        auto* row = dynamic_cast<TPropertyText*>(labels[i]->Properties()->Items(0));
        if (i > 0)
            result += u';';
        result += row ? row->Text() : QString();
    }
    item.LookupParams = result;
    return true;
}
