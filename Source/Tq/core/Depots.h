// Document depots: a tree of named directories and streams in one container. The abstract depot
// and directory, compound-file depots on disk or in memory, database depots (":Database:Depot"
// names) kept in an SQLite file of our own, the document streams "DocumentInfo" and
// "DocumentPreview", and the export of a whole depot into one property stream.
#pragma once
#include "ComObj.h"
#include "CompoundFile.h"
#include "ObjBase.h"
#include "PrpStrms.h"
#include "SysUtils.h"

#include <QImage>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

KELVO_DECLARE_EXCEPTION(EStorageException, Exception)

// A failed storage call: carries its result code besides the text.
class EStorageError : public EStorageException {
public:
    EStorageError(HRESULT code, const QString& message) : EStorageException(message), errorCode_(code) {}
    HRESULT ErrorCode() const { return errorCode_; }

private:
    HRESULT errorCode_;
};

// Kinds GetItem reports.
enum : uint8_t {
    dikNone = 0,
    dikDirectory = 1,
    dikStream = 2,
    dikPropertyStream = 3,
};

// Raises EStorageError with the code's text for failure codes; nothing for success codes.
void CheckStorageResult(HRESULT code);

// A directory of a depot. Returned directories and streams belong to the caller and must be
// freed before the depot is closed.
class TDepotDir : public TObject {
public:
    // Replaces an element of that name.
    virtual std::unique_ptr<TDepotDir> CreateDir(const QString& name) = 0;
    virtual bool OpenDir(const QString& name, std::unique_ptr<TDepotDir>& dir, bool raiseErrors,
                         bool createIfMissing) = 0;
    // Replaces an element of that name.
    virtual std::unique_ptr<TStream> CreateStream(const QString& name) = 0;
    virtual bool OpenStream(const QString& name, std::unique_ptr<TStream>& stream, bool raiseErrors,
                            bool createIfMissing) = 0;
    virtual int32_t GetCount() = 0;
    // Name and kind of the element at index (empty name and dikNone past the end).
    virtual void GetItem(int32_t index, QString& name, uint8_t& kind) = 0;
    virtual bool DeleteItem(const QString& name) = 0;
    virtual bool RenameItem(const QString& oldName, const QString& newName) = 0;

    // A new stream opened as a property stream of the class (the default format for none).
    static std::unique_ptr<TPropertyStream> CreatePropertyStream(TDepotDir& dir, const QString& streamName,
                                                                 const QString& propertyStreamName = QString(),
                                                                 TPropertyStreamClass cls = nullptr);
    // Opens an element as a property stream (class detected for none); false when ps is not set.
    static bool OpenPropertyStream(TDepotDir& dir, const QString& streamName, std::unique_ptr<TPropertyStream>& ps,
                                   bool raiseErrors, TPropertyStreamClass cls = nullptr,
                                   const QString& propertyStreamName = QString(), bool createIfMissing = false);
    // The picture as PNG into "DocumentPreview"; nothing for an empty picture.
    static void WriteDocumentPreview(TDepotDir& dir, const QImage& bitmap);
};

class TDepot : public TObject {
public:
    TDepot() = default;
    TDepot(const TDepot&) = delete;
    TDepot& operator=(const TDepot&) = delete;

    // Empty when closed.
    const QString& FileName() const { return fileName_; }
    // True when closed.
    bool ReadOnly() const { return readOnly_; }

    // The root directory, owned by the depot; none when closed.
    virtual TDepotDir* GetRoot() = 0;
    // The class stored in the root (the null GUID when it cannot be read).
    virtual TGUID ReadClassID();
    virtual void WriteClassID(const TGUID& classId);
    virtual void CreateNew(const QString& name, bool backup) = 0;
    virtual void Open(const QString& name, bool readOnly, bool& created, bool createIfMissing) = 0;
    virtual void SaveAs(const QString& name) = 0;
    // Releases everything; pending changes are written first and a failure to write them is
    // raised after the depot is closed. The destructors close without raising.
    virtual void Close() = 0;
    virtual void Commit() {}

    // EStorageError (E_FAIL) "Документ не открыт" when closed.
    void CheckOpen();
    void ExportToPropertyStream(TPropertyStream& ps);
    void ExportToFile(const QString& fileName, const QString& streamName, bool backup, TPropertyStreamClass cls);
    void ExportToXMLFile(const QString& fileName, const QString& streamName, bool backup);

protected:
    QString fileName_;
    bool readOnly_ = true;
};

class TStorageDepot;

class TStorageDepotDir : public TDepotDir {
public:
    TStorageDepotDir(TStorageDepot& depot, ComPtr<IStorage> storage);

    std::unique_ptr<TDepotDir> CreateDir(const QString& name) override;
    bool OpenDir(const QString& name, std::unique_ptr<TDepotDir>& dir, bool raiseErrors, bool createIfMissing) override;
    std::unique_ptr<TStream> CreateStream(const QString& name) override;
    bool OpenStream(const QString& name, std::unique_ptr<TStream>& stream, bool raiseErrors,
                    bool createIfMissing) override;
    int32_t GetCount() override;
    void GetItem(int32_t index, QString& name, uint8_t& kind) override;
    bool DeleteItem(const QString& name) override;
    bool RenameItem(const QString& oldName, const QString& newName) override;

    IStorage* Storage() const { return storage_.Get(); }

private:
    // The enumeration and the kinds found, kept while the file does not change, so that walking
    // a directory by index costs one enumeration and one detection per changed element.
    struct CachedItem {
        TStatStg stat;
        uint8_t kind = dikNone; // dikNone: not yet detected
        uint64_t detectedAt = 0;
    };
    void refresh();
    uint8_t detectKind(CachedItem& item);

    TStorageDepot& depot_;
    ComPtr<IStorage> storage_;
    std::vector<CachedItem> items_;
    uint64_t itemsStamp_ = 0;
    bool itemsValid_ = false;
};

// A depot on a compound file, or in memory (CreateMemoryDepot).
class TStorageDepot : public TDepot {
public:
    TStorageDepot() = default;
    ~TStorageDepot() override;

    TDepotDir* GetRoot() override { return root_.get(); }
    TGUID ReadClassID() override;
    void WriteClassID(const TGUID& classId) override;
    void CreateNew(const QString& name, bool backup) override;
    void Open(const QString& name, bool readOnly, bool& created, bool createIfMissing) override;
    void SaveAs(const QString& name) override;
    void Close() override;
    void Commit() override;

    // The compound-file bytes of an in-memory depot as of its last commit.
    QByteArray MemoryBytes() const;

private:
    friend std::unique_ptr<TStorageDepot> CreateMemoryDepot();
    void takeRoot(ComPtr<IStorage> storage);

    std::unique_ptr<TStorageDepotDir> root_;
    bool memory_ = false;
};

struct TDepotDatabase;
struct TDepotDatabaseDir;

// A depot kept in a database: ":Database:Depot" names the SQLite file Database and the depot
// Depot in it (several depots may share one file). It does not read depots of other programs.
class TDBDepot : public TDepot {
public:
    TDBDepot();
    ~TDBDepot() override;

    TDepotDir* GetRoot() override { return root_.get(); }
    void CreateNew(const QString& name, bool backup) override;
    void Open(const QString& name, bool readOnly, bool& created, bool createIfMissing) override;
    void SaveAs(const QString&) override {}
    void Close() override;
    void Commit() override;

private:
    void takeRoot();

    std::shared_ptr<TDepotDatabase> depot_;
    std::unique_ptr<TDepotDir> root_;
};

class TDBDepotDir : public TDepotDir {
public:
    explicit TDBDepotDir(std::shared_ptr<TDepotDatabaseDir> dir);
    ~TDBDepotDir() override;

    std::unique_ptr<TDepotDir> CreateDir(const QString& name) override;
    bool OpenDir(const QString& name, std::unique_ptr<TDepotDir>& dir, bool raiseErrors, bool createIfMissing) override;
    std::unique_ptr<TStream> CreateStream(const QString& name) override;
    bool OpenStream(const QString& name, std::unique_ptr<TStream>& stream, bool raiseErrors,
                    bool createIfMissing) override;
    int32_t GetCount() override;
    void GetItem(int32_t index, QString& name, uint8_t& kind) override;
    bool DeleteItem(const QString& name) override;
    bool RenameItem(const QString& oldName, const QString& newName) override;

private:
    std::shared_ptr<TDepotDatabaseDir> dir_;
};

// A database stream worked on in memory: the content is fetched when it is created and written
// back when it is freed (a failed write-back makes the depot's next Commit fail).
class TDBStream : public TMemoryStream {
public:
    TDBStream(std::shared_ptr<TDepotDatabase> depot, int64_t itemId);
    ~TDBStream() override;

    int64_t Write(const void* buffer, int64_t count) override;
    void SetSize(int64_t newSize) override;

private:
    std::shared_ptr<TDepotDatabase> depot_;
    int64_t itemId_;
    bool changed_ = false;
};

// A database depot for IsDatabaseDepotName names, else a compound-file depot; CreateNew on it.
std::unique_ptr<TDepot> CreateDepot(const QString& name, bool backup);
std::unique_ptr<TStorageDepot> CreateMemoryDepot();
bool IsDatabaseDepotName(const QString& name);
// The text after the leading ':' up to the next ':' for a database name; others unchanged.
QString GetDepotDatabaseName(const QString& name);
// The key under which two depot names count as the same: a database name's upper-cased
// database part; else the absolute, cleaned file name, whose letter case is kept because file
// names are case-sensitive here. Empty for an empty name.
QString NormalizeDepotName(const QString& name);

// Writes "DocumentInfo" and returns its property stream, which the caller frees.
std::unique_ptr<TPropertyStream> WriteDocumentInfo(TDepotDir& dir, const QString& application,
                                                   const QString& documentType, int32_t buildType, double buildDate,
                                                   int32_t build, int32_t release, int32_t minor, int32_t major,
                                                   const QString& company, const QString& author,
                                                   const QString& description, const QString& caption);
// The same with the running program's version data.
std::unique_ptr<TPropertyStream> WriteOwnDocumentInfo(TDepotDir& dir, const QString& application,
                                                      const QString& documentType, const QString& company,
                                                      const QString& author, const QString& description,
                                                      const QString& caption);
