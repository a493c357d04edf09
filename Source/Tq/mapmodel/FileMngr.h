// The file manager: the process-wide owner of the document files the library's documents live
// in. It keeps one shared file client per open file, so that every user of a file (layers,
// linked datasets, interface holders) shares one document object; it locks the files it keeps
// against other processes and notices changes made by others; it runs the save, save-as and
// missing-file dialogs of every document kind; and it holds the registry of file types from
// which those dialogs take their texts and filters.
#pragma once
#include "Classes.h"
#include "ComObj.h"
#include "FileLocks.h"
#include "FileMngrServices.h"
#include "ObjBase.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

KELVO_DECLARE_EXCEPTION(EFileManagerError, Exception)
// The input-output failure of an open that is not tolerant.
KELVO_DECLARE_EXCEPTION(EFileManagerIOError, Exception)

namespace FileManagerTexts {
inline const QString SCreatorMissing = QStringLiteral("Параметр ClientCreator не задан");
inline const QString SInvalidClientType = QStringLiteral("Неверный тип клиента менеджера файлов");
inline const QString SFileInUse = QStringLiteral("Файл \"%1\" в настоящее время используется");
inline const QString SFileNotFound = QStringLiteral("Файл не найден");
inline const QString SFileNotFoundTolerant = QStringLiteral("файл не найден");
inline const QString SSaveLocked = QStringLiteral(
    "Невозможно сохранение данных в файл %1, т.к. этот файл заблокирован другим пользователем от изменений. "
    "Выберите для сохранения другой файл.\r(%2)");
inline const QString SSharedUse = QStringLiteral("%1 используется более чем в одном слое.");
inline const QString SSaveAllInstances =
    QStringLiteral("Сохранить под новым именем все экземпляры (иначе будет изменено имя только одного текущего)?");
inline const QString SFileInUseChooseOther =
    QStringLiteral("Файл \"%1\" в настоящее время используется. Выберите другое имя файла");
inline const QString SWriteProtected = QStringLiteral(
    "Невозможно сохранить данные в файл\r%1, т.к. на указанный диск (возможно только в каталог)запись запрещена. "
    "Выберите для сохранения данных файл на другом диске (или в другом каталоге).");
inline const QString SInvalidDrive = QStringLiteral(
    "Невозможно сохранить данные в файл %1, т.к. неверно задан диск файла. Выберите для сохранения данных файл с "
    "корректным диском.");
inline const QString SPathNotFound = QStringLiteral(
    "Невозможно сохранить данные в файл %1, т.к. каталог файла задан неверно. Выберите для сохранения данных файл "
    "с корректным каталогом.");
inline const QString SSaveSystemError = QStringLiteral(
    "Невозможно сохранить данные в файл %1, из-за возникновения системной ошибки(%2). Выберите для сохранения "
    "данных другой файл.");
inline const QString SExternalChange =
    QStringLiteral("Файл \"%1\" %2был изменен другим пользователем.\rВаш файл изменен: %3\rНовый файл изменен: %4.\r"
                   "Перезагрузить его?");
inline const QString SSaveChanges = QStringLiteral("Файл \"%1\" был изменен. Сохранить сделанные изменения на диск?");
inline const QString SOneLayer = QStringLiteral("(слой \"%1\") ");
inline const QString SManyLayers = QStringLiteral("(слои %1) ");
inline const QString SAnd = QStringLiteral(" и ");
inline const QString SImageFilter =
    QStringLiteral("Изображения|*.rst;*.bmp;*.jpg;*.jpeg;*.tif;*.png;*.gif;*.emf;*.wmf");
inline const QString SAllExFonts = QStringLiteral("Все ex-шрифты");
inline const QString SMetafiles = QStringLiteral("Метафайлы");
inline const QString SAllFiles = QStringLiteral("Все файлы");
inline const QString SSelectFile = QStringLiteral("Выбор файла");
inline const QString SNotFoundPrompt = QStringLiteral("%1 не найден, выберите его");
inline const QString SFileNotFoundPrompt = QStringLiteral("Файл не найден, выберите его");
inline const QString SDefaultFileName = QStringLiteral("File");
} // namespace FileManagerTexts

// Implemented by document objects the file manager keeps.
class IFileManagerClient : public IUnknown {
public:
    static constexpr TGUID IID{0x5418422B, 0x8237, 0x492B, {0x9C, 0x39, 0x56, 0x75, 0x30, 0xE5, 0x1E, 0x2F}};
    // Saves to the document's own file name.
    virtual void Save() = 0;
    // Saves under a new name, adopts it and clears the modified flag.
    virtual void SaveAs(const QString& fileName) = 0;
    // Writes a copy into a file; the document's name and flag stay as they are.
    virtual void SaveToFile(const QString& fileName) = 0;
    virtual void SaveToStream(TStream& stream) = 0;
    virtual int GetImageIndex() = 0;
    virtual QString GetFileName() = 0;
    virtual bool GetModified() = 0;
    virtual void SetModified(bool value) = 0;
    // Called after the file client re-created the document with notification.
    virtual void AfterReload() = 0;

protected:
    ~IFileManagerClient() = default;
};

// Optional on a document: its own "used in several places" text, one %1 for the type name.
class IFileManagerClientText : public IUnknown {
public:
    static constexpr TGUID IID{0xC3745EE5, 0x1996, 0x43E3, {0x8D, 0x29, 0x8A, 0x0B, 0x93, 0xC5, 0xDA, 0x4C}};
    virtual QString GetSharedUseText() = 0;

protected:
    ~IFileManagerClientText() = default;
};

// Optional on a layer: hears of the new document object after its file client reloaded.
class ILayerReloadNotify : public IUnknown {
public:
    static constexpr TGUID IID{0x0EA19B78, 0x21AD, 0x4ED0, {0x92, 0x6E, 0xF7, 0x76, 0x03, 0xB4, 0xB1, 0x53}};
    virtual void DocumentReloaded(TObject* document) = 0;

protected:
    ~ILayerReloadNotify() = default;
};

// The interface I of a document: the object's own base class, else through QueryInterface.
template <class I>
I* DocumentInterface(TObject* document)
{
    if (document == nullptr)
        return nullptr;
    if (auto* direct = dynamic_cast<I*>(document))
        return direct;
    if (auto* unknown = dynamic_cast<IUnknown*>(document)) {
        void* found = nullptr;
        if (unknown->QueryInterface(I::IID, &found) == S_OK && found != nullptr) {
            auto* result = static_cast<I*>(found);
            result->Release(); // the document owns itself; the reference is borrowed
            return result;
        }
    }
    return nullptr;
}

// The factory of one document kind, used as a class: each kind offers one constant instance
// and the file manager calls it, never copies or frees it.
class TFileClientCreator {
public:
    virtual ~TFileClientCreator() = default;
    // The document read from a file.
    virtual std::unique_ptr<TObject> CreateFromFile(const QString& fileName, const QString& params) const = 0;
    // The document read from a stream positioned at 0.
    virtual std::unique_ptr<TObject> CreateFromStream(TStream& stream, const QString& params) const = 0;
    // A new empty document bound to a file name.
    virtual std::unique_ptr<TObject> CreateForFile(const QString& fileName, int arg) const = 0;
    // A new empty document without a file.
    virtual std::unique_ptr<TObject> CreateEmpty(int arg) const = 0;
    // An independent copy of a document.
    virtual std::unique_ptr<TObject> CreateCopy(TObject& source, const QString& params) const = 0;
};
using TFileClientCreatorClass = const TFileClientCreator*;

// One record of the file-type registry.
class TFileTypeRegistration : public TObject {
public:
    QString Name;
    QString PluralName;
    QString DialogTitle;
    QString Extension; // with its leading dot
    QString Key;
};

class TFileManager;

// One open document file shared by its users. A client is file-backed (a file name, no memory
// stream) or untitled (a memory stream, no file name); a file-backed client is locked (editable)
// or not (read-only to its users). Clients free themselves on their last Release.
class TFileClient {
public:
    TFileClient(const TFileClient&) = delete;
    TFileClient& operator=(const TFileClient&) = delete;

    TFileClientCreatorClass GetCreator() const;
    const QString& NameKey() const { return nameKey_; }
    const QString& FileName() const { return fileName_; }
    // The lock while this client holds the file, else null.
    TFileLock* GetLock() const { return lock_.get(); }
    // The stamp of the file as this client last read or wrote it; both 0 when unknown.
    int64_t FileSize() const { return fileSize_; }
    double FileTime() const { return fileTime_; }
    int UserCount() const { return userCount_; }
    TObject* Document() const { return document_.get(); }
    int FileType() const { return fileType_; }
    const QString& Params() const { return params_; }
    TMemoryStream* MemoryStream() const { return memoryStream_.get(); }
    const QString& ErrorText() const { return errorText_; }

    // Drops one user; the last one unlocks (asking to save unless dontAsk) and frees the client.
    void Release(bool dontAsk);

    virtual void Save();
    // The client that now holds the caller's user: this one, or with split while others share it,
    // a copy of its own.
    TFileClient* SaveAs(const QString& newFileName, bool split);
    TFileClient* SaveAsWithDialog();
    TFileClient* ConvertToUntitled();
    void Reload(bool notify, const QString& newFileName = QString());

    // Takes the lock after offering to reload a file changed by someone else.
    void Lock();
    // Releases the lock, first asking to save a modified document unless dontAsk.
    void Unlock(bool dontAsk);
    // Unlocks without asking, locks (with the change check) and unlocks again; failures of the
    // unlocks are ignored.
    void RecheckExternalChange();
    // Offers to reload a file whose size or time differs from the stored stamp.
    void CheckExternalChange();
    // The file's size and last-write time (a date-time); both 0 when it cannot be read.
    void GetFileStamp(int64_t& size, double& time) const;
    // "(слой "A") " or "(слои "A", "B" и "C") " for a layer document, else "".
    QString GetLayersText();

    bool IsEditable() const { return memoryStream_ != nullptr || lock_ != nullptr; }
    bool IsUntitled() const { return memoryStream_ != nullptr; }
    bool GetModified();
    void SetModified(bool value);
    void RefreshFileName();
    void RefreshFileInfo();
    void NotifyReloaded();

protected:
    TFileClient() = default;
    virtual ~TFileClient();

private:
    friend class TFileManager;
    IFileManagerClient& fileManagerClient() const;
    void readStamp();

    TFileClientCreatorClass creator_ = nullptr;
    QString nameKey_;
    QString fileName_;
    std::unique_ptr<TFileLock> lock_;
    int64_t fileSize_ = 0;
    double fileTime_ = 0;
    int64_t fileTimeNs_ = 0; // the exact time behind fileTime_, which compares
    int userCount_ = 1;
    std::unique_ptr<TObject> document_;
    int fileType_ = -1;
    QString params_;
    std::unique_ptr<TMemoryStream> memoryStream_;
    QString errorText_;
};

// Sets client to null first, then releases what it held.
void ReleaseFileClient(TFileClient*& client, bool dontAsk);

class TFileManager {
public:
    TFileManager();
    ~TFileManager();
    TFileManager(const TFileManager&) = delete;
    TFileManager& operator=(const TFileManager&) = delete;

    // Type registry: a type is its index, in order of registration.
    int RegisterFileType(const QString& name, const QString& pluralName, const QString& dialogTitle, const QString& key,
                         const QString& extension);
    int FileTypeCount() const { return static_cast<int>(types_.size()); }
    const TFileTypeRegistration* FileTypeAt(int index) const;
    QString GetExtension(int index) const;
    QString GetFilterGroupName(std::span<const int> types) const;
    QString GetFilterPatterns(std::span<const int> types) const;
    QString GetFilter(std::span<const int> types) const;
    QString GetDialogTitle(std::span<const int> types) const;
    QString GetNotFoundPrompt(std::span<const int> types) const;

    // Clients; names compare through NormalizeDepotName. OpenFile and NewFile count one user for
    // the caller, who gives it back with Release (or ReleaseFileClient), never with delete.
    TFileClient* OpenFile(const QString& fileName, int fileType, TFileClientCreatorClass creator, bool tolerant,
                          const QString& params);
    TFileClient* NewFile(const QString& fileName, int fileType, TFileClientCreatorClass creator, int arg,
                         const QString& params);
    TFileClient* FindClient(const QString& fileName) const;
    TFileClient* FindClientByDocument(const TObject* document) const;
    void RefreshFileStamp(const TObject* document);
    int ClientCount() const { return static_cast<int>(clients_.size()); }
    // Raises EFileManagerError for a bad index.
    TFileClient* Clients(int index) const;

    // A valid name expanded, else the save dialog's choice; every failure is a silent abort.
    QString ResolveSaveFileName(const QString& fileName, int fileType, const QString& title = QString());
    // Asks for a name to save into until one can be written; cancelling aborts silently.
    QString ExecuteSaveDialog(const QString& oldFileName, int fileType, const QString& title = QString());
    // The path of a missing file, found by the user; every failure is a silent abort.
    QString FindMissingFile(const QString& fileName, std::span<const int> types, const QString& title = QString());

    static bool IsLockableDrive(const QString& name) { return ::IsLockableDrive(name); }
    static std::unique_ptr<TFileLock> LockFile(const QString& fileName) { return LockDocumentFile(fileName); }
    static void UnlockFile(std::unique_ptr<TFileLock>& lock) { ReleaseFileLock(lock); }

    // The types the filter rules single out.
    int ImageFileType() const { return imageType_; }
    void SetImageFileType(int index) { imageType_ = index; }
    // The picture classes' filter ("description|masks|..."), set by the layer that knows them;
    // the "Image" type contributes it when listed among other types (the fixed text before).
    void SetImagePictureFilter(const QString& filter) { imagePictureFilter_ = filter; }
    const QString& ImagePictureFilter() const { return imagePictureFilter_; }

private:
    friend class TFileClient;
    TFileClient* newClient();
    QString imagePatterns() const;
    void removeClient(TFileClient* client);

    std::vector<std::unique_ptr<TFileTypeRegistration>> types_;
    std::vector<TFileClient*> clients_;
    int imageType_ = -1;
    QString imagePictureFilter_;
    int exSymbolType_ = -1, exLineType_ = -1, exFillType_ = -1;
    int emfType_ = -1, wmfType_ = -1;
};

// The manager, made on first call.
TFileManager& FileManager();
// Whether the manager exists (it does not before the first FileManager call or after
// finalization).
bool FileManagerExists();
// Frees the manager; clients still registered are not released.
void FreeFileManager();

// Non-empty and none of *?"<>| nor NUL: full paths pass.
bool IsValidFileName(const QString& fileName);
// name when no such file exists, else base+(N+1)+ext, base+(N+2)+ext, ... for the trailing
// number N of the base name (0 without one), the first that does not exist.
QString MakeUniqueFileName(const QString& name);

// The index of the "Image" type registered at start-up (-1 before).
int ImageFileTypeIndex();
// Whether the optional drawing viewer library is present; the answer is cached.
bool IsDrawViewerAvailable();
// The index of the "Drawing" type (-1 when the drawing viewer is absent).
int DrawingFileTypeIndex();

// Start-up and shutdown of the file manager's unit.
void InitializeFileMngr();
void FinalizeFileMngr();
