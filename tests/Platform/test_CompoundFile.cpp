// Compound files: the tree round-trips through a file, other readers open what we write, names
// follow the format's rules, locks keep a second holder out, damaged files give result codes,
// and a process killed while committing leaves a readable file.
#include "CompoundFile.h"
#include "FileSave.h"
#include "OleAuto.h"
#include "TestSupport.h"

#include <QFile>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <csignal>
#include <functional>
#include <map>
#include <pthread.h>
#include <sys/inotify.h>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::TempDir;

// STGM_CREATE replaces a stream that already has the name, so the tests also use this to
// overwrite. The stream is let go on return, which matters because an open element is exclusive. A
// failed ASSERT leaves only this helper, not the calling test.
void writeStream(IStorage& storage, const QString& name, const QByteArray& bytes)
{
    ComPtr<IStream> s;
    ASSERT_EQ(storage.CreateStream(name, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, s), S_OK)
        << name.toStdString();
    uint32_t done = 0;
    ASSERT_EQ(s->Write(bytes.constData(), uint32_t(bytes.size()), &done), S_OK);
    ASSERT_EQ(done, uint32_t(bytes.size()));
}

// Any failure to open gives "<missing>", also a stream still held open elsewhere. The result is
// cut to the bytes really read, so a short read shows up as a shorter array in the comparison.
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

// A repeatable pattern that depends on the seed, so streams mixed up with each other or shifted
// sectors are noticed. With seed 1 it starts 1, 32, 63; it repeats after 256 bytes.
QByteArray bigBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

constexpr uint32_t kRW = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
// kCreate replaces an element or file of the same name; kRW alone opens one, or on creation
// refuses a name already taken.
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
    // Length decides before spelling: "Лес" has 3 characters, "Small" 5 and "Folder" 6.
    EXPECT_EQ(items[0].Name, QStringLiteral("Лес"));            // shorter names first
    EXPECT_EQ(readStream(*root, "small"), QByteArray("hello")); // case-insensitive
    EXPECT_EQ(readStream(*root, "Лес"), bigBytes(10000, 1));
    ComPtr<IStorage> sub;
    ASSERT_EQ(root->OpenStorage("FOLDER", STGM_SHARE_EXCLUSIVE | STGM_READ, sub), S_OK);
    EXPECT_EQ(readStream(*sub, "Inner"), bigBytes(3 << 20, 2));
    ComPtr<IStorage> empty;
    EXPECT_EQ(sub->OpenStorage("Empty", STGM_SHARE_EXCLUSIVE | STGM_READ, empty), S_OK);
    // A read-only file refuses changes.
    ComPtr<IStream> s;
    // The refusal comes at once from CreateStream, not first from a later commit.
    EXPECT_EQ(root->CreateStream("New", kCreate, s), STG_E_ACCESSDENIED);
}

TEST(CompoundFile, AnotherReaderOpensOurFiles)
{
    const QString python = QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    QProcess probe;
    // Tries only the import: an exit code other than 0 means the module cannot be used, and the
    // comparison is skipped instead of failing.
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
    auto md5 = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
    };
    // Each line carries size and digest, so the other reader must agree on the content and not
    // only on the names.
    EXPECT_TRUE(out.contains("Small 5 " + md5("hello"))) << out.toStdString();
    EXPECT_TRUE(out.contains("Лес 10000 " + md5(bigBytes(10000, 1)))) << out.toStdString();
    EXPECT_TRUE(out.contains(QString("Folder/Inner %1 ").arg(3 << 20) + md5(bigBytes(3 << 20, 2))))
        << out.toStdString();
    EXPECT_TRUE(out.contains("Folder/Empty dir")) << out.toStdString();
    // The last eight bytes of the class are printed in their stored order, with a dash after the
    // second: 0102-030405060708.
    EXPECT_TRUE(out.contains("clsid 12345678-9ABC-DEF0-0102-030405060708")) << out.toStdString();
}

// One element of a written tree: a storage (with its class) or a stream (with its bytes).
struct Element {
    QString path; // '/'-separated below the root
    bool storage = false;
    QByteArray bytes;
    TGUID clsid;
};

struct TreeCase {
    const char* what;
    // The order matters to the writing and reading loops: they look up the parent's path in a map
    // of storages already made, and at() throws for one that is not there yet.
    std::vector<Element> elements; // parents before children
};

std::vector<TreeCase> treeCases()
{
    std::vector<TreeCase> cases;
    cases.push_back({"empty root", {}});
    {
        TreeCase c{"2000 streams in one storage", {}};
        // Sizes run through 0 to 299 (i = 9 gives 333 % 300 = 33), all far below the 4096 cutoff,
        // so the whole case lives in the mini stream and one very large sibling tree. Some of the
        // streams are empty.
        for (int i = 0; i < 2000; ++i)
            c.elements.push_back({QStringLiteral("S%1").arg(i), false, bigBytes((i * 37) % 300, i), {}});
        cases.push_back(std::move(c));
    }
    {
        TreeCase c{"stream sizes around the cutoff and past 109 FAT sectors", {}};
        // The sizes sit on either side of a 64-byte mini sector and of the 4096 cutoff. The last
        // needs 8 MB / 512 = 16384 sectors; at 128 entries per table sector that is 128 table
        // sectors, more than the 109 the header can list.
        for (int size : {0, 1, 63, 64, 4095, 4096, 4097, 8 << 20})
            c.elements.push_back({QStringLiteral("Size%1").arg(size), false, bigBytes(size, size), {}});
        cases.push_back(std::move(c));
    }
    // Holds names of exactly 31 characters, nested classes beside storages without one, an empty
    // stream, and single letters whose order depends on how "ß" is upper-cased.
    cases.push_back({"nested storages with classes, long and Cyrillic names",
                     {{"Outer", true, {}, TGUID{0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}}},
                      {"Outer/Inner",
                       true,
                       {},
                       TGUID{0xAABBCCDD, 0xEEFF, 0x0011, {0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}}},
                      {"Outer/Inner/Plain", true, {}, {}},
                      {"Outer/Inner/Plain/Deep", false, bigBytes(5000, 9), {}},
                      {"Outer/ThirtyOneCharactersLongName", false, "x", {}},
                      {"Outer/Inner/ТридцатьОдинСимволВИмениПотока", false, bigBytes(70, 4), {}},
                      {"Каталог", true, {}, TGUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}},
                      {"Каталог/Лес", false, bigBytes(4096, 7), {}},
                      {"Каталог/лес2", false, {}, {}},
                      {"Каталог/Ёж", false, "ёж", {}},
                      {"a", false, "1", {}},
                      {"ß", false, "sharp s", {}},
                      {"T", false, "t", {}},
                      {"B", false, "2", {}},
                      {"c", false, "3", {}}}});
    return cases;
}

// What another reader lists: every element with its size and digest, every class, and whether
// each storage's children form a red-black tree in the format's order.
const char* kOlefileListing = R"(
import sys, olefile, hashlib
o = olefile.OleFileIO(sys.argv[1], raise_defects=olefile.DEFECT_INCORRECT)
for e in o.listdir(streams=True, storages=True):
    path = '/'.join(e)
    if o.get_type(e) == olefile.STGTY_STREAM:
        print(path, o.get_size(e), hashlib.md5(o.openstream(e).read()).hexdigest())
    else:
        print(path, 'dir', o.getclsid(e))
print('root', o.root.clsid)
def key(name):
    return (len(name), [ord(c.upper()) if len(c.upper()) == 1 else ord(c) for c in name])
def check(sid, lo, hi):
    # the black height of the subtree, after checking order and colours
    if sid == olefile.NOSTREAM:
        return 1
    d = o.direntries[sid]
    k = key(d.name)
    assert (lo is None or lo < k) and (hi is None or k < hi), d.name
    for s in (d.sid_left, d.sid_right):
        if d.color == 0 and s != olefile.NOSTREAM:
            assert o.direntries[s].color == 1, 'red under red: ' + d.name
    left = check(d.sid_left, lo, k)
    assert left == check(d.sid_right, k, hi), 'black heights differ under ' + d.name
    return left + d.color
for d in o.direntries:
    if d is not None and d.entry_type in (olefile.STGTY_ROOT, olefile.STGTY_STORAGE) and d.sid_child != olefile.NOSTREAM:
        assert o.direntries[d.sid_child].color == 1, 'red tree root under ' + d.name
        check(d.sid_child, None, None)
print('trees ok')
)";

// As another reader prints a class: the first three fields as numbers, the rest as bytes.
QString clsidText(const TGUID& g)
{
    // The numbers are padded to 8, 4 and 4 hex digits, since leading zeros would otherwise be
    // lost: a D1 of 1 becomes 00000001.
    QString text = QStringLiteral("%1-%2-%3-")
                       .arg(g.D1, 8, 16, QChar('0'))
                       .arg(g.D2, 4, 16, QChar('0'))
                       .arg(g.D3, 4, 16, QChar('0'));
    // The dash goes before the third byte, so {4, 5, 6, 7, 8, 9, 10, 11} gives 0405-060708090A0B.
    for (size_t i = 0; i < g.D4.size(); ++i)
        text += (i == 2 ? "-" : "") + QStringLiteral("%1").arg(unsigned(g.D4[i]), 2, 16, QChar('0'));
    return text.toUpper();
}

// Every tree is written, then read back by our reader and by another one, stream by stream.
TEST(CompoundFile, WrittenTreesReadBackHereAndElsewhere)
{
    const QString python = QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    QProcess probe;
    probe.start(python, {"-c", "import olefile"});
    probe.waitForFinished();
    // Without the other reader the test still runs every tree through our own and reports the skip
    // only at the end.
    const bool haveOlefile = probe.exitCode() == 0;
    const TGUID rootClass{0xCAFEF00D, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};
    auto md5 = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
    };
    for (const TreeCase& c : treeCases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const QString file = dir.file("t.cfb");
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
            ASSERT_EQ(root->SetClass(rootClass), S_OK);
            // Open storages by path, with the root under the empty path, so top-level elements
            // need no special case when their parent is looked up.
            std::map<QString, ComPtr<IStorage>> storages{{"", root}};
            for (const Element& e : c.elements) {
                // For "Outer/Inner/Plain" the last slash is at 11, giving parent "Outer/Inner" and
                // name "Plain". Without a slash the index is -1, the parent is the root, and
                // mid(0) is the whole path.
                const qsizetype slash = e.path.lastIndexOf('/');
                IStorage& parent = *storages.at(slash < 0 ? QString() : e.path.left(slash));
                const QString name = e.path.mid(slash + 1);
                if (e.storage) {
                    ComPtr<IStorage> s;
                    ASSERT_EQ(parent.CreateStorage(name, kCreate, s), S_OK) << e.path.toStdString();
                    if (!e.clsid.IsNull())
                        ASSERT_EQ(s->SetClass(e.clsid), S_OK);
                    storages[e.path] = s;
                } else {
                    writeStream(parent, name, e.bytes);
                }
            }
            // Lets go of every nested storage before the commit, so that the root alone is open
            // when the file is written.
            storages.clear();
            ASSERT_EQ(root->Commit(), S_OK);
        }

        // Our reader: every element, nothing more.
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, root), S_OK);
        TStatStg stat;
        ASSERT_EQ(root->Stat(stat), S_OK);
        EXPECT_EQ(stat.Clsid, rootClass);
        std::map<QString, ComPtr<IStorage>> storages{{"", root}};
        std::map<QString, size_t> childCount{{"", 0}};
        for (const Element& e : c.elements) {
            const qsizetype slash = e.path.lastIndexOf('/');
            const QString parentPath = slash < 0 ? QString() : e.path.left(slash);
            IStorage& parent = *storages.at(parentPath);
            ++childCount[parentPath];
            const QString name = e.path.mid(slash + 1);
            if (e.storage) {
                ComPtr<IStorage> s;
                ASSERT_EQ(parent.OpenStorage(name, STGM_SHARE_EXCLUSIVE | STGM_READ, s), S_OK) << e.path.toStdString();
                ASSERT_EQ(s->Stat(stat), S_OK);
                EXPECT_EQ(stat.Clsid, e.clsid) << e.path.toStdString();
                storages[e.path] = s;
                // Only the lookup counts: it enters the storage with 0 children, so an empty
                // storage is enumerated below too.
                childCount[e.path];
            } else {
                EXPECT_EQ(readStream(parent, name), e.bytes) << e.path.toStdString();
            }
        }
        // The loop above proves that each expected element is there; the counts prove that nothing
        // else is.
        for (const auto& [path, count] : childCount) {
            std::vector<TStatStg> items;
            ASSERT_EQ(storages.at(path)->EnumElements(items), S_OK);
            EXPECT_EQ(items.size(), count) << path.toStdString();
        }
        storages.clear();
        root.Reset();

        if (!haveOlefile)
            continue;
        QProcess p;
        p.start(python, {"-c", kOlefileListing, file});
        ASSERT_TRUE(p.waitForFinished(120000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        QStringList listed = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QStringList expected{"root " + clsidText(rootClass), "trees ok"};
        for (const Element& e : c.elements)
            expected << (e.storage ? e.path + " dir " + (e.clsid.IsNull() ? QString() : clsidText(e.clsid))
                                   : QStringLiteral("%1 %2 %3").arg(e.path).arg(e.bytes.size()).arg(md5(e.bytes)));
        // A storage without a class gives "path dir " with a trailing blank on one side or the
        // other, so both lists are trimmed before they are compared.
        for (QString& line : expected)
            line = line.trimmed();
        for (QString& line : listed)
            line = line.trimmed();
        // The other reader lists in directory order and the case in creation order; sorting leaves
        // only the content to compare.
        listed.sort();
        expected.sort();
        EXPECT_EQ(listed, expected);
    }
    if (!haveOlefile)
        GTEST_SKIP() << "python3-olefile is not installed: read back by our reader only";
}

// A stream too long for the format's 32-bit sizes is refused before anything is written.
TEST(CompoundFile, StreamTooLongForTheFormatIsNotSaved)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileInMemory(root), S_OK);
    writeStream(*root, "Kept", "k");
    ASSERT_EQ(root->Commit(), S_OK);
    const QByteArray before = StgMemoryBytes(root.Get());
    ComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream("Huge", kCreate, s), S_OK);
    // 5 GB is past the 4 GB that a 32-bit size can hold. The stream is only sized, not written, so
    // a file system with sparse files needs hardly any room for it.
    if (s->SetSize(uint64_t(5) << 30) != S_OK) // a sparse spill file
        GTEST_SKIP() << "no room for a sparse 5 GB temporary";
    EXPECT_EQ(root->Commit(), STG_E_CANTSAVE);
    // The refused commit must leave the bytes of the last good one in place. The root stays usable
    // as well: once the stream is cut to 4096 bytes the next commit succeeds.
    EXPECT_EQ(StgMemoryBytes(root.Get()), before);
    ASSERT_EQ(s->SetSize(4096), S_OK);
    EXPECT_EQ(root->Commit(), S_OK);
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
        // Only 3 of the 3 MB are written. The commit has to take the rest of the stream from the
        // old file, which the comparison of the whole content at the end checks.
        s->Seek(100, STREAM_SEEK_SET, nullptr);
        s->Write("XYZ", 3, nullptr);
        s.Reset();
        sub.Reset();
        // The element is found by "small" although it was created as "Small".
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
    // The limit counts characters, not bytes: 31 Cyrillic letters pass and 32 Latin ones do not.
    // The four separators "/", "\", ":" and "!" are refused inside a name.
    const Case cases[] = {
        {QString(31, u'ж'), S_OK},   {QString(32, u'x'), STG_E_INVALIDNAME},
        {"", STG_E_INVALIDNAME},     {"a/b", STG_E_INVALIDNAME},
        {"a\\b", STG_E_INVALIDNAME}, {"a:b", STG_E_INVALIDNAME},
        {"a!b", STG_E_INVALIDNAME},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root->CreateStream(c.name, kCreate, s), c.result) << c.name.toStdString();
        s.Reset();
    }
    ASSERT_EQ(root->CreateStream("Data", kCreate, s), S_OK);
    ComPtr<IStream> again;
    // s still holds the stream, so a second opening is refused even through the same root and
    // whatever the case of the name.
    EXPECT_EQ(root->OpenStream("DATA", kRW, again), STG_E_ACCESSDENIED) << "open elements are exclusive";
    // kRW carries no STGM_CREATE, so the taken name is an error here instead of being replaced.
    EXPECT_EQ(root->CreateStream("data", kRW, again), STG_E_FILEALREADYEXISTS);
    s.Reset();
    ComPtr<IStorage> st;
    EXPECT_EQ(root->OpenStorage("Data", kRW, st), STG_E_FILENOTFOUND) << "a stream is no storage";
    ASSERT_EQ(root->CreateStorage("Other", kCreate, st), S_OK);
    st.Reset();
    EXPECT_EQ(root->RenameElement("Data", "OTHER"), STG_E_FILEALREADYEXISTS);
    // The new name matches an existing element, but that element is the one being renamed, so it
    // is no clash.
    EXPECT_EQ(root->RenameElement("Data", "DATA"), S_OK) << "a change of case only is allowed";
    // Deleting an open element reverts it.
    ASSERT_EQ(root->OpenStream("data", kRW, s), S_OK);
    EXPECT_EQ(root->DestroyElement("data"), S_OK);
    // The handle outlives the element. Using it must give a result code and must not bring the
    // deleted stream back.
    EXPECT_EQ(s->Write("x", 1, nullptr), STG_E_REVERTED);
    s.Reset();

    // The directory order upper-cases unit by unit: "ß" stays itself (after "T"), though
    // its key, as lookups compare, is "SS".
    ComPtr<IStorage> order;
    ASSERT_EQ(StgCreateDocfileInMemory(order), S_OK);
    for (const char* name : {"ß", "t", "Ab", "a"})
        writeStream(*order, QString::fromUtf8(name), "x");
    std::vector<TStatStg> items;
    ASSERT_EQ(order->EnumElements(items), S_OK);
    QStringList names;
    for (const TStatStg& item : items)
        names << item.Name;
    // Among the single letters the upper-case codes decide: A is 0x41, T is 0x54 and ß stays 0xDF.
    // "Ab" comes last although it starts with A, because it is longer.
    EXPECT_EQ(names, (QStringList{"a", "t", "ß", "Ab"}));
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

// A TMPDIR naming a folder that is gone leaves the spill file to /tmp, not the write failing.
// Root could make the file anywhere, even in "/": the test runs as an ordinary user.
TEST(CompoundFile, SpillFallsBackWhenTmpdirIsMissing)
{
    TempDir dir;
    // The test may run itself a second time as another user. A non-empty scenario marks that
    // second run, which keeps the TMPDIR it was started with and goes straight to the checks.
    const bool child = !testsupport::ChildScenario().isEmpty();
    const QByteArray oldTmp = qgetenv("TMPDIR");
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    if (!child)
        qputenv("TMPDIR", QFile::encodeName(dir.file("gone")));
    // Runs on every way out, including the returns inside the ASSERT and SKIP macros, so later
    // tests do not inherit the bad TMPDIR. A variable that was not set is removed again, not left
    // set to an empty value.
    const auto restore = qScopeGuard([&] {
        if (child)
            return;
        if (hadTmp)
            qputenv("TMPDIR", oldTmp);
        else
            qunsetenv("TMPDIR");
    });
    // As root only the child's result counts: the parent reports it and returns without running
    // the checks itself.
    if (::geteuid() == 0 && !child) {
        const testsupport::ChildRun run = testsupport::RunTestAsOtherUser(
            QStringLiteral("CompoundFile.SpillFallsBackWhenTmpdirIsMissing"), QStringLiteral("spill"));
        if (!run.Started)
            GTEST_SKIP() << run.Output.toStdString();
        EXPECT_TRUE(run.Passed) << run.Output.toStdString();
        return;
    }
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileInMemory(root), S_OK);
    // 2 MB, the size at which the test above has its stream spilled to a temporary file, so this
    // write needs a place for one.
    const QByteArray big = bigBytes(2 << 20, 7);
    ComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream("A", kCreate, s), S_OK);
    uint32_t done = 0;
    ASSERT_EQ(s->Write(big.constData(), uint32_t(big.size()), &done), S_OK);
    s.Reset();
    ASSERT_EQ(root->Commit(), S_OK);
    ComPtr<IStorage> copy;
    ASSERT_EQ(StgOpenStorageOnBytes(StgMemoryBytes(root.Get()), STGM_READ, copy), S_OK);
    EXPECT_EQ(readStream(*copy, "A"), big);
}

TEST(CompoundFile, OpenFailuresSayWhy)
{
    TempDir dir;
    ComPtr<IStorage> root;
    EXPECT_EQ(StgOpenStorage(dir.file("none.cfb"), kRW, root), STG_E_FILENOTFOUND);
    QFile junk(dir.file("junk.cfb"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // Long enough to hold a header and several sectors, so the refusal is about the content and
    // not about a file that is too short.
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    EXPECT_EQ(StgOpenStorage(dir.file("junk.cfb"), kRW, root), STG_E_DOCFILECORRUPT);
    EXPECT_EQ(StgCreateDocfile(dir.file("no/such/folder.cfb"), kCreate, root), STG_E_PATHNOTFOUND);

    const QString file = dir.file("held.cfb");
    ComPtr<IStorage> holder;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, holder), S_OK);
    EXPECT_EQ(StgOpenStorage(file, kRW, root), STG_E_SHAREVIOLATION);
    // Creating over a held file must be refused before anything in it is touched, not only opening
    // it. The share rules apply within one process as well.
    EXPECT_EQ(StgCreateDocfile(file, kCreate, root), STG_E_SHAREVIOLATION);
    holder.Reset();
    // The holder never committed, yet the file opens: creating it already left a valid, empty
    // compound file.
    EXPECT_EQ(StgOpenStorage(file, kRW, root), S_OK);
}

TEST(CompoundFile, CommitKeepsModeAndWritesThroughSymlink)
{
    TempDir dir;
    const QString file = dir.file("a.cfb");
    buildSample(file);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0640), 0);
    // The link and the file are the two entries counted at the end. A save that replaced the name
    // it was given would turn the link into a plain file and leave the target unchanged.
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
    // The commit has to carry the permissions over to the new content; a freshly made file would
    // have whatever the umask gives.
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
    // Each round kills the child a little later, after 150, 220, 290 and 360 ms, to catch its
    // commits at different moments.
    for (int round = 0; round < 4; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves by _exit or by the kill, never by returning: that would run the rest of
        // the test program, and the temporary folder's clean-up, a second time.
        if (child == 0) {
            ComPtr<IStorage> root;
            if (StgOpenStorage(file, kRW, root) != S_OK)
                ::_exit(3);
            // Never ends by itself. Each turn writes 4 MB of different content, so the child is
            // rewriting the file nearly all the time until it is killed.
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
        // The child never touches "Small", so its content is known whichever commit was the last
        // to succeed.
        EXPECT_EQ(readStream(*root, "Small"), QByteArray("hello"));
    }
    // The temporaries the killed commits left behind go with the next commit.
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, kRW, root), S_OK);
        writeStream(*root, "After", "2");
        ASSERT_EQ(root->Commit(), S_OK);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
              QStringList{QStringLiteral("a.cfb")});
}

// The offset of the directory entry named name in a compound file's bytes.
qsizetype entryOffset(const QByteArray& file, const QString& name)
{
    // The search key is the UTF-16 name with its terminator, as an entry stores it. A hit counts
    // only at a multiple of the entry size of 128 and if the length at offset 64 matches, 4 bytes
    // for "A"; the same bytes inside a stream are passed over. Returns -1 if nothing fits.
    QByteArray utf16(reinterpret_cast<const char*>(name.utf16()), name.size() * 2);
    utf16.append(2, '\0');
    const int nameBytes = int(utf16.size());
    for (qsizetype at = file.indexOf(utf16); at >= 0; at = file.indexOf(utf16, at + 1))
        if (at % 128 == 0 && at + 128 <= file.size() && uint8_t(file[at + 64]) == nameBytes && file[at + 65] == 0)
            return at;
    return -1;
}

uint32_t le32At(const QByteArray& bytes, qsizetype at)
{
    // Goes from the highest byte down, whatever the byte order of the machine. The cast to uint8_t
    // keeps bytes from 0x80 up from being sign-extended into the bits above.
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | uint8_t(bytes[at + i]);
    return value;
}

void putLe32(QByteArray& bytes, qsizetype at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xFF);
}

// A directory the reader cannot trust is refused, never opened as an empty or partial file.
TEST(CompoundFile, DamagedDirectoryIsRefusedNotShownEmpty)
{
    TempDir dir;
    const QString good = dir.file("good.cfb");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(good, kCreate, root), S_OK);
        // Six names of different lengths have a known order, "A" first and "FFFFFF" last, and make
        // a tree of several levels with links to damage.
        for (const char* name : {"A", "BB", "CCC", "DDDD", "EEEEE", "FFFFFF"})
            writeStream(*root, name, name);
        ASSERT_EQ(root->Commit(), S_OK);
    }
    QFile in(good);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    in.close();
    const qsizetype first = entryOffset(bytes, "A");
    ASSERT_GT(first, 0);
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(good, STGM_SHARE_DENY_WRITE | STGM_READ, root), S_OK);
        std::vector<TStatStg> items;
        root->EnumElements(items);
        // Shows that the undamaged file opens with all six elements, so each refusal below comes
        // from the damage alone.
        EXPECT_EQ(items.size(), 6u);
    }
    struct Case {
        const char* what;
        std::function<void(QByteArray&)> damage;
    };
    // The offsets are fields of a 128-byte directory entry: 66 its type, 68 and 72 the left and
    // right sibling, 76 the first child.
    const Case cases[] = {
        {"unknown entry type", [&](QByteArray& b) { b[first + 66] = char(7); }},
        {"linked entry marked unused", [&](QByteArray& b) { b[first + 66] = char(0); }},
        {"sibling link past the directory", [&](QByteArray& b) { putLe32(b, first + 72, 0x00FFFFFFu); }},
        {"sibling link back to the root", [&](QByteArray& b) { putLe32(b, first + 72, 0); }},
        {"entry linked twice",
         [&](QByteArray& b) {
             // Takes the entry at the top of the root's tree and links it a second time below
             // "FFFFFF", using the left link if that is free (0xFFFFFFFF) and the right one
             // otherwise. The tree then leads back into itself, and a reader that does not track
             // visited entries would not end.
             const uint32_t rootChild = le32At(b, entryOffset(b, "Root Entry") + 76);
             const qsizetype other = entryOffset(b, "FFFFFF");
             putLe32(b, other + (le32At(b, other + 68) == 0xFFFFFFFFu ? 68 : 72), rootChild);
         }},
    };
    for (const Case& c : cases) {
        QByteArray damaged = bytes;
        c.damage(damaged);
        const QString file = dir.file("damaged.cfb");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        out.close();
        ComPtr<IStorage> root;
        EXPECT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, root), STG_E_DOCFILECORRUPT) << c.what;
        // The same bytes are tried from a file and from memory, since both ways of opening must
        // refuse them.
        EXPECT_EQ(StgOpenStorageOnBytes(damaged, STGM_READ, root), STG_E_DOCFILECORRUPT) << c.what;
    }
}

// Every file we write opens again, also one storage with tens of thousands of streams: the
// directory reader goes one level deeper per element there, so opening may not depend on the
// caller's stack (here a small one, where a few thousand elements would overflow it).
TEST(CompoundFile, ManyStreamsInOneStorageOpenWhateverTheCallersStack)
{
    constexpr int kStreams = 6000;
    ComPtr<IStorage> depot;
    ASSERT_EQ(StgCreateDocfileInMemory(depot), S_OK);
    for (int i = 0; i < kStreams; ++i) {
        ComPtr<IStream> s;
        ASSERT_EQ(depot->CreateStream(QStringLiteral("S%1").arg(i), kCreate, s), S_OK);
    }
    ASSERT_EQ(depot->Commit(), S_OK);
    struct Job {
        QByteArray bytes;
        HRESULT opened = E_FAIL;
        size_t elements = 0;
    } job{StgMemoryBytes(depot.Get())};
    // pthread_create takes a plain function pointer, so the lambda captures nothing and gets its
    // data through arg. Results go back in the Job and are checked after the join, in the test's
    // own thread.
    auto run = [](void* arg) -> void* {
        auto& j = *static_cast<Job*>(arg);
        ComPtr<IStorage> again;
        j.opened = StgOpenStorageOnBytes(j.bytes, STGM_READ, again);
        std::vector<TStatStg> items;
        if (again && Succeeded(again->EnumElements(items)))
            j.elements = items.size();
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The reason for using pthreads directly: std::thread offers no way to choose the stack size.
    // 512 KB is far less than a main thread usually has.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_attr_destroy(&attr);
    // The job lives on this stack and is filled by the thread, so it may be read only after the
    // join.
    pthread_join(thread, nullptr);
    EXPECT_EQ(job.opened, S_OK);
    EXPECT_EQ(job.elements, size_t(kStreams));
}

// After a commit the file is held again; when another opening got the new file first, the
// commit says so and later commits check the share modes instead of trusting a stale lock.
TEST(CompoundFile, CommitThatCannotHoldTheNewFileFails)
{
    TempDir dir;
    const QString file = dir.file("doc.cfb");
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
    // 16 MB make the commit write for long enough that the other thread can open the temporary
    // before it is renamed.
    writeStream(*root, "Big", bigBytes(16 << 20, 3));

    // Another opening of the temporary the commit writes, so that it holds the new file once
    // the temporary is renamed over the old one.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Must be in place before the commit starts. The event for the temporary would otherwise be
    // lost, and the thread would wait in read for good.
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_CREATE), 0);
    std::unique_ptr<TFileStream> other;
    std::thread grabber([&] {
        // Aligned because the bytes are read back as an inotify_event. Only the first event is
        // used: the first file to appear in the folder is taken to be the save's temporary.
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0)
            return;
        const auto* event = reinterpret_cast<const inotify_event*>(buffer);
        const QString temp = QDir(dir.path()).filePath(QString::fromLocal8Bit(event->name));
        int error = 0;
        other = TFileStream::TryOpen(temp, FileMode::fmOpenRead | FileMode::fmShareDenyWrite, error);
    });
    const HRESULT first = root->Commit();
    // other is set by the thread and must not be looked at before this join. It is null if the
    // rename came first and the temporary's name was already gone.
    grabber.join();
    ::close(watch);
    if (!other)
        GTEST_SKIP() << "the save's temporary could not be caught before its rename";
    // The temporary has become the file itself, and the other opening denies writing. The commit
    // therefore cannot take its read-write hold again and has to say so.
    EXPECT_EQ(first, STG_E_SHAREVIOLATION);
    writeStream(*root, "More", "m");
    // The root has no hold on the file now, so it must check the share modes again and be refused,
    // until the other opening ends and the last commit goes through.
    EXPECT_EQ(root->Commit(), STG_E_SHAREVIOLATION);
    other.reset();
    EXPECT_EQ(root->Commit(), S_OK);
}

// A commit that runs out of disk part-way through the new file says so, leaves the previous file
// as it was and no temporary beside it, and succeeds once the content fits again.
TEST(CompoundFile, CommitOnAFullDiskKeepsThePreviousFile)
{
    testsupport::SmallTmpfs disk(1024);
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString file = QDir(disk.path()).filePath("doc.cfb");
    // 300 KB fit on the small disk together with the copy a commit writes; the 2 MB added later do
    // not.
    const QByteArray small = bigBytes(300 << 10, 4);
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
    writeStream(*root, "Kept", small);
    writeStream(*root, "Tiny", "t");
    ASSERT_EQ(root->Commit(), S_OK);
    // Read into memory before the failing commit, so that the file can be compared byte for byte
    // and not merely opened.
    const QByteArray before = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(before.isEmpty());

    writeStream(*root, "Big", bigBytes(2 << 20, 5));
    EXPECT_EQ(root->Commit(), STG_E_MEDIUMFULL);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before) << "the previous file is untouched";
    f.close();
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"doc.cfb"}) << "no temporary left";

    // Still the same root: a failed commit must leave it usable, and without "Big" the content
    // fits again.
    ASSERT_EQ(root->DestroyElement("Big"), S_OK);
    writeStream(*root, "Tiny", "u");
    ASSERT_EQ(root->Commit(), S_OK);
    root.Reset();
    ComPtr<IStorage> reopened;
    ASSERT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, reopened), S_OK);
    EXPECT_EQ(readStream(*reopened, "Kept"), small);
    EXPECT_EQ(readStream(*reopened, "Tiny"), "u");
    EXPECT_EQ(readStream(*reopened, "Big"), "<missing>");
}

} // namespace

namespace {

// The streams of the sample of two-commit edits: mini, regular read from the file, and one that
// grows from mini to regular.
std::map<QString, QByteArray> editSample(int round)
{
    // Round 0 is the original file. "Edited" grows by 4096 bytes each round, which shifts the
    // layout of the file; "Grown" goes from 100 to 9000 to 18000 bytes and so crosses the 4096
    // cutoff; "Kept" is the same in every round.
    return {{"Mini", "mini " + QByteArray::number(round)},
            {"Kept", bigBytes(300000, 5)},
            {"Edited", bigBytes(200000 + 4096 * round, 10 + round)},
            {"Grown", bigBytes(round == 0 ? 100 : 9000 * round, 20)}};
}

void expectStreams(IStorage& root, const std::map<QString, QByteArray>& streams)
{
    for (const auto& [name, bytes] : streams)
        EXPECT_EQ(readStream(root, name), bytes) << name.toStdString();
}

void makeEditSample(const QString& file)
{
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
    for (const auto& [name, bytes] : editSample(0))
        writeStream(*root, name, bytes);
    ASSERT_EQ(root->Commit(), S_OK);
}

// Edits and commits the file twice in one session, reading every stream between the commits,
// then reopens it by every name.
void editCommitTwice(const QStringList& names)
{
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(names[0], kRW, root), S_OK);
        expectStreams(*root, editSample(0));
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            const auto streams = editSample(round);
            // "Kept" is left out on purpose: the session never writes it, so it has to be read
            // from wherever the commit moved it. A reader still using the old sector positions
            // would return wrong bytes in the check after the commit.
            for (const char* name : {"Mini", "Edited", "Grown"})
                writeStream(*root, name, streams.at(name));
            ASSERT_EQ(root->Commit(), S_OK);
            expectStreams(*root, streams);
        }
    }
    // With two names for one file, both must show round 2. A commit that replaced only the name it
    // was opened by would leave the other at round 0.
    for (const QString& name : names) {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(name, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK) << name.toStdString();
        expectStreams(*root, editSample(2));
    }
}

} // namespace

// A file rewritten in place (two names, or another user's file saved by a member of its
// group) keeps its one lock and reads the streams it has not loaded from where the new
// layout put them.
TEST(CompoundFile, CommitsInPlaceKeepTheLockAndReadTheNewLayout)
{
    {
        SCOPED_TRACE("one name");
        TempDir dir;
        makeEditSample(dir.file("a.cfb"));
        editCommitTwice({dir.file("a.cfb")});
    }
    {
        SCOPED_TRACE("two names");
        TempDir dir;
        makeEditSample(dir.file("a.cfb"));
        // A hard link, so both names are the same file and neither is the original. The edit goes
        // through the second name and is then read through both.
        ASSERT_EQ(
            ::link(QFile::encodeName(dir.file("a.cfb")).constData(), QFile::encodeName(dir.file("b.cfb")).constData()),
            0);
        editCommitTwice({dir.file("b.cfb"), dir.file("a.cfb")});
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs the superuser to make it";
    TempDir dir;
    // Opens the folder to everyone, so the other user can also create what a save needs beside the
    // file.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
    const QString file = dir.file("theirs.cfb");
    makeEditSample(file);
    // Owned by a third user; the other user belongs to its group.
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), testsupport::kOtherUserId - 1, testsupport::kOtherUserId),
              0);
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0660), 0);
    const testsupport::ChildRun run =
        testsupport::RunTestAsOtherUser(QStringLiteral("CompoundFileChild.EditsAGroupFile"), file);
    if (!run.Started)
        GTEST_SKIP() << run.Output.toStdString();
    EXPECT_TRUE(run.Passed) << run.Output.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // A file made anew by the child would belong to the child. The unchanged owner shows that the
    // content was written into the existing file.
    EXPECT_EQ(st.st_uid, testsupport::kOtherUserId - 1);
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorage(file, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK);
    expectStreams(*root, editSample(2));
}

// Runs only in a child process that the test above starts as another user.
TEST(CompoundFileChild, EditsAGroupFile)
{
    // The scenario text is the path of the file to edit. In an ordinary run it is empty and the
    // test is skipped.
    const QString file = testsupport::ChildScenario();
    if (file.isEmpty())
        GTEST_SKIP() << "runs in a child process as another user";
    editCommitTwice({file});
}

// A commit killed at any moment of rewriting a compound file with two names: both names open
// as exactly the previous or exactly the new file, and nothing of the killed commit stays.
TEST(CompoundFile, AFileWithTwoNamesKilledAtAnyMomentOfItsCommitOpensWhole)
{
    const std::map<QString, QByteArray> before = editSample(0);
    const std::map<QString, QByteArray> after = editSample(2);
    int kills = 0, seenBefore = 0, seenAfter = 0;
    // Each turn starts from a fresh file and has the child killed one point later than the turn
    // before. The loop ends with the first child that gets through its commit; the limit of 100
    // stops a run in which that never happens.
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        ASSERT_LT(point, 100) << "the commit never ran to its end";
        TempDir dir;
        const QString file = dir.file("a.cfb");
        const QString other = dir.file("b.cfb");
        makeEditSample(file);
        ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(other).constData()), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The setting is made in the child only, so the parent's own commit further down is not
        // killed. The child's exit codes tell its steps apart: 3 for opening, 4 for writing and 5
        // for the commit.
        if (child == 0) {
            ::setenv("KELVO_SAVE_KILL_AT", QByteArray::number(point).constData(), 1);
            ComPtr<IStorage> root;
            if (StgOpenStorage(file, kRW, root) != S_OK)
                ::_exit(3);
            for (const char* name : {"Mini", "Edited", "Grown"}) {
                ComPtr<IStream> s;
                const QByteArray& bytes = after.at(name);
                if (root->CreateStream(name, kCreate, s) != S_OK
                    || s->Write(bytes.constData(), uint32_t(bytes.size()), nullptr) != S_OK)
                    ::_exit(4);
            }
            ::_exit(root->Commit() == S_OK ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // A child that was not killed must have ended with 0. Any other end, such as a failed
        // open, would otherwise be taken for the finished commit and stop the loop early.
        if (!killed)
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        kills += killed;
        // Starts with the name the child did not use, so the first opening after the kill, the one
        // that may have to undo the half-done rewrite, comes through the other name.
        for (const QString& name : {other, file}) {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(name, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK) << name.toStdString();
            std::map<QString, QByteArray> got;
            for (const auto& [stream, bytes] : before)
                got[stream] = readStream(*root, stream);
            // The whole map is compared with each side, so a file with some streams from before
            // and others from after the commit matches neither.
            EXPECT_TRUE(got == before || got == after) << name.toStdString() << " is neither file";
            seenBefore += got == before;
            seenAfter += got == after;
        }
        {
            ComPtr<IStorage> root;
            ASSERT_EQ(StgOpenStorage(file, kRW, root), S_OK);
            // One more commit has to work on whatever the kill left, and afterwards only the two
            // names may be in the folder.
            writeStream(*root, "After", "1");
            ASSERT_EQ(root->Commit(), S_OK);
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
                  QStringList({"a.cfb", "b.cfb"}));
        if (!killed)
            break;
    }
    // Guards the test itself: if the kills stopped taking effect, the first child would finish,
    // the loop would end at once and nothing would have been tried. Both outcomes must also have
    // been seen.
    EXPECT_GE(kills, 8);
    EXPECT_GT(seenBefore, 0);
    EXPECT_GT(seenAfter, 0);
}

namespace {

// The bytes of a compound file built in memory.
QByteArray builtFile(const std::function<void(IStorage&)>& build)
{
    ComPtr<IStorage> root;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has one
    // to return.
    EXPECT_EQ(StgCreateDocfileInMemory(root), S_OK);
    build(*root);
    EXPECT_EQ(root->Commit(), S_OK);
    return StgMemoryBytes(root.Get());
}

// Where the allocation table holds the next sector of sector (in the table's first sector).
qsizetype fatEntry(const QByteArray& file, uint32_t sector)
{
    // Offset 76 of the header names the first sector of the table. Sectors are counted from after
    // the header, hence the + 1, and each entry takes 4 bytes: with the table in sector 0, the
    // entry of sector 10 is at 512 + 40 = 552. Holds only for sectors below 128, the entries of
    // one table sector.
    return qsizetype(le32At(file, 76) + 1) * 512 + qsizetype(sector) * 4;
}

// Offset 116 of a directory entry holds its first sector. For a stream below the cutoff this
// counts mini sectors, so it must not be passed to fatEntry.
uint32_t startOf(const QByteArray& file, const QString& name) { return le32At(file, entryOffset(file, name) + 116); }

} // namespace

// One crafted file per way a damaged file could open with wrong content: each is refused as
// damaged, where the file it was made from opens.
TEST(CompoundFile, CraftedDamageIsRefused)
{
    // "AA" takes 10 sectors and "BB" 12, both above the cutoff; "CC", "DD" and "Workbook" share
    // the mini stream. The damage below relies on these sizes and on each chain lying in
    // consecutive sectors.
    const QByteArray sample = builtFile([](IStorage& root) {
        writeStream(root, "AA", bigBytes(5000, 1));
        writeStream(root, "BB", bigBytes(6000, 2));
        writeStream(root, "CC", "small one");
        writeStream(root, "DD", "small two");
        writeStream(root, "Workbook", bigBytes(100, 3));
        ComPtr<IStorage> sub;
        ASSERT_EQ(root.CreateStorage("Sub", kCreate, sub), S_OK);
        writeStream(*sub, "Inner", "inner");
    });
    ASSERT_EQ(sample.size() % 512, 0);
    struct Case {
        const char* what;
        std::function<void(QByteArray&)> damage;
    };
    // Each case breaks one rule and leaves the rest as it was. For the name lengths the right
    // value is 18, 8 letters and the terminator at 2 bytes each; 17 is odd, 8 ends within the name
    // and 20 goes past the terminator.
    const Case cases[] = {
        {"a chain that visits a sector twice",
         [](QByteArray& b) {
             // The second sector of the stream points back to the first, so the chain never ends.
             const uint32_t start = startOf(b, "AA");
             putLe32(b, fatEntry(b, start + 1), start);
         }},
        {"two streams sharing sectors",
         [](QByteArray& b) { putLe32(b, entryOffset(b, "AA") + 116, startOf(b, "BB")); }},
        {"a chain that runs past the file",
         [](QByteArray& b) {
             // start + 10 is the eleventh of the 12 sectors, so its link is needed to reach the
             // end of the stream. A file of N blocks has a header and sectors 0 to N - 2, which
             // makes N - 1 the first sector past the end.
             const uint32_t start = startOf(b, "BB");
             putLe32(b, fatEntry(b, start + 10), uint32_t(b.size() / 512 - 1));
         }},
        {"mini sectors shared", [](QByteArray& b) { putLe32(b, entryOffset(b, "DD") + 116, startOf(b, "CC")); }},
        {"two elements of one name",
         [](QByteArray& b) {
             const qsizetype at = entryOffset(b, "DD");
             // Changes the low bytes of the two UTF-16 letters, turning "DD" into a second "CC" of
             // the same length.
             b[at] = 'C', b[at + 2] = 'C';
         }},
        {"a storage and a stream swapped",
         [](QByteArray& b) {
             b[entryOffset(b, "Sub") + 66] = char(STGTY_STREAM);
             b[entryOffset(b, "Workbook") + 66] = char(STGTY_STORAGE);
         }},
        {"a stream marked as a storage", [](QByteArray& b) { b[entryOffset(b, "BB") + 66] = char(STGTY_STORAGE); }},
        {"a storage marked as a stream", [](QByteArray& b) { b[entryOffset(b, "Sub") + 66] = char(STGTY_STREAM); }},
        {"an odd name length", [](QByteArray& b) { b[entryOffset(b, "Workbook") + 64] = char(17); }},
        {"a name length short of the terminator", [](QByteArray& b) { b[entryOffset(b, "Workbook") + 64] = char(8); }},
        {"a name length past the terminator", [](QByteArray& b) { b[entryOffset(b, "Workbook") + 64] = char(20); }},
        {"a mini-stream cutoff of 0", [](QByteArray& b) { putLe32(b, 56, 0); }},
        {"a mini-stream cutoff of 8192", [](QByteArray& b) { putLe32(b, 56, 8192); }},
    };
    {
        // The untouched sample opens and reads correctly, so a refusal below can only come from
        // the damage.
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorageOnBytes(sample, STGM_READ, root), S_OK);
        EXPECT_EQ(readStream(*root, "AA"), bigBytes(5000, 1));
        EXPECT_EQ(readStream(*root, "DD"), QByteArray("small two"));
    }
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray damaged = sample;
        c.damage(damaged);
        // Catches a case whose change happens to write the value already there, which would
        // otherwise test the intact file.
        ASSERT_NE(damaged, sample);
        ComPtr<IStorage> root;
        EXPECT_EQ(StgOpenStorageOnBytes(damaged, STGM_READ, root), STG_E_DOCFILECORRUPT);
        const QString file = dir.file("damaged.cfb");
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(damaged);
        out.close();
        EXPECT_EQ(StgOpenStorage(file, STGM_SHARE_DENY_WRITE | STGM_READ, root), STG_E_DOCFILECORRUPT);
    }
}

// Names are told apart unit by unit, as the format compares them: "ß" and "SS", "ﬀ" and "FF"
// are different elements, here and in the file.
TEST(CompoundFile, NamesEqualOnlyInFullUpperCaseAreDistinct)
{
    const QStringList names{QStringLiteral("ß"),  QStringLiteral("SS"),     QStringLiteral("ﬀ"),
                            QStringLiteral("FF"), QStringLiteral("Straße"), QStringLiteral("STRASSE")};
    const QByteArray file = builtFile([&](IStorage& root) {
        for (const QString& name : names)
            writeStream(root, name, name.toUtf8());
        ComPtr<IStream> s;
        // Creation compares without regard to case, so "ss" is "SS"; "ß", whose full upper case is
        // also "SS", takes no part in this.
        EXPECT_EQ(root.CreateStream("ss", kRW, s), STG_E_FILEALREADYEXISTS) << "the same name in another case";
    });
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnBytes(file, STGM_READ, root), S_OK);
    std::vector<TStatStg> items;
    ASSERT_EQ(root->EnumElements(items), S_OK);
    EXPECT_EQ(items.size(), size_t(names.size()));
    for (const QString& name : names)
        EXPECT_EQ(readStream(*root, name), name.toUtf8()) << name.toStdString();
    EXPECT_EQ(readStream(*root, "ss"), QByteArray("SS"));
}

// Storages nest as deep as a file may to open again, and no deeper.
TEST(CompoundFile, StoragesNestOnlyAsDeepAsAFileOpens)
{
    const QByteArray file = builtFile([](IStorage& root) {
        ComPtr<IStorage> at(&root);
        // 64 levels below the root are accepted and the 65th is refused while it is being created,
        // so no file can be written that the reader would then turn down.
        for (int depth = 1; depth <= 64; ++depth) {
            ComPtr<IStorage> sub;
            ASSERT_EQ(at->CreateStorage("S", kCreate, sub), S_OK) << depth;
            at = sub;
        }
        ComPtr<IStorage> tooDeep;
        EXPECT_EQ(at->CreateStorage("S", kCreate, tooDeep), STG_E_DOCFILETOOLARGE);
        writeStream(*at, "Deepest", "here");
    });
    ComPtr<IStorage> root;
    ASSERT_EQ(StgOpenStorageOnBytes(file, STGM_READ, root), S_OK);
    ComPtr<IStorage> at = root;
    for (int depth = 1; depth <= 64; ++depth) {
        ComPtr<IStorage> sub;
        ASSERT_EQ(at->OpenStorage("S", STGM_SHARE_EXCLUSIVE | STGM_READ, sub), S_OK) << depth;
        at = sub;
    }
    // The stream sits in the deepest storage allowed, so the limit is tested on reading as well as
    // on writing.
    EXPECT_EQ(readStream(*at, "Deepest"), QByteArray("here"));
}

// A link another user planted in a sticky shared folder is refused as access denied.
TEST(CompoundFile, APlantedLinkIsRefusedAsAccessDenied)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only the superuser can plant links owned by other users";
    TempDir dir;
    const QString shared = dir.file("shared");
    ASSERT_TRUE(QDir().mkdir(shared));
    // The sticky bit with write access for everyone is how /tmp is set up: users can add names
    // there but not remove each other's.
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString victim = dir.file("victim.cfb");
    buildSample(victim);
    const QString planted = shared + QStringLiteral("/report.cfb");
    ASSERT_EQ(::symlink(QFile::encodeName(victim).constData(), QFile::encodeName(planted).constData()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the target.
    ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), testsupport::kOtherUserId, testsupport::kOtherUserId),
              0);
    errno = EIO; // a stale reason must not be reported
    ComPtr<IStorage> root;
    EXPECT_EQ(StgCreateDocfile(planted, kCreate, root), STG_E_ACCESSDENIED);
    // Creating would have replaced the target's content had the link been followed, so the sample
    // still has to be in there.
    ASSERT_EQ(StgOpenStorage(victim, STGM_READ | STGM_SHARE_DENY_WRITE, root), S_OK);
    EXPECT_EQ(readStream(*root, "Small"), QByteArray("hello"));
}

// A save of the file that is still being written in place is told as busy, one that was killed
// and cannot be undone as such, naming the copy of the previous content; neither as a lack of
// rights.
TEST(CompoundFile, AnInterruptedSaveIsToldAsSuchNotAsALackOfRights)
{
    TempDir dir;
    const QString file = dir.file("doc.cfb");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
        writeStream(*root, "Data", "content");
        ASSERT_EQ(root->Commit(), S_OK);
    }
    // What a rewrite in progress leaves: a journal naming the file, and a mark on the file.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    // Device and inode number tell the file apart from others whatever name it has. Journal and
    // mark both carry this value, which ties them to each other and to the file.
    const QByteArray identity = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    const QString journal = dir.file(".doc.cfb.~old~0badc0de");
    ASSERT_TRUE(QFile::copy(file, journal));
    ASSERT_EQ(::setxattr(QFile::encodeName(journal).constData(), "user.kelvo.journal-of", identity.constData(),
                         size_t(identity.size()), 0),
              0);
    const QByteArray mark = identity + " 1:00 2:00 " + QFile::encodeName(journal);
    ASSERT_EQ(::setxattr(QFile::encodeName(file).constData(), "user.kelvo.rewriting", mark.constData(),
                         size_t(mark.size()), 0),
              0);
    ComPtr<IStorage> root;
    {
        // The lock on the journal stands for a save that is still running, so the open is told the
        // file is in use. Closing the descriptor also releases the lock.
        const int held = ::open(QFile::encodeName(journal).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        EXPECT_EQ(StgOpenStorage(file, kRW, root), STG_E_INUSE);
        ::close(held);
    }
    // With the journal gone while the mark stays on the file, the previous content can no longer
    // be put back, and the result changes from in use to incomplete.
    ASSERT_EQ(::unlink(QFile::encodeName(journal).constData()), 0);
    // Empties the error information first, so that what is read afterwards was set by this open.
    SetErrorInfo(std::nullopt);
    EXPECT_EQ(StgOpenStorage(file, kRW, root), STG_E_INCOMPLETE);
    const std::optional<TErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Description, StreamTexts::SFOpenErrorEx.arg(file, InterruptedSaveMessage(journal)));
    EXPECT_TRUE(info->Description.contains(journal));
}

// A commit the file save refuses for a reason no result code names says why: a compound file
// with two names where no rewrite mark can be kept (both names keep the previous content), and
// a new file over a pipe (which stays a pipe).
TEST(CompoundFile, ACommitRefusedByTheFileSaveSaysWhy)
{
    testsupport::Ramfs disk;
    if (!disk.Mounted())
        GTEST_SKIP() << disk.Reason().toStdString();
    const QString file = disk.file("doc.cfb");
    const QString other = disk.file("other.cfb");
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgCreateDocfile(file, kCreate, root), S_OK);
        writeStream(*root, "Data", "old");
        ASSERT_EQ(root->Commit(), S_OK);
    }
    // The second name makes the commit rewrite the file in place, which needs the mark that this
    // file system does not keep.
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(other).constData()), 0);
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray before = read.readAll();
    read.close();
    {
        ComPtr<IStorage> root;
        ASSERT_EQ(StgOpenStorage(file, kRW, root), S_OK);
        writeStream(*root, "Data", "new");
        EXPECT_EQ(root->Commit(), STG_E_CANTSAVE);
        const std::optional<TErrorInfo> info = GetErrorInfo();
        ASSERT_TRUE(info.has_value());
        EXPECT_TRUE(info->Description.contains(QStringLiteral("под другим именем"))) << info->Description.toStdString();
    }
    // The commit must have been refused before it changed a byte, as seen through either name.
    for (const QString& name : {file, other}) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before) << name.toStdString();
    }

    const QString pipe = disk.file("pipe.cfb");
    // A named pipe has no content that could be replaced. The create has to refuse it without
    // waiting for a reader at the other end and without putting a regular file in its place.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0666), 0);
    ComPtr<IStorage> root;
    EXPECT_EQ(StgCreateDocfile(pipe, kCreate, root), STG_E_CANTSAVE);
    const std::optional<TErrorInfo> info = GetErrorInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->Description.contains(StreamTexts::SNotRegularFile)) << info->Description.toStdString();
    QFileInfo kind(pipe);
    EXPECT_FALSE(kind.isFile());
}
