// Linked databases: one entry of a database-interface document that owns a connection of the
// data-access layer, counts the users that hold it open, and owns a tree of items (folders
// and datasets). Engine classes are registered by name, so documents can name them; the
// class records stand in for class references and carry the class-level operations.
#pragma once
#include "Guid.h"
#include "OleAuto.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

class TStream;
class TPropertyStream;
class TProperties;
class TProperty;
class TCustomConnection;
class TDatabaseInterface;
class TLinkedDatabase;
class TLinkedDatabaseItem;
class TLinkedDatabaseFolder;
class TLinkedDataset;

inline const QString SDatabaseClipboardFormat = QStringLiteral("KelvoSoft Database");
inline const QString SDatabaseItemClipboardFormat = QStringLiteral("KelvoSoft Database Item");

// Every member of the class records has an initializer, so a table may list only its leading ones.
struct TLinkedDatabaseItemClass {
    QString ClassName{};
    const TLinkedDatabaseItemClass* Parent = nullptr;
    std::function<TLinkedDatabaseItem*(TLinkedDatabase* database, TLinkedDatabaseFolder* folder)> Create{};
    int ImageIndex = 427;
    QString Caption = QStringLiteral("Элемент");
    bool HasSQL = false;
    int FilterLevel = 0;
    bool SupportsIndexes = false;
    // The engine's own twin of an item; empty for the base twins.
    std::function<ComPtr<IDispatch>(TLinkedDatabaseItem* item)> CreateTwin{};
    bool InheritsFrom(const TLinkedDatabaseItemClass* other) const;
};

struct TLinkedDatabaseClass {
    QString ClassName{};
    const TLinkedDatabaseClass* Parent = nullptr;
    std::function<TLinkedDatabase*(TDatabaseInterface* document)> Create{};
    int ImageIndex = 41;
    QString ShortCaption = QStringLiteral("База данных");
    QString LongCaption = QStringLiteral("База данных");
    bool CanAddItems = false;
    const TLinkedDatabaseItemClass* QueryClass = nullptr;
    // The engine's own twin of a database; empty for the base twin.
    std::function<ComPtr<IDispatch>(TLinkedDatabase* database)> CreateTwin{};
    bool InheritsFrom(const TLinkedDatabaseClass* other) const;
};

// The base classes' own records.
const TLinkedDatabaseClass& LinkedDatabaseBaseClass();
const TLinkedDatabaseItemClass& LinkedDatabaseItemBaseClass();
const TLinkedDatabaseItemClass& LinkedDatabaseFolderClass();

void RegisterLinkedDatabaseClass(const TLinkedDatabaseClass* cls);
void RegisterLinkedDatabaseItemClass(const TLinkedDatabaseClass* databaseClass,
                                     const TLinkedDatabaseItemClass* itemClass);
const TLinkedDatabaseClass* FindLinkedDatabaseClass(const QString& className);
const TLinkedDatabaseItemClass* FindLinkedDatabaseItemClass(const QString& className);
std::vector<const TLinkedDatabaseItemClass*> GetLinkedDatabaseItemClasses(const TLinkedDatabaseClass* databaseClass);
// Empties the registry (shutdown, and tests that register their own engines).
void ClearLinkedDatabaseClasses();

// An item's ID and name: assigning either tells the item's database, whose record of the IDs
// and names in use (from which new items take free ones) is then read from the tree again.
class TItemId {
public:
    explicit TItemId(TLinkedDatabaseItem* item) : item_(item) {}
    TItemId(const TItemId& other) : value_(other.value_) {}
    TItemId& operator=(const TItemId& other) { return *this = other.value_; }
    TItemId& operator=(int32_t value);
    TItemId& operator++() { return *this = value_ + 1; }
    operator int32_t() const { return value_; }

private:
    int32_t value_ = 0;
    TLinkedDatabaseItem* item_ = nullptr;
};

class TItemName : public QString {
public:
    explicit TItemName(TLinkedDatabaseItem* item) : item_(item) {}
    TItemName(const TItemName& other) : QString(other) {}
    TItemName& operator=(const TItemName& other) { return assign(QString(other)); }
    template <class T>
    TItemName& operator=(T&& value)
    {
        return assign(QString(std::forward<T>(value)));
    }

private:
    TItemName& assign(QString value);
    TLinkedDatabaseItem* item_ = nullptr;
};

class TLinkedDatabaseItem {
public:
    TLinkedDatabaseItem(TLinkedDatabase* database, TLinkedDatabaseFolder* folder, const TLinkedDatabaseItemClass& cls);
    virtual ~TLinkedDatabaseItem();
    TLinkedDatabaseItem(const TLinkedDatabaseItem&) = delete;
    TLinkedDatabaseItem& operator=(const TLinkedDatabaseItem&) = delete;

    const TLinkedDatabaseItemClass& ClassType() const { return *class_; }
    TLinkedDatabase* Database() const { return database_; }
    TLinkedDatabaseFolder* Folder() const { return folder_; }
    TItemName Name{this};
    TItemId ID{this};
    TTwinAnchor AutoObject;

    virtual void ReadOldStream(TStream& stream);
    virtual void WriteProperties(TPropertyStream& stream) const;
    virtual void ReadProperties(TPropertyStream& stream);
    // The property page: group "Общие" with the name row; an edited name row sets Name.
    virtual void FillProperties(TProperties& properties);
    virtual void PropertyChanged(TProperty& row);
    // The clipboard block: an untagged property stream with "DatabaseItemClassName" and the
    // item's content.
    QByteArray ClipboardData() const;
    void CopyToClipboard() const;

protected:
    friend class TLinkedDatabaseFolder;
    friend class TItemId;
    friend class TItemName;
    const TLinkedDatabaseItemClass* class_;
    TLinkedDatabase* database_;
    TLinkedDatabaseFolder* folder_;

private:
    // An item of the database's tree, past its construction: its changes reach the record.
    bool keysTracked_ = false;
    void keyChanged();
};

class TLinkedDatabaseFolder : public TLinkedDatabaseItem {
public:
    TLinkedDatabaseFolder(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                          const TLinkedDatabaseItemClass& cls = LinkedDatabaseFolderClass());
    ~TLinkedDatabaseFolder() override;

    int Count() const { return static_cast<int>(children_.size()); }
    TLinkedDatabaseItem* Children(int index) const;
    void Clear();
    TLinkedDatabaseFolder* AddFolder();
    // "Неверный формат буфера обмена", "Несовместимые типы баз данных. Копирование невозможно".
    TLinkedDatabaseItem* PasteFromClipboard();
    TLinkedDatabaseItem* PasteData(const QByteArray& data);
    bool CanPaste() const;

    void ReadOldStream(TStream& stream) override;
    void WriteProperties(TPropertyStream& stream) const override;
    void ReadProperties(TPropertyStream& stream) override;

private:
    friend class TLinkedDatabaseItem;
    std::vector<TLinkedDatabaseItem*> children_;
};

class TLinkedDatabase {
public:
    TLinkedDatabase(TDatabaseInterface* document, const TLinkedDatabaseClass& cls);
    virtual ~TLinkedDatabase();
    TLinkedDatabase(const TLinkedDatabase&) = delete;
    TLinkedDatabase& operator=(const TLinkedDatabase&) = delete;

    const TLinkedDatabaseClass& ClassType() const { return *class_; }
    TDatabaseInterface* Interface() const { return document_; }
    TLinkedDatabaseFolder* Items() const { return items_; }
    TCustomConnection* Connection() const { return connection_.get(); }
    void SetConnection(std::unique_ptr<TCustomConnection> connection);

    const QString& Name() const { return name_; }
    // Marks the document modified; no uniqueness check.
    void SetName(const QString& value);
    bool KeepConnection = false;
    uint8_t Status = 0; // 0 disconnected, 1 connected, 2 connection failed
    QString ErrorText;
    int32_t OpenCount = 0;
    int32_t Id = 0;
    TTwinAnchor AutoObject;
    bool LoginPrompt() const;
    void SetLoginPrompt(bool value);

    virtual bool GetConnected() const;
    // Connection failures are kept in Status and ErrorText, never raised.
    virtual void SetConnected(bool value);
    virtual void ConnectionFailed(QString& errorText);
    virtual void ReadOldStream(TStream& stream);
    virtual bool AddItems(TLinkedDatabaseFolder* folder);
    virtual void WriteProperties(TPropertyStream& stream) const;
    virtual void ReadProperties(TPropertyStream& stream);
    // The property page (name, login, connection state, status with a test button) and an
    // edited row taken back.
    virtual void FillProperties(TProperties& properties);
    virtual void PropertyChanged(TProperty& row);

    uint8_t GetStatus();
    void Connect();
    void Disconnect() { SetConnected(false); }
    void CheckConnected();
    void CheckClosed();
    void Open();
    void Close();
    QString GetStatusText();
    int GetIndex() const;
    TLinkedDatabaseItem* FindItemById(int32_t id, const TLinkedDatabaseItem* except = nullptr) const;
    TLinkedDatabaseItem* FindItemByName(const QString& name, const TLinkedDatabaseItem* except = nullptr) const;
    // Every dataset of the tree by name (sorted, first of a name only).
    std::vector<std::pair<QString, TLinkedDataset*>> GetDatasets() const;
    int GetConnectionCount() const;
    void Reconnect();
    // Opens and closes the connection, then says so; a failure shows the status in an error box.
    void Test();
    // One query item per chosen "*.sql" file in the folder (the root folder for null); false when
    // the engine has no query class or the dialog was cancelled. Unreadable files are listed.
    bool AddQueries(TLinkedDatabaseFolder* folder);
    QByteArray ClipboardData() const;
    void CopyToClipboard() const;

private:
    const TLinkedDatabaseClass* class_;
    TDatabaseInterface* document_;
    TLinkedDatabaseFolder* items_ = nullptr;
    std::unique_ptr<TCustomConnection> connection_;
    QString name_;
    // Expires with the database: property-page buttons that outlive it check it before acting.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);

    friend class TLinkedDatabaseItem;
    // The first ID and "<caption> <n>" name no item has. The IDs and names in use are kept
    // between calls (an item made adds its own), and read from the tree again only after an
    // item was renamed, given another ID or destroyed: making items one by one stays linear.
    int32_t freeItemId() const;
    QString freeItemName(const QString& caption) const;
    void knowKeys() const;
    mutable bool keysKnown_ = false;
    mutable std::unordered_set<int32_t> usedIds_;
    mutable QSet<QString> usedNames_;
    // No ID below it is free; per caption, no "<caption> <n>" with n below it is free.
    mutable int32_t idFloor_ = 1;
    mutable QHash<QString, int> nameFloors_;
    // While items are read their stored ID and name overwrite what the constructor would pick,
    // so the search is skipped: reading stays linear in the item count.
    int readingItems_ = 0;
    struct TReadingItems {
        explicit TReadingItems(TLinkedDatabase& d) : db(d) { ++db.readingItems_; }
        ~TReadingItems() { --db.readingItems_; }
        TLinkedDatabase& db;
    };
};
