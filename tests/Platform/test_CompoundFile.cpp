// Compound files: the tree round-trips through a file, other readers open what we write, names
// follow the format's rules, locks keep a second holder out, damaged files give result codes,
// and a process killed while committing leaves a readable file.
#include "CompoundFile.h"
#include "TestSupport.h"

#include <QFile>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

void writeStream(IStorage& storage, const QString& name, const QByteArray& bytes)
{
    ComPtr<IStream> s;
    ASSERT_EQ(storage.CreateStream(name, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, s), S_OK) << name.toStdString();
    uint32_t done = 0;
    ASSERT_EQ(s->Write(bytes.constData(), uint32_t(bytes.size()), &done), S_OK);
    ASSERT_EQ(done, uint32_t(bytes.size()));
}

QByteArray readStream(IStorage& storage, const QString& name)
{
    ComPtr<IStream> s;
    if (storage.OpenStream(name, STGM_SHARE_EXCLUSIVE | STGM_READ, s) != S_OK)
        return "<missing>";
    uint64_t size = 0;
    s->Stat(&size);
    QByteArray bytes(qsizetype(size), '\0');
    uint32_t done = 0;
    s->Read(bytes.data(), uint32_t(size), &done);
    return bytes.left(done);
}

QByteArray bigBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

constexpr uint32_t kRW = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr uint32_t kCreate = STGM_CREATE | kRW;

// A file with a class, a nested storage and streams of every size class (mini, regular, lazy).
void buildSample(const QString& file)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
    ASSERT_EQ(root->SetClass(TGUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}), S_OK);
    writeStream(*root, "Small", "hello");
    writeStream(*root, "Лес", bigBytes(10000, 1));
    ComPtr<IStorage> sub;
    ASSERT_EQ(root->CreateStorage("Folder", kCreate, sub), S_OK);
    writeStream(*sub, "Inner", bigBytes(3 << 20, 2));
    ComPtr<IStorage> empty;
    ASSERT_EQ(sub->CreateStorage("Empty", kCreate, empty), S_OK);
    empty.Reset();
    sub.Reset();
    ASSERT_EQ(root->Commit(), S_OK);
}

TEST(CompoundFile, TreeRoundTripsWithClassNestingAndAllStreamSizes)
{
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    ASSERT_TRUE(StgIsStorageFile(file));

    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, root), S_OK);
    TStatStg stat;
    root->Stat(stat);
    EXPECT_EQ(stat.Clsid, (TGUID{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}}));
    std::vector<TStatStg> items;
    ASSERT_EQ(root->EnumElements(items), S_OK);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].Name, QStringLiteral("Лес")); // shorter names first
    EXPECT_EQ(readStream(*root, "small"), QByteArray("hello")); // case-insensitive
    EXPECT_EQ(readStream(*root, "Лес"), bigBytes(10000, 1));
    ComPtr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage("FOLDER", STGM_SHARE_EXCLUSIVE | STGM_READ, sub), S_OK);
    EXPECT_EQ(readStream(*sub, "Inner"), bigBytes(3 << 20, 2));
    ComPtr<IStorage> empty;
    EXPECT_EQ(sub->OpenStorage("Empty", STGM_SHARE_EXCLUSIVE | STGM_READ, empty), S_OK);
    // A read-only file refuses changes.
    ComPtr<IStream> s;
    EXPECT_EQ(root->CreateStream("New", kCreate, s), STG_E_ACCESSDENIED);
}

TEST(CompoundFile, AnotherReaderOpensOurFiles)
{
    const QString python = QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    QProcess probe;
    probe.start(python, {"-c", "import olefile"});
    probe.waitForFinished();
    if (probe.exitCode() != 0)
        GTEST_SKIP() << "python3-olefile is not installed";
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    QProcess p;
    p.start(python, {"-c", R"(
import sys, olefile, hashlib
o = olefile.OleFileIO(sys.argv[1])
for e in sorted(o.listdir(streams=True, storages=True)):
    path = '/'.join(e)
    if o.get_type(e) == olefile.STGTY_STREAM:
        print(path, o.get_size(e), hashlib.md5(o.openstream(e).read()).hexdigest())
    else:
        print(path, 'dir')
print('clsid', o.root.clsid)
)",
                     file});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    auto md5 = [](const QByteArray& b) { return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex()); };
    EXPECT_TRUE(out.contains("Small 5 " + md5("hello"))) << out.toStdString();
    EXPECT_TRUE(out.contains("Лес 10000 " + md5(bigBytes(10000, 1)))) << out.toStdString();
    EXPECT_TRUE(out.contains(QString("Folder/Inner %1 ").arg(3 << 20) + md5(bigBytes(3 << 20, 2)))) << out.toStdString();
    EXPECT_TRUE(out.contains("Folder/Empty dir")) << out.toStdString();
    EXPECT_TRUE(out.contains("clsid 12345678-9ABC-DEF0-0102-030405060708")) << out.toStdString();
}

TEST(CompoundFile, UpdateRenameDeleteAndCommitInPlace)
{
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, kRW, root), S_OK);
        ComPtr<IStorage> sub;
        ASSERT_EQ(root->OpenStorage("Folder", kRW, sub), S_OK);
        // Overwrite the middle of the lazily read big stream.
        ComPtr<IStream> s;
        ASSERT_EQ(sub->OpenStream("Inner", kRW, s), S_OK);
        s->Seek(100, STREAM_SEEK_SET, nullptr);
        s->Write("XYZ", 3, nullptr);
        s.Reset();
        sub.Reset();
        EXPECT_EQ(root->RenameElement("small", "Renamed"), S_OK);
        EXPECT_EQ(root->DestroyElement("Лес"), S_OK);
        EXPECT_EQ(root->DestroyElement("Лес"), STG_E_FILENOTFOUND);
        ASSERT_EQ(root->Commit(), S_OK);
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, root), S_OK);
    EXPECT_EQ(readStream(*root, "Renamed"), QByteArray("hello"));
    EXPECT_EQ(readStream(*root, "Small"), QByteArray("<missing>"));
    EXPECT_EQ(readStream(*root, "Лес"), QByteArray("<missing>"));
    ComPtr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage("Folder", STGM_SHARE_EXCLUSIVE | STGM_READ, sub), S_OK);
    QByteArray expected = bigBytes(3 << 20, 2);
    expected.replace(100, 3, "XYZ");
    EXPECT_EQ(readStream(*sub, "Inner"), expected);
}

TEST(CompoundFile, NamesAndElementRules)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileInMemory(root), S_OK);
    ComPtr<IStream> s;
    struct Case {
        QString name;
        HRESULT result;
    };
    const Case cases[] = {
        {QString(31, u'ж'), S_OK},
        {QString(32, u'x'), STG_E_INVALIDNAME},
        {"", STG_E_INVALIDNAME},
        {"a/b", STG_E_INVALIDNAME},
        {"a\\b", STG_E_INVALIDNAME},
        {"a:b", STG_E_INVALIDNAME},
        {"a!b", STG_E_INVALIDNAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root->CreateStream(c.name, kCreate, s), c.result) << c.name.toStdString();
        s.Reset();
    }
    ASSERT_EQ(root->CreateStream("Data", kCreate, s), S_OK);
    ComPtr<IStream> again;
    EXPECT_EQ(root->OpenStream("DATA", kRW, again), STG_E_ACCESSDENIED) << "open elements are exclusive";
    EXPECT_EQ(root->CreateStream("data", kRW, again), STG_E_FILEALREADYEXISTS);
    s.Reset();
    ComPtr<IStorage> st;
    EXPECT_EQ(root->OpenStorage("Data", kRW, st), STG_E_FILENOTFOUND) << "a stream is no storage";
    ASSERT_EQ(root->CreateStorage("Other", kCreate, st), S_OK);
    st.Reset();
    EXPECT_EQ(root->RenameElement("Data", "OTHER"), STG_E_FILEALREADYEXISTS);
    EXPECT_EQ(root->RenameElement("Data", "DATA"), S_OK) << "a change of case only is allowed";
    // Deleting an open element reverts it.
    ASSERT_EQ(root->OpenStream("data", kRW, s), S_OK);
    EXPECT_EQ(root->DestroyElement("data"), S_OK);
    EXPECT_EQ(s->Write("x", 1, nullptr), STG_E_REVERTED);
}

TEST(CompoundFile, MemoryFilesCommitToBytesThatReopen)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileInMemory(root), S_OK);
    writeStream(*root, "A", bigBytes(2 << 20, 5)); // spilled to a temporary file
    ASSERT_EQ(root->Commit(), S_OK);
    const QByteArray bytes = StgMemoryBytes(root.Get());
    ComPtr<IStorage> copy;
    ASSERT_EQ(StgOpenStorageOnBytes(bytes, STGM_READ, copy), S_OK);
    EXPECT_EQ(readStream(*copy, "A"), bigBytes(2 << 20, 5));
}

TEST(CompoundFile, OpenFailuresSayWhy)
{
    TempDir dir;
    ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorage(dir.file("none.cfb"), kRW, root), STG_E_FILENOTFOUND);
    QFile junk(dir.file("junk.cfb"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    EXPECT_EQ(StgOpenStorage(dir.file("junk.cfb"), kRW, root), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(StgCreateDocfile(dir.file("no/such/folder.cfb"), kCreate, root), STG_E_PATHNOTFOUND);

    const QString file = dir.file("held.cfb");
    ComPtr<IStorage> holder;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, holder), S_OK);
    EXPECT_EQ(StgOpenStorage(file, kRW, root), STG_E_SHAREVIOLATION);
    EXPECT_EQ(StgCreateDocfile(file, kCreate, root), STG_E_SHAREVIOLATION);
    holder.Reset();
    EXPECT_EQ(StgOpenStorage(file, kRW, root), S_OK);
}

TEST(CompoundFile, CommitKeepsModeAndWritesThroughSymlink)
{
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    ASSERT_TRUE(QFile::link(file, dir.file("link.cfb")));
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(dir.file("link.cfb"), kRW, root), S_OK);
        writeStream(*root, "Added", "1");
        ASSERT_EQ(root->Commit(), S_OK);
    }
    EXPECT_TRUE(QFileInfo(dir.file("link.cfb")).isSymLink());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(file, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK);
    EXPECT_EQ(readStream(*root, "Added"), QByteArray("1"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 2)
        << "no stray temporary file";
}

TEST(CompoundFile, KilledWhileCommittingLeavesAReadableFile)
{
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    for (int round = 0; round < 4; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ComPtr<IStorage> root;
            if (StgOpenStorage(file, kRW, root) != S_OK)
                ::_exit(3);
            for (int i = 0;; ++i) {
                ComPtr<IStream> s;
                root->CreateStream("Big", kCreate, s);
                const QByteArray b = bigBytes(4 << 20, i);
                s->Write(b.constData(), uint32_t(b.size()), nullptr);
                s.Reset();
                root->Commit();
            }
        }
        ::usleep(150000 + round * 70000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK) << "round " << round;
        EXPECT_EQ(readStream(*root, "Small"), QByteArray("hello"));
    }
    // The temporaries the killed commits left behind go with the next commit.
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, kRW, root), S_OK);
        writeStream(*root, "After", "2");
        ASSERT_EQ(root->Commit(), S_OK);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden), QStringList{QStringLiteral("a.cfb")});
}

} // namespace
