// The database-interface document (".gdi"): a name, authorship texts, an optional password,
// a GUID and the list of linked databases. Files are property streams tagged "KelvoGIS-DbInt";
// an older zlib-compressed binary form is read. Saving writes a temporary file and swaps it in
// so that the file name always names a complete document. Also the clipboard buffers that
// documents, databases and items travel in, and the list of open documents of an application.
#pragma once
#include "FileMngr.h"
#include "Guid.h"
#include "OleAuto.h"
#include "SysUtils.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TStream;
class TPropertyStream;
class TLinkedDatabase;
class TLinkedDataset;
class TDatabaseInterfaceList;

// A document that cannot be read or saved.
KELVO_DECLARE_EXCEPTION(EDatabaseInterfaceError, Exception)

inline const QString SDbIntStreamTag = QStringLiteral("KelvoGIS-DbInt");
inline const QString SDatabaseInterfaceClipboardFormat = QStringLiteral("KelvoSoft Database Interface");

inline const QString SDbIntSharedUse = QStringLiteral("%1 используется более чем в одном месте\r(в картах или темах).");

// The ".gdi" type's index in the file manager's registry; -1 before start-up registered it.
int DatabaseInterfaceFileType();
// The block of 99 row identifiers of the database property pages, drawn at start-up (zero
// before); positions below 99 that no page uses are kept for the pages still to come.
enum TDbPropertyRow : int {
    dprGeneralGroup,
    dprName,
    dprLoginPrompt,
    dprKeepConnection,
    dprConnectionCount,
    dprConnected,
    dprStatus,
    dprDatasetGroup,
    dprInstanceCount,
    dprDatasetStatus,
    dprDetailOnly,
    dprRememberSize,
    dprRememberStyle,
    dprFilter,
    dprFiltered,
    dprFilterCaseInsens,
    dprFilterNoPartComp,
    dprItemGroup,
    dprItemName,
    dprCount = 99
};
std::int32_t DatabasePropertyId(TDbPropertyRow row);

// Start-up and shutdown of the document's unit: the file type and the row identifiers.
void InitializeDbInt();
void FinalizeDbInt();

// Kept by the file manager: two users of one file share one document.
class TDatabaseInterface : public TObject, public IFileManagerClient, public IFileManagerClientText {
public:
    explicit TDatabaseInterface(TDatabaseInterfaceList* owner = nullptr);
    ~TDatabaseInterface() override;
    TDatabaseInterface(const TDatabaseInterface&) = delete;
    TDatabaseInterface& operator=(const TDatabaseInterface&) = delete;

    // The constructors of the file manager's creator.
    static std::unique_ptr<TDatabaseInterface> CreateForFile(const QString& fileName);
    static std::unique_ptr<TDatabaseInterface> CreateFromStream(TStream& stream);
    static std::unique_ptr<TDatabaseInterface> CreateFromFile(const QString& fileName);
    static std::unique_ptr<TDatabaseInterface> CreateCopy(const TDatabaseInterface& source);

    TDatabaseInterfaceList* Owner() const { return owner_; }
    void SetOwner(TDatabaseInterfaceList* owner) { owner_ = owner; }

    const QString& FileName() const { return fileName_; }
    const QString& Name() const { return name_; }
    void SetName(const QString& v);
    // Held in memory only; files keep it scrambled (reversibly) for peers to read.
    const QString& Password() const { return password_; }
    void SetPassword(const QString& v);
    const QString& Copyright() const { return copyright_; }
    void SetCopyright(const QString& v);
    const QString& Author() const { return author_; }
    void SetAuthor(const QString& v);
    const QString& Notes() const { return notes_; }
    void SetNotes(const QString& v);
    bool PasswordProtected() const { return passwordProtected_; }
    void SetPasswordProtected(bool v);
    bool Modified() const { return modified_; }
    void SetModified(bool value) override;
    TGUID Id;
    // The script twin, when one is alive.
    TTwinAnchor AutoObject;

    // IUnknown: not reference counted, the file client or the caller owns the document.
    HRESULT QueryInterface(const TGUID& iid, void** object) override;
    uint32_t AddRef() override { return 0; }
    uint32_t Release() override { return 0; }
    // IFileManagerClient
    void Save() override { SaveAs(fileName_); }
    void SaveAs(const QString& fileName) override;
    void SaveToFile(const QString& fileName) override { SaveDatabaseInterfaceFile(fileName); }
    void SaveToStream(TStream& stream) override;
    int GetImageIndex() override { return 41; }
    QString GetFileName() override { return fileName_; }
    bool GetModified() override { return modified_; }
    void AfterReload() override {}
    // IFileManagerClientText
    QString GetSharedUseText() override { return SDbIntSharedUse; }

    void Open(const QString& fileName);
    void LoadFromFile(const QString& fileName) { LoadDatabaseInterfaceFile(fileName); }
    void WriteProperties(TPropertyStream& stream) const;
    void ReadProperties(TPropertyStream& stream);
    void ReadOldDatabaseInterface(TStream& stream);
    void LoadDatabaseInterfaceFile(const QString& fileName);
    // The older form's bytes as stored in a file: a zlib stream, decompressed with the size cap.
    void ReadCompressedDatabaseInterface(const QByteArray& compressed);
    void SaveDatabaseInterfaceFile(const QString& fileName) const;

    void Clear();
    int DatabaseCount() const { return static_cast<int>(databases_.size()); }
    TLinkedDatabase* Databases(int index) const;
    TLinkedDatabase* FindDatabaseById(int32_t id, const TLinkedDatabase* except = nullptr) const;
    TLinkedDatabase* FindDatabaseByName(const QString& name, const TLinkedDatabase* except = nullptr) const;
    bool IsNew() const { return fileName_.isEmpty(); }
    QString GetLocationText() const;

    // The clipboard block of the whole document, and pasting one into this document.
    QByteArray ClipboardData() const;
    void CopyToClipboard() const;
    void PasteFromClipboard();
    static bool CanPaste();

    // Every live document of the process.
    static const std::vector<TDatabaseInterface*>& LiveDocuments();

    // Decompressed older files are refused beyond this size.
    static constexpr int64_t MaxOldFormatSize = int64_t(64) << 20;

private:
    friend class TLinkedDatabase;
    TDatabaseInterfaceList* owner_;
    std::vector<TLinkedDatabase*> databases_;
    QString fileName_;
    QString name_;
    QString password_;
    QString copyright_;
    QString author_;
    QString notes_;
    bool passwordProtected_ = false;
    bool modified_ = false;
};

// Makes the documents the file manager keeps.
class TDatabaseInterfaceCreator : public TFileClientCreator {
public:
    std::unique_ptr<TObject> CreateFromFile(const QString& fileName, const QString& params) const override;
    std::unique_ptr<TObject> CreateFromStream(TStream& stream, const QString& params) const override;
    std::unique_ptr<TObject> CreateForFile(const QString& fileName, int arg) const override;
    std::unique_ptr<TObject> CreateEmpty(int arg) const override;
    // EDatabaseInterfaceError when source is not a database-interface document.
    std::unique_ptr<TObject> CreateCopy(TObject& source, const QString& params) const override;
};
// The one creator the file manager is handed.
TFileClientCreatorClass DatabaseInterfaceCreator();

// The open documents of an embedding application, held as file-manager clients: opening a file
// that is already open anywhere shares its document. The application's descendant supplies the
// dynamic operations.
class TDatabaseInterfaceList {
public:
    TDatabaseInterfaceList();
    virtual ~TDatabaseInterfaceList();
    TDatabaseInterfaceList(const TDatabaseInterfaceList&) = delete;
    TDatabaseInterfaceList& operator=(const TDatabaseInterfaceList&) = delete;

    virtual void InterfaceModified(TDatabaseInterface* document);
    // Asked first when a database needs a user name and password; sets handled when it gave them.
    virtual void Login(const QString& databaseName, QString& userName, bool& handled, QString& password);
    // Every open document; the searches go through it.
    virtual std::vector<TDatabaseInterface*> GetInterfaces() const;

    TDatabaseInterface* New();
    // Raises EDatabaseInterfaceError when the file cannot be read (no client is kept then).
    TDatabaseInterface* Open(const QString& fileName);
    // Drops this list's use of the client; the last user frees the document.
    void Close(int index, bool dontAsk = false);
    void ConvertToUntitled(int index);
    void CloseAll(bool dontAsk = false);
    int Count() const { return static_cast<int>(clients_.size()); }
    TFileClient* Clients(int index) const;
    TDatabaseInterface* Interfaces(int index) const;
    QStringList FillNames() const;
    TDatabaseInterface* FindById(const TGUID& id) const;
    TLinkedDatabase* FindDatabaseById(const TGUID& interfaceId, int32_t databaseId) const;
    TLinkedDataset* FindLinkedDataset(const TGUID& interfaceId, int32_t databaseId, int32_t datasetId) const;
    TDatabaseInterface* FindByName(const QString& name) const;
    TLinkedDatabase* FindDatabase(const QString& interfaceName, const QString& databaseName) const;
    TLinkedDataset* FindDatasetByName(const QString& interfaceName, const QString& databaseName,
                                      const QString& itemName) const;
    TDatabaseInterface* Paste();
    TDatabaseInterface* PasteData(const QByteArray& data);
    static bool CanPaste() { return TDatabaseInterface::CanPaste(); }
    // The script twin, when one is alive.
    TTwinAnchor AutoObject;
    // The class of that twin: makes a new twin over the list (an application's descendant of the
    // list twin); unset, the twin is a TCDatabaseInterfaces.
    std::function<ComPtr<IDispatch>(TDatabaseInterfaceList& list)> AutoClass;

private:
    TDatabaseInterface* adopt(TFileClient* client);
    void release(TFileClient* client, bool dontAsk);

    std::vector<TFileClient*> clients_;
};

// Clipboard blocks: a 32-bit little-endian byte count N, then N bytes.
void PutClipboardBuffer(const QString& format, const void* buffer, int32_t size);
// Size below 0: from the stream's position to its end; 0 leaves the clipboard as it was.
void PutClipboardStream(const QString& format, TStream& stream, int64_t size);
// Appends the block's bytes to the stream; false when the format is absent or the block is
// damaged (a count that does not match the block). Never raises.
bool GetClipboardStream(const QString& format, TStream& stream);
bool ClipboardHasFormat(const QString& format);
// The block's payload, or nullopt when the count does not match the block.
std::optional<QByteArray> UnpackClipboardBlock(const QByteArray& block);
QByteArray PackClipboardBlock(const QByteArray& payload);
