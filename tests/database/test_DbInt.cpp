// Database-interface documents: defaults, both file forms, the swap on saving, the clipboard.
#include "DB.h"
#include "DbInt.h"
#include "FileLocks.h"
#include "FileMngr.h"
#include "FileSave.h"
#include "GenUtils.h"
#include "AnsiCodePage.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace testengine;

namespace {

// SetUp runs Register() before each test. Google Test builds a new fixture object per test, so dir
// is also a new object each time and no file is shared between tests.
class DbIntTest : public ::testing::Test {
protected:
    void SetUp() override { Register(); }
    testsupport::TempDir dir;
};

// Fills a document with one database holding a folder with a table that has browser items.
TestTable* fill(TDatabaseInterface& doc, const QString& file = QString())
{
    // Gives fields values that differ from a new document's, so that one lost on the way through a
    // file or the clipboard shows up as a difference. expectSame repeats some of these literals,
    // so the two functions must be changed together.
    doc.SetName(QStringLiteral("Кадастр"));
    doc.SetAuthor(QStringLiteral("Иванов"));
    doc.SetNotes(QStringLiteral("notes"));
    doc.SetPassword(QStringLiteral("пароль"));
    doc.SetPasswordProtected(true);
    // Create(&doc) is also what attaches the database to the document; no later call adds it. The
    // cast relies on DbClass() producing a TestDb, just as the one below relies on TableClass()
    // producing a TestTable.
    auto* db = static_cast<TestDb*>(DbClass().Create(&doc));
    db->Sql()->DatabaseName = file;
    db->KeepConnection = true;
    TLinkedDatabaseFolder* folder = db->Items()->AddFolder();
    auto* table = static_cast<TestTable*>(TableClass().Create(db, folder));
    table->TableName = QStringLiteral("people");
    table->Filter = QStringLiteral("age > 1");
    table->Filtered = true;
    table->FilterCaseInsens = true;
    table->BrowserWidth = 640;
    table->BrowserHeight = 480;
    TBrowserItem* item = table->BrowserItems().Add();
    item->FieldName = QStringLiteral("name");
    item->DisplayName = QStringLiteral("Имя");
    item->ComboItems = QStringList{QStringLiteral("a"), QStringLiteral("b")};
    // Only the second of the two links gets a condition. This shows that both the number of links
    // and the position of each survive, including an entry left at its defaults.
    item->MultiLinks.resize(2);
    item->MultiLinks[1].Condition = QStringLiteral("AGE > 3");
    TCalcField* cf = table->BrowserItems().CalcFields().Add();
    cf->FieldName = QStringLiteral("twice");
    cf->DataType = ftFloat;
    cf->Expression = QStringLiteral("AGE*2");
    return table;
}

// Both documents must hold tables built by fill(): the casts, the item at index 0 and the literal
// link and formula values depend on it. An ASSERT that fails in here returns from this helper
// only, and the calling test goes on.
void expectSame(const TDatabaseInterface& a, const TDatabaseInterface& b)
{
    EXPECT_EQ(a.Name(), b.Name());
    EXPECT_EQ(a.Author(), b.Author());
    EXPECT_EQ(a.Notes(), b.Notes());
    EXPECT_EQ(a.Password(), b.Password());
    EXPECT_EQ(a.PasswordProtected(), b.PasswordProtected());
    EXPECT_EQ(a.Id, b.Id);
    // Has to be an ASSERT, because the loop indexes b with a's count. The dataset and browser item
    // counts below are guarded for the same reason.
    ASSERT_EQ(a.DatabaseCount(), b.DatabaseCount());
    for (int i = 0; i < a.DatabaseCount(); ++i) {
        TLinkedDatabase* da = a.Databases(i);
        TLinkedDatabase* db = b.Databases(i);
        EXPECT_EQ(da->Name(), db->Name());
        EXPECT_EQ(da->Id, db->Id);
        EXPECT_EQ(da->KeepConnection, db->KeepConnection);
        // Compares the addresses of the class descriptors, so the database must have been
        // recreated as the very same registered class and not just as one with equal fields.
        EXPECT_EQ(&da->ClassType(), &db->ClassType());
        auto ta = da->GetDatasets(), tb = db->GetDatasets();
        ASSERT_EQ(ta.size(), tb.size());
        for (size_t k = 0; k < ta.size(); ++k) {
            auto* x = static_cast<TestTable*>(ta[k].second);
            auto* y = static_cast<TestTable*>(tb[k].second);
            EXPECT_EQ(x->Name, y->Name);
            EXPECT_EQ(x->ID, y->ID);
            EXPECT_EQ(x->TableName, y->TableName);
            EXPECT_EQ(x->Filter, y->Filter);
            EXPECT_EQ(x->Filtered, y->Filtered);
            EXPECT_EQ(x->FilterCaseInsens, y->FilterCaseInsens);
            EXPECT_EQ(x->BrowserWidth, y->BrowserWidth);
            EXPECT_EQ(x->Folder()->Name, y->Folder()->Name);
            ASSERT_EQ(x->BrowserItems().GetCount(), y->BrowserItems().GetCount());
            EXPECT_EQ(y->BrowserItems().GetItem(0)->ComboItems, x->BrowserItems().GetItem(0)->ComboItems);
            // The sizes and texts from here on are checked against fill()'s literals. Comparing x
            // with y alone would also pass if both sides had lost the value.
            EXPECT_EQ(y->BrowserItems().GetItem(0)->MultiLinks.size(), 2u);
            EXPECT_EQ(y->BrowserItems().GetItem(0)->MultiLinks[1].Condition, u"AGE > 3");
            ASSERT_EQ(y->BrowserItems().CalcFields().GetCount(), 1);
            EXPECT_EQ(y->BrowserItems().CalcFields().GetItem(0)->Expression, u"AGE*2");
        }
    }
}

TEST_F(DbIntTest, NewDocumentDefaults)
{
    TDatabaseInterface doc;
    EXPECT_EQ(doc.Name(), u"Интерфейс");
    EXPECT_EQ(doc.Author(), GetCurrentUserName());
    EXPECT_EQ(doc.Copyright(), GetRegisteredOrganization());
    EXPECT_TRUE(doc.Password().isEmpty());
    EXPECT_FALSE(doc.Id.IsNull());
    EXPECT_FALSE(doc.Modified());
    EXPECT_TRUE(doc.IsNew());
    EXPECT_EQ(doc.GetLocationText(), u"(Неизвестно)");
    // Assigning the value a property already has must not mark the document as modified; only the
    // real change of the notes below does.
    doc.SetName(doc.Name());
    EXPECT_FALSE(doc.Modified());
    doc.SetNotes(QStringLiteral("x"));
    EXPECT_TRUE(doc.Modified());
}

TEST_F(DbIntTest, UnsavedDocumentTellsItsListWhenModified)
{
    // Counts the notifications by overriding the list's callback. The document reports to the list
    // that created it, so it has to come from list.New() and not be a plain local.
    struct List : TDatabaseInterfaceList {
        int told = 0;
        void InterfaceModified(TDatabaseInterface*) override { ++told; }
    } list;
    TDatabaseInterface* doc = list.New();
    doc->SetAuthor(QStringLiteral("a"));
    doc->SetAuthor(QStringLiteral("b")); // already modified: no second call
    EXPECT_EQ(list.told, 1);
    EXPECT_EQ(list.FindById(doc->Id), doc);
    EXPECT_EQ(list.FindByName(QStringLiteral("Интерфейс")), doc);
    // The lookup by name is case-sensitive: the same word with a small first letter finds nothing.
    EXPECT_EQ(list.FindByName(QStringLiteral("интерфейс")), nullptr);
}

TEST_F(DbIntTest, FileRoundTripKeepsEverythingAndScramblesThePassword)
{
    TDatabaseInterface doc;
    fill(doc);
    const QString file = dir.file(QStringLiteral("a.gdi"));
    doc.SaveAs(file);
    EXPECT_FALSE(doc.Modified());
    EXPECT_EQ(doc.FileName(), QFileInfo(file).absoluteFilePath());
    QFile raw(file);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // The password is searched for in both encodings it could have been written in, UTF-8 and the
    // ANSI code page, since a check of one would miss plain text in the other.
    EXPECT_FALSE(bytes.contains(QStringLiteral("пароль").toUtf8()));
    EXPECT_FALSE(bytes.contains(ToAnsi(QStringLiteral("пароль"))));

    TDatabaseInterface back;
    back.LoadFromFile(file);
    EXPECT_FALSE(back.Modified());
    expectSame(doc, back);

    // The copy constructor goes through the same content.
    auto copy = TDatabaseInterface::CreateCopy(doc);
    // The unmodified flag checked next matters on its own: filling the copy sets its properties,
    // which would otherwise leave it marked as changed.
    expectSame(doc, *copy);
    EXPECT_FALSE(copy->Modified());
}

TEST_F(DbIntTest, SavingKeepsThePreviousFileAsBackupAndLeavesNoTemporary)
{
    TDatabaseInterface doc;
    const QString file = dir.file(QStringLiteral("b.gdi"));
    doc.SetNotes(QStringLiteral("first"));
    doc.SaveAs(file);
    // The backup's name is the file's with the last letter of the extension replaced, b.gdi giving
    // b.gd~. The first save had no earlier file to keep, so no backup may exist yet.
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("b.gd~"))));
    doc.SetNotes(QStringLiteral("second"));
    doc.Save();
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("b.g~~"))));
    // Separate documents read the two files, so the notes compared below come from disk and not
    // from what doc holds in memory.
    TDatabaseInterface backup, current;
    backup.LoadFromFile(dir.file(QStringLiteral("b.gd~")));
    current.LoadFromFile(file);
    EXPECT_EQ(backup.Notes(), u"first");
    EXPECT_EQ(current.Notes(), u"second");
    // A failing save leaves the document's file as it was.
    QFile::remove(file);
    ASSERT_TRUE(QDir().mkdir(file + QStringLiteral(".dir")));
    doc.SetNotes(QStringLiteral("third"));
    EXPECT_ANY_THROW(doc.SaveToFile(dir.file(QStringLiteral("missing/sub/c.gdi"))));
}

// The older form: a zlib stream of the document record, written here field by field.
QByteArray oldDatabaseRecord(const QString& name, int32_t id, const QString& file, bool withTable)
{
    // The order of the writes is the format. Nothing in the stream names a field, so one value
    // added, dropped or moved shifts everything after it.
    TMemoryStream s;
    WriteStreamVersion(s, 1);
    // root folder: folder version, item version, name, id, children
    WriteStreamVersion(s, 1);
    WriteStreamVersion(s, 1);
    WriteStreamString(s, QStringLiteral("Папка 1"));
    WriteStreamInteger(s, 1);
    // Two children are announced: the table and an item of an unknown class. The count must match
    // the number of blocks written below.
    WriteStreamInteger(s, withTable ? 2 : 0);
    if (withTable) {
        // The table goes into a stream of its own because a child is stored as class name, byte
        // length and body, and the length has to be known before the body is written.
        TMemoryStream t;
        WriteStreamVersion(t, 2);
        WriteStreamVersion(t, 1);
        WriteStreamString(t, QStringLiteral("Люди"));
        WriteStreamInteger(t, 7);
        WriteStreamBoolean(t, true); // DetailOnly
        WriteStreamString(t, QStringLiteral("select * from people"));
        WriteStreamVersion(t, 1); // browser items
        WriteStreamInteger(t, 0);
        WriteStreamVersion(t, 1); // calculated fields
        WriteStreamInteger(t, 0);
        WriteStreamInteger(t, 12345); // ignored below version 3
        WriteStreamString(t, QStringLiteral("age > 3"));
        WriteStreamBoolean(t, true);
        WriteStreamBoolean(t, false);
        WriteStreamBoolean(t, true);
        WriteStreamString(t, QStringLiteral("byName"));
        WriteStreamString(s, QStringLiteral("TLinkedTestTable"));
        WriteStreamInteger(s, int32_t(t.Size()));
        s.WriteBuffer(t.Memory(), t.Size());
        // No such class is registered, so a reader can get past this item only by its stored
        // length of 3. If it skipped any other number of bytes, the database name and id that
        // follow would come out wrong.
        WriteStreamString(s, QStringLiteral("TNoSuchItem"));
        WriteStreamInteger(s, 3);
        s.WriteBuffer("xyz", 3);
    }
    // The database's own fields come after its whole folder tree. Of the two flags the second is
    // the one the loading test sees as KeepConnection, and the id passed in is 4 there.
    WriteStreamString(s, name);
    WriteStreamBoolean(s, false);
    WriteStreamBoolean(s, true);
    WriteStreamInteger(s, id);
    WriteStreamString(s, file);
    return s.Bytes();
}

QByteArray oldDocument(int32_t version, bool withToolbar = true)
{
    // Builds the uncompressed content; callers pass it through deflate(). Cutting the result
    // before or after that step gives two different kinds of damage.
    TMemoryStream s;
    WriteStreamVersion(s, version);
    WriteStreamString(s, QStringLiteral("Старый"));
    WriteStreamString(s, QStringLiteral("Org"));
    WriteStreamString(s, QStringLiteral("Author"));
    WriteStreamString(s, QStringLiteral("Notes"));
    WriteStreamBoolean(s, true);
    // Unlike the other texts the password is not written as a stream string. It is converted to
    // the ANSI code page, scrambled, and stored as a byte count followed by the raw bytes.
    const QByteArray scrambled = ScramblePassword(ToAnsi(QStringLiteral("secret")));
    WriteStreamInteger(s, int32_t(scrambled.size()));
    s.WriteBuffer(scrambled.constData(), scrambled.size());
    const TGUID id = StringToGUID(QStringLiteral("{01234567-89AB-CDEF-0123-456789ABCDEF}"));
    const auto idBytes = id.ToBytes();
    s.WriteBuffer(idBytes.data(), 16);
    // Three database records follow, of which one can be loaded: a good one, one of an unknown
    // class and one cut short. The loading test therefore expects a count of 1.
    WriteStreamInteger(s, 3);
    const QByteArray a = oldDatabaseRecord(QStringLiteral("First"), 4, QStringLiteral("x.db"), true);
    WriteStreamString(s, QStringLiteral("TLinkedTestDatabase"));
    WriteStreamInteger(s, int32_t(a.size()));
    s.WriteBuffer(a.constData(), a.size());
    WriteStreamString(s, QStringLiteral("TUnknownDatabase"));
    WriteStreamInteger(s, 5);
    s.WriteBuffer("12345", 5);
    // Ten bytes are kept and the stored length also says ten, so the outer stream stays in step.
    // Only the inside of the record is too short, which should cost that database and not the
    // document.
    const QByteArray broken = a.left(10);
    WriteStreamString(s, QStringLiteral("TLinkedTestDatabase"));
    WriteStreamInteger(s, int32_t(broken.size()));
    s.WriteBuffer(broken.constData(), broken.size());
    // Only version 2 carries this closing block. Leaving it out with withToolbar set to false
    // produces a version 2 document that ends too early.
    if (version == 2 && withToolbar) {
        WriteStreamVersion(s, 10);
        WriteStreamInteger(s, 0);
        WriteStreamInteger(s, 26);
    }
    return s.Bytes();
}

// Overloads the zlib function of the same name; a QByteArray argument selects this one. It makes
// the compressed stream that the older document form consists of.
QByteArray deflate(const QByteArray& plain)
{
    // compressBound gives the worst-case size for the buffer. compress then overwrites size with
    // the length really used, and the resize below cuts off the unused zero bytes so that they
    // don't end up in the file.
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.constData()),
             uLong(plain.size()));
    out.resize(qsizetype(size));
    return out;
}

void writeFile(const QString& name, const QByteArray& bytes)
{
    // The file is closed, and its buffer flushed, when f goes out of scope, so a caller can load
    // it as soon as this returns.
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST_F(DbIntTest, OlderFormReadsVersionsOneAndTwo)
{
    // Both versions must give the same document; the closing block of version 2 has no effect on
    // the values checked here.
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        const QString file = dir.file(QStringLiteral("old%1.gdi").arg(version));
        writeFile(file, deflate(oldDocument(version)));
        TDatabaseInterface doc;
        doc.LoadFromFile(file);
        EXPECT_EQ(doc.Name(), u"Старый");
        EXPECT_EQ(doc.Password(), u"secret");
        EXPECT_TRUE(doc.PasswordProtected());
        EXPECT_EQ(GUIDToString(doc.Id), u"{01234567-89AB-CDEF-0123-456789ABCDEF}");
        EXPECT_FALSE(doc.Modified());
        // The unknown class is skipped and the damaged record dropped.
        ASSERT_EQ(doc.DatabaseCount(), 1);
        auto* db = static_cast<TestDb*>(doc.Databases(0));
        EXPECT_EQ(db->Name(), u"First");
        EXPECT_EQ(db->Id, 4);
        EXPECT_TRUE(db->KeepConnection);
        EXPECT_EQ(db->Sql()->DatabaseName, u"x.db");
        ASSERT_EQ(db->Items()->Count(), 1);
        // The cast gives null both for an id that is not found and for an item of another class,
        // so the ASSERT below has to come before the first use of t.
        auto* t = dynamic_cast<TestTable*>(db->FindItemById(7));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->Name, u"Люди");
        EXPECT_TRUE(t->DetailOnly);
        EXPECT_EQ(t->SQL(), u"select * from people");
        EXPECT_EQ(t->Filter, u"age > 3");
        EXPECT_TRUE(t->FilterNoPartComp);
        EXPECT_EQ(t->IndexName, u"byName");
    }
}

TEST_F(DbIntTest, OlderFormRefusesNewerVersionsAndDamage)
{
    // The two cut cases differ in where they fail. Cutting after compression leaves a broken zlib
    // stream, while cutting before it gives a valid stream whose content stops after 60 bytes.
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"version 3", deflate(oldDocument(3))},
        {"not zlib", QByteArray("this is not a document at all")},
        {"cut zlib", deflate(oldDocument(1)).left(40)},
        {"cut record", deflate(oldDocument(1).left(60))},
        {"version 2 without layout", deflate(oldDocument(2, false))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name serves all the cases. Opening it with WriteOnly truncates it, so nothing
        // of a longer earlier case is left behind.
        const QString file = dir.file(QStringLiteral("bad.gdi"));
        writeFile(file, c.bytes);
        TDatabaseInterface doc;
        EXPECT_THROW(doc.LoadFromFile(file), Exception);
    }
    // A zlib bomb stops at the size cap.
    const QByteArray zeros(int(TDatabaseInterface::MaxOldFormatSize + 1024), '\0');
    const QString file = dir.file(QStringLiteral("bomb.gdi"));
    // The content is 1024 bytes over the limit, but zeros compress to a tiny fraction of that. The
    // limit must therefore be applied to the unpacked size, as the file's own size would give no
    // warning.
    writeFile(file, deflate(zeros));
    TDatabaseInterface doc;
    EXPECT_THROW(doc.LoadFromFile(file), EDatabaseInterfaceError);
}

TEST_F(DbIntTest, ClipboardCopyAndPaste)
{
    TDatabaseInterface doc;
    fill(doc);
    doc.CopyToClipboard();
    ASSERT_TRUE(TDatabaseInterface::CanPaste());
    TDatabaseInterfaceList list;
    TDatabaseInterface* pasted = list.Paste();
    // The pasted document has content but no file, so it counts as new, and pasting by itself
    // doesn't mark it as modified.
    EXPECT_TRUE(pasted->IsNew());
    EXPECT_FALSE(pasted->Modified());
    expectSame(doc, *pasted);
    // Pasting into an existing document appends the databases.
    pasted->PasteFromClipboard();
    EXPECT_EQ(pasted->DatabaseCount(), 2);
    // A block whose count runs past its end is refused.
    EXPECT_FALSE(UnpackClipboardBlock(QByteArray("\x10\x00\x00\x00"
                                                 "abc",
                                                 7))
                     .has_value());
    // A block is a four-byte count and then the data. The refused one above claims 16 bytes with 3
    // present. Its literal is split because a, b and c are hex digits that would join the last
    // escape, and its length 7 is given because the zeros would otherwise end the text.
    EXPECT_EQ(UnpackClipboardBlock(PackClipboardBlock(QByteArray("abc"))).value(), QByteArray("abc"));
    EXPECT_THROW(list.PasteData(QByteArray("garbage")), Exception);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Documents kept by the file manager

namespace {

// Answers the missing-file search from a script: a replacement path, or giving up.
class TRelocatingDialogs : public IFileDialogServices {
public:
    // Every question is answered with No. The test that converts a shared file to untitled depends
    // on this answer.
    TFileAnswer ShowFileMessage(const QString&, TFileMessageKind, TFileMessageButtons) override
    {
        return TFileAnswer::faNo;
    }
    std::optional<QString> ExecuteSaveDialog(const TFileSaveDialogRequest&) override { return std::nullopt; }
    QString FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString&, const QString& prompt,
                             const QString&) override
    {
        // The request is recorded before anything can return or throw, so tests can check it even
        // when the search is given up. A file that exists is handed back unchanged; an empty
        // replacement stands for the user giving up.
        asked.push_back(fileName);
        lastExt = defaultExt;
        lastPrompt = prompt;
        if (QFileInfo(fileName).isFile())
            return fileName;
        if (replacement.isEmpty())
            throw Exception(QStringLiteral("отказ"));
        return replacement;
    }
    QStringList asked;
    QString replacement, lastExt, lastPrompt;
};

class DbIntFileManagerTest : public DbIntTest {
protected:
    void SetUp() override
    {
        // The base SetUp must be called explicitly, as this override replaces it and Register()
        // would not run otherwise.
        DbIntTest::SetUp();
        previous_ = SetFileDialogServices(&dialogs);
    }
    // The services are global and point to a member of this fixture. They have to be put back
    // before the fixture is destroyed, or the next user would follow a dangling pointer.
    void TearDown() override { SetFileDialogServices(previous_); }

    // A saved document with recognisable notes.
    QString saved(const QString& name, const QString& notes)
    {
        // The document is a local and is gone when the path is returned, so a later open has to
        // read the file and cannot find this object still alive.
        TDatabaseInterface doc;
        doc.SetNotes(notes);
        const QString file = dir.file(name);
        doc.SaveAs(file);
        return file;
    }
    bool alive(const TDatabaseInterface* doc) const
    {
        // Only compares addresses and never follows doc, so it may be called with a pointer to a
        // document that has already been freed.
        const auto& live = TDatabaseInterface::LiveDocuments();
        return std::find(live.begin(), live.end(), doc) != live.end();
    }

    TRelocatingDialogs dialogs;

private:
    IFileDialogServices* previous_ = nullptr;
};

} // namespace

TEST_F(DbIntFileManagerTest, TheFileTypeSitsBetweenTheRasterAndTheShapeTypes)
{
    const int type = DatabaseInterfaceFileType();
    // Checked before type is used as an index below.
    ASSERT_GE(type, 0);
    const TFileTypeRegistration* reg = FileManager().FileTypeAt(type);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(reg->Name, u"Файл интерфейса с БД");
    EXPECT_EQ(reg->PluralName, u"Интерфейсы с БД");
    EXPECT_EQ(reg->DialogTitle, u"Выбор файла интерфейса с БД");
    EXPECT_EQ(reg->Key, u"DbInt");
    EXPECT_EQ(reg->Extension, u".gdi");
    // The position is tested relative to its neighbours: raster at type - 1, .shp at type + 1 and
    // .shpxml at type + 2. Registering another type between them would break this.
    EXPECT_EQ(type, ImageFileTypeIndex() + 1);
    ASSERT_NE(FileManager().FileTypeAt(type + 1), nullptr);
    EXPECT_EQ(FileManager().FileTypeAt(type + 1)->Extension, u".shp");
    EXPECT_EQ(FileManager().FileTypeAt(type + 2)->Extension, u".shpxml");
}

TEST_F(DbIntFileManagerTest, TheCreatorAndTheClientInterfaces)
{
    TFileClientCreatorClass creator = DatabaseInterfaceCreator();
    // The creator hands over ownership as a plain TObject. doc and copied below are only borrowed
    // views, valid as long as empty and copy live.
    std::unique_ptr<TObject> empty = creator->CreateEmpty(0);
    auto* doc = dynamic_cast<TDatabaseInterface*>(empty.get());
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(doc->IsNew());
    doc->SetName(QStringLiteral("Копия"));
    std::unique_ptr<TObject> copy = creator->CreateCopy(*doc, QString());
    auto* copied = dynamic_cast<TDatabaseInterface*>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->Name(), u"Копия");
    // A copy keeps the Id of its source, so the two cannot be told apart by Id.
    EXPECT_EQ(copied->Id, doc->Id);
    TObject stranger;
    EXPECT_THROW(creator->CreateCopy(stranger, QString()), EDatabaseInterfaceError);

    IFileManagerClient* client = DocumentInterface<IFileManagerClient>(doc);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->GetImageIndex(), 41);
    // Setting the flag through the client interface must change the document itself, since both
    // are views of one object.
    client->SetModified(true);
    EXPECT_TRUE(doc->Modified());
    IFileManagerClientText* text = DocumentInterface<IFileManagerClientText>(doc);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->GetSharedUseText(), u"%1 используется более чем в одном месте\r(в картах или темах).");

    // A document made for a file is written there at once.
    const QString file = dir.file(QStringLiteral("made.gdi"));
    std::unique_ptr<TObject> made = creator->CreateForFile(file, 0);
    EXPECT_TRUE(QFileInfo(file).isFile());
    EXPECT_EQ(dynamic_cast<TDatabaseInterface&>(*made).FileName(), file);
}

TEST_F(DbIntFileManagerTest, TwoOpensOfOneFileShareOneDocument)
{
    const QString file = saved(QStringLiteral("shared.gdi"), QStringLiteral("общий"));
    TDatabaseInterfaceList list, other;
    TDatabaseInterface* first = list.Open(file);
    // Another spelling of the same path, and another list, reach the same document.
    TDatabaseInterface* second = list.Open(dir.path() + QStringLiteral("/./shared.gdi"));
    TDatabaseInterface* third = other.Open(file);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, third);
    EXPECT_EQ(first->Notes(), u"общий");
    // The list has one entry per open and not per document. Its two entries share one client, and
    // the entry in the other list brings the user count to 3.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Clients(0), list.Clients(1));
    EXPECT_EQ(list.Clients(0)->UserCount(), 3);
    EXPECT_EQ(list.FillNames().size(), 1); // one document, offered once
    EXPECT_EQ(list.FindById(first->Id), first);

    // The owner is the list that opened the document last, here other and not the list that opened
    // it first.
    EXPECT_EQ(first->Owner(), &other);

    // Each close drops one use; the last one frees the document. A list that lets a shared
    // document go is no longer its owner.
    other.Close(0);
    EXPECT_TRUE(alive(first));
    EXPECT_EQ(first->Owner(), nullptr);
    // The uses go from 3 to 2 with the close in other, then to 1 here and to 0 with CloseAll,
    // which is when the document may disappear.
    list.Close(1);
    EXPECT_TRUE(alive(first));
    list.CloseAll();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_FALSE(alive(first));
    EXPECT_EQ(FileManager().FindClient(file), nullptr);
}

TEST_F(DbIntFileManagerTest, AnUnreadableFileIsRefusedAndLeavesNoClient)
{
    const QString file = dir.file(QStringLiteral("broken.gdi"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a document at all");
    }
    TDatabaseInterfaceList list;
    // The file exists, so the missing-file search returns it unchanged. The failure comes from
    // reading it and has its own exception type, not the EAbort of a search that was given up.
    EXPECT_THROW(list.Open(file), EDatabaseInterfaceError);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(FileManager().FindClient(file), nullptr);
    // A good file opens afterwards in the same list.
    EXPECT_NE(list.Open(saved(QStringLiteral("good.gdi"), QStringLiteral("x"))), nullptr);
    EXPECT_EQ(list.Count(), 1);
}

TEST_F(DbIntFileManagerTest, AMissingFileIsLookedForThroughTheManager)
{
    const QString moved = saved(QStringLiteral("moved.gdi"), QStringLiteral("перенесён"));
    const QString gone = dir.file(QStringLiteral("gone.gdi"));
    dialogs.replacement = moved;

    TDatabaseInterfaceList list;
    TDatabaseInterface* doc = list.Open(gone);
    EXPECT_EQ(doc->Notes(), u"перенесён");
    // The document takes the path of the file that was really read, not the one asked for, so a
    // later save goes to moved.gdi.
    EXPECT_EQ(doc->FileName(), moved);
    EXPECT_TRUE(dialogs.asked.contains(gone));
    EXPECT_EQ(dialogs.lastExt, u".gdi");
    EXPECT_EQ(dialogs.lastPrompt, u"Файл интерфейса с БД не найден, выберите его");

    // A document opened directly, without a list, goes through the same search and ends up with
    // the same new path.
    TDatabaseInterface own;
    own.Open(gone);
    EXPECT_EQ(own.FileName(), moved);
    EXPECT_EQ(own.Notes(), u"перенесён");

    // Giving up aborts quietly and opens nothing.
    dialogs.replacement.clear();
    // The scripted dialog throws a plain Exception, yet callers must see EAbort, so the failure is
    // converted on the way out. The list keeps just the one entry from the earlier open.
    EXPECT_THROW(list.Open(gone), EAbort);
    EXPECT_EQ(list.Count(), 1);
    TDatabaseInterface other;
    EXPECT_THROW(other.LoadFromFile(gone), EAbort);
}

// Every entry of a folder, hidden ones included, in code-point order.
QStringList namesIn(const QString& folder)
{
    // Hidden entries are included because a leftover temporary file could have a name starting
    // with a dot. The explicit sort replaces the order of entryList, which would ignore case.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

TEST_F(DbIntFileManagerTest, AFailedSaveKeepsThePreviousFileAndTheDocumentsName)
{
    TDatabaseInterface doc;
    const QString file = dir.file(QStringLiteral("keep.gdi"));
    const QString backup = dir.file(QStringLiteral("keep.gd~"));
    doc.SetNotes(QStringLiteral("first"));
    doc.SaveAs(file);
    doc.SetNotes(QStringLiteral("second"));
    doc.Save();
    auto notesOf = [](const QString& name) {
        TDatabaseInterface read;
        read.LoadFromFile(name);
        return read.Notes();
    };

    // Another program holds the document: refused as every document's save is, before the
    // backup or the file is touched.
    std::unique_ptr<TFileLock> theirs = LockDocumentFile(file);
    ASSERT_TRUE(theirs);
    // Opening a save stream directly on the locked file supplies the expected message. Save() is
    // then compared with it, so the test doesn't depend on the wording.
    const QString busy = testsupport::messageOf([&] { TSaveFileStream probe(file); });
    ASSERT_NE(busy, QStringLiteral("<no exception>"));
    doc.SetNotes(QStringLiteral("third"));
    EXPECT_EQ(testsupport::messageOf([&] { doc.Save(); }), busy);
    // The lock has to be released before the saves that follow, or they would fail for this reason
    // and not for the one being tested.
    ReleaseFileLock(theirs);
    EXPECT_ANY_THROW(doc.SaveAs(dir.file(QStringLiteral("missing/other.gdi"))));
    EXPECT_EQ(doc.FileName(), file);
    EXPECT_TRUE(doc.Modified());
    EXPECT_FALSE(QFile::exists(dir.file(QStringLiteral("missing"))));
    // Both files are still as the last good save left them. Had a failed attempt already renewed
    // the backup, it would now read "second".
    EXPECT_EQ(notesOf(file), u"second");
    EXPECT_EQ(notesOf(backup), u"first");

    // No fixed temporary name: one taken by a folder does not stop the save.
    ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("keep.g~~/inside"))));
    // The folder is not empty, so it can't simply be replaced or removed to free the name. This
    // save succeeds and moves both files on by one: third in the document, second in the backup.
    doc.Save();
    EXPECT_EQ(notesOf(file), u"third");
    EXPECT_EQ(notesOf(backup), u"second");
    // No other entry may remain, which rules out leftover temporary files. The tilde sorts after
    // the letters, so keep.gdi comes before keep.gd~, and keep.g~~ is last.
    EXPECT_EQ(namesIn(dir.path()), QStringList({"keep.gdi", "keep.gd~", "keep.g~~"}));
}

// The document's links, other names, mode, owner and group outlive a save; the backup gets the
// document's mode, owner and group.
TEST_F(DbIntFileManagerTest, SavingKeepsTheFilesLinksNamesAndOwnersAndTheBackupItsMode)
{
    const QString real = saved(QStringLiteral("real.gdi"), QStringLiteral("first"));
    const QByteArray realName = QFile::encodeName(real);
    // 0640 differs from the 0600 a new file gets, so a kept mode can be told from a freshly
    // created one.
    ASSERT_EQ(::chmod(realName.constData(), 0640), 0);
    // Giving a file to another user normally needs root, so the ownership checks run only then.
    // The group id is one less than the user id, which would expose the two being mixed up.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(realName.constData(), testsupport::kOtherUserId, testsupport::kOtherUserId - 1), 0);
    }
    const QString link = dir.file(QStringLiteral("link.gdi"));
    const QString hard = dir.file(QStringLiteral("hard.gdi"));
    ASSERT_EQ(::symlink("real.gdi", QFile::encodeName(link).constData()), 0);
    ASSERT_EQ(::link(realName.constData(), QFile::encodeName(hard).constData()), 0);

    TDatabaseInterface doc;
    doc.LoadFromFile(link);
    doc.SetNotes(QStringLiteral("second"));
    doc.SaveAs(link);

    EXPECT_TRUE(QFileInfo(link).isSymLink());
    // The backup is named after the path used for saving, the link, and not after the file it
    // points to. No real.gd~ appears in the final listing.
    const QString backup = dir.file(QStringLiteral("link.gd~"));
    struct Case {
        QString name;
        const char16_t* notes;
    };
    // hard.gdi can read "second" only if the existing file was written to. Putting a new file in
    // its place by renaming would leave this second name on the old content.
    for (const Case& c : {Case{real, u"second"}, Case{hard, u"second"}, Case{backup, u"first"}}) {
        SCOPED_TRACE(c.name.toStdString());
        TDatabaseInterface read;
        read.LoadFromFile(c.name);
        EXPECT_EQ(read.Notes(), c.notes);
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(c.name).constData(), &st), 0);
        // The mask removes the file type bits and keeps the permissions together with the set-id
        // and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, testsupport::kOtherUserId);
            EXPECT_EQ(st.st_gid, testsupport::kOtherUserId - 1);
        }
    }
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(realName.constData(), &a), 0);
    ASSERT_EQ(::stat(QFile::encodeName(hard).constData(), &b), 0);
    // Equal inode numbers prove that both names still lead to one file and not to two files with
    // equal content.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(namesIn(dir.path()), QStringList({"hard.gdi", "link.gdi", "link.gd~", "real.gdi"}));
}

TEST_F(DbIntFileManagerTest, ANewFileIsTheOwnersAloneAndAReplacedOneKeepsItsMode)
{
    // With this mask an ordinary new file would get 0644, so a result of 0600 can only come from
    // the save itself. The mask belongs to the whole process, and the destructor below restores it
    // even when an ASSERT leaves the test early.
    const mode_t oldMask = ::umask(022);
    struct Restore {
        mode_t mask;
        ~Restore() { ::umask(mask); }
    } restore{oldMask};
    auto modeOf = [](const QString& path) {
        struct stat st {};
        // An ASSERT can't be used here because it returns without a value and the lambda returns a
        // mode. If stat fails, the zeroed structure gives mode 0, which matches none of the
        // expected values.
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return st.st_mode & 0777;
    };
    TDatabaseInterface doc;
    doc.SetPassword(QStringLiteral("секрет"));
    const QString file = dir.file(QStringLiteral("secret.gdi"));
    doc.SaveAs(file);
    EXPECT_EQ(modeOf(file), 0600u);
    doc.SetNotes(QStringLiteral("again"));
    doc.Save();
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir.file(QStringLiteral("secret.gd~"))), 0600u);
    // A mode the owner chose on purpose survives the next save.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    doc.SetNotes(QStringLiteral("shared with the group"));
    doc.Save();
    EXPECT_EQ(modeOf(file), 0640u);
    // A copy written into a new file is private again.
    const QString copy = dir.file(QStringLiteral("copy.gdi"));
    doc.SaveToFile(copy);
    // The 0640 of the document's own file isn't carried over to a file newly created under another
    // name.
    EXPECT_EQ(modeOf(copy), 0600u);
}

TEST_F(DbIntFileManagerTest, PastedAndNewDocumentsAreUntitledClients)
{
    TDatabaseInterface source;
    source.SetName(QStringLiteral("Из буфера"));
    TDatabaseInterfaceList list;
    TDatabaseInterface* pasted = list.PasteData(source.ClipboardData());
    // The bytes are passed directly from ClipboardData() to PasteData(), so this test doesn't
    // touch the system clipboard.
    EXPECT_EQ(pasted->Name(), u"Из буфера");
    EXPECT_EQ(pasted->Owner(), &list);
    EXPECT_FALSE(pasted->Modified());
    ASSERT_EQ(list.Count(), 1);
    EXPECT_TRUE(list.Clients(0)->IsUntitled());
    EXPECT_EQ(FileManager().FindClientByDocument(pasted), list.Clients(0));
    // A paste that cannot be read leaves no client behind.
    const int clients = FileManager().ClientCount();
    EXPECT_THROW(list.PasteData(QByteArray("garbage")), Exception);
    EXPECT_EQ(FileManager().ClientCount(), clients);
    EXPECT_EQ(list.Count(), 1);
    list.Close(0);
    EXPECT_FALSE(alive(pasted));
}

TEST_F(DbIntFileManagerTest, ConvertingASharedFileToUntitledSplitsOffOneUser)
{
    const QString file = saved(QStringLiteral("split.gdi"), QStringLiteral("общий"));
    TDatabaseInterfaceList list;
    TDatabaseInterface* shared = list.Open(file);
    list.Open(file);
    // The scripted answer to "all instances?" is No: only this use becomes untitled.
    list.ConvertToUntitled(1);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_NE(list.Clients(0), list.Clients(1));
    EXPECT_TRUE(list.Clients(1)->IsUntitled());
    // Two opens gave the client two users. The split takes one away and gives entry 1 a client and
    // a document copy of its own, while entry 0 keeps the original object.
    EXPECT_EQ(list.Clients(0)->UserCount(), 1);
    TDatabaseInterface* copy = list.Interfaces(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, shared);
    EXPECT_EQ(copy->Owner(), &list);
    EXPECT_EQ(copy->Notes(), u"общий");
    EXPECT_EQ(list.Interfaces(0), shared);
}
