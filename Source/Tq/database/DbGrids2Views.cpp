// The field viewers (memo and picture) and the record navigator.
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
#include <QClipboard>
#include <QGuiApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QStringDecoder>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <array>
#include <cmath>

namespace {

// Shows one field of a data set's current record in a floating window, as text or as a picture,
// beside a tool bar that moves through and saves the records. A viewer owns a data source that its
// navigator and its link share, so both follow the same data set. Data arrives when SetField or a
// notice from the link makes the viewer reload the field; edits go back by putting the record into
// edit mode and setting the field's value, and reach the data set's storage when the record is
// posted. Links must be detached before the objects they call into are destroyed.
const QString SFieldCaption = QStringLiteral("Поле \"%1\"");
const QString SMemoStatus = QStringLiteral("В тексте %1 символов");
const QString SReadOnlySuffix = QStringLiteral("(только для чтения)");
const QString SPictureStatus = QStringLiteral("Изображение %1x%2");
const QString SNoPicture = QStringLiteral("Изображения нет");
const QString SEmptyRecord = QStringLiteral("Запись пустая");
const QString SEmptyField = QStringLiteral("Поле пустое, печать невозможна");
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

} // namespace

using namespace DbGrids2Parts;

// --- viewers ---------------------------------------------------------------------------------

namespace {
// The viewers delete themselves on close, and QPointer then turns null by itself. The Show
// functions rely on this to tell whether a window has to be created.
QPointer<TMemoFieldViewForm> memoViewer;
QPointer<TImageFieldViewForm> imageViewer;

// Blob and typed binary fields pass both this test and pictureViewable, since their type does not
// tell what they hold. A null field gives false, so callers need no check of their own.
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

// Binary values are returned as they are, and other values become the UTF-8 bytes of their text.
// LoadText can therefore decode the result as UTF-8 for memo and blob fields alike.
QByteArray blobOf(const TField& f)
{
    const QVariant v = f.Value();
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
}

// Files the viewers load go into one field value: larger ones are refused, not truncated.
constexpr int64_t MaxViewerFileSize = int64_t(256) << 20;

QByteArray readWholeFile(const QString& fileName)
{
    // Other programs are denied writing while the file is open, so the size taken next still holds
    // for the read.
    TFileStream stream(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    const int64_t size = stream.Size();
    // The size is tested before the buffer is allocated. The limit is 256 * 1048576 = 268435456
    // bytes, and a file of exactly that size is still accepted.
    if (size > MaxViewerFileSize)
        throw EInvalidOperation(SFileTooLarge.arg(fileName));
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    stream.ReadBuffer(bytes.data(), size);
    return bytes;
}

void writeWholeFile(const QString& fileName, const QByteArray& bytes)
{
    TSaveFileStream stream(fileName);
    // An exception while writing leaves the function before Commit, so a partly written file is
    // not committed.
    stream.WriteBuffer(bytes.constData(), bytes.size());
    stream.Commit();
}
} // namespace

// --- navigator -------------------------------------------------------------------------------

class TDBNavigator::TNavLink : public TDataLink {
public:
    // The navigator owns the link, so the plain back pointer stays valid for as long as the link
    // exists.
    explicit TNavLink(TDBNavigator* navigator) : navigator_(navigator) {}

protected:
    // The four notices share one answer because UpdateButtons works the whole state out again from
    // the data set and keeps nothing between calls.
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
        // A reference is enough here: the hints are file-level constants that outlive this local
        // table.
        const QString& hint;
    };
    // The row number is later cast to TNavigateBtn, so the rows must stand in the order of that
    // enumeration. Row 4, the trash icon, must match nbDelete, for instance; a row moved on its
    // own would put the wrong picture on a command.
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
    // No data source is set yet, so this starts the buttons off disabled.
    UpdateButtons();
}

// Detached while the buttons still exist, because a notice raised by the change ends in
// UpdateButtons, which touches each of them.
TDBNavigator::~TDBNavigator() { link_->SetDataSource(nullptr); }

TDataSource* TDBNavigator::DataSource() const { return link_->DataSource(); }

void TDBNavigator::SetDataSource(TDataSource* source)
{
    link_->SetDataSource(source);
    // Called directly as well, so the buttons are right even when the change of source raises no
    // notice.
    UpdateButtons();
}

void TDBNavigator::SetVisibleButtons(std::initializer_list<TNavigateBtn> buttons)
{
    // Everything is hidden first, so the list given is the complete set and an empty list hides
    // all buttons. Visibility is independent of the enabled state, which UpdateButtons keeps.
    for (QAction* a : buttons_)
        a->setVisible(false);
    for (TNavigateBtn b : buttons)
        buttons_[b]->setVisible(true);
}

// Runs one command on the linked data set and does nothing when that set is missing or closed. A
// failure is reported in a message box instead of leaving the Qt slot, and the buttons are
// refreshed after success and failure alike.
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
    // Inserting counts as editing: a new record can be posted or cancelled just like a changed
    // one.
    const bool editing = active && (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert);
    const int recNo = active ? ds->RecNo() : -1;
    // Bof alone is not enough, since the cursor can stand on record 1 without the flag being set.
    // Either sign turns the backward buttons off.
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
    // Refresh is held back during an edit, so the user has to post or cancel first.
    buttons_[nbRefresh]->setEnabled(active && !editing);
}

// --- what both viewers share -------------------------------------------------------------------

TFieldViewForm::TFieldViewForm(bool storeToolBar)
    : QWidget(nullptr, Qt::Tool), layout_(new QVBoxLayout(this)), toolBar_(new QToolBar(this)),
      navigator_(new TDBNavigator(this)), status_(new QLabel(this)), toolBarToggle_(new QAction(SToolBarItem, this)),
      statusBarToggle_(new QAction(SStatusBarItem, this))
{
    // Closing destroys the window instead of hiding it, which is what resets the viewer pointers
    // at file level.
    setAttribute(Qt::WA_DeleteOnClose);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    auto* panel = new QHBoxLayout;
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addWidget(toolBar_);
    panel->addWidget(navigator_);
    panel->addStretch(1);
    // Both bars sit in one widget, so a single toggle shows or hides them together.
    auto* panelWidget = new QWidget(this);
    panelWidget->setLayout(panel);
    toolBar_->setMovable(false);
    layout_->addWidget(panelWidget);
    // The status label is not laid out here. Each derived constructor adds it after its own
    // content, which puts it at the bottom.
    status_->setFrameShape(QFrame::Panel);
    status_->setFrameShadow(QFrame::Sunken);
    // Checked before the signals are connected, so these calls do not run the handlers below.
    for (QAction* toggle : {toolBarToggle_, statusBarToggle_}) {
        toggle->setCheckable(true);
        toggle->setChecked(true);
    }
    connect(toolBarToggle_, &QAction::toggled, this, [panelWidget](bool on) { panelWidget->setVisible(on); });
    connect(statusBarToggle_, &QAction::toggled, status_, &QWidget::setVisible);
    // Whether Paste is possible depends on the clipboard, which other programs can change at any
    // time.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { UpdateCommands(); });
    storage_ = new TStorage(this);
    // The handlers are set before Loaded is called, so they are in place if it starts a restore.
    // The tool bar state is stored only when the derived viewer asks for it: the picture viewer
    // does, the memo viewer does not. A missing key reads as 1, which means visible.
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
        // A destructor cannot report: the bars go whatever saving their state raises.
    }
    // The storage is a child object and is destroyed by the base class after this body. The
    // toggles were created before it and go first, so a handler left in place could read a deleted
    // action.
    storage_->OnSave = nullptr;
    storage_->OnRestore = nullptr;
}

// The toggle holds the state, and the widget follows it through the toggled signal. Asking the
// widget itself would give false whenever the whole window is hidden.
bool TFieldViewForm::ToolBarVisible() const { return toolBarToggle_->isChecked(); }
void TFieldViewForm::SetToolBarVisible(bool value) { toolBarToggle_->setChecked(value); }
bool TFieldViewForm::StatusBarVisible() const { return statusBarToggle_->isChecked(); }
void TFieldViewForm::SetStatusBarVisible(bool value) { statusBarToggle_->setChecked(value); }

// Delete is in neither list, so after this call the viewer's navigator offers no way to remove a
// record. Without navigation the user stays on the record the viewer was opened for.
void TFieldViewForm::ShowNavigation(bool all)
{
    if (all)
        navigator_->SetVisibleButtons({nbFirst, nbPrior, nbNext, nbLast, nbPost, nbCancel, nbRefresh});
    else
        navigator_->SetVisibleButtons({nbPost, nbCancel, nbRefresh});
}

// Wraps a command so that its exceptions end here and not in Qt's signal code. The states are
// recalculated after each run, failed ones included, because a command may change the text, the
// selection or the field.
QAction* TFieldViewForm::addCommand(const QString& caption, const QKeySequence& key, std::function<void()> run)
{
    auto* action = new QAction(caption, this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, [this, run = std::move(run)] {
        try {
            run();
        } catch (const EAbort&) {
            // A cancelled command changes nothing and says nothing.
        } catch (const std::exception& e) {
            MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
        }
        UpdateCommands();
    });
    // Adding the action to the window makes its shortcut work even when the action is on no tool
    // bar, as with the scale commands.
    addAction(action);
    // The order of adding is also the order in the context menu and, for the actions copied there,
    // on the tool bar.
    commands_.append(action);
    return action;
}

// Adds Load and Save As around the viewer's own callbacks. A cancelled dialog gives no name and
// the callback is not run; exceptions from the callback are reported by the wrapper in addCommand.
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
    // The menu borrows the actions, which belong to the window, so destroying it on return leaves
    // them intact.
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
        // A closed data set may have released its field objects, so the pointer is dropped.
        // Reopening the data set does not bring it back; SetField has to be called again.
        if (!Active())
            form_->field_ = nullptr;
        if (!form_->writing_) // entering edit mode while the viewer writes
            form_->LoadText();
    }
    void RecordChanged(TField* field) override
    {
        // A null field means the whole record may have changed, and DataSetChanged uses the same
        // path. Changes to other fields are ignored, and so are the viewer's own writes: reloading
        // during typing would reset the cursor and the undo history.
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
    // The signal also fires when LoadText fills the editor; writing_ tells the two cases apart.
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
    // By now the list holds just the commands added above, so all of them get a tool bar button.
    for (QAction* a : commands_)
        toolBar_->addAction(a);
    resize(400, 300);
    // Linked last: the link's first notice loads the text and enables the commands.
    link_->SetDataSource(source_.get());
    navigator_->SetDataSource(source_.get());
    UpdateCommands();
}

// Both links are detached while the editor and the source still exist. The source goes with this
// class's members, but the navigator is a child widget that lives on until the QWidget base is
// destroyed. A notice arriving in between would call into a half destroyed form.
TMemoFieldViewForm::~TMemoFieldViewForm()
{
    navigator_->SetDataSource(nullptr);
    link_->SetDataSource(nullptr);
}

void TMemoFieldViewForm::SetField(TDataSet* dataSet, TField* field)
{
    // The field is set before the data set, so notices raised by the switch already see the new
    // field. The explicit LoadText covers another field of the same data set, where the source may
    // have nothing to report.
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
    // The former value is restored instead of false, so a load that runs inside a write does not
    // end the write's protection. While the flag is set, textEdited ignores the change and nothing
    // is written back to the field.
    const bool saved = writing_;
    writing_ = true;
    if (fieldValid()) {
        try {
            editor_->setReadOnly(!field_->CanModify());
            // setPlainText also clears the undo history, so Undo cannot bring one record's text
            // into another. A null field is shown as empty text.
            editor_->setPlainText(field_->IsNull() ? QString() : QString::fromUtf8(blobOf(*field_)));
        } catch (const std::exception&) {
            // Unreadable: shown empty and read-only, so nothing is written back over the stored memo.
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
    // The count is in UTF-16 units with a line break as one: "ab", a break and "c" give 4, while a
    // character outside the basic plane counts as 2.
    QString s = SMemoStatus.arg(editor_->toPlainText().size());
    bool readOnly = !field_;
    try {
        readOnly = readOnly || !field_->CanModify();
    } catch (const std::exception&) {
        // A field that cannot tell is taken as read-only.
        readOnly = true;
    }
    if (readOnly)
        s += QStringLiteral(" ") + SReadOnlySuffix;
    return s;
}

void TMemoFieldViewForm::UpdateCommands()
{
    const bool valid = fieldValid();
    // The editor's own read-only state is used because LoadText also sets it for a memo it could
    // not read. Load, Paste, Cut and Delete are then off too.
    const bool writable = valid && !editor_->isReadOnly();
    const bool text = valid && !editor_->document()->isEmpty();
    const bool selection = editor_->textCursor().hasSelection();
    Command(mcSaveAs)->setEnabled(text);
    Command(mcPrint)->setEnabled(text);
    Command(mcSelectAll)->setEnabled(text);
    Command(mcDelete)->setEnabled(text && selection && writable);
    Command(mcCut)->setEnabled(text && selection && writable);
    // Copy needs no writable field, so text can be taken from a read-only memo.
    Command(mcCopy)->setEnabled(selection);
    Command(mcPaste)->setEnabled(writable && QGuiApplication::clipboard()->mimeData()
                                 && QGuiApplication::clipboard()->mimeData()->hasText());
    Command(mcLoad)->setEnabled(writable);
    Command(mcUndo)->setEnabled(!editor_->isReadOnly() && editor_->document()->isUndoAvailable());
}

// Runs on every change of the text, so the field follows the typing and no separate save step is
// needed before posting. The guard drops changes made by LoadText and changes raised while a write
// is under way.
void TMemoFieldViewForm::textEdited()
{
    if (writing_ || !field_ || editor_->isReadOnly())
        return;
    writing_ = true;
    try {
        const QString text = editor_->toPlainText();
        TDataSet* ds = source_->DataSet();
        // Entering edit mode raises notices that come back through the link. writing_ is already
        // set, so they do not reload the old value over what was just typed.
        enterEdit(*ds);
        // Emptied text is stored through Clear and not as an empty string. Binary fields get UTF-8
        // bytes, the form that LoadText decodes again.
        if (text.isEmpty())
            field_->Clear();
        else if (field_->DataType() == ftBlob || field_->DataType() == ftTypedBinary)
            field_->SetValue(text.toUtf8());
        else
            field_->SetAsString(text);
    } catch (const std::exception& e) {
        MessageDlg(QString::fromUtf8(e.what()), mtError, TMsgDlgButtons{mbOK});
    }
    // Plain false is right here, since the guard at the top lets the method through only when the
    // flag was false.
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
    // The decoder returns a lazy result, and the conversion to QString is what does the decoding.
    // With auto in its place, hasError would be asked before any byte was read. The bytes CF F0,
    // for example, are not valid UTF-8, so a file holding them is decoded again as a whole by
    // FromAnsi.
    QString text = utf8(bytes);
    if (utf8.hasError())
        text = FromAnsi(bytes);  // written on Windows
    editor_->setPlainText(text); // written through as an edit
}

// Writes the editor's text as UTF-8, whatever encoding a file loaded earlier had.
void TMemoFieldViewForm::SaveToFile(const QString& fileName) const
{
    writeWholeFile(fileName, editor_->toPlainText().toUtf8());
}

// Returns true only when the document was finished. An empty field or a cancelled dialog gives
// false before the print job is begun.
bool TMemoFieldViewForm::Print(IPrinterDevice& printer)
{
    if (!field_ || field_->IsNull() || editor_->toPlainText().isEmpty()) {
        MessageDlg(SEmptyField, mtWarning, TMsgDlgButtons{mbOK});
        return false;
    }
    if (!ExecutePrintDialog(printer))
        return false;
    printer.BeginDoc(windowTitle());
    // A failed printout is dropped, not half sent.
    const auto abortOnFailure = OnScopeFailure([&printer] { printer.Abort(); });
    QPainter* p = printer.Canvas().Painter();
    // The text is laid out at the page's size and drawn a page at a time.
    const double scale = (printer.PixelsPerInchX() > 0 ? printer.PixelsPerInchX() : 96) / 96.0;
    QTextDocument doc;
    doc.setDocumentMargin(0);
    QFont font = editor_->font();
    // QFontInfo supplies the real pixel size; a font set in points reports -1 from pixelSize.
    font.setPixelSize(std::max(1, int(std::lround(QFontInfo(editor_->font()).pixelSize() * scale))));
    doc.setDefaultFont(font);
    // Makes the layout measure text with the printer's metrics, so the line and page breaks fit
    // the paper.
    doc.documentLayout()->setPaintDevice(p->device());
    doc.setPlainText(editor_->toPlainText());
    const QSizeF page(printer.PageWidth(), printer.PageHeight());
    doc.setPageSize(page);
    const int pages = std::max(1, doc.pageCount());
    for (int i = 0; i < pages; ++i) {
        // BeginDoc has opened the first page, so a new one is needed only between pages and no
        // blank page follows the last.
        if (i > 0)
            printer.NewPage();
        p->save();
        // The document is one tall strip that is moved up by a page at a time. With a page height
        // of 6000, page index 2 is shifted by -12000, so the strip from 12000 to 18000 lands on 0
        // to 6000. Save and restore keep the shifts from adding up.
        p->translate(0, -i * page.height());
        doc.drawContents(p, QRectF(QPointF(0, i * page.height()), page));
        p->restore();
    }
    printer.EndDoc();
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
        // Unlike the memo viewer, this one reloads after its own writes too. LoadFromFile and
        // StorePicture do not touch the shown picture and depend on these notices to renew it.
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
    // The label stretches the pixmap to its own size, so changing the scale means resizing the
    // label to ImageSize.
    image_->setScaledContents(true);
    auto* scroll = new QScrollArea(this);
    // The scroll area takes ownership of the label, which is why it was created without a parent.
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
    // Done before the scale commands are added, so those get no buttons of their own and are
    // reached on the tool bar through the menu.
    for (QAction* a : commands_)
        toolBar_->addAction(a);
    static const std::array<QString, 5> scaleCaptions{QStringLiteral("4:1"), QStringLiteral("2:1"),
                                                      QStringLiteral("1:1"), QStringLiteral("1:2"),
                                                      QStringLiteral("1:4")};
    auto* scaleMenu = new QMenu(SScaleMenu, this);
    // The digit keys follow the scale numbers: key 1 gives 4:1, key 3 gives 1:1 and key 5 gives
    // 1:4.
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
    // Must come after the loop, because SetScale goes through all five scale actions.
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

// A field that throws when asked counts as having no data, so the commands and LoadPicture can
// call this without a handler of their own.
bool TImageFieldViewForm::hasData() const
{
    const TDataSet* ds = source_->DataSet();
    try {
        return ds && ds->Active() && pictureViewable(field_) && !field_->IsNull();
    } catch (const std::exception&) {
        // Nothing readable, nothing to show.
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
    // The file is read and converted before the record enters edit mode, so a file that fails
    // leaves the data set's state as it was.
    const QByteArray blob = PictureFileToBlob(readWholeFile(fileName));
    enterEdit(*source_->DataSet());
    field_->SetValue(blob);
}

void TImageFieldViewForm::SaveToFile(const QString& fileName) const
{
    if (!hasData())
        return;
    // Built from the stored blob and not from the decoded picture on screen.
    writeWholeFile(fileName, PictureFileFromBlob(blobOf(*field_)));
}

void TImageFieldViewForm::CopyToClipboard()
{
    if (!picture_.isNull())
        QGuiApplication::clipboard()->setImage(picture_);
}

void TImageFieldViewForm::CutToClipboard()
{
    // Both conditions are tested before the copy, so a read-only field leaves the clipboard
    // unchanged as well.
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
    // The tool bar and the navigator lie side by side, so the taller of the two counts and not
    // their sum.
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
    // Values outside the range are moved to the nearest end: 0 becomes 1 and 9 becomes 5.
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
    // Integer division drops the remainder: 5x3 becomes 2x1 here and 1x0 at 1:4. Without a picture
    // the size is 0x0 at every scale.
    case 4: return QSize(s.width() / 2, s.height() / 2);
    case 5: return QSize(s.width() / 4, s.height() / 4);
    default: return s;
    }
}

void TImageFieldViewForm::LoadPicture()
{
    // Cleared first, so a field without data leaves no picture from the previous record. The
    // label, its size and the status text are then derived from picture_, which therefore has to
    // be settled before them.
    picture_ = QImage();
    try {
        if (hasData())
            picture_ = PictureFromBlob(blobOf(*field_));
    } catch (const std::exception&) {
        // A blob that holds no readable picture shows none.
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
    // The size is the picture's own in pixels, whatever scale is chosen.
    QString s = picture_.isNull() ? SNoPicture : SPictureStatus.arg(picture_.width()).arg(picture_.height());
    if (field_ && field_->ReadOnly)
        s += QStringLiteral(" ") + SReadOnlySuffix;
    return s;
}

// Writes the image to the field, where a null image means clearing it; Cut and Delete use this.
// The record is left in edit mode for the user to post or cancel.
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
    // A failed printout is dropped, not half sent.
    const auto abortOnFailure = OnScopeFailure([&printer] { printer.Abort(); });
    // Drawn from the top left corner in the picture's own size; the scale chosen on screen is not
    // applied.
    printer.Canvas().Painter()->drawImage(QPoint(0, 0), picture_);
    printer.EndDoc();
    return true;
}

// Shows the field in the one shared memo window, created on first use or after it was closed. A
// field that is no memo gives null; an open window is then emptied and disabled but stays on
// screen until a suitable field enables it again.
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

// Gives null while no viewer is open; asking does not create one.
TMemoFieldViewForm* MemoFieldViewForm() { return memoViewer; }
TImageFieldViewForm* ImageFieldViewForm() { return imageViewer; }
