// Document depots over compound files (CompoundFile.h) and over an SQLite depot store of our
// own. A compound-file depot writes its file whole on Commit and Close; a database depot holds a
// write transaction while open and commits it on Commit and Close.
#include "Depots.h"

#include "FileSave.h"
#include "GenUtils.h"
#include "OleAuto.h"
#include "PrpStrmsXML.h"
#include "ScopeCleanup.h"
#include "SqliteDb.h"
#include "StrmUtls.h"

#include <QBuffer>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

namespace {

// The table in CheckStorageResult keeps the addresses of the texts from here down to
// SStgReadFault, so they must stay objects of namespace scope that live as long as that static
// table.
const QString SStgPending = QStringLiteral("Часть данных для асинхронного доступа пока недоступна");
const QString SStgInvalidFunction = QStringLiteral("Неправильная комбинация параметров флага grfMode");
const QString SStgFileNotFound = QStringLiteral("Каталога (потока) с указанным именем не существует");
const QString SStgTooManyOpenFiles =
    QStringLiteral("Storage не был создан из-за слишком большого количества открытых файлов");
const QString SStgAccessDenied = QStringLiteral("Недостаточно прав для создания (открытия) каталога");
const QString SStgInsufficientMemory = QStringLiteral("Недостаточно памяти");
const QString SStgInvalidPointer = QStringLiteral("Неверный указатель");
const QString SStgFileAlreadyExists = QStringLiteral("Каталог (поток) с указанным именем уже существует");
const QString SStgInvalidParameter = QStringLiteral("Неверен один из параметров");
const QString SStgInvalidName = QStringLiteral("Неправильное имя каталога (файла)");
const QString SStgInvalidFlag = QStringLiteral("Неправильно установлен флаг grfMode");
const QString SStgReverted =
    QStringLiteral("Storage был возвращен в исходное состояние командой возврата в режиме транзакции");
const QString SStgUnknown = QStringLiteral("Неизвестная ошибка с кодом %1");
// Causes that only this platform reports; each says what happened.
const QString SStgShareViolation = QStringLiteral("Файл занят другим процессом");
const QString SStgCorrupt = QStringLiteral("Файл повреждён или не является составным документом");
const QString SStgPathNotFound = QStringLiteral("Папка файла не существует");
const QString SStgMediumFull = QStringLiteral("Недостаточно места на диске");
const QString SStgWriteFault = QStringLiteral("Ошибка записи файла");
const QString SStgTooDeep = QStringLiteral("Каталоги составного документа не могут быть вложены глубже 64 уровней");
const QString SStgReadFault = QStringLiteral("Ошибка чтения файла");

const QString SDocumentNotOpen = QStringLiteral("Документ не открыт");
const QString SCannotSaveExisting = QStringLiteral("Невозможно сохранить данные в существующий файл %1");
const QString SFileNotFound = QStringLiteral("Файл %1 не найден");
const QString SSaveAsFailed = QStringLiteral("Ошибка сохранения в другой файл");
const QString SOutOfMemory = QStringLiteral("Недостаточно оперативной памяти для выполнения операции");
const QString SNoDirName = QStringLiteral("Имя вложенного хранилища не задано");
const QString SNoStreamName = QStringLiteral("Имя вложенного потока не задано");
const QString SNoItemName = QStringLiteral("Имя вложенного потока или хранилища не задано");
const QString SNoNewItemName = QStringLiteral("Новое имя вложенного потока или хранилища не задано");
const QString SNoClassId = QStringLiteral("Идентификатор класса в хранилище этого типа недоступен");
const QString SDepotTooDeep = QStringLiteral("Слишком глубокая вложенность каталогов хранилища");
// The database depot store.
const QString SDBOpenFailed = QStringLiteral("Не удалось открыть базу данных хранилища \"%1\": %2");
const QString SDBFailed = QStringLiteral("Ошибка базы данных хранилища: %1");
const QString SDBDepotNotFound = QStringLiteral("Хранилище \"%1\" в базе данных \"%2\" не найдено");
const QString SDBItemNotFound = QStringLiteral("Элемент \"%1\" хранилища не найден");
const QString SDBReadOnly = QStringLiteral("Хранилище открыто только для чтения");
const QString SDBNotOpen = QStringLiteral("Хранилище базы данных не открыто");
const QString SDBItemExists = QStringLiteral("Элемент \"%1\" хранилища уже существует");

// Used for the file itself and for the storages and streams inside it. STGM_CREATE asks for
// replacement, so creating an element under a name already taken discards the old one instead of
// failing.
constexpr uint32_t kModeCreate = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE; // 0x1012
constexpr uint32_t kModeReadWrite = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;            // 0x12
constexpr uint32_t kModeRead = STGM_SHARE_DENY_WRITE | STGM_READ;                     // 0x20
// The file itself is opened for reading with kModeRead, which leaves room for other readers.
// Elements inside a storage are opened share-exclusive even for reading, as structured storage
// demands, hence this second read mode.
constexpr uint32_t kModeSubRead = STGM_SHARE_EXCLUSIVE | STGM_READ;                   // 0x10

// Depot directories nested deeper than this are not exported: the export recurses per level.
constexpr int kMaxExportDepth = 64;

// These two names are part of the stored document format. Under a changed name the streams of
// documents already saved would no longer be found.
const QString kDocumentInfo = QStringLiteral("DocumentInfo");
const QString kDocumentPreview = QStringLiteral("DocumentPreview");

// Day 0 of an automation date is 30.12.1899 and the fraction is the time of day, which floor
// drops: 45000.75 gives 15.03.2023.
QString dateText(double days)
{
    const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(days)));
    return date.toString(QStringLiteral("dd.MM.yyyy"));
}

} // namespace

// Turns a storage result into an exception. Success codes are the non-negative ones, so S_FALSE
// passes as well as S_OK. Callers that tolerate some failures test the code themselves first and
// pass on just the rest.
void CheckStorageResult(HRESULT code)
{
    if (code >= 0)
        return;
    // Built once, on the first failure. Several codes may share a text, as the three kinds of
    // sharing conflict do; the exception still carries the exact code, so callers can tell them
    // apart.
    static const std::map<HRESULT, const QString*> texts = {
        {E_PENDING, &SStgPending},
        {STG_E_INVALIDFUNCTION, &SStgInvalidFunction},
        {STG_E_FILENOTFOUND, &SStgFileNotFound},
        {STG_E_TOOMANYOPENFILES, &SStgTooManyOpenFiles},
        {STG_E_ACCESSDENIED, &SStgAccessDenied},
        {STG_E_INSUFFICIENTMEMORY, &SStgInsufficientMemory},
        {STG_E_INVALIDPOINTER, &SStgInvalidPointer},
        {STG_E_FILEALREADYEXISTS, &SStgFileAlreadyExists},
        {STG_E_INVALIDPARAMETER, &SStgInvalidParameter},
        {STG_E_INVALIDNAME, &SStgInvalidName},
        {STG_E_INVALIDFLAG, &SStgInvalidFlag},
        {STG_E_REVERTED, &SStgReverted},
        {STG_E_SHAREVIOLATION, &SStgShareViolation},
        {STG_E_LOCKVIOLATION, &SStgShareViolation},
        {STG_E_INUSE, &SStgShareViolation},
        {STG_E_DOCFILECORRUPT, &SStgCorrupt},
        {STG_E_PATHNOTFOUND, &SStgPathNotFound},
        {STG_E_MEDIUMFULL, &SStgMediumFull},
        {STG_E_CANTSAVE, &SStgWriteFault},
        {STG_E_WRITEFAULT, &SStgWriteFault},
        {STG_E_DOCFILETOOLARGE, &SStgTooDeep},
        {STG_E_READFAULT, &SStgReadFault},
    };
    // An interrupted save that could not be undone, or a save refused for a reason no code
    // names, is described where the failure was found.
    if (code == STG_E_INCOMPLETE || code == STG_E_CANTSAVE)
        if (const std::optional<TErrorInfo> info = GetErrorInfo(); info && !info->Description.isEmpty())
            throw EStorageError(code, info->Description);
    // A code without an entry is shown as a signed decimal number: E_FAIL (0x80004005) would read
    // -2147467259. STG_E_INCOMPLETE also ends here when no error description was left for it.
    const auto it = texts.find(code);
    throw EStorageError(code, it != texts.end() ? *it->second : SStgUnknown.arg(code));
}

// ---------------------------------------------------------------------------------------------
// TDepotDir

std::unique_ptr<TPropertyStream> TDepotDir::CreatePropertyStream(TDepotDir& dir, const QString& streamName,
                                                                 const QString& propertyStreamName,
                                                                 TPropertyStreamClass cls)
{
    // The property stream shares ownership of the binary stream, so the returned object alone
    // keeps both alive. Creation needs a definite format, therefore a null cls falls back to the
    // default class.
    std::shared_ptr<TStream> stream = dir.CreateStream(streamName);
    return ::OpenPropertyStream(std::move(stream), propertyStreamName, false, cls ? cls : DefaultPropertyStreamClass());
}

// Opens the binary stream and lays a property stream over it. ps is emptied first, so after a
// false return it holds nothing from an earlier call. raiseErrors governs just the opening of the
// binary stream; an exception from the property stream layer passes through in either case.
bool TDepotDir::OpenPropertyStream(TDepotDir& dir, const QString& streamName, std::unique_ptr<TPropertyStream>& ps,
                                   bool raiseErrors, TPropertyStreamClass cls, const QString& propertyStreamName,
                                   bool createIfMissing)
{
    ps.reset();
    std::unique_ptr<TStream> stream;
    if (!dir.OpenStream(streamName, stream, raiseErrors, createIfMissing) || !stream)
        return false;
    // Unlike CreatePropertyStream, a null cls is handed on as it is and not replaced by the
    // default class, because the stream already has a format of its own.
    ps = ::OpenPropertyStream(std::shared_ptr<TStream>(std::move(stream)), propertyStreamName, false, cls);
    return ps != nullptr;
}

void TDepotDir::WriteDocumentPreview(TDepotDir& dir, const QImage& bitmap)
{
    // An empty picture returns before the stream is touched, so a preview stored earlier stays as
    // it was.
    if (bitmap.isNull() || bitmap.width() == 0 || bitmap.height() == 0)
        return;
    // The picture is encoded in memory before CreateStream replaces the old preview. With the
    // steps swapped, a failed encoding would leave the document with an empty preview stream.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!bitmap.save(&buffer, "PNG"))
        throw EStorageException(SOutOfMemory);
    std::unique_ptr<TStream> stream = dir.CreateStream(kDocumentPreview);
    stream->WriteBuffer(png.constData(), png.size());
}

// ---------------------------------------------------------------------------------------------
// TDepot

TGUID TDepot::ReadClassID() { throw EStorageException(SNoClassId); }

// Default for depots that have no place for a class identifier; TStorageDepot overrides both this
// and ReadClassID.
void TDepot::WriteClassID(const TGUID&) { throw EStorageException(SNoClassId); }

// A depot counts as open exactly while it has a root directory, so Close has to drop the root and
// the opening methods may set it only once the storage is usable.
void TDepot::CheckOpen()
{
    if (!GetRoot())
        throw EStorageError(E_FAIL, SDocumentNotOpen);
}

namespace {

// Writes one directory as properties and recurses into subdirectories, each in a property
// directory of its own. The root has depth 0, so depths 0 to 64 are exported and a directory at
// depth 65 raises.
void exportDir(TDepotDir& dir, TPropertyStream& ps, int depth)
{
    if (depth > kMaxExportDepth)
        throw EStorageException(SDepotTooDeep);
    const int32_t count = dir.GetCount();
    // The count covers skipped items too, and the numbers in the directory names are positions in
    // the source. With three items of which the second has no known kind, the count is 3 and just
    // Depot-DirItem-0 and Depot-DirItem-2 exist, so a reader has to accept gaps.
    ps.WriteInteger(QStringLiteral("Depot-DirItemCount"), count, 0);
    for (int32_t i = 0; i < count; ++i) {
        QString name;
        uint8_t kind = dikNone;
        dir.GetItem(i, name, kind);
        if (kind == dikNone)
            continue;
        // Name and type are written before the content is opened. An item that cannot be opened,
        // for example because it is held elsewhere, therefore still appears in the export, without
        // content, and the remaining items follow.
        InPropertyDirectory(ps, QStringLiteral("Depot-DirItem-") + QString::number(i), true, [&] {
            ps.WriteString(QStringLiteral("Depot-DirItemName"), name, QString());
            ps.WriteInteger(QStringLiteral("Depot-DirItemType"), kind, 0);
            if (kind == dikDirectory) {
                std::unique_ptr<TDepotDir> sub;
                if (dir.OpenDir(name, sub, false, false) && sub)
                    exportDir(*sub, ps, depth + 1);
            } else if (kind == dikStream) {
                std::unique_ptr<TStream> stream;
                if (dir.OpenStream(name, stream, false, false) && stream)
                    ps.WriteStream(QStringLiteral("Depot-BinaryStream"), stream.get());
            } else if (kind == dikPropertyStream) {
                // The content is copied property by property and not as raw bytes, so it takes on
                // the format of the target; an export to XML thus stays readable throughout.
                std::unique_ptr<TPropertyStream> source;
                if (TDepotDir::OpenPropertyStream(dir, name, source, false))
                    CopyPropertyStream(*source, &ps, true);
            }
        });
    }
}

} // namespace

void TDepot::ExportToPropertyStream(TPropertyStream& ps)
{
    CheckOpen();
    // Committing first means that a write that failed earlier in a database depot is raised here,
    // before anything has been exported.
    Commit();
    exportDir(*GetRoot(), ps, 0);
}

void TDepot::ExportToFile(const QString& fileName, const QString& streamName, bool backup, TPropertyStreamClass cls)
{
    // A copy, not a rename: the file keeps its other names, links, mode and owner.
    if (backup && QFileInfo::exists(fileName))
        SaveBackupCopy(fileName, fileName + QLatin1Char('~'));
    // Opening with fmCreate gives up the old content of the file, so the backup has to be complete
    // by now. If the copy raises, the target has not been touched yet.
    std::unique_ptr<TPropertyStream> ps = OpenPropertyStreamFile(fileName, FileMode::fmCreate, streamName, cls);
    ExportToPropertyStream(*ps);
    // Closed explicitly so that an error met while finishing the file reaches the caller, which an
    // exception inside a destructor could not do.
    ps->Close();
}

void TDepot::ExportToXMLFile(const QString& fileName, const QString& streamName, bool backup)
{
    ExportToFile(fileName, streamName, backup, TPropertyStreamXML::ClassInfo());
}

// ---------------------------------------------------------------------------------------------
// TStorageDepotDir

TStorageDepotDir::TStorageDepotDir(TStorageDepot& depot, ComPtr<IStorage> storage)
    : depot_(depot), storage_(std::move(storage))
{}

std::unique_ptr<TDepotDir> TStorageDepotDir::CreateDir(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoDirName);
    ComPtr<IStorage> sub;
    CheckStorageResult(storage_->CreateStorage(name, kModeCreate, sub));
    return std::make_unique<TStorageDepotDir>(depot_, std::move(sub));
}

// Returns true with dir set, or false with dir empty. With raiseErrors false the ordinary failures
// come back as false, but a failure in the CreateDir call made for createIfMissing still raises.
bool TStorageDepotDir::OpenDir(const QString& name, std::unique_ptr<TDepotDir>& dir, bool raiseErrors,
                               bool createIfMissing)
{
    dir.reset();
    if (name.isEmpty()) {
        if (raiseErrors)
            throw Exception(SNoDirName);
        return false;
    }
    ComPtr<IStorage> sub;
    const HRESULT hr = storage_->OpenStorage(name, depot_.ReadOnly() ? kModeSubRead : kModeReadWrite, sub);
    if (Succeeded(hr)) {
        dir = std::make_unique<TStorageDepotDir>(depot_, std::move(sub));
        return true;
    }
    // Creation is limited to a name that does not exist. After any other failure, such as a
    // directory held open elsewhere, CreateDir would ask for replacement and put existing data at
    // risk.
    if (createIfMissing && hr == STG_E_FILENOTFOUND) {
        dir = CreateDir(name);
        return true;
    }
    if (raiseErrors)
        CheckStorageResult(hr);
    return false;
}

std::unique_ptr<TStream> TStorageDepotDir::CreateStream(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoStreamName);
    ComPtr<IStream> stream;
    CheckStorageResult(storage_->CreateStream(name, kModeCreate, stream));
    return std::make_unique<TOleStream>(std::move(stream));
}

// Follows the same steps as OpenDir with one difference: an empty name raises whatever raiseErrors
// says, where OpenDir may answer false.
bool TStorageDepotDir::OpenStream(const QString& name, std::unique_ptr<TStream>& stream, bool raiseErrors,
                                  bool createIfMissing)
{
    stream.reset();
    if (name.isEmpty())
        throw Exception(SNoStreamName);
    ComPtr<IStream> s;
    const HRESULT hr = storage_->OpenStream(name, depot_.ReadOnly() ? kModeSubRead : kModeReadWrite, s);
    if (Succeeded(hr)) {
        stream = std::make_unique<TOleStream>(std::move(s));
        return true;
    }
    if (createIfMissing && hr == STG_E_FILENOTFOUND) {
        stream = CreateStream(name);
        return true;
    }
    if (raiseErrors)
        CheckStorageResult(hr);
    return false;
}

// Brings the cached element list up to date. The storage's change stamp tells whether anything
// happened since the last listing, so a loop over GetItem enumerates the elements once and not for
// each index.
void TStorageDepotDir::refresh()
{
    const uint64_t stamp = storage_->ChangeStamp();
    if (itemsValid_ && stamp == itemsStamp_)
        return;
    std::vector<TStatStg> stats;
    if (Failed(storage_->EnumElements(stats)))
        stats.clear();
    // Kinds already detected stay valid for elements whose content did not change.
    std::map<QString, CachedItem> known;
    // Detecting a kind means opening the stream and examining its content, so earlier results are
    // carried over by name.
    for (CachedItem& item : items_)
        known.emplace(item.stat.Name, item);
    std::vector<CachedItem> fresh;
    fresh.reserve(stats.size());
    for (TStatStg& stat : stats) {
        CachedItem item;
        const auto it = known.find(stat.Name);
        // A kind is reused when name, type and change count all agree. A stream that was rewritten
        // has another count and one that was renamed is not found under its new name, so both are
        // examined again.
        if (it != known.end() && it->second.stat.ChangeCount == stat.ChangeCount && it->second.stat.Type == stat.Type)
            item.kind = it->second.kind;
        item.stat = std::move(stat);
        fresh.push_back(std::move(item));
    }
    items_ = std::move(fresh);
    itemsStamp_ = stamp;
    itemsValid_ = true;
}

// Decides lazily what an element is and remembers the answer in the cached item. Storages are
// known from their type alone; a stream has to be opened, because a property stream is told from a
// plain one by its content.
uint8_t TStorageDepotDir::detectKind(CachedItem& item)
{
    if (item.kind != dikNone)
        return item.kind;
    if (item.stat.Type == STGTY_STORAGE)
        return item.kind = dikDirectory;
    if (item.stat.Type != STGTY_STREAM)
        return dikNone;
    ComPtr<IStream> s;
    if (Failed(storage_->OpenStream(item.stat.Name, kModeSubRead, s)))
        return dikStream; // held open elsewhere: not cached, asked again next time
    // The probing stream is local and releases the exclusive opening on return. If it lived
    // longer, the OpenStream call that a caller like exportDir makes right after GetItem would
    // meet a sharing conflict.
    TOleStream stream(std::move(s));
    return item.kind = FindPropertyStreamClassForStream(stream, QString()) ? dikPropertyStream : dikStream;
}

int32_t TStorageDepotDir::GetCount()
{
    refresh();
    return static_cast<int32_t>(items_.size());
}

// A position outside the list gives an empty name and dikNone and does not raise. The list is
// refreshed on each call, so creating or deleting items between calls can shift the positions of
// the others.
void TStorageDepotDir::GetItem(int32_t index, QString& name, uint8_t& kind)
{
    refresh();
    name.clear();
    kind = dikNone;
    if (index < 0 || index >= static_cast<int32_t>(items_.size()))
        return;
    CachedItem& item = items_[static_cast<size_t>(index)];
    name = item.stat.Name;
    kind = detectKind(item);
}

// False covers every failure of the storage, a missing element as well as one that cannot be
// removed; just an empty name raises.
bool TStorageDepotDir::DeleteItem(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoItemName);
    return Succeeded(storage_->DestroyElement(name));
}

bool TStorageDepotDir::RenameItem(const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty())
        throw Exception(SNoItemName);
    if (newName.isEmpty())
        throw Exception(SNoNewItemName);
    return Succeeded(storage_->RenameElement(oldName, newName));
}

// ---------------------------------------------------------------------------------------------
// TStorageDepot

TStorageDepot::~TStorageDepot()
{
    // Close raises when the final commit fails, and an exception leaving a destructor would end
    // the program. Callers who need to know whether the document was written must call Close or
    // Commit themselves.
    try {
        Close();
    } catch (...) {
        // A failed final write leaves the previous file in place; nobody is left to tell.
    }
}

void TStorageDepot::takeRoot(ComPtr<IStorage> storage)
{
    // The directory holds a reference to this depot and asks it for ReadOnly when opening
    // elements, and subdirectories inherit that reference. Directory objects must therefore not be
    // used after the depot is destroyed.
    root_ = std::make_unique<TStorageDepotDir>(*this, std::move(storage));
}

TGUID TStorageDepot::ReadClassID()
{
    CheckOpen();
    TStatStg stat;
    // A closed depot raises, but a storage that cannot describe itself is reported as having the
    // null identifier.
    if (Failed(root_->Storage()->Stat(stat)))
        return GUID_NULL;
    return stat.Clsid;
}

void TStorageDepot::WriteClassID(const TGUID& classId)
{
    CheckOpen();
    CheckStorageResult(root_->Storage()->SetClass(classId));
}

void TStorageDepot::CreateNew(const QString& name, bool backup)
{
    // Closing comes first because the new name may be the file this depot holds now. Its own
    // exclusive opening would otherwise make the check below refuse the file.
    Close();
    const QFileInfo info(name);
    if (backup && info.exists()) {
        // A file held by another process is not moved aside under its holder.
        if (!FileShareAllows(name, FileMode::fmOpenReadWrite | FileMode::fmShareExclusive))
            throw EStorageError(STG_E_ACCESSDENIED, SCannotSaveExisting.arg(info.absoluteFilePath()));
        // Copied aside, so the document stays whole (and keeps its links) until it is replaced.
        try {
            SaveBackupCopy(name, name + QLatin1Char('~'));
        } catch (const Exception&) {
            throw EStorageError(STG_E_ACCESSDENIED, SCannotSaveExisting.arg(info.absoluteFilePath()));
        }
    }
    // Missing parent folders are created as well; mkpath also succeeds when the folder is already
    // there.
    if (!QDir().mkpath(info.absolutePath()))
        CheckStorageResult(STG_E_ACCESSDENIED);
    ComPtr<IStorage> storage;
    CheckStorageResult(StgCreateDocfile(name, kModeCreate, storage));
    // The fields are set once the storage exists. After a failure above, the depot stays in the
    // state Close left: no root, no file name, read-only.
    takeRoot(std::move(storage));
    fileName_ = name;
    readOnly_ = false;
}

// Opens an existing file or, with createIfMissing, makes a new one and reports that in created. A
// depot made here is writable even when readOnly was asked for, since CreateNew decides the
// access.
void TStorageDepot::Open(const QString& name, bool readOnly, bool& created, bool createIfMissing)
{
    Close();
    created = false;
    if (QFileInfo::exists(name)) {
        ComPtr<IStorage> storage;
        const HRESULT hr = StgOpenStorage(name, readOnly ? kModeRead : kModeReadWrite, storage);
        if (Succeeded(hr)) {
            takeRoot(std::move(storage));
            fileName_ = name;
            readOnly_ = readOnly;
            return;
        }
        // Only a file that was read and is no compound file is replaced (and kept as the
        // backup); one that is locked or may not be read is left alone and the cause raised.
        if (createIfMissing && hr == STG_E_DOCFILECORRUPT) {
            CreateNew(name, true);
            created = true;
            return;
        }
        // hr is a failure at this point, so this call raises; the lines below are reached just for
        // a file that does not exist.
        CheckStorageResult(hr);
    }
    if (!createIfMissing)
        throw EStorageError(STG_E_FILENOTFOUND, SFileNotFound.arg(name));
    CreateNew(name, true);
    created = true;
}

void TStorageDepot::SaveAs(const QString& name)
{
    CheckOpen();
    // Switching to another file is an ability of the root storage, offered through an interface of
    // its own, so the storage is asked for it and its absence is reported as a failed save.
    ComPtr<IRootStorage> rootStorage = ComPtr<IStorage>(root_->Storage()).As<IRootStorage>();
    if (!rootStorage)
        throw EStorageException(SSaveAsFailed);
    // The target is replaced only once the new file is complete (SwitchToFile writes it beside
    // and renames); a failure leaves it as it was.
    CheckStorageResult(rootStorage->SwitchToFile(name));
    CheckStorageResult(root_->Storage()->Commit());
    // From here on the depot works on the new file: later commits go there, and a depot that was
    // read-only or lived in memory becomes an ordinary writable one.
    fileName_ = name;
    readOnly_ = false;
    memory_ = false;
}

void TStorageDepot::Commit()
{
    CheckOpen();
    CheckStorageResult(root_->Storage()->Commit());
}

// Commits a writable depot, then gives up the root whether or not the commit worked. The result is
// kept in hr and raised last, so a failed write still leaves the depot closed. On a closed depot
// this does nothing harmful, which CreateNew and Open rely on when they call it first.
void TStorageDepot::Close()
{
    HRESULT hr = S_OK;
    // readOnly_ has to be read before it is reset below; a depot opened for reading must not try
    // to write its file.
    if (root_ && !readOnly_)
        hr = root_->Storage()->Commit();
    fileName_.clear();
    readOnly_ = true;
    root_.reset();
    memory_ = false;
    CheckStorageResult(hr);
}

QByteArray TStorageDepot::MemoryBytes() const { return root_ ? StgMemoryBytes(root_->Storage()) : QByteArray(); }

std::unique_ptr<TStorageDepot> CreateMemoryDepot()
{
    auto depot = std::make_unique<TStorageDepot>();
    ComPtr<IStorage> storage;
    const HRESULT hr = StgCreateDocfileInMemory(storage);
    // Lack of memory gets the general out-of-memory code and text, because the storage wording
    // would speak of a file operation that did not take place.
    if (hr == STG_E_INSUFFICIENTMEMORY)
        throw EStorageError(E_OUTOFMEMORY, SOutOfMemory);
    CheckStorageResult(hr);
    depot->takeRoot(std::move(storage));
    depot->readOnly_ = false;
    depot->memory_ = true;
    return depot;
}

// ---------------------------------------------------------------------------------------------
// The database depot store: one SQLite file holds named depots; each depot is a tree of items
// (directories and streams with their bytes). An open depot holds a write transaction of the
// file, so one process writes a depot file at a time; Commit ends it and begins the next. A
// commit is all or nothing: once a write fails (SQLite may then have rolled the transaction
// back under us), no later write may run on its own, and Commit rolls back and raises that
// first failure, leaving the depot as it was committed last.

[[noreturn]] void raiseDepotFailure(const TSqliteFailure& failure) { throw EOleError(SDBFailed.arg(failure.message)); }

// The connection, its transaction and the chosen depot in one object, shared by TDBDepot, its
// directories and its streams through shared_ptr. A directory or stream that outlives the closing
// of the depot thus finds a closed connection instead of a dangling pointer.
struct TDepotDatabase {
    TSqliteDb db{raiseDepotFailure};
    // Zero means that no depot is selected; CheckOpen relies on it, and CloseDb puts both ids back
    // to zero.
    int64_t depotId = 0;
    int64_t rootId = 0;
    bool readOnly = true;
    bool inTransaction = false;
    // The message of the first failed write since the last commit, raised again by Commit.
    QString failure;

    ~TDepotDatabase() { CloseDb(); }

    QString ErrorText() const { return db.IsOpen() ? db.LastFailure().message : QStringLiteral("—"); }

    void Exec(const char* sql) { db.Exec(sql); }

    // False with why set when SQLite cannot open the file.
    bool Connect(const QByteArray& target, int flags, QString& why)
    {
        CloseDb();
        TSqliteFailure refusal;
        if (db.Open(target, flags | SqliteOpen::kFullMutex, refusal)) {
            // In milliseconds: a lock held by another connection is waited for up to two seconds
            // before SQLite reports the file as busy. That covers a short commit elsewhere, but
            // not another program that keeps the depot open for writing.
            db.SetBusyTimeout(2000);
            return true;
        }
        why = refusal.message;
        return false;
    }

    // A reader of a WAL file needs its shared-memory file, which a user who may not write the
    // folder (or a read-only medium) cannot create. When no writer has the file open (no
    // write-ahead log beside it) nothing can change under the reader, so the file is then read
    // as immutable, without that file and without locks.
    void ConnectForReading(const QString& fileName)
    {
        const QByteArray path = QFile::encodeName(fileName);
        QString why;
        // SQLite reads the file lazily, so a successful opening proves little. The small query on
        // sqlite_master forces the first real read, and a missing right or a file that is no
        // database shows up here.
        if (Connect(path, SqliteOpen::kReadOnly, why)) {
            if (db.TryExec("SELECT count(*) FROM sqlite_master") == SqliteCode::kOk)
                return;
            const TSqliteFailure refusal = db.LastFailure();
            why = refusal.message;
            const QFileInfo wal(fileName + QStringLiteral("-wal"));
            const bool needsSharedMemory =
                refusal.Primary() == SqliteCode::kCantOpen || refusal.Primary() == SqliteCode::kReadOnly;
            if (needsSharedMemory && (!wal.exists() || wal.size() == 0)) {
                // The path is percent-encoded because characters such as ? and # have a meaning in
                // a URI: /data/a?b.db becomes file:/data/a%3Fb.db?immutable=1. The slash is
                // exempted so that the path keeps its structure.
                const QByteArray uri =
                    "file:" + QUrl::toPercentEncoding(QFileInfo(fileName).absoluteFilePath(), "/") + "?immutable=1";
                if (Connect(uri, SqliteOpen::kReadOnly | SqliteOpen::kUri, why)
                    && db.TryExec("SELECT count(*) FROM sqlite_master") == SqliteCode::kOk)
                    return;
                // When the second Connect itself failed, why already holds its message and the
                // connection is closed. An open connection means that the query failed, so the
                // message is fetched now, before CloseDb.
                if (db.IsOpen())
                    why = ErrorText();
            }
            CloseDb();
        }
        throw EOleError(SDBOpenFailed.arg(fileName, why));
    }

    void OpenDb(const QString& fileName, bool readOnlyAccess)
    {
        CloseDb();
        readOnly = readOnlyAccess;
        QString why;
        if (readOnlyAccess)
            ConnectForReading(fileName);
        else if (!Connect(QFile::encodeName(fileName), SqliteOpen::kReadWrite | SqliteOpen::kCreate, why))
            throw EOleError(SDBOpenFailed.arg(fileName, why));
        if (!readOnlyAccess) {
            // With a write-ahead log, readers can go on while this depot holds its long write
            // transaction. SQLite does not change the journal mode inside a transaction, so this
            // has to run before Begin.
            Exec("PRAGMA journal_mode=WAL");
            // NOCASE folds the ASCII letters alone: "Plan" and "PLAN" name the same depot, while
            // Cyrillic names that differ in case are two depots.
            Exec("CREATE TABLE IF NOT EXISTS depots(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE)");
            Exec("CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, depot INTEGER NOT NULL, parent INTEGER,"
                 " name TEXT NOT NULL COLLATE NOCASE, kind INTEGER NOT NULL, data BLOB)");
            // Guards against two children of the same name in one directory. SQLite treats NULL
            // values as distinct in a unique index, so root items, whose parent is NULL, are not
            // covered; CreateDepotRecordNow keeps them single by removing the old depot first.
            Exec("CREATE UNIQUE INDEX IF NOT EXISTS items_name ON items(depot, parent, name)");
        }
        Begin();
    }

    // Discards whatever was not committed, so a caller that wants the changes kept must call
    // Commit first, as TDBDepot::Close does. It may be called repeatedly, and the destructor calls
    // it too.
    void CloseDb()
    {
        if (db.IsOpen() && inTransaction)
            db.TryExec("ROLLBACK"); // closing would roll it back too; this keeps the order plain
        db.Close();
        inTransaction = false;
        failure.clear();
        depotId = rootId = 0;
    }

    void Begin()
    {
        // IMMEDIATE takes the write lock at once, so a second writer is turned away when it opens
        // the depot and not in the middle of its work. A plain BEGIN takes no lock until the first
        // read, from which point the reader sees one unchanging state.
        Exec(readOnly ? "BEGIN" : "BEGIN IMMEDIATE");
        inTransaction = true;
    }

    void CheckOpen() const
    {
        if (!db.IsOpen() || !depotId)
            throw EOleError(SDBNotOpen);
    }

    void CheckWritable() const
    {
        CheckOpen();
        if (readOnly)
            throw EOleError(SDBReadOnly);
    }

    // Runs one change of the open transaction. After a failed change nothing more is written
    // until Commit has reported it: SQLite may have ended the transaction, and the writes that
    // follow would otherwise each commit on their own.
    template <class Change>
    auto Write(Change&& change)
    {
        // Tests the connection and not the selected depot, because CreateDepotRecord comes through
        // here before any depot id exists.
        if (!db.IsOpen())
            throw EOleError(SDBNotOpen);
        if (readOnly)
            throw EOleError(SDBReadOnly);
        if (!failure.isEmpty())
            throw EOleError(failure);
        // Commit may have been unable to start the next transaction. Without this step the change
        // would run outside a transaction and become permanent at once. A failing Begin is not
        // recorded in failure, so a later write may try again.
        if (!inTransaction)
            Begin();
        try {
            return change();
        } catch (const Exception& e) {
            failure = e.Message();
            throw;
        }
    }

    // Ends the open transaction: committed whole, or rolled back whole with the cause raised.
    void Commit()
    {
        CheckOpen();
        // Taking the message out of failure also clears it, so writing is possible again after
        // this call, whatever its outcome.
        QString cause = std::exchange(failure, QString());
        // COMMIT is attempted just when no write failed. After a failed one the remaining changes
        // are incomplete and go to the rollback below.
        if (cause.isEmpty() && inTransaction && db.TryExec("COMMIT") != SqliteCode::kOk)
            cause = SDBFailed.arg(ErrorText());
        // SQLite itself is asked whether a transaction is open, since after some errors it has
        // already rolled back on its own and inTransaction would be out of date.
        if (!cause.isEmpty() && db.InTransaction())
            db.TryExec("ROLLBACK");
        inTransaction = false;
        // The next transaction is begun by the next read or write when it cannot begin now.
        if (db.TryExec(readOnly ? "BEGIN" : "BEGIN IMMEDIATE") == SqliteCode::kOk)
            inTransaction = true;
        // Raised last, once the next transaction has been tried, so the depot can be used further
        // after the caller has handled the error.
        if (!cause.isEmpty())
            throw EOleError(cause);
    }

    bool FindDepot(const QString& name)
    {
        // The join takes the depot's id and that of its root item, the one without a parent, in a
        // single step. Both members change just when a row is found, so a failed search leaves an
        // earlier selection in place.
        TSqliteStatement s(
            db, "SELECT d.id, i.id FROM depots d JOIN items i ON i.depot = d.id AND i.parent IS NULL WHERE d.name = ?");
        s.Bind(1, name);
        if (!s.Step())
            return false;
        depotId = s.Int(0);
        rootId = s.Int(1);
        return true;
    }

    void CreateDepotRecord(const QString& name)
    {
        Write([&] { CreateDepotRecordNow(name); });
    }

    void CreateDepotRecordNow(const QString& name)
    {
        // An existing depot of that name is replaced with all its items; FindDepot has set depotId
        // for the two deletions. They belong to the open transaction, so the old depot returns if
        // the transaction is rolled back.
        if (FindDepot(name)) {
            TSqliteStatement(db, "DELETE FROM items WHERE depot = ?").Bind(1, depotId).Step();
            TSqliteStatement(db, "DELETE FROM depots WHERE id = ?").Bind(1, depotId).Step();
        }
        TSqliteStatement(db, "INSERT INTO depots(name) VALUES(?)").Bind(1, name).Step();
        // Has to be read before the next INSERT, which overwrites the last row id with that of the
        // root item.
        depotId = db.LastInsertRowId();
        TSqliteStatement(db, "INSERT INTO items(depot, parent, name, kind) VALUES(?, NULL, '', 1)")
            .Bind(1, depotId)
            .Step();
        rootId = db.LastInsertRowId();
    }

    // id and kind of a child; 0 when absent.
    int64_t FindChild(int64_t parent, const QString& name, int& kind)
    {
        // The name column is declared NOCASE, so the comparison ignores the case of ASCII letters.
        // kind is left untouched when nothing is found; callers must go by the returned id.
        TSqliteStatement s(db, "SELECT id, kind FROM items WHERE depot = ? AND parent = ? AND name = ?");
        s.Bind(1, depotId).Bind(2, parent).Bind(3, name);
        if (!s.Step())
            return 0;
        kind = int(s.Int(1));
        return s.Int(0);
    }

    void DeleteTree(int64_t id)
    {
        // Works through a list of pending ids instead of recursing, so deep trees do not use up
        // the call stack. For A with children B and C it takes A, queues B and C, deletes the row
        // of A and then handles the other two the same way.
        std::vector<int64_t> pending{id};
        while (!pending.empty()) {
            const int64_t current = pending.back();
            pending.pop_back();
            TSqliteStatement children(db, "SELECT id FROM items WHERE parent = ?");
            children.Bind(1, current);
            while (children.Step())
                pending.push_back(children.Int(0));
            TSqliteStatement(db, "DELETE FROM items WHERE id = ?").Bind(1, current).Step();
        }
    }

    int64_t CreateChild(int64_t parent, const QString& name, int kind)
    {
        CheckWritable();
        return Write([&] { return CreateChildNow(parent, name, kind); });
    }

    // Creating over an existing name replaces it whatever its kind: a new stream "Data" removes a
    // directory "DATA" with everything below it. Callers that want to keep what is there must look
    // with FindChild first.
    int64_t CreateChildNow(int64_t parent, const QString& name, int kind)
    {
        int existingKind = 0;
        if (const int64_t existing = FindChild(parent, name, existingKind))
            DeleteTree(existing);
        TSqliteStatement s(db, "INSERT INTO items(depot, parent, name, kind, data) VALUES(?, ?, ?, ?, ?)");
        s.Bind(1, depotId).Bind(2, parent).Bind(3, name).Bind(4, kind);
        // A parameter left unbound is NULL, so directories carry no data, while a new stream
        // starts with an empty value until its bytes are written back.
        if (kind == dikStream)
            s.BindBlob(5, QByteArray(""));
        s.Step();
        return db.LastInsertRowId();
    }

    // An item that no longer exists yields empty bytes, the same answer as for an empty stream.
    QByteArray GetData(int64_t id)
    {
        TSqliteStatement s(db, "SELECT data FROM items WHERE id = ?");
        s.Bind(1, id);
        return s.Step() ? s.Blob(0) : QByteArray();
    }

    void SetData(int64_t id, const QByteArray& data)
    {
        CheckWritable();
        Write([&] {
            TSqliteStatement(db, "UPDATE items SET data = ? WHERE id = ?").BindBlob(1, data).Bind(2, id).Step();
        });
    }
};

// The state behind one TDBDepotDir: the shared connection, the item id of the directory and a
// cached listing of its children.
struct TDepotDatabaseDir {
    std::shared_ptr<TDepotDatabase> depot;
    int64_t id = 0;
    // Names and kinds as of the last change of the file, for access by index.
    std::vector<std::pair<QString, uint8_t>> items;
    bool itemsValid = false;

    void Load()
    {
        // The counter covers changed rows of the whole connection, so a write in some other
        // directory causes a reload here too. That costs time but cannot leave this listing stale
        // after a change made through this depot.
        if (itemsValid && depot->db.TotalChanges() == changesSeen)
            return;
        items.clear();
        // Sorting by name keeps positions stable between reloads, which access by index needs. The
        // data is read along with the names because the kind depends on it, so listing a directory
        // loads the bytes of all its streams.
        TSqliteStatement s(depot->db,
                           "SELECT name, kind, data FROM items WHERE parent = ? ORDER BY name COLLATE NOCASE");
        s.Bind(1, id);
        while (s.Step()) {
            // The table knows just directories and streams; a property stream is stored as an
            // ordinary stream and recognised here by its content, as detectKind does for compound
            // files.
            uint8_t kind = uint8_t(s.Int(1));
            if (kind == dikStream) {
                const QByteArray data = s.Blob(2);
                TMemoryStream m(data);
                if (FindPropertyStreamClassForStream(m, QString()))
                    kind = dikPropertyStream;
            }
            items.emplace_back(s.Text(0), kind);
        }
        changesSeen = depot->db.TotalChanges();
        itemsValid = true;
    }
    int64_t changesSeen = -1;
};

// ---------------------------------------------------------------------------------------------
// TDBStream

TDBStream::TDBStream(std::shared_ptr<TDepotDatabase> depot, int64_t itemId)
    : TMemoryStream(depot->GetData(itemId)), depot_(std::move(depot)), itemId_(itemId)
{}

// The stream works on a copy in memory, loaded by the constructor, and the changed bytes go back
// to the table here. It must therefore be destroyed before the depot is committed or closed: a
// Commit made earlier lacks the changes, and after closing they are dropped.
TDBStream::~TDBStream()
{
    if (!changed_ || !depot_->db.IsOpen())
        return;
    try {
        depot_->SetData(itemId_, Bytes());
    } catch (...) {
        // SetData noted the cause; the depot's next Commit raises it.
    }
}

int64_t TDBStream::Write(const void* buffer, int64_t count)
{
    // Refused at the moment of writing, because the write-back in the destructor could not report
    // the error to the caller.
    if (depot_->readOnly)
        throw EWriteError(SDBReadOnly);
    changed_ = true;
    return TMemoryStream::Write(buffer, count);
}

void TDBStream::SetSize(int64_t newSize)
{
    if (depot_->readOnly)
        throw EWriteError(SDBReadOnly);
    changed_ = true;
    TMemoryStream::SetSize(newSize);
}

// ---------------------------------------------------------------------------------------------
// TDBDepotDir

TDBDepotDir::TDBDepotDir(std::shared_ptr<TDepotDatabaseDir> dir) : dir_(std::move(dir)) {}

TDBDepotDir::~TDBDepotDir() = default;

namespace {

std::unique_ptr<TDepotDir> makeDBDir(const std::shared_ptr<TDepotDatabase>& depot, int64_t id)
{
    // Every call makes a listing cache of its own, so two objects for the same directory share the
    // connection but not the cached items.
    auto dir = std::make_shared<TDepotDatabaseDir>();
    dir->depot = depot;
    dir->id = id;
    return std::make_unique<TDBDepotDir>(std::move(dir));
}

} // namespace

std::unique_ptr<TDepotDir> TDBDepotDir::CreateDir(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoDirName);
    dir_->depot->CheckOpen();
    return makeDBDir(dir_->depot, dir_->depot->CreateChild(dir_->id, name, dikDirectory));
}

// Looks the name up and tells three cases apart: a directory is opened, a free name may be
// created, and a name taken by a stream counts as not found.
bool TDBDepotDir::OpenDir(const QString& name, std::unique_ptr<TDepotDir>& dir, bool raiseErrors, bool createIfMissing)
{
    dir.reset();
    if (name.isEmpty()) {
        if (raiseErrors)
            throw Exception(SNoDirName);
        return false;
    }
    dir_->depot->CheckOpen();
    int kind = 0;
    const int64_t id = dir_->depot->FindChild(dir_->id, name, kind);
    if (id && kind == dikDirectory) {
        dir = makeDBDir(dir_->depot, id);
        return true;
    }
    // The test for !id protects a stream of that name. CreateDir replaces whatever it finds, so
    // calling it here on a mere difference of kind would delete the stream.
    if (createIfMissing && !id) {
        dir = CreateDir(name);
        return true;
    }
    if (raiseErrors)
        throw EOleError(SDBItemNotFound.arg(name));
    return false;
}

std::unique_ptr<TStream> TDBDepotDir::CreateStream(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoStreamName);
    dir_->depot->CheckOpen();
    // The item row is inserted right away with empty data; the bytes written to the returned
    // stream follow when it is destroyed.
    return std::make_unique<TDBStream>(dir_->depot, dir_->depot->CreateChild(dir_->id, name, dikStream));
}

bool TDBDepotDir::OpenStream(const QString& name, std::unique_ptr<TStream>& stream, bool raiseErrors,
                             bool createIfMissing)
{
    stream.reset();
    if (name.isEmpty())
        throw Exception(SNoStreamName);
    dir_->depot->CheckOpen();
    int kind = 0;
    const int64_t id = dir_->depot->FindChild(dir_->id, name, kind);
    // Property streams are accepted as well, since the table stores them with the kind dikStream.
    if (id && kind == dikStream) {
        stream = std::make_unique<TDBStream>(dir_->depot, id);
        return true;
    }
    if (createIfMissing && !id) {
        stream = CreateStream(name);
        return true;
    }
    if (raiseErrors)
        throw EOleError(SDBItemNotFound.arg(name));
    return false;
}

int32_t TDBDepotDir::GetCount()
{
    dir_->depot->CheckOpen();
    dir_->Load();
    return static_cast<int32_t>(dir_->items.size());
}

void TDBDepotDir::GetItem(int32_t index, QString& name, uint8_t& kind)
{
    dir_->depot->CheckOpen();
    dir_->Load();
    name.clear();
    kind = dikNone;
    if (index < 0 || index >= static_cast<int32_t>(dir_->items.size()))
        return;
    name = dir_->items[size_t(index)].first;
    kind = dir_->items[size_t(index)].second;
}

// False means that there is no such item. Other failures raise, unlike in
// TStorageDepotDir::DeleteItem, where they also come back as false. Deleting a directory removes
// its whole subtree.
bool TDBDepotDir::DeleteItem(const QString& name)
{
    if (name.isEmpty())
        throw Exception(SNoItemName);
    auto& depot = *dir_->depot;
    depot.CheckWritable();
    int kind = 0;
    const int64_t id = depot.FindChild(dir_->id, name, kind);
    if (!id)
        return false;
    depot.Write([&] { depot.DeleteTree(id); });
    return true;
}

bool TDBDepotDir::RenameItem(const QString& oldName, const QString& newName)
{
    if (oldName.isEmpty())
        throw Exception(SNoItemName);
    if (newName.isEmpty())
        throw Exception(SNoNewItemName);
    auto& depot = *dir_->depot;
    depot.CheckWritable();
    int kind = 0;
    const int64_t id = depot.FindChild(dir_->id, oldName, kind);
    if (!id)
        return false;
    // A new name held by a different item refuses the rename. Finding the item itself is allowed,
    // so that just the case can change: for "data" to "Data" the search returns the same id and
    // the update goes ahead.
    const int64_t other = depot.FindChild(dir_->id, newName, kind);
    if (other && other != id)
        return false;
    depot.Write([&] {
        TSqliteStatement(depot.db, "UPDATE items SET name = ? WHERE id = ?").Bind(1, newName).Bind(2, id).Step();
    });
    return true;
}

// ---------------------------------------------------------------------------------------------
// TDBDepot

namespace {

// ":Database:Depot" -> the database file and the depot's name in it.
void splitDatabaseName(const QString& name, QString& database, QString& depot)
{
    database = GetDepotDatabaseName(name);
    // The search starts at 1 to skip the leading colon. ":/srv/docs.db:Plan" gives the file
    // /srv/docs.db and the depot Plan; without a second colon the depot name is empty, and further
    // colons belong to the depot name.
    const qsizetype second = name.indexOf(QLatin1Char(':'), 1);
    depot = second < 0 ? QString() : name.mid(second + 1);
}

} // namespace

TDBDepot::TDBDepot() : depot_(std::make_shared<TDepotDatabase>()) {}

TDBDepot::~TDBDepot()
{
    try {
        Close();
    } catch (...) {
        // The transaction is rolled back; the stored depot keeps its last committed state.
    }
}

// Needs rootId, so FindDepot or CreateDepotRecord must have succeeded on the open connection
// before.
void TDBDepot::takeRoot() { root_ = makeDBDir(depot_, depot_->rootId); }

// The backup flag has no effect for a database depot. A depot of the same name is replaced inside
// the open transaction, so its stored content lasts until the first successful Commit or Close.
void TDBDepot::CreateNew(const QString& name, bool)
{
    Close();
    QString database, depotName;
    splitDatabaseName(name, database, depotName);
    {
        // If a step below raises, the connection is closed again; left open, it would go on
        // holding the write lock and keep other writers out.
        const auto close = OnScopeFailure([this] {
            depot_->CloseDb();
            root_.reset();
        });
        depot_->OpenDb(database, false);
        depot_->CreateDepotRecord(depotName);
        takeRoot();
    }
    fileName_ = name;
    readOnly_ = false;
}

void TDBDepot::Open(const QString& name, bool readOnly, bool& created, bool createIfMissing)
{
    Close();
    created = false;
    QString database, depotName;
    splitDatabaseName(name, database, depotName);
    {
        const auto close = OnScopeFailure([this] {
            depot_->CloseDb();
            root_.reset();
        });
        // Checked before OpenDb, because opening for writing creates the file and a mistyped name
        // would leave an empty database behind.
        if (!QFileInfo::exists(database) && !createIfMissing)
            throw EOleError(SDBDepotNotFound.arg(depotName, database));
        // A device or a pipe under the name would hold the program in SQLite's first read.
        if (const QFileInfo info(database); info.exists() && !info.isFile())
            throw EOleError(SDBOpenFailed.arg(database, StreamTexts::SNotRegularFile));
        // Read-only access is possible just for a file that exists. When it is missing and may be
        // created, the depot is opened for writing despite readOnly, which is why readOnly_ is
        // later taken from depot_ and not from the argument.
        depot_->OpenDb(database, readOnly && QFileInfo::exists(database));
        if (!depot_->FindDepot(depotName)) {
            if (!createIfMissing || depot_->readOnly)
                throw EOleError(SDBDepotNotFound.arg(depotName, database));
            depot_->CreateDepotRecord(depotName);
            created = true;
        }
        takeRoot();
    }
    fileName_ = name;
    readOnly_ = depot_->readOnly;
}

// For a depot open for reading this ends the current read transaction and starts another, so
// changes committed by others since then become visible.
void TDBDepot::Commit()
{
    depot_->CheckOpen();
    depot_->Commit();
}

// Commits, then closes in any case. Streams still held by callers are not written back here, and
// their later destruction finds the connection closed.
void TDBDepot::Close()
{
    if (!depot_->db.IsOpen()) {
        fileName_.clear();
        readOnly_ = true;
        root_.reset();
        return;
    }
    std::exception_ptr failure;
    try {
        // Without a selected depot there is nothing to save, and Commit would raise about a depot
        // that is not open.
        if (!depot_->readOnly && depot_->depotId)
            depot_->Commit();
    } catch (...) {
        // Raised once the depot is closed, so a failed commit still closes it.
        failure = std::current_exception();
    }
    fileName_.clear();
    readOnly_ = true;
    root_.reset();
    depot_->CloseDb();
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// Free routines

bool IsDatabaseDepotName(const QString& name) { return name.startsWith(QLatin1Char(':')); }

QString GetDepotDatabaseName(const QString& name)
{
    if (!IsDatabaseDepotName(name))
        return name;
    const qsizetype end = name.indexOf(QLatin1Char(':'), 1);
    // The length is end - 1 because the leading colon is not part of the path: in ":/a.db:X" the
    // second colon is at 6, and mid(1, 5) gives "/a.db".
    return end < 0 ? name.mid(1) : name.mid(1, end - 1);
}

// Gives a key for comparing names, not a path to open. The depot part is dropped and the rest put
// in upper case, so ":/data/a.db:One" and ":/data/a.db:Two" both give "/DATA/A.DB". File names
// become absolute with "." and ".." resolved in the text; symbolic links are not followed.
QString NormalizeDepotName(const QString& name)
{
    if (name.isEmpty())
        return QString();
    if (IsDatabaseDepotName(name))
        return GetDepotDatabaseName(name).toUpper();
    return QDir::cleanPath(QFileInfo(name).absoluteFilePath());
}

// A leading colon selects the database store; any other name is taken as the path of a compound
// file. The depot comes back open for writing.
std::unique_ptr<TDepot> CreateDepot(const QString& name, bool backup)
{
    std::unique_ptr<TDepot> depot;
    if (IsDatabaseDepotName(name))
        depot = std::make_unique<TDBDepot>();
    else
        depot = std::make_unique<TStorageDepot>();
    depot->CreateNew(name, backup);
    return depot;
}

std::unique_ptr<TPropertyStream> WriteDocumentInfo(TDepotDir& dir, const QString& application,
                                                   const QString& documentType, int32_t buildType, double buildDate,
                                                   int32_t build, int32_t release, int32_t minor, int32_t major,
                                                   const QString& company, const QString& author,
                                                   const QString& description, const QString& caption)
{
    // The stream is returned still open so that the caller can add properties of its own. In a
    // database depot it must be destroyed before Commit, or the saved document holds an empty
    // DocumentInfo.
    std::unique_ptr<TPropertyStream> ps = TDepotDir::CreatePropertyStream(dir, kDocumentInfo);
    const QString none;
    ps->WriteString(QStringLiteral("Application"), application, none);
    ps->WriteString(QStringLiteral("DocumentType"), documentType, none);
    ps->WriteString(QStringLiteral("Caption"), caption, none);
    ps->WriteString(QStringLiteral("Description"), description, none);
    ps->WriteString(QStringLiteral("Author"), author, none);
    ps->WriteString(QStringLiteral("Company"), company, none);
    ps->WriteString(
        QStringLiteral("AppVersion"),
        QStringLiteral("%1.%2.%3.%4 (%5)").arg(major).arg(minor).arg(release).arg(build).arg(dateText(buildDate)),
        none);
    ps->WriteInteger(QStringLiteral("AppVersionHigh"), major, -1);
    ps->WriteInteger(QStringLiteral("AppVersionMiddle"), minor, -1);
    ps->WriteInteger(QStringLiteral("AppVersionLow"), release, -1);
    ps->WriteInteger(QStringLiteral("AppVersionBuild"), build, -1);
    ps->WriteDateTime(QStringLiteral("AppVersionDate"), buildDate, -1.0);
    ps->WriteInteger(QStringLiteral("AppBuildType"), buildType, -1);
    return ps;
}

std::unique_ptr<TPropertyStream> WriteOwnDocumentInfo(TDepotDir& dir, const QString& application,
                                                      const QString& documentType, const QString& company,
                                                      const QString& author, const QString& description,
                                                      const QString& caption)
{
    // Takes the version fields from the running program's own data and passes them by name, which
    // keeps them in the build, release, minor, major order that WriteDocumentInfo expects.
    const TFileVersionData v = GetOwnVersionData();
    return WriteDocumentInfo(dir, application, documentType, v.BuildType, v.BuildDate, v.Build, v.Release, v.Minor,
                             v.Major, company, author, description, caption);
}
