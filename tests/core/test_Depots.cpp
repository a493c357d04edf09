// Document depots: compound-file depots on disk and in memory, database depots, backups,
// opening faults that must not destroy a file, element kinds, the document streams and export.
#include "Depots.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "StrmUtls.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using testsupport::messageOf;
using testsupport::TempDir;

// Common ground for the depot tests: a temporary folder for their files and helpers that write or
// read a whole stream in one call, so that a test can compare contents before and after an
// operation.
class Depots : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The formats' start-up steps, unless the test program ran them already.
        if (PropertyStreamClasses().empty()) {
            // The three formats are registered together because the check asks just whether the
            // list is empty; a program that had registered a single format would get no others
            // here.
            InitializePrpStrmsOld();
            InitializePrpStrmsBin();
            InitializePrpStrmsXML();
        }
    }

    static QByteArray fileBytes(const QString& name)
    {
        // A file that cannot be opened yields a marker text, which keeps it apart from a file that
        // exists but is empty.
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    static void writeText(TDepotDir& dir, const QString& name, const QByteArray& bytes)
    {
        // The stream is local and closes on return, so it is released before the caller commits or
        // closes the depot. Writing to a name that already exists replaces its content, which the
        // full-disk test relies on.
        auto s = dir.CreateStream(name);
        s->WriteBuffer(bytes.constData(), bytes.size());
    }
    static QByteArray readText(TDepotDir& dir, const QString& name)
    {
        std::unique_ptr<TStream> s;
        // The two flags stand for raising on a missing stream and for creating it. With both off
        // the call returns false, which becomes a marker that cannot be confused with an empty
        // stream.
        if (!dir.OpenStream(name, s, false, false))
            return "<missing>";
        QByteArray b(qsizetype(s->Size()), '\0');
        s->ReadBuffer(b.data(), b.size());
        return b;
    }
    TempDir tmp_;
};

TEST_F(Depots, CreateNewWithBackupKeepsThePreviousFileOnce)
{
    const QString name = tmp_.file("sub/doc.ext");
    {
        auto depot = CreateDepot(name, true); // creates the missing folder too
        writeText(*depot->GetRoot(), "V", "1");
    }
    {
        auto depot = CreateDepot(name, true);
        writeText(*depot->GetRoot(), "V", "2");
    }
    {
        // Each block ends without Commit, so destroying the depot is what saves it. After three
        // rounds the file holds "3" and the backup "2"; version "1" is gone, since there is a
        // single backup name.
        auto depot = CreateDepot(name, true);
        writeText(*depot->GetRoot(), "V", "3");
    }
    auto check = [&](const QString& file, const QByteArray& expected) {
        TStorageDepot d;
        // Starts as true so that the check below proves Open sets it to false for an existing
        // file.
        bool created = true;
        d.Open(file, true, created, false);
        EXPECT_FALSE(created);
        EXPECT_EQ(readText(*d.GetRoot(), "V"), expected) << file.toStdString();
    };
    check(name, "3");
    check(name + "~", "2"); // replaced the older backup
}

// The previous version is copied aside, not renamed: another name of the file sees the new
// content, and the backup takes the document's private mode.
TEST_F(Depots, BackupKeepsHardLinksAndTheDocumentsMode)
{
    const QString name = tmp_.file("doc.dep");
    const QString other = tmp_.file("other-name.dep");
    {
        auto depot = CreateDepot(name, true);
        writeText(*depot->GetRoot(), "V", "1");
    }
    // The mode is narrowed after the first save, so finding 0600 on the backup shows that it was
    // taken from the document and not from the defaults for new files.
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0600), 0);
    ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
    {
        auto depot = CreateDepot(name, true);
        writeText(*depot->GetRoot(), "V", "2");
    }
    // Had the old file been renamed, the second name would still lead to version 1 while the
    // document held version 2. Equal bytes mean the content was rewritten in place.
    EXPECT_EQ(fileBytes(other), fileBytes(name));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(name + "~").constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const QString xml = tmp_.file("out.xml");
    const QString xmlLink = tmp_.file("out-link.xml");
    auto depot = CreateDepot(tmp_.file("export.dep"), true);
    writeText(*depot->GetRoot(), "V", "x");
    depot->ExportToXMLFile(xml, "Depot", false);
    ASSERT_EQ(::link(QFile::encodeName(xml).constData(), QFile::encodeName(xmlLink).constData()), 0);
    // Adds a stream so that the second export differs from the first; otherwise the backup and the
    // new file would be equal and the last check would prove nothing.
    writeText(*depot->GetRoot(), "W", "y");
    depot->ExportToXMLFile(xml, "Depot", true);
    EXPECT_EQ(fileBytes(xmlLink), fileBytes(xml));
    EXPECT_NE(fileBytes(xml + "~"), fileBytes(xml));
}

TEST_F(Depots, OpenMissingFileRaisesOrCreates)
{
    const QString name = tmp_.file("none.dep");
    TStorageDepot depot;
    bool created = false;
    EXPECT_EQ(messageOf([&] { depot.Open(name, false, created, false); }), "Файл " + name + " не найден");
    // A failed Open leaves the object closed, with no file name and ReadOnly true, and it can be
    // used again: the next call succeeds on the same object.
    EXPECT_TRUE(depot.FileName().isEmpty());
    EXPECT_TRUE(depot.ReadOnly());
    depot.Open(name, false, created, true);
    EXPECT_TRUE(created);
    EXPECT_EQ(depot.FileName(), name);
    EXPECT_FALSE(depot.ReadOnly());
}

TEST_F(Depots, OpenWithCreateLeavesALockedFileAloneButReplacesADamagedOne)
{
    const QString name = tmp_.file("doc.dep");
    TStorageDepot holder;
    holder.CreateNew(name, false);
    writeText(*holder.GetRoot(), "Data", "kept");
    // Commit writes the data but keeps the file open, so the holder still shuts others out during
    // the attempts that follow.
    holder.Commit();
    const QByteArray before = fileBytes(name);

    TStorageDepot other;
    bool created = false;
    try {
        other.Open(name, false, created, true);
        FAIL() << "a held file was opened";
    } catch (const EStorageError& e) {
        EXPECT_EQ(e.ErrorCode(), STG_E_SHAREVIOLATION);
        EXPECT_EQ(e.Message(), "Файл занят другим процессом");
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(fileBytes(name), before);
    // A backup would mean that the held file had been taken for a damaged one, which the create
    // flag allows to be replaced.
    EXPECT_FALSE(QFile::exists(name + "~"));
    // CreateNew with backup must not move the held file aside either.
    EXPECT_THROW(other.CreateNew(name, true), EStorageError);
    EXPECT_EQ(fileBytes(name), before);
    holder.Close();

    const QString junk = tmp_.file("junk.dep");
    QFile f(junk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a compound file");
    f.close();
    // Bytes that are no compound file count as damage, not as a conflict: Open makes a new depot
    // and puts the old content in the "~" file, although it was not asked for a backup.
    other.Open(junk, false, created, true);
    EXPECT_TRUE(created);
    EXPECT_EQ(fileBytes(junk + "~"), QByteArray("not a compound file"));
}

TEST_F(Depots, OpenWithCreateLeavesAnUnreadableFileAlone)
{
    const QString name = tmp_.file("secret.dep");
    {
        TStorageDepot d;
        d.CreateNew(name, false);
        writeText(*d.GetRoot(), "Data", "kept");
    }
    const QByteArray before = fileBytes(name);
    // The folder must let the unprivileged user through, so that the refusal comes from the file's
    // own mode, 0, set next.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp_.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0), 0);
    // Root reads everything: the attempt runs as an unprivileged user in a child process.
    auto attempt = [&]() -> int {
        // The answer is a number because it may have to travel as an exit code: 0 is the expected
        // refusal, 1 means the file was opened, 2 a different error or a set created flag. The
        // caller adds 3 for a failed change of user and 4 for a child that did not exit normally.
        TStorageDepot depot;
        bool created = false;
        try {
            depot.Open(name, false, created, true);
        } catch (const EStorageError& e) {
            return e.ErrorCode() == STG_E_ACCESSDENIED && !created ? 0 : 2;
        }
        return 1;
    };
    int result = 0;
    if (::geteuid() == 0) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group is changed first, because after setuid the process no longer has the right
            // to do it. The child leaves through _exit, so it runs neither the rest of the test
            // nor the parent's exit handlers.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            ::_exit(attempt());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    } else {
        result = attempt();
    }
    ::chmod(QFile::encodeName(name).constData(), 0644);
    EXPECT_EQ(result, 0);
    // The mode is back to 0644 by now; without that a test run by an ordinary user could not read
    // the file and would compare the marker text instead.
    EXPECT_EQ(fileBytes(name), before);
    EXPECT_FALSE(QFile::exists(name + "~"));
}

TEST_F(Depots, SaveAsKeepsAHeldTargetAndWritesTheNewFileWhole)
{
    const QString target = tmp_.file("target.dep");
    TStorageDepot holder;
    holder.CreateNew(target, false);
    holder.Commit();
    const QByteArray targetBefore = fileBytes(target);

    TStorageDepot depot;
    depot.CreateNew(tmp_.file("first.dep"), false);
    writeText(*depot.GetRoot(), "A", "a");
    // A refused SaveAs must change nothing: the target keeps its bytes and the depot stays
    // attached to its first file, so the same call can be repeated once the holder has closed.
    EXPECT_THROW(depot.SaveAs(target), EStorageError);
    EXPECT_EQ(fileBytes(target), targetBefore);
    EXPECT_EQ(depot.FileName(), tmp_.file("first.dep"));
    holder.Close();

    depot.SaveAs(target);
    EXPECT_EQ(depot.FileName(), target);
    // After SaveAs the depot works on the new file, so "B" lands there. The root is asked for
    // again and not kept from before the switch. Close then saves, and the target holds both "A"
    // and "B".
    writeText(*depot.GetRoot(), "B", "b");
    depot.Close();
    TStorageDepot check;
    bool created = false;
    check.Open(target, true, created, false);
    EXPECT_EQ(readText(*check.GetRoot(), "A"), QByteArray("a"));
    EXPECT_EQ(readText(*check.GetRoot(), "B"), QByteArray("b"));
}

TEST_F(Depots, FailedCommitIsReported)
{
    QDir(tmp_.path()).mkdir("gone");
    const QString name = tmp_.file("gone/doc.dep");
    TStorageDepot depot;
    depot.CreateNew(name, false);
    writeText(*depot.GetRoot(), "A", "a");
    // The folder disappears while the depot is open with unsaved changes, so both Commit and Close
    // have nowhere to write.
    ASSERT_TRUE(QDir(tmp_.file("gone")).removeRecursively());
    EXPECT_EQ(messageOf([&] { depot.Commit(); }), "Папка файла не существует");
    // Close reports the failed save and yet finishes closing, which the empty file name shows. A
    // caller that catches the error is not left with a half-open depot.
    EXPECT_THROW(depot.Close(), EStorageError);
    EXPECT_TRUE(depot.FileName().isEmpty()) << "closed all the same";
}

TEST_F(Depots, ItemKindsNamesAndClosedDepot)
{
    auto depot = CreateMemoryDepot();
    TDepotDir& root = *depot->GetRoot();
    {
        auto ps = TDepotDir::CreatePropertyStream(root, "Props");
        ps->WriteInteger("X", 5, 0);
    }
    writeText(root, "Raw", "plain bytes");
    root.CreateDir("Dir");
    std::map<QString, uint8_t> kinds;
    for (int i = 0; i < root.GetCount(); ++i) {
        QString name;
        // 9 is not among the kinds expected here, so a GetItem that left the variable alone would
        // be noticed.
        uint8_t kind = 9;
        root.GetItem(i, name, kind);
        kinds[name] = kind;
    }
    // The kinds are 1 for a directory, 2 for a plain stream and 3 for a property stream.
    // Collecting them in a map keeps the check independent of the order in which the items are
    // listed.
    EXPECT_EQ(kinds, (std::map<QString, uint8_t>{{"Props", 3}, {"Raw", 2}, {"Dir", 1}}));
    QString name = "x";
    uint8_t kind = 9;
    // Three items have indexes 0 to 2, so 3 is just past the end. GetItem does not raise there but
    // clears its outputs to an empty name and kind 0.
    root.GetItem(3, name, kind);
    EXPECT_TRUE(name.isEmpty());
    EXPECT_EQ(kind, 0);
    // A stream that becomes a property stream is detected anew.
    {
        auto ps = TDepotDir::CreatePropertyStream(root, "Raw");
        ps->WriteString("S", "v", "");
    }
    for (int i = 0; i < root.GetCount(); ++i) {
        root.GetItem(i, name, kind);
        if (name == "Raw") {
            EXPECT_EQ(kind, 3);
        }
    }

    EXPECT_TRUE(root.RenameItem("Raw", "Cooked"));
    // The name was taken away by the previous line. Rename and delete answer false for an absent
    // item and keep raising for an empty name, as checked below.
    EXPECT_FALSE(root.RenameItem("Raw", "Again"));
    EXPECT_TRUE(root.DeleteItem("Cooked"));
    EXPECT_FALSE(root.DeleteItem("Cooked"));
    std::unique_ptr<TStream> s;
    std::unique_ptr<TDepotDir> d;
    EXPECT_EQ(messageOf([&] { root.CreateStream(""); }), "Имя вложенного потока не задано");
    EXPECT_EQ(messageOf([&] { root.OpenStream("", s, false, false); }), "Имя вложенного потока не задано");
    EXPECT_EQ(messageOf([&] { root.CreateDir(""); }), "Имя вложенного хранилища не задано");
    // With both flags off, OpenDir treats an empty name as not found, while OpenStream raises for
    // it with the same flags.
    EXPECT_FALSE(root.OpenDir("", d, false, false));
    EXPECT_EQ(messageOf([&] { root.DeleteItem(""); }), "Имя вложенного потока или хранилища не задано");
    EXPECT_EQ(messageOf([&] { root.RenameItem("Dir", ""); }), "Новое имя вложенного потока или хранилища не задано");
    EXPECT_FALSE(root.OpenStream("Missing", s, false, false));
    EXPECT_EQ(messageOf([&] { root.OpenStream("Missing", s, true, false); }),
              "Каталога (потока) с указанным именем не существует");
    // The third combination of flags: false and false above returned false, true and false raised,
    // and false and true creates the stream and succeeds.
    EXPECT_TRUE(root.OpenStream("Missing", s, false, true));

    depot->WriteClassID(TGUID{1, 2, 3, {4}});
    EXPECT_EQ(depot->ReadClassID(), (TGUID{1, 2, 3, {4}}));
    // The stream created above still belongs to this depot, so it is released before the depot
    // closes.
    s.reset();
    depot->Close();
    EXPECT_EQ(messageOf([&] { depot->Commit(); }), "Документ не открыт");
    EXPECT_EQ(messageOf([&] { depot->ReadClassID(); }), "Документ не открыт");
}

TEST_F(Depots, CheckStorageResultTexts)
{
    struct Case {
        uint32_t code;
        const char* text;
    };
    // The codes are written unsigned and cast to HRESULT. One without its own text is printed as a
    // signed number: 0x80004005 is 2147500037, and less 4294967296 that makes -2147467259.
    const Case cases[] = {
        {0x8000000A, "Часть данных для асинхронного доступа пока недоступна"},
        {0x80030002, "Каталога (потока) с указанным именем не существует"},
        {0x80030005, "Недостаточно прав для создания (открытия) каталога"},
        {0x800300FC, "Неправильное имя каталога (файла)"},
        {0x80030102, "Storage был возвращен в исходное состояние командой возврата в режиме транзакции"},
        {0x80004005, "Неизвестная ошибка с кодом -2147467259"},
    };
    for (const Case& c : cases) {
        try {
            CheckStorageResult(HRESULT(c.code));
            ADD_FAILURE() << c.text;
        } catch (const EStorageError& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(c.text));
            EXPECT_EQ(uint32_t(e.ErrorCode()), c.code);
        }
    }
    // S_FALSE is not zero but still a success code, so a check that compared with S_OK alone would
    // raise wrongly.
    EXPECT_NO_THROW(CheckStorageResult(S_FALSE));
}

TEST_F(Depots, DepotNames)
{
    struct Case {
        QString name;
        bool database;
        QString databaseName;
    };
    // A leading colon marks a database depot, and the database name runs up to the next colon or
    // the end. "::x" is therefore a database depot with an empty name, while a file name comes
    // back whole.
    const Case cases[] = {
        {":Name:rest", true, "Name"},    {":Name", true, "Name"}, {"::x", true, ""},
        {"/a/b.dep", false, "/a/b.dep"}, {"", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsDatabaseDepotName(c.name), c.database) << c.name.toStdString();
        EXPECT_EQ(GetDepotDatabaseName(c.name), c.databaseName) << c.name.toStdString();
    }
    // Names in one database normalize alike: letter case and the part after the second colon do
    // not count, so x and y give the same result.
    EXPECT_EQ(NormalizeDepotName(":base:x"), NormalizeDepotName(":BASE:y"));
    EXPECT_EQ(NormalizeDepotName("/a/./b/../c.dep"), "/a/c.dep");
    // File names are case-sensitive here: two spellings are two files.
    EXPECT_NE(NormalizeDepotName("/a/Doc.dep"), NormalizeDepotName("/a/DOC.dep"));
    EXPECT_EQ(NormalizeDepotName(""), "");
}

TEST_F(Depots, ExportOfOneEmptyDirectory)
{
    auto depot = CreateMemoryDepot();
    depot->GetRoot()->CreateDir("Empty");
    auto ps = CreateMemoryPropertyStream();
    depot->ExportToPropertyStream(*ps);
    EXPECT_EQ(ps->ReadInteger("Depot-DirItemCount", -1), 1);
    ASSERT_TRUE(ps->OpenDirectory("Depot-DirItem-0"));
    EXPECT_EQ(ps->ReadString("Depot-DirItemName", ""), "Empty");
    EXPECT_EQ(ps->ReadInteger("Depot-DirItemType", -1), 1);
    // The two items are the name and the type. An empty directory writes no item count of its own,
    // so a reader must take its absence as zero.
    EXPECT_EQ(ps->ItemCount(), 2);
}

TEST_F(Depots, ExportToXMLFileCarriesStreamsAndPropertyStreams)
{
    auto depot = CreateMemoryDepot();
    TDepotDir& root = *depot->GetRoot();
    writeText(root, "Raw", "bytes");
    {
        auto ps = TDepotDir::CreatePropertyStream(root, "Props");
        // The new directory becomes the current one, so "N" is written inside "Inner" and has to
        // be looked up there after the export.
        ps->CreateDirectory("Inner");
        ps->WriteInteger("N", 7, 0);
    }
    const QString file = tmp_.file("out.xml");
    depot->ExportToXMLFile(file, "Depot", false);
    auto ps = OpenPropertyStreamFile(file, FileMode::fmOpenRead | FileMode::fmShareDenyWrite, "Depot");
    EXPECT_EQ(ps->ReadInteger("Depot-DirItemCount", 0), 2);
    bool sawRaw = false, sawProps = false;
    // The items are told apart by name, since their order is not part of the check; the two flags
    // make sure that both turned up.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ps->OpenDirectory("Depot-DirItem-" + QString::number(i)));
        const QString name = ps->ReadString("Depot-DirItemName", "");
        if (name == "Raw") {
            sawRaw = true;
            EXPECT_EQ(ps->ReadInteger("Depot-DirItemType", 0), 2);
            EXPECT_EQ(ps->GetItemSize("Depot-BinaryStream"), 5);
        } else {
            sawProps = true;
            EXPECT_EQ(ps->ReadInteger("Depot-DirItemType", 0), 3);
            // A property stream is exported as a tree and not as raw bytes: its directory sits
            // right beside the item's name and type.
            ASSERT_TRUE(ps->OpenDirectory("Inner"));
            EXPECT_EQ(ps->ReadInteger("N", 0), 7);
            ps->CloseDirectory();
        }
        // Leaves the item's directory, so that the next round opens its own one from the top level
        // again.
        ps->CloseDirectory();
    }
    EXPECT_TRUE(sawRaw && sawProps);
}

TEST_F(Depots, DocumentInfoAndPreview)
{
    auto depot = CreateMemoryDepot();
    TDepotDir& root = *depot->GetRoot();
    WriteDocumentInfo(root, "App", "", 0, 0.0, 0, 0, 0, 0, "", "Автор", "", "");
    std::unique_ptr<TPropertyStream> ps;
    ASSERT_TRUE(TDepotDir::OpenPropertyStream(root, "DocumentInfo", ps, true));
    EXPECT_EQ(ps->ReadString("Application", "?"), "App");
    // The type was passed as an empty string and is left out altogether, while the zero version
    // numbers below are written: reading them with the default -1 gives 0.
    EXPECT_FALSE(ps->ItemExists("DocumentType"));
    EXPECT_EQ(ps->ReadString("Author", "?"), "Автор");
    // Date 0.0 is day zero of OLE dates, 30 December 1899, and the text shows it even though no
    // real date was given.
    EXPECT_EQ(ps->ReadString("AppVersion", "?"), "0.0.0.0 (30.12.1899)");
    for (const char* item : {"AppVersionHigh", "AppVersionMiddle", "AppVersionLow", "AppVersionBuild", "AppBuildType"})
        EXPECT_EQ(ps->ReadInteger(item, -1), 0) << item;
    EXPECT_TRUE(ps->ItemExists("AppVersionDate"));
    ps.reset();

    TDepotDir::WriteDocumentPreview(root, QImage());
    std::unique_ptr<TStream> s;
    // A null image writes no stream at all, so a reader learns from its absence that there is no
    // preview.
    EXPECT_FALSE(root.OpenStream("DocumentPreview", s, false, false));
    QImage picture(3, 2, QImage::Format_RGB32);
    picture.fill(Qt::red);
    TDepotDir::WriteDocumentPreview(root, picture);
    ASSERT_TRUE(root.OpenStream("DocumentPreview", s, false, false));
    QByteArray png(qsizetype(s->Size()), '\0');
    s->ReadBuffer(png.data(), png.size());
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    EXPECT_EQ(QImage::fromData(png).size(), QSize(3, 2));
}

TEST_F(Depots, DatabaseDepotRoundTrip)
{
    const QString name = ":" + tmp_.file("depots.db") + ":Project";
    {
        auto depot = CreateDepot(name, true);
        TDepotDir& root = *depot->GetRoot();
        writeText(root, "Raw", "bytes");
        auto dir = root.CreateDir("Sub");
        {
            auto ps = TDepotDir::CreatePropertyStream(*dir, "Props");
            ps->WriteInteger("N", 3, 0);
        }
        // Of the three items made in the root one is deleted and one renamed, all before the first
        // Close, so two are expected on reopening: "Data" and "Sub".
        writeText(root, "Gone", "x");
        EXPECT_TRUE(root.DeleteItem("Gone"));
        EXPECT_TRUE(root.RenameItem("Raw", "Data"));
        depot->Close();
    }
    TDBDepot depot;
    bool created = true;
    depot.Open(name, true, created, false);
    EXPECT_FALSE(created);
    TDepotDir& root = *depot.GetRoot();
    ASSERT_EQ(root.GetCount(), 2);
    QString n;
    uint8_t kind = 0;
    root.GetItem(0, n, kind);
    EXPECT_EQ(n, "Data");
    EXPECT_EQ(kind, 2);
    // Names in a database depot are found regardless of case: "data" opens the item listed as
    // "Data".
    EXPECT_EQ(readText(root, "data"), QByteArray("bytes"));
    std::unique_ptr<TDepotDir> sub;
    ASSERT_TRUE(root.OpenDir("Sub", sub, true, false));
    sub->GetItem(0, n, kind);
    EXPECT_EQ(kind, 3);
    std::unique_ptr<TStream> s;
    // The database depot reports its failures as EOleError, both for a write to a read-only depot
    // and for a missing stream that was asked for with the raise flag.
    EXPECT_THROW(root.CreateStream("New"), EOleError) << "read-only";
    EXPECT_THROW(root.OpenStream("Missing", s, true, false), EOleError);
    depot.Close();

    TDBDepot other;
    // The database file exists, but it has no depot named "Other". Without the create flag that is
    // an error; with it an empty depot is added beside "Project".
    EXPECT_THROW(other.Open(":" + tmp_.file("depots.db") + ":Other", false, created, false), EOleError);
    other.Open(":" + tmp_.file("depots.db") + ":Other", false, created, true);
    EXPECT_TRUE(created);
    EXPECT_EQ(other.GetRoot()->GetCount(), 0) << "depots of one database are separate";
}

TEST_F(Depots, DatabaseDepotOpensOnlyRegularFiles)
{
    // A pipe would hold the program in its first read; a folder is no database either.
    const QString fifo = tmp_.file("pipe.db");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ASSERT_TRUE(QDir(tmp_.path()).mkdir("folder.db"));
    for (const QString& database : {fifo, tmp_.file("folder.db")})
        for (const bool create : {false, true}) {
            SCOPED_TRACE(database.toStdString());
            TDBDepot depot;
            bool created = false;
            EXPECT_THROW(depot.Open(":" + database + ":Project", true, created, create), EOleError);
            EXPECT_FALSE(created);
        }
}

// A commit on a full disk: the first failed write ends the commit, whichever write it was, and
// the file keeps the version committed before, whole; once there is room a commit succeeds.
TEST_F(Depots, DatabaseDepotCommitOnAFullDiskKeepsThePreviousVersion)
{
    // The short old values fit easily, while the rewrite asks for eight streams of 1 MiB, 8 MiB
    // together, which is more than this disk is meant to hold.
    testsupport::SmallTmpfs disk(3 * 1024);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString name = ":" + disk.path() + "/depots.db:Project";
    constexpr int kStreams = 8;
    const auto streamName = [](int i) { return QStringLiteral("S%1").arg(i); };
    {
        auto depot = CreateDepot(name, false);
        for (int i = 0; i < kStreams; ++i)
            writeText(*depot->GetRoot(), streamName(i), "old " + QByteArray::number(i));
        depot->Close();
    }
    TDBDepot depot;
    bool created = false;
    depot.Open(name, false, created, false);
    // Each stream is larger than SQLite's page cache, so the changes spill into the file
    // before the commit and one of the stream writes meets the full disk.
    for (int i = 0; i < kStreams; ++i) {
        // Which of the eight writes fails depends on when the cache spills, so an error here is
        // tolerated and the loop goes on; the verdict comes from Commit.
        try {
            writeText(*depot.GetRoot(), streamName(i), QByteArray(1024 * 1024, char('a' + i)));
        } catch (const EOleError&) {
            // told again by Commit
        }
    }
    // Commit has to raise even if the failure came earlier, in one of the stream writes, and its
    // message carries SQLite's own reason.
    const QString message = messageOf([&] { depot.Commit(); });
    EXPECT_TRUE(message.contains("disk is full")) << message.toStdString();
    // Read through the same open depot: the failed commit has taken back the changes, so the old
    // values are visible without reopening.
    for (int i = 0; i < kStreams; ++i)
        EXPECT_EQ(readText(*depot.GetRoot(), streamName(i)), "old " + QByteArray::number(i)) << i;

    // The large data is gone again, so this small write finds room. Close commits it, and the
    // reopened depot must show "new" in S0 and the old text in S1 to S7.
    writeText(*depot.GetRoot(), streamName(0), "new");
    EXPECT_NO_THROW(depot.Close());
    TDBDepot check;
    check.Open(name, true, created, false);
    EXPECT_EQ(readText(*check.GetRoot(), streamName(0)), QByteArray("new"));
    for (int i = 1; i < kStreams; ++i)
        EXPECT_EQ(readText(*check.GetRoot(), streamName(i)), "old " + QByteArray::number(i)) << i;
}

// A user who may not write the depot's folder, or anyone on a read-only medium, still reads it.
TEST_F(Depots, DatabaseDepotOpensReadOnlyWithoutAWritableFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: to read as another user and to mount a read-only medium";
    // The result becomes a child's exit code: 0 for the right content, 1 for an exception, 2 for a
    // missing stream, 3 for other content. The exception text goes to stderr, because a test
    // failure recorded in the child would not reach the parent.
    auto readBack = [](const QString& depotName) -> int {
        try {
            TDBDepot depot;
            bool created = false;
            depot.Open(depotName, true, created, false);
            std::unique_ptr<TStream> s;
            if (!depot.GetRoot()->OpenStream("Data", s, false, false))
                return 2;
            QByteArray b(qsizetype(s->Size()), '\0');
            s->ReadBuffer(b.data(), b.size());
            return b == "kept" ? 0 : 3;
        } catch (const Exception& e) {
            std::fprintf(stderr, "%s\n", qPrintable(e.Message()));
            return 1;
        }
    };
    // The child gives up its rights for good, so the parent stays root for the later mount. User 0
    // skips the switch but is read in a child as well. Code 4 is a failed switch, 5 an abnormal
    // end.
    auto runAs = [&](uid_t user, const QString& depotName) -> int {
        const pid_t child = ::fork();
        if (child == 0) {
            if (user != 0 && (::setgid(user) != 0 || ::setuid(user) != 0))
                ::_exit(4);
            ::_exit(readBack(depotName));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    };
    auto makeDepot = [](const QString& depotName) {
        auto depot = CreateDepot(depotName, false);
        auto s = depot->GetRoot()->CreateStream("Data");
        s->WriteBuffer("kept", 4);
        // The stream is released before Close, so that the depot is complete and no longer in use
        // when a child opens it.
        s.reset();
        depot->Close();
    };

    // Another user, folder and file readable but not writable by them.
    ASSERT_EQ(::chmod(QFile::encodeName(tmp_.path()).constData(), 0755), 0);
    const QString shared = ":" + tmp_.file("depots.db") + ":Project";
    makeDepot(shared);
    EXPECT_EQ(runAs(65534, shared), 0) << "another user";

    // A read-only medium: root may not write it either.
    testsupport::SmallTmpfs medium(1024);
    if (!medium.Mounted())
        GTEST_SKIP() << medium.Reason().toStdString();
    const QString onMedium = ":" + medium.path() + "/depots.db:Project";
    // The depot has to be made while the medium is still writable; the remount below then takes
    // write access away even from root.
    makeDepot(onMedium);
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(medium.path()).constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
              0)
        << std::strerror(errno);
    EXPECT_EQ(runAs(0, onMedium), 0) << "read-only medium";
}

TEST_F(Depots, MemoryDepotBytesAreACompoundFile)
{
    auto depot = CreateMemoryDepot();
    writeText(*depot->GetRoot(), "A", "a");
    // Commit comes first so that the bytes taken next include stream "A". They are then opened
    // through the storage functions directly, without a depot class.
    depot->Commit();
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgOpenStorageOnBytes(depot->MemoryBytes(), STGM_READ, storage), S_OK);
    ComPtr<IStream> stream;
    EXPECT_EQ(storage->OpenStream("A", STGM_SHARE_EXCLUSIVE, stream), S_OK);
}

} // namespace

// A depot with two names whose rewrite was killed and whose copy of the previous content is
// gone may be torn: opening it with create-if-missing says so and replaces neither name with an
// empty depot.
TEST_F(Depots, OpenWithCreateLeavesAnInterruptedSaveAlone)
{
    const QString name = tmp_.file("doc.dep");
    const QString other = tmp_.file("other.dep");
    {
        TStorageDepot d;
        d.CreateNew(name, false);
        writeText(*d.GetRoot(), "Data", "kept");
    }
    // Gives the same file a second name. The mark below is set through one name and the depot is
    // opened through the other.
    ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
    // This is the path where the copy of the previous content would be. The test does not create
    // it, which makes it the lost copy that the error message has to name.
    const QString journal = tmp_.file(".doc.dep.~old~0badc0de");
    const QByteArray mark = "1:2 3:00 4:00 " + QFile::encodeName(journal);
    // An extended attribute belongs to the file and not to a name, so the mark set through
    // "doc.dep" is also found when the file is opened as "other.dep".
    ASSERT_EQ(::setxattr(QFile::encodeName(name).constData(), "user.kelvo.rewriting", mark.constData(),
                         size_t(mark.size()), 0),
              0);
    const QByteArray before = fileBytes(name);
    TStorageDepot depot;
    bool created = false;
    try {
        // The create flag is on, which for a merely damaged file would lead to an empty depot and
        // a "~" copy. The mark must win over that and end in STG_E_INCOMPLETE.
        depot.Open(other, false, created, true);
        FAIL() << "a file that may be torn was opened";
    } catch (const EStorageError& e) {
        EXPECT_EQ(e.ErrorCode(), STG_E_INCOMPLETE);
        EXPECT_TRUE(e.Message().contains(journal)) << e.Message().toStdString();
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(fileBytes(name), before);
    EXPECT_EQ(fileBytes(other), before);
    EXPECT_FALSE(QFile::exists(other + "~"));
}
