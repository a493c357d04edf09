// The file manager, its clients and the file-type registry.
#include "FileMngr.h"

#include "Depots.h"
#include "SysEnviron.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>
#include <cerrno>
#include <utility>

using namespace FileManagerTexts;

namespace {

// Null until FileManager() first builds the manager and again after FreeFileManager. A client
// released while it is null skips the registry, so code here tests it before use.
TFileManager* theManager = nullptr;
// Both service pointers may be null. They are borrowed, not owned: nothing here deletes them, so
// whoever installs one keeps it alive while it is set.
IFileDialogServices* dialogServices = nullptr;
IFileLayerServices* layerServices = nullptr;
// -1 means not registered. InitializeFileMngr assigns the indexes and FinalizeFileMngr puts them
// back to -1.
int imageTypeIndex = -1;
int drawingTypeIndex = -1;

// Days from 1899-12-30 (the date-time origin) to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
// Noon on 1970-01-01 is 4.32e13 ns, which divided by this 8.64e13 gives 0.5, and with the epoch
// offset 25569.5.
constexpr double kNsPerDay = 86400.0 * 1e9;

// All zeros means that the file could not be examined. Change checks compare TimeNs, because Time
// is too coarse: near day 45000 a double moves in steps of about 630 ns.
struct FileStamp {
    int64_t Size = 0;
    int64_t TimeNs = 0;
    double Time = 0;
};

// Size and time come from one open handle, so both describe the same file even if the name is
// given to another file meanwhile. Every failure ends in the all-zero stamp and none is reported.
FileStamp readFileStamp(const QString& fileName)
{
    // Only regular files: opening a pipe would block.
    if (fileName.isEmpty() || !QFileInfo(fileName).isFile())
        return {};
    int error = 0;
    // Opened without denying anything to others, so taking a stamp does not keep other programs
    // from the file.
    const std::unique_ptr<TFileStream> stream =
        TFileStream::TryOpen(fileName, FileMode::fmOpenRead | FileMode::fmShareDenyNone, error);
    if (!stream)
        return {};
    const std::optional<int64_t> ns = FileHandleModifiedTimeNs(stream->Handle());
    if (!ns)
        return {};
    FileStamp stamp;
    stamp.Size = stream->Size();
    stamp.TimeNs = *ns;
    stamp.Time = static_cast<double>(*ns) / kNsPerDay + kUnixEpochDays;
    return stamp;
}

// The division drops everything below a millisecond, so two stamps that differ can still print the
// same text.
QString timeText(int64_t ns)
{
    return QDateTime::fromMSecsSinceEpoch(ns / 1000000, Qt::UTC)
        .toLocalTime()
        .toString(QStringLiteral("dd.MM.yyyy H:mm:ss"));
}

// Relative names are resolved against the current directory, which ExecuteSaveDialog changes. The
// file need not exist.
QString expandFileName(const QString& fileName) { return QDir::cleanPath(QFileInfo(fileName).absoluteFilePath()); }

// The new extension brings its own dot: map.txt with .ggd gives map.ggd, and map without an
// extension also gives map.ggd.
QString changeFileExt(const QString& fileName, const QString& ext)
{
    return fileName.left(fileName.size() - ExtractFileExt(fileName).size()) + ext;
}

// With no dialog services installed, both yes/no boxes answer yes. Unattended runs therefore save
// modified documents on unlock, reload files changed outside and move all users of a shared
// document together.
TFileAnswer ask(const QString& text, TFileMessageKind kind, TFileMessageButtons buttons)
{
    if (dialogServices != nullptr)
        return dialogServices->ShowFileMessage(text, kind, buttons);
    // Without a user interface the box's default button answers.
    return buttons == TFileMessageButtons::fmbOK ? TFileAnswer::faOK : TFileAnswer::faYes;
}

QString exceptionText(const std::exception& e)
{
    if (const auto* own = dynamic_cast<const Exception*>(&e))
        return own->Message();
    return QString::fromUtf8(e.what());
}

// Runs action, ignoring its failures.
template <class F>
void ignoringFailures(F&& action)
{
    try {
        action();
    } catch (...) {
        // Callers use this for steps whose failure changes nothing they must report.
    }
}

} // namespace

// The previous services are returned so that a caller can put them back later.
IFileDialogServices* SetFileDialogServices(IFileDialogServices* services)
{
    return std::exchange(dialogServices, services);
}

IFileLayerServices* SetFileLayerServices(IFileLayerServices* services)
{
    return std::exchange(layerServices, services);
}

IFileDialogServices* FileDialogServices() { return dialogServices; }
IFileLayerServices* FileLayerServices() { return layerServices; }

// ---------------------------------------------------------------------------------------------
// TFileClient

TFileClient::~TFileClient() { ReleaseFileLock(lock_); }

// Raises instead of returning null, so callers may use the result directly.
TFileClientCreatorClass TFileClient::GetCreator() const
{
    if (creator_ == nullptr)
        throw EFileManagerError(SInvalidClientType);
    return creator_;
}

// Raises when the document does not offer IFileManagerClient, so callers need no null test of
// their own.
IFileManagerClient& TFileClient::fileManagerClient() const
{
    auto* client = DocumentInterface<IFileManagerClient>(document_.get());
    if (client == nullptr)
        throw EFileManagerError(SInvalidClientType);
    return *client;
}

// The stamp is the baseline for CheckExternalChange. It has to be taken again after each read or
// write made by this program, or the program's own save would be reported as a change from
// outside.
void TFileClient::readStamp()
{
    const FileStamp stamp = readFileStamp(fileName_);
    fileSize_ = stamp.Size;
    fileTime_ = stamp.Time;
    fileTimeNs_ = stamp.TimeNs;
}

// Gives back one user's share. Only the last share unlocks the file, frees the document and
// deletes this object, so the caller must not use the client afterwards.
void TFileClient::Release(bool dontAsk)
{
    if (--userCount_ > 0)
        return;
    // Leaves the registry first, so that FindClient cannot hand out a client that is being taken
    // apart while Unlock shows a question or saves.
    if (theManager != nullptr)
        theManager->removeClient(this);
    // Deletes the client on every way out. Unlock may save, and a save can raise; the object is
    // already out of the registry then and nobody else would free it.
    struct Free {
        TFileClient* client;
        ~Free() { delete client; }
    } free{this};
    // Has to come before the document is dropped, since Unlock asks the document whether it is
    // modified and may save it.
    Unlock(dontAsk);
    document_.reset();
}

void ReleaseFileClient(TFileClient*& client, bool dontAsk)
{
    // The caller's pointer is cleared before the release, so it does not dangle even when Release
    // raises.
    TFileClient* held = std::exchange(client, nullptr);
    if (held != nullptr)
        held->Release(dontAsk);
}

// An untitled document goes to its memory stream, a named one to its file. A named file that
// cannot be locked sends the user to the save dialog, and the save goes on under the chosen name
// through SaveAs.
void TFileClient::Save()
{
    // Called only for its exception: a document of an unsuitable type stops the save before
    // anything has changed.
    fileManagerClient();
    const bool wasEditable = IsEditable();
    // Marked as modified until the write has succeeded. If the write raises, the mark stays and
    // the changes still count as unsaved.
    fileManagerClient().SetModified(true);
    if (memoryStream_) {
        // Emptied first, so that a document shorter than the last saved one leaves no old bytes
        // behind it.
        memoryStream_->SetSize(0);
        fileManagerClient().SaveToStream(*memoryStream_);
    } else {
        if (!wasEditable) {
            try {
                Lock();
            } catch (const std::exception& e) {
                ask(SSaveLocked.arg(fileName_, exceptionText(e)), TFileMessageKind::fmkError,
                    TFileMessageButtons::fmbOK);
                // Every user moves to the new name: a split would hand this caller's share to a
                // client it never hears of, and its later release would drop someone else's.
                SaveAs(FileManager().ExecuteSaveDialog(fileName_, fileType_), false);
                return;
            }
        }
        // The document rewrites its file: our own deny-write handle must not stand in its way.
        Unlock(true);
        // A failed save keeps the previous file; the client keeps holding it.
        auto relock = qScopeGuard([this] { ignoringFailures([this] { lock_ = TFileManager::LockFile(fileName_); }); });
        // If this raises, the guard takes the lock back through LockFile and not through Lock, so
        // no question about outside changes appears while the exception is on its way. After
        // success the Lock at the end of the method does it.
        fileManagerClient().Save();
        relock.dismiss();
    }
    fileManagerClient().SetModified(false);
    // Must precede Lock, which compares the file with this stamp. With the old stamp the file just
    // written would look changed by someone else.
    readStamp();
    ignoringFailures([this] { Lock(); });
}

// Returns the client that holds the new name: this one, or a new client when split is set and
// others share the document. An empty name means untitled, with the data kept in a memory stream.
TFileClient* TFileClient::SaveAs(const QString& newFileName, bool split)
{
    // Also true when an untitled client is saved under an empty name, since both keys come from
    // the empty name. Saving in place is then enough.
    if (NormalizeDepotName(newFileName) == nameKey_) {
        Save();
        return this;
    }
    TFileClient* result = this;
    TFileClient* made = nullptr;
    // A split copy that fails to come about or to save is dropped again.
    auto dropMade = qScopeGuard([&made] { delete made; });
    if (userCount_ > 1 && split) {
        // The copy stays outside the registry and the user count stays as it was until the save
        // has succeeded, so a failure leaves the existing users untouched.
        made = new TFileClient;
        made->creator_ = creator_;
        made->document_ = GetCreator()->CreateCopy(*document_, params_);
        made->params_ = params_;
        made->fileSize_ = fileSize_;
        made->fileTime_ = fileTime_;
        made->fileTimeNs_ = fileTimeNs_;
        made->fileType_ = fileType_;
        made->userCount_ = 1;
        result = made;
    }
    // This ends with the old file unlocked. That matters for the Lock further down, which does
    // nothing while a lock is held and would leave the client holding the old file.
    if (result == this && IsEditable())
        RecheckExternalChange();
    if (!newFileName.isEmpty()) {
        result->fileManagerClient().SaveAs(newFileName);
        // Only a written file replaces the memory stream: a failed save keeps the data.
        result->memoryStream_.reset();
    } else {
        // The stream must exist before Save, which picks between stream and file by looking at it.
        if (!result->memoryStream_)
            result->memoryStream_ = std::make_unique<TMemoryStream>();
        result->Save();
    }
    // Name and stamp must be current before the lock, since Lock works on fileName_ and compares
    // the file with the stamp.
    result->RefreshFileInfo();
    ignoringFailures([result] { result->Lock(); });
    dropMade.dismiss();
    if (made != nullptr) {
        // The caller's share moves to the new client: with 3 users before, this client keeps 2 and
        // the new one starts with 1.
        --userCount_;
        // The new file has its own client, which later openings of that file share.
        if (theManager != nullptr)
            theManager->clients_.push_back(made);
    }
    if (document_)
        fileManagerClient().SetModified(false);
    return result;
}

// The question about other users comes up only when the name really changes and the document is
// shared. Yes moves every user to the new name, no splits off a copy for the caller, and cancel
// aborts.
TFileClient* TFileClient::SaveAsWithDialog()
{
    const QString name = FileManager().ExecuteSaveDialog(fileName_, fileType_);
    if (NormalizeDepotName(name) == nameKey_ || userCount_ <= 1)
        return SaveAs(name, false);
    QString shared = SSharedUse;
    // A document may supply its own wording; like the default text, it has the file type's name
    // filled in below.
    if (auto* text = DocumentInterface<IFileManagerClientText>(document_.get()))
        shared = text->GetSharedUseText();
    const TFileTypeRegistration* type = FileManager().FileTypeAt(fileType_);
    shared = shared.arg(type != nullptr ? type->Name : QString());
    switch (
        ask(shared + u'\r' + SSaveAllInstances, TFileMessageKind::fmkWarning, TFileMessageButtons::fmbYesNoCancel)) {
    case TFileAnswer::faYes: return SaveAs(name, false);
    case TFileAnswer::faNo: return SaveAs(name, true);
    default: Abort();
    }
}

// Works like SaveAsWithDialog with an empty name in place of a chosen one. A client that is
// already untitled only refreshes its memory stream.
TFileClient* TFileClient::ConvertToUntitled()
{
    if (IsUntitled()) {
        Save();
        return this;
    }
    if (userCount_ < 2)
        return SaveAs(QString(), false);
    QString shared = SSharedUse;
    if (auto* text = DocumentInterface<IFileManagerClientText>(document_.get()))
        shared = text->GetSharedUseText();
    const TFileTypeRegistration* type = FileManager().FileTypeAt(fileType_);
    shared = shared.arg(type != nullptr ? type->Name : QString());
    switch (
        ask(shared + u'\r' + SSaveAllInstances, TFileMessageKind::fmkWarning, TFileMessageButtons::fmbYesNoCancel)) {
    case TFileAnswer::faYes: return SaveAs(QString(), false);
    case TFileAnswer::faNo: return SaveAs(QString(), true);
    default: Abort();
    }
}

// Builds the new document beside the old one and swaps them at the end. A failure that is a
// std::exception does not reach the caller: document_ becomes null and errorText_ says why.
void TFileClient::Reload(bool notify, const QString& newFileName)
{
    errorText_.clear();
    std::unique_ptr<TObject> fresh;
    try {
        if (memoryStream_) {
            // Saving leaves the position at the end of the stream, so reading has to go back to
            // the start.
            memoryStream_->SetPosition(0);
            fresh = GetCreator()->CreateFromStream(*memoryStream_, params_);
        } else {
            if (!newFileName.isEmpty())
                fileName_ = newFileName;
            fresh = GetCreator()->CreateFromFile(fileName_, params_);
        }
        // Layers hear of the new document while document_ still owns the old one, so they can let
        // go of the old one before the assignment below destroys it.
        if (layerServices != nullptr)
            for (const TFileClientLayer& layer : layerServices->ListLayersUsingFileClient(*this))
                if (layer.ReloadNotify != nullptr)
                    layer.ReloadNotify->DocumentReloaded(fresh.get());
    } catch (const std::exception& e) {
        fresh.reset();
        errorText_ = exceptionText(e);
    }
    document_ = std::move(fresh);
    readStamp();
    if (notify)
        NotifyReloaded();
}

// Does nothing for an untitled document or when the lock is already held. A failure to lock is
// raised to the caller; several callers ignore it and go on without a lock.
void TFileClient::Lock()
{
    if (memoryStream_ || lock_)
        return;
    // While there was no lock others could write to the file, so its state is compared with the
    // remembered stamp before the client relies on it.
    CheckExternalChange();
    lock_ = TFileManager::LockFile(fileName_);
}

// With dontAsk the lock goes without a question and without saving; the document keeps its
// modified mark.
void TFileClient::Unlock(bool dontAsk)
{
    if (memoryStream_ || !lock_)
        return;
    // The null test matters after a failed load or reload, as GetModified raises when the
    // interface is not available. Save locks the file again when it is done, which is why the
    // release follows in either case.
    if (!dontAsk && document_ && GetModified()
        && ask(SSaveChanges.arg(fileName_), TFileMessageKind::fmkConfirmation, TFileMessageButtons::fmbYesNo)
               == TFileAnswer::faYes)
        Save();
    ReleaseFileLock(lock_);
}

// The lock is dropped first because Lock skips its check while one is held. Only the failure of
// the middle step, such as another program having taken the file, reaches the caller.
void TFileClient::RecheckExternalChange()
{
    ignoringFailures([this] { Unlock(true); });
    Lock();
    ignoringFailures([this] { Unlock(true); });
}

// Skipped for untitled documents and when both remembered values are zero, as there is nothing to
// compare with then.
void TFileClient::CheckExternalChange()
{
    if (memoryStream_ || (fileTime_ == 0 && fileSize_ == 0) || fileName_.isEmpty())
        return;
    try {
        const FileStamp current = readFileStamp(fileName_);
        // A file that is missing, unreadable or empty does not count as changed. Otherwise either
        // difference is enough: with the size still 1200 bytes, a new time alone makes it changed.
        const bool changed =
            current.TimeNs != 0 && current.Size != 0 && (current.Size != fileSize_ || current.TimeNs != fileTimeNs_);
        if (!changed)
            return;
        const QString text =
            SExternalChange.arg(fileName_, GetLayersText(), timeText(fileTimeNs_), timeText(current.TimeNs));
        // The stamp stored afterwards was read before this question, so a further change made
        // while the box is open is still found by the next check.
        if (ask(text, TFileMessageKind::fmkWarning, TFileMessageButtons::fmbYesNo) == TFileAnswer::faYes)
            ignoringFailures([this] { Reload(true); });
        // The same change is not asked about twice, whatever the answer.
        fileSize_ = current.Size;
        fileTime_ = current.Time;
        fileTimeNs_ = current.TimeNs;
    } catch (...) {
        // A check run from a timer or focus change has no caller to tell; the next one retries.
    }
}

// Reads the file as it is on disk now and leaves the remembered stamp alone. Both results are zero
// when it cannot be read.
void TFileClient::GetFileStamp(int64_t& size, double& time) const
{
    const FileStamp stamp = readFileStamp(fileName_);
    size = stamp.Size;
    time = stamp.Time;
}

// Empty unless the document carries the layer marker and at least one layer uses it.
QString TFileClient::GetLayersText()
{
    if (DocumentInterface<ILayerDocumentMarker>(document_.get()) == nullptr || layerServices == nullptr)
        return {};
    const std::vector<TFileClientLayer> layers = layerServices->ListLayersUsingFileClient(*this);
    if (layers.empty())
        return {};
    auto quoted = [](const QString& caption) { return u'"' + caption + u'"'; };
    if (layers.size() == 1)
        return SOneLayer.arg(layers.front().Caption);
    QString list = quoted(layers.front().Caption);
    // Stops before the last caption, which is joined with SAnd instead. Captions A, B and C give
    // "A", "B", then SAnd and "C"; with two captions the loop does not run.
    for (size_t i = 1; i + 1 < layers.size(); ++i)
        list += QStringLiteral(", ") + quoted(layers[i].Caption);
    list += SAnd + quoted(layers.back().Caption);
    return SManyLayers.arg(list);
}

bool TFileClient::GetModified() { return fileManagerClient().GetModified(); }

void TFileClient::SetModified(bool value) { fileManagerClient().SetModified(value); }

// After a save under another name the document is the one that knows its name. The key has to
// follow it, because FindClient compares keys only.
void TFileClient::RefreshFileName()
{
    fileName_ = memoryStream_ ? QString() : fileManagerClient().GetFileName();
    nameKey_ = NormalizeDepotName(fileName_);
}

void TFileClient::RefreshFileInfo()
{
    // The name comes first, since the stamp is read from the file that fileName_ names.
    RefreshFileName();
    readStamp();
}

void TFileClient::NotifyReloaded()
{
    // The interface is asked for directly, not through fileManagerClient, so that a document
    // without it is passed over instead of raising.
    if (auto* client = DocumentInterface<IFileManagerClient>(document_.get()))
        client->AfterReload();
}

// ---------------------------------------------------------------------------------------------
// TFileManager

TFileManager::TFileManager()
{
    struct Builtin {
        const char16_t* key;
        const char16_t* extension;
        const char16_t* name;
        const char16_t* plural;
        const char16_t* title;
    };
    // The order of the rows is the numbering: the first row is type 0, ExSymbol is 3 and the .wmf
    // row is 7. Add new rows at the end, or the indexes assigned below the table no longer fit.
    // Keys are not unique, as both metafile rows share one.
    static constexpr Builtin builtins[] = {
        {u"Grid", u".ggd", u"Файл описания рельефа", u"Описания рельефа", u"Выбор файла описания рельефа"},
        {u"Frame", u".frame", u"Файл рамки оформления", u"Рамки оформления", u"Выбор файла рамки оформления"},
        {u"Renderer", u".renderer", u"Файл визуализатора", u"Визуализаторы", u"Выбор файла визуализатора"},
        {u"ExSymbol", u".xfs", u"Файл ex-шрифта символов", u"Ex-шрифты символов", u"Выбор файла ex-шрифта символов"},
        {u"ExLine", u".xfl", u"Файл ex-шрифта линий", u"Ex-шрифты линий", u"Выбор файла ex-шрифта линий"},
        {u"ExFill", u".xfp", u"Файл ex-шрифта заливок", u"Ex-шрифты заливок", u"Выбор файла ex-шрифта заливок"},
        {u"Metafile", u".emf", u"Расширенный метафайл EMF", u"Расширенные метафайлы EMF",
         u"Выбор расширенного метафайла EMF"},
        {u"Metafile", u".wmf", u"Метафайл WMF", u"Метафайлы WMF", u"Выбор метафайла WMF"},
        {u"Exe", u".exe", u"Выполняемый файлы Windows", u"Выполняемые файлы Windows",
         u"Выбор выполняемого файла Windows"},
        {u"Text", u".txt", u"Текстовый файл", u"Текстовые файлы", u"Выбор текстового файла"},
        {u"SQL", u".sql", u"Файл запроса SQL", u"Запросы SQL", u"Выбор файла запроса SQL"},
        {u"Classifr", u".csf", u"Файл классификатора", u"Классификаторы", u"Выбор файла классификатора"},
        {u"MapIfo", u".mif", u"Файл MapInfo MIF", u"Файлы MapInfo MIF", u"Выбор файла MapInfo MIF"},
        {u"ArcInfo", u".e00", u"Файл покрытия ArcInfo E00", u"Файлы покрытия ArcInfo E00",
         u"Выбор файла покрытия ArcInfo E00"},
        {u"LaySetup", u".lsf", u"файл настройки слоев карты", u"Файлы настройки слоев карты",
         u"Выбор файла настройки слоев карты"},
        {u"ThmSetup", u".tsf", u"файл настройки элементов темы", u"Файлы настройки элементов темы",
         u"Выбор файла настройки элементов темы"},
        {u"Trace", u".trc", u"Файл результатов слежения", u"Результаты слежения", u"Выбор файла результатов слежения"},
        {u"XML", u".xml", u"XML-файл", u"XML-файлы", u"Выбор XML-файла"},
    };
    auto text = [](const char16_t* s) { return QString::fromUtf16(s); };
    for (const Builtin& b : builtins)
        RegisterFileType(text(b.name), text(b.plural), text(b.title), text(b.key), text(b.extension));
    exSymbolType_ = 3;
    exLineType_ = 4;
    exFillType_ = 5;
    emfType_ = 6;
    wmfType_ = 7;
}

TFileManager::~TFileManager() = default;

// The returned index is the record's position and serves as its identity everywhere else. Each
// record is allocated separately, so pointers from FileTypeAt stay valid while the list grows.
int TFileManager::RegisterFileType(const QString& name, const QString& pluralName, const QString& dialogTitle,
                                   const QString& key, const QString& extension)
{
    auto record = std::make_unique<TFileTypeRegistration>();
    record->Name = name;
    record->PluralName = pluralName;
    record->DialogTitle = dialogTitle;
    record->Key = key;
    record->Extension = extension;
    types_.push_back(std::move(record));
    return static_cast<int>(types_.size()) - 1;
}

// Gives null for an index out of range, so -1 can be passed for "no type".
const TFileTypeRegistration* TFileManager::FileTypeAt(int index) const
{
    return index >= 0 && index < FileTypeCount() ? types_[static_cast<size_t>(index)].get() : nullptr;
}

QString TFileManager::GetExtension(int index) const
{
    const TFileTypeRegistration* type = FileTypeAt(index);
    return type != nullptr ? type->Extension : QString();
}

// The group names depend on the order too: 3, 4, 5 gives the common name for ex-fonts, while 5, 4,
// 3 falls through to all files.
QString TFileManager::GetFilterGroupName(std::span<const int> types) const
{
    if (types.size() == 1 && FileTypeAt(types[0]) != nullptr)
        return FileTypeAt(types[0])->PluralName;
    if (types.size() == 3 && types[0] == exSymbolType_ && types[1] == exLineType_ && types[2] == exFillType_)
        return SAllExFonts;
    if (types.size() == 2 && types[0] == emfType_ && types[1] == wmfType_)
        return SMetafiles;
    return SAllFiles;
}

QString TFileManager::imagePatterns() const
{
    return imagePictureFilter_.isEmpty() ? SImageFilter : imagePictureFilter_;
}

QString TFileManager::GetFilterPatterns(std::span<const int> types) const
{
    // The test for a negative imageType_ keeps an index of -1 in the list from matching while no
    // image type is set. An image type on its own takes SImageFilter; imagePictureFilter_ counts
    // only in mixed lists.
    if (types.size() == 1 && imageType_ >= 0 && types[0] == imageType_)
        return SImageFilter;
    QStringList parts;
    for (const int index : types) {
        // Unknown indexes are left out. Types 0 and 9 give "*.ggd;*.txt".
        const TFileTypeRegistration* type = FileTypeAt(index);
        if (type == nullptr)
            continue;
        parts << (index == imageType_ ? imagePatterns() : u'*' + type->Extension);
    }
    return parts.join(u';');
}

// Type 0 gives "Описания рельефа (*.ggd)|*.ggd". A list containing the image type returns the
// patterns alone, without a group name or a bar.
QString TFileManager::GetFilter(std::span<const int> types) const
{
    const QString patterns = GetFilterPatterns(types);
    for (const int index : types)
        if (imageType_ >= 0 && index == imageType_)
            return patterns;
    return QStringLiteral("%1 (%2)|%3").arg(GetFilterGroupName(types), patterns, patterns);
}

QString TFileManager::GetDialogTitle(std::span<const int> types) const
{
    if (types.size() == 1 && FileTypeAt(types[0]) != nullptr)
        return FileTypeAt(types[0])->DialogTitle;
    return SSelectFile;
}

QString TFileManager::GetNotFoundPrompt(std::span<const int> types) const
{
    if (types.size() == 1 && FileTypeAt(types[0]) != nullptr)
        return SNotFoundPrompt.arg(FileTypeAt(types[0])->Name);
    return SFileNotFoundPrompt;
}

TFileClient* TFileManager::newClient() { return new TFileClient; }

// Only takes the client off the list; deleting it is left to Release.
void TFileManager::removeClient(TFileClient* client) { std::erase(clients_, client); }

// One client serves all openings of a file, and each successful call has to be matched by one
// release. With tolerant set, a failed read still returns a client, with no document and the
// reason in errorText_.
TFileClient* TFileManager::OpenFile(const QString& fileName, int fileType, TFileClientCreatorClass creator,
                                    bool tolerant, const QString& params)
{
    if (creator == nullptr)
        throw EFileManagerError(SCreatorMissing);
    const QString key = NormalizeDepotName(fileName);
    // An open file is shared as it is: the type, parameters and tolerance of this call are not
    // applied to the existing client.
    if (TFileClient* shared = FindClient(fileName)) {
        ++shared->userCount_;
        return shared;
    }
    TFileClient* client = newClient();
    client->creator_ = creator;
    client->fileName_ = fileName;
    client->nameKey_ = key;
    client->params_ = params;
    client->userCount_ = 1;
    client->fileType_ = fileType;
    bool read = false;
    try {
        client->document_ = creator->CreateFromFile(fileName, params);
        read = true;
    } catch (const std::exception& e) {
        // A missing file says so; any other failure says what it was.
        const bool missing = !QFileInfo::exists(fileName);
        if (!tolerant) {
            delete client;
            throw EFileManagerIOError(missing ? SFileNotFound
                                              : SFileNotFound + QStringLiteral(": ") + exceptionText(e));
        }
        client->errorText_ = missing ? SFileNotFoundTolerant : exceptionText(e);
    }
    if (read) {
        try {
            client->readStamp();
            // The stamp has been read by now, so Lock can notice a change made since. A file held
            // by someone else still opens, just without a lock, and Save tries to lock it again.
            if (IsLockableDrive(key))
                ignoringFailures([client] { client->Lock(); });
        } catch (const std::exception& e) {
            if (!tolerant) {
                delete client;
                throw;
            }
            client->errorText_ = exceptionText(e);
        }
    }
    clients_.push_back(client);
    return client;
}

// An empty name makes an untitled document in a memory stream. Otherwise the type's extension
// replaces the given one and the name becomes absolute, so map.txt for type 0 ends in map.ggd.
TFileClient* TFileManager::NewFile(const QString& fileName, int fileType, TFileClientCreatorClass creator, int arg,
                                   const QString& params)
{
    if (creator == nullptr)
        throw EFileManagerError(SCreatorMissing);
    const QString name =
        fileName.isEmpty() ? QString() : expandFileName(changeFileExt(fileName, GetExtension(fileType)));
    // A second client for the same file would break the sharing that OpenFile relies on, so a name
    // already in use is refused.
    if (!name.isEmpty() && FindClient(name) != nullptr)
        throw EFileManagerError(SFileInUse.arg(name));
    TFileClient* client = newClient();
    auto dropClient = qScopeGuard([client] { delete client; });
    client->creator_ = creator;
    if (!name.isEmpty()) {
        client->document_ = creator->CreateForFile(name, arg);
    } else {
        client->memoryStream_ = std::make_unique<TMemoryStream>();
        client->document_ = creator->CreateEmpty(arg);
    }
    client->params_ = params;
    client->fileName_ = name;
    client->nameKey_ = NormalizeDepotName(name);
    client->userCount_ = 1;
    client->fileType_ = fileType;
    if (!name.isEmpty()) {
        // Writes the file only when there is none, so existing content is not overwritten here. A
        // failed write is ignored and the client is still returned.
        if (!QFileInfo::exists(name))
            ignoringFailures([client] { client->Save(); });
        ignoringFailures([client] { client->Lock(); });
    }
    clients_.push_back(client);
    dropClient.dismiss();
    return client;
}

// An empty name finds nothing. Untitled clients all have the key of the empty name and would
// otherwise be taken for one another.
TFileClient* TFileManager::FindClient(const QString& fileName) const
{
    if (fileName.isEmpty())
        return nullptr;
    const QString key = NormalizeDepotName(fileName);
    for (TFileClient* client : clients_)
        if (client->nameKey_ == key)
            return client;
    return nullptr;
}

TFileClient* TFileManager::FindClientByDocument(const TObject* document) const
{
    // Without this test a null pointer would match the first client whose document failed to load.
    if (document == nullptr)
        return nullptr;
    for (TFileClient* client : clients_)
        if (client->document_.get() == document)
            return client;
    return nullptr;
}

TFileClient* TFileManager::Clients(int index) const
{
    if (index < 0 || index >= ClientCount())
        throw EFileManagerError(QStringLiteral("Индекс списка вне границ (%1)").arg(index));
    return clients_[std::size_t(index)];
}

// Reads name and stamp again for a document held by a client; other documents are ignored.
void TFileManager::RefreshFileStamp(const TObject* document)
{
    if (TFileClient* client = FindClientByDocument(document))
        client->RefreshFileInfo();
}

// A name that passes the character test is returned without a dialog and without checking that it
// can be written. An empty name fails that test and so leads to the dialog.
QString TFileManager::ResolveSaveFileName(const QString& fileName, int fileType, const QString& title)
{
    try {
        if (IsValidFileName(fileName))
            return expandFileName(fileName);
        return ExecuteSaveDialog(fileName, fileType, title);
    } catch (...) {
        // Every failure here, a cancelled dialog included, ends the save silently; the document stays unsaved.
        Abort();
    }
}

// Returns an absolute, non-empty name or aborts; a cancelled dialog and missing dialog services
// both abort. Each refused choice shows its reason and opens the dialog again with that name
// filled in.
QString TFileManager::ExecuteSaveDialog(const QString& oldFileName, int fileType, const QString& title)
{
    const TFileTypeRegistration* type = FileTypeAt(fileType);
    if (type == nullptr)
        throw EFileManagerError(SInvalidClientType);
    const QString ext = type->Extension;
    // An untitled document of type 0 starts as Grid.ggd, and map.txt becomes map.ggd.
    QString initial = oldFileName.isEmpty() ? type->Key + ext : changeFileExt(oldFileName, ext);
    if (initial.isEmpty())
        initial = SDefaultFileName;
    TFileSaveDialogRequest request;
    // The suggestion avoids existing files: if map.ggd exists, map1.ggd is offered.
    request.FileName = MakeUniqueFileName(expandFileName(initial));
    const int types[] = {fileType};
    request.Filter = GetFilter(types);
    request.Title = title.isEmpty() ? type->DialogTitle : title;
    // Drops the dot, so .ggd is passed as ggd.
    request.DefaultExt = ext.mid(1);
    request.RasterDialog = imageType_ >= 0 && fileType == imageType_;
    const QString oldKey = NormalizeDepotName(oldFileName);
    for (;;) {
        const std::optional<QString> chosen =
            dialogServices != nullptr ? dialogServices->ExecuteSaveDialog(request) : std::nullopt;
        if (!chosen || chosen->isEmpty())
            Abort();
        QString result = expandFileName(*chosen);
        // Only a name without an extension gets the type's own; a different extension typed by the
        // user is kept.
        if (ExtractFileExt(result).isEmpty())
            result += ext;
        request.FileName = result;
        // Changes the directory of the whole process, so relative names are resolved against the
        // chosen folder from here on.
        QDir::setCurrent(QFileInfo(result).path());
        // File names are case-sensitive here: only the very same file is accepted unchecked.
        if (!oldKey.isEmpty() && NormalizeDepotName(result) == oldKey)
            return result;
        // Another client already has this file open, and two clients must not share a name.
        if (FindClient(result) != nullptr) {
            ask(SFileInUseChooseOther.arg(result), TFileMessageKind::fmkError, TFileMessageButtons::fmbOK);
            continue;
        }
        try {
            // A trial lock that shows whether another program holds the file. It is given up at
            // once, so that it does not stand in the way of the save that follows.
            std::unique_ptr<TFileLock> probe = LockFile(result);
            ReleaseFileLock(probe);
        } catch (const std::exception& e) {
            ask(SSaveLocked.arg(result, exceptionText(e)), TFileMessageKind::fmkError, TFileMessageButtons::fmbOK);
            continue;
        }
        // The write test never truncates: the file keeps its content until the save replaces it.
        const int error = ProbeFileWritable(result);
        if (error == 0)
            return result;
        QString message;
        // The commonest causes get their own text; any other code is shown with the system's
        // message.
        switch (error) {
        case EROFS: message = SWriteProtected.arg(result); break;
        case ENODEV:
        case ENXIO: message = SInvalidDrive.arg(result); break;
        case ENOENT:
        case ENOTDIR: message = SPathNotFound.arg(result); break;
        default: message = SSaveSystemError.arg(result, SysErrorMessage(error)); break;
        }
        ask(message, TFileMessageKind::fmkError, TFileMessageButtons::fmbOK);
    }
}

// With dialog services the search is left to them. Without them only a name that already is a
// regular file is accepted, and anything else aborts.
QString TFileManager::FindMissingFile(const QString& fileName, std::span<const int> types, const QString& title)
{
    try {
        // The first type in the list decides the default extension, while the filter covers them
        // all.
        const QString ext = types.empty() ? QString() : GetExtension(types[0]);
        const QString filter = GetFilter(types);
        const QString prompt = GetNotFoundPrompt(types);
        const QString dialogTitle = title.isEmpty() ? GetDialogTitle(types) : title;
        if (dialogServices != nullptr)
            return dialogServices->FindRequiredFile(fileName, ext, filter, prompt, dialogTitle);
        if (!fileName.isEmpty() && QFileInfo(fileName).isFile())
            return expandFileName(fileName);
    } catch (...) {
        // A dialog that fails finds no file: the caller is aborted below either way.
    }
    Abort();
}

// ---------------------------------------------------------------------------------------------

TFileManager& FileManager()
{
    // Built on first use, so a call after FreeFileManager makes a fresh manager with only the
    // built-in types. Use FileManagerExists to ask without creating one.
    if (theManager == nullptr)
        theManager = new TFileManager;
    return *theManager;
}

bool FileManagerExists() { return theManager != nullptr; }

// The pointer is cleared before the manager is destroyed. Clients still open are not deleted with
// it; their last release frees them and skips the registry.
void FreeFileManager() { delete std::exchange(theManager, nullptr); }

// Looks at characters only. Slashes, backslashes and colons pass, and nothing is said about
// whether the path exists.
bool IsValidFileName(const QString& fileName)
{
    if (fileName.isEmpty())
        return false;
    for (const QChar c : fileName)
        if (c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|' || c == QChar(0))
            return false;
    return true;
}

// Counts on from the number at the end of the name: if map7.ggd exists, map8.ggd is tried next,
// and map.ggd leads to map1.ggd. Leading zeros are lost, so map007.ggd also leads to map8.ggd. The
// name is only free at the time of the check and is not reserved.
QString MakeUniqueFileName(const QString& name)
{
    if (!QFileInfo::exists(name))
        return name;
    const QString ext = ExtractFileExt(name);
    QString base = name.left(name.size() - ext.size());
    qsizetype digits = base.size();
    // Keeps the digit search inside the last element, so that a number ending a folder's name is
    // not counted up.
    const qsizetype sep = std::max(base.lastIndexOf(u'/'), base.lastIndexOf(u'\\'));
    // isDigit also accepts digits of other scripts; the limit of 128 leaves just 0 to 9.
    while (digits > sep + 1 && base[digits - 1].isDigit() && base[digits - 1].unicode() < 128)
        --digits;
    bool ok = false;
    qulonglong n = base.mid(digits).toULongLong(&ok);
    if (!ok)
        n = 0; // no number, or one too long to count on: numbering starts afresh
    base.truncate(digits);
    for (;;) {
        ++n;
        const QString candidate = base + QString::number(n) + ext;
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

int ImageFileTypeIndex() { return imageTypeIndex; }

bool IsDrawViewerAvailable()
{
    // The drawing viewer library is not made for this system: the drawing type stays out.
    static const bool available = false;
    return available;
}

// Stays -1 as long as IsDrawViewerAvailable returns false, so callers must expect an index that
// names no type.
int DrawingFileTypeIndex() { return drawingTypeIndex; }

// Meant to run once, since each call would register the image type again. The manager's
// constructor has already added its 18 types, so in a fresh manager the image type gets index 18.
void InitializeFileMngr()
{
    TFileManager& manager = FileManager();
    imageTypeIndex = manager.RegisterFileType(
        QStringLiteral("Файл растрового изображения"), QStringLiteral("Растровые изображения"),
        QStringLiteral("Выбор файла растрового изображения"), QStringLiteral("Image"), QStringLiteral(".rst"));
    // The filters and the save dialog treat this one index differently from the rest, so it has to
    // be set before they are used for images.
    manager.SetImageFileType(imageTypeIndex);
    if (IsDrawViewerAvailable())
        drawingTypeIndex = manager.RegisterFileType(
            QStringLiteral("Файл AutoCAD DWG/DXF"), QStringLiteral("Файлы AutoCAD DWG/DXF"),
            QStringLiteral("Выбор файла AutoCAD DWG/DXF"), QStringLiteral("Drawing"), QStringLiteral(".dwg"));
}

void FinalizeFileMngr()
{
    // The indexes are positions in the list of the manager freed here, so they are reset along
    // with it.
    FreeFileManager();
    imageTypeIndex = -1;
    drawingTypeIndex = -1;
}
