// dBASE and Paradox tables as other programs write them: damaged record counts, code pages,
// what a post leaves in the row, Paradox NULLs and writes, dBASE memo files. Files are made
// and checked with shapelib and pxlib directly, or byte by byte.
#include "DesktopTables.h"
#include "TestSupport.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QTime>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <functional>
#include <vector>
extern "C" {
#include <paradox.h>
}
#include <shapefil.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty file. Callers take one copy
// before a refused change and compare it with the bytes afterwards.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Overwrites bytes in place: ReadWrite keeps the rest of the file, where opening with WriteOnly
// alone would truncate it. The ASSERT ends this helper and not its caller, which goes on with the
// unpatched file, though the test is already marked failed.
void patchBytes(const QString& path, qint64 offset, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(offset);
    f.write(bytes);
}

// Low byte first, the order both table headers use for their counts: 1000 is 0x3E8 and becomes E8
// 03 00 00. The explicit length keeps the zero bytes, which a C string would end at.
QByteArray le32(quint32 v)
{
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    return QByteArray(bytes, 4);
}

// 2043 is 0x07FB and becomes FB 07.
QByteArray le16(quint16 v)
{
    const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
    return QByteArray(bytes, 2);
}

// Opens as the data browser does: field definitions, fields, then the table.
void openTable(TDesktopTable& t)
{
    // The definitions come from the file and the fields are made from them, so this order matters,
    // and FileName must be set before the call.
    t.UpdateFieldDefs();
    t.CreateFields();
    t.Open();
}

// The caller owns the dataset. Tests reset the pointer before they read the file with another
// library, so that the dataset is gone by then.
std::unique_ptr<TDesktopTable> openTable(const QString& file)
{
    auto t = std::make_unique<TDesktopTable>();
    t->FileName = file;
    openTable(*t);
    return t;
}

// An empty string means that nothing was thrown, so a check that the message contains some words
// also fails when the refusal did not come. Exceptions of other types pass through to the test.
QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    return QString();
}

// A dBASE table of NAME C(12), AGE N(4), HEIGHT N(8,2), with the given code page ("" for none,
// "LDID/n" for a language-driver byte, otherwise the text of a .cpg file) and raw NAME bytes.
QString makeDbf(const QString& file, const char* codePage, const std::vector<QByteArray>& names)
{
    // A null page and an empty one take the same path, to DBFCreate. "LDID/n" and .cpg texts are
    // told apart by shapelib itself.
    DBFHandle h = codePage && *codePage ? DBFCreateEx(QFile::encodeName(file).constData(), codePage)
                                        : DBFCreate(QFile::encodeName(file).constData());
    DBFAddField(h, "NAME", FTString, 12, 0);
    DBFAddField(h, "AGE", FTInteger, 4, 0);
    DBFAddField(h, "HEIGHT", FTDouble, 8, 2);
    // Rows must be written in ascending order: shapelib adds a record when the index equals the
    // current count.
    for (int r = 0; r < int(names.size()); ++r) {
        // A copy, because shapelib takes a pointer to non-const data.
        QByteArray name = names[size_t(r)];
        // The bytes go in unconverted, so a case can store text in whatever code page it declares.
        DBFWriteAttributeDirectly(h, r, 0, name.data());
        DBFWriteIntegerAttribute(h, r, 1, 30 + r);
        // Written directly, the text has to fill the column itself: four spaces and "1.50" make
        // the eight characters of N(8,2).
        DBFWriteAttributeDirectly(h, r, 2, const_cast<char*>("    1.50"));
    }
    // Closing flushes the last record and the header, so the patch of the header below has to come
    // after it.
    DBFClose(h);
    if (!codePage || !*codePage)
        patchBytes(file, 29, QByteArray(1, '\0')); // shapelib names 1252 unless told otherwise
    return file;
}

// Reads a field through shapelib and not through the dataset, so a mistake made the same way in
// reading and in writing cannot hide itself.
QByteArray dbfRaw(const QString& file, int record, int field)
{
    DBFHandle h = DBFOpen(QFile::encodeName(file).constData(), "rb");
    // A text no case expects, so a table that fails to open shows up in the failed comparison.
    if (!h)
        return "<unreadable>";
    // The returned pointer leads into a buffer of the handle, so the bytes are copied before the
    // handle is closed.
    QByteArray raw = DBFReadStringAttribute(h, record, field);
    DBFClose(h);
    return raw;
}

// googletest builds a new fixture for each test, so file names such as "good.dbf" can recur in
// several tests without meeting.
class DesktopTables : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

// --- Damaged record counts ----------------------------------------------------------------------

TEST_F(DesktopTables, DBaseCountTheFileCannotHoldIsDamagedAtOnce)
{
    // A row is 1 + 12 + 4 + 8 = 25 bytes, so three rows take 75, while a count of 1000 would need
    // 25,000. The two largest counts also overflow 32 bits when multiplied by the row size, and
    // the last one is -1 when read as a signed number.
    for (const quint32 count : {1000u, 5000000u, 2147483647u, 4294967295u}) {
        const QString file = makeDbf(dir.file(QStringLiteral("d%1.dbf").arg(count)), "", {"a", "b", "c"});
        // The record count is the four bytes at offset 4 of a dBASE header.
        patchBytes(file, 4, le32(count));
        TDesktopTable t;
        t.FileName = file;
        const QString message = errorOf([&] { openTable(t); });
        EXPECT_TRUE(message.contains(QStringLiteral("повреждена"))) << count << ": " << message.toStdString();
        // A refused open must not leave the dataset half open.
        EXPECT_FALSE(t.Active()) << count;
    }
    // A count the file holds opens as it is.
    const QString good = makeDbf(dir.file(QStringLiteral("good.dbf")), "", {"a", "b", "c"});
    // The same three rows with their true count, which shows that the refusals above come from the
    // patched number.
    EXPECT_EQ(openTable(good)->RecordCount(), 3);
}

// A Paradox table of Name A10, Size long, Founded date holding the given records.
QString makeParadox(const QString& file, int records, int codePage = 1251)
{
    pxdoc_t* px = PX_new();
    // The descriptors and names are allocated with the document's own allocator because pxlib
    // frees them together with the document. Memory from new or from the stack must not be passed
    // here.
    auto* fields = static_cast<pxfield_t*>(px->malloc(px, 3 * sizeof(pxfield_t), "fields"));
    const char* names[] = {"Name", "Size", "Founded"};
    const char types[] = {pxfAlpha, pxfLong, pxfDate};
    const int lens[] = {10, 4, 4};
    for (int i = 0; i < 3; ++i) {
        fields[i].px_fname = static_cast<char*>(px->malloc(px, std::strlen(names[i]) + 1, "name"));
        std::strcpy(fields[i].px_fname, names[i]);
        fields[i].px_ftype = types[i];
        fields[i].px_flen = lens[i];
        fields[i].px_fdc = 0;
    }
    PX_create_file(px, fields, 3, QFile::encodeName(file).constData(), pxfFileTypNonIndexDB);
    // Labels the table and converts nothing. The names written here are plain ASCII, so a test can
    // pass an unknown page and still have readable rows.
    px->px_head->px_doscodepage = codePage;
    for (int r = 0; r < records; ++r) {
        // 10 + 4 + 4 bytes for the three fields. A field left as zero bytes is a Paradox NULL.
        char record[18] = {};
        const std::string name = "Town" + std::to_string(r);
        PX_put_data_alpha(px, record, 10, const_cast<char*>(name.c_str()));
        // Sizes run 1000, 2000, 3000 and so on, so a record's size tells its original place; later
        // tests check order and losses by it.
        PX_put_data_long(px, record + 10, 4, 1000 * (r + 1));
        // Paradox counts days with 1 January of year 1 as day 1. That date is Julian day 1721426,
        // hence the 1721425 subtracted. Each record is dated one day after the one before.
        PX_put_data_long(px, record + 14, 4, int(QDate(1716, 5, 18).toJulianDay() - 1721425 + r));
        PX_put_record(px, record);
    }
    PX_close(px);
    PX_delete(px);
    return file;
}

// Gives the count as the header states it, without walking the blocks, or -1 when pxlib cannot
// open the file.
int paradoxCount(const QString& file)
{
    // The empty handler keeps pxlib's complaints about a deliberately damaged file out of the test
    // output.
    pxdoc_t* px = PX_new2([](pxdoc_t*, int, const char*, void*) {}, nullptr, nullptr, nullptr);
    int n = -1;
    if (PX_open_file(px, QFile::encodeName(file).constData()) == 0)
        n = PX_get_num_records(px);
    PX_close(px);
    PX_delete(px);
    return n;
}

TEST_F(DesktopTables, ParadoxCountTheFileCannotHoldIsDamagedAtOnce)
{
    // The largest count here is the largest int. 4294967295 would come back from pxlib's int as
    // -1, which paradoxCount also returns for a file that does not open.
    for (const quint32 count : {1000u, 5000000u, 2147483647u}) {
        const QString file = makeParadox(dir.file(QStringLiteral("p%1.db").arg(count)), 3);
        // A Paradox header keeps its record count in four bytes at offset 6.
        patchBytes(file, 6, le32(count));
        ASSERT_EQ(paradoxCount(file), int(count)); // the damage is where pxlib reads the count
        TDesktopTable t;
        t.FileName = file;
        const QString message = errorOf([&] { openTable(t); });
        EXPECT_TRUE(message.contains(QStringLiteral("повреждена"))) << count << ": " << message.toStdString();
        EXPECT_FALSE(t.Active());
    }
    EXPECT_EQ(openTable(makeParadox(dir.file(QStringLiteral("good.db")), 3))->RecordCount(), 3);
}

TEST_F(DesktopTables, ParadoxFieldLengthTheTypeCannotHaveIsDamage)
{
    // The field descriptors (type and length bytes) of a version 7 table follow its fixed header.
    const QString file = makeParadox(dir.file(QStringLiteral("len.db")), 3);
    // Descriptors start at 0x78 with two bytes per field, the type and then the length. The length
    // of the second field is therefore at 0x78 + 2 + 1 = 0x7B.
    patchBytes(file, 0x7B, QByteArray(1, '\x08')); // the long "Size" field said to be 8 bytes
    {
        pxdoc_t* px = PX_new2([](pxdoc_t*, int, const char*, void*) {}, nullptr, nullptr, nullptr);
        // pxlib itself opens the damaged table without complaint, so the refusal expected below
        // has to come from the dataset's own check.
        ASSERT_EQ(PX_open_file(px, QFile::encodeName(file).constData()), 0);
        ASSERT_EQ(PX_get_fields(px)[1].px_flen, 8); // the damage is where pxlib reads it
        PX_close(px);
        PX_delete(px);
    }
    TDesktopTable t;
    t.FileName = file;
    // The refusal already comes while the definitions are read, before there are fields or an open
    // table.
    EXPECT_TRUE(errorOf([&] { t.UpdateFieldDefs(); }).contains(QStringLiteral("повреждена")));
}

// Header and block damage that would send pxlib's own open off the file, round a loop or into
// an encrypted table's decrypted chain: each is refused before pxlib opens the table.
TEST_F(DesktopTables, ParadoxHeaderThePxlibOpenWouldRunOffIsRefused)
{
    // A version 7 table: header 2048 bytes, blocks of 2 KB, the table name's 261 bytes after
    // the three fields' descriptors and pointers, the field names after it.
    constexpr qint64 TableName = 0x78 + 3 * (2 + 4) + 4;
    // Three descriptors and pointers of 2 + 4 bytes and one more pointer of 4 put the table name
    // at 120 + 18 + 4 = 142, and so the field names at 403.
    constexpr qint64 FieldNames = TableName + 261;
    // Also the offset of block 1, which begins with six bytes: the next block, the previous block
    // and the offset of the last record, two bytes each. The last two cases patch these.
    constexpr qint64 Header = 2048;
    // Each case damages one spot of an otherwise good table. The expected word tells the two
    // refusals apart: encrypted or damaged. Some limits by number: a 2048-byte block less its
    // 6-byte head holds 2042 bytes, so a record of 2043 cannot fit. 400 fields at 6 bytes each
    // need 2400, more than the header has. A last record at offset 2042 would mean 2042 / 18 + 1 =
    // 114 records where 113 fit.
    const struct {
        const char* name;
        // Counted from the start of the file, not of the header part or block that the case is
        // about.
        qint64 at;
        QByteArray bytes;
        const char* message;
    } cases[] = {
        {"encrypted by the data header's key", 0x5C, le32(0x12345678), "зашифрована"},
        {"encrypted by the common header's key", 0x25, le32(0x42), "зашифрована"},
        {"key in a data header version 3 has not", 0x39, QByteArray(1, '\x03'), "зашифрована"},
        {"a primary index, not a table", 0x04, QByteArray(1, '\x01'), "повреждена"},
        {"unknown version", 0x39, QByteArray(1, '\x10'), "повреждена"},
        {"block size over 32 KB", 0x05, QByteArray(1, '\x21'), "повреждена"},
        {"record longer than a block", 0x00, le16(2043), "повреждена"},
        {"header longer than the file", 0x02, le16(0xF000), "повреждена"},
        {"field descriptors past the header", 0x21, le16(400), "повреждена"},
        {"table name without its end", TableName, QByteArray(261, 'x'), "повреждена"},
        {"field names running to the header's end", FieldNames, QByteArray(Header - FieldNames, 'x'), "повреждена"},
        {"first block past the file", 0x0E, le16(9), "повреждена"},
        {"block 1 followed by itself", Header, le16(1), "повреждена"},
        {"block 1 claiming more records than it holds", Header + 4, le16(2042), "повреждена"},
    };
    for (const auto& c : cases) {
        // The table is made anew under the same name for each case, so damage does not add up from
        // one case to the next.
        const QString file = makeParadox(dir.file(QStringLiteral("h.db")), 3);
        patchBytes(file, c.at, c.bytes);
        TDesktopTable t;
        t.FileName = file;
        const QString message = errorOf([&] { openTable(t); });
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.message))) << c.name << ": " << message.toStdString();
        EXPECT_FALSE(t.Active()) << c.name;
    }
    // The same table unpatched opens with its rows, so the new checks do not refuse what pxlib
    // normally writes.
    EXPECT_EQ(openTable(makeParadox(dir.file(QStringLiteral("good.db")), 3))->RecordCount(), 3);
}

// --- Code pages --------------------------------------------------------------------------------

TEST_F(DesktopTables, DBaseTextsUseTheTablesCodePageBothWays)
{
    // Reading and writing are checked with different words, so a post that left the old bytes in
    // place would be noticed.
    struct Case {
        const char* codePage;
        QByteArray stored;  // "Привет" as the page stores it
        QByteArray written; // "Мир" as the page stores it
    };
    // The pages differ in each letter used: the first letter of the greeting is 8F in code page
    // 866 and CF in 1251. Taking one page for the other changes the text visibly.
    const QByteArray cp866Hello("\x8F\xE0\xA8\xA2\xA5\xE2"), cp866World("\x8C\xA8\xE0");
    const QByteArray cp1251Hello("\xCF\xF0\xE8\xE2\xE5\xF2"), cp1251World("\xCC\xE8\xF0");
    const std::vector<Case> cases = {
        {"LDID/38", cp866Hello, cp866World},    // language driver 0x26
        {"LDID/201", cp1251Hello, cp1251World}, // 0xC9
        {"CP866", cp866Hello, cp866World},      // a .cpg file beside the table
        {"OEM 866", cp866Hello, cp866World},
        {"1251", cp1251Hello, cp1251World},
        {"KOI8-R", QByteArray("\xF0\xD2\xC9\xD7\xC5\xD4"), QByteArray("\xED\xC9\xD2")}, // by name
        {"UTF-8", QStringLiteral("Привет").toUtf8(), QStringLiteral("Мир").toUtf8()},
        {"", cp1251Hello, cp1251World}, // none: the ANSI code page
    };
    int n = 0;
    for (const Case& c : cases) {
        // The numbered name keeps the .cpg file of one case from lying beside the table of
        // another.
        const QString file = makeDbf(dir.file(QStringLiteral("cp%1.dbf").arg(n++)), c.codePage, {c.stored});
        auto t = openTable(file);
        EXPECT_EQ(t->FieldByName(QStringLiteral("NAME"))->AsString(), u"Привет") << c.codePage;
        // A new dataset stands on its first row, so no positioning is needed before the edit.
        t->Edit();
        t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("Мир"));
        t->Post();
        t.reset();
        // The raw bytes are compared, since reading back through the dataset would also succeed if
        // both directions used the same wrong page.
        EXPECT_EQ(dbfRaw(file, 0, 0), c.written) << c.codePage;
    }
}

// Field names are in the table's code page as its texts are: they show, and posts find them.
TEST_F(DesktopTables, DBaseFieldNamesUseTheTablesCodePage)
{
    const QString file = dir.file(QStringLiteral("names.dbf"));
    // The page is given as a language driver byte, and the field name below is stored in that page
    // too.
    DBFHandle h = DBFCreateEx(QFile::encodeName(file).constData(), "LDID/38");
    DBFAddField(h, "\x88\x8C\x9F", FTString, 12, 0); // "ИМЯ" in code page 866
    DBFAddField(h, "AGE", FTInteger, 4, 0);
    DBFWriteStringAttribute(h, 0, 0, "\x8F\xE0\xA8\xA2\xA5\xE2");
    DBFWriteIntegerAttribute(h, 0, 1, 30);
    DBFClose(h);
    auto t = openTable(file);
    ASSERT_EQ(t->FieldCount(), 2);
    EXPECT_EQ(t->Fields(0)->FieldName(), u"ИМЯ");
    // Asked for in lower case while the file has capitals: the lookup ignores case for Cyrillic
    // letters as well as for Latin ones.
    EXPECT_EQ(t->FieldByName(QStringLiteral("имя"))->AsString(), u"Привет");
    t->Edit();
    t->FieldByName(QStringLiteral("ИМЯ"))->SetAsString(QStringLiteral("Мир"));
    t->FieldByName(QStringLiteral("AGE"))->SetAsInteger(31);
    t->Post();
    // An append has to find its columns by the decoded names just as the edit above does. AGE
    // stays unset here.
    t->Append();
    t->FieldByName(QStringLiteral("ИМЯ"))->SetAsString(QStringLiteral("Новый"));
    t->Post();
    t.reset();
    EXPECT_EQ(dbfRaw(file, 0, 0), QByteArray("\x8C\xA8\xE0"));
    // Numbers are stored right-aligned in their column, so the padding is removed before
    // comparing.
    EXPECT_EQ(dbfRaw(file, 0, 1).trimmed(), QByteArray("31"));
    EXPECT_EQ(dbfRaw(file, 1, 0), QByteArray("\x8D\xAE\xA2\xEB\xA9"));
}

// A FoxPro table keeps its memos in a ".fpt" file, which is not read: the message says so.
TEST_F(DesktopTables, FoxProMemosAreNamedAsNotRead)
{
    const QString file = dir.file(QStringLiteral("fox.dbf"));
    DBFHandle h = DBFCreate(QFile::encodeName(file).constData());
    DBFAddNativeFieldType(h, "NOTES", 'M', 10, 0);
    // A memo column holds the number of the memo's first block as ten characters, aligned right.
    DBFWriteAttributeDirectly(h, 0, 0, const_cast<char*>("         1"));
    DBFClose(h);
    // The first byte of the file tells the kind of table, and this value marks a FoxPro table with
    // memos.
    patchBytes(file, 0, QByteArray(1, '\xF5'));
    // The memo file does exist, so the message cannot simply be that it is missing.
    QFile fpt(dir.file(QStringLiteral("fox.fpt")));
    ASSERT_TRUE(fpt.open(QIODevice::WriteOnly));
    fpt.write(QByteArray(512, '\0'));
    fpt.close();
    TDesktopTable t;
    t.FileName = file;
    const QString message = errorOf([&] { t.UpdateFieldDefs(); });
    EXPECT_TRUE(message.contains(QStringLiteral("FoxPro"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("fox.fpt"))) << message.toStdString();
    // The column type is the same 'M' as in dBASE, so a general message would send the user
    // looking for a .dbt file that a FoxPro table never has.
    EXPECT_FALSE(message.contains(QStringLiteral(".dbt"))) << message.toStdString();
}

TEST_F(DesktopTables, DBaseUnknownCodePageOpensReadOnlyWithAMessage)
{
    // The three ways a page can be unknown: a language driver byte, a numbered page and a named
    // one, the last two in a .cpg file.
    for (const char* page : {"LDID/104", "CP99999", "KOI-what"}) {
        const QString file = makeDbf(dir.file(QStringLiteral("unknown.dbf")), page, {"abc"});
        auto t = openTable(file);
        // ASCII text remains readable although the page is unknown.
        EXPECT_EQ(t->FieldByName(QStringLiteral("NAME"))->AsString(), u"abc") << page;
        EXPECT_FALSE(t->CanModify()) << page;
        const QString message = errorOf([&] { t->Edit(); });
        EXPECT_TRUE(message.contains(QStringLiteral("кодовая страница"))) << page << ": " << message.toStdString();
        // The refused edit must leave the dataset browsing, not in an edit that could never be
        // posted.
        EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
        QFile::remove(file);
        // The rounds share one file name, so a .cpg left behind would give its page to the next
        // table. For the language driver case there may be no such file, and remove then just
        // returns false.
        QFile::remove(dir.file(QStringLiteral("unknown.cpg")));
    }
}

TEST_F(DesktopTables, DBaseCharacterOutsideTheCodePageRefusesThePost)
{
    // refused is the first character of text that the page lacks: both characters of the last case
    // are foreign to the page, and the message names the first.
    struct Case {
        const char* codePage;
        QString text;
        QString refused;
    };
    const std::vector<Case> cases = {{"LDID/38", QStringLiteral("Цена 5 €"), QStringLiteral("€")},
                                     {"LDID/201", QStringLiteral("Strasse ü"), QStringLiteral("ü")},
                                     {"", QStringLiteral("日本"), QStringLiteral("日")}};
    int n = 0;
    for (const Case& c : cases) {
        const QString file = makeDbf(dir.file(QStringLiteral("ch%1.dbf").arg(n++)), c.codePage, {"old"});
        // Taken before the dataset opens the file, so a change made by merely opening it would
        // show as well.
        const QByteArray before = fileBytes(file);
        auto t = openTable(file);
        t->Edit();
        t->FieldByName(QStringLiteral("NAME"))->SetAsString(c.text);
        const QString message = errorOf([&] { t->Post(); });
        EXPECT_TRUE(message.contains(QStringLiteral("'NAME'"))) << message.toStdString();
        EXPECT_TRUE(message.contains(u'\'' + c.refused + u'\'')) << message.toStdString();
        // A refused post keeps the edit pending, so that the user can correct it; it has to be
        // dropped before the dataset goes.
        t->Cancel();
        t.reset();
        EXPECT_EQ(fileBytes(file), before) << c.codePage; // nothing written, no '?'
    }
}

// --- What a post leaves in the row ---------------------------------------------------------------

TEST_F(DesktopTables, DBaseRowHoldsWhatTheFileHoldsAfterAPost)
{
    const QString file = makeDbf(dir.file(QStringLiteral("back.dbf")), "LDID/201", {"Анна", "Борис"});
    auto t = openTable(file);
    t->Edit();
    // HEIGHT keeps two decimals, so 1.2345 is stored as 1.23, and the row must then show 1.23 and
    // not what was typed.
    t->FieldByName(QStringLiteral("HEIGHT"))->SetAsFloat(1.2345);
    // Trailing spaces cannot be told from the padding of a fixed-width column, so they are gone
    // after the post.
    t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("Ян   "));
    t->Post();
    EXPECT_EQ(t->FieldByName(QStringLiteral("HEIGHT"))->AsFloat(), 1.23);
    EXPECT_EQ(t->FieldByName(QStringLiteral("NAME"))->AsString(), u"Ян");
    // The row is found again: edited, then deleted, and the dataset takes new rows after.
    t->Edit();
    t->FieldByName(QStringLiteral("AGE"))->SetAsInteger(41);
    t->Post();
    // dBASE only marks a record as deleted; it keeps its place in the file and the records after
    // it keep their numbers.
    t->Delete();
    t->Append();
    t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("Вера"));
    // Another value that two decimals cannot hold, this time in a new row. The AGE edit after the
    // post must still reach that row although it no longer equals what was typed.
    t->FieldByName(QStringLiteral("HEIGHT"))->SetAsFloat(1.005);
    t->Post();
    EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
    t->Edit();
    t->FieldByName(QStringLiteral("AGE"))->SetAsInteger(7);
    t->Post();
    t.reset();

    DBFHandle h = DBFOpen(QFile::encodeName(file).constData(), "rb");
    ASSERT_NE(h, nullptr);
    // Two original records and one appended. The deleted one still counts, which puts the new row
    // at index 2.
    ASSERT_EQ(DBFGetRecordCount(h), 3);
    EXPECT_TRUE(DBFIsRecordDeleted(h, 0));
    EXPECT_EQ(DBFReadIntegerAttribute(h, 2, 1), 7);
    EXPECT_EQ(QByteArray(DBFReadStringAttribute(h, 2, 0)), QByteArray("\xC2\xE5\xF0\xE0"));
    DBFClose(h);
}

TEST_F(DesktopTables, DBaseRefusedPostWritesNoFieldOfTheRecord)
{
    const QString file = makeDbf(dir.file(QStringLiteral("partial.dbf")), "LDID/201", {"Анна"});
    const QByteArray before = fileBytes(file);
    auto t = openTable(file);
    t->Edit();
    t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("Changed"));
    // NAME comes before AGE and is valid by itself, so writing field after field would leave the
    // new name in the file when AGE is refused. The values have to be converted and checked
    // together before the first byte is written.
    t->FieldByName(QStringLiteral("AGE"))->SetAsInteger(123456); // wider than N(4)
    EXPECT_FALSE(errorOf([&] { t->Post(); }).isEmpty());
    t->Cancel();
    t.reset();
    EXPECT_EQ(fileBytes(file), before);
}

// --- Paradox NULLs and writes ------------------------------------------------------------------

pxfield_t* pxFields(pxdoc_t* px, const std::vector<std::tuple<const char*, char, int>>& defs)
{
    // As in makeParadox, the memory comes from the document's allocator and is freed with it. The
    // array must hold exactly as many entries as the count passed to PX_create_file.
    auto* fields = static_cast<pxfield_t*>(px->malloc(px, defs.size() * sizeof(pxfield_t), "fields"));
    for (size_t i = 0; i < defs.size(); ++i) {
        const auto& [name, type, len] = defs[i];
        fields[i].px_fname = static_cast<char*>(px->malloc(px, std::strlen(name) + 1, "name"));
        std::strcpy(fields[i].px_fname, name);
        fields[i].px_ftype = type;
        // The length in bytes. Callers build records by hand with offsets summed from these
        // lengths, so the two must agree.
        fields[i].px_flen = len;
        fields[i].px_fdc = 0;
    }
    return fields;
}

TEST_F(DesktopTables, ParadoxEmptyFieldsAreNull)
{
    const QString file = dir.file(QStringLiteral("nulls.db"));
    const std::vector<std::tuple<const char*, char, int>> defs = {
        {"Name", pxfAlpha, 8},  {"Size", pxfLong, 4},    {"Day", pxfDate, 4},   {"At", pxfTime, 4},
        {"Count", pxfShort, 2}, {"Price", pxfNumber, 8}, {"Ok", pxfLogical, 1}, {"Stamp", pxfTimestamp, 8}};
    {
        pxdoc_t* px = PX_new();
        ASSERT_EQ(PX_create_file(px, pxFields(px, defs), int(defs.size()), QFile::encodeName(file).constData(),
                                 pxfFileTypNonIndexDB),
                  0);
        // 8 + 4 + 4 + 4 + 2 + 8 + 1 + 8 = 39 bytes. With nothing put in, each field stays zero
        // bytes, which means NULL.
        char empty[39] = {};
        PX_put_record(px, empty);
        char values[39] = {};
        PX_put_data_alpha(px, values, 8, const_cast<char*>("x"));
        // The put functions flip the sign bit and store the high byte first. That is why a real 0
        // becomes 80 00 00 00 and differs from NULL, which is 00 00 00 00.
        PX_put_data_long(px, values + 8, 4, -5);
        PX_put_data_long(px, values + 12, 4, int(QDate(2000, 1, 2).toJulianDay() - 1721425));
        // Times are milliseconds since midnight: 12:34:56.789 is 45,296,789.
        PX_put_data_long(px, values + 16, 4, QTime(12, 34, 56, 789).msecsSinceStartOfDay());
        PX_put_data_short(px, values + 20, 2, -3);
        PX_put_data_double(px, values + 22, 8, -2.5);
        PX_put_data_byte(px, values + 30, 1, 1);
        // A timestamp is milliseconds counted from the same day numbering as dates: the day number
        // times 86,400,000, plus the time of day. 4:05:06 is 14,706 seconds, hence 14,706,000.
        const double stamp = double(QDate(2001, 2, 3).toJulianDay() - 1721425) * 86400000.0 + 14706000.0;
        PX_put_data_double(px, values + 31, 8, stamp);
        PX_put_record(px, values);
        // Real zeros, against the NULLs of the first record. Day, At and Stamp are left out and
        // stay NULL here.
        char zeros[39] = {};
        PX_put_data_alpha(px, zeros, 8, const_cast<char*>("0"));
        PX_put_data_long(px, zeros + 8, 4, 0);
        PX_put_data_short(px, zeros + 20, 2, 0);
        PX_put_data_double(px, zeros + 22, 8, 0.0);
        PX_put_data_byte(px, zeros + 30, 1, 0);
        PX_put_record(px, zeros);
        PX_close(px);
        PX_delete(px);
    }
    auto t = openTable(file);
    ASSERT_EQ(t->RecordCount(), 3);
    // The dataset stands on the first record after opening, the one made of zero bytes.
    for (const auto& [name, type, len] : defs)
        EXPECT_TRUE(t->FieldByName(QString::fromLatin1(name))->IsNull()) << name;
    t->Next();
    const std::vector<std::pair<const char*, QVariant>> expected = {
        {"Name", QStringLiteral("x")},
        {"Size", -5},
        {"Day", QDate(2000, 1, 2)},
        {"At", QTime(12, 34, 56, 789)},
        {"Count", -3},
        {"Price", -2.5},
        {"Ok", true},
        {"Stamp", QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6))}};
    for (const auto& [name, value] : expected)
        EXPECT_EQ(t->FieldByName(QString::fromLatin1(name))->Value(), value) << name;
    t->Next();
    // Compared as values and not just for being set: a zero read as NULL would fail here, and so
    // would "Ok" losing its false.
    const std::vector<std::pair<const char*, QVariant>> zeros = {
        {"Name", QStringLiteral("0")}, {"Size", 0}, {"Count", 0}, {"Price", 0.0}, {"Ok", false}};
    for (const auto& [name, value] : zeros)
        EXPECT_EQ(t->FieldByName(QString::fromLatin1(name))->Value(), value) << name;
}

// size has a meaning only while sizeNull is false; otherwise it keeps its 0.
struct TPxRecord {
    QByteArray name;
    long size = 0;
    bool sizeNull = true;
    bool dayNull = true;
};

// The records of a Paradox table as pxlib itself reads them.
std::vector<TPxRecord> pxRecords(const QString& file, int* codePage = nullptr)
{
    // A file that does not open gives an empty list, so callers check the size before they index
    // into it.
    std::vector<TPxRecord> out;
    pxdoc_t* px = PX_new();
    if (PX_open_file(px, QFile::encodeName(file).constData()) == 0) {
        if (codePage)
            *codePage = px->px_head->px_doscodepage;
        // Laid out as makeParadox writes it: name at 0, size at 10, day at 14. Tables with other
        // fields cannot be read with this helper.
        char record[18];
        for (int r = 0; r < PX_get_num_records(px); ++r) {
            // Stopping early leaves fewer records than the header counts, which the size checks of
            // the callers then report.
            if (!PX_get_record(px, r, record))
                break;
            TPxRecord rec;
            // A name of ten bytes fills its field without a terminator, so the search for the end
            // is bounded.
            rec.name = QByteArray(record, int(strnlen(record, 10)));
            // NULL is recognised from the raw bytes, before pxlib turns them into a number.
            rec.sizeNull = std::memcmp(record + 10, "\0\0\0\0", 4) == 0;
            if (!rec.sizeNull)
                PX_get_data_long(px, record + 10, 4, &rec.size);
            rec.dayNull = std::memcmp(record + 14, "\0\0\0\0", 4) == 0;
            out.push_back(rec);
        }
    }
    PX_close(px);
    PX_delete(px);
    return out;
}

TEST_F(DesktopTables, ParadoxTablesTakeInsertsEditsAndDeletes)
{
    // Made with page 866, so the test also sees whether writes keep the table's page instead of
    // replacing it with a default.
    const QString file = makeParadox(dir.file(QStringLiteral("towns.db")), 3, 866);
    auto t = openTable(file);
    ASSERT_TRUE(t->CanModify());
    t->Edit();
    t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("Омск"));
    t->FieldByName(QStringLiteral("Size"))->SetAsInteger(1100000);
    // Clear has to store zero bytes, which dayNull confirms below; a day number left from the old
    // record would not be NULL.
    t->FieldByName(QStringLiteral("Founded"))->Clear();
    t->Post();
    t->Next();
    // Removes Town1. Unlike in dBASE the record really goes, so Town2 moves up to index 1 and the
    // new row lands at index 2.
    t->Delete();
    t->Append();
    t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("Тара"));
    t->FieldByName(QStringLiteral("Size"))->SetAsInteger(-27000);
    t->Post();
    // A character the code page lacks is refused.
    t->Edit();
    t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("€"));
    EXPECT_TRUE(errorOf([&] { t->Post(); }).contains(QStringLiteral("'€'")));
    t->Cancel();
    t.reset();

    int codePage = 0;
    const std::vector<TPxRecord> records = pxRecords(file, &codePage);
    EXPECT_EQ(codePage, 866);
    // Three at first, less one deleted, plus one appended; the refused post adds nothing.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].name, QByteArray("\x8E\xAC\xE1\xAA")); // "Омск" in code page 866
    EXPECT_EQ(records[0].size, 1100000);
    EXPECT_TRUE(records[0].dayNull);
    EXPECT_EQ(records[1].name, "Town2");
    EXPECT_EQ(records[1].size, 3000);
    EXPECT_FALSE(records[1].dayNull);
    EXPECT_EQ(records[2].name, QByteArray("\x92\xA0\xE0\xA0"));
    EXPECT_EQ(records[2].size, -27000);
    EXPECT_TRUE(records[2].dayNull);

    auto again = openTable(file);
    ASSERT_EQ(again->RecordCount(), 3);
    again->Last();
    EXPECT_EQ(again->FieldByName(QStringLiteral("Name"))->AsString(), u"Тара");
    again->Delete();
    // The dataset is still open here: the delete is in the file once the call returns, not just
    // after closing.
    EXPECT_EQ(pxRecords(file).size(), 2u);
}

TEST_F(DesktopTables, ParadoxTablesThatCannotBeWrittenOpenReadOnlyWithAMessage)
{
    // An unknown code page, and a keyed table whose primary index would go stale.
    const QString unknown = makeParadox(dir.file(QStringLiteral("unknown.db")), 2, 99999);
    const QString keyed = dir.file(QStringLiteral("keyed.db"));
    {
        pxdoc_t* px = PX_new();
        PX_create_file(px, pxFields(px, {{"Id", pxfLong, 4}}), 1, QFile::encodeName(keyed).constData(),
                       pxfFileTypIndexDB);
        // Marks the first field as the key, which makes this a keyed table to a reader of the
        // header.
        px->px_head->px_primarykeyfields = 1;
        char record[4] = {};
        PX_put_data_long(px, record, 4, 1);
        PX_put_record(px, record);
        PX_close(px);
        PX_delete(px);
    }
    for (const auto& [file, words] : {std::pair{unknown, QStringLiteral("кодовая страница")},
                                      std::pair{keyed, QStringLiteral("первичный индекс")}}) {
        const QByteArray before = fileBytes(file);
        auto t = openTable(file);
        // Reading is not restricted: both tables show their rows, one in the keyed table and two
        // in the other.
        EXPECT_EQ(t->RecordCount(), file == keyed ? 1 : 2);
        EXPECT_FALSE(t->CanModify());
        const QString message = errorOf([&] { t->Edit(); });
        EXPECT_TRUE(message.contains(words)) << message.toStdString();
        // A delete would change the file just as an edit does, so it is refused for the same
        // reason.
        EXPECT_TRUE(errorOf([&] { t->Delete(); }).contains(words));
        t.reset();
        // Neither opening the table nor the two refusals may touch its bytes.
        EXPECT_EQ(fileBytes(file), before);
    }
}

TEST_F(DesktopTables, ParadoxAutoIncrementGetsTheNextNumberOnInsert)
{
    const QString file = dir.file(QStringLiteral("auto.db"));
    {
        pxdoc_t* px = PX_new();
        PX_create_file(px, pxFields(px, {{"Id", pxfAutoInc, 4}, {"Name", pxfAlpha, 6}}), 2,
                       QFile::encodeName(file).constData(), pxfFileTypNonIndexDB);
        // The gap makes the rule visible: the next number follows the highest, 9 + 1 = 10, where
        // counting records would give 3.
        for (const int id : {4, 9}) {
            char record[10] = {};
            PX_put_data_long(px, record, 4, id);
            PX_put_data_alpha(px, record + 4, 6, const_cast<char*>("x"));
            PX_put_record(px, record);
        }
        PX_close(px);
        PX_delete(px);
    }
    auto t = openTable(file);
    t->Append();
    t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("new"));
    t->Post();
    EXPECT_EQ(t->FieldByName(QStringLiteral("Id"))->AsInteger(), 10); // the row knows its number
    t.reset();
    pxdoc_t* px = PX_new();
    ASSERT_EQ(PX_open_file(px, QFile::encodeName(file).constData()), 0);
    ASSERT_EQ(PX_get_num_records(px), 3);
    char record[10];
    // Indexes start at 0, so this is the third record, the one the dataset appended.
    ASSERT_NE(PX_get_record(px, 2, record), nullptr);
    long id = 0;
    PX_get_data_long(px, record, 4, &id);
    EXPECT_EQ(id, 10);
    PX_close(px);
    PX_delete(px);
}

TEST_F(DesktopTables, ParadoxManyRecordsSpanBlocksAndSurviveARewrite)
{
    // At 18 bytes a record, a 2 KB block holds (2048 - 6) / 18 = 113 records, so 500 need at least
    // five blocks.
    const QString file = makeParadox(dir.file(QStringLiteral("many.db")), 500);
    auto t = openTable(file);
    ASSERT_EQ(t->RecordCount(), 500);
    // The edited record lies in the last block, so an error in following the chain would show as a
    // wrong row or a lost one.
    t->Last();
    t->Edit();
    t->FieldByName(QStringLiteral("Size"))->SetAsInteger(1);
    t->Post();
    t.reset();
    const std::vector<TPxRecord> records = pxRecords(file);
    ASSERT_EQ(records.size(), 500u);
    // Stops before the last record, whose size was changed to 1 and is checked separately.
    for (size_t r = 0; r + 1 < records.size(); ++r)
        ASSERT_EQ(records[r].size, long(1000 * (r + 1))) << r;
    EXPECT_EQ(records.back().size, 1);
}

// Records are added where the table lies: into the last block while it has room, then into new
// blocks chained after it (an empty table gets its first); pxlib reads them all in order, and a
// delete, which writes the table anew, keeps them.
TEST_F(DesktopTables, ParadoxAppendsInPlaceAcrossBlocks)
{
    // Starting at 0 covers the table without a block, and starting at 3 a block that is partly
    // filled. Up to 400 records at 113 a block, both runs have to add blocks several times.
    for (const int start : {0, 3}) {
        SCOPED_TRACE(start);
        const QString file = makeParadox(dir.file(QStringLiteral("grow%1.db").arg(start)), start);
        const qint64 sizeBefore = QFileInfo(file).size();
        auto t = openTable(file);
        // Names and sizes continue the pattern of makeParadox, so the checks below need not know
        // which records were there at the start.
        for (int r = start; r < 400; ++r) {
            t->Append();
            t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("Town%1").arg(r));
            t->FieldByName(QStringLiteral("Size"))->SetAsInteger(1000 * (r + 1));
            t->Post();
        }
        t.reset();
        EXPECT_GT(QFileInfo(file).size(), sizeBefore);
        std::vector<TPxRecord> records = pxRecords(file);
        ASSERT_EQ(records.size(), 400u);
        // Checks the order along with the count: a new block chained in the wrong place would
        // still give 400 records.
        for (size_t r = 0; r < records.size(); ++r)
            ASSERT_EQ(records[r].name, QByteArray("Town") + QByteArray::number(qulonglong(r))) << r;
        t = openTable(file);
        ASSERT_EQ(t->RecordCount(), 400);
        t->First();
        t->Delete();
        t.reset();
        records = pxRecords(file);
        ASSERT_EQ(records.size(), 399u);
        EXPECT_EQ(records.front().name, QByteArray("Town1"));
        // The last record had index 399, and 1000 * (399 + 1) is 400,000. It is still last after
        // the table was written anew.
        EXPECT_EQ(records.back().size, 400000);
    }
    // A header whose last block does not end the chain takes no record that would be lost.
    const QString file = makeParadox(dir.file(QStringLiteral("chain.db")), 400);
    // Offset 0x10 holds the number of the last block. With 400 records block 1 has blocks after
    // it, so a record added there by trusting the header would break the chain or its order.
    patchBytes(file, 0x10, le16(1));
    auto t = openTable(file);
    t->Append();
    t->FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("lost"));
    EXPECT_TRUE(errorOf([&] { t->Post(); }).contains(QStringLiteral("повреждена")));
    t->Cancel();
    t.reset();
    EXPECT_EQ(pxRecords(file).size(), 400u);
}

// --- dBASE memo files --------------------------------------------------------------------------

// Code page 1251 for ASCII and the basic Cyrillic letters, enough for these tests.
QByteArray cp1251(const QString& text)
{
    // The 64 letters from U+0410 to U+044F lie in the same order at C0 to FF: U+041F is 15 places
    // in and becomes CF. Other characters are cut to their low byte, which is right for ASCII, so
    // texts passed here must keep to these two groups.
    QByteArray out;
    for (const QChar c : text)
        out.append(c.unicode() >= 0x410 && c.unicode() <= 0x44F ? char(c.unicode() - 0x410 + 0xC0) : char(c.unicode()));
    return out;
}

// One memo as the format lays it out, in whole blocks.
QByteArray memoBlocks(const QByteArray& text, bool dBase4)
{
    // dBASE IV puts an 8-byte head before the text, and its length counts that head: 14 characters
    // give 22. dBASE III has no length and ends the text with two 1A bytes.
    QByteArray data = dBase4 ? QByteArray("\xFF\xFF\x08\x00", 4) + le32(quint32(text.size() + 8)) + text
                             : text + QByteArray("\x1A\x1A", 2);
    // The outer remainder keeps a memo that fills its blocks exactly from getting an extra empty
    // one. 22 bytes are padded with 490 zeros.
    data.append(QByteArray((512 - data.size() % 512) % 512, '\0'));
    return data;
}

// The memo at a block of a .dbt file, read by the format's own rules.
QByteArray memoAt(const QByteArray& dbt, quint32 block, bool dBase4)
{
    // Block 0 is the file's header, so memo numbers start at 1. A block past the end gives an
    // empty array, which ends in one of the error texts below.
    const QByteArray at = dbt.mid(qsizetype(block) * 512);
    if (dBase4) {
        if (!at.startsWith(QByteArray("\xFF\xFF\x08\x00", 4)))
            return "<no dBASE IV memo head>";
        // Read as unsigned bytes; a signed char of 0x80 or more would spread its sign over the
        // higher bytes of the length.
        const auto* p = reinterpret_cast<const uchar*>(at.constData()) + 4;
        const quint32 length = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        return at.mid(8, length - 8);
    }
    // The first mark ends the memo, so the second one and the padding are not part of the text.
    const qsizetype end = at.indexOf('\x1A');
    return end < 0 ? QByteArray("<no end mark>") : at.left(end);
}

TEST_F(DesktopTables, DBaseMemosReadAndWriteInBothDbtFormats)
{
    for (const bool dBase4 : {false, true}) {
        const QString file = dir.file(dBase4 ? QStringLiteral("memo4.dbf") : QStringLiteral("memo3.dbf"));
        const QString dbt = QString(file).replace(QStringLiteral(".dbf"), QStringLiteral(".dbt"));
        {
            DBFHandle h = DBFCreateEx(QFile::encodeName(file).constData(), "LDID/201");
            DBFAddField(h, "NAME", FTString, 10, 0);
            DBFAddNativeFieldType(h, "NOTES", 'M', 10, 0);
            DBFWriteStringAttribute(h, 0, 0, "first");
            DBFWriteAttributeDirectly(h, 0, 1, const_cast<char*>("         1"));
            DBFWriteStringAttribute(h, 1, 0, "second");
            // The second row begins without a memo, so its later edit has to allocate a block
            // instead of replacing one.
            DBFWriteNULLAttribute(h, 1, 1);
            DBFClose(h);
            // The first byte tells the dataset which of the two memo layouts to expect.
            patchBytes(file, 0, QByteArray(1, dBase4 ? '\x8B' : '\x83'));
            // The first four bytes name the next free block: the header is block 0 and the single
            // memo fills block 1, so it is 2.
            QByteArray header = le32(2) + QByteArray(508, '\0');
            if (dBase4)
                header[20] = '\x00', header[21] = '\x02'; // block size 512
            QFile out(dbt);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(header + memoBlocks(cp1251(QStringLiteral("Первая заметка")), dBase4));
        }
        auto t = openTable(file);
        ASSERT_EQ(t->RecordCount(), 2);
        EXPECT_EQ(t->FieldByName(QStringLiteral("NOTES"))->DataType(), ftMemo);
        EXPECT_EQ(t->FieldByName(QStringLiteral("NOTES"))->AsString(), u"Первая заметка");
        // An edit of another field keeps the memo where it is.
        t->Edit();
        t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("one"));
        t->Post();
        t->Next();
        EXPECT_TRUE(t->FieldByName(QStringLiteral("NOTES"))->IsNull());
        QString longText;
        // Ten pieces of 10 characters and sixty of 11 make 760 bytes in code page 1251, so the
        // memo needs two blocks in either format.
        for (int i = 0; i < 70; ++i)
            longText += QStringLiteral("Строка %1; ").arg(i);
        t->Edit();
        t->FieldByName(QStringLiteral("NOTES"))->SetAsString(longText);
        t->Post();
        t->Append();
        t->FieldByName(QStringLiteral("NAME"))->SetAsString(QStringLiteral("third"));
        t->FieldByName(QStringLiteral("NOTES"))->SetAsString(QStringLiteral("Третья"));
        t->Post();
        t.reset();

        const QByteArray memo = fileBytes(dbt);
        DBFHandle h = DBFOpen(QFile::encodeName(file).constData(), "rb");
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(DBFGetRecordCount(h), 3);
        // The block numbers are taken from the table itself, so the memos are looked up where
        // another program would look for them.
        const quint32 blocks[] = {quint32(DBFReadIntegerAttribute(h, 0, 1)), quint32(DBFReadIntegerAttribute(h, 1, 1)),
                                  quint32(DBFReadIntegerAttribute(h, 2, 1))};
        DBFClose(h);
        // The edit of NAME must not give the memo a new block, which would leave the old one as
        // waste.
        EXPECT_EQ(blocks[0], 1u) << dBase4;
        EXPECT_EQ(memoAt(memo, blocks[0], dBase4), cp1251(QStringLiteral("Первая заметка"))) << dBase4;
        EXPECT_EQ(memoAt(memo, blocks[1], dBase4), cp1251(longText)) << dBase4;
        EXPECT_EQ(memoAt(memo, blocks[2], dBase4), cp1251(QStringLiteral("Третья"))) << dBase4;
        EXPECT_GT(blocks[2], blocks[1] + 1) << "a memo over 512 bytes takes more than one block";
        const auto* p = reinterpret_cast<const uchar*>(memo.constData());
        const quint32 nextFree = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
        // The free block number has to equal the size of the file in blocks. If it were too low,
        // the next program to add a memo would write over an existing one.
        EXPECT_EQ(qint64(nextFree) * 512, memo.size()) << dBase4;

        EXPECT_EQ(openTable(file)->FieldByName(QStringLiteral("NOTES"))->AsString(), u"Первая заметка");
    }
}

TEST_F(DesktopTables, DBaseMemoWithoutItsFileOrWithABadBlockIsRefused)
{
    const QString file = dir.file(QStringLiteral("lost.dbf"));
    DBFHandle h = DBFCreate(QFile::encodeName(file).constData());
    DBFAddNativeFieldType(h, "NOTES", 'M', 10, 0);
    // The table points to block 99, first with no memo file at all and later with one that is far
    // too short.
    DBFWriteAttributeDirectly(h, 0, 0, const_cast<char*>("        99"));
    DBFClose(h);
    TDesktopTable t;
    t.FileName = file;
    EXPECT_TRUE(errorOf([&] { t.UpdateFieldDefs(); }).contains(QStringLiteral("lost.dbt")));
    QFile dbt(dir.file(QStringLiteral("lost.dbt")));
    ASSERT_TRUE(dbt.open(QIODevice::WriteOnly));
    // Just the header block, with 1 as the next free block. Block 99 would begin at byte 50,688 of
    // a file of 512.
    dbt.write(le32(1) + QByteArray(508, '\0'));
    dbt.close();
    // The same dataset recovers once the memo file exists. The definitions need the file but not
    // its memos, so the bad block number is noticed only when the rows are read.
    t.UpdateFieldDefs();
    t.CreateFields();
    EXPECT_TRUE(errorOf([&] { t.Open(); }).contains(QStringLiteral("99")));
}

} // namespace
