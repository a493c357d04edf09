/*
 * Finds a file the program needs when it is not at its expected path. FindRequiredFile tries the
 * exact path, then the same path in another letter case, and only then runs a modal TFindFileForm.
 * Showing the form starts a TSearchThread, which looks in the likeliest folders first and then
 * walks whole volumes. The worker touches no widget: it posts hits, status texts and the final
 * result to the form as queued calls. Pausing and ending go through flags the worker tests between
 * steps, and the form joins it before closing. Folders of accepted choices stay in a process-wide
 * list that each new search copies and tries early.
 */
#include "FindFile.h"

#include "Dialogs.h"
#include "ScopeCleanup.h"
#include "StatBars.h"
#include "Storages.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {

const QString SFormCaption = QStringLiteral("Отсутствует файл");
const QString SBrowse = QStringLiteral("Обзор...");
const QString SChoose = QStringLiteral("Выбрать");
const QString SStop = QStringLiteral("Остановить");
const QString SContinue = QStringLiteral("Продолжить");
const QString SCancel = QStringLiteral("Отмена");
const QString SColName = QStringLiteral("Имя        ");
const QString SColPath = QStringLiteral("Путь        ");
const QString SColSize = QStringLiteral("Размер    ");
const QString SColType = QStringLiteral("Тип        ");
const QString SColTime = QStringLiteral("Модифицирован  ");
const QString SMessage = QStringLiteral("Программе требуется файл \"%1\".\nЧтобы найти его самостоятельно, нажмите "
                                        "кнопку \"Обзор...\".\nДля прекращения поиска нажмите кнопку \"Отмена\".");
const QString SNoName = QStringLiteral("Требуемое имя файла не задано");
const QString SNotFound = QStringLiteral("Требуемый файл \"%1\" не найден");
const QString SLimit = QStringLiteral("Обнаружено более %1 файлов. Поиск прекращен");
const QString SSearchIn = QStringLiteral("Поиск в %1...");
const QString SPaused = QStringLiteral("Поиск приостановлен");
const QString SFound1 = QStringLiteral("Найден %1 файл");
const QString SFound2 = QStringLiteral("Найдено %1 файла");
const QString SFound5 = QStringLiteral("Найдено %1 файлов");
const QString SKb = QStringLiteral("Кб");
const QString SFile = QStringLiteral("File");

// Length limit of the remembered folder list; FindRequiredFile drops the oldest entries beyond it.
constexpr int MaxRemembered = 10;
// Column widths in the form's settings section: "LView_Width0" ... ; -2 fits a column to its header.
const QString SLViewWidth = QStringLiteral("LView_Width");
// Also the default when no width is stored; StorageRestore treats every negative width the same
// way.
constexpr int FitToHeader = -2;

// Kernel and virtual file systems that hold no user files.
const std::set<QString>& PseudoFileSystems()
{
    // Compared with the exact type name the system reports. An ordinary tmpfs is not listed, so
    // such a mount is not skipped by its type.
    static const std::set<QString> names{
        QStringLiteral("proc"),       QStringLiteral("sysfs"),       QStringLiteral("devtmpfs"),
        QStringLiteral("devpts"),     QStringLiteral("cgroup"),      QStringLiteral("cgroup2"),
        QStringLiteral("securityfs"), QStringLiteral("debugfs"),     QStringLiteral("tracefs"),
        QStringLiteral("pstore"),     QStringLiteral("bpf"),         QStringLiteral("mqueue"),
        QStringLiteral("hugetlbfs"),  QStringLiteral("configfs"),    QStringLiteral("fusectl"),
        QStringLiteral("autofs"),     QStringLiteral("binfmt_misc"), QStringLiteral("efivarfs"),
        QStringLiteral("rpc_pipefs"), QStringLiteral("nsfs"),        QStringLiteral("selinuxfs"),
        QStringLiteral("ramfs"),      QStringLiteral("squashfs")};
    return names;
}

// Folder strings carry a trailing slash throughout, so that a name can be appended directly and a
// prefix test respects folder borders: "/mnt/a/" is no prefix of "/mnt/ab/", while "/mnt/a" would
// be.
QString WithSlash(QString folder)
{
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

// The list for the whole process, most recent folder first. A search thread works on the copy made
// in its constructor, so the list can change here without a lock.
QStringList& Remembered()
{
    static QStringList folders;
    return folders;
}

// Only `*` and `?` are wildcards: brackets and the rest are ordinary name characters
// ("Проект [2024].gdi" names one file).
bool HasWildcards(const QString& name) { return name.contains(u'*') || name.contains(u'?'); }

// Translates character by character and anchors the result, so the whole name has to match:
// "a*.t?t" becomes "a.*\.t.t", which accepts "Abc.TXT" but not "abc.txt.bak".
QRegularExpression WildcardExpression(const QString& pattern)
{
    QString expression;
    for (const QChar c : pattern) {
        if (c == u'*')
            expression += QStringLiteral(".*");
        else if (c == u'?')
            expression += u'.';
        else
            expression += QRegularExpression::escape(QString(c));
    }
    // Names from the documents' platform differ from the disk's in letter case only.
    return QRegularExpression(QRegularExpression::anchoredPattern(expression),
                              QRegularExpression::DotMatchesEverythingOption
                                  | QRegularExpression::CaseInsensitiveOption);
}

// The entries of folder whose names match pattern (wildcards allowed), letter case aside.
QFileInfoList MatchingEntries(const QString& folder, const QString& pattern)
{
    // Lists the whole folder and filters here, because QDir's own name filters would read brackets
    // as character sets. A folder that cannot be listed gives an empty result.
    QFileInfoList matches;
    const QRegularExpression wanted = WildcardExpression(pattern);
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries)
        if (wanted.match(entry.fileName()).hasMatch())
            matches.append(entry);
    return matches;
}

// A volume on a removable device (a USB stick, a card): its block device, or the disk that holds
// the partition, says so in sysfs; desktop mounters put such volumes under /media or /run/media.
bool IsRemovableVolume(const QStorageInfo& volume)
{
    const QString root = WithSlash(volume.rootPath());
    if (root.startsWith(u"/media/") || root.startsWith(u"/run/media/"))
        return true;
    // Resolves links to the real device node. Sources that are no device node, such as network
    // shares, fail the /dev/ test below and count as fixed.
    const QString device = QFileInfo(QString::fromLocal8Bit(volume.device())).canonicalFilePath();
    if (!device.startsWith(u"/dev/"))
        return false;
    const QString block = QStringLiteral("/sys/class/block/") + QFileInfo(device).fileName();
    QString disk = QFileInfo(block).canonicalFilePath();
    if (disk.isEmpty())
        return false;
    // A partition's sysfs folder lies inside its disk's, and only the disk has the "removable"
    // flag. For sdb1 the path ends in "sdb/sdb1", where a "partition" file exists, so the parent
    // "sdb" is asked instead.
    if (QFileInfo::exists(disk + QStringLiteral("/partition")))
        disk = QFileInfo(disk).path();
    QFile flag(disk + QStringLiteral("/removable"));
    return flag.open(QIODevice::ReadOnly) && flag.read(1) == "1";
}

// Taken from the steady clock, so setting the system time cannot stall or flood the status updates
// measured with it.
std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Judges by the name alone, without reading the file. A name unknown to the MIME database falls
// back to its extension: "a.xyz" gives "XYZ File", while "a" and "a." give just "File".
QString TypeName(const QString& path)
{
    static const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault() && !type.comment().isEmpty())
        return type.comment();
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1);
    if (ext.isEmpty())
        return SFile;
    return ext.toUpper() + u' ' + SFile;
}

} // namespace

// Picks the Russian plural form. The last two digits are tested first because 11 to 14 break the
// last-digit rule: 21 takes the first form and 22 the second, but 11 and 112 take the third.
QString FoundFilesText(int n)
{
    const int h = n % 100;
    const int d = n % 10;
    if (h >= 11 && h <= 14)
        return SFound5.arg(n);
    if (d == 1)
        return SFound1.arg(n);
    if (d >= 2 && d <= 4)
        return SFound2.arg(n);
    return SFound5.arg(n);
}

QString HitSizeText(double sizeKB)
{
    // Folders are reported with size 0 and so get an empty cell, as do empty files. A file of 300
    // bytes is about 0.29 and shows as 0 with the unit.
    if (sizeKB == 0)
        return QString();
    // The default rounding mode rounds halves to even.
    return QString::number(static_cast<long long>(std::nearbyint(sizeKB))) + SKb;
}

QString HitTimeText(std::int64_t msecsSinceEpoch)
{
    // The date and time are shown in UTC, not in local time, in the form "05.03.2024 09:07".
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC);
    const QDate d = t.date();
    const QTime tm = t.time();
    return QStringLiteral("%1.%2.%3 %4:%5")
        .arg(d.day(), 2, 10, QChar(u'0'))
        .arg(d.month(), 2, 10, QChar(u'0'))
        .arg(d.year())
        .arg(tm.hour(), 2, 10, QChar(u'0'))
        .arg(tm.minute(), 2, 10, QChar(u'0'));
}

// Returns a copy; changing it does not alter the remembered list.
QStringList RememberedFolders() { return Remembered(); }

void ClearRememberedFolders() { Remembered().clear(); }

QStringList SearchRoots()
{
    QStringList roots;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || !volume.isReady())
            continue;
        if (PseudoFileSystems().count(QString::fromLatin1(volume.fileSystemType())))
            continue;
        if (IsRemovableVolume(volume))
            continue;
        const QString root = WithSlash(volume.rootPath());
        // A mount point can be reported more than once when one volume is mounted over another; it
        // must be walked only once.
        if (!roots.contains(root))
            roots.append(root);
    }
    // Moves "/" to the front and, the sort being stable, keeps the other volumes in the order the
    // system reported them.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const QString& a, const QString& b) { return a == u"/" && b != u"/"; });
    return roots;
}

namespace {

// Every mount point, pseudo ones included: a walk never crosses into another volume.
QStringList AllMountPoints()
{
    // Removable and pseudo volumes must be in this list although SearchRoots leaves them out;
    // otherwise the walk of their parent volume would descend into them.
    QStringList points;
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes())
        points.append(WithSlash(volume.rootPath()));
    return points;
}

// The longest root that holds path ("" when none).
QString RootOf(const QString& path, const QStringList& roots)
{
    // The longest match wins because mount points nest: with roots "/" and "/home/", the path
    // "/home/u/" belongs to "/home/". Both sides need their trailing slash for the prefix test.
    QString best;
    for (const QString& root : roots)
        if (path.startsWith(root) && root.size() > best.size())
            best = root;
    return best;
}

} // namespace

// --- TSearchThread ---

TSearchThread::TSearchThread(TFindFileForm* form, QString fileName, QString filePath, QStringList roots)
    : form_(form), name_(std::move(fileName)), path_(WithSlash(std::move(filePath))),
      roots_(roots.isEmpty() ? SearchRoots() : std::move(roots)), remembered_(Remembered())
{
    // Roots passed in by a caller may lack the slash that RootOf and the path building in Execute
    // depend on.
    for (QString& root : roots_)
        root = WithSlash(root);
}

// The worker has to be joined here, since destroying a std::thread that is still joinable
// terminates the program.
TSearchThread::~TSearchThread() { Stop(); }

void TSearchThread::Start()
{
    // A thread object serves one search: a second call is ignored, and so is a call after Stop or
    // RequestEnd.
    if (worker_.joinable() || ending_)
        return;
    worker_ = std::thread([this] { Execute(); });
}

// Nobody needs waking here. The worker blocks at its next CheckEnding, so a folder listing already
// under way still completes.
void TSearchThread::Pause() { paused_ = true; }

void TSearchThread::Continue()
{
    {
        // The flag changes under the mutex so that the worker cannot test it, find itself paused
        // and then miss the notification just before it falls asleep.
        std::lock_guard lock(mutex_);
        paused_ = false;
    }
    wake_.notify_all();
}

// Ends the search and waits for the worker, paused or not. It may be called repeatedly, but not
// from the worker itself. The GUI thread can wait here without deadlock because the worker only
// queues its calls to the form and never waits for an answer.
void TSearchThread::Stop()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable())
        worker_.join();
}

// Like Stop but without joining, so the caller goes on at once; a later Stop or the destructor
// does the join.
void TSearchThread::RequestEnd()
{
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
}

// Both the pause point and the end test of the worker: it sleeps here while paused and returns
// true once the search is to end. Ending overrides pausing, or Stop would wait forever for a
// paused worker.
bool TSearchThread::CheckEnding()
{
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return ending_ || !paused_; });
    return ending_;
}

void TSearchThread::ShowStatus(const QString& folder, bool force)
{
    // Folders pass by fast: the status line is refreshed at most every 50 ms.
    const std::int64_t now = NowMs();
    if (!force && now - lastStatusMs_ < 50)
        return;
    lastStatusMs_ = now;
    const QString text = SSearchIn.arg(WithSlash(folder));
    TFindFileForm* form = form_.data();
    // The call runs in the form's thread, the only one allowed to touch widgets. The text is
    // captured by value because this function has returned by then.
    QMetaObject::invokeMethod(
        form, [form, text] { form->ShowStatus(text); }, Qt::QueuedConnection);
}

// The folder must end in a slash, since hit paths are built by appending the name. A folder that
// does not exist simply yields no hits.
void TSearchThread::SearchPattern(const QString& folder)
{
    if (CheckEnding())
        return;
    // A plain name is a pattern without wildcards: both match without regard to letter case.
    const QFileInfoList matches = MatchingEntries(folder, name_);
    for (const QFileInfo& info : matches) {
        if (CheckEnding())
            return;
        const QString hitPath = folder + info.fileName();
        // File data is read here in the worker, so a slow disk does not hold up the GUI thread. A
        // size of 0 marks a folder.
        const double sizeKB = info.isDir() ? 0.0 : static_cast<double>(info.size()) / 1024.0;
        const std::int64_t timeMs = info.lastModified().toMSecsSinceEpoch();
        TFindFileForm* form = form_.data();
        QMetaObject::invokeMethod(
            form, [form, hitPath, sizeKB, timeMs] { form->AddHit(hitPath, sizeKB, timeMs); }, Qt::QueuedConnection);
    }
}

// Tells ScanFolder which folders Execute has already covered, so that no hit is listed twice: the
// remembered ones, and the wanted folder at the same relative place on any root. With roots "/"
// and "/home/" and the wanted path "/home/u/doc/", both "/home/u/doc/" and "/u/doc/" reduce to
// "u/doc/" and are skipped. It also answers true once the search is ending.
bool TSearchThread::IsFolderSearched(const QString& folder) const
{
    if (ending_ || remembered_.contains(folder))
        return true;
    const QString ownRoot = RootOf(path_, roots_);
    const QString root = RootOf(folder, roots_);
    return folder.mid(root.size()) == path_.mid(ownRoot.size());
}

void TSearchThread::ScanFolder(const QString& root, const QString& start)
{
    // Iterative depth-first walk; links to folders are never followed and a folder reached twice
    // (bind mounts) is walked once, so every walk ends.
    std::set<std::pair<dev_t, ino_t>> visited;
    const QStringList mounts = AllMountPoints();
    std::vector<QString> stack{WithSlash(start)};
    while (!stack.empty()) {
        if (CheckEnding())
            return;
        const QString folder = std::move(stack.back());
        stack.pop_back();
        struct stat st {};
        // The folder may have vanished since its parent was listed; it is then passed over and the
        // walk goes on.
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        // Device and inode identify a folder whatever path leads to it. The set lasts for one
        // call, so it does not link the walks of different roots.
        if (!visited.insert({st.st_dev, st.st_ino}).second)
            continue;
        ShowStatus(folder, false);
        // Only the matching is skipped for a folder already searched; its subfolders are still
        // walked.
        if (!IsFolderSearched(folder))
            SearchPattern(folder);
        // Listed in reverse because the stack returns the last entry first: c, b, a are pushed, so
        // a is popped first and its whole subtree is walked before b.
        const QFileInfoList subs = QDir(folder).entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System
                                                                  | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                              QDir::Name | QDir::Reversed);
        for (const QFileInfo& sub : subs) {
            if (sub.isSymLink())
                continue;
            const QString path = folder + sub.fileName() + u'/';
            if (path != root && mounts.contains(path))
                continue; // another volume: walked on its own, or a pseudo one
            stack.push_back(path);
        }
    }
}

// The worker's body, ordered from likely to unlikely: the wanted folder, the remembered ones, the
// same relative folder on the other roots, then full walks beginning with the wanted file's own
// volume.
void TSearchThread::Execute()
{
    // For "/home/u/doc/" with roots "/", "/home/" and "/mnt/d/", drive is "/home/" and rel is
    // "u/doc/", so the folders tried on the others are "/u/doc/" and "/mnt/d/u/doc/". If no root
    // holds the path, drive is empty and no volume gets priority.
    const QString drive = RootOf(path_, roots_);
    const QString rel = path_.mid(drive.size());
    SearchPattern(path_);
    for (const QString& folder : remembered_)
        if (folder != path_)
            SearchPattern(folder);
    // The same folder on the other volumes.
    for (const QString& root : roots_) {
        if (ending_)
            break;
        if (root == drive)
            continue;
        const QString folder = root + rel;
        // Remembered folders were searched just above; taking them again would duplicate their
        // hits.
        if (remembered_.contains(folder) || !QFileInfo(folder).isDir())
            continue;
        ShowStatus(folder, true);
        SearchPattern(folder);
    }
    if (!drive.isEmpty())
        ScanFolder(drive, drive);
    for (const QString& root : roots_) {
        if (ending_)
            break;
        if (root != drive)
            ScanFolder(root, root);
    }
    // Queued behind the hits posted earlier, so the form has handled those by the time it shows
    // the count. A search that was ended reports nothing.
    if (!ending_) {
        TFindFileForm* form = form_.data();
        QMetaObject::invokeMethod(
            form, [form] { form->ShowResult(); }, Qt::QueuedConnection);
    }
    finished_ = true;
}

// --- TFindFileForm ---

TFindFileForm::TFindFileForm(QWidget* owner, QStringList roots) : QDialog(owner), roots_(std::move(roots))
{
    setWindowTitle(SFormCaption);
    resize(496, 200);
    setMinimumSize(340, 227);

    LabelMessage = new QLabel(this);
    LabelMessage->setWordWrap(true);
    AnimateSearch = new QProgressBar(this);
    // An empty range turns the bar into a busy indicator, as the length of the search is unknown.
    AnimateSearch->setRange(0, 0);
    AnimateSearch->setTextVisible(false);
    AnimateSearch->setFixedSize(80, 20);

    SearchedFilesLView = new QTreeWidget(this);
    SearchedFilesLView->setRootIsDecorated(false);
    SearchedFilesLView->setSelectionBehavior(QAbstractItemView::SelectRows);
    SearchedFilesLView->setSelectionMode(QAbstractItemView::SingleSelection);
    SearchedFilesLView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SearchedFilesLView->setHeaderLabels({SColName, SColPath, SColSize, SColType, SColTime});
    const int widths[] = {110, 140, 59, 85, 101};
    for (int i = 0; i < 5; ++i)
        SearchedFilesLView->setColumnWidth(i, widths[i]);
    SearchedFilesLView->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);

    MyselfBtn = new QPushButton(SBrowse, this);
    ChooseBtn = new QPushButton(SChoose, this);
    ChooseBtn->setDefault(true);
    ChooseBtn->setEnabled(false);
    StopBtn = new QPushButton(SStop, this);
    ButtonCancel = new QPushButton(SCancel, this);
    StatusBar1 = new TExStatusBar(this);
    StatusBar1->SetSimplePanel(true);

    auto* top = new QHBoxLayout;
    top->addWidget(AnimateSearch, 0, Qt::AlignTop);
    top->addWidget(LabelMessage, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(MyselfBtn);
    buttons->addStretch(1);
    buttons->addWidget(ChooseBtn);
    buttons->addWidget(StopBtn);
    buttons->addWidget(ButtonCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(SearchedFilesLView, 1);
    layout->addLayout(buttons);
    layout->addWidget(StatusBar1);

    // The save and restore callbacks loop over the list's columns, so the list and its five
    // headers are set up before the storage.
    Storage = new TStorage(this);
    Storage->SetOptions(TStorageOptions(soPosition));
    Storage->OnSave = [this](TStorage*) { StorageSave(); };
    Storage->OnRestore = [this](TStorage*) { StorageRestore(); };
    Storage->Loaded();

    connect(ChooseBtn, &QPushButton::clicked, this, [this] { ChooseBtnClick(); });
    connect(SearchedFilesLView, &QTreeWidget::itemDoubleClicked, this, [this] { ChooseBtnClick(); });
    connect(MyselfBtn, &QPushButton::clicked, this, [this] { MyselfBtnClick(); });
    connect(StopBtn, &QPushButton::clicked, this, [this] { StopBtnClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Keeps the Choose button usable only while a row is selected, which ChooseBtnClick relies on
    // for a result.
    connect(SearchedFilesLView, &QTreeWidget::itemSelectionChanged, this,
            [this] { ChooseBtn->setEnabled(!SearchedFilesLView->selectedItems().isEmpty()); });
}

TFindFileForm::~TFindFileForm()
{
    // Joined before any member goes: queued hand-overs still pending die with this object.
    StopSearch();
}

// Leaves thread_ in place after joining: StartSearch then starts no second search, and the
// handlers of calls still queued can see that the search has ended.
void TFindFileForm::StopSearch()
{
    if (thread_)
        thread_->Stop();
}

// Runs at most one search per form. The thread is handed FileName, FilePath and the roots here, so
// these must be set before the form is shown.
void TFindFileForm::StartSearch(bool paused)
{
    if (thread_)
        return;
    thread_ = std::make_unique<TSearchThread>(this, FileName, FilePath, roots_);
    if (paused) {
        // Paused before it starts, so the worker blocks at its first CheckEnding and lists no
        // folder until it is continued.
        thread_->Pause();
        StopBtn->setText(SContinue);
        StatusBar1->SetSimpleText(SPaused);
    }
    thread_->Start();
}

void TFindFileForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The form may be shown again, or a search may have been started paused beforehand; in both
    // cases the existing thread is kept.
    StartSearch();
}

void TFindFileForm::keyPressEvent(QKeyEvent* event) { FormKeyPress(event); }

void TFindFileForm::FormKeyPress(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TFindFileForm::StorageSave()
{
    for (int i = 0; i < SearchedFilesLView->columnCount(); ++i)
        Storage->WriteFormInteger(SLViewWidth + QString::number(i), SearchedFilesLView->columnWidth(i));
}

void TFindFileForm::StorageRestore()
{
    for (int i = 0; i < SearchedFilesLView->columnCount(); ++i) {
        const int width = Storage->ReadFormInteger(SLViewWidth + QString::number(i), FitToHeader);
        // The list view's "fit to the header" width, and the same for anything unusable.
        SearchedFilesLView->setColumnWidth(i, width >= 0 ? width : SearchedFilesLView->header()->sectionSizeHint(i));
    }
}

void TFindFileForm::closeEvent(QCloseEvent* event)
{
    StopSearch();
    QDialog::closeEvent(event);
}

// Accepting and rejecting both come through here, so the worker has been joined before the modal
// loop returns to the caller.
void TFindFileForm::done(int result)
{
    StopSearch();
    QDialog::done(result);
}

void TFindFileForm::AddHit(const QString& hitPath, double hitSizeKB, std::int64_t hitTimeMs)
{
    // Hits still queued when the search ended are dropped, which keeps the list still once a
    // choice has been made or the limit reached.
    if (!thread_ || thread_->Ending())
        return;
    // Splits after the last slash: "/a/b/c.txt" gives the name "c.txt" and the folder "/a/b/".
    // ChooseBtnClick joins the two cells again, so the folder has to keep its slash.
    const qsizetype slash = hitPath.lastIndexOf(u'/');
    const QString name = hitPath.mid(slash + 1);
    if (name == u"." || name == u"..")
        return;
    auto* item = new QTreeWidgetItem(SearchedFilesLView);
    item->setText(0, name);
    item->setText(1, hitPath.left(slash + 1));
    item->setText(2, HitSizeText(hitSizeKB));
    item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    item->setText(3, TypeName(hitPath));
    item->setText(4, HitTimeText(hitTimeMs));
    const int count = SearchedFilesLView->topLevelItemCount();
    // The first hit is selected and the Choose button focused, so that Enter accepts it at once.
    if (count == 1) {
        SearchedFilesLView->setCurrentItem(item);
        item->setSelected(true);
        FocusChooseButton();
    } else if (count > MaxHits) {
        // The search ends before the message's modal loop runs: hits that arrive meanwhile are
        // dropped instead of listed, and none of them opens the message again.
        ShowResult();
        // Comes after ShowResult, which does nothing once the search is ending; the other way
        // round the status line would never get the final count.
        thread_->RequestEnd();
        ShowLimitMessage();
    }
}

void TFindFileForm::FocusChooseButton()
{
    // Enabled first, because a disabled button does not accept the focus.
    ChooseBtn->setEnabled(true);
    ChooseBtn->setFocus();
}

void TFindFileForm::ShowLimitMessage()
{
    TMessageBoxRequest request;
    request.Type = mtInformation;
    request.Caption = windowTitle();
    request.Text = SLimit.arg(MaxHits);
    request.Buttons = TMsgDlgButtons{mbOK};
    ExecuteMessageBox(request);
}

void TFindFileForm::ShowStatus(const QString& statusText)
{
    if (!thread_ || thread_->Ending())
        return;
    // Kept even while paused, so that StopBtnClick can put it back on resuming. Texts queued
    // before the pause must not overwrite the paused notice.
    statusText_ = statusText;
    if (!thread_->Paused())
        StatusBar1->SetSimpleText(statusText);
}

// Reached from the worker's last queued call or from AddHit at the hit limit.
void TFindFileForm::ShowResult()
{
    if (!thread_ || thread_->Ending())
        return;
    AnimateSearch->setVisible(false);
    StatusBar1->SetSimpleText(FoundFilesText(SearchedFilesLView->topLevelItemCount()));
}

void TFindFileForm::ChooseBtnClick()
{
    const QList<QTreeWidgetItem*> selected = SearchedFilesLView->selectedItems();
    if (selected.isEmpty())
        return;
    FileName = selected.first()->text(1) + selected.first()->text(0);
    accept();
}

void TFindFileForm::MyselfBtnClick()
{
    TOpenDialogOptions options;
    options.Filter = Filter;
    options.DefaultExt = DefaultExt;
    options.FileName = FileName;
    options.InitialDir = FilePath;
    options.Title = FileName.isEmpty() ? TitleNoName : Title;
    // The search rests while the open dialog is up. Remembering the earlier state keeps a pause
    // made by the user in force afterwards.
    const bool wasPaused = thread_ && thread_->Paused();
    if (thread_)
        thread_->Pause();
    std::optional<QString> chosen;
    {
        // Resumes when the block is left in any way, including an exception from the dialog.
        const auto resume = OnScopeExit([&] {
            if (thread_ && !wasPaused)
                thread_->Continue();
        });
        chosen = ExecuteOpenDialog(options);
    }
    if (chosen) {
        // From here on FileName holds a full path instead of the bare name, as it does after
        // ChooseBtnClick; FindRequiredFile reads it from the form.
        FileName = QFileInfo(*chosen).absoluteFilePath();
        accept();
    }
}

// Switches between pausing and continuing. If no status text has arrived yet, the paused notice
// stays until the worker sends one.
void TFindFileForm::StopBtnClick()
{
    if (!thread_)
        return;
    if (thread_->Paused()) {
        thread_->Continue();
        StopBtn->setText(SStop);
        if (!statusText_.isEmpty())
            StatusBar1->SetSimpleText(statusText_);
    } else {
        thread_->Pause();
        StopBtn->setText(SContinue);
        StatusBar1->SetSimpleText(SPaused);
    }
}

// --- FindRequiredFile ---

namespace {

// The dialog's runner; tests replace it to answer without a modal loop.
std::function<int(TFindFileForm&)>& FormRunner()
{
    // Empty by default, in which case FindRequiredFile runs the form with exec.
    static std::function<int(TFindFileForm&)> runner;
    return runner;
}

// The entries of folder named name in any letter case (name holds no wildcards).
QFileInfoList SameNameEntries(const QString& folder, const QString& name)
{
    // Can hold several entries, since a case-sensitive disk allows "Plan" and "plan" side by side.
    QFileInfoList same;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries)
        if (entry.fileName().compare(name, Qt::CaseInsensitive) == 0)
            same.append(entry);
    return same;
}

// The files on disk whose absolute path equals path but for the letter case of any of its folders
// and its name. Names that differ in case only are rare: a few candidates are followed at most.
QStringList CaseVariants(const QString& path)
{
    constexpr qsizetype MaxCandidates = 16;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    QStringList folders{QStringLiteral("/")};
    // Resolves the path one folder at a time, carrying along every spelling found so far. For
    // "/Docs/Plan.gdi" the list goes from "/" to, say, "/docs/", and the last part is then matched
    // as a file. The loop stops early once no spelling of a folder exists.
    for (qsizetype i = 0; i + 1 < parts.size() && !folders.isEmpty(); ++i) {
        QStringList next;
        for (const QString& folder : folders) {
            // The folder as named first: it may be entered where it cannot be listed.
            if (QFileInfo(folder + parts[i]).isDir())
                next.append(folder + parts[i] + u'/');
            // The limit holds for the other spellings only; the folder exactly as named is added
            // regardless.
            for (const QFileInfo& entry : SameNameEntries(folder, parts[i]))
                if (entry.fileName() != parts[i] && entry.isDir() && next.size() < MaxCandidates)
                    next.append(folder + entry.fileName() + u'/');
        }
        folders = next;
    }
    QStringList files;
    for (const QString& folder : folders)
        for (const QFileInfo& entry : SameNameEntries(folder, parts.back()))
            if (entry.isFile())
                files.append(folder + entry.fileName());
    return files;
}

} // namespace

std::function<int(TFindFileForm&)> SetFindFileFormRunner(std::function<int(TFindFileForm&)> runner)
{
    // Hands back the previous runner so that the caller can reinstall it later; an empty function
    // brings back the modal dialog.
    return std::exchange(FormRunner(), std::move(runner));
}

QString FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString& filter,
                         const QString& title, const QString& titleNoName)
{
    // Without a name there is nothing to search for, so the user is asked directly. Cancelling
    // throws, and the folder chosen this way is not remembered.
    if (fileName.isEmpty()) {
        TOpenDialogOptions options;
        options.Filter = filter;
        options.DefaultExt = defaultExt;
        options.Title = titleNoName;
        const std::optional<QString> chosen = ExecuteOpenDialog(options);
        if (!chosen)
            throw EFileFindException(SNoName);
        return QFileInfo(*chosen).absoluteFilePath();
    }
    const QString result = QDir::cleanPath(QFileInfo(fileName).absoluteFilePath());
    const QFileInfo info(result);
    // A name with wildcards is a pattern and goes on to the form, even if a file of that literal
    // name exists.
    if (!HasWildcards(info.fileName()) && info.isFile())
        return result;
    // The one file of that path in another letter case, of its folders or its name, is the file,
    // as on the documents' platform.
    if (!HasWildcards(info.fileName())) {
        const QStringList same = CaseVariants(result);
        // With two or more spellings on disk the choice is ambiguous and is left to the user in
        // the form.
        if (same.size() == 1)
            return same.first();
    }

    TFindFileForm form;
    form.LabelMessage->setText(SMessage.arg(result));
    // Set before the form runs, because showing it starts the search with these values.
    form.FileName = info.fileName();
    form.FilePath = WithSlash(info.path());
    form.DefaultExt = defaultExt;
    form.Filter = filter;
    form.Title = title;
    form.TitleNoName = titleNoName;
    const int answer = FormRunner() ? FormRunner()(form) : form.exec();
    // The message names the file as the caller gave it, not the absolute path built above.
    if (answer != QDialog::Accepted)
        throw EFileFindException(SNotFound.arg(fileName));
    const QString chosen = QFileInfo(form.FileName).absoluteFilePath();
    const QString folder = WithSlash(QFileInfo(chosen).path());
    QStringList& remembered = Remembered();
    // Removing before prepending moves a known folder to the front instead of listing it twice, so
    // the folders used longest ago are the ones that fall off the end.
    remembered.removeAll(folder);
    remembered.prepend(folder);
    while (remembered.size() > MaxRemembered)
        remembered.removeLast();
    return chosen;
}
