/*
 * Keeps a tree of folders and items for each linked database, together with the state of that
 * database's connection. A process-wide registry maps stored class names to descriptors, and both
 * readers and the clipboard paste go through it to create items. Items link themselves into their
 * parent folder on construction and unlink on destruction, so the tree owns them and no separate
 * add or remove call exists. The database caches the IDs and names in use, and items invalidate
 * that cache when their keys change. A failed connection attempt is recorded as a status and text
 * rather than thrown; Connect, Open and CheckConnected turn it into an exception.
 */
#include "LinkedDb.h"

#include "DbInt.h"
#include "LinkedDs.h"
#include "Dialogs.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "SqlDb.h"
#include "StrmUtls.h"

#include <algorithm>
#include <QSet>
#include <QScopeGuard>
#include <map>
#include <unordered_set>

namespace {
const QString SDatabaseBlock = QStringLiteral("БД в интерфейсе");
const QString SItemBlock = QStringLiteral("элемент БД");
const QString SFolderBlock = QStringLiteral("папка элементов БД");
const QString SNotConnected = QStringLiteral("Подключение к базе данных не установлено");
const QString SMustBeClosed = QStringLiteral("База данных должна быть закрыта");
const QString SOpenFailed = QStringLiteral("Ошибка открытия базы данных");
const QString SStatusDisconnected = QStringLiteral("Отключена");
const QString SStatusConnected = QStringLiteral("Подключена");
const QString SStatusFailed = QStringLiteral("Ошибка подключения: %1");
const QString SBadClipboard = QStringLiteral("Неверный формат буфера обмена");
const QString SIncompatible = QStringLiteral("Несовместимые типы баз данных. Копирование невозможно");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
const QString SGeneralGroup = QStringLiteral("Общие");
const QString SNameRow = QStringLiteral("Название");
const QString SLoginRow = QStringLiteral("Диалог входа");
const QString SKeepConnectionRow = QStringLiteral("Удерживать соединение");
const QString SConnectionCountRow = QStringLiteral("Число подключений");
const QString SConnectedRow = QStringLiteral("Подключена");
const QString SStatusRow = QStringLiteral("Статус");
const QString STestButton = QStringLiteral("Проверить");

// Holds plain pointers, so a registered descriptor has to outlive its registration. The order of
// registration is kept and decides which class a name lookup finds first.
struct Registry {
    std::vector<const TLinkedDatabaseClass*> databases;
    std::vector<std::pair<const TLinkedDatabaseClass*, const TLinkedDatabaseItemClass*>> pairs;
};
Registry& registry()
{
    // A function-local static is built on first use, so registrations that run during static
    // initialisation of other units find it ready.
    static Registry r;
    return r;
}

void markModified(TDatabaseInterface* doc)
{
    if (doc)
        doc->SetModified(true);
}

// A stored folder tree deeper than this is damage; reading recurses over it.
constexpr int MaxFolderDepth = 64;
// Counts the ancestors: the root folder of a database has depth 0, a folder directly in it 1.
// Readers compare the result with MaxFolderDepth before they create another level.
int folderDepth(const TLinkedDatabaseFolder* f)
{
    int d = 0;
    for (const TLinkedDatabaseItem* i = f; i && i->Folder(); i = i->Folder())
        ++d;
    return d;
}

QByteArray readBytes(TStream& stream)
{
    // The size is checked against what the stream still holds before the buffer is allocated, so a
    // damaged length can neither request a huge block nor read past the end.
    const int32_t size = ReadStreamInteger(stream);
    const int64_t left = stream.Size() - stream.Position();
    if (size < 0 || size > left)
        RaiseStreamReadError(&stream, QStringLiteral("Неверный размер записи (%1)").arg(size));
    QByteArray bytes(size, Qt::Uninitialized);
    if (size > 0 && stream.Read(bytes.data(), size) != size)
        RaiseStreamReadError(&stream, QStringLiteral("Неожиданный конец записи"));
    return bytes;
}
} // namespace

// A class counts as inheriting from itself. A null argument gives false, since the loop ends
// before a null pointer is compared.
bool TLinkedDatabaseItemClass::InheritsFrom(const TLinkedDatabaseItemClass* other) const
{
    for (const TLinkedDatabaseItemClass* c = this; c; c = c->Parent)
        if (c == other)
            return true;
    return false;
}

bool TLinkedDatabaseClass::InheritsFrom(const TLinkedDatabaseClass* other) const
{
    for (const TLinkedDatabaseClass* c = this; c; c = c->Parent)
        if (c == other)
            return true;
    return false;
}

const TLinkedDatabaseClass& LinkedDatabaseBaseClass()
{
    static const TLinkedDatabaseClass cls{QStringLiteral("TLinkedDatabase")};
    return cls;
}

const TLinkedDatabaseItemClass& LinkedDatabaseItemBaseClass()
{
    // The lambda calls this function again to get the descriptor. That works because it runs after
    // the static has been initialised, when an item is created, not while the descriptor is being
    // built.
    static const TLinkedDatabaseItemClass cls{QStringLiteral("TLinkedDatabaseItem"), nullptr,
                                              [](TLinkedDatabase* db, TLinkedDatabaseFolder* f) {
                                                  return new TLinkedDatabaseItem(db, f, LinkedDatabaseItemBaseClass());
                                              }};
    return cls;
}

const TLinkedDatabaseItemClass& LinkedDatabaseFolderClass()
{
    static const TLinkedDatabaseItemClass cls = [] {
        TLinkedDatabaseItemClass c;
        c.ClassName = QStringLiteral("TLinkedDatabaseFolder");
        c.Parent = &LinkedDatabaseItemBaseClass();
        c.Create = [](TLinkedDatabase* db, TLinkedDatabaseFolder* f) -> TLinkedDatabaseItem* {
            return new TLinkedDatabaseFolder(db, f);
        };
        c.ImageIndex = 476;
        c.Caption = QStringLiteral("Папка");
        return c;
    }();
    return cls;
}

// Null and repeated registrations are ignored, so calling this twice for one class is harmless.
void RegisterLinkedDatabaseClass(const TLinkedDatabaseClass* cls)
{
    auto& list = registry().databases;
    if (cls && std::find(list.begin(), list.end(), cls) == list.end())
        list.push_back(cls);
}

// Pairs are stored unchecked, and one item class may be registered for several database classes;
// GetLinkedDatabaseItemClasses removes the repeats.
void RegisterLinkedDatabaseItemClass(const TLinkedDatabaseClass* databaseClass,
                                     const TLinkedDatabaseItemClass* itemClass)
{
    registry().pairs.emplace_back(databaseClass, itemClass);
}

const TLinkedDatabaseClass* FindLinkedDatabaseClass(const QString& className)
{
    for (const TLinkedDatabaseClass* c : registry().databases)
        if (c->ClassName == className)
            return c;
    return nullptr;
}

const TLinkedDatabaseItemClass* FindLinkedDatabaseItemClass(const QString& className)
{
    // Folders are recognised without being registered, so stored trees can be read even when the
    // registry is empty.
    if (className == LinkedDatabaseFolderClass().ClassName)
        return &LinkedDatabaseFolderClass();
    for (const auto& p : registry().pairs)
        if (p.second && p.second->ClassName == className)
            return p.second;
    return nullptr;
}

// A pair registered for a base database class also applies to its descendants. The folder class is
// in the result only if it was registered like the others, which matters to PasteData. A null
// database class gives an empty list.
std::vector<const TLinkedDatabaseItemClass*> GetLinkedDatabaseItemClasses(const TLinkedDatabaseClass* databaseClass)
{
    std::vector<const TLinkedDatabaseItemClass*> out;
    for (const auto& p : registry().pairs)
        if (databaseClass && databaseClass->InheritsFrom(p.first)
            && std::find(out.begin(), out.end(), p.second) == out.end())
            out.push_back(p.second);
    return out;
}

void ClearLinkedDatabaseClasses()
{
    registry().databases.clear();
    registry().pairs.clear();
}

// ---------------------------------------------------------------------------------------------
// Items

TLinkedDatabaseItem::TLinkedDatabaseItem(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                                         const TLinkedDatabaseItemClass& cls)
    : class_(&cls), database_(database), folder_(folder)
{
    // A new item takes the first free ID and name; one made for reading gets both from the stream.
    if (database_ && database_->readingItems_ == 0) {
        // The item is not in the tree yet, so its own key cannot count as taken. These assignments
        // also come before keysTracked_ is set, so they leave the cache that freeItemId has just
        // filled valid.
        ID = database_->freeItemId();
        Name = database_->freeItemName(cls.Caption);
    } else if (!database_) {
        // Without a database there are no siblings to compare with, so the first number is used
        // directly.
        ID = 1;
        Name = cls.Caption + QStringLiteral(" 1");
    }
    if (folder_)
        folder_->children_.push_back(this);
    // The root folder has no parent and stays untracked: its ID and name do not reserve anything,
    // and the first real item can still get ID 1.
    if (database_ && folder_) {
        keysTracked_ = true;
        // Adding the new key to a valid cache saves a walk over the whole tree for the next item.
        // If the cache is stale, the next knowKeys picks the item up from the tree.
        if (database_->keysKnown_) {
            database_->usedIds_.insert(ID);
            database_->usedNames_.insert(Name);
        }
    }
    if (database_)
        markModified(database_->Interface());
}

// Marks the cache stale without rebuilding it, so many changes in a row cost one walk at the next
// request for a free key. Untracked items are not in the cache and leave it alone.
void TLinkedDatabaseItem::keyChanged()
{
    if (keysTracked_ && database_)
        database_->keysKnown_ = false;
}

// Direct assignment to an item's ID goes through here, so callers need not tell the database
// themselves. Without an owning item it is a plain integer store.
TItemId& TItemId::operator=(int32_t value)
{
    value_ = value;
    if (item_)
        item_->keyChanged();
    return *this;
}

TItemName& TItemName::assign(QString value)
{
    QString::operator=(std::move(value));
    if (item_)
        item_->keyChanged();
    return *this;
}

// Removing itself from the parent's list is what makes a plain delete enough to take an item out
// of the tree. Clear depends on it to make progress.
TLinkedDatabaseItem::~TLinkedDatabaseItem()
{
    keyChanged();
    if (folder_) {
        auto& c = folder_->children_;
        c.erase(std::remove(c.begin(), c.end(), this), c.end());
    }
}

void TLinkedDatabaseItem::ReadOldStream(TStream& stream)
{
    // The reads follow the byte order of the old format: version, name, ID. Changing their order
    // would misread existing documents.
    CheckStreamVersion(stream, 1, SItemBlock);
    Name = ReadStreamString(stream);
    ID = ReadStreamInteger(stream);
}

void TLinkedDatabaseItem::WriteProperties(TPropertyStream& s) const
{
    s.WriteString(QStringLiteral("Name"), Name, QString());
    s.WriteInteger(QStringLiteral("ID"), ID, 0);
}

void TLinkedDatabaseItem::ReadProperties(TPropertyStream& s)
{
    Name = s.ReadString(QStringLiteral("Name"), QString());
    ID = s.ReadInteger(QStringLiteral("ID"), 0);
}

QByteArray TLinkedDatabaseItem::ClipboardData() const
{
    TMemoryStream mem;
    {
        auto ps = OpenPropertyStreamOnStream(mem, QString());
        // The class name goes in beside the item's own values because PasteData has to know which
        // class to create before it can read the rest.
        ps->WriteString(QStringLiteral("DatabaseItemClassName"), class_->ClassName, QString());
        WriteProperties(*ps);
        ps->Close();
    }
    return mem.Bytes();
}

void TLinkedDatabaseItem::CopyToClipboard() const
{
    const QByteArray data = ClipboardData();
    PutClipboardBuffer(SDatabaseItemClipboardFormat, data.constData(), int32_t(data.size()));
}

TLinkedDatabaseFolder::TLinkedDatabaseFolder(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                                             const TLinkedDatabaseItemClass& cls)
    : TLinkedDatabaseItem(database, folder, cls)
{}

// The children are deleted here, while children_ still exists, because each child's destructor
// erases itself from that list.
TLinkedDatabaseFolder::~TLinkedDatabaseFolder() { Clear(); }

TLinkedDatabaseItem* TLinkedDatabaseFolder::Children(int index) const
{
    if (index < 0 || index >= Count())
        throw EListError(SListIndex.arg(index));
    return children_[size_t(index)];
}

void TLinkedDatabaseFolder::Clear()
{
    while (!children_.empty())
        delete children_.back(); // leaves the list itself
}

// The new folder belongs to this one as soon as its constructor returns; the caller must not
// delete it a second time.
TLinkedDatabaseFolder* TLinkedDatabaseFolder::AddFolder() { return new TLinkedDatabaseFolder(database_, this); }

namespace {
void readChildrenProperties(TLinkedDatabaseFolder& folder, TPropertyStream& s)
{
    const int32_t count = s.ReadInteger(QStringLiteral("Count"), 0);
    for (int32_t i = 0; i < count; ++i) {
        InPropertyDirectory(s, QStringLiteral("Item_%1").arg(i), false, [&] {
            // An unknown class name yields null and the entry is skipped, so a document with items
            // of an unregistered class still loads its other items.
            const TLinkedDatabaseItemClass* cls =
                FindLinkedDatabaseItemClass(s.ReadString(QStringLiteral("ClassName"), QString()));
            // The limit concerns subfolders alone. A folder at depth 63 may get a subfolder at
            // depth 64; that one still takes datasets and other items but no further folders.
            if (cls && cls->Create
                && !(cls->InheritsFrom(&LinkedDatabaseFolderClass()) && folderDepth(&folder) >= MaxFolderDepth)) {
                // The constructor has already linked the item into the folder, so on failure it
                // must be deleted, not just forgotten.
                TLinkedDatabaseItem* item = cls->Create(folder.Database(), &folder);
                try {
                    item->ReadProperties(s);
                } catch (const Exception&) {
                    delete item; // a damaged child is dropped, the others load
                }
            }
        });
    }
}
} // namespace

void TLinkedDatabaseFolder::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabaseItem::WriteProperties(s);
    if (children_.empty())
        return;
    InPropertyDirectory(s, QStringLiteral("Items"), true, [&] {
        s.WriteInteger(QStringLiteral("Count"), Count(), 0);
        for (int i = 0; i < Count(); ++i)
            InPropertyDirectory(s, QStringLiteral("Item_%1").arg(i), true, [&] {
                // The parent writes the class name into the child's directory, since the reader
                // needs it before the child object exists. A child folder then writes its own
                // items the same way, recursively.
                s.WriteString(QStringLiteral("ClassName"), children_[size_t(i)]->ClassType().ClassName, QString());
                children_[size_t(i)]->WriteProperties(s);
            });
    });
}

// Stored children are added after those already present; unlike ReadOldStream, nothing is cleared
// first.
void TLinkedDatabaseFolder::ReadProperties(TPropertyStream& s)
{
    TLinkedDatabaseItem::ReadProperties(s);
    InPropertyDirectory(s, QStringLiteral("Items"), false, [&] { readChildrenProperties(*this, s); });
}

void TLinkedDatabaseFolder::ReadOldStream(TStream& stream)
{
    CheckStreamVersion(stream, 1, SFolderBlock);
    TLinkedDatabaseItem::ReadOldStream(stream);
    Clear();
    const int32_t count = ReadStreamInteger(stream);
    // The count is checked at 8 bytes per record before the loop starts: with 80 bytes left, 10
    // records pass and 11 are refused. The product is computed in 64 bits so a large count cannot
    // wrap around. A throw here inside a subfolder makes the parent drop that whole subfolder.
    if (count < 0 || int64_t(count) * 8 > stream.Size() - stream.Position())
        RaiseStreamReadError(&stream, QStringLiteral("Неверное число элементов (%1)").arg(count));
    for (int32_t i = 0; i < count; ++i) {
        const QString className = ReadStreamString(stream);
        // The record is taken out of the stream before its class is looked up. Skipping an unknown
        // class, or failing halfway through a damaged one, therefore leaves the outer stream at
        // the start of the next record.
        TMemoryStream record(readBytes(stream));
        const TLinkedDatabaseItemClass* cls = FindLinkedDatabaseItemClass(className);
        if (!cls || !cls->Create)
            continue;
        if (cls->InheritsFrom(&LinkedDatabaseFolderClass()) && folderDepth(this) >= MaxFolderDepth)
            continue;
        TLinkedDatabaseItem* item = cls->Create(database_, this);
        try {
            record.Seek(0, TSeekOrigin::soBeginning);
            item->ReadOldStream(record);
        } catch (const Exception&) {
            // A damaged record is dropped, as this older format always was; the rest still loads.
            delete item;
        }
    }
}

// Tests for the format alone; PasteFromClipboard can still refuse the content or its class.
bool TLinkedDatabaseFolder::CanPaste() const { return ClipboardHasFormat(SDatabaseItemClipboardFormat); }

TLinkedDatabaseItem* TLinkedDatabaseFolder::PasteFromClipboard()
{
    TMemoryStream mem;
    if (!GetClipboardStream(SDatabaseItemClipboardFormat, mem))
        throw Exception(SBadClipboard);
    return PasteData(mem.Bytes());
}

TLinkedDatabaseItem* TLinkedDatabaseFolder::PasteData(const QByteArray& data)
{
    TMemoryStream mem(data);
    std::unique_ptr<TPropertyStream> ps;
    const TLinkedDatabaseItemClass* cls = nullptr;
    // Any failure to open the data or read the class name is reported as a bad clipboard format,
    // so the caller sees one message for foreign or damaged content.
    try {
        ps = OpenPropertyStreamOnStream(mem, QString());
        cls = FindLinkedDatabaseItemClass(ps->ReadString(QStringLiteral("DatabaseItemClassName"), QString()));
    } catch (const Exception&) {
        throw Exception(SBadClipboard);
    }
    if (!cls || !cls->Create)
        throw Exception(SBadClipboard);
    // The class must be one registered for this database class or an ancestor of it. Without a
    // database the list is empty and the paste is refused here, which is why database_ can be used
    // unchecked below.
    const auto allowed = GetLinkedDatabaseItemClasses(database_ ? &database_->ClassType() : nullptr);
    if (std::find(allowed.begin(), allowed.end(), cls) == allowed.end())
        throw Exception(SIncompatible);
    TLinkedDatabaseItem* item = cls->Create(database_, this);
    // An item that fails to read leaves the folder again.
    auto dropItem = qScopeGuard([item] { delete item; });
    // Reading replaces the fresh ID and name that the constructor assigned with the copied ones.
    item->ReadProperties(*ps);
    dropItem.dismiss();
    // The copied ID may already be taken in this tree, for example when pasting next to the
    // original. With 3 and 4 in use, a pasted 3 becomes 5. The item itself is excluded from the
    // search, or the loop would never end. The name is kept as copied.
    while (database_->FindItemById(item->ID, item))
        ++item->ID;
    return item;
}

// ---------------------------------------------------------------------------------------------
// Databases

TLinkedDatabase::TLinkedDatabase(TDatabaseInterface* document, const TLinkedDatabaseClass& cls)
    : class_(&cls), document_(document)
{
    // The root folder is made with a null parent and is not itself reached by the searches, which
    // start at its children.
    items_ = new TLinkedDatabaseFolder(this, nullptr);
    name_ = cls.ShortCaption;
    // The first candidate is the bare caption, then the caption with 1, 2 and so on until the
    // document has no other database of that name.
    for (int i = 1; document_ && document_->FindDatabaseByName(name_, this); ++i)
        name_ = cls.ShortCaption + u' ' + QString::number(i);
    Id = 1;
    while (document_ && document_->FindDatabaseById(Id, this))
        ++Id;
    // The database joins the document's list after its name and Id are settled.
    if (document_) {
        document_->databases_.push_back(this);
        document_->SetModified(true);
    }
}

TLinkedDatabase::~TLinkedDatabase()
{
    // Instances of its datasets go before the connection they use.
    try {
        if (connection_)
            connection_->SetConnected(false);
    } catch (...) {
        // A destructor cannot report: the connection goes whatever closing it raises.
    }
    connection_.reset();
    if (document_) {
        auto& l = document_->databases_;
        l.erase(std::remove(l.begin(), l.end(), this), l.end());
    }
    // Item destructors write to keysKnown_ through keyChanged, so the tree has to go in this body,
    // while the database's members still exist.
    delete items_;
}

// Takes ownership; a connection held before is destroyed by the assignment.
void TLinkedDatabase::SetConnection(std::unique_ptr<TCustomConnection> connection)
{
    connection_ = std::move(connection);
}

void TLinkedDatabase::SetName(const QString& value)
{
    name_ = value;
    markModified(document_);
}

bool TLinkedDatabase::LoginPrompt() const { return connection_ && connection_->LoginPrompt; }

// The flag lives in the connection object, so without a connection the value is dropped and
// LoginPrompt keeps answering false.
void TLinkedDatabase::SetLoginPrompt(bool value)
{
    if (connection_)
        connection_->LoginPrompt = value;
}

bool TLinkedDatabase::GetConnected() const { return connection_ && connection_->Connected(); }

// Does not pass on a standard exception from connecting: Status becomes 2 and ErrorText holds the
// reason, so callers must check the outcome. Status 0 means disconnected and 1 connected. Without
// a connection object nothing changes.
void TLinkedDatabase::SetConnected(bool value)
{
    if (!connection_)
        return;
    if (value) {
        try {
            connection_->SetConnected(true);
            Status = 1;
        } catch (const std::exception& e) {
            Status = 2;
            // The library's Exception carries its message as a QString; for other exceptions the
            // bytes of what() are taken as UTF-8.
            const auto* ex = dynamic_cast<const Exception*>(&e);
            ErrorText = ex ? ex->Message() : QString::fromUtf8(e.what());
            // ErrorText is passed by reference, so an override can replace the text that the
            // status row and CheckConnected show.
            ConnectionFailed(ErrorText);
        }
    } else {
        // Datasets are closed before the connection under them. Counting down keeps the remaining
        // indexes valid if closing takes a dataset off the list.
        for (int i = connection_->DataSetCount() - 1; i >= 0; --i)
            connection_->DataSets(i)->Close();
        connection_->SetConnected(false);
        Status = 0;
    }
}

void TLinkedDatabase::ConnectionFailed(QString&) {}

bool TLinkedDatabase::AddItems(TLinkedDatabaseFolder*) { return false; }

// Brings the stored Status in line with the real connection before returning it, so use this
// rather than the field. A status of 2 from a failed attempt stays until a connection succeeds or
// SetConnected(false) resets it.
uint8_t TLinkedDatabase::GetStatus()
{
    const bool connected = GetConnected();
    if (connected && Status != 1) {
        Status = 1;
    } else if (!connected && Status == 1) {
        // A server that went away is a failed connection, with the server's words.
        const QString lost = connection_ ? connection_->LostReason() : QString();
        Status = lost.isEmpty() ? 0 : 2;
        if (!lost.isEmpty())
            ErrorText = lost;
    }
    return Status;
}

void TLinkedDatabase::Connect()
{
    SetConnected(true);
    // SetConnected has recorded a failure without throwing; this turns it into an exception with
    // the server's text.
    CheckConnected();
}

void TLinkedDatabase::CheckConnected()
{
    if (GetConnected())
        return;
    if (GetStatus() == 2)
        throw Exception(SNotConnected + QStringLiteral(":\r") + ErrorText);
    throw Exception(SNotConnected);
}

void TLinkedDatabase::CheckClosed()
{
    if (GetConnected())
        throw Exception(SMustBeClosed);
}

// Open and Close are counted. After two Opens, one Close leaves the connection up and the second
// closes it, unless KeepConnection is set. Connect does not take part in the count.
void TLinkedDatabase::Open()
{
    SetConnected(true);
    if (!GetConnected())
        throw Exception(SOpenFailed);
    // Raised after the check, so an Open that threw must not be matched by a Close.
    ++OpenCount;
}

void TLinkedDatabase::Close()
{
    // A surplus Close is ignored; a negative count would make later Opens and Closes disagree.
    if (OpenCount <= 0)
        return;
    --OpenCount;
    if (OpenCount == 0 && !KeepConnection)
        SetConnected(false);
}

QString TLinkedDatabase::GetStatusText()
{
    switch (GetStatus()) {
    case 1: return SStatusConnected;
    case 2: return SStatusFailed.arg(ErrorText);
    default: return SStatusDisconnected;
    }
}

// Gives -1 without a document, and also while the database is not in the document's list.
int TLinkedDatabase::GetIndex() const
{
    if (!document_)
        return -1;
    for (int i = 0; i < document_->DatabaseCount(); ++i)
        if (document_->Databases(i) == this)
            return i;
    return -1;
}

namespace {
// Searches depth first, each item before its children, and returns the first match. The excluded
// item is not tested itself, but if it is a folder its children still are.
template <class Pred>
TLinkedDatabaseItem* searchTree(const TLinkedDatabaseFolder* folder, const TLinkedDatabaseItem* except, Pred pred)
{
    if (!folder)
        return nullptr;
    for (int i = 0; i < folder->Count(); ++i) {
        TLinkedDatabaseItem* item = folder->Children(i);
        if (item != except && pred(item))
            return item;
        if (auto* sub = dynamic_cast<TLinkedDatabaseFolder*>(item))
            if (TLinkedDatabaseItem* found = searchTree(sub, except, pred))
                return found;
    }
    return nullptr;
}

void collectDatasets(const TLinkedDatabaseFolder* folder, std::map<QString, TLinkedDataset*>& out)
{
    for (int i = 0; folder && i < folder->Count(); ++i) {
        TLinkedDatabaseItem* item = folder->Children(i);
        if (auto* ds = dynamic_cast<TLinkedDataset*>(item))
            out.emplace(ds->Name, ds);
        // emplace keeps the first dataset found under a name, so a later one with the same name is
        // left out of the result.
        if (auto* sub = dynamic_cast<TLinkedDatabaseFolder*>(item))
            collectDatasets(sub, out);
    }
}
} // namespace

namespace {
// The visitor is copied at each level, so it has to store results through captured pointers or
// references, not in its own members.
template <class F>
void forEachItem(const TLinkedDatabaseFolder* folder, F visit)
{
    for (int i = 0; folder && i < folder->Count(); ++i) {
        TLinkedDatabaseItem* item = folder->Children(i);
        visit(item);
        if (auto* sub = dynamic_cast<TLinkedDatabaseFolder*>(item))
            forEachItem(sub, visit);
    }
}
} // namespace

// Rebuilds the sets from the tree if a key changed or an item went away. The floors go back to the
// start as well, because a removal may have freed a lower number: with 1, 2, 3 in use and 2
// deleted, the next item gets 2.
void TLinkedDatabase::knowKeys() const
{
    if (keysKnown_)
        return;
    usedIds_.clear();
    usedNames_.clear();
    forEachItem(items_, [this](const TLinkedDatabaseItem* i) {
        usedIds_.insert(i->ID);
        usedNames_.insert(i->Name);
    });
    idFloor_ = 1;
    nameFloors_.clear();
    keysKnown_ = true;
}

// While the cache stays valid the floor moves upwards only, so adding many items does not retest
// the low numbers. With 1, 2 and 4 taken the result is 3. Nothing is reserved here; the item's
// constructor enters the ID.
int32_t TLinkedDatabase::freeItemId() const
{
    knowKeys();
    while (usedIds_.count(idFloor_))
        ++idFloor_;
    return idFloor_;
}

QString TLinkedDatabase::freeItemName(const QString& caption) const
{
    knowKeys();
    // A reference into the map, so the number reached by the loop is remembered per caption. A new
    // caption starts at 0 and is lifted to 1: with "Папка 1" and "Папка 2" taken, the result is
    // "Папка 3".
    int& b = nameFloors_[caption];
    b = std::max(b, 1);
    QString name = caption + u' ' + QString::number(b);
    while (usedNames_.contains(name))
        name = caption + u' ' + QString::number(++b);
    return name;
}

TLinkedDatabaseItem* TLinkedDatabase::FindItemById(int32_t id, const TLinkedDatabaseItem* except) const
{
    return searchTree(items_, except, [id](TLinkedDatabaseItem* i) { return i->ID == id; });
}

TLinkedDatabaseItem* TLinkedDatabase::FindItemByName(const QString& name, const TLinkedDatabaseItem* except) const
{
    return searchTree(items_, except, [&name](TLinkedDatabaseItem* i) { return i->Name == name; });
}

// The map orders the pairs by name, so the result does not follow the order of the tree.
std::vector<std::pair<QString, TLinkedDataset*>> TLinkedDatabase::GetDatasets() const
{
    std::map<QString, TLinkedDataset*> map;
    collectDatasets(items_, map);
    return {map.begin(), map.end()};
}

int TLinkedDatabase::GetConnectionCount() const
{
    int n = 0;
    for (const auto& [name, ds] : GetDatasets())
        n += ds->GetInstanceCount();
    return n;
}

void TLinkedDatabase::Reconnect()
{
    SetConnected(true);
    // SetConnected reports failure through the status, so instances are reopened only once the
    // connection is really up.
    if (GetStatus() == 1)
        for (const auto& [name, ds] : GetDatasets())
            ds->ReopenInstances();
}

void TLinkedDatabase::WriteProperties(TPropertyStream& s) const
{
    s.WriteString(QStringLiteral("Name"), name_, QString());
    s.WriteBoolean(QStringLiteral("LoginPrompt"), LoginPrompt(), false);
    s.WriteBoolean(QStringLiteral("KeepConnection"), KeepConnection, false);
    s.WriteInteger(QStringLiteral("Id"), Id, 0);
    InPropertyDirectory(s, QStringLiteral("Items"), true, [&] { items_->WriteProperties(s); });
}

void TLinkedDatabase::ReadProperties(TPropertyStream& s)
{
    SetName(s.ReadString(QStringLiteral("Name"), QString()));
    // Has an effect only if the connection object already exists, so it must be set before the
    // properties are read.
    SetLoginPrompt(s.ReadBoolean(QStringLiteral("LoginPrompt"), false));
    KeepConnection = s.ReadBoolean(QStringLiteral("KeepConnection"), false);
    Id = s.ReadInteger(QStringLiteral("Id"), 0);
    // Keeps item constructors from looking for free keys that the stream overwrites at once. Each
    // ID read makes the cache stale, so otherwise every new item would cost a walk over the whole
    // tree.
    const TReadingItems reading(*this);
    InPropertyDirectory(s, QStringLiteral("Items"), false, [&] { items_->ReadProperties(s); });
}

void TLinkedDatabase::ReadOldStream(TStream& stream)
{
    CheckStreamVersion(stream, 1, SDatabaseBlock);
    {
        // The old format stores the items ahead of the database's own fields. The guard is limited
        // to this block, so items created afterwards get free keys again.
        const TReadingItems reading(*this);
        items_->ReadOldStream(stream);
    }
    SetName(ReadStreamString(stream));
    SetLoginPrompt(ReadStreamBoolean(stream));
    KeepConnection = ReadStreamBoolean(stream);
    Id = ReadStreamInteger(stream);
}

QByteArray TLinkedDatabase::ClipboardData() const
{
    TMemoryStream mem;
    {
        auto ps = OpenPropertyStreamOnStream(mem, QString());
        ps->WriteString(QStringLiteral("DatabaseClassName"), class_->ClassName, QString());
        WriteProperties(*ps);
        ps->Close();
    }
    return mem.Bytes();
}

void TLinkedDatabase::CopyToClipboard() const
{
    const QByteArray data = ClipboardData();
    PutClipboardBuffer(SDatabaseClipboardFormat, data.constData(), int32_t(data.size()));
}

// ---------------------------------------------------------------------------------------------
// Property pages

void TLinkedDatabaseItem::FillProperties(TProperties& properties)
{
    TProperties& rows = *properties.AddGroup(SGeneralGroup, {DatabasePropertyId(dprItemGroup)})->Properties();
    rows.AddText(SNameRow, Name, {DatabasePropertyId(dprItemName)});
}

// Assigning the name also makes the cached keys stale, so the next generated name takes the edit
// into account.
void TLinkedDatabaseItem::PropertyChanged(TProperty& row)
{
    // The name is taken as it is; the document is not marked modified.
    if (row.Ids[0] == DatabasePropertyId(dprItemName))
        Name = row.AsString();
}

void TLinkedDatabase::FillProperties(TProperties& properties)
{
    const auto id = [](TDbPropertyRow r) { return TIds{DatabasePropertyId(r)}; };
    TProperties& rows = *properties.AddGroup(SGeneralGroup, id(dprGeneralGroup))->Properties();
    rows.AddText(SNameRow, Name(), id(dprName));
    rows.AddBoolean(SLoginRow, LoginPrompt(), id(dprLoginPrompt));
    rows.AddBoolean(SKeepConnectionRow, KeepConnection, id(dprKeepConnection));
    TPropertyInteger* count = rows.AddIntegerRange(SConnectionCountRow, GetConnectionCount(),
                                                   PropertyIntegerRange(0, 2147483647, 1), id(dprConnectionCount));
    count->SetReadOnly(true);
    rows.AddBoolean(SConnectedRow, GetConnected(), id(dprConnected))->SetReadOnly(true);
    QString status = GetStatusText();
    // Error texts can span several lines, while the status is shown in a single row.
    status.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    TPropertyText* statusRow = rows.AddText(SStatusRow, status, id(dprStatus));
    statusRow->SetReadOnly(true);
    // The button is added once, even if the row already exists when the page is filled again. Its
    // handler holds a weak reference to alive_, because the row may outlive this database; the
    // handler must test it before touching this.
    if (statusRow->ActionCount() == 0)
        statusRow->AddButton(STestButton, true,
                             [this, alive = std::weak_ptr<const bool>(alive_)](TProperty*, const QRect&) {
                                 if (!alive.expired())
                                     Test();
                             });
}

// Handles the three editable rows; the connection count, connected and status rows are read-only
// and fall through without effect.
void TLinkedDatabase::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    if (kind == DatabasePropertyId(dprName))
        SetName(row.AsString());
    else if (kind == DatabasePropertyId(dprLoginPrompt))
        SetLoginPrompt(row.AsBoolean());
    else if (kind == DatabasePropertyId(dprKeepConnection))
        KeepConnection = row.AsBoolean();
}
