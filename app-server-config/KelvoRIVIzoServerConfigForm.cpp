// The main form: reading both lists at creation, the commands of the two pages, and the save
// that writes both lists back into the registry key of the server's settings.
#include "KelvoRIVIzoServerConfigForm.h"

#include "AnsiCodePage.h"
#include "Application.h"
#include "CmplxEdt.h"
#include "Dialogs.h"
#include "EditItemForm.h"
#include "EditUserForm.h"
#include "GenUtils.h"
#include "Guid.h"
#include "FrmtText.h"
#include "KelvoResRegs.h"
#include "Registry.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QStyle>
#include <QHeaderView>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QShortcut>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

const QString kCaption = QStringLiteral("Настройка сервера приложений KelvoGIS");
const QString kPageProjects = QStringLiteral("Проекты");
const QString kPageUsers = QStringLiteral("Пользователи");
const QString kColumnProjectName = QStringLiteral("Имя файла проекта");
const QString kColumnPath = QStringLiteral("Путь к файлу");
const QString kColumnGuid = QStringLiteral("GUID");
const QString kColumnLogin = QStringLiteral("Имя учётной записи");
const QString kCreateRecord = QStringLiteral("Создать новую запись в реестре");
const QString kEditRecord = QStringLiteral("Редактировать запись в реестре");
const QString kDeleteRecord = QStringLiteral("Удалить запись из реестра");
const QString kRegister = QStringLiteral("Регистрация");
const QString kUnregister = QStringLiteral("Отмена регистрации");
const QString kOK = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Отмена");
const QString kApply = QStringLiteral("Применить");
const QString kAdminRequired = QStringLiteral("Для внесения изменений в реестр нужно обладать правами администратора!");
const QString kReadOnlyMode = QStringLiteral("Конфигуратор работает в режиме только для чтения.");
const QString kNoRegistryAccess = QStringLiteral("Не удалось получить доступ к реестру!");
const QString kSaveQuestion = QStringLiteral("Сохранить изменения в реестре?");
const QString kSaved = QStringLiteral("Изменения успешно внесены в реестр!");
const QString kNotSaved = QStringLiteral("Не удалось внести изменения в реестр!");
const QString kBadCount = QStringLiteral("Неверное число записей в значении '%1' реестра: %2");
const QString kOpenFailed = QStringLiteral("Не удалось открыть реестр для записи: %1");
const QString kNoMoreUserIDs =
    QStringLiteral("Невозможно создать пользователя: выдан наибольший возможный номер пользователя (%1)");
const QString kPartialSave =
    QStringLiteral("При чтении настроек из реестра произошла ошибка, и списки показывают не все записи.\n"
                   "Если сохранить их сейчас, непрочитанные записи проектов и пользователей будут потеряны.\n"
                   "Сохранить?");
const QString kChangedByOther = QStringLiteral(
    "Настройки сервера в реестре изменены другим процессом (например, второй копией конфигуратора) после "
    "того, как они были прочитаны. Изменения не сохранены, чтобы не потерять чужие записи и не выдать "
    "один номер пользователя дважды: закройте конфигуратор без сохранения и откройте его снова");

const QString kProjectCount = QStringLiteral("ProjectCount");
const QString kProjectName = QStringLiteral("ProjectName_%1");
const QString kProjectFileName = QStringLiteral("ProjectFileName_%1");
const QString kProjectGUID = QStringLiteral("ProjectGUID_%1");
const QString kUserCount = QStringLiteral("Count");
const QString kMaxUserID = QStringLiteral("MaxUserID");
const QString kUserID = QStringLiteral("ID_%1");
const QString kUserLogin = QStringLiteral("Login_%1");
const QString kUserPassword = QStringLiteral("Password_%1");

// The most records a list may count: a larger count cannot come from a save and would only fill
// the list with empty rows.
constexpr int kMaxRecordCount = 100000;

constexpr int kClientWidth = 633;
constexpr int kClientHeight = 340;
constexpr int kFontPixels = 11;

constexpr int kImageCreate = 23;
constexpr int kImageEdit = 356;
constexpr int kImageDelete = 17;
constexpr int kImageRegister = 1105;
constexpr int kImageUnregister = 1106;

QStyle::StandardPixmap StandInIcon(int imageIndex)
{
    switch (imageIndex) {
    case kImageCreate: return QStyle::SP_FileIcon;
    case kImageEdit: return QStyle::SP_FileDialogDetailedView;
    case kImageDelete: return QStyle::SP_DialogDiscardButton;
    case kImageRegister: return QStyle::SP_DialogApplyButton;
    default: return QStyle::SP_DialogCancelButton;
    }
}

// A stand-in picture of the platform's style, with a disabled form that is plainly grey and faint
// (the style's own disabled form of some pictures barely differs).
QIcon StandInPicture(QStyle* style, int imageIndex)
{
    const QIcon standard = style->standardIcon(StandInIcon(imageIndex));
    QIcon icon;
    for (const int side : {16, 24, 32}) {
        const QPixmap normal = standard.pixmap(side, side);
        QImage disabled = normal.toImage().convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < disabled.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(disabled.scanLine(y));
            for (int x = 0; x < disabled.width(); ++x) {
                const int grey = 128 + qGray(line[x]) / 2;
                line[x] = qRgba(grey, grey, grey, qAlpha(line[x]) * 2 / 5);
            }
        }
        icon.addPixmap(normal, QIcon::Normal);
        icon.addPixmap(QPixmap::fromImage(disabled), QIcon::Disabled);
    }
    return icon;
}

QString AdministratorMessage() { return kAdminRequired + QLatin1Char('\n') + kReadOnlyMode; }

// An integer stored as decimal text; the default when missing, empty or not a decimal number.
int ReadIntegerText(const TRegistryKeyImage& key, const QString& name, int defaultValue)
{
    const QByteArray text = key.ReadString(name).toLatin1();
    int value = 0;
    const char* end = text.constData() + text.size();
    const auto [ptr, ec] = std::from_chars(text.constData(), end, value, 10);
    if (text.isEmpty() || ec != std::errc() || ptr != end)
        return defaultValue;
    return value;
}

// A stored count of records. Records whose values are missing read as empty ones; only a count
// that cannot be real is refused.
int ReadRecordCount(const TRegistryKeyImage& key, const QString& name)
{
    const int count = ReadIntegerText(key, name, 0);
    if (count < 0 || count > kMaxRecordCount)
        throw ERegProjectException(kBadCount.arg(name).arg(count));
    return count;
}

// The stored state of the server's settings (digests of the key's and of the users' values),
// to tell at a save whether anyone changed them since they were read.
QByteArray StoredState(const TRegistryKeyImage& key, const TRegistryKeyImage& users)
{
    return key.Digest() + '|' + users.Digest() + '|';
}

// The same, read from the hive.
QByteArray StoredState(TRegistry& reg, bool writable)
{
    QByteArray state;
    for (const QString& path :
         {QStringLiteral("\\") + ServerConfigRegistry::KeyPath,
          QStringLiteral("\\") + ServerConfigRegistry::KeyPath + QLatin1Char('\\') + ServerConfigRegistry::UsersKey}) {
        if (writable ? reg.OpenKey(path, false) : reg.OpenKeyReadOnly(path))
            state += reg.ValuesDigest();
        else if (reg.LastFault() != TRegistryFault::NotFound)
            throw ERegistryException(reg.LastError());
        state += '|';
    }
    return state;
}

// A record's value name: the pattern ("ProjectName_%1") with the record's number for "%1", as
// arg() gives it, without arg()'s parse of the pattern for each of the names a store of many
// records reads and writes.
QString RecordValueName(const QString& pattern, qsizetype index)
{
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    const QStringView prefix = QStringView(pattern).chopped(2);
    QString name(prefix.size() + (end - digits), Qt::Uninitialized);
    QChar* out = std::copy(prefix.begin(), prefix.end(), name.data());
    for (const char* digit = digits; digit != end; ++digit)
        *out++ = QLatin1Char(*digit);
    return name;
}

// True when digits (a value name's end) are a record number at count or beyond.
bool IsRecordIndexBeyond(QByteArrayView digits, int count)
{
    int index = 0;
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, index, 10);
    return !digits.isEmpty() && ec == std::errc() && ptr == end && index >= count;
}

// True for a user's value ("ID_n", "Login_n", "Password_n") of a record at count or beyond.
bool IsUserValueBeyond(const QString& name, int count)
{
    for (const QString& pattern : {kUserID, kUserLogin, kUserPassword}) {
        const QStringView prefix = QStringView(pattern).first(pattern.size() - 2); // without "%1"
        if (name.startsWith(prefix, Qt::CaseInsensitive)
            && IsRecordIndexBeyond(QStringView(name).sliced(prefix.size()).toLatin1(), count))
            return true;
    }
    return false;
}

// The selected row, whether or not it is also the current one; -1 when none is selected.
int SelectedRow(const QTreeWidget* view)
{
    const QList<QTreeWidgetItem*> selected = view->selectedItems();
    return selected.isEmpty() ? -1 : view->indexOfTopLevelItem(selected.constFirst());
}

// One update of a list view: no repaint until the batch is done.
class ListUpdate {
public:
    explicit ListUpdate(QTreeWidget* view) : view_(view) { view_->setUpdatesEnabled(false); }
    ~ListUpdate() { view_->setUpdatesEnabled(true); }

private:
    QTreeWidget* view_;
};

// Rows read from the hive go into their view in one insertion when the reading ends, however it
// ends: a read that fails half-way still shows the rows read before the failure.
class PendingRows {
public:
    explicit PendingRows(QTreeWidget* view) : view_(view) {}
    ~PendingRows()
    {
        if (rows_.isEmpty())
            return;
        ListUpdate update(view_);
        view_->addTopLevelItems(rows_);
    }
    PendingRows(const PendingRows&) = delete;
    PendingRows& operator=(const PendingRows&) = delete;
    void Add(QTreeWidgetItem* row) { rows_.append(row); }

private:
    QTreeWidget* view_;
    QList<QTreeWidgetItem*> rows_;
};

QTreeWidgetItem* ProjectRow(const TRegProject& project)
{
    auto* item = new QTreeWidgetItem(QStringList{project.Name, project.FileName, project.GUID});
    item->setData(0, Qt::UserRole, project.Index);
    return item;
}

QTreeWidgetItem* UserRow(const TRegUser& user)
{
    auto* item = new QTreeWidgetItem(QStringList{user.Login});
    item->setData(0, Qt::UserRole, user.ID);
    return item;
}

QTreeWidget* MakeReportView(QWidget* parent, const char* name, const QStringList& columns, const QList<int>& widths)
{
    auto* view = new QTreeWidget(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setRootIsDecorated(false);
    view->setUniformRowHeights(true);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setAllColumnsShowFocus(true);
    view->setHeaderLabels(columns);
    view->header()->setMinimumSectionSize(0);
    view->header()->setStretchLastSection(false);
    for (int i = 0; i < widths.size(); ++i)
        view->setColumnWidth(i, widths[i]);
    return view;
}

} // namespace

QFont ServerConfigFont()
{
    QFont f(QStringLiteral("Tahoma"));
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
                   QStringLiteral("Arial")});
    f.setPixelSize(kFontPixels);
    return f;
}

void SetWholeText(TTextEdit* edit, const QString& text)
{
    if (text.size() > edit->MaxLength())
        edit->SetMaxLength(static_cast<int>(text.size()));
    edit->SetText(text);
}

void LayOutEditDialog(QDialog* dialog, const std::vector<TEditDialogRow>& rows, const TEditDialogDesign& design,
                      QPushButton* leftButton, const std::vector<QPushButton*>& rightButtons)
{
    constexpr int kMargin = 8, kLabelGap = 6, kRowGap = 9, kButtonGap = 6, kBottomMargin = 10, kButtonsBelow = 13;
    const QFontMetrics metrics(dialog->font());
    int labelWidth = 0;
    int editHeight = 21;
    for (const TEditDialogRow& row : rows) {
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(row.label->Caption()) + 2);
        editHeight = std::max(editHeight, row.edit->sizeHint().height());
    }
    const int labelHeight = metrics.height() + 2;
    const int editX = std::max(design.editX, kMargin + labelWidth + kLabelGap);
    int y = design.firstRowY;
    for (const TEditDialogRow& row : rows) {
        row.edit->setGeometry(editX, y, design.editWidth, editHeight);
        row.label->SetAutoSize(false);
        row.label->setGeometry(kMargin, y + (editHeight - labelHeight) / 2, labelWidth, labelHeight);
        y += editHeight + kRowGap;
    }
    std::vector<QPushButton*> buttons = rightButtons;
    if (leftButton)
        buttons.push_back(leftButton);
    int buttonHeight = 25;
    for (QPushButton* b : buttons)
        buttonHeight = std::max(buttonHeight, b->sizeHint().height());
    const int buttonY = std::max(design.buttonY, y - kRowGap + kButtonsBelow);
    const int width = std::max(design.client.width(), editX + design.editWidth + kMargin);
    const int height = std::max(design.client.height(), buttonY + buttonHeight + kBottomMargin);
    const auto buttonWidth = [](QPushButton* b) { return std::max(75, b->sizeHint().width()); };
    int x = width - kMargin;
    for (auto it = rightButtons.rbegin(); it != rightButtons.rend(); ++it) {
        x -= buttonWidth(*it);
        (*it)->setGeometry(x, buttonY, buttonWidth(*it), buttonHeight);
        x -= kButtonGap;
    }
    if (leftButton)
        leftButton->setGeometry(kMargin, buttonY, buttonWidth(leftButton), buttonHeight);
    dialog->setFixedSize(width, height);
}

QString ProjectNameFromFileName(const QString& fileName)
{
    const qsizetype upr = fileName.indexOf(QLatin1String(".Upr"), 0, Qt::CaseSensitive);
    if (upr < 0)
        return fileName.left(std::max<qsizetype>(fileName.size() - 4, 0));
    const QString before = fileName.left(upr);
    const qsizetype start = std::max(before.lastIndexOf(u'\\'), before.lastIndexOf(u'/')) + 1;
    return fileName.mid(start, std::max<qsizetype>(fileName.size() - 4 - start, 0));
}

QString PasswordToRegistry(const QString& password)
{
    if (password.isEmpty())
        return {};
    return FromAnsi(ScramblePassword(ToAnsi(password)));
}

QString PasswordFromRegistry(const QString& stored)
{
    if (stored.isEmpty())
        return {};
    return FromAnsi(UnscramblePassword(ToAnsi(stored)));
}

// ---------------------------------------------------------------------------------------------

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    BuildControls();
    // As the platform does for a form whose creation fails: show the error, open the form.
    Application::GuardedCall([this] { FormCreate(); });
}

TForm1::~TForm1() { FormDestroy(); }

QToolButton* TForm1::AddToolButton(QWidget* bar, const QString& name, const QString& caption, int imageIndex)
{
    auto* b = new QToolButton(bar);
    b->setObjectName(name);
    b->setText(caption);
    b->setToolTip(caption);
    b->setToolButtonStyle(Qt::ToolButtonIconOnly);
    b->setAutoRaise(true);
    QPixmap image = KelvoImageList1->Image(imageIndex);
    // Without the image library the button shows a stand-in picture of the platform's style
    // rather than its long caption, which would not fit the tool bar; the hint stays.
    b->setIcon(!image.isNull() ? QIcon(image) : StandInPicture(style(), imageIndex));
    b->setProperty("ImageIndex", imageIndex);
    b->setMinimumSize(23, 22);
    // A tool button never takes the focus from the lists: Enter there must not reach a button.
    b->setFocusPolicy(Qt::NoFocus);
    static_cast<QToolBar*>(bar)->addWidget(b);
    return b;
}

void TForm1::BuildControls()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(kCaption);
    setFont(ServerConfigFont());
    resize(kClientWidth, kClientHeight);
    KelvoImageList1 = new TKelvoImageList(this);
    KelvoImageList1->setObjectName(QStringLiteral("KelvoImageList1"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    PageControl1 = new QTabWidget(this);
    PageControl1->setObjectName(QStringLiteral("PageControl1"));
    layout->addWidget(PageControl1, 1);

    auto* tsProjects = new QWidget;
    tsProjects->setObjectName(QStringLiteral("tsProjects"));
    auto* projectsLayout = new QVBoxLayout(tsProjects);
    projectsLayout->setContentsMargins(0, 0, 0, 0);
    projectsLayout->setSpacing(0);
    auto* toolBar1 = new QToolBar(tsProjects);
    toolBar1->setObjectName(QStringLiteral("ToolBar1"));
    tbCreate = AddToolButton(toolBar1, QStringLiteral("tbCreate"), kCreateRecord, kImageCreate);
    tbEdit = AddToolButton(toolBar1, QStringLiteral("tbEdit"), kEditRecord, kImageEdit);
    tbDelete = AddToolButton(toolBar1, QStringLiteral("tbDelete"), kDeleteRecord, kImageDelete);
    toolBar1->addSeparator();
    tbRegisterDll = AddToolButton(toolBar1, QStringLiteral("tbRegisterDll"), kRegister, kImageRegister);
    tbUnregisterDll = AddToolButton(toolBar1, QStringLiteral("tbUnregisterDll"), kUnregister, kImageUnregister);
    projectsLayout->addWidget(toolBar1);
    lvProjectSettings =
        MakeReportView(tsProjects, "lvProjectSettings", {kColumnProjectName, kColumnPath, kColumnGuid}, {200, 300, 0});
    projectsLayout->addWidget(lvProjectSettings, 1);
    PageControl1->addTab(tsProjects, kPageProjects);

    auto* tsUsers = new QWidget;
    tsUsers->setObjectName(QStringLiteral("tsUsers"));
    auto* usersLayout = new QVBoxLayout(tsUsers);
    usersLayout->setContentsMargins(0, 0, 0, 0);
    usersLayout->setSpacing(0);
    auto* toolBar2 = new QToolBar(tsUsers);
    toolBar2->setObjectName(QStringLiteral("ToolBar2"));
    tbCreateUser = AddToolButton(toolBar2, QStringLiteral("tbCreateUser"), kCreateRecord, kImageCreate);
    tbEditUser = AddToolButton(toolBar2, QStringLiteral("tbEditUser"), kEditRecord, kImageEdit);
    tbDeleteUser = AddToolButton(toolBar2, QStringLiteral("tbDeleteUser"), kDeleteRecord, kImageDelete);
    usersLayout->addWidget(toolBar2);
    lvUsers = MakeReportView(tsUsers, "lvUsers", {kColumnLogin}, {200});
    usersLayout->addWidget(lvUsers, 1);
    PageControl1->addTab(tsUsers, kPageUsers);
    PageControl1->setCurrentWidget(tsUsers);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    auto* buttons = new QHBoxLayout(panel);
    buttons->setContentsMargins(8, 6, 8, 6);
    buttons->addStretch(1);
    btnOK = new QPushButton(kOK, panel);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setDefault(true);
    btnCancel = new QPushButton(kCancel, panel);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setProperty("Cancel", true);
    bApply = new QPushButton(kApply, panel);
    bApply->setObjectName(QStringLiteral("bApply"));
    for (QPushButton* b : {btnOK, btnCancel, bApply}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addWidget(panel);

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, btnCancel, &QPushButton::click);
    // Enter presses the focused push button, else the default one ("OK").
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), this);
        connect(enter, &QShortcut::activated, this, [this] {
            auto* focused = qobject_cast<QPushButton*>(focusWidget());
            (focused && focused->isEnabled() ? focused : btnOK)->click();
        });
    }

    const auto wire = [](QAbstractButton* b, auto handler) {
        QObject::connect(b, &QAbstractButton::clicked, b, [handler] { Application::GuardedCall(handler); });
    };
    wire(bApply, [this] { bApplyClick(); });
    wire(btnOK, [this] { btnOKClick(); });
    wire(btnCancel, [this] { btnCancelClick(); });
    wire(tbCreate, [this] { tbCreateClick(); });
    wire(tbEdit, [this] { tbEditClick(); });
    wire(tbDelete, [this] { tbDeleteClick(); });
    wire(tbCreateUser, [this] { tbCreateUserClick(); });
    wire(tbEditUser, [this] { tbEditUserClick(); });
    wire(tbDeleteUser, [this] { tbDeleteUserClick(); });
    wire(tbRegisterDll, [this] { tbRegisterDllClick(); });
}

void TForm1::FormCreate()
{
    projectList_.clear();
    userList_.clear();
    modified_ = false;
    readIncomplete_ = false;
    stored_.reset();
    registry_ = std::make_unique<TRegistry>(HKEY_LOCAL_MACHINE);
    TRegistry& reg = *registry_;
    const bool writable = reg.OpenKey(ServerConfigRegistry::KeyPath, true);
    if (!writable) {
        switch (reg.LastFault()) {
        case TRegistryFault::AccessDenied:
            readOnlyMode_ = true;
            MessageDlg(AdministratorMessage(), mtError, {mbOK});
            break;
        case TRegistryFault::ReadOnlyMedium:
        case TRegistryFault::Corrupt:
        case TRegistryFault::NotAFile:
        case TRegistryFault::NeedsRecovery:
            // Nothing can be written to such a hive until someone repairs it.
            readOnlyMode_ = true;
            MessageDlg(reg.LastError() + QLatin1Char('\n') + kReadOnlyMode, mtError, {mbOK});
            break;
        default:
            // A lock held by another process or a full disk may pass: the commands stay enabled,
            // and a save tells its own outcome.
            MessageDlg(kOpenFailed.arg(reg.LastError()), mtError, {mbOK});
            break;
        }
    }
    for (QAbstractButton* b :
         std::initializer_list<QAbstractButton*>{tbCreate, tbEdit, tbDelete, tbCreateUser, tbEditUser, tbDeleteUser,
                                                 btnOK, bApply, tbRegisterDll, tbUnregisterDll})
        b->setEnabled(!readOnlyMode_);
    if (!writable && !reg.OpenKeyReadOnly(ServerConfigRegistry::KeyPath)) {
        // A key that could not be created yet (a full disk) holds nothing to lose.
        if (!readOnlyMode_ && reg.LastFault() == TRegistryFault::NotFound)
            return;
        readIncomplete_ = true;
        // A plain refusal is the general message; any other cause (a hive that needs recovery, a
        // damaged one) is told as it is.
        const bool refused =
            reg.LastFault() == TRegistryFault::AccessDenied || reg.LastFault() == TRegistryFault::NotFound;
        throw ERegProjectException(refused ? kNoRegistryAccess : reg.LastError());
    }
    // The whole key is read in one read transaction: one consistent state, one lock, and each
    // key in one pass that also keeps it whole for the change check of the saves.
    TRegistryReadBatch batch(reg);
    TStoredState state;
    {
        auto incomplete = qScopeGuard([this] { readIncomplete_ = true; });
        state.key = reg.ReadKeyImage();
        ReadProjects(state.key);
        incomplete.dismiss();
    }
    ReadUsers(reg, state.users);
    if (!readIncomplete_) {
        try {
            state.mark = reg.ChangeMark();
            stored_ = std::move(state);
        } catch (const Exception&) {
            // A state that cannot be read counts as an incomplete read: saving asks first.
            readIncomplete_ = true;
        }
    }
}

void TForm1::ReadProjects(const TRegistryKeyImage& key)
{
    lvProjectSettings->clear();
    int count = 0;
    try {
        count = ReadRecordCount(key, kProjectCount);
    } catch (const ERegProjectException& e) {
        // A refused count ends the projects, not the reading: the users are read still.
        readIncomplete_ = true;
        MessageDlg(e.Message(), mtError, {mbOK});
        return;
    }
    PendingRows rows(lvProjectSettings);
    for (int i = 0; i < count; ++i) {
        auto project = std::make_unique<TRegProject>();
        project->Name = key.ReadString(RecordValueName(kProjectName, i));
        project->FileName = key.ReadString(RecordValueName(kProjectFileName, i));
        project->GUID = key.ReadString(RecordValueName(kProjectGUID, i));
        project->Index = i;
        rows.Add(ProjectRow(*project));
        projectList_.push_back(std::move(project));
    }
}

void TForm1::ReadUsers(TRegistry& reg, TRegistryKeyImage& users)
{
    lvUsers->clear();
    try {
        // Reading writes nothing: the key is opened for reading whatever the hive allows.
        if (!reg.OpenKeyReadOnly(ServerConfigRegistry::UsersKey)) {
            if (reg.LastFault() == TRegistryFault::NotFound)
                return; // no users yet
            throw ERegistryException(reg.LastError());
        }
        users = reg.ReadKeyImage();
        const int storedMax = ReadIntegerText(users, kMaxUserID, -1);
        const int count = ReadRecordCount(users, kUserCount);
        // The stored maximum counts also when every user has been deleted, so that the IDs of
        // deleted users are not handed out again.
        maxUserID_ = std::max(maxUserID_, storedMax);
        int runningMax = -1;
        PendingRows rows(lvUsers);
        for (int j = 0; j < count; ++j) {
            auto user = std::make_unique<TRegUser>();
            user->ID = ReadIntegerText(users, RecordValueName(kUserID, j), 0);
            user->Login = users.ReadString(RecordValueName(kUserLogin, j));
            user->Password = PasswordFromRegistry(users.ReadString(RecordValueName(kUserPassword, j)));
            runningMax = std::max(runningMax, user->ID);
            maxUserID_ = std::max(runningMax, storedMax);
            rows.Add(UserRow(*user));
            userList_.push_back(std::move(user));
        }
    } catch (const Exception& e) {
        readIncomplete_ = true;
        MessageDlg(e.Message(), mtError, {mbOK});
    }
}

void TForm1::FormDestroy()
{
    projectList_.clear();
    userList_.clear();
}

void TForm1::AddProjectItem(const TRegProject& project, bool markModified)
{
    {
        ListUpdate update(lvProjectSettings);
        lvProjectSettings->addTopLevelItem(ProjectRow(project));
    }
    projectList_.push_back(std::make_unique<TRegProject>(project));
    if (markModified)
        modified_ = true;
}

void TForm1::AddUserItem(const TRegUser& user, bool markModified)
{
    {
        ListUpdate update(lvUsers);
        lvUsers->addTopLevelItem(UserRow(user));
    }
    userList_.push_back(std::make_unique<TRegUser>(user));
    if (markModified)
        modified_ = true;
}

bool TForm1::SaveToRegistry()
{
    if (readOnlyMode_) {
        MessageDlg(AdministratorMessage(), mtError, {mbOK});
        return false;
    }
    if (!registry_)
        registry_ = std::make_unique<TRegistry>(HKEY_LOCAL_MACHINE);
    TRegistry& reg = *registry_;
    reg.CloseKey(); // the path below is from the root
    if (!reg.OpenKey(ServerConfigRegistry::KeyPath, true)) {
        // The administrator message only where rights are the reason.
        MessageDlg(reg.LastFault() == TRegistryFault::AccessDenied ? AdministratorMessage() : reg.LastError(), mtError,
                   {mbOK});
        return false;
    }
    // One transaction for the check and the whole save: no other process writes in between,
    // and a failure anywhere rolls back every value of the save.
    TRegistryWriteBatch batch(reg, TRegistryWriteBatch::TKind::AllOrNothing);
    // An unmoved mark means nobody else committed to the hive: the keys are as the images hold
    // them. A moved one (another program's change, perhaps to another key) is judged by content.
    const bool unchanged = stored_ && reg.ChangeMark() == stored_->mark;
    if (stored_ && !unchanged && StoredState(reg, true) != StoredStateDigest())
        throw ERegProjectException(kChangedByOther);
    // The stored state follows the save once it is committed.
    std::vector<std::pair<QString, std::optional<QString>>> keyChanges, userChanges;
    if (stored_) {
        keyChanges.reserve(projectList_.size() * 3 + 1);
        userChanges.reserve(userList_.size() * 3 + 2);
    }
    const auto write = [&](std::vector<std::pair<QString, std::optional<QString>>>& changes, const QString& name,
                           const QString& value) {
        reg.WriteString(name, value);
        if (stored_)
            changes.emplace_back(name, value);
    };
    if (!reg.OpenKey(QStringLiteral("\\") + ServerConfigRegistry::KeyPath, true))
        throw ERegistryException(reg.LastError());
    for (size_t i = 0; i < projectList_.size(); ++i) {
        const TRegProject& p = *projectList_[i];
        write(keyChanges, RecordValueName(kProjectFileName, i), p.FileName);
        write(keyChanges, RecordValueName(kProjectName, i), p.Name);
        write(keyChanges, RecordValueName(kProjectGUID, i), p.GUID);
    }
    write(keyChanges, kProjectCount, QString::number(projectList_.size()));
    if (!reg.OpenKey(ServerConfigRegistry::UsersKey, true))
        throw ERegistryException(RegistryTexts::SRegCreateFailed.arg(ServerConfigRegistry::UsersKey));
    for (size_t j = 0; j < userList_.size(); ++j) {
        const TRegUser& u = *userList_[j];
        write(userChanges, RecordValueName(kUserID, j), QString::number(u.ID));
        write(userChanges, RecordValueName(kUserLogin, j), u.Login);
        write(userChanges, RecordValueName(kUserPassword, j), PasswordToRegistry(u.Password));
    }
    write(userChanges, kUserCount, QString::number(userList_.size()));
    write(userChanges, kMaxUserID, QString::number(maxUserID_));
    // A deleted user's values go with it: its password must not stay behind to be unscrambled.
    // The stored state, now the hive's, names them without a pass over the key.
    const int userCount = static_cast<int>(userList_.size());
    for (const QString& name : stored_ ? StoredUsersBeyond(userCount) : reg.GetValueNames())
        if (IsUserValueBeyond(name, userCount)) {
            if (!reg.DeleteValue(name))
                throw ERegistryException(reg.LastError());
            if (stored_)
                userChanges.emplace_back(name, std::nullopt);
        }
    if (stored_) {
        // Taken inside the transaction: after the commit another program could move it at once.
        const std::optional<TRegistryChangeMark> mark = reg.ChangeMark();
        batch.Commit();
        stored_->mark = mark;
        for (auto& change : keyChanges)
            stored_->keyChanges.push_back(std::move(change));
        for (auto& change : userChanges)
            stored_->userChanges.push_back(std::move(change));
        // Saves that follow one another keep the changes no longer than a few saves' worth.
        if (stored_->keyChanges.size() + stored_->userChanges.size()
            > 2 * (keyChanges.size() + userChanges.size()) + 1024)
            ApplyStoredChanges();
    } else {
        // Nothing whole to follow the save: the keys as saved are read back, once.
        TStoredState saved;
        if (!reg.OpenKey(QStringLiteral("\\") + ServerConfigRegistry::KeyPath, false))
            throw ERegistryException(reg.LastError());
        saved.key = reg.ReadKeyImage();
        if (!reg.OpenKey(ServerConfigRegistry::UsersKey, false))
            throw ERegistryException(reg.LastError());
        saved.users = reg.ReadKeyImage();
        saved.mark = reg.ChangeMark();
        batch.Commit();
        stored_ = std::move(saved);
    }
    readIncomplete_ = false;
    modified_ = false;
    return true;
}

void TForm1::ApplyStoredChanges()
{
    const auto apply = [](TRegistryKeyImage& image, std::vector<std::pair<QString, std::optional<QString>>>& changes) {
        for (const auto& [name, value] : changes) {
            if (value)
                image.WriteString(name, *value);
            else
                image.DeleteValue(name);
        }
        changes.clear();
    };
    apply(stored_->key, stored_->keyChanges);
    apply(stored_->users, stored_->userChanges);
}

QStringList TForm1::StoredUsersBeyond(int count) const
{
    // The stored names are folded already: compared as bytes, not converted one by one.
    QByteArray prefixes[3];
    int p = 0;
    for (const QString& pattern : {kUserID, kUserLogin, kUserPassword})
        prefixes[p++] = pattern.first(pattern.size() - 2).toCaseFolded().toUtf8(); // without "%1"
    QSet<QString> beyond;                                                          // folded, as the hive compares names
    for (const QByteArray& name : stored_->users.FoldedNames())
        for (const QByteArray& prefix : prefixes)
            if (name.startsWith(prefix) && IsRecordIndexBeyond(QByteArrayView(name).sliced(prefix.size()), count)) {
                beyond.insert(QString::fromUtf8(name));
                break;
            }
    for (const auto& [name, value] : stored_->userChanges) {
        if (!IsUserValueBeyond(name, count))
            continue;
        if (value)
            beyond.insert(name.toCaseFolded());
        else
            beyond.remove(name.toCaseFolded());
    }
    QStringList names = beyond.values();
    names.sort(); // deleted in one order whatever the hash's
    return names;
}

QByteArray TForm1::StoredStateDigest()
{
    ApplyStoredChanges();
    return StoredState(stored_->key, stored_->users);
}

bool TForm1::ConfirmSave()
{
    if (modified_ && MessageDlg(kSaveQuestion, mtConfirmation, mbYesNoCancel) != mrYes)
        return false;
    // After a read error the lists are a partial view: saving them would destroy the rest.
    return !readIncomplete_ || MessageDlg(kPartialSave, mtWarning, mbYesNo, 0, mbNo) == mrYes;
}

void TForm1::bApplyClick()
{
    if (!ConfirmSave())
        return;
    if (SaveToRegistry())
        MessageDlg(kSaved, mtInformation, {mbOK});
    else
        MessageDlg(kNotSaved, mtError, {mbOK});
}

void TForm1::btnOKClick()
{
    if (!ConfirmSave())
        return;
    if (!SaveToRegistry())
        MessageDlg(kNotSaved, mtError, {mbOK});
    close();
}

void TForm1::btnCancelClick() { close(); }

void TForm1::tbCreateClick()
{
    if (readOnlyMode_)
        return;
    TRegProject project;
    TOpenDialogOptions options;
    options.Filter = ProjectFileFilter;
    if (const auto chosen = ExecuteOpenDialog(options))
        project.FileName = *chosen;
    if (project.FileName.isEmpty())
        return;
    project.Name = ProjectNameFromFileName(project.FileName);
    project.GUID = GUIDToString(CreateGUID());
    project.Index = static_cast<int>(projectList_.size());
    AddProjectItem(project, true);
}

void TForm1::RemoveProjectRow(int row)
{
    delete lvProjectSettings->takeTopLevelItem(row);
    projectList_.erase(projectList_.begin() + row);
    // The view would select the next row by itself; the next delete acts only on a chosen row.
    lvProjectSettings->clearSelection();
}

void TForm1::tbEditClick()
{
    const int row = SelectedRow(lvProjectSettings);
    if (row < 0)
        return;
    const QTreeWidgetItem* item = lvProjectSettings->topLevelItem(row);
    TRegProject project;
    project.Name = item->text(0);
    project.FileName = item->text(1);
    project.GUID = item->text(2);
    {
        TForm2 dialog(this, project);
        dialog.ShowModal();
    }
    ListUpdate update(lvProjectSettings);
    RemoveProjectRow(row);
    AddProjectItem(project, true);
    // The selection follows the edited project to its new place at the end.
    lvProjectSettings->setCurrentItem(lvProjectSettings->topLevelItem(lvProjectSettings->topLevelItemCount() - 1));
}

void TForm1::tbDeleteClick()
{
    const int row = SelectedRow(lvProjectSettings);
    if (row < 0)
        return;
    RemoveProjectRow(row);
    modified_ = true;
}

void TForm1::tbCreateUserClick()
{
    if (readOnlyMode_)
        return;
    if (maxUserID_ == std::numeric_limits<int>::max()) {
        MessageDlg(kNoMoreUserIDs.arg(maxUserID_), mtError, {mbOK});
        return;
    }
    TRegUser user;
    user.ID = maxUserID_ + 1;
    maxUserID_ = user.ID;
    AddUserItem(user, true);
}

std::vector<std::unique_ptr<TRegUser>>::iterator TForm1::UserOfRow(int row)
{
    // Rows and records go together, so the record at the row's position is the row's own: users
    // that share an ID (a hand-edited key) are still told apart. The ID search is the fallback.
    const int id = lvUsers->topLevelItem(row)->data(0, Qt::UserRole).toInt();
    if (row < static_cast<int>(userList_.size()) && userList_[row]->ID == id)
        return userList_.begin() + row;
    return std::find_if(userList_.begin(), userList_.end(), [id](const auto& u) { return u->ID == id; });
}

void TForm1::tbEditUserClick()
{
    const int row = SelectedRow(lvUsers);
    if (row < 0)
        return;
    QTreeWidgetItem* item = lvUsers->topLevelItem(row);
    const auto found = UserOfRow(row);
    if (found == userList_.end())
        return;
    TRegUser& user = **found;
    std::unique_ptr<TEditUserForm> dialog = std::make_unique<TEditUserForm>(this, user);
    const TModalResult result = dialog->ShowModal();
    dialog.reset();
    if (result == mrOk) {
        item->setText(0, user.Login);
        modified_ = true;
    }
}

void TForm1::tbDeleteUserClick()
{
    const int row = SelectedRow(lvUsers);
    if (row < 0)
        return;
    const auto found = UserOfRow(row);
    if (found != userList_.end())
        userList_.erase(found);
    {
        ListUpdate update(lvUsers);
        delete lvUsers->takeTopLevelItem(row);
        lvUsers->clearSelection();
    }
    modified_ = true;
}

void TForm1::tbRegisterDllClick() {}
