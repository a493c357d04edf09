/*
 * Keeps a database-interface document in memory, moves it between files, streams and the
 * clipboard, and manages the list of documents an application has open. Saving goes through
 * WriteProperties into a tagged property stream. Loading first probes for that tag and otherwise
 * falls back to an older binary layout, which is zlib-compressed when it comes from a file.
 * Documents own their linked databases, while the list holds file-manager clients and reaches
 * documents through them. InitializeDbInt has to run before files are located or saved, because
 * those calls pass the registered type index to the file manager.
 */
#include "DbInt.h"

#include "Dialogs.h"

#include "AnsiCodePage.h"
#include "FileSave.h"
#include "GenUtils.h"
#include "LinkedDb.h"
#include "LinkedDs.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "ScopeCleanup.h"
#include "StrmUtls.h"
#include "ToolbarLayout.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <algorithm>
#include <array>
#include <zlib.h>

namespace {
const QString SNewName = QStringLiteral("Интерфейс");
const QString SOldBlock = QStringLiteral("интерфейс с БД");
const QString SLocation = QStringLiteral("В файле \"%1\"");
const QString SUnknownLocation = QStringLiteral("(Неизвестно)");
const QString SSaveFailed = QStringLiteral("Ошибка сохранения интерфейса БД в файл \"%1\"");
const QString SBadClipboard = QStringLiteral("Неверный формат буфера обмена");
// The %1 takes one of the two reasons below; STooLarge has its own number filled in before it is
// inserted here.
const QString SBadOldFile = QStringLiteral("Файл интерфейса с БД поврежден: %1");
const QString STooLarge = QStringLiteral("распакованные данные больше %1 байт");
const QString SBadZlib = QStringLiteral("поток zlib поврежден или не завершен");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
const QString SFileTypeName = QStringLiteral("Файл интерфейса с БД");
const QString SFileTypePlural = QStringLiteral("Интерфейсы с БД");
const QString SFileTypeTitle = QStringLiteral("Выбор файла интерфейса с БД");
const QString SNotInterface = QStringLiteral("Объект не является интерфейсом с БД");
const QString SNotOpened = QStringLiteral("Файл интерфейса с БД \"%1\" не открыт: %2");

// Holds -1 until InitializeDbInt registers the type and again after FinalizeDbInt.
int fileTypeIndex = -1;

// The ".gdi" type as a one-element list for the file manager's look-ups.
std::array<int, 1> fileTypes() { return {fileTypeIndex}; }

// The file as the user or the manager's search located it, expanded.
QString locateFile(const QString& fileName)
{
    const auto types = fileTypes();
    // The result no longer depends on the current directory, so it can be kept in fileName_. If
    // the search returns "maps/../a.gdi" and the current directory is /data, this gives
    // /data/a.gdi.
    return QDir::cleanPath(QFileInfo(FileManager().FindMissingFile(fileName, types)).absoluteFilePath());
}

// The pointers are not owned: the document's constructor adds itself and its destructor takes
// itself out. As a function-local static the vector is built on first use, so a document created
// during static initialization finds it ready.
std::vector<TDatabaseInterface*>& liveList()
{
    static std::vector<TDatabaseInterface*> list;
    return list;
}

// Both the writing and the reading side go through this mapping, so they agree on the type. "Some
// Format" becomes "application/x-some-format".
QString mimeOf(const QString& format)
{
    QString name = format.toLower();
    name.replace(u' ', u'-');
    return QStringLiteral("application/x-") + name;
}

// The password travels reversibly scrambled: peers read this form, so it is kept as it is.
QString scrambledPasswordText(const QString& password) { return FromAnsi(ScramblePassword(ToAnsi(password))); }
QString unscrambledPassword(const QString& stored) { return FromAnsi(UnscramblePassword(ToAnsi(stored))); }

// Decompresses a zlib stream in 64 KiB chunks and raises EDatabaseInterfaceError on damage or on
// too much output. Every way out after a successful inflateInit must call inflateEnd, or zlib's
// internal state leaks.
QByteArray inflateCapped(const QByteArray& compressed)
{
    // Zeroing matters: null allocator fields make zlib use its own, and inflateInit reads the
    // input fields as well.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw EDatabaseInterfaceError(SBadOldFile.arg(SBadZlib));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    zs.avail_in = uInt(compressed.size());
    QByteArray out;
    char chunk[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Input that ends early lands here too: with nothing left to read and no progress
        // possible, inflate returns Z_BUF_ERROR. Empty input fails this way on the first round.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw EDatabaseInterfaceError(SBadOldFile.arg(SBadZlib));
        }
        const qsizetype produced = qsizetype(sizeof(chunk) - zs.avail_out);
        // Checked before the append, so out never grows past the cap of 64 << 20 = 67108864 bytes.
        // A small file that expands enormously costs at most the cap plus one chunk.
        if (out.size() + produced > TDatabaseInterface::MaxOldFormatSize) {
            inflateEnd(&zs);
            throw EDatabaseInterfaceError(SBadOldFile.arg(STooLarge.arg(TDatabaseInterface::MaxOldFormatSize)));
        }
        out.append(chunk, produced);
        if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            throw EDatabaseInterfaceError(SBadOldFile.arg(SBadZlib));
        }
    }
    inflateEnd(&zs);
    return out;
}

// Replaces the last suffix, or appends ext when the name has none. "north.roads.gdi" with ".gd~"
// gives "north.roads.gd~", and "roads" gives "roads.gd~". Dots in directory names do not count,
// because QFileInfo looks for the suffix in the file name alone.
QString withExtension(const QString& fileName, const QString& ext)
{
    const QFileInfo fi(fileName);
    const QString base =
        fi.completeSuffix().isEmpty() ? fileName : fileName.left(fileName.size() - fi.suffix().size() - 1);
    return base + ext;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Clipboard blocks

QByteArray PackClipboardBlock(const QByteArray& payload)
{
    QByteArray block(4, '\0');
    const uint32_t n = uint32_t(payload.size());
    // Shifting byte by byte makes the layout independent of the machine's byte order. A payload of
    // 300 bytes (0x12C) gets the prefix 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        block[i] = char((n >> (8 * i)) & 0xFF);
    return block + payload;
}

std::optional<QByteArray> UnpackClipboardBlock(const QByteArray& block)
{
    if (block.size() < 4)
        return std::nullopt;
    uint32_t n = 0;
    // The uint8_t cast is needed where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and set the higher bits of n.
    for (int i = 0; i < 4; ++i)
        n |= uint32_t(uint8_t(block[i])) << (8 * i);
    // A block longer than its count is accepted and the surplus dropped by mid() below. With a
    // count of 5, four bytes after the prefix are refused, while eight yield the first five.
    if (int64_t(n) > int64_t(block.size()) - 4)
        return std::nullopt;
    return block.mid(4, qsizetype(n));
}

void PutClipboardBuffer(const QString& format, const void* buffer, int32_t size)
{
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb)
        throw EDatabaseInterfaceError(SBadClipboard);
    auto* mime = new QMimeData();
    // A negative size must become 0 here, because QByteArray reads a negative length as "up to the
    // terminating zero" and would scan the buffer.
    mime->setData(mimeOf(format), PackClipboardBlock(QByteArray(static_cast<const char*>(buffer), std::max(size, 0))));
    // The clipboard takes ownership of mime, so it is not deleted here. The call replaces the
    // previous contents, whatever formats they had.
    cb->setMimeData(mime);
}

void PutClipboardStream(const QString& format, TStream& stream, int64_t size)
{
    // A negative size stands for the rest of the stream. If the position is already at the end
    // this yields 0, and the clipboard is left alone.
    if (size < 0)
        size = stream.Size() - stream.Position();
    if (size <= 0)
        return;
    // PutClipboardBuffer takes a 32-bit size, so the cast below would not keep a larger value.
    if (size > INT32_MAX)
        throw EDatabaseInterfaceError(SBadClipboard);
    QByteArray bytes(qsizetype(size), Qt::Uninitialized);
    // The bytes are read before the clipboard is touched, so a read that raises leaves the old
    // contents in place.
    stream.ReadBuffer(bytes.data(), size);
    PutClipboardBuffer(format, bytes.constData(), int32_t(size));
}

bool ClipboardHasFormat(const QString& format)
{
    QClipboard* cb = QGuiApplication::clipboard();
    const QMimeData* mime = cb ? cb->mimeData() : nullptr;
    return mime && mime->hasFormat(mimeOf(format));
}

// The stream is left positioned after the written bytes; callers that go on to read it must seek
// back first, as PasteFromClipboard does.
bool GetClipboardStream(const QString& format, TStream& stream)
{
    try {
        if (!ClipboardHasFormat(format))
            return false;
        auto payload = UnpackClipboardBlock(QGuiApplication::clipboard()->mimeData()->data(mimeOf(format)));
        if (!payload)
            return false;
        stream.WriteBuffer(payload->constData(), payload->size());
        return true;
    } catch (...) {
        // A clipboard that cannot be read holds nothing to paste.
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The file type and the creator

int DatabaseInterfaceFileType() { return fileTypeIndex; }

namespace {
// One slot per position up to dprCount, including the positions no page uses yet. The values stay
// zero until InitializeDbInt draws them.
std::array<std::int32_t, dprCount> propertyIds{};
} // namespace

// at() raises std::out_of_range for dprCount itself and beyond. A negative row is caught too,
// since the cast turns it into a huge index.
std::int32_t DatabasePropertyId(TDbPropertyRow row) { return propertyIds.at(std::size_t(row)); }

void InitializeDbInt()
{
    for (auto& id : propertyIds)
        id = NewPropertyId();
    fileTypeIndex = FileManager().RegisterFileType(SFileTypeName, SFileTypePlural, SFileTypeTitle,
                                                   QStringLiteral("DbInt"), QStringLiteral(".gdi"));
}

// Resets the type index and nothing else; the row identifiers keep their values.
void FinalizeDbInt() { fileTypeIndex = -1; }

std::unique_ptr<TObject> TDatabaseInterfaceCreator::CreateFromFile(const QString& fileName, const QString&) const
{
    return TDatabaseInterface::CreateFromFile(fileName);
}

std::unique_ptr<TObject> TDatabaseInterfaceCreator::CreateFromStream(TStream& stream, const QString&) const
{
    return TDatabaseInterface::CreateFromStream(stream);
}

std::unique_ptr<TObject> TDatabaseInterfaceCreator::CreateForFile(const QString& fileName, int) const
{
    return TDatabaseInterface::CreateForFile(fileName);
}

std::unique_ptr<TObject> TDatabaseInterfaceCreator::CreateEmpty(int) const
{
    return std::make_unique<TDatabaseInterface>();
}

// The file manager passes a plain TObject, so the type is checked before the typed copy is made.
std::unique_ptr<TObject> TDatabaseInterfaceCreator::CreateCopy(TObject& source, const QString&) const
{
    auto* doc = dynamic_cast<TDatabaseInterface*>(&source);
    if (doc == nullptr)
        throw EDatabaseInterfaceError(SNotInterface);
    return TDatabaseInterface::CreateCopy(*doc);
}

TFileClientCreatorClass DatabaseInterfaceCreator()
{
    // The caller gets a bare pointer, so the creator has to live as long as the process; the
    // static gives one shared instance.
    static const TDatabaseInterfaceCreator creator;
    return &creator;
}

// ---------------------------------------------------------------------------------------------
// TDatabaseInterface

TDatabaseInterface::TDatabaseInterface(TDatabaseInterfaceList* owner)
    : Id(CreateGUID()), owner_(owner), name_(SNewName), copyright_(GetRegisteredOrganization()),
      author_(GetCurrentUserName())
{
    // The initial texts were set directly on the members, not through the setters, so a fresh
    // document starts unmodified.
    liveList().push_back(this);
}

TDatabaseInterface::~TDatabaseInterface()
{
    // The document leaves the live list before its databases are destroyed, so code that runs
    // during their destruction and walks LiveDocuments does not meet a half-dismantled document.
    auto& l = liveList();
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
    Clear();
}

HRESULT TDatabaseInterface::QueryInterface(const TGUID& iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    // IUnknown is answered through one fixed base, so repeated queries give the same pointer, as
    // COM identity requires. The casts matter because each interface base can lie at a different
    // address within the object. No reference is counted, so the pointer is valid only while the
    // document lives.
    if (iid == IUnknown::IID || iid == IFileManagerClient::IID)
        *object = static_cast<IFileManagerClient*>(this);
    else if (iid == IFileManagerClientText::IID)
        *object = static_cast<IFileManagerClientText*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

const std::vector<TDatabaseInterface*>& TDatabaseInterface::LiveDocuments() { return liveList(); }

std::unique_ptr<TDatabaseInterface> TDatabaseInterface::CreateForFile(const QString& fileName)
{
    auto doc = std::make_unique<TDatabaseInterface>();
    // The file is written at once, so the document already has a name on return. If saving raises,
    // the unique_ptr frees the document.
    doc->SaveAs(fileName);
    return doc;
}

std::unique_ptr<TDatabaseInterface> TDatabaseInterface::CreateFromStream(TStream& stream)
{
    auto doc = std::make_unique<TDatabaseInterface>();
    // No file name is set, so the result counts as new (IsNew) even though it has contents.
    doc->ReadOldDatabaseInterface(stream);
    return doc;
}

std::unique_ptr<TDatabaseInterface> TDatabaseInterface::CreateFromFile(const QString& fileName)
{
    auto doc = std::make_unique<TDatabaseInterface>();
    doc->LoadDatabaseInterfaceFile(fileName);
    return doc;
}

// Copies by writing the source to memory and reading it back, so a property added to
// WriteProperties and ReadProperties is copied without a change here. The copy keeps the source's
// Id, but not its file name, owner or modified state.
std::unique_ptr<TDatabaseInterface> TDatabaseInterface::CreateCopy(const TDatabaseInterface& source)
{
    auto doc = std::make_unique<TDatabaseInterface>();
    auto ps = CreateMemoryPropertyStream();
    source.WriteProperties(*ps);
    // Writing leaves the stream at its end; without the rewind the reading would not start at the
    // first property.
    ps->Rewind();
    doc->ReadProperties(*ps);
    return doc;
}

// Assigning an equal value changes nothing and does not mark the document modified. The loaders
// use these setters too, which is why they finish with SetModified(false).
#define KELVO_SETTER(Name, member, Type)                                                                               \
    void TDatabaseInterface::Set##Name(Type v)                                                                         \
    {                                                                                                                  \
        if (member == v)                                                                                               \
            return;                                                                                                    \
        member = v;                                                                                                    \
        SetModified(true);                                                                                             \
    }
KELVO_SETTER(Name, name_, const QString&)
KELVO_SETTER(Password, password_, const QString&)
KELVO_SETTER(Copyright, copyright_, const QString&)
KELVO_SETTER(Author, author_, const QString&)
KELVO_SETTER(Notes, notes_, const QString&)
KELVO_SETTER(PasswordProtected, passwordProtected_, bool)
#undef KELVO_SETTER

void TDatabaseInterface::SetModified(bool value)
{
    if (value == modified_)
        return;
    modified_ = value;
    // The owner hears only of the change from unmodified to modified, and only for a document
    // without a file name. Loading from a file sets fileName_ first, so the setters it calls do
    // not notify the owner.
    if (value && IsNew() && owner_)
        owner_->InterfaceModified(this);
}

void TDatabaseInterface::SaveAs(const QString& fileName)
{
    const QString full = FileManager().ResolveSaveFileName(fileName, fileTypeIndex);
    // The name and the modified flag change only after the write has succeeded. If it raises, the
    // document keeps its old name and still counts as modified.
    SaveDatabaseInterfaceFile(full);
    fileName_ = full;
    modified_ = false;
    FileManager().RefreshFileStamp(this);
}

void TDatabaseInterface::Open(const QString& fileName)
{
    fileName_ = locateFile(fileName);
    LoadDatabaseInterfaceFile(fileName_);
}

void TDatabaseInterface::SaveToStream(TStream& stream)
{
    // Writing to a stream is not a save: the file name and the modified flag stay as they were.
    auto ps = OpenPropertyStreamOnStream(stream, SDbIntStreamTag);
    WriteProperties(*ps);
    ps->Close();
}

// The last argument of a write is the property's default, and ReadProperties passes the same one.
// Keep the pairs equal, so that a value equal to its default reads back the same whether or not
// the stream stores it.
void TDatabaseInterface::WriteProperties(TPropertyStream& s) const
{
    s.WriteString(QStringLiteral("Name"), name_, QString());
    s.WriteString(QStringLiteral("Copyright"), copyright_, QString());
    s.WriteString(QStringLiteral("Author"), author_, QString());
    s.WriteString(QStringLiteral("Notes"), notes_, QString());
    s.WriteBoolean(QStringLiteral("PasswordProtected"), passwordProtected_, false);
    s.WriteString(QStringLiteral("PasswordHash"), scrambledPasswordText(password_), QString());
    // A null Id is left out, and ReadProperties turns a missing one back into null.
    if (!Id.IsNull())
        s.WriteGUID(QStringLiteral("Id"), Id);
    s.WriteInteger(QStringLiteral("DatabaseCount"), DatabaseCount(), 0);
    for (int i = 0; i < DatabaseCount(); ++i)
        InPropertyDirectory(s, QStringLiteral("Database_%1").arg(i), true, [&] {
            s.WriteString(QStringLiteral("ClassName"), databases_[size_t(i)]->ClassType().ClassName, QString());
            databases_[size_t(i)]->WriteProperties(s);
        });
}

void TDatabaseInterface::ReadProperties(TPropertyStream& s)
{
    SetName(s.ReadString(QStringLiteral("Name"), QString()));
    SetCopyright(s.ReadString(QStringLiteral("Copyright"), QString()));
    SetAuthor(s.ReadString(QStringLiteral("Author"), QString()));
    SetNotes(s.ReadString(QStringLiteral("Notes"), QString()));
    SetPasswordProtected(s.ReadBoolean(QStringLiteral("PasswordProtected"), false));
    SetPassword(unscrambledPassword(s.ReadString(QStringLiteral("PasswordHash"), QString())));
    // The constructor has already given the document a fresh Id. Without this reset, that random
    // one would pass for the stored identity.
    if (!s.ReadGUID(QStringLiteral("Id"), Id))
        Id = TGUID();
    const int32_t count = s.ReadInteger(QStringLiteral("DatabaseCount"), 0);
    for (int32_t i = 0; i < count; ++i)
        InPropertyDirectory(s, QStringLiteral("Database_%1").arg(i), false, [&] {
            const TLinkedDatabaseClass* cls =
                FindLinkedDatabaseClass(s.ReadString(QStringLiteral("ClassName"), QString()));
            // A database of an unregistered class is skipped. Numbers in the stream can therefore
            // differ from those in memory: if Database_1 of three is skipped, the other two become
            // 0 and 1, and the next save writes them as Database_0 and Database_1.
            if (!cls || !cls->Create)
                return;
            // The result is not added to databases_ here: TLinkedDatabase is a friend that
            // maintains its owner's list, so deleting a damaged one also takes it out.
            TLinkedDatabase* db = cls->Create(this);
            try {
                db->ReadProperties(s);
            } catch (const Exception&) {
                delete db; // a damaged database is dropped, the others load
            }
        });
    SetModified(false);
}

// Despite its name this accepts both forms: a tagged property stream, or the older binary layout
// whose fields have no names and must be read in exactly this order. Pasting uses it for that
// reason.
void TDatabaseInterface::ReadOldDatabaseInterface(TStream& stream)
{
    const int64_t start = stream.Position();
    if (FindPropertyStreamClassForStream(stream, SDbIntStreamTag)) {
        // The probe may have moved the position. Going back to start rather than to 0 lets a
        // document sit in the middle of a larger stream.
        stream.Seek(start, TSeekOrigin::soBeginning);
        auto ps = OpenPropertyStreamOnStream(stream, SDbIntStreamTag);
        ReadProperties(*ps);
        return;
    }
    stream.Seek(start, TSeekOrigin::soBeginning);
    const int32_t version = CheckStreamVersion(stream, 2, SOldBlock);
    SetName(ReadStreamString(stream));
    SetCopyright(ReadStreamString(stream));
    SetAuthor(ReadStreamString(stream));
    SetNotes(ReadStreamString(stream));
    SetPasswordProtected(ReadStreamBoolean(stream));
    SetPassword(unscrambledPassword(ReadStreamString(stream)));
    uint8_t guid[16];
    ReadStreamGUID(stream, static_cast<void*>(guid));
    Id = TGUID::FromBytes(guid);
    // Existing databases are freed, so the records below make up the whole list.
    Clear();
    const int32_t count = ReadStreamInteger(stream);
    // Counts at least 8 bytes per record, so a damaged count is refused before the loop starts.
    // With 100 bytes left, 12 passes (96) and 13 is refused (104). The product is 64-bit because a
    // large count times 8 would overflow an int32_t.
    if (count < 0 || int64_t(count) * 8 > stream.Size() - stream.Position())
        RaiseStreamReadError(&stream, QStringLiteral("Неверное число баз данных (%1)").arg(count));
    for (int32_t i = 0; i < count; ++i) {
        const QString className = ReadStreamString(stream);
        const int32_t size = ReadStreamInteger(stream);
        if (size < 0 || size > stream.Size() - stream.Position())
            RaiseStreamReadError(&stream, QStringLiteral("Неверный размер записи (%1)").arg(size));
        // The record is taken out whole before its class is looked up. The stream then stands at
        // the next record even if the class is unknown, and a database that reads too little or
        // too much cannot shift the ones after it.
        QByteArray bytes(size, Qt::Uninitialized);
        stream.ReadBuffer(bytes.data(), size);
        const TLinkedDatabaseClass* cls = FindLinkedDatabaseClass(className);
        if (!cls || !cls->Create)
            continue;
        TLinkedDatabase* db = cls->Create(this);
        try {
            TMemoryStream record(bytes);
            db->ReadOldStream(record);
        } catch (const Exception&) {
            // A damaged record is dropped, as this older format always was; the rest still loads.
            delete db;
        }
    }
    // Reading the layout, though it is discarded, moves the stream past the end of the document's
    // data.
    if (version == 2)
        (void)ReadToolbarLayout(stream); // read and dropped
    SetModified(false);
}

void TDatabaseInterface::LoadDatabaseInterfaceFile(const QString& fileName)
{
    fileName_ = locateFile(fileName);
    // The current form is tried first; a file without the tag is taken for the older compressed
    // one.
    if (FindPropertyStreamClassForFile(fileName_, SDbIntStreamTag)) {
        auto ps = OpenPropertyStreamFile(fileName_, FileMode::fmOpenRead | FileMode::fmShareDenyWrite, SDbIntStreamTag);
        ReadProperties(*ps);
        return;
    }
    TMemoryStream raw;
    {
        auto file = CreateFileStream(fileName_, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
        // This caps the compressed size before the file is loaded into memory; inflateCapped
        // applies the same limit to the unpacked data.
        if (file->Size() > MaxOldFormatSize)
            throw EDatabaseInterfaceError(SBadOldFile.arg(STooLarge.arg(MaxOldFormatSize)));
        raw.LoadFromStream(*file);
    }
    ReadCompressedDatabaseInterface(raw.Bytes());
}

void TDatabaseInterface::ReadCompressedDatabaseInterface(const QByteArray& compressed)
{
    TMemoryStream plain(inflateCapped(compressed));
    plain.Seek(0, TSeekOrigin::soBeginning);
    // The unpacked bytes are probed for the tag again, so a compressed property stream would load
    // as well.
    ReadOldDatabaseInterface(plain);
}

// The order is: open the target, copy the previous version aside, write, commit. Because opening
// comes first, a save refused at that point leaves the earlier backup as it was. The document's
// own name and modified flag are not touched; SaveAs does that.
void TDatabaseInterface::SaveDatabaseInterfaceFile(const QString& fileName) const
{
    const QString target = FileManager().ResolveSaveFileName(fileName, fileTypeIndex);
    // The file holds the password (scrambled, not encrypted): a new one is the owner's alone; a
    // file replaced keeps its mode, owner, group, links and the other names it has.
    TFileSaveOptions options;
    options.NewFileMode = kSecretFileMode;
    // Refuses a file held by another program, one the user may not write and a planted link
    // before anything is written.
    auto file = std::make_shared<TSaveFileStream>(target, options);
    // The previous version is kept beside it as a copy with its own mode: the document's name
    // never points at nothing, and its other names keep the file.
    // A backup skipped (a link planted at its name) does not stop the save; the user hears why.
    const QString skipped = SaveBackupCopy(target, withExtension(target, QStringLiteral(".gd~")));
    if (!skipped.isEmpty())
        MessageDlg(skipped, mtWarning, {mbOK});
    auto ps = OpenPropertyStream(file, SDbIntStreamTag);
    WriteProperties(*ps);
    try {
        ps->Close(); // commits the file
    } catch (const EFCreateError& e) {
        // Only a creation error from the commit is reworded with the file name; other exceptions
        // reach the caller unchanged.
        throw EDatabaseInterfaceError(SSaveFailed.arg(target) + QStringLiteral(". ") + e.Message());
    }
}

void TDatabaseInterface::Clear()
{
    // Each deletion shortens the vector, so the loop looks at the last element afresh instead of
    // holding an index or iterator.
    while (!databases_.empty())
        delete databases_.back(); // leaves the list itself
}

TLinkedDatabase* TDatabaseInterface::Databases(int index) const
{
    if (index < 0 || index >= DatabaseCount())
        throw EListError(SListIndex.arg(index));
    return databases_[size_t(index)];
}

// Returns the first match in list order. Passing a database as except leaves it out, so one can
// ask whether another database already uses its id.
TLinkedDatabase* TDatabaseInterface::FindDatabaseById(int32_t id, const TLinkedDatabase* except) const
{
    for (TLinkedDatabase* d : databases_)
        if (d != except && d->Id == id)
            return d;
    return nullptr;
}

// Names are compared exactly, including case.
TLinkedDatabase* TDatabaseInterface::FindDatabaseByName(const QString& name, const TLinkedDatabase* except) const
{
    for (TLinkedDatabase* d : databases_)
        if (d != except && d->Name() == name)
            return d;
    return nullptr;
}

QString TDatabaseInterface::GetLocationText() const
{
    if (IsNew())
        return SUnknownLocation;
    // The shortened path is for display and may not open the file.
    return SLocation.arg(ShortenPathForDisplay(fileName_, 50));
}

QByteArray TDatabaseInterface::ClipboardData() const
{
    TMemoryStream mem;
    {
        auto ps = OpenPropertyStreamOnStream(mem, SDbIntStreamTag);
        WriteProperties(*ps);
        // The property stream is closed and destroyed before the bytes are taken from mem, so
        // nothing it still holds is missed. The result has no length prefix; PutClipboardBuffer
        // adds it, and PasteData takes the bytes without it.
        ps->Close();
    }
    return mem.Bytes();
}

void TDatabaseInterface::CopyToClipboard() const
{
    const QByteArray data = ClipboardData();
    PutClipboardBuffer(SDatabaseInterfaceClipboardFormat, data.constData(), int32_t(data.size()));
}

void TDatabaseInterface::PasteFromClipboard()
{
    TMemoryStream mem;
    if (!GetClipboardStream(SDatabaseInterfaceClipboardFormat, mem))
        throw EDatabaseInterfaceError(SBadClipboard);
    mem.Seek(0, TSeekOrigin::soBeginning);
    ReadOldDatabaseInterface(mem);
}

bool TDatabaseInterface::CanPaste() { return ClipboardHasFormat(SDatabaseInterfaceClipboardFormat); }

// ---------------------------------------------------------------------------------------------
// TDatabaseInterfaceList

TDatabaseInterfaceList::TDatabaseInterfaceList() = default;
TDatabaseInterfaceList::~TDatabaseInterfaceList()
{
    try {
        CloseAll(true);
    } catch (...) {
        // Nobody is left to tell; the file manager may already be gone at shutdown.
    }
}

void TDatabaseInterfaceList::InterfaceModified(TDatabaseInterface*) {}
// By default nothing is supplied and handled keeps the value the caller gave it.
void TDatabaseInterfaceList::Login(const QString&, QString&, bool&, QString&) {}

std::vector<TDatabaseInterface*> TDatabaseInterfaceList::GetInterfaces() const
{
    // Two opens of one file share a client: the document is offered once.
    std::vector<TDatabaseInterface*> out;
    // Duplicates and clients with another kind of document are left out, so positions in the
    // result can differ from the client indexes that Close, Clients and Interfaces take. FillNames
    // has the same numbering as this result.
    for (TFileClient* c : clients_)
        if (auto* d = dynamic_cast<TDatabaseInterface*>(c->Document());
            d && std::find(out.begin(), out.end(), d) == out.end())
            out.push_back(d);
    return out;
}

// Takes over one use of the client: on success it is in clients_ and must later go through
// release, on failure it has already been given back.
TDatabaseInterface* TDatabaseInterfaceList::adopt(TFileClient* client)
{
    auto* doc = dynamic_cast<TDatabaseInterface*>(client->Document());
    if (doc == nullptr) {
        // A tolerant open keeps a client without a document: it is no open interface.
        const QString name = client->FileName(), why = client->ErrorText();
        // The name and error text are copied beforehand, because the client may no longer exist
        // after this call.
        client->Release(true);
        throw EDatabaseInterfaceError(SNotOpened.arg(name, why));
    }
    clients_.push_back(client);
    // A document shared by two lists belongs to the one that adopted it last, which is why release
    // checks the owner before clearing it.
    doc->SetOwner(this);
    return doc;
}

TDatabaseInterface* TDatabaseInterfaceList::New()
{
    return adopt(FileManager().NewFile(QString(), fileTypeIndex, DatabaseInterfaceCreator(), 0, QString()));
}

TDatabaseInterface* TDatabaseInterfaceList::Open(const QString& fileName)
{
    // The name is expanded first, so relative and absolute spellings of a path reach the manager
    // alike. A file that could not be read comes back without a document, and adopt turns that
    // into an exception.
    return adopt(
        FileManager().OpenFile(locateFile(fileName), fileTypeIndex, DatabaseInterfaceCreator(), true, QString()));
}

// Callers must take their entry out of clients_ first; otherwise the search below would still find
// it and the owner would not be cleared.
void TDatabaseInterfaceList::release(TFileClient* client, bool dontAsk)
{
    // A document that stays open for other users forgets this list when the list lets it go.
    auto* doc = dynamic_cast<TDatabaseInterface*>(client->Document());
    // With one file opened twice here, the client is listed twice. Closing the first entry still
    // finds the second, so the owner stays; closing the second clears it if someone else still
    // uses the client. This is done before Release, after which the document may be gone.
    if (doc && doc->Owner() == this && client->UserCount() > 1
        && std::find(clients_.begin(), clients_.end(), client) == clients_.end())
        doc->SetOwner(nullptr);
    client->Release(dontAsk);
}

void TDatabaseInterfaceList::Close(int index, bool dontAsk)
{
    // Clients raises on a bad index, so the erase below works on a valid position.
    TFileClient* client = Clients(index);
    clients_.erase(clients_.begin() + index);
    release(client, dontAsk);
}

void TDatabaseInterfaceList::ConvertToUntitled(int index)
{
    TFileClient* converted = Clients(index)->ConvertToUntitled();
    // The new client takes the old one's slot, so the other indexes stay valid. Its document may
    // be a different object and needs its owner set again.
    clients_[size_t(index)] = converted;
    if (auto* doc = dynamic_cast<TDatabaseInterface*>(converted->Document()))
        doc->SetOwner(this);
}

void TDatabaseInterfaceList::CloseAll(bool dontAsk)
{
    while (!clients_.empty()) {
        TFileClient* client = clients_.back();
        // Removed before the release, so a release that raises leaves this client out and the
        // remaining ones still listed.
        clients_.pop_back();
        release(client, dontAsk);
    }
}

TFileClient* TDatabaseInterfaceList::Clients(int index) const
{
    if (index < 0 || index >= Count())
        throw EListError(SListIndex.arg(index));
    return clients_[size_t(index)];
}

TDatabaseInterface* TDatabaseInterfaceList::Interfaces(int index) const
{
    // Null when the client's document is not a database interface.
    return dynamic_cast<TDatabaseInterface*>(Clients(index)->Document());
}

QStringList TDatabaseInterfaceList::FillNames() const
{
    QStringList names;
    for (TDatabaseInterface* d : GetInterfaces())
        names << d->Name();
    return names;
}

// Copies and pastes carry the Id of their source, so two open documents can share one; the first
// in the order of GetInterfaces wins.
TDatabaseInterface* TDatabaseInterfaceList::FindById(const TGUID& id) const
{
    for (TDatabaseInterface* d : GetInterfaces())
        if (d->Id == id)
            return d;
    return nullptr;
}

TLinkedDatabase* TDatabaseInterfaceList::FindDatabaseById(const TGUID& interfaceId, int32_t databaseId) const
{
    TDatabaseInterface* d = FindById(interfaceId);
    return d ? d->FindDatabaseById(databaseId) : nullptr;
}

TLinkedDataset* TDatabaseInterfaceList::FindLinkedDataset(const TGUID& interfaceId, int32_t databaseId,
                                                          int32_t datasetId) const
{
    TLinkedDatabase* db = FindDatabaseById(interfaceId, databaseId);
    // Null if any step finds nothing, or if the item with that id is not a dataset.
    return db ? dynamic_cast<TLinkedDataset*>(db->FindItemById(datasetId)) : nullptr;
}

TDatabaseInterface* TDatabaseInterfaceList::FindByName(const QString& name) const
{
    for (TDatabaseInterface* d : GetInterfaces())
        if (d->Name() == name)
            return d;
    return nullptr;
}

TLinkedDatabase* TDatabaseInterfaceList::FindDatabase(const QString& interfaceName, const QString& databaseName) const
{
    TDatabaseInterface* d = FindByName(interfaceName);
    return d ? d->FindDatabaseByName(databaseName) : nullptr;
}

TLinkedDataset* TDatabaseInterfaceList::FindDatasetByName(const QString& interfaceName, const QString& databaseName,
                                                          const QString& itemName) const
{
    TLinkedDatabase* db = FindDatabase(interfaceName, databaseName);
    return db ? dynamic_cast<TLinkedDataset*>(db->FindItemByName(itemName)) : nullptr;
}

TDatabaseInterface* TDatabaseInterfaceList::Paste()
{
    TMemoryStream mem;
    if (!TDatabaseInterface::CanPaste() || !GetClipboardStream(SDatabaseInterfaceClipboardFormat, mem))
        throw EDatabaseInterfaceError(SBadClipboard);
    return PasteData(mem.Bytes());
}

TDatabaseInterface* TDatabaseInterfaceList::PasteData(const QByteArray& data)
{
    TFileClient* client = FileManager().NewFile(QString(), fileTypeIndex, DatabaseInterfaceCreator(), 0, QString());
    auto* doc = dynamic_cast<TDatabaseInterface*>(client->Document());
    {
        // A paste that cannot be read gives its new document back.
        const auto releaseOnFailure = OnScopeFailure([client] { client->Release(true); });
        if (doc == nullptr)
            throw EDatabaseInterfaceError(SBadClipboard);
        TMemoryStream mem(data);
        doc->ReadOldDatabaseInterface(mem);
    }
    return adopt(client);
}
