// Folder and computer dialogs over a file-system tree and a name edit.
#include "FoldDlgs.h"

#include "NetComputers.h"
#include "PrpTrees.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Runs two modal dialogs, one picking a folder and one picking a computer name. Each Execute
// builds its window on the stack, runs it and writes the result into the owner's property only
// after acceptance, so a cancelled run leaves Directory or Computer as it was. In the folder
// window the tree's current item is the single source of truth: typed paths go through it, and
// each change refreshes the status line, the edit and OK. In the computer window the edit plays
// that part, and the list of announced computers merely fills it.
const QString SFolderCaption = QStringLiteral("Обзор папок");
const QString SComputerCaption = QStringLiteral("Выбор компьютера");
const QString SFolderLabel = QStringLiteral("Папка:");
const QString SComputerLabel = QStringLiteral("Имя компьютера:");
const QString SBadComputerName = QStringLiteral("Недопустимое имя компьютера");
const QString SNetworkComputers = QStringLiteral("Компьютеры сети:");
const QString SBrowsing = QStringLiteral("Поиск компьютеров в локальной сети...");
const QString SNoBrowsing = QStringLiteral("Служба обнаружения компьютеров сети не запущена: введите имя компьютера");
const QString SOk = QStringLiteral("ОК");
const QString SCancel = QStringLiteral("Отмена");

constexpr int MaxHostName = 253;
constexpr int MaxHostLabel = 63;
// In pixels: the most that a long instruction may add to the computer window's minimum width;
// beyond it the text wraps.
constexpr int MaxInstructionWidth = 520;

// An open modal dialog comes before the active window, so that the new dialog stacks above it. The
// answer is null when the application has no active window, and the dialog then has no parent.
QWidget* DialogParent()
{
    if (QWidget* w = QApplication::activeModalWidget())
        return w;
    return QApplication::activeWindow();
}

QDialogButtonBox* MakeButtons(QDialog* dialog)
{
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(SOk, QDialogButtonBox::AcceptRole);
    buttons->addButton(SCancel, QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

QPushButton* AcceptButton(const QDialogButtonBox* buttons)
{
    // OK is found by its role, since the button box keeps no separate pointer to it. Callers check
    // for null.
    for (QAbstractButton* b : buttons->buttons())
        if (buttons->buttonRole(b) == QDialogButtonBox::AcceptRole)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}

void CenterOnScreen(QDialog& dialog)
{
    const QScreen* screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The size is settled before the position, which is computed from it.
    dialog.adjustSize();
    dialog.move(CenteredDialogPos(screen->geometry().size(), dialog.frameGeometry().size()));
}

QString DesktopFolder()
{
    const QFileInfo desktop(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
    // The desktop location can name a folder that does not exist; the home folder then stands in.
    return desktop.isDir() ? desktop.absoluteFilePath() : QDir::homePath();
}

// Folders under one of the places (or one of them).
bool IsUnderAny(const QString& path, const QStringList& places)
{
    // The slash added to the place keeps the match to whole names: for "/mnt/nas", "/mnt/nas/docs"
    // is under it and "/mnt/nas2" is not. A place such as "/" already ends with one.
    for (const QString& place : places)
        if (path == place || path.startsWith(place.endsWith(u'/') ? place : place + u'/'))
            return true;
    return false;
}

// Letters and digits of any script: names announced on the local network are UTF-8, and the
// resolver takes international names.
bool IsHostLabelChar(QChar c) { return c.isLetterOrNumber() || c == u'-' || c == u'_'; }

} // namespace

// A 420 by 460 window on a 1920 by 1080 screen goes to (750, 310); a window 803 wide on a screen
// 800 wide gets x = -1.
QPoint CenteredDialogPos(const QSize& screen, const QSize& window)
{
    // Integer division truncating toward zero, also for a window wider than the screen.
    return {(screen.width() - window.width()) / 2, (screen.height() - window.height()) / 2};
}

QString BareComputerName(const QString& text)
{
    // Blanks go first, or they would shield the slashes behind them: " \\srv1 " becomes "srv1".
    // Slashes further in stay, so "\\srv1\share" becomes "srv1\share", which IsValidHostName
    // refuses.
    QString name = text.trimmed();
    while (name.startsWith(u'\\') || name.startsWith(u'/'))
        name.remove(0, 1);
    return name;
}

bool IsNetworkFileSystemType(const QString& type)
{
    static const QStringList types{QStringLiteral("nfs"),
                                   QStringLiteral("nfs4"),
                                   QStringLiteral("cifs"),
                                   QStringLiteral("smb3"),
                                   QStringLiteral("smbfs"),
                                   QStringLiteral("ncpfs"),
                                   QStringLiteral("afs"),
                                   QStringLiteral("ceph"),
                                   QStringLiteral("glusterfs"),
                                   QStringLiteral("davfs"),
                                   QStringLiteral("fuse.sshfs"),
                                   QStringLiteral("sshfs"),
                                   QStringLiteral("fuse.gvfsd-fuse"),
                                   QStringLiteral("fuse.glusterfs"),
                                   QStringLiteral("fuse.rclone"),
                                   QStringLiteral("fuse.davfs2"),
                                   QStringLiteral("fuse.s3fs")};
    // The whole type must match, apart from case: "NFS4" is found through its own entry, not
    // through "nfs". That is why the "fuse." forms are listed separately.
    return types.contains(type.toLower());
}

bool IsValidHostName(const QString& name)
{
    // The limits count the bytes of the UTF-8 form, as the wire carries it.
    if (name.isEmpty() || name.toUtf8().size() > MaxHostName)
        return false;
    // The split keeps empty parts, so "a..b" and a trailing dot are refused.
    for (const QString& label : name.split(u'.')) {
        // The empty test must come first, as front() and back() need at least one character. A
        // Cyrillic letter takes two bytes in UTF-8, so a label of 31 such letters (62 bytes)
        // passes and one of 32 (64 bytes) fails.
        if (label.isEmpty() || label.toUtf8().size() > MaxHostLabel || label.front() == u'-' || label.back() == u'-')
            return false;
        for (QChar c : label)
            if (!IsHostLabelChar(c))
                return false;
    }
    return true;
}

// ---- folder dialog ------------------------------------------------------------------------------

TFolderDialog::TFolderDialog(QObject* owner) : QObject(owner) {}

bool TFolderDialog::Execute()
{
    TFolderBrowseForm form(*this, DialogParent());
    // Cancelling keeps Directory, but CurrentPath() still tells the last selection, because the
    // window writes it while it is open.
    if (form.exec() != QDialog::Accepted)
        return false;
    // OnFolderTest can enable OK with nothing selected, so an accepted dialog may still have no
    // path.
    const QString path = form.SelectedPath();
    if (path.isEmpty())
        return false;
    Directory = path;
    return true;
}

// The model and the hidden places are set up first, then the layout, then the connections, and
// only then the opening folder, because SelectPath checks against the root and the hidden places,
// and its selection change must reach SelectionChanged.
TFolderBrowseForm::TFolderBrowseForm(TFolderDialog& owner, QWidget* parent)
    : QDialog(parent), owner_(owner), model_(new QFileSystemModel(this)), tree_(new QTreeView(this)),
      status_(new QLabel(this)), edit_(new QLineEdit(this)), buttons_(MakeButtons(this))
{
    setWindowTitle(SFolderCaption);
    // Without a root (or with one that is not a folder, silently) every folder is reachable, as
    // from the top of the shell's namespace; the tree then opens at the desktop.
    const QFileInfo root(owner.Root);
    const bool confined = !owner.Root.isEmpty() && root.isDir();
    rootPath_ = confined ? root.absoluteFilePath() : QDir::rootPath();
    // Options is a bit set, so the enumerator has to be turned into its bit: fdoNoNetwork is 0 and
    // its bit is 1.
    if (owner.Options & FolderOption(fdoNoNetwork))
        for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
            if (IsNetworkFileSystemType(QString::fromLatin1(volume.fileSystemType())))
                hiddenPlaces_ << volume.rootPath();
    // Folders only, hidden ones included; files do not appear in the tree.
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives | QDir::Hidden);
    model_->setReadOnly(true);
    model_->setRootPath(rootPath_);
    tree_->setModel(model_);
    // The root itself gets no row: the tree shows what lies inside it.
    tree_->setRootIndex(model_->index(rootPath_));
    tree_->setHeaderHidden(true);
    // Column 0 holds the name; the model's other columns are hidden.
    for (int c = 1; c < model_->columnCount(); ++c)
        tree_->hideColumn(c);

    auto* layout = new QVBoxLayout(this);
    if (!owner.Instruction.isEmpty()) {
        auto* instruction = new QLabel(owner.Instruction, this);
        instruction->setWordWrap(true);
        layout->addWidget(instruction);
    }
    // A label guesses the format of its text by default; a folder name that looks like markup must
    // be shown as it is.
    status_->setTextFormat(Qt::PlainText);
    status_->setVisible(!(owner.Options & FolderOption(fdoNoCurPath)));
    layout->addWidget(status_);
    layout->addWidget(tree_, 1);
    auto* editRow = new QHBoxLayout;
    editRow->addWidget(new QLabel(SFolderLabel, this));
    editRow->addWidget(edit_, 1);
    layout->addLayout(editRow);
    layout->addWidget(buttons_);
    resize(420, 460);

    // This has to follow setModel, which gives the tree a new selection model; a connection to the
    // earlier one would hear nothing.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { SelectionChanged(); });
    // Folders are read and sorted in the background: while the rows arrive, the preselected
    // folder is selected again into view, until the user picks another one.
    const auto reselect = [this] {
        // Empty once the user has acted, or when there was no folder to open at: later rows then
        // leave the selection alone.
        if (pendingPath_.isEmpty())
            return;
        const QModelIndex index = model_->index(pendingPath_);
        if (index != tree_->currentIndex())
            tree_->setCurrentIndex(index);
        tree_->scrollTo(index, QAbstractItemView::PositionAtCenter);
    };
    // Connected before reselect and therefore run before it, so network rows are already hidden
    // when the tree scrolls. Hiding belongs to the view's rows, so it can be done only once a row
    // has arrived.
    connect(model_, &QFileSystemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        for (int row = first; row <= last && !hiddenPlaces_.isEmpty(); ++row)
            if (hiddenPlaces_.contains(model_->filePath(model_->index(row, 0, parent))))
                tree_->setRowHidden(row, parent, true);
    });
    connect(model_, &QFileSystemModel::rowsInserted, this, reselect);
    connect(model_, &QFileSystemModel::layoutChanged, this, reselect);
    // Both are watched because keys go to the tree and mouse clicks to its viewport.
    tree_->installEventFilter(this);
    tree_->viewport()->installEventFilter(this);
    connect(edit_, &QLineEdit::returnPressed, this, [this] { PathTyped(); });
    connect(edit_, &QLineEdit::editingFinished, this, [this] { PathTyped(); });

    // Without a folder to open at, nothing is preselected: the tree does not pick its first row
    // on taking the focus, the edit box has it.
    if (owner.Directory.isEmpty() || !SelectPath(owner.Directory)) {
        edit_->setFocus();
        if (!confined)
            tree_->scrollTo(model_->index(DesktopFolder()), QAbstractItemView::PositionAtTop);
    } else {
        pendingPath_ = QFileInfo(owner.Directory).absoluteFilePath();
    }
    // Called directly because no signal comes when nothing is preselected; OK would otherwise
    // start out enabled. OnFolderTest can therefore run before the window is shown.
    SelectionChanged();
    if (owner.Options & FolderOption(fdoScreenCenter))
        CenterOnScreen(*this);
}

bool TFolderBrowseForm::eventFilter(QObject* watched, QEvent* e)
{
    // The user's own keys and clicks end the bringing into view of the preselected folder.
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::MouseButtonPress)
        pendingPath_.clear();
    // The filter only watches: the event goes on to the tree as usual.
    return QDialog::eventFilter(watched, e);
}

QPushButton* TFolderBrowseForm::OkButton() const { return AcceptButton(buttons_); }

bool TFolderBrowseForm::SelectPath(const QString& path)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isDir())
        return false;
    const QString absolute = info.absoluteFilePath();
    // The closing slash keeps a sibling out: with the root "/home/ann", "/home/anna" is refused.
    // The root itself is let through by the separate comparison.
    const QString root = rootPath_.endsWith(u'/') ? rootPath_ : rootPath_ + u'/';
    if ((absolute != rootPath_ && !absolute.startsWith(root)) || IsUnderAny(absolute, hiddenPlaces_))
        return false;
    const QModelIndex index = model_->index(absolute);
    if (!index.isValid())
        return false;
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
    return true;
}

QString TFolderBrowseForm::SelectedPath() const
{
    const QModelIndex index = tree_->currentIndex();
    return index.isValid() ? QDir::toNativeSeparators(model_->filePath(index)) : QString();
}

void TFolderBrowseForm::SelectionChanged()
{
    // Stored before OnFolderTest runs, so that a handler reading CurrentPath() sees the new
    // folder.
    owner_.currentPath_ = SelectedPath();
    status_->setText(owner_.currentPath_);
    // While the edit has the focus its text stays, so a selection change does not overwrite what
    // is being typed.
    if (edit_->text() != owner_.currentPath_ && !edit_->hasFocus())
        edit_->setText(owner_.currentPath_);
    // The handler receives this as the default and may turn it either way; without a handler any
    // selected folder will do.
    bool canAccept = !owner_.currentPath_.isEmpty();
    if (owner_.OnFolderTest)
        owner_.OnFolderTest(&owner_, owner_.currentPath_, canAccept);
    if (QPushButton* ok = OkButton())
        ok->setEnabled(canAccept);
}

void TFolderBrowseForm::PathTyped()
{
    // A typed path that is not a folder under the root leaves the selection as it was.
    pendingPath_.clear();
    // Return fires both signals connected here; when the first call has made the selection equal
    // to the text, the second does nothing.
    if (edit_->text() != SelectedPath())
        SelectPath(edit_->text().trimmed());
}

// ---- computer dialog ----------------------------------------------------------------------------

TComputerDialog::TComputerDialog(QObject* owner) : QObject(owner) {}

bool TComputerDialog::Execute()
{
    TComputerNameForm form(*this, DialogParent());
    if (form.exec() != QDialog::Accepted)
        return false;
    // The edit keeps the text as typed, so the name is stripped again here, the same way
    // NameChanged did before enabling OK.
    const QString name = BareComputerName(form.NameEdit()->text());
    if (!IsValidHostName(name))
        return false;
    Computer = name;
    return true;
}

TComputerNameForm::TComputerNameForm(TComputerDialog& owner, QWidget* parent)
    : QDialog(parent), list_(new QListWidget(this)), browseStatus_(new QLabel(this)), edit_(new QLineEdit(this)),
      status_(new QLabel(this)), buttons_(MakeButtons(this))
{
    setWindowTitle(SComputerCaption);
    auto* layout = new QVBoxLayout(this);
    if (!owner.Instruction.isEmpty()) {
        auto* instruction = new QLabel(owner.Instruction, this);
        instruction->setWordWrap(true);
        layout->addWidget(instruction);
    }
    layout->addWidget(new QLabel(SNetworkComputers, this));
    layout->addWidget(list_, 1);
    browseStatus_->setTextFormat(Qt::PlainText);
    browseStatus_->setWordWrap(true);
    layout->addWidget(browseStatus_);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(SComputerLabel, this));
    row->addWidget(edit_, 1);
    layout->addLayout(row);
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);
    layout->addWidget(buttons_);
    // Set before textChanged is connected, hence the direct NameChanged call below.
    edit_->setText(BareComputerName(owner.Computer));
    connect(edit_, &QLineEdit::textChanged, this, [this] { NameChanged(); });
    connect(list_, &QListWidget::currentTextChanged, this, [this](const QString& name) {
        // The text is empty when the list loses its current item; the name in the edit then stays.
        if (!name.isEmpty())
            edit_->setText(name);
    });
    connect(list_, &QListWidget::itemActivated, this, [this] {
        // Activating an item is a shortcut for OK and obeys the same condition.
        if (QPushButton* ok = OkButton(); ok && ok->isEnabled())
            accept();
    });
    NameChanged();
    // Created after the list, which both callbacks change.
    browser_ = std::make_unique<TNetworkComputerBrowser>(
        this, [this](const QString& name) { AddComputer(name); },
        [this](const QString& name) { RemoveComputer(name); });
    browseStatus_->setText(browser_->Browsing() ? SBrowsing : SNoBrowsing);
    // Wide enough for the instruction on one line, within reason.
    const QMargins margins = layout->contentsMargins();
    // With margins of 9 on each side, an instruction 300 pixels wide asks for 326, and one 600
    // wide is held at 520.
    setMinimumWidth(std::min(fontMetrics().horizontalAdvance(owner.Instruction) + margins.left() + margins.right() + 8,
                             MaxInstructionWidth));
    adjustSize();
    if (owner.ScreenCenter)
        CenterOnScreen(*this);
}

// Defined here because the header only declares TNetworkComputerBrowser, and the unique_ptr needs
// the full type to delete it. The browser goes before the child widgets, so the list its callbacks
// use outlives it.
TComputerNameForm::~TComputerNameForm() = default;

QPushButton* TComputerNameForm::OkButton() const { return AcceptButton(buttons_); }

void TComputerNameForm::AddComputer(const QString& name)
{
    // Names are compared with case, so "SRV1" and "srv1" are two entries, while a repeated
    // announcement adds nothing.
    if (!IsValidHostName(name) || !list_->findItems(name, Qt::MatchFixedString | Qt::MatchCaseSensitive).isEmpty())
        return;
    list_->addItem(name);
    list_->sortItems();
}

void TComputerNameForm::RemoveComputer(const QString& name)
{
    // The list would make a neighbour current and put its name into the edit: the name typed or
    // chosen stays, and no other computer looks chosen.
    const QSignalBlocker blocker(list_);
    for (QListWidgetItem* item : list_->findItems(name, Qt::MatchFixedString | Qt::MatchCaseSensitive)) {
        // Must be read before the delete, after which the item can no longer be compared
        // meaningfully.
        const bool current = item == list_->currentItem();
        delete item;
        if (current)
            list_->setCurrentItem(nullptr);
    }
}

void TComputerNameForm::NameChanged()
{
    const QString name = BareComputerName(edit_->text());
    const bool valid = IsValidHostName(name);
    // An empty edit shows just the two backslashes, not an error, though OK is disabled; "srv1"
    // shows as "\\srv1".
    status_->setText(valid || name.isEmpty() ? QStringLiteral("\\\\") + name : SBadComputerName);
    if (QPushButton* ok = OkButton())
        ok->setEnabled(valid);
}

void InitializeFoldDlgs()
{
    // The identifiers are dropped on purpose; another count would shift every one taken later.
    for (int i = 0; i < 158; ++i)
        NewPropertyId();
}
