// The file manager: the type registry and its dialog texts, shared clients, locks taken at open,
// saving that keeps the previous file, changes made by others, save-as with and without a split,
// the save dialog's checks and the layer names of change messages.
#include "FileMngr.h"

#include "FileSave.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <deque>
#include <gtest/gtest.h>

namespace {

using testsupport::messageOf;
using testsupport::TempDir;

QByteArray fileBytes(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Writes behind the file manager's back, as another program would (share modes are advisory).
void writeBytes(const QString& name, const QByteArray& bytes)
{
    // Truncates in place instead of removing the file, so it stays the same file on disk for a
    // client that has it open or locked.
    QFile f(name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

void setModifiedTime(const QString& name, const QDateTime& time)
{
    QFile f(name);
    // The time is set through an open handle, and ReadWrite opens it without truncating the
    // content.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(time, QFileDevice::FileModificationTime));
}

// Counts the documents alive at the moment. It shows that two openings share one document and that
// the last release destroys it.
int liveDocuments = 0;

// A document holding bytes; it saves its file through the safe-save facility. Content
// "FAIL" makes the next save fail half-way.
class TTestDocument : public TObject, public IFileManagerClient {
public:
    explicit TTestDocument(QString fileName = {}, QByteArray content = {})
        : fileName_(std::move(fileName)), content_(std::move(content))
    {
        ++liveDocuments;
    }
    ~TTestDocument() override { --liveDocuments; }

    // The reference counts are dummies. A document's lifetime belongs to its owning pointer, and
    // calling Release never deletes it.
    HRESULT QueryInterface(const TGUID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    // Leaves modified_ alone, unlike SaveAs. The modified states expected after a failed and after
    // a successful Save therefore come from the client.
    void Save() override { SaveToFile(fileName_); }
    void SaveAs(const QString& fileName) override
    {
        // Name and flag change only after the write has returned. If it throws, the document keeps
        // its old name and stays modified.
        SaveToFile(fileName);
        fileName_ = fileName;
        modified_ = false;
    }
    void SaveToFile(const QString& fileName) override
    {
        TSaveFileStream out(fileName);
        // Writing in two halves puts the failure in the middle of the file: "FAIL" writes 2 of its
        // 4 bytes and throws. An odd size works too, as 11 bytes are split into 5 and 6.
        out.WriteBuffer(content_.constData(), content_.size() / 2);
        if (content_ == "FAIL")
            throw EWriteError(QStringLiteral("диск заполнен"));
        out.WriteBuffer(content_.constData() + content_.size() / 2, content_.size() - content_.size() / 2);
        // Reached only when both halves were written. When the exception skips it, the stream is
        // destroyed uncommitted and the previous file has to remain.
        out.Commit();
    }
    // Does not look for "FAIL", so saving to memory succeeds with any content.
    void SaveToStream(TStream& stream) override { stream.WriteBuffer(content_.constData(), content_.size()); }
    int GetImageIndex() override { return 45; }
    QString GetFileName() override { return fileName_; }
    bool GetModified() override { return modified_; }
    void SetModified(bool value) override { modified_ = value; }
    void AfterReload() override { ++reloads_; }

    QString fileName_;
    QByteArray content_;
    bool modified_ = false;
    int reloads_ = 0;
};

// A document whose users are layers.
class TLayerTestDocument : public TTestDocument, public ILayerDocumentMarker {
public:
    using TTestDocument::TTestDocument;
    HRESULT QueryInterface(const TGUID&, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

// Reads files whose content starting with "BAD" counts as damaged.
class TTestCreator : public TFileClientCreator {
public:
    std::unique_ptr<TObject> CreateFromFile(const QString& fileName, const QString&) const override
    {
        // Counted before the file is opened, so failed attempts count as well. The counter is
        // mutable because the creator's methods are const.
        ++reads;
        QFile f(fileName);
        if (!f.open(QIODevice::ReadOnly))
            throw EReadError(QStringLiteral("нет файла"));
        const QByteArray bytes = f.readAll();
        // The exception text matters: it reappears after the colon in the manager's error, or as
        // the ErrorText of a client opened in tolerant mode.
        if (bytes.startsWith("BAD"))
            throw EReadError(QStringLiteral("Файл поврежден"));
        if (layered)
            return std::make_unique<TLayerTestDocument>(fileName, bytes);
        return std::make_unique<TTestDocument>(fileName, bytes);
    }
    std::unique_ptr<TObject> CreateFromStream(TStream& stream, const QString&) const override
    {
        // The buffer is sized for the whole stream, so the stream has to be positioned at its
        // start. The document gets no file name.
        QByteArray bytes(static_cast<qsizetype>(stream.Size()), '\0');
        stream.ReadBuffer(bytes.data(), bytes.size());
        return std::make_unique<TTestDocument>(QString(), bytes);
    }
    // Only the document in memory is made here; the file appears on disk when the manager has it
    // saved.
    std::unique_ptr<TObject> CreateForFile(const QString& fileName, int) const override
    {
        return std::make_unique<TTestDocument>(fileName, "new");
    }
    std::unique_ptr<TObject> CreateEmpty(int) const override
    {
        return std::make_unique<TTestDocument>(QString(), "empty");
    }
    std::unique_ptr<TObject> CreateCopy(TObject& source, const QString&) const override
    {
        // A source of another class makes the reference cast throw. The copy takes name and
        // content but starts unmodified, and it is a separate object, as splitting a shared client
        // requires.
        auto& doc = dynamic_cast<TTestDocument&>(source);
        return std::make_unique<TTestDocument>(doc.fileName_, doc.content_);
    }
    mutable int reads = 0;
    // Set to true, files are read as layer documents. It affects only later reads, since a file
    // already open is shared and not read again.
    bool layered = false;
};

// Answers boxes and dialogs from a script and records what was shown.
class TScriptedDialogs : public IFileDialogServices, public IFileLayerServices {
public:
    TFileAnswer ShowFileMessage(const QString& text, TFileMessageKind, TFileMessageButtons) override
    {
        // Recorded before the answer is chosen. With an empty script the box is answered OK, so an
        // unexpected question does not stop the test but shows up in the message count.
        messages.push_back(text);
        if (answers.empty())
            return TFileAnswer::faOK;
        const TFileAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::optional<QString> ExecuteSaveDialog(const TFileSaveDialogRequest& request) override
    {
        proposals.push_back(request.FileName);
        // An empty script acts as a cancelled dialog. The proposal has been recorded by then, so
        // it can be checked either way.
        if (names.empty())
            return std::nullopt;
        const QString name = names.front();
        names.pop_front();
        return name;
    }
    QString FindRequiredFile(const QString& fileName, const QString&, const QString&, const QString&,
                             const QString&) override
    {
        // The added ending tells a name that came from the dialog apart from the name that was
        // asked for.
        return fileName + QStringLiteral(".found");
    }
    std::vector<TFileClientLayer> ListLayersUsingFileClient(TFileClient&) override { return layers; }

    std::deque<TFileAnswer> answers;
    std::deque<QString> names;
    QStringList messages;
    QStringList proposals;
    std::vector<TFileClientLayer> layers;
};

// The file manager is reached through a global function and outlives each fixture, while its
// clients use the fixture's creator and dialogs. Every test therefore has to release each client
// it opens, once per user.
class FileMngr : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The dialogs object plays both service roles. The previous services are kept so that
        // TearDown can put them back.
        previousDialogs_ = SetFileDialogServices(&dialogs_);
        previousLayers_ = SetFileLayerServices(&dialogs_);
        liveDocuments = 0;
        // The save dialog moves the current folder, as the chosen file's folder becomes it.
        savedCurrent_ = QDir::currentPath();
    }
    void TearDown() override
    {
        // Has to happen before the fixture's members are destroyed, or the global service pointers
        // would refer to a dead object.
        SetFileDialogServices(previousDialogs_);
        SetFileLayerServices(previousLayers_);
        // Leaves the temporary folder before it is removed and keeps later tests independent of
        // the folder chosen here.
        QDir::setCurrent(savedCurrent_);
        EXPECT_EQ(FileManager().ClientCount(), 0) << "a test left a client open";
    }
    QString makeFile(const QString& name, const QByteArray& bytes)
    {
        const QString file = tmp_.file(name);
        writeBytes(file, bytes);
        return file;
    }
    // The client must hold a document: one opened in tolerant mode after a failure has a null
    // Document, which must not be dereferenced here. A document of another class makes the cast
    // throw.
    static TTestDocument& doc(TFileClient* client) { return dynamic_cast<TTestDocument&>(*client->Document()); }

    TempDir tmp_;
    TTestCreator creator_;
    TScriptedDialogs dialogs_;
    IFileDialogServices* previousDialogs_ = nullptr;
    IFileLayerServices* previousLayers_ = nullptr;
    QString savedCurrent_;
};

TEST_F(FileMngr, BuiltInTypesComeFirstThenTheRasterType)
{
    TFileManager& m = FileManager();
    // A lower bound, so types registered in addition do not break the test. The indexes below are
    // fixed: other tests pass 0 for the relief type.
    ASSERT_GE(m.FileTypeCount(), 19);
    struct Case {
        int index;
        const char* key;
        const char* ext;
        const char* name;
    } cases[] = {
        {0, "Grid", ".ggd", "Файл описания рельефа"},
        {6, "Metafile", ".emf", "Расширенный метафайл EMF"},
        {7, "Metafile", ".wmf", "Метафайл WMF"},
        {14, "LaySetup", ".lsf", "файл настройки слоев карты"},
        {17, "XML", ".xml", "XML-файл"},
        {18, "Image", ".rst", "Файл растрового изображения"},
    };
    for (const Case& c : cases) {
        const TFileTypeRegistration* t = m.FileTypeAt(c.index);
        ASSERT_NE(t, nullptr) << c.index;
        EXPECT_EQ(t->Key, QString::fromUtf8(c.key));
        EXPECT_EQ(t->Extension, QString::fromUtf8(c.ext));
        EXPECT_EQ(t->Name, QString::fromUtf8(c.name));
    }
    EXPECT_EQ(ImageFileTypeIndex(), 18);
    // Indexes just outside both ends give an empty extension instead of an error.
    EXPECT_EQ(m.GetExtension(-1), QString());
    EXPECT_EQ(m.GetExtension(m.FileTypeCount()), QString());
    // The drawing viewer library does not exist here: no drawing type.
    EXPECT_EQ(DrawingFileTypeIndex(), -1);
}

TEST_F(FileMngr, DialogTextsOfTypeLists)
{
    TFileManager& m = FileManager();
    const int image = ImageFileTypeIndex();
    // A single type has its own wording. The group 3, 4, 5 has a name only in this order; 4, 3, 5
    // falls back to the general text and keeps its masks in the given order. The unknown 999 adds
    // no mask, yet {0, 999} no longer counts as a single type. With the raster type, other masks
    // are put in front of its complete filter.
    struct Case {
        std::vector<int> types;
        QString filter;
        QString title;
        QString prompt;
    } cases[] = {
        {{0},
         "Описания рельефа (*.ggd)|*.ggd",
         "Выбор файла описания рельефа",
         "Файл описания рельефа не найден, выберите его"},
        {{3, 4, 5},
         "Все ex-шрифты (*.xfs;*.xfl;*.xfp)|*.xfs;*.xfl;*.xfp",
         "Выбор файла",
         "Файл не найден, выберите его"},
        {{4, 3, 5}, "Все файлы (*.xfl;*.xfs;*.xfp)|*.xfl;*.xfs;*.xfp", "Выбор файла", "Файл не найден, выберите его"},
        {{6, 7}, "Метафайлы (*.emf;*.wmf)|*.emf;*.wmf", "Выбор файла", "Файл не найден, выберите его"},
        {{0, 999}, "Все файлы (*.ggd)|*.ggd", "Выбор файла", "Файл не найден, выберите его"},
        {{999}, "Все файлы ()|", "Выбор файла", "Файл не найден, выберите его"},
        {{}, "Все файлы ()|", "Выбор файла", "Файл не найден, выберите его"},
        {{image},
         FileManagerTexts::SImageFilter,
         "Выбор файла растрового изображения",
         "Файл растрового изображения не найден, выберите его"},
        {{0, image}, "*.ggd;" + FileManagerTexts::SImageFilter, "Выбор файла", "Файл не найден, выберите его"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.GetFilter(c.types), c.filter) << c.filter.toStdString();
        EXPECT_EQ(m.GetDialogTitle(c.types), c.title);
        EXPECT_EQ(m.GetNotFoundPrompt(c.types), c.prompt);
    }
}

TEST_F(FileMngr, ValidAndUniqueFileNames)
{
    // Colon and backslash are accepted, as a full drive path needs them, and so are letters
    // outside ASCII. The last case builds the string around a zero character, which a plain
    // literal would end at.
    struct Case {
        QString name;
        bool valid;
    } cases[] = {
        {"/home/u/map.ggd", true},
        {"C:\\maps\\map.ggd", true},
        {"Карта.ggd", true},
        {"", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {QString("a") + QChar(0) + "b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidFileName(c.name), c.valid) << c.name.toStdString();

    const QString map = makeFile("map.ggd", "x");
    makeFile("map7.ggd", "x");
    // A free name comes back unchanged. A taken one gets a number: map becomes map1, while map7
    // already ends in one and is counted up to map8 instead of becoming map71.
    EXPECT_EQ(MakeUniqueFileName(tmp_.file("free.ggd")), tmp_.file("free.ggd"));
    EXPECT_EQ(MakeUniqueFileName(map), tmp_.file("map1.ggd"));
    EXPECT_EQ(MakeUniqueFileName(tmp_.file("map7.ggd")), tmp_.file("map8.ggd"));
}

TEST_F(FileMngr, OpeningOneFileTwiceSharesOneDocument)
{
    const QString file = makeFile("shared.ggd", "content");
    TFileClient* a = FileManager().OpenFile(file, 0, &creator_, false, QString());
    // The "./" makes the two strings differ, so the client is found only if names are normalised
    // before they are compared.
    TFileClient* b = FileManager().OpenFile(QDir(tmp_.path()).filePath("./shared.ggd"), 0, &creator_, false, QString());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->UserCount(), 2);
    EXPECT_EQ(creator_.reads, 1);
    EXPECT_EQ(liveDocuments, 1);
    EXPECT_EQ(doc(a).content_, QByteArray("content"));
    // A local file is locked at open: the client is editable and others are refused.
    EXPECT_TRUE(a->IsEditable());
    EXPECT_TRUE(QFileInfo::exists(GetLockFileName(file)));
    // The client's own lock also refuses a second locker in the same process.
    EXPECT_THROW(TFileManager::LockFile(file), EFileLockError);

    // Gives up one user and clears the variable passed in. The client stays alive for the other
    // user, so a can still be used.
    ReleaseFileClient(b, true);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(a->UserCount(), 1);
    EXPECT_EQ(liveDocuments, 1);
    // The last user leaves: the document is destroyed, the lock file goes and the manager forgets
    // the name. The pointer a must not be used from here on.
    a->Release(true);
    EXPECT_EQ(liveDocuments, 0);
    EXPECT_FALSE(QFileInfo::exists(GetLockFileName(file)));
    EXPECT_EQ(FileManager().FindClient(file), nullptr);
}

TEST_F(FileMngr, OpenFailuresSayWhatWentWrong)
{
    // This file does not exist either, so the message shows that the missing creator is noticed
    // before the file is looked for.
    EXPECT_EQ(messageOf([&] { FileManager().OpenFile("x.ggd", 0, nullptr, false, {}); }),
              "Параметр ClientCreator не задан");
    const QString missing = tmp_.file("missing.ggd");
    EXPECT_EQ(messageOf([&] { FileManager().OpenFile(missing, 0, &creator_, false, {}); }), "Файл не найден");
    const QString damaged = makeFile("damaged.ggd", "BAD data");
    EXPECT_EQ(messageOf([&] { FileManager().OpenFile(damaged, 0, &creator_, false, {}); }),
              "Файл не найден: Файл поврежден");
    EXPECT_THROW(FileManager().OpenFile(damaged, 0, &creator_, false, {}), EFileManagerIOError);

    // The fourth argument asks for tolerance: a failed read gives a client with a null document
    // and an error text instead of an exception.
    TFileClient* tolerant = FileManager().OpenFile(missing, 0, &creator_, true, {});
    EXPECT_EQ(tolerant->Document(), nullptr);
    EXPECT_EQ(tolerant->ErrorText(), "файл не найден");
    EXPECT_FALSE(tolerant->IsEditable());
    // A client without a document cannot answer this and throws, so callers have to check Document
    // first.
    EXPECT_EQ(messageOf([&] { tolerant->GetModified(); }), "Неверный тип клиента менеджера файлов");
    TFileClient* damagedClient = FileManager().OpenFile(damaged, 0, &creator_, true, {});
    EXPECT_EQ(damagedClient->ErrorText(), "Файл поврежден");
    // Failed clients are registered like others and need their release, or the count in TearDown
    // would not reach zero.
    ReleaseFileClient(tolerant, true);
    ReleaseFileClient(damagedClient, true);
}

TEST_F(FileMngr, AFailedSaveKeepsThePreviousFileAndTheLock)
{
    const QString file = makeFile("keep.ggd", "good old content");
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    doc(client).content_ = "FAIL";
    EXPECT_THROW(client->Save(), EWriteError);
    EXPECT_EQ(fileBytes(file), QByteArray("good old content"));
    // The test never set the document's own flag, so the failed save itself has to mark the client
    // as modified and keep the data from being dropped unasked.
    EXPECT_TRUE(client->GetModified());
    EXPECT_NE(client->GetLock(), nullptr);
    EXPECT_THROW(TFileManager::LockFile(file), EFileLockError);
    QDir dir(tmp_.path());
    // The two files are the document and its lock file. Hidden files are listed as well, so a
    // leftover temporary file would be counted as a third.
    EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden).size(), 2)
        << dir.entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();

    doc(client).content_ = "new content";
    client->Save();
    EXPECT_EQ(fileBytes(file), QByteArray("new content"));
    EXPECT_FALSE(client->GetModified());
    // "new content" has 11 characters, against 16 in the old text, so the stored size has to be
    // refreshed after a save. Otherwise the client's own save could look like a change by others.
    EXPECT_EQ(client->FileSize(), 11);
    EXPECT_NE(client->GetLock(), nullptr);
    ReleaseFileClient(client, true);
}

TEST_F(FileMngr, ChangesByOthersAreOfferedForReloadOnce)
{
    const QString file = makeFile("changed.ggd", "aaaa");
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    TObject* before = client->Document();
    const QDateTime first = QDateTime::fromSecsSinceEpoch(1700000000);
    // Unlocking opens the window in which another program may write; the comparison is made when
    // the client locks again.
    client->Unlock(true);
    setModifiedTime(file, first);
    // Takes the fixed time just set as the known state, which makes the next difference exactly
    // 300 ms, whatever the clock says.
    client->RefreshFileInfo();

    // Same size, another time (even a fraction of a second later): a change. Answered No.
    writeBytes(file, "bbbb");
    // Both contents are 4 bytes long, so only the time differs, and by less than a second. A
    // comparison in whole seconds would miss it.
    setModifiedTime(file, first.addMSecs(300));
    dialogs_.answers = {TFileAnswer::faNo};
    client->Lock();
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_TRUE(dialogs_.messages[0].startsWith(QString("Файл \"%1\" был изменен другим пользователем.\r").arg(file)));
    // After No the same document object stays in place, with its content from before the change.
    EXPECT_EQ(client->Document(), before);
    // The new stamp is kept: the same change is not asked about again.
    client->RecheckExternalChange();
    client->Lock();
    EXPECT_EQ(dialogs_.messages.size(), 1);

    // Answered Yes: the document is read again and told so.
    client->Unlock(true);
    writeBytes(file, "ccccc");
    dialogs_.answers = {TFileAnswer::faYes};
    client->Lock();
    EXPECT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(doc(client).content_, QByteArray("ccccc"));
    // The creator made a new document for the reload, and its counter began at 0. The 1 shows that
    // AfterReload was called on the new object, once.
    EXPECT_EQ(doc(client).reloads_, 1);

    // An emptied file (size 0) never counts as a change.
    client->Unlock(true);
    writeBytes(file, "");
    client->Lock();
    EXPECT_EQ(dialogs_.messages.size(), 2);
    ReleaseFileClient(client, true);
}

TEST_F(FileMngr, UnlockAsksToSaveAModifiedDocument)
{
    const QString file = makeFile("ask.ggd", "before");
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    doc(client).content_ = "after";
    // Set directly because the test changes the content behind the client's back.
    doc(client).modified_ = true;
    dialogs_.answers = {TFileAnswer::faNo};
    // With false, Unlock asks before it gives the lock up. No skips the save but still unlocks,
    // and the document in memory keeps its changes.
    client->Unlock(false);
    EXPECT_EQ(dialogs_.messages, QStringList{FileManagerTexts::SSaveChanges.arg(file)});
    EXPECT_EQ(fileBytes(file), QByteArray("before"));
    EXPECT_FALSE(client->IsEditable());

    client->Lock();
    // The document is still modified after the earlier No, so releasing the last user asks again.
    // Yes writes "after" before the lock file is removed.
    dialogs_.answers = {TFileAnswer::faYes};
    client->Release(false);
    EXPECT_EQ(fileBytes(file), QByteArray("after"));
    EXPECT_FALSE(QFileInfo::exists(GetLockFileName(file)));
}

TEST_F(FileMngr, NewDocumentsWithAndWithoutAFile)
{
    // The extension follows the file type, not the name passed in: fresh.txt with type 0 becomes
    // fresh.ggd.
    TFileClient* named = FileManager().NewFile(tmp_.file("fresh.txt"), 0, &creator_, 0, {});
    const QString file = tmp_.file("fresh.ggd");
    EXPECT_EQ(named->FileName(), file);
    EXPECT_EQ(fileBytes(file), QByteArray("new"));
    EXPECT_TRUE(named->IsEditable());
    // The name belongs to a client that is already open, so a new document may not take it over.
    EXPECT_EQ(messageOf([&] { FileManager().NewFile(file, 0, &creator_, 0, {}); }),
              FileManagerTexts::SFileInUse.arg(file));

    TFileClient* untitled = FileManager().NewFile(QString(), 0, &creator_, 0, {});
    EXPECT_TRUE(untitled->IsUntitled());
    // An untitled document has no file to lock, so it is editable without one.
    EXPECT_TRUE(untitled->IsEditable());
    // Saving has no file to go to and fills the client's memory stream instead, without showing a
    // dialog.
    untitled->Save();
    EXPECT_EQ(untitled->MemoryStream()->Bytes(), QByteArray("empty"));
    const QString saved = tmp_.file("untitled.ggd");
    // The untitled client itself takes the name: the pointer stays valid, and the client now has a
    // file, a lock and an entry under that name.
    EXPECT_EQ(untitled->SaveAs(saved, false), untitled);
    EXPECT_FALSE(untitled->IsUntitled());
    EXPECT_EQ(untitled->FileName(), saved);
    EXPECT_EQ(fileBytes(saved), QByteArray("empty"));
    EXPECT_NE(untitled->GetLock(), nullptr);
    EXPECT_EQ(FileManager().FindClient(saved), untitled);

    ReleaseFileClient(named, true);
    ReleaseFileClient(untitled, true);
}

TEST_F(FileMngr, SavingASharedFileUnderANewNameForOneUser)
{
    const QString file = makeFile("both.ggd", "shared");
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    // The returned pointer is the same client and is dropped; the call serves only to add a second
    // user.
    FileManager().OpenFile(file, 0, &creator_, false, {});
    const QString mine = tmp_.file("mine.ggd");
    // With true and two users, the caller alone moves to the new file: 2 users become 1 on each
    // client. The new client has its own document, so later edits do not reach the other user.
    TFileClient* split = client->SaveAs(mine, true);
    ASSERT_NE(split, client);
    EXPECT_EQ(client->UserCount(), 1);
    EXPECT_EQ(split->UserCount(), 1);
    EXPECT_EQ(client->FileName(), file);
    EXPECT_EQ(split->FileName(), mine);
    EXPECT_NE(split->Document(), client->Document());
    EXPECT_EQ(fileBytes(mine), QByteArray("shared"));
    EXPECT_NE(split->GetLock(), nullptr);
    // A later opening of the new file shares the split client.
    EXPECT_EQ(FileManager().OpenFile(mine, 0, &creator_, false, {}), split);
    // Released twice: once for the user who came from SaveAs and once for the opening just above.
    split->Release(true);
    split->Release(true);
    client->Release(true);
}

TEST_F(FileMngr, SavingAFileSomeoneElseHoldsAsksForAnotherName)
{
    const QString file = makeFile("held.ggd", "theirs");
    std::unique_ptr<TFileLock> theirs = TFileManager::LockFile(file);
    ASSERT_TRUE(theirs);
    // Opening a file locked by someone else succeeds, but the client is not editable.
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    EXPECT_FALSE(client->IsEditable());
    doc(client).content_ = "mine";
    const QString other = tmp_.file("other.ggd");
    dialogs_.names = {other};
    // Save tries to get the lock, reports the refusal in a box and then asks for a name, which the
    // script supplies.
    client->Save();
    ASSERT_EQ(dialogs_.messages.size(), 1);
    // The holder's name differs between machines, so the message is built with an empty one and
    // cut by a character to compare just its beginning.
    EXPECT_TRUE(dialogs_.messages[0].startsWith(
        FileManagerTexts::SSaveLocked.arg(file, FileLockTexts::SFileBusy.arg(file, "")).chopped(1)));
    EXPECT_EQ(fileBytes(file), QByteArray("theirs"));
    EXPECT_EQ(fileBytes(other), QByteArray("mine"));
    EXPECT_EQ(client->FileName(), other);
    // The client holds its new file itself, so it is editable although the old file is still
    // locked by the other holder.
    EXPECT_TRUE(client->IsEditable());
    ReleaseFileLock(theirs);
    ReleaseFileClient(client, true);
}

TEST_F(FileMngr, ASharedClientThatCannotSaveMovesAllItsUsers)
{
    const QString file = makeFile("heldshared.ggd", "theirs");
    std::unique_ptr<TFileLock> theirs = TFileManager::LockFile(file);
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    FileManager().OpenFile(file, 0, &creator_, false, {});
    const QString other = tmp_.file("moved.ggd");
    dialogs_.names = {other};
    // Save belongs to the shared client, so both users follow to the new name; splitting would
    // leave one of them on a file that cannot be saved.
    client->Save();
    // Only the lock message: no question that could split the caller off.
    EXPECT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(client->UserCount(), 2);
    EXPECT_EQ(client->FileName(), other);
    EXPECT_EQ(FileManager().FindClient(other), client);
    ReleaseFileLock(theirs);
    // Both users are still on the one client, so it takes two releases to close it.
    client->Release(true);
    client->Release(true);
}

TEST_F(FileMngr, ConvertingToUntitledAndBackKeepsTheData)
{
    const QString file = makeFile("conv.ggd", "data");
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    // The content moves from the file into the memory stream. The client gives up lock and name
    // and keeps its identity, so existing pointers remain valid.
    EXPECT_EQ(client->ConvertToUntitled(), client);
    EXPECT_TRUE(client->IsUntitled());
    EXPECT_EQ(client->FileName(), QString());
    EXPECT_EQ(client->MemoryStream()->Bytes(), QByteArray("data"));
    EXPECT_FALSE(QFileInfo::exists(GetLockFileName(file)));
    EXPECT_EQ(FileManager().FindClient(file), nullptr);

    // A failed save under a name keeps the document in memory.
    doc(client).content_ = "FAIL";
    const QString target = tmp_.file("target.ggd");
    // The save fails half-way. The client must not take the new name before the write succeeds,
    // and no partial file may stay behind.
    EXPECT_THROW(client->SaveAs(target, false), EWriteError);
    EXPECT_TRUE(client->IsUntitled());
    EXPECT_FALSE(QFileInfo::exists(target));
    // Reload reads the untitled document back from its memory.
    client->Reload(true);
    // The document held "FAIL" until the reload. Getting "data" back shows that the failed save
    // did not touch the memory stream.
    EXPECT_EQ(doc(client).content_, QByteArray("data"));
    EXPECT_EQ(doc(client).reloads_, 1);
    ReleaseFileClient(client, true);
}

TEST_F(FileMngr, SaveDialogChecksTheChosenNameWithoutHarmingFiles)
{
    makeFile("Grid.ggd", "g");
    makeFile("Grid1.ggd", "g1");
    const QString busy = makeFile("busy.ggd", "busy");
    // An open client makes this name unavailable to other documents, which the first scripted
    // answer runs into.
    TFileClient* open = FileManager().OpenFile(busy, 0, &creator_, false, {});
    const QString existing = makeFile("existing.ggd", "do not truncate");
    // A new document's first proposal is Key + extension in the current folder, made unique.
    QDir::setCurrent(tmp_.path());
    // Three answers for one call: the first is in use and the second lies in a missing folder, so
    // each brings a message and another dialog. The third lacks an extension and becomes
    // existing.ggd.
    dialogs_.names = {busy, tmp_.file("no/such/dir/x.ggd"), tmp_.file("existing")};
    const QString chosen = FileManager().ExecuteSaveDialog(QString(), 0);
    EXPECT_EQ(chosen, existing);
    // Grid.ggd and Grid1.ggd are taken, which leaves Grid2.ggd as the first free name.
    EXPECT_EQ(dialogs_.proposals.front(), tmp_.file("Grid2.ggd"));
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[0], FileManagerTexts::SFileInUseChooseOther.arg(busy));
    EXPECT_EQ(dialogs_.messages[1], FileManagerTexts::SPathNotFound.arg(tmp_.file("no/such/dir/x.ggd")));
    // Checking whether a file can be written must neither truncate it nor leave a lock file next
    // to it.
    EXPECT_EQ(fileBytes(existing), QByteArray("do not truncate"));
    EXPECT_FALSE(QFileInfo::exists(GetLockFileName(existing)));

    // The document's own file is accepted at once; a cancelled dialog aborts silently.
    dialogs_.names = {busy};
    EXPECT_EQ(FileManager().ExecuteSaveDialog(busy, 0), busy);
    // The call above used up the only scripted name, so the same call now meets a cancelled
    // dialog.
    EXPECT_THROW(FileManager().ExecuteSaveDialog(busy, 0), EAbort);
    // The script is empty here too, so a dialog would end in EAbort. The other exception shows
    // that the unknown type is refused before any dialog.
    EXPECT_THROW(FileManager().ExecuteSaveDialog(busy, 999), EFileManagerError);
    // An invalid name leads to the save dialog, which the empty script cancels. The valid name
    // below comes back without a dialog.
    EXPECT_THROW(FileManager().ResolveSaveFileName("bad*name", 0), EAbort);
    EXPECT_EQ(FileManager().ResolveSaveFileName(existing, 0), existing);
    ReleaseFileClient(open, true);
}

TEST_F(FileMngr, ChangeMessagesNameTheLayersOfLayerDocuments)
{
    const QString file = makeFile("layers.ggd", "x");
    TFileClient* plain = FileManager().OpenFile(file, 0, &creator_, false, {});
    dialogs_.layers = {{"A", nullptr}};
    // A layer is on offer, but this document does not carry the layer marker, so the text stays
    // empty.
    EXPECT_EQ(plain->GetLayersText(), QString());
    // Has to close before the file is opened again, or the second opening would share this
    // document and never create a layered one.
    ReleaseFileClient(plain, true);

    creator_.layered = true;
    TFileClient* client = FileManager().OpenFile(file, 0, &creator_, false, {});
    // The last two names are joined by a word without a comma. Each text that is not empty ends
    // with a blank so that it can be put into the middle of a sentence.
    struct Case {
        std::vector<TFileClientLayer> layers;
        QString text;
    } cases[] = {
        {{}, ""},
        {{{"A", nullptr}}, "(слой \"A\") "},
        {{{"A", nullptr}, {"B", nullptr}}, "(слои \"A\" и \"B\") "},
        {{{"A", nullptr}, {"B", nullptr}, {"C", nullptr}}, "(слои \"A\", \"B\" и \"C\") "},
    };
    for (const Case& c : cases) {
        dialogs_.layers = c.layers;
        EXPECT_EQ(client->GetLayersText(), c.text);
    }
    ReleaseFileClient(client, true);
}

TEST_F(FileMngr, MissingFilesAreFoundThroughTheDialogOrAbort)
{
    const int types[] = {0};
    EXPECT_EQ(FileManager().FindMissingFile(tmp_.file("lost.ggd"), types), tmp_.file("lost.ggd") + ".found");
    // Without dialog services an existing file is still returned as it is, and a missing one
    // aborts, since nobody can be asked. TearDown puts the previous services back.
    SetFileDialogServices(nullptr);
    const QString there = makeFile("there.ggd", "x");
    EXPECT_EQ(FileManager().FindMissingFile(there, types), there);
    EXPECT_THROW(FileManager().FindMissingFile(tmp_.file("lost.ggd"), types), EAbort);
}

} // namespace
