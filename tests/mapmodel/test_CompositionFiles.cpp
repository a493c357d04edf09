// Compositions kept by the file manager: shared opens, saves that keep the previous file,
// reloads after changes by others, untitled documents, and layers holding shared clients.
#include "CompositionFiles.h"
#include "CompositionTestSupport.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace comptest;
using testsupport::TempDir;

namespace {

// A file that cannot be opened gives a marker text, so it is not confused with an existing empty
// file.
QByteArray fileBytes(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// Answers questions from a script and records them.
class TAnsweringDialogs : public IFileDialogServices {
public:
    // Takes prepared answers from the front, one for each question. When they run out the answer
    // is no, so an unexpected question cannot hang or stop the test, and its text is still
    // recorded for checking.
    TFileAnswer ShowFileMessage(const QString& text, TFileMessageKind, TFileMessageButtons) override
    {
        messages.push_back(text);
        if (answers.empty())
            return TFileAnswer::faNo;
        const TFileAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    // Behaves like a dialog closed without choosing a name, so no file name can come from here.
    std::optional<QString> ExecuteSaveDialog(const TFileSaveDialogRequest&) override { return std::nullopt; }
    QString FindRequiredFile(const QString& fileName, const QString&, const QString&, const QString&,
                             const QString&) override
    {
        return fileName;
    }
    std::deque<TFileAnswer> answers;
    QStringList messages;
};

// Each test gets its own temporary directory and scripted dialogs. The dialog services, the
// current directory and the file manager are shared by the whole process, so the first two are
// restored and the third is checked for clients left open.
class CompositionFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = SetFileDialogServices(&dialogs_);
        savedCurrent_ = QDir::currentPath();
    }
    void TearDown() override
    {
        // Runs while the fixture's members still exist, so the file manager never holds a pointer
        // to destroyed dialogs.
        SetFileDialogServices(previous_);
        QDir::setCurrent(savedCurrent_);
        EXPECT_EQ(FileManager().ClientCount(), 0) << "a test left a client open";
    }
    // A layered composition with a caption, saved outside the file manager.
    QString writeComposition(const QString& name, const QString& caption)
    {
        // The composition is saved and destroyed here without a client, so the first open in a
        // test has to read the file from disk.
        const QString file = tmp_.file(name);
        TLayeredComposition c;
        c.SetCaption(caption);
        c.SaveAs(file);
        return file;
    }
    // Gives a marker text when the client has no composition, so that a comparison fails with a
    // readable message instead of following a null pointer.
    static QString captionOf(TFileClient* client)
    {
        TComposition* c = CompositionOfClient(client);
        return c ? c->Caption() : QStringLiteral("<none>");
    }

    TempDir tmp_;
    LayerKinds kinds_;
    TAnsweringDialogs dialogs_;
    IFileDialogServices* previous_ = nullptr;
    QString savedCurrent_;
};

} // namespace

TEST_F(CompositionFiles, TwoOpensOfOneFileShareOneDocumentInEveryForm)
{
    for (const char* name : {"shared.kmd", "shared.xml", "Shared.XML"}) {
        SCOPED_TRACE(name);
        const QString file = writeComposition(QString::fromLatin1(name), QStringLiteral("Карта"));
        TFileClient* first = OpenCompositionFile(file);
        // Another spelling of the same path reaches the same client.
        TFileClient* second = OpenCompositionFile(tmp_.path() + QStringLiteral("/./") + QString::fromLatin1(name));
        ASSERT_EQ(first, second);
        // Each open counts as a user even when the client is shared, and each needs its own
        // release.
        EXPECT_EQ(first->UserCount(), 2);
        EXPECT_EQ(first->FileType(), CompositionFileType());
        // The opened document is a layered composition, as it was when saved, and not just the
        // base class.
        ASSERT_NE(dynamic_cast<TLayeredComposition*>(CompositionOfClient(first)), nullptr);
        EXPECT_EQ(captionOf(first), QStringLiteral("Карта"));
        // A freshly opened document is clean.
        EXPECT_FALSE(first->GetModified());
        EXPECT_EQ(CompositionOfClient(first)->FileName(), file);

        // The client goes away with its last user: after this release one of two remains, after
        // the next one none.
        ReleaseFileClient(second, true);
        EXPECT_EQ(FileManager().FindClient(file), first) << "one user still holds the file";
        ReleaseFileClient(first, true);
        EXPECT_EQ(FileManager().FindClient(file), nullptr);
    }
}

TEST_F(CompositionFiles, MissingOrDamagedFilesFailOrStayTolerant)
{
    const QString damaged = tmp_.file("damaged.kmd");
    {
        QFile f(damaged);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a document at all");
    }
    for (const QString& file : {tmp_.file("missing.kmd"), damaged}) {
        SCOPED_TRACE(file.toStdString());
        // A strict open throws and leaves no client behind. The tolerant open below returns a
        // client without a document, with the reason in its error text.
        EXPECT_THROW(OpenCompositionFile(file), EFileManagerIOError);
        EXPECT_EQ(FileManager().ClientCount(), 0);
        TFileClient* client = OpenCompositionFile(file, true, true);
        EXPECT_EQ(CompositionOfClient(client), nullptr);
        // A missing file says so; a damaged one keeps the reader's reason.
        if (file == damaged)
            EXPECT_FALSE(client->ErrorText().isEmpty());
        else
            EXPECT_EQ(client->ErrorText(), FileManagerTexts::SFileNotFoundTolerant);
        // A client without a document still counts as open and has to be released like any other.
        ReleaseFileClient(client, true);
    }
}

TEST_F(CompositionFiles, FailedSaveKeepsThePreviousFileAndTheChanges)
{
    const QString file = writeComposition(QStringLiteral("save.kmd"), QStringLiteral("Старое"));
    const QByteArray before = fileBytes(file);
    TFileClient* client = OpenCompositionFile(file);
    TComposition* c = CompositionOfClient(client);
    // The change marks the client as modified without a save, which the checks after the failed
    // save depend on.
    c->SetCaption(QStringLiteral("Новое"));
    ASSERT_TRUE(client->GetModified());

    // The content fails half-way through writing.
    c->OnSave = [](TComposition*, TPropertyStream&) { throw ECompositionError(QStringLiteral("сбой записи")); };
    // The handler's exception reaches the caller with its own type. Afterwards the file has its
    // old bytes, the change is still marked as unsaved, and the same document is in place.
    EXPECT_THROW(client->Save(), ECompositionError);
    EXPECT_EQ(fileBytes(file), before);
    EXPECT_TRUE(client->GetModified()) << "the unsaved changes are still marked";
    EXPECT_EQ(CompositionOfClient(client), c);

    // With the handler removed the same client saves normally, so the failure left nothing that
    // blocks another attempt.
    c->OnSave = nullptr;
    client->Save();
    EXPECT_FALSE(client->GetModified());
    EXPECT_NE(fileBytes(file), before);
    ReleaseFileClient(client, true);

    // The last user has gone, so this open reads the file again and does not return the document
    // from memory.
    client = OpenCompositionFile(file);
    EXPECT_EQ(captionOf(client), QStringLiteral("Новое"));
    ReleaseFileClient(client, true);
}

// The "~" backup of a private document is as private as the document; a document another
// program holds is refused with its backup untouched.
TEST_F(CompositionFiles, TheBackupTakesTheDocumentsModeAndOwnerAndSurvivesARefusedSave)
{
    // With this mask a newly created file could be readable by others, so a backup mode of 0600
    // must have been taken from the document.
    const mode_t mask = ::umask(022);
    struct Restore {
        mode_t mask;
        // Restores the process's mask on each way out, including an early return from a failed
        // ASSERT.
        ~Restore() { ::umask(mask); }
    } restore{mask};
    const QString file = writeComposition(QStringLiteral("private.kmd"), QStringLiteral("Первая"));
    const QString backup = file + QLatin1Char('~');
    const QByteArray name = QFile::encodeName(file);
    ASSERT_EQ(::chmod(name.constData(), 0600), 0);
    // Giving a file to another user needs root rights, so the owner is set and checked only when
    // the tests run as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(name.constData(), testsupport::kOtherUserId, testsupport::kOtherUserId), 0);
    }
    const QByteArray first = fileBytes(file);
    TLayeredComposition c;
    c.SetCaption(QStringLiteral("Вторая"));
    // This composition was never opened from the file, but saving over an existing name still
    // keeps the previous bytes as the backup.
    c.SaveAs(file);
    EXPECT_EQ(fileBytes(backup), first);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(backup).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also contains, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, testsupport::kOtherUserId);
    }

    const QByteArray second = fileBytes(file);
    // A lock held here plays the part of another program. SaveAs must then refuse with
    // EFCreateError.
    std::unique_ptr<TFileLock> theirs = TFileManager::LockFile(file);
    ASSERT_TRUE(theirs);
    c.SetCaption(QStringLiteral("Третья"));
    EXPECT_THROW(c.SaveAs(file), EFCreateError);
    ReleaseFileLock(theirs);
    EXPECT_EQ(fileBytes(file), second);
    // The backup still has the first version. If it were refreshed before the lock was noticed, it
    // would now hold the second.
    EXPECT_EQ(fileBytes(backup), first);
}

TEST_F(CompositionFiles, ChangeByAnotherProgramIsReloadedWhenAccepted)
{
    const QString file = writeComposition(QStringLiteral("outside.kmd"), QStringLiteral("Первая"));
    TFileClient* client = OpenCompositionFile(file);
    TObject* before = client->Document();
    // Gives up the client's lock so that the file can be rewritten from outside. The matching Lock
    // below is where the change is noticed.
    client->Unlock(true);

    // Another program rewrites the file (bytes copied over it; its time moves on).
    const QString other = writeComposition(QStringLiteral("other.kmd"), QStringLiteral("Вторая, длиннее"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(fileBytes(other));
        // The time is moved 5 seconds ahead, so the rewrite shows even on a file system with
        // coarse timestamps.
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(5), QFileDevice::FileModificationTime));
    }
    // One prepared answer for the one question expected. Accepting it replaces the document, so
    // pointers to the old one are stale after Lock.
    dialogs_.answers = {TFileAnswer::faYes};
    client->Lock();
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_NE(client->Document(), before);
    EXPECT_EQ(captionOf(client), QStringLiteral("Вторая, длиннее"));
    // Content that has just been reloaded matches the file, so it does not count as a change.
    EXPECT_FALSE(client->GetModified());
    EXPECT_EQ(CompositionOfClient(client)->FileName(), file);
    ReleaseFileClient(client, true);
}

TEST_F(CompositionFiles, UntitledCompositionLivesInItsStreamAndGetsAFileBySaveAs)
{
    // An empty name makes the client untitled, and it then keeps its saved content in memory.
    TFileClient* client = FileManager().NewFile(QString(), CompositionFileType(), LayeredCompositionCreator(), 0, {});
    ASSERT_TRUE(client->IsUntitled());
    CompositionOfClient(client)->SetCaption(QStringLiteral("В памяти"));
    // Saving an untitled document raises no need for a name: the content goes to its stream, from
    // which the reload takes it.
    client->Save();
    // Reading back from the stream gives a new document with the saved content.
    client->Reload(true);
    EXPECT_EQ(captionOf(client), QStringLiteral("В памяти"));
    EXPECT_FALSE(client->GetModified());

    const QString file = tmp_.file("named.kmd");
    // With false the client itself moves to the new name, so the same pointer comes back and one
    // release is enough.
    TFileClient* result = client->SaveAs(file, false);
    ASSERT_EQ(result, client);
    EXPECT_FALSE(client->IsUntitled());
    EXPECT_EQ(client->FileName(), file);
    EXPECT_EQ(CompositionOfClient(client)->FileName(), file);
    ReleaseFileClient(client, true);

    // Opened afresh after the release, so the caption must come from the named file and no longer
    // from the stream.
    client = OpenCompositionFile(file);
    EXPECT_EQ(captionOf(client), QStringLiteral("В памяти"));
    ReleaseFileClient(client, true);
}

TEST_F(CompositionFiles, NewFileIsWrittenWithTheTypeExtensionAndCanBeOpened)
{
    // The name has no extension, so the one of the file type is added and "fresh" becomes
    // "fresh.kmd". The file is on disk as soon as the call returns, without a separate save.
    TFileClient* client = FileManager().NewFile(tmp_.file("fresh"), CompositionFileType(), CompositionCreator(), 0, {});
    const QString file = tmp_.file("fresh.kmd");
    EXPECT_EQ(client->FileName(), file);
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(CompositionOfClient(client)->FileName(), file);
    // Opening the new file by its full name joins the existing client, so there are two users and
    // two releases follow.
    TFileClient* again = OpenCompositionFile(file, false);
    EXPECT_EQ(again, client);
    ReleaseFileClient(again, true);
    ReleaseFileClient(client, true);
}

TEST_F(CompositionFiles, SplitSaveAsGivesOneUserAnIndependentCopy)
{
    const QString file = writeComposition(QStringLiteral("split.kmd"), QStringLiteral("Общая"));
    TFileClient* a = OpenCompositionFile(file);
    // The second open returns the same client, so a and b are two users of one document, not two
    // documents.
    TFileClient* b = OpenCompositionFile(file);
    const QString copyName = tmp_.file("copy.kmd");
    // With true just one user leaves for the new file. The count of the original drops from 2 to 1
    // and the copy gets its own document, so edits no longer reach the other side.
    TFileClient* copy = b->SaveAs(copyName, true);
    ASSERT_NE(copy, a);
    EXPECT_EQ(a->UserCount(), 1);
    EXPECT_NE(CompositionOfClient(copy), CompositionOfClient(a));
    EXPECT_EQ(captionOf(copy), QStringLiteral("Общая"));
    EXPECT_EQ(CompositionOfClient(copy)->FileName(), copyName);
    EXPECT_EQ(CompositionOfClient(a)->FileName(), file);
    // Two opens, two releases: the share opened as b now belongs to the copy, so b must not be
    // released as well.
    ReleaseFileClient(copy, true);
    ReleaseFileClient(a, true);
}

TEST_F(CompositionFiles, LayerHoldsOneUserOfASharedClientUntilItGoes)
{
    const QString file = writeComposition(QStringLiteral("layerdoc.kmd"), QStringLiteral("Данные"));
    // This user stays for the whole test and keeps the client alive after the layer is gone, so
    // its count can still be read.
    TFileClient* own = OpenCompositionFile(file);
    {
        TLayeredComposition c;
        TRectLayer* layer = addRectLayer(*c.GetActivePage(), {0, 1, 1, 0}, 0);
        ILayerFileClient* lc = OpenLayerFileClient(file, CompositionFileType(), LayeredCompositionCreator(), false);
        // The layer takes over the layer client and its share. The test does not release it, and
        // the layer's destruction brings the count from 2 back to 1.
        layer->SetFileClient(lc);
        EXPECT_EQ(FileClientOfLayerClient(lc), own);
        EXPECT_EQ(own->UserCount(), 2);
        EXPECT_EQ(layer->GetFileClientOfType(CompositionFileType()), lc);
        // Asking for a type other than the one held gives null, so callers have to check the
        // result.
        EXPECT_EQ(layer->GetFileClientOfType(0), nullptr);
        TLayeredComposition other; // a composition without such layers adds nothing
        EXPECT_EQ(ListLayersUsingFileClient(*own), (std::vector<TCompositionLayer*>{layer}));
        EXPECT_EQ(layer->GetFileName(), file);
        EXPECT_EQ(layer->GetStorageText(), file);

        // Ending editing through the layer acts on the shared client, which stops being editable
        // and gives up its lock for its other user too.
        layer->SetEditing(false);
        EXPECT_FALSE(own->IsEditable());
        EXPECT_EQ(own->GetLock(), nullptr);
        // Editing needs a lock on the file, so turning it back on is tried only where the drive
        // supports locks.
        if (TFileManager::IsLockableDrive(file)) {
            layer->SetEditing(true);
            EXPECT_TRUE(own->IsEditable());
        }
        // Reloading through the layer replaces the shared document for every user.
        TObject* before = own->Document();
        layer->ReloadData();
        EXPECT_NE(own->Document(), before);
        EXPECT_EQ(captionOf(own), QStringLiteral("Данные"));
    }
    EXPECT_EQ(own->UserCount(), 1) << "the destroyed layer released its share";
    EXPECT_TRUE(ListLayersUsingFileClient(*own).empty());
    ReleaseFileClient(own, true);
}

TEST_F(CompositionFiles, TheFileTypeIsRegisteredOnceAfterTheStartUpTypes)
{
    const int type = CompositionFileType();
    // A second call returns the same index, so the type is registered once however often it is
    // asked for.
    EXPECT_EQ(CompositionFileType(), type);
    // Indexes 0 to 17 belong to the built-in types, so a smaller number here would mean that one
    // of them had moved.
    EXPECT_GE(type, 18) << "the built-in types keep their indexes";
    EXPECT_EQ(FileManager().GetExtension(type), QStringLiteral(".kmd"));
    // The filter is built from a list of types, so a single type is passed as an array of one.
    const int types[] = {type};
    EXPECT_EQ(FileManager().GetFilter(types), QStringLiteral("Документы карты (*.kmd)|*.kmd"));
}

TEST_F(CompositionFiles, DirectSaveStoresTheNewStampSoItIsNotTakenForAnOutsideChange)
{
    const QString file = writeComposition(QStringLiteral("direct.kmd"), QStringLiteral("Карта"));
    TFileClient* client = OpenCompositionFile(file);
    // The check for outside changes takes place when the lock is taken again, so the client has to
    // let go of it first.
    client->Unlock(true);
    TComposition* c = CompositionOfClient(client);
    c->SetCaption(QStringLiteral("Карта с гораздо более длинным заголовком"));
    c->Save(); // the composition writes itself, not through its client
    client->Lock();
    // Had the composition's own save looked like someone else's, Lock would have asked about
    // reloading, as it does after a real outside change. An empty message list shows that the
    // stored stamp matches the file.
    EXPECT_TRUE(dialogs_.messages.isEmpty()) << dialogs_.messages.join(u'|').toStdString();
    EXPECT_EQ(captionOf(client), QStringLiteral("Карта с гораздо более длинным заголовком"));
    ReleaseFileClient(client, true);
}
