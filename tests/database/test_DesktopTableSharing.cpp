// Two programs on one dBASE or Paradox table: posts of both at once are all in the file, as an
// independent reader (a few lines of Python over the bytes) finds them, and another program's
// fcntl lock makes a post wait and then refuse with a message.
#include "DesktopTables.h"
#include "TestSupport.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
extern "C" {
#include <paradox.h>
}
#include <shapefil.h>

namespace {

QString python() { return QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// A dBASE III table of NAME C(12), AGE N(4), NOTES memo with one row ("first", 30, "memo first").
QString sharedDbf(const QString& file)
{
    DBFHandle h = DBFCreateEx(QFile::encodeName(file).constData(), "LDID/201");
    DBFAddField(h, "NAME", FTString, 12, 0);
    DBFAddField(h, "AGE", FTInteger, 4, 0);
    DBFAddNativeFieldType(h, "NOTES", 'M', 10, 0);
    DBFWriteStringAttribute(h, 0, 0, "first");
    DBFWriteIntegerAttribute(h, 0, 1, 30);
    DBFWriteAttributeDirectly(h, 0, 2, const_cast<char*>("         1"));
    DBFClose(h);
    QFile version(file);
    version.open(QIODevice::ReadWrite);
    version.write("\x83", 1);
    version.close();
    QFile dbt(QString(file).replace(QStringLiteral(".dbf"), QStringLiteral(".dbt")));
    dbt.open(QIODevice::WriteOnly);
    QByteArray head(512, '\0');
    head[0] = 2; // next free block
    QByteArray first("memo first\x1A\x1A");
    first.append(QByteArray(512 - first.size(), '\0'));
    dbt.write(head + first);
    return file;
}

// A Paradox table of Name A12, Size long with one row ("first", 30).
QString sharedParadox(const QString& file)
{
    pxdoc_t* px = PX_new();
    auto* fields = static_cast<pxfield_t*>(px->malloc(px, 2 * sizeof(pxfield_t), "fields"));
    const char* names[] = {"Name", "Size"};
    const char types[] = {pxfAlpha, pxfLong};
    const int lens[] = {12, 4};
    for (int i = 0; i < 2; ++i) {
        fields[i].px_fname = static_cast<char*>(px->malloc(px, std::strlen(names[i]) + 1, "name"));
        std::strcpy(fields[i].px_fname, names[i]);
        fields[i].px_ftype = types[i];
        fields[i].px_flen = lens[i];
        fields[i].px_fdc = 0;
    }
    PX_create_file(px, fields, 2, QFile::encodeName(file).constData(), pxfFileTypNonIndexDB);
    px->px_head->px_doscodepage = 1251;
    char record[16] = {};
    PX_put_data_alpha(px, record, 12, const_cast<char*>("first"));
    PX_put_data_long(px, record + 12, 4, 30);
    PX_put_record(px, record);
    PX_close(px);
    PX_delete(px);
    return file;
}

bool isParadoxFile(const QString& file) { return file.endsWith(QLatin1String(".db")); }

// The rows another reader finds in the file, as "name|number|memo" ("name|number" for Paradox).
QStringList readWithPython(const QString& file)
{
    static const char* const dbase = R"(
import sys, struct, os
f = open(sys.argv[1], 'rb').read()
count, hlen, rlen = struct.unpack('<IHH', f[4:12])
assert hlen + count * rlen <= len(f), 'the header counts more records than the file holds'
fields = []
pos = 32
while f[pos] != 0x0D:
    fields.append((chr(f[pos + 11]), f[pos + 16]))
    pos += 32
memo = open(sys.argv[1][:-4] + '.dbt', 'rb').read()
for r in range(count):
    rec = f[hlen + r * rlen:hlen + (r + 1) * rlen]
    if rec[0:1] == b'*':
        continue
    o, vals = 1, []
    for t, ln in fields:
        v = rec[o:o + ln].decode('latin-1').strip()
        o += ln
        if t == 'M' and v:
            d = memo[int(v) * 512:]
            v = d[:d.index(b'\x1a')].decode('latin-1')
        vals.append(v)
    print('|'.join(vals))
)";
    static const char* const paradox = R"(
import sys, struct
f = open(sys.argv[1], 'rb').read()
rsize, hsize = struct.unpack('<HH', f[0:4])
bsize = f[5] * 1024
count = struct.unpack('<I', f[6:10])[0]
block = struct.unpack('<H', f[0x0E:0x10])[0]
out, seen = [], set()
while block and len(out) < count:
    assert block not in seen, 'the block chain loops'
    seen.add(block)
    at = hsize + (block - 1) * bsize
    nxt, prv, last = struct.unpack('<HHh', f[at:at + 6])
    for i in range(last // rsize + 1 if last >= 0 else 0):
        rec = f[at + 6 + i * rsize:at + 6 + (i + 1) * rsize]
        size = struct.unpack('>I', rec[12:16])[0] ^ 0x80000000
        out.append('%s|%d' % (rec[0:12].split(b'\0')[0].decode('latin-1'), size - (1 << 32) if size >> 31 else size))
    block = nxt
assert len(out) >= count, 'the blocks hold fewer records than the header counts'
print('\n'.join(out[:count]))
)";
    QProcess p;
    p.start(python(), {"-c", isParadoxFile(file) ? paradox : dbase, file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {QStringLiteral("<reader failed: ") + QString::fromUtf8(p.readAllStandardError()) + u'>'};
    return QString::fromLatin1(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// Appends rows "<prefix><i>" (with a memo "memo <name>" where the table has memos) and, when
// editFirst, sets the first row's number every fifth row; answers the rows whose post was
// reported done, and the number the first row was last reported to hold.
struct TPosted {
    QStringList Names;
    int FirstNumber = 30;
};

TPosted postRows(const QString& file, const QString& prefix, int count, bool editFirst)
{
    const bool paradox = isParadoxFile(file);
    const QString nameField = paradox ? QStringLiteral("Name") : QStringLiteral("NAME");
    const QString numberField = paradox ? QStringLiteral("Size") : QStringLiteral("AGE");
    TDesktopTable t;
    t.FileName = file;
    t.UpdateFieldDefs();
    t.CreateFields();
    t.Open();
    TPosted posted;
    for (int i = 0; i < count; ++i) {
        const QString name = prefix + QString::number(i);
        try {
            t.Append();
            t.FieldByName(nameField)->SetAsString(name);
            t.FieldByName(numberField)->SetAsInteger(i);
            if (!paradox)
                t.FieldByName(QStringLiteral("NOTES"))->SetAsString(QStringLiteral("memo ") + name);
            t.Post();
            posted.Names << name;
        } catch (const EDatabaseError&) {
            t.Cancel();
        }
        if (editFirst && i % 5 == 0) {
            try {
                t.First();
                t.Edit();
                t.FieldByName(numberField)->SetAsInteger(100 + i);
                t.Post();
                posted.FirstNumber = 100 + i;
            } catch (const EDatabaseError&) {
                t.Cancel();
            }
        }
    }
    return posted;
}

// The child's scenario: the table, the prefix of its rows, the file it lists its posts in and the
// file whose presence starts both programs.
TEST(DesktopTableSharingChild, PostsBesideAnotherProgram)
{
    const QStringList scenario = testsupport::ChildScenario().split(u'\n');
    if (scenario.size() != 4)
        GTEST_SKIP() << "runs in a child process that a test of two programs starts";
    QFile ready(scenario[3]);
    ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
    ready.close();
    const TPosted posted = postRows(scenario[0], scenario[1], 60, false);
    QFile out(scenario[2]);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(posted.Names.join(u'\n').toUtf8());
}

class DesktopTableSharing : public ::testing::TestWithParam<bool> {
protected:
    testsupport::TempDir dir;
    QString table() const
    {
        return GetParam() ? sharedParadox(dir.file(QStringLiteral("shared.db")))
                          : sharedDbf(dir.file(QStringLiteral("shared.dbf")));
    }
};

// Both programs append while this one also edits the first row: every post reported done is in
// the file once, each memo belongs to its own row, and the first row holds the last edit.
TEST_P(DesktopTableSharing, TwoProgramsPostingAtOnceLoseNothing)
{
    const QString file = table();
    const QString listed = dir.file(QStringLiteral("child.txt"));
    const QString ready = dir.file(QStringLiteral("ready"));
    std::unique_ptr<QProcess> child =
        testsupport::StartTestInChild(QStringLiteral("DesktopTableSharingChild.PostsBesideAnotherProgram"),
                                      QStringList{file, QStringLiteral("B"), listed, ready}.join(u'\n'));
    const QDeadlineTimer started(120000);
    while (!QFile::exists(ready) && !started.hasExpired() && child->state() != QProcess::NotRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(QFile::exists(ready)) << child->readAll().toStdString();
    const TPosted mine = postRows(file, QStringLiteral("A"), 60, true);
    ASSERT_TRUE(child->waitForFinished(300000));
    const QString childOutput = QString::fromLocal8Bit(child->readAll());
    ASSERT_EQ(child->exitCode(), 0) << childOutput.toStdString();
    ASSERT_TRUE(childOutput.contains(QStringLiteral("[  PASSED  ] 1 test"))) << childOutput.toStdString();
    QFile theirsFile(listed);
    ASSERT_TRUE(theirsFile.open(QIODevice::ReadOnly));
    const QStringList theirs = QString::fromUtf8(theirsFile.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // Posts wait for each other rather than fail: most of them go through.
    EXPECT_GT(mine.Names.size() + theirs.size(), 60);

    const QStringList rows = readWithPython(file);
    ASSERT_FALSE(rows.isEmpty());
    ASSERT_FALSE(rows.front().startsWith(u'<')) << rows.front().toStdString();
    QStringList expected = mine.Names + theirs;
    expected.sort();
    QStringList found;
    for (const QString& row : rows.mid(1)) {
        const QStringList parts = row.split(u'|');
        ASSERT_GE(parts.size(), 2) << row.toStdString();
        found << parts[0];
        if (parts.size() > 2)
            EXPECT_EQ(parts[2].toStdString(), "memo " + parts[0].toStdString()) << "a memo of another row";
    }
    found.sort();
    EXPECT_EQ(found.join(u' ').toStdString(), expected.join(u' ').toStdString());
    EXPECT_EQ(rows.front().toStdString(), (GetParam() ? QStringLiteral("first|%1").arg(mine.FirstNumber)
                                                      : QStringLiteral("first|%1|memo first").arg(mine.FirstNumber))
                                              .toStdString());
}

// Another program's fcntl lock on the whole file: a post waits for it, is refused with a
// message that names the table, leaves the file as it was, and goes through once it is gone.
TEST_P(DesktopTableSharing, PostBehindAnotherProgramsLockIsRefusedThenGoesThrough)
{
    const bool paradox = GetParam();
    const QString file = table();
    const QByteArray before = [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    QProcess holder;
    // Another program holds the whole file with fcntl until its input closes.
    const auto hold = [&] {
        holder.start(python(), {"-c",
                                "import sys, fcntl\n"
                                "f = open(sys.argv[1], 'r+b')\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                "print('held', flush=True)\n"
                                "sys.stdin.read()\n",
                                file});
        return holder.waitForReadyRead(60000) && holder.readAllStandardOutput().trimmed() == "held";
    };
    ASSERT_TRUE(hold());
    TDesktopTable t;
    t.FileName = file;
    QString refused;
    if (!paradox) { // reading waits for a writer's lock as well (one table kind: the wait is long)
        try {
            t.UpdateFieldDefs();
        } catch (const EDatabaseError& e) {
            refused = e.Message();
        }
        EXPECT_TRUE(refused.contains(QStringLiteral("занята другой программой"))) << refused.toStdString();
    }
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(60000));

    t.UpdateFieldDefs();
    t.CreateFields();
    t.Open();
    ASSERT_TRUE(hold());
    t.Append();
    t.FieldByName(paradox ? QStringLiteral("Name") : QStringLiteral("NAME"))->SetAsString(QStringLiteral("late"));
    refused.clear();
    try {
        t.Post();
    } catch (const EDatabaseError& e) {
        refused = e.Message();
    }
    EXPECT_TRUE(refused.contains(QStringLiteral("занята другой программой"))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QFileInfo(file).fileName())) << refused.toStdString();
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before);
    }
    holder.closeWriteChannel();
    ASSERT_TRUE(holder.waitForFinished(60000));
    t.Post();
    EXPECT_EQ(readWithPython(file).size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Tables, DesktopTableSharing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Paradox") : std::string("DBase");
                         });

} // namespace
