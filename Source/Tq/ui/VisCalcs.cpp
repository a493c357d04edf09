// The visual calculator dialog: layout from measured text, the keypad and catalogue, insertion
// with the caret template, evaluation by mode, history, and the two entry points.
#include "VisCalcs.h"

#include "Application.h"
#include "CalcHistoryServices.h"
#include "NumText.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLocale>
#include <QVBoxLayout>

namespace {

// %1 in the last three texts is filled by QString::arg, with a field's display name or the text
// that would not convert.
const QString SCaption = QStringLiteral("Калькулятор");
const QString SExpressionLabel = QStringLiteral("Выражение:");
const QString SCalc = QStringLiteral("Вычислить");
const QString SValueLabel = QStringLiteral("Значение:");
const QString SAvailable = QStringLiteral("Доступные функции и константы:");
const QString SNameColumn = QStringLiteral("Название");
const QString SDescriptionColumn = QStringLiteral("Описание");
const QString SOk = QStringLiteral("ОК");
const QString SCancel = QStringLiteral("Отмена");
const QString SNotCalculated = QStringLiteral("Выражение не вычислено");
const QString SError = QStringLiteral("Ошибка");
const QString SMustBeInteger = QStringLiteral("Результат выражения должен быть целочисленным");
const QString SMustBeNumeric = QStringLiteral("Результат выражения должен быть числовым");
const QString SFieldDescription = QStringLiteral("Поле \"%1\"");
const QString SNotInteger = QStringLiteral("\"%1\" не является целым числом");
const QString SNotFloat = QStringLiteral("\"%1\" не является вещественным числом");

// Name is what the list shows and Template is what gets inserted. A $ in the template marks where
// the caret, or the text that was selected, goes, and is itself removed. Left(S,N) is shown but
// "Left($, 1)" is inserted, so the second argument already has a value.
struct CatalogueRow {
    const char16_t* Name;
    const char16_t* Template;
    const char16_t* Description;
};

// Indexes -4 .. 40; the first four (the aggregates) are offered only with a dataset.
constexpr CatalogueRow Catalogue[] = {
    {u"#Avg(X)", u"#Avg($)", u"Среднее арифметическое всех значений поля"},
    {u"#Max(X)", u"#Max($)", u"Максимальное из всех значений поля"},
    {u"#Min(X)", u"#Min($)", u"Минимальное из всех значений поля"},
    {u"#Sum(X)", u"#Sum($)", u"Сумма всех значений поля"},
    {u"Pi", u"Pi", u"Число Пи"},
    {u"Abs(X)", u"Abs($)", u"Модуль числа"},
    {u"ArcCos(X)", u"ArcCos($)", u"Арккосинус аргумента"},
    {u"ArcSin(X)", u"ArcSin($)", u"Арксинус аргумента"},
    {u"ArcTan(X)", u"ArcTan($)", u"Арктангенс аргумента"},
    {u"Ceil(X)", u"Ceil($)", u"Округление вверх"},
    {u"Chr(S)", u"Chr($)", u"Символ с заданным кодом"},
    {u"Cos(X)", u"Cos($)", u"Косинус аргумента"},
    {u"Fix(X)", u"Fix($)", u"Дробная часть числа"},
    {u"Floor(X)", u"Floor($)", u"Округление вниз"},
    {u"If(,,)", u"If($, , )", u"Значение по условию"},
    {u"IsNull(X)", u"IsNull($)", u"Нет значения"},
    {u"Left(S,N)", u"Left($, 1)", u"Выделение подстроки слева"},
    {u"Length(S)", u"Length($)", u"Длина строки"},
    {u"Ln(X)", u"Ln($)", u"Натуральный логарифм"},
    {u"LoCase(S)", u"LoCase($)", u"Перевод в нижний регистр"},
    {u"Log10(X)", u"Log10($)", u"Логарифм по основанию 10"},
    {u"Log2(X)", u"Log2($)", u"Логарифм по основанию 2"},
    {u"Middle(S,N1,N2)", u"Middle($, 1, 1)", u"Выделение подстроки"},
    {u"Min(...)", u"Min($, )", u"Минимум из набора значений"},
    {u"Max(...)", u"Max($, )", u"Максимум из набора значений"},
    {u"MaxInt", u"MaxInt", u"Максимальное целое"},
    {u"MaxReal", u"MaxReal", u"Максимальное вещественное"},
    {u"Pos(S1,S2[,N])", u"Pos($, '', 1)", u"Позиция вхождения строки"},
    {u"Right(S,N)", u"Right($, 1)", u"Выделение подстроки справа"},
    {u"Round(X)", u"Round($)", u"Округление до ближайшего"},
    {u"Sign(X)", u"Sign($)", u"Знак числа (-1,0,1)"},
    {u"Sin(X)", u"Sin($)", u"Синус аргумента"},
    {u"Sqr(X)", u"Sqr($)", u"Квадрат аргумента"},
    {u"Sqrt(X)", u"Sqrt($)", u"Корень квадратный"},
    {u"Str(X)", u"Str($)", u"Значение в строку"},
    {u"String(S,N)", u"String($, 1)", u"Размножение строки N раз"},
    {u"Tan(X)", u"Tan($)", u"Тангенс аргумента"},
    {u"Today", u"Today", u"Сегодняшняя дата"},
    {u"Trim(S)", u"Trim($)", u"Удаление крайних пробелов"},
    {u"TrimLeft(S)", u"TrimLeft($)", u"Удаление начальных пробелов"},
    {u"TrimRight(S)", u"TrimRight($)", u"Удаление конечных пробелов"},
    {u"Trunc(X)", u"Trunc($)", u"Округление к нулю"},
    {u"UpCase(S)", u"UpCase($)", u"Перевод в верхний регистр"},
    {u"Val(S)", u"Val($)", u"Строка в значение"},
    {u"WordCase(S)", u"WordCase($)", u"Регистр как в именах"},
};
// FillList starts at this index when there is no active dataset, so the aggregates must stay
// together at the head of the table and this count must change with them.
constexpr int AggregateRows = 4;

// Caption is what the button shows and Insert is what goes into the expression. They differ where
// the sign is not the operator's spelling: the key showing ≤ inserts "<=". Digit only selects the
// colour and the bold font.
struct Key {
    const char16_t* Caption;
    const char16_t* Insert;
    bool Digit;
};
// Rows top to bottom, seven columns each.
constexpr Key Keypad[4][7] = {
    {{u"7", u"7", true},
     {u"8", u"8", true},
     {u"9", u"9", true},
     {u"/", u"/", false},
     {u"div", u"div", false},
     {u"and", u"and", false},
     {u"<", u"<", false}},
    {{u"4", u"4", true},
     {u"5", u"5", true},
     {u"6", u"6", true},
     {u"*", u"*", false},
     {u"mod", u"mod", false},
     {u"shl", u"shl", false},
     {u">", u">", false}},
    {{u"1", u"1", true},
     {u"2", u"2", true},
     {u"3", u"3", true},
     {u"-", u"-", false},
     {u"xor", u"xor", false},
     {u"shr", u"shr", false},
     {u"\u2264", u"<=", false}},
    {{u"0", u"0", true},
     {u".", u".", true},
     {u"^", u"^", false},
     {u"+", u"+", false},
     {u"or", u"or", false},
     {u"\u2260", u"<>", false},
     {u"\u2265", u">=", false}},
};

const QColor Navy(0, 0, 128);
const QColor Maroon(128, 0, 0);

// Expressions are written with a point, while the parsers used on the result text expect the
// locale's separator. With a comma as separator, "3.14" becomes "3,14"; text without a point comes
// back unchanged.
QString LocaleDecimal(QString text)
{
    text.replace(u'.', DecimalSeparator());
    return text;
}

} // namespace

// Builds the widgets, then the layouts, then the connections. The catalogue is left empty here
// because its rows depend on the calculator's dataset, which FillList reads when the form is
// shown.
TVisualCalcForm::TVisualCalcForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SCaption);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    labelMain_ = new QLabel(SExpressionLabel, this);
    editExpression_ = new TTextEdit(this);
    editExpression_->setObjectName(QStringLiteral("EditExpression"));
    editExpression_->SetComboMode(true);
    editExpression_->SetButtonShow(true);
    editExpression_->SetAutoSelect(false);
    // Drags over the expression field are handled in eventFilter, which relies on this call.
    editExpression_->installEventFilter(this);
    buttonCalc_ = new QPushButton(SCalc, this);
    label2_ = new QLabel(SValueLabel, this);
    editResult_ = new QLineEdit(this);
    // The field is display only, yet its text matters: ButtonOkClick parses it, and
    // ExecuteCalculatorFloat takes its return value from it.
    editResult_->setEnabled(false);
    labelAvailable_ = new QLabel(SAvailable, this);
    listView_ = new QTreeWidget(this);
    listView_->setColumnCount(2);
    listView_->setHeaderLabels({SNameColumn, SDescriptionColumn});
    listView_->setRootIsDecorated(false);
    listView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    listView_->header()->setSectionsClickable(false);
    listView_->setDragEnabled(true);
    listView_->setDragDropMode(QAbstractItemView::DragOnly);
    buttonOk_ = new QPushButton(SOk, this);
    buttonOk_->setEnabled(false);
    buttonCancel_ = new QPushButton(SCancel, this);
    buttonCancel_->setProperty("Cancel", true);
    // An auto-default button takes over the Enter key when it gets the focus. With that off, Enter
    // follows only the explicit setDefault calls, which move it between calculating and accepting.
    for (QPushButton* b : {buttonCalc_, buttonOk_, buttonCancel_})
        b->setAutoDefault(false);
    buttonCalc_->setDefault(true);
    statusBar_ = new TExStatusBar(this);
    statusBar_->SetSimplePanel(true);
    statusBar_->SetSimpleText(SNotCalculated);
    statusBar_->SetSizeGrip(false);

    // Sizes come from the measured texts: every key is as wide as its widest caption needs.
    const QFontMetrics fm(font());
    // 28 is the least width and 10 the padding around the text: a widest caption of 24 pixels
    // gives keys of 34, one of 15 leaves them at 28.
    int keyWidth = 28;
    for (const auto& row : Keypad)
        for (const Key& k : row)
            keyWidth = std::max(keyWidth, fm.horizontalAdvance(QString::fromUtf16(k.Caption)) + 10);
    const int keyHeight = std::max(25, fm.height() + 8);
    auto* keys = new QGridLayout;
    keys->setSpacing(0);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 7; ++c) {
            const Key& k = Keypad[r][c];
            auto* b = new QToolButton(this);
            b->setText(QString::fromUtf16(k.Caption));
            // The click handler and KeypadButton both read the inserted text from this property,
            // so the caption can change without affecting what is typed.
            b->setProperty("Insert", QString::fromUtf16(k.Insert));
            // Clicking a key leaves the focus in the expression field, so keypad and keyboard
            // input can be mixed.
            b->setFocusPolicy(Qt::NoFocus);
            b->setFixedSize(keyWidth, keyHeight);
            QPalette p = b->palette();
            p.setColor(QPalette::ButtonText, k.Digit ? Navy : Maroon);
            b->setPalette(p);
            if (k.Digit) {
                QFont f = b->font();
                f.setBold(true);
                b->setFont(f);
            }
            // The button is captured by value because the loop variable is gone by the time of the
            // click. The form owns the button and is the connection's context, so neither outlives
            // the other's use.
            connect(b, &QToolButton::clicked, this,
                    [this, b] { Application::GuardedCall([&] { InsertText(b->property("Insert").toString()); }); });
            keys->addWidget(b, r, c);
            keypad_.push_back(b);
        }
    }
    const int expressionWidth = std::max(281, fm.horizontalAdvance(SAvailable) + 8);
    editExpression_->setMinimumWidth(expressionWidth);
    listView_->setMinimumSize(expressionWidth, 135);
    listView_->setColumnWidth(0, std::max(84, fm.horizontalAdvance(QStringLiteral("Pos(S1,S2[,N])")) + 12));
    editResult_->setMinimumWidth(110);

    auto* top = new QGridLayout;
    top->setHorizontalSpacing(6);
    top->setVerticalSpacing(1);
    top->addWidget(labelMain_, 0, 0);
    top->addWidget(editExpression_, 1, 0);
    top->addWidget(buttonCalc_, 1, 1);
    top->addWidget(label2_, 0, 2);
    top->addWidget(editResult_, 1, 2);
    top->setColumnStretch(0, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(buttonOk_);
    buttons->addStretch(1);
    buttons->addWidget(buttonCancel_);
    auto* right = new QVBoxLayout;
    right->addLayout(keys);
    right->addStretch(1);
    right->addLayout(buttons);

    auto* middle = new QGridLayout;
    middle->setHorizontalSpacing(6);
    middle->addWidget(labelAvailable_, 0, 0);
    middle->addWidget(listView_, 1, 0);
    middle->addLayout(right, 1, 1);
    middle->setColumnStretch(0, 1);

    auto* main = new QVBoxLayout(this);
    main->setContentsMargins(4, 4, 4, 0);
    main->setSpacing(4);
    main->addLayout(top);
    main->addLayout(middle, 1);
    main->addWidget(statusBar_);
    // The window is held at the layout's size hint and the user cannot resize it, so the minimum
    // sizes set above are what determine the dialog's dimensions.
    main->setSizeConstraint(QLayout::SetFixedSize);

    // textChanged also fires when code calls setText, so an insertion from the keypad or the
    // catalogue invalidates the old result just as typing does. textEdited would miss those.
    connect(editExpression_, &QLineEdit::textChanged, this, [this] { ExpressionChanged(); });
    connect(buttonCalc_, &QPushButton::clicked, this,
            [this] { Application::GuardedCall([this] { ButtonCalcClick(); }); });
    connect(buttonOk_, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { ButtonOkClick(); }); });
    // Cancelling skips the conversion checks that ButtonOkClick makes.
    connect(buttonCancel_, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    connect(listView_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { Application::GuardedCall([&] { InsertText(RowTemplate(item)); }); });
}

TVisualCalcForm::~TVisualCalcForm() = default;

// Matches either the caption or the inserted text, so "≤" and "<=" find the same key. Returns
// nullptr when no key matches; the form keeps ownership of the button.
QToolButton* TVisualCalcForm::KeypadButton(const QString& text) const
{
    for (QToolButton* b : keypad_)
        if (b->text() == text || b->property("Insert").toString() == text)
            return b;
    return nullptr;
}

// FillList stores the template in the user role of column 0. A null item gives an empty string.
QString TVisualCalcForm::RowTemplate(const QTreeWidgetItem* item)
{
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

// Replaces the selection, or inserts at the caret when there is none. Text with a parenthesis
// wraps the selection instead of losing it. With "2+x" and x selected, "Abs($)" has its $ at 4 and
// becomes "Abs()"; the text turns into "2+Abs()" with the caret at 2+4=6, then x goes back in,
// giving "2+Abs(x)" with the caret at 7.
void TVisualCalcForm::InsertText(const QString& s)
{
    const bool paren = s.contains(u'(');
    QString insert = s;
    // Without a $ the caret ends up after the inserted text, as for the digits and operators.
    qsizetype offset = insert.size();
    if (const qsizetype dollar = insert.indexOf(u'$'); dollar >= 0) {
        insert.remove(dollar, 1);
        offset = dollar;
    }
    QLineEdit* edit = editExpression_;
    const QString selection = edit->selectedText();
    // selectionStart() is -1 when nothing is selected, so the caret position stands in for it. The
    // selection is then empty and the replacement below is a plain insertion.
    const qsizetype start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    QString text = edit->text();
    text.replace(start, selection.size(), insert);
    qsizetype caret = start + offset;
    if (paren) {
        text.insert(caret, selection);
        caret += selection.size();
    }
    // setText moves the caret to the end and drops the selection, so the caret is placed only
    // afterwards. It also triggers ExpressionChanged, which withdraws the previous result.
    edit->setText(text);
    edit->setCursorPosition(static_cast<int>(caret));
}

// A result belongs to the exact text it was calculated from. After a change, OK stays disabled
// until the next successful calculation, and Enter calculates again instead of accepting.
void TVisualCalcForm::ExpressionChanged()
{
    statusBar_->SetSimpleText(QString());
    buttonOk_->setDefault(false);
    buttonCalc_->setDefault(true);
    buttonOk_->setEnabled(false);
}

void TVisualCalcForm::AddToHistory(const QString& text)
{
    // The reference is needed: the changes below are made in the form's own list, which
    // RunCalculator saves after the dialog closes.
    QStringList& items = History();
    // Removing earlier copies first keeps entries unique and the newest in front: adding c to a,
    // b, c gives c, a, b. The trimming below then drops the oldest.
    items.removeAll(text);
    items.prepend(text);
    while (items.size() > MaxHistory)
        items.removeLast();
}

// Evaluates the expression, then checks the result's kind against Mode. Only the last branch
// enables OK, so an error or an unsuitable kind cannot make a result acceptable.
void TVisualCalcForm::ButtonCalcClick()
{
    const QString expression = editExpression_->Text();
    calculator_.Expression = expression;
    calculator_.Calculate();
    const TExpResult& r = calculator_.Result();
    if (r.Kind == ekError) {
        editResult_->setText(SError);
        statusBar_->SetSimpleText(r.ErrorText);
        // The caret goes to the reported position, limited to the text: in a five-character
        // expression, 9 becomes 5 and a negative position becomes 0.
        editExpression_->setCursorPosition(std::clamp(r.ErrorPos, 0, static_cast<int>(editExpression_->text().size())));
    } else if (Mode == cmInteger && r.Kind != ekInteger) {
        // The test is on the kind, not the value: a result of kind ekReal is refused in this mode
        // even when it has no fraction.
        editResult_->setText(SError);
        statusBar_->SetSimpleText(SMustBeInteger);
    } else if (Mode == cmNumeric && r.Kind != ekInteger && r.Kind != ekReal) {
        editResult_->setText(SError);
        statusBar_->SetSimpleText(SMustBeNumeric);
    } else {
        // Reached by any non-error result when Mode is neither cmInteger nor cmNumeric, so text
        // results pass there too.
        editResult_->setText(calculator_.ResultText());
        statusBar_->SetSimpleText(QString());
        buttonOk_->setEnabled(true);
        buttonCalc_->setDefault(false);
        buttonOk_->setDefault(true);
    }
    // An expression that evaluated but has the wrong kind for the mode is still remembered; only
    // failed and empty ones are left out.
    if (r.Kind != ekError && !expression.isEmpty())
        AddToHistory(expression);
    editExpression_->setFocus();
}

// Checks that the displayed text converts to the type the mode asks for. The parsed value is
// discarded. On failure the exception leaves before SetModalResult, so the dialog is not accepted.
void TVisualCalcForm::ButtonOkClick()
{
    const QString text = LocaleDecimal(editResult_->text());
    if (Mode == cmInteger) {
        bool ok = false;
        QLocale().toInt(text, &ok);
        if (!ok)
            throw EConvertError(SNotInteger.arg(text));
    } else if (Mode == cmNumeric) {
        // Starts as true and is overwritten by TextToFloat, whose outcome is read from this flag
        // and not from the returned number.
        bool error = true;
        TextToFloat(text, error, 0.0);
        if (error)
            throw EConvertError(SNotFloat.arg(text));
    }
    SetModalResult(mrOk);
}

// Lists the dataset's fields first, then the catalogue. With no dataset, or an inactive one, the
// aggregates are skipped and 41 of the 45 catalogue rows remain; with three fields in an active
// one, there are 48 rows.
void TVisualCalcForm::FillList()
{
    listView_->clear();
    int first = AggregateRows;
    ICalcDataset* ds = calculator_.Dataset();
    if (ds && ds->Active()) {
        first = 0;
        for (int i = 0; i < ds->FieldCount(); ++i) {
            const ICalcField* f = ds->Field(i);
            // Constructing an item with the list as parent appends it and hands over ownership, so
            // creation order is display order and clear() deletes the items.
            auto* item = new QTreeWidgetItem(listView_, {f->FieldName(), SFieldDescription.arg(f->DisplayName())});
            // A field's template is its bare name, the same text as in the first column.
            item->setData(0, Qt::UserRole, f->FieldName());
        }
    }
    for (int i = first; i < static_cast<int>(std::size(Catalogue)); ++i) {
        const CatalogueRow& row = Catalogue[i];
        auto* item =
            new QTreeWidgetItem(listView_, {QString::fromUtf16(row.Name), QString::fromUtf16(row.Description)});
        item->setData(0, Qt::UserRole, QString::fromUtf16(row.Template));
    }
}

// Refilling at each show picks up a dataset assigned or opened after construction. FillList clears
// the list first, so showing the form again does not duplicate rows.
void TVisualCalcForm::showEvent(QShowEvent* event)
{
    TModalForm::showEvent(event);
    Application::GuardedCall([this] { FillList(); });
}

// Lets catalogue rows be dropped into the expression. Returning true keeps the line edit from
// running its own drag handling, which would work from the dragged data instead of the row's
// template.
bool TVisualCalcForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != editExpression_)
        return TModalForm::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (e->source() != listView_ && e->source() != listView_->viewport()) {
            e->ignore();
            return true;
        }
        editExpression_->setFocus();
        // The caret follows the pointer, which shows where the row will land and sets the position
        // InsertText uses on the drop. Moving it also clears the selection, so a dropped function
        // does not wrap earlier selected text.
        editExpression_->setCursorPosition(editExpression_->cursorPositionAt(e->position().toPoint()));
        e->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto* e = static_cast<QDropEvent*>(event);
        if (e->source() == listView_ || e->source() == listView_->viewport()) {
            // The dragged row is taken from the list's current item, as the mouse press that
            // begins a drag makes it current. The drag's own data is not read.
            Application::GuardedCall([this] { InsertText(RowTemplate(listView_->currentItem())); });
            e->acceptProposedAction();
        }
        return true;
    }
    default: return TModalForm::eventFilter(watched, event);
    }
}

// --- history and entry points --------------------------------------------------------------------

void LoadCalculatorHistory(const QString& historyKey, QStringList* list)
{
    if (!list)
        return;
    try {
        // The store is read before the list is cleared, so a failed load leaves the previous
        // entries in place.
        const QStringList items = CalculatorHistoryStorage().LoadHistory(historyKey);
        // Empty entries are skipped without counting towards the limit. The stored order is kept,
        // so what falls off is the tail.
        list->clear();
        for (const QString& item : items)
            if (!item.isEmpty() && list->size() < TVisualCalcForm::MaxHistory)
                list->append(item);
    } catch (const std::exception&) {
        // History is a convenience: without a readable store the list stays as it is.
    }
}

void SaveCalculatorHistory(const QString& historyKey, const QStringList* list)
{
    if (!list)
        return;
    try {
        CalculatorHistoryStorage().SaveHistory(historyKey, *list);
    } catch (const std::exception&) {
        // History is a convenience: a store that cannot be written loses it.
    }
}

namespace {

// Runs the dialog in a mode; true on ОК. The history is saved whatever the answer.
bool RunCalculator(const QString& historyKey, std::uint8_t mode, const QString& initial, TVisualCalcForm& form)
{
    form.EditExpression()->setText(initial);
    // Has to follow setText, which clears the selection. With the initial value selected, typing
    // replaces it, while choosing Abs(X) wraps it: 12 becomes Abs(12).
    form.EditExpression()->selectAll();
    LoadCalculatorHistory(historyKey, &form.History());
    // The calculate and OK handlers read Mode, so it must be set before the dialog runs.
    form.Mode = mode;
    const TModalResult result = form.ShowModal();
    // Saving comes before the result is returned, because both callers go to Abort() on any answer
    // but OK.
    SaveCalculatorHistory(historyKey, &form.History());
    return result == mrOk;
}

} // namespace

std::int32_t ExecuteCalculatorInteger(std::int32_t value, const QString& historyKey)
{
    TVisualCalcForm form;
    if (!RunCalculator(historyKey, TVisualCalcForm::cmInteger, QString::number(value), form))
        Abort();
    // The value comes from the calculator, not from the displayed text. In this mode OK is enabled
    // only for a result of kind ekInteger, so AsInteger is the member that applies.
    return form.Calculator().Result().AsInteger;
}

double ExecuteCalculatorFloat(const QString& historyKey, double value)
{
    TVisualCalcForm form;
    QString initial = FloatToText(10, value);
    // The initial value is placed in the field as an expression, where the decimal sign is a
    // point: with a comma as separator, "2,5" becomes "2.5".
    initial.replace(DecimalSeparator(), u'.');
    if (!RunCalculator(historyKey, TVisualCalcForm::cmNumeric, initial, form))
        Abort();
    // The number is read back from the displayed result, so the caller gets what the user saw,
    // with the precision of that text.
    const QString text = LocaleDecimal(form.EditResult()->text());
    bool error = true;
    double v = 0;
    // The numeric mode accepts two kinds, and each is parsed in its own way: real text by
    // TextToFloat, integer text by the locale's toInt.
    if (form.Calculator().Result().Kind == ekReal) {
        v = TextToFloat(text, error, 0.0);
    } else {
        bool ok = false;
        v = QLocale().toInt(text, &ok);
        error = !ok;
    }
    // Text that does not parse, an infinity or a NaN gives 0.0, so the caller receives a finite
    // number.
    return error || !std::isfinite(v) ? 0.0 : v;
}
