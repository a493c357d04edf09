// The property-stream base: opening files (modes, detection, saving through a temporary file),
// the registry, the Default rules of the writes, strings, variants, and the deep copy.
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QPicture>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <limits>
#include <string_view>

using testsupport::TempDir;

namespace {

// Passed explicitly wherever a test must not depend on format detection or on which format is the
// default.
TPropertyStreamClass binary() { return TPropertyStreamBinary::ClassInfo(); }

// Gives the text of the Exception the action throws, or a null string when it throws nothing, so
// comparing with an expected message also fails when the call unexpectedly succeeds. Exceptions of
// other types pass through and end the test.
QString messageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QString();
}

// A file that cannot be opened yields a marker instead of an empty array, so a lost file is not
// mistaken for one that exists with no content.
QByteArray fileBytes(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return f.readAll();
}

// Keeps the process-wide registry as it was.
class RegistryGuard {
public:
    // The list is copied in the initializer, before the body empties the registry; swapping the
    // two would save nothing. Code under the guard starts with no registered class.
    RegistryGuard() : saved_(PropertyStreamClasses()) { ClearPropertyStreamClasses(); }
    ~RegistryGuard()
    {
        ClearPropertyStreamClasses();
        // Registers in the saved order, because detection asks the classes in the order of the
        // registry.
        for (auto cls : saved_)
            RegisterPropertyStreamClass(cls);
    }

private:
    std::vector<TPropertyStreamClass> saved_;
};

// Leaves a complete file with one item. The value "first" differs from the default "", otherwise
// the write would store nothing, and Close puts the content under the final name.
void writeSample(const QString& fileName)
{
    auto s = OpenPropertyStreamFile(fileName, FileMode::fmCreate, QString(), binary());
    s->WriteString("name", "first", "");
    s->Close();
}

} // namespace

// The refusal has to come from the mode check alone: the file exists and is readable, so no other
// error can hide a mode that was let through.
TEST(PrpStrmsFiles, ModesOtherThanReadAreRefusedBeforeTheFileIsTouched)
{
    TempDir dir;
    const QString name = dir.file("a.prp");
    writeSample(name);
    // 0x0022 is 0x0002 with 0x0020 added, so extra bits do not make a refused mode acceptable.
    for (uint16_t mode : {uint16_t(0x0001), uint16_t(0x0002), uint16_t(0x0022)})
        EXPECT_EQ(messageOf([&] { OpenPropertyStreamFile(name, mode); }),
                  QStringLiteral("Недопустимый режим работы с файлом"))
            << mode;
    // The file does not exist, yet the message is about the mode. An implementation that opened
    // the file first would report the missing file here.
    EXPECT_EQ(messageOf([&] { OpenPropertyStreamFile(dir.file("missing"), 0x0002); }),
              QStringLiteral("Недопустимый режим работы с файлом"));
    // Share bits combined with the read mode are accepted, so the check must not compare the whole
    // mode word with fmOpenRead.
    auto s = OpenPropertyStreamFile(name, FileMode::fmOpenRead | FileMode::fmShareDenyNone, QString(), binary());
    EXPECT_EQ(s->ReadString("name", ""), QStringLiteral("first"));
}

// The class is given in the call, so nothing has to be detected: the binary format itself must
// reject the content. An empty file counts as a wrong format, not as a stream without items.
TEST(PrpStrmsFiles, EmptyOrForeignFilesHaveTheWrongFormat)
{
    TempDir dir;
    struct Case {
        const char* what;
        QByteArray content;
    };
    const Case cases[] = {{"empty", QByteArray()}, {"text", QByteArray("not a property stream at all")}};
    for (const auto& c : cases) {
        const QString name = dir.file(QString::fromLatin1(c.what));
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.content);
        // QFile buffers its writes; without closing, the open below could see an empty file in the
        // "text" case as well.
        f.close();
        EXPECT_EQ(messageOf([&] { OpenPropertyStreamFile(name, FileMode::fmOpenRead, QString(), binary()); }),
                  QStringLiteral("Файл имеет неверный формат"))
            << c.what;
    }
}

// Covers both ways a stream can end without Close. An exception passing through its scope drops
// the new content, while leaving the scope normally saves it.
TEST(PrpStrmsFiles, CreatingReplacesTheFileOnlyWhenComplete)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeSample(name);
    // Reference for the comparisons below: the exact bytes of the finished first save.
    const QByteArray good = fileBytes(name);

    // A failure while the new content is written leaves the previous file as it was.
    EXPECT_THROW(
        {
            auto s = OpenPropertyStreamFile(name, FileMode::fmCreate, QString(), binary());
            s->WriteString("name", "second", "");
            throw EPropertyStream(QStringLiteral("сбой"));
        },
        EPropertyStream);
    EXPECT_EQ(fileBytes(name), good);
    // Hidden entries are listed too, since a temporary whose name starts with a dot would
    // otherwise go unnoticed.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1); // no temporary left

    // Until the stream is closed the file keeps its previous content too.
    {
        // No Close here: the end of the block destroys the stream, and that completes the save, as
        // the read of "third" below shows. The block above differs only in being left by an
        // exception, which must discard the content instead.
        auto s = OpenPropertyStreamFile(name, FileMode::fmCreate, QString(), binary());
        s->WriteString("name", "third", "");
        EXPECT_EQ(fileBytes(name), good);
    }
    auto r = OpenPropertyStreamFile(name, FileMode::fmOpenRead, QString(), binary());
    EXPECT_EQ(r->ReadString("name", ""), QStringLiteral("third"));
}

// A save killed before its commit leaves its temporary; the next save of the file removes it.
// Saving keeps the file's mode and saves through a link into its target.
TEST(PrpStrmsFiles, KilledSaveLeavesNothingForTheNextOne)
{
    TempDir dir;
    const QString name = dir.file("doc.prp");
    writeSample(name);
    const QByteArray good = fileBytes(name);
    // 0600 is narrower than what a new file gets under the usual umask, so a save that just moved
    // a fresh temporary into place would show up in the mode check at the end.
    ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0600), 0);
    // The target is relative, so it is resolved against the directory holding the link, not
    // against the working directory of the test.
    ASSERT_EQ(::symlink("doc.prp", QFile::encodeName(dir.file("link.prp")).constData()), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // SIGKILL cannot be caught and runs no destructors in the child, neither the stream's,
        // which would finish or undo the save, nor that of the child's copy of dir. The temporary
        // therefore stays behind for the parent to find.
        auto s = OpenPropertyStreamFile(name, FileMode::fmCreate, QString(), binary());
        s->WriteString("name", QString(100000, u'x'), "");
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells the intended death by signal from the _exit(1) fallback; only the former leaves the
    // state the rest of the test relies on.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(fileBytes(name), good);
    // Evaluated anew at each call, so it shows the directory before and after the next save.
    // Sorting by name makes the list comparable with a literal one.
    const auto hidden = [&] {
        return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    };
    ASSERT_EQ(hidden().size(), 3) << hidden().join(' ').toStdString(); // the file, the link, the temporary

    {
        // Saving through the link has two duties: to find and remove the temporary that was left
        // when the file was saved under its real name, and to write to the target without
        // replacing the link by a regular file.
        auto s = OpenPropertyStreamFile(dir.file("link.prp"), FileMode::fmCreate, QString(), binary());
        s->WriteString("name", "after", "");
        s->Close();
    }
    // Comparing the whole list proves both that the old temporary is gone and that this save left
    // none of its own.
    EXPECT_EQ(hidden(), QStringList({"doc.prp", "link.prp"}));
    EXPECT_TRUE(QFileInfo(dir.file("link.prp")).isSymLink());
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(name).constData(), &st), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto r = OpenPropertyStreamFile(name, FileMode::fmOpenRead, QString(), binary());
    EXPECT_EQ(r->ReadString("name", ""), QStringLiteral("after"));
}

// A property stream with two names, saved in place by a process killed at any moment of the
// rewrite: each of its 40 units reads back from every name, all of the old save or all of the
// new one.
TEST(PrpStrmsFiles, AStreamWithTwoNamesKilledAtAnyMomentOfItsSaveOpensWhole)
{
    // Each unit is a three-letter tag and 8000 copies of one letter, 8003 characters, so the 40
    // units hold 320120 in all. The letter follows the unit number: unit 0 has 'a', unit 25 'z',
    // unit 26 'a' again.
    const auto write = [](const QString& name, const QString& tag) {
        auto s = OpenPropertyStreamFile(name, FileMode::fmCreate, QString(), binary());
        for (int unit = 0; unit < 40; ++unit)
            s->WriteString(QStringLiteral("Unit_%1").arg(unit), tag + QString(8000, QChar(u'a' + unit % 26)), "");
        s->Close();
    };
    // Reduces each unit to its tag. A unit that is absent reads as an empty string and so matches
    // neither the old list nor the new one.
    const auto units = [](const QString& name) {
        QStringList tags;
        auto r = OpenPropertyStreamFile(name, FileMode::fmOpenRead, QString(), binary());
        for (int unit = 0; unit < 40; ++unit)
            tags << r->ReadString(QStringLiteral("Unit_%1").arg(unit), "").left(3);
        return tags;
    };
    // The two permitted results. A mixture such as 20 new tags followed by 20 old ones equals
    // neither list and fails.
    const QStringList old(40, QStringLiteral("old")), fresh(40, QStringLiteral("new"));
    int kills = 0, seenOld = 0, seenNew = 0;
    // Each round starts from a new directory and lets the child die one point later than the round
    // before. The loop ends with the first round in which the child survives, so the number of
    // points need not be known here.
    for (int point = 1;; ++point) {
        SCOPED_TRACE(point);
        // Stops the loop if the child is killed in every round, which would otherwise repeat
        // forever.
        ASSERT_LT(point, 100) << "the save never ran to its end";
        TempDir dir;
        const QString name = dir.file("doc.prp");
        const QString other = dir.file("other.prp");
        write(name, QStringLiteral("old"));
        // A hard link makes two equal names of one file. Renaming a temporary over one of them
        // would separate the two and leave the other with the old content, hence the rewrite in
        // place.
        ASSERT_EQ(::link(QFile::encodeName(name).constData(), QFile::encodeName(other).constData()), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The variable is set after the fork, so it exists only in the child; the parent's own
        // writes and reads run without it. The child leaves through _exit in either case and so
        // never returns into the test runner; status 3 marks an exception during the save.
        if (child == 0) {
            ::setenv("KELVO_SAVE_KILL_AT", QByteArray::number(point).constData(), 1);
            try {
                write(name, QStringLiteral("new"));
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Only SIGKILL counts as the planned end. A crash by another signal falls through to the
        // assertion below and fails instead of passing for a kill point.
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!killed)
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        // Adds 1 for a killed round and 0 for the last one.
        kills += killed;
        // The name the save was not given is opened first, so the first look at the file after a
        // kill comes through the other link. Reading the two in the reverse order would test less
        // of that case.
        for (const QString& n : {other, name}) {
            const QStringList got = units(n);
            EXPECT_TRUE(got == old || got == fresh) << n.toStdString() << ": " << got.join(' ').toStdString();
            seenOld += got == old;
            seenNew += got == fresh;
        }
        // Checked after the comparison, so the completed save is verified through both names as
        // well.
        if (!killed)
            break;
    }
    // Guards against a test that passes without testing: if the kill variable had no effect, the
    // first round would end the loop with no kills.
    EXPECT_GE(kills, 8);
    // Both outcomes must have been seen; kills that all fell on one side of the changeover would
    // leave the other untested.
    EXPECT_GT(seenOld, 0);
    EXPECT_GT(seenNew, 0);
}

// Creating ignores what the file held: the sample's item is not visible in the new stream, and no
// class is detected from the old content.
TEST(PrpStrmsFiles, CreatingWithoutAClassGivesTheDefaultFormat)
{
    TempDir dir;
    const QString name = dir.file("new.prp");
    writeSample(name);
    auto s = OpenPropertyStreamFile(name, FileMode::fmCreate);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ItemCount(), 0);
    // With no class given, the memory stream must choose the same default as the file stream; the
    // type comparison below checks that.
    auto m = CreateMemoryPropertyStream();
    EXPECT_EQ(m->ItemCount(), 0);
    // typeid on a reference to a polymorphic object gives its dynamic type, so the concrete stream
    // classes are compared and not the type the functions declare.
    const auto& made = *m;
    const auto& source = *s;
    EXPECT_STREQ(typeid(made).name(), typeid(source).name());
}

TEST(PrpStrmsRegistry, DetectionAsksTheClassesInOrderAndReadsFromTheStart)
{
    // Starts with an empty registry; the steps below depend on which classes are registered at
    // that moment.
    RegistryGuard guard;
    TMemoryStream data;
    {
        // With false the property stream works on data directly, and leaving the block finishes
        // the content before it is examined.
        auto s = OpenPropertyStreamOnStream(data, QString(), false, binary());
        s->WriteInteger("x", 42, 0);
    }
    data.SetPosition(0);
    // With nothing registered, only the default class can still recognise the data, so the
    // expected answer depends on whether the binary format is that default.
    EXPECT_EQ(FindPropertyStreamClassForStream(data, QString()),
              DefaultPropertyStreamClass() == binary() ? binary() : nullptr);
    RegisterPropertyStreamClass(binary());
    RegisterPropertyStreamClass(binary()); // registered once
    EXPECT_EQ(PropertyStreamClasses().size(), 1u);
    data.SetPosition(10); // a stream positioned in the middle is read from its start
    // The search alone judges from the current position and finds nothing at 10. The open that
    // follows goes back to the start by itself, so callers of the search must position the stream
    // first.
    EXPECT_EQ(FindPropertyStreamClassForStream(data, QString()), nullptr);
    auto s = OpenPropertyStreamOnStream(data, QString());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ReadInteger("x", 0), 42);
    // Through an IStream as well; the property stream holds the reference.
    TMemoryStream copy(data.Bytes());
    // The adapter works on copy, which is declared earlier and therefore outlives it.
    auto adapter = MakeCom<TStreamAdapter>(copy);
    auto t = OpenPropertyStream(ComPtr<IStream>(adapter), QString());
    EXPECT_EQ(t->ReadInteger("x", 0), 42);
    // Reading through the adapter moved the position of copy, and the class search needs the
    // beginning again.
    copy.SetPosition(0);
    EXPECT_EQ(FindPropertyStreamClass(adapter.Get(), QString()), binary());
    // Copied into memory first: writes never reach the given stream.
    auto u = OpenPropertyStreamOnStream(copy, QString(), true);
    u->Clear();
    u->WriteInteger("y", 1, 0);
    // Destroys the stream before the comparison, so anything it might still write on destruction
    // would already show in copy.
    u.reset();
    EXPECT_EQ(copy.Bytes(), data.Bytes());
}

TEST(PrpStrmsWrites, DefaultRulesAndStreams)
{
    auto s = CreateMemoryPropertyStream(QString(), binary());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The value equals its default, so no item is stored. The read further down then returns 7,
    // the default of the reader: a default given to a write is not remembered.
    s->WriteInteger("i", 5, 5);
    // The difference of 1e-13 is within the tolerance, so the value counts as the default and is
    // left out; an exact comparison would store it.
    s->WriteDoubleDef("d1", 1.0, 1.0 + 1e-13);
    // NaN compares unequal to itself, so the default rule has to treat two NaNs as equal
    // explicitly. Against 0.0 in the next write, NaN is a real value and must be stored.
    s->WriteDoubleDef("d2", nan, nan);
    s->WriteDoubleDef("d3", nan, 0.0);
    s->WriteByte("by", 0x1FF & 0xFF, 0);
    TMemoryStream memory(QByteArray("abc"));
    memory.SetPosition(2); // the whole content is written, whatever the position
    s->WriteStream("st", &memory);
    // A null stream is an error here, unlike a null string list or a null picture, which simply
    // leave no item.
    EXPECT_EQ(messageOf([&] { s->WriteStream("none", nullptr); }), QStringLiteral("Поток не задан"));
    s->Rewind();
    struct Case {
        const char* name;
        bool exists;
    };
    for (const Case c : {Case{"i", false}, Case{"d1", false}, Case{"d2", false}, Case{"d3", true}, Case{"st", true}})
        EXPECT_EQ(s->ItemExists(c.name), c.exists) << c.name;
    EXPECT_EQ(s->ReadInteger("i", 7), 7);
    EXPECT_TRUE(std::isnan(s->ReadDouble("d3", 0)));
    EXPECT_EQ(s->ReadByte("by", 0), 0xFF);
    // Exactly three bytes and no terminator, which is why the comparison passes the length.
    char abc[3];
    EXPECT_TRUE(s->ReadBinary("st", abc, 3));
    EXPECT_EQ(QByteArray(abc, 3), QByteArray("abc"));
}

// Separates three cases: a list with content, an empty list, which is still an item, and a null
// list, which is none.
TEST(PrpStrmsWrites, StringListsRoundTrip)
{
    auto s = CreateMemoryPropertyStream(QString(), binary());
    // The empty string in the middle must survive, so entries cannot be dropped or merged when the
    // list is stored.
    const QStringList full{QStringLiteral("один"), QString(), QStringLiteral("три")};
    const QStringList empty;
    s->WriteStrings("full", &full);
    s->WriteStrings("empty", &empty);
    s->WriteStrings("none", nullptr);
    s->Rewind();
    // Holds an old entry so that reading is shown to replace the content and not to append to it.
    QStringList list{QStringLiteral("old")};
    EXPECT_TRUE(s->ReadStrings("full", &list));
    EXPECT_EQ(list, full);
    EXPECT_TRUE(s->ReadStrings("empty", &list));
    EXPECT_TRUE(list.isEmpty());
    list = QStringList{QStringLiteral("old")};
    // A missing item returns false but still empties the list, so a caller cannot go on with stale
    // entries.
    EXPECT_FALSE(s->ReadStrings("none", &list));
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(s->ReadStrings("full", nullptr));
}

TEST(PrpStrmsVariants, EachVariantKeepsItsOwnValue)
{
    auto s = CreateMemoryPropertyStream(QString(), binary());
    // Two different integers are among the values, so a value stored under a name shared by
    // several variants would come back wrong for one of them. The byte array is given with its
    // length because it contains zero bytes.
    const TVariant values[] = {TVariant(12),
                               TVariant(34),
                               TVariant(2.5),
                               TVariant(QStringLiteral("текст")),
                               TVariant(true),
                               TVariant::FromByte(7),
                               TVariant::FromDate(45000.5),
                               TVariant::FromByteArray(QByteArray("\x41\x00\x42\x00", 4))};
    for (size_t i = 0; i < std::size(values); ++i)
        s->WriteVariant(QStringLiteral("Value_%1").arg(i), values[i]);
    s->Rewind();
    for (size_t i = 0; i < std::size(values); ++i) {
        TVariant v;
        s->ReadVariant(QStringLiteral("Value_%1").arg(i), v);
        // Checks the type separately, so a failure tells a changed type apart from a changed
        // value.
        EXPECT_EQ(v.VarType(), values[i].VarType()) << i;
        EXPECT_EQ(v, values[i]) << i;
    }
    // Starts with 5 to show that reading an absent name resets the variant to empty and does not
    // leave it as it was.
    TVariant missing(5);
    s->ReadVariant("absent", missing);
    EXPECT_TRUE(missing.IsEmpty());
}

TEST(PrpStrmsVariants, ValuesWrittenUnderTheSharedNameStillRead)
{
    auto s = CreateMemoryPropertyStream(QString(), binary());
    // Builds the layout by hand: the type under the variant's own name, the value under the plain
    // item "Name". ReadVariant finds no value of its own for Value_0 and must fall back to that
    // item.
    s->WriteInteger("Value_0_VarDataType", varInteger, 0);
    s->WriteInteger("Name", 12, 0);
    s->Rewind();
    TVariant v;
    s->ReadVariant("Value_0", v);
    EXPECT_EQ(v, TVariant(12));
}

namespace {

// Fills a stream with items of many types plus a nested directory. The defaults differ from the
// values, so zero, false and the empty string are really stored and the copy has them to carry
// over.
void fillTree(TPropertyStream& s)
{
    s.WriteInteger("i", 0, 1); // zero values are copied as well
    s.WriteInt64("i64", 0, 1);
    s.WriteDateTime("t", 0.0, 1.0);
    s.WriteDouble("nan", std::numeric_limits<double>::quiet_NaN());
    s.WriteString("empty", "", "x");
    s.WriteBoolean("f", false, true);
    s.WriteBinary("bin", "xyz", 3);
    // Different on each run, so the copy is compared with a dump of the source and not with a
    // fixed text.
    s.WriteGUID("g", CreateGUID());
    s.WriteXYZM("p", 1, 2, 3, 4);
    s.WriteIdXYZM("q", 5, 1, 2, 3, 4);
    s.WriteIntegerXY("ixy", 0, 0);
    TPngImage png;
    QImage image(2, 2, QImage::Format_ARGB32);
    image.fill(Qt::green);
    png.SetImage(image);
    s.WritePicture("pic", &png);
    // The new directory becomes the current one and receives the following writes until it is
    // closed. The two CloseDirectory calls at the end balance this one and "subsub", which stays
    // empty.
    s.CreateDirectory("sub");
    s.WriteString("leaf", "лист", "");
    s.CreateDirectory("subsub");
    s.CloseDirectory();
    s.CloseDirectory();
}

// The items of the current directory as text, deeply.
QString dump(TPropertyStream& s)
{
    // Two streams with the same items in the same order give the same text, so one string
    // comparison covers a whole tree.
    QString out;
    for (int i = 0; i < s.ItemCount(); ++i) {
        TPropertyItemType type{};
        QString name;
        s.GetItem(i, type, name);
        out += QStringLiteral("%1:%2=").arg(name).arg(int(type));
        if (type == TPropertyItemType::Directory) {
            // Index i belongs to the current directory, so each successful open must be matched by
            // a close before the loop goes on.
            if (s.OpenDirectory(name)) {
                out += QLatin1Char('{') + dump(s) + QLatin1Char('}');
                s.CloseDirectory();
            }
        } else {
            // Asks for the item as text, integer and real number whatever its type, with the
            // defaults filling in where a read yields nothing. This avoids a branch for each type,
            // and the size adds what these reads do not show.
            out += s.ReadString(name, QString()) + QString::number(s.ReadInt64(name, -1))
                   + QString::number(s.ReadDouble(name, -1)) + QString::number(s.GetItemSize(name));
        }
        out += QLatin1Char(';');
    }
    return out;
}

} // namespace

TEST(PrpStrmsCopy, CopiesEveryItemTypeDeeplyOrFlat)
{
    auto source = CreateMemoryPropertyStream(QString(), binary());
    fillTree(*source);
    source->Rewind();
    // Taken before copying and used as the reference for the deep copy.
    const QString expected = dump(*source);

    auto deep = CreateMemoryPropertyStream(QString(), binary());
    CopyPropertyStream(*source, deep.get(), true);
    deep->Rewind();
    EXPECT_EQ(dump(*deep), expected);
    // An empty string is still an item in the source, so the copy must not apply a default rule
    // that would drop it.
    EXPECT_TRUE(deep->ItemExists("empty"));
    auto pic = deep->ReadGraphic("pic");
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Width(), 2);

    auto flat = CreateMemoryPropertyStream(QString(), binary());
    CopyPropertyStream(*source, flat.get(), false);
    flat->Rewind();
    EXPECT_FALSE(flat->ItemExists("sub"));
    // Without recursion the root loses exactly its one directory, "sub"; the other items stay.
    EXPECT_EQ(flat->ItemCount(), source->ItemCount() - 1);

    EXPECT_EQ(messageOf([&] { CopyPropertyStream(*source, nullptr, true); }),
              QStringLiteral("Поток, куда копировать, не задан"));
}

TEST(PrpStrmsDebugMode, OverrideDecidesAndFallsBack)
{
    SetPropertyStreamDebugModeOverride(true);
    EXPECT_TRUE(PropertyStreamDebugMode());
    SetPropertyStreamDebugModeOverride(false);
    EXPECT_FALSE(PropertyStreamDebugMode());
    // The override lives outside the test, so it has to be removed or it would reach the tests
    // that run later.
    SetPropertyStreamDebugModeOverride(std::nullopt);
}

TEST(PrpStrmsPictures, ReadGraphicFindsTheKindThatWasWritten)
{
    // Width and height differ, so exchanging them would be noticed.
    QImage image(5, 3, QImage::Format_RGB32);
    image.fill(Qt::yellow);
    std::vector<std::unique_ptr<TGraphic>> graphics;
    // The objects are created as raw pointers and each is handed to its unique_ptr in the loop
    // body. The common base lets one image fill all three kinds.
    for (auto* raster : std::initializer_list<TRasterGraphic*>{new TBitmap, new TJPEGImage, new TPngImage}) {
        raster->SetImage(image);
        graphics.emplace_back(raster);
    }
    auto metafile = std::make_unique<TMetafile>();
    QPicture picture;
    {
        // The inner block destroys the painter, which ends the recording; the picture must be
        // finished before it is handed to the metafile.
        QPainter painter(&picture);
        painter.drawLine(0, 0, 20, 10);
    }
    metafile->SetPicture(picture);
    graphics.push_back(std::move(metafile));

    auto s = CreateMemoryPropertyStream(QString(), binary());
    // The class name serves as the item name, so each kind can be looked up again below without a
    // second table.
    for (const auto& g : graphics)
        s->WritePicture(g->ClassName(), g.get());
    s->WritePicture("none", nullptr);
    s->Rewind();
    EXPECT_FALSE(s->ItemExists("none"));
    for (const auto& g : graphics) {
        // No class is passed in: the kind of graphic must follow from the stored item, and the
        // class name check confirms the choice.
        auto read = s->ReadGraphic(g->ClassName());
        ASSERT_TRUE(read) << g->ClassName().toStdString();
        EXPECT_EQ(read->ClassName(), g->ClassName());
        EXPECT_EQ(read->Width(), g->Width());
        EXPECT_EQ(read->Height(), g->Height());
    }
    EXPECT_FALSE(s->ReadGraphic("missing"));
    // With no object to read into, the call returns false and does not throw.
    EXPECT_FALSE(s->ReadPicture("TBitmap", nullptr));
}

TEST(PrpStrmsFiles, CreatingOverAFileOthersKeepFromWritingFails)
{
    TempDir dir;
    const QString name = dir.file("locked.prp");
    writeSample(name);
    const QByteArray good = fileBytes(name);
    // Denies writing to others while it lives. The sharing rule must hold even between two streams
    // of the same process.
    TFileStream holder(name, FileMode::fmOpenRead | FileMode::fmShareDenyWrite);
    // The failure has to come when the stream is opened. New content goes to a temporary first, so
    // without checking the target at that point the conflict could go unnoticed until the save.
    EXPECT_THROW(OpenPropertyStreamFile(name, FileMode::fmCreate, QString(), binary()), EFCreateError);
    EXPECT_EQ(fileBytes(name), good);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(PrpStrmsVariants, ZeroValuesDoNotFallBackToAnItemCalledName)
{
    auto s = CreateMemoryPropertyStream(QString(), binary());
    // An ordinary item that happens to bear the name used by the shared layout. The fallback of
    // ReadVariant must not pick it up for a variant whose own value is zero or empty.
    s->WriteString("Name", "объект", "");
    s->WriteVariant("Zero", TVariant(0));
    s->WriteVariant("Empty", TVariant(QString()));
    s->Rewind();
    TVariant zero, empty;
    s->ReadVariant("Zero", zero);
    s->ReadVariant("Empty", empty);
    // If a zero were taken for a missing value, the read would go on to "Name" and find the text
    // there instead of 0.
    EXPECT_EQ(zero, TVariant(0));
    EXPECT_EQ(empty, TVariant(QString()));
}

namespace {

// Each bound is a lower index and a count, so {-1, 3} covers -1, 0 and 1. The number of values
// must equal the product of the counts.
TVariant safeArray(TVarType elementType, std::vector<TSafeArrayBound> bounds, const std::vector<TVariant>& values)
{
    TSafeArray array(elementType, std::move(bounds));
    std::vector<TVariant> elements = values;
    // Storage order: the first index varies fastest; the test gives elements in that order.
    for (size_t k = 0; k < values.size(); ++k) {
        // Splits the running number k into indices, the first dimension taking the lowest digit.
        // With bounds {1, 2} and {-1, 3}, k = 3 gives 1 + 3 % 2 = 2, leaves 3 / 2 = 1, then gives
        // -1 + 1 % 3 = 0: indices (2, 0). An empty array has no values, so the division by a count
        // of 0 is not reached.
        std::vector<int32_t> indices;
        int64_t rest = static_cast<int64_t>(k);
        // Dimensions are numbered from 1, not from 0.
        for (int32_t d = 1; d <= array.DimCount(); ++d) {
            const int32_t count = array.HighBound(d) - array.LowBound(d) + 1;
            indices.push_back(array.LowBound(d) + static_cast<int32_t>(rest % count));
            rest /= count;
        }
        array.Put(indices, values[k]);
    }
    return TVariant::FromSafeArray(std::move(array));
}

// Every variant kind is written by one property stream, and read by another opened on the
// stored bytes, in each of the three formats.
TEST(PrpStrmsVariants, EveryKindRoundTripsThroughTheStoredBytesOfEachFormat)
{
    // Two by three elements with lower bounds 1 and -1, so bounds lost in storage would make the
    // result unequal. It is used both as a value and as an element of the array of variants.
    const TVariant nested = safeArray(varInteger, {{1, 2}, {-1, 3}},
                                      {TVariant(1), TVariant(2), TVariant(3), TVariant(4), TVariant(5), TVariant(6)});
    // The names appear only in failure messages. The values sit at the limits of their types,
    // where a detour through a narrower or signed type would change them, and the byte arrays
    // carry explicit lengths because they contain zero bytes.
    const std::vector<std::pair<const char*, TVariant>> values = {
        {"int64 min", TVariant(std::numeric_limits<int64_t>::min())},
        {"int64 -1", TVariant(int64_t(-1))},
        {"int64 big", TVariant(int64_t(1) << 40)},
        {"uint64 max", TVariant::FromUInt64(std::numeric_limits<uint64_t>::max())},
        {"uint64 zero", TVariant::FromUInt64(0)},
        {"word", TVariant::FromWord(65535)},
        {"longword", TVariant::FromLongWord(0xFFFFFFFFu)},
        {"shortint", TVariant::FromShortInt(-128)},
        {"integer", TVariant(int32_t(-7))},
        {"byte array as text", TVariant::FromByteArray(QByteArray("\x41\x00\x42\x00", 4))},
        {"array of variants", safeArray(varVariant, {{0, 6}},
                                        {TVariant(int32_t(1)), TVariant::FromOleStr(QStringLiteral("два")), TVariant(),
                                         TVariant(int64_t(-5)), TVariant(2.5), nested})},
        {"2-D integers with bounds", nested},
        {"doubles", safeArray(varDouble, {{5, 2}}, {TVariant(0.1), TVariant(-1e300)})},
        {"empty array", safeArray(varVariant, {{0, 0}}, {})},
        {"bytes under another array type", TVariant::FromByteArray(QByteArray("\x00\x01\xFF", 3), varArray | varByte)},
    };
    for (TPropertyStreamClass cls :
         {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo(), TPropertyStreamXML::ClassInfo()}) {
        // Shared between the writing and the reading stream. The writer's block ends before the
        // bytes are read, so its content is complete by then.
        auto bytes = std::make_shared<TMemoryStream>();
        {
            auto s = OpenPropertyStream(bytes, QStringLiteral("Values"), false, cls);
            for (size_t i = 0; i < values.size(); ++i)
                s->WriteVariant(QStringLiteral("V%1").arg(i), values[i].second);
        }
        bytes->SetPosition(0);
        // No class is given, so each format must also be recognised from its own bytes.
        auto s = OpenPropertyStream(bytes, QStringLiteral("Values"));
        for (size_t i = 0; i < values.size(); ++i) {
            TVariant v;
            s->ReadVariant(QStringLiteral("V%1").arg(i), v);
            EXPECT_EQ(v.VarType(), values[i].second.VarType()) << values[i].first;
            EXPECT_EQ(v, values[i].second) << values[i].first << " in " << cls->ClassName;
        }
    }
}

// Damaged array directories end in the unit's exception, never in a huge allocation.
TEST(PrpStrmsVariants, DamagedArraysAreRefused)
{
    // Each case describes the directory of a one-value array variant in which one field
    // contradicts the rest.
    struct Case {
        const char* what;
        int32_t elementType;
        int32_t dims;
        int32_t count;
    };
    const Case cases[] = {
        {"more elements than items", varVariant, 1, 1000000000},
        {"negative count", varVariant, 1, -1},
        {"element type of another array", varInteger, 1, 0},
        {"too many dimensions", varVariant, 1000, 1},
    };
    for (const Case& c : cases) {
        auto s = CreateMemoryPropertyStream(QString(), binary());
        // Writes the stored layout directly, since WriteVariant would produce a consistent one. No
        // elements are added, so a billion announced elements have nothing behind them. A value
        // equal to the default 0, as the count in the third case, leaves no item at all.
        s->WriteInteger("V_VarDataType", varArray | varVariant, 0);
        s->CreateDirectory("V_Value");
        s->WriteInteger("ElementType", c.elementType, 0);
        s->WriteInteger("DimCount", c.dims, 0);
        s->WriteInteger("Count_1", c.count, 0);
        s->CloseDirectory();
        s->Rewind();
        TVariant v;
        EXPECT_THROW(s->ReadVariant("V", v), EPropertyStream) << c.what;
        // This item lies outside "V_Value", so finding it shows that the failed read closed the
        // directory it had entered.
        EXPECT_EQ(s->ReadInteger("V_VarDataType", 0), varArray | varVariant) << "the stream stays usable: " << c.what;
    }
}

} // namespace

namespace {

// One point kind as the public calls see it: the write of a value and the read back into
// fresh variables (the Id first when the kind has one).
struct PointCall {
    // Serves both as the item name in the stream and as the label in failure messages.
    const char* what;
    std::function<void(TPropertyStream&, const QString&, const std::vector<double>&)> write;
    // Returns whether the item was found and hands over the variables even when it was not, so a
    // test can see what a failed read did to them.
    std::function<bool(TPropertyStream&, const QString&, std::vector<double>&)> read;
    // Fields in the order of the call, the Id first if there is one. Integers are held as doubles
    // without loss, since a double represents each int32 exactly.
    std::vector<double> value;
};

// The values probe edges: negative zero, infinity, very large and small numbers, 1/3 and both
// limits of int32. None of them contains 9, the start value of the read variables, so a 9 after a
// read means that the variable was not touched.
std::vector<PointCall> pointCalls()
{
    using V = std::vector<double>;
    using S = TPropertyStream;
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"XY",
         [](S& s, const QString& n, const V& v) { s.WriteXY(n, v[0], v[1]); },
         [](S& s, const QString& n, V& v) {
             double x = 9, y = 9;
             const bool found = s.ReadXY(n, x, y);
             v = {x, y};
             return found;
         },
         {-0.0, 0.1}},
        {"XYZ",
         [](S& s, const QString& n, const V& v) { s.WriteXYZ(n, v[0], v[1], v[2]); },
         [](S& s, const QString& n, V& v) {
             double x = 9, y = 9, z = 9;
             const bool found = s.ReadXYZ(n, x, y, z);
             v = {x, y, z};
             return found;
         },
         {1e-300, 0, -1.5e300}},
        {"XYZM",
         [](S& s, const QString& n, const V& v) { s.WriteXYZM(n, v[0], v[1], v[2], v[3]); },
         [](S& s, const QString& n, V& v) {
             double x = 9, y = 9, z = 9, m = 9;
             const bool found = s.ReadXYZM(n, x, y, z, m);
             v = {x, y, z, m};
             return found;
         },
         {0, 0, 0, -inf}},
        {"IdXY",
         [](S& s, const QString& n, const V& v) { s.WriteIdXY(n, int32_t(v[0]), v[1], v[2]); },
         [](S& s, const QString& n, V& v) {
             int32_t id = 9;
             double x = 9, y = 9;
             const bool found = s.ReadIdXY(n, id, x, y);
             v = {double(id), x, y};
             return found;
         },
         {-7, 2.5, -1}},
        {"IdXYZ",
         [](S& s, const QString& n, const V& v) { s.WriteIdXYZ(n, int32_t(v[0]), v[1], v[2], v[3]); },
         [](S& s, const QString& n, V& v) {
             int32_t id = 9;
             double x = 9, y = 9, z = 9;
             const bool found = s.ReadIdXYZ(n, id, x, y, z);
             v = {double(id), x, y, z};
             return found;
         },
         {2147483647, 0, 3.25, 0}},
        {"IdXYZM",
         [](S& s, const QString& n, const V& v) { s.WriteIdXYZM(n, int32_t(v[0]), v[1], v[2], v[3], v[4]); },
         [](S& s, const QString& n, V& v) {
             int32_t id = 9;
             double x = 9, y = 9, z = 9, m = 9;
             const bool found = s.ReadIdXYZM(n, id, x, y, z, m);
             v = {double(id), x, y, z, m};
             return found;
         },
         {0, 0, 0, 0, 1.0 / 3}},
        {"IntegerXY",
         [](S& s, const QString& n, const V& v) { s.WriteIntegerXY(n, int32_t(v[0]), int32_t(v[1])); },
         [](S& s, const QString& n, V& v) {
             int32_t x = 9, y = 9;
             const bool found = s.ReadIntegerXY(n, x, y);
             v = {double(x), double(y)};
             return found;
         },
         {-2147483648.0, 1}},
    };
}

// Equal including the sign of zero.
bool samePoint(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // -0.0 == 0.0 is true, so the sign bit needs its own comparison. NaN would never match,
        // which is why the point values contain none.
        if (a[i] != b[i] || std::signbit(a[i]) != std::signbit(b[i]))
            return false;
    }
    return true;
}

// The text format is the last entry; the tests compare against it where the kind of an item is not
// stored.
const TPropertyStreamClass kAllFormats[] = {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo(),
                                            TPropertyStreamXML::ClassInfo()};

} // namespace

// Every point kind, written by one stream and read by another on the stored bytes, in every
// format; each item is also copied into every format and read there.
TEST(PrpStrmsPoints, EveryKindRoundTripsAndCopiesInEveryFormat)
{
    const std::vector<PointCall> calls = pointCalls();
    // A kind added to the library's table without an entry in pointCalls fails here instead of
    // staying untested.
    ASSERT_EQ(calls.size(), std::size(PointItemKinds));
    for (TPropertyStreamClass from : kAllFormats) {
        auto bytes = std::make_shared<TMemoryStream>();
        {
            auto s = OpenPropertyStream(bytes, QStringLiteral("Points"), false, from);
            for (const PointCall& c : calls)
                c.write(*s, QString::fromLatin1(c.what), c.value);
            s->Close();
        }
        bytes->SetPosition(0);
        auto r = OpenPropertyStream(bytes, QStringLiteral("Points"), false, from);
        for (const PointCall& c : calls) {
            std::vector<double> got;
            EXPECT_TRUE(c.read(*r, QString::fromLatin1(c.what), got)) << c.what << " in " << from->ClassName;
            EXPECT_TRUE(samePoint(got, c.value)) << c.what << " in " << from->ClassName;
        }
        for (TPropertyStreamClass to : kAllFormats) {
            auto copy = CreateMemoryPropertyStream(QStringLiteral("Points"), to);
            // The same source is copied once for each target format, so it has to go back to its
            // beginning each time.
            r->Rewind();
            CopyPropertyStream(*r, copy.get(), true);
            for (const PointCall& c : calls) {
                // The text format keeps no types: a copy out of it takes the kind the element's
                // attributes show, which is the written kind only when no field was left out.
                const bool textShowsKind =
                    std::string_view(c.what) != "IntegerXY"
                    && std::none_of(c.value.begin(), c.value.end(), [](double v) { return v == 0; });
                // The test for zero also holds for -0.0. Of the values in pointCalls only those of
                // IdXY, -7, 2.5 and -1, contain no zero and are not of the integer kind, so copies
                // out of the text format are checked for that kind alone.
                if (from == TPropertyStreamXML::ClassInfo() && !textShowsKind)
                    continue;
                std::vector<double> got;
                EXPECT_TRUE(c.read(*copy, QString::fromLatin1(c.what), got))
                    << c.what << " from " << from->ClassName << " to " << to->ClassName;
                EXPECT_TRUE(samePoint(got, c.value))
                    << c.what << " from " << from->ClassName << " to " << to->ClassName;
            }
        }
    }
}

// The typed formats find a point item only under its own kind and leave the variables alone
// when they do not; the text format, which keeps no types, reads any element and sets the
// variables to zero first.
TEST(PrpStrmsPoints, OtherKindsAndMissingItems)
{
    const std::vector<PointCall> calls = pointCalls();
    for (TPropertyStreamClass cls : kAllFormats) {
        const bool typed = cls != TPropertyStreamXML::ClassInfo();
        auto s = CreateMemoryPropertyStream(QStringLiteral("Points"), cls);
        for (const PointCall& c : calls)
            c.write(*s, QString::fromLatin1(c.what), c.value);
        for (const PointCall& reader : calls) {
            for (const PointCall& item : calls) {
                // Both loops run over the same vector by reference, so equal addresses mean the
                // reader's own kind, which the round trip test covers. That leaves 7 * 6 = 42
                // mismatched pairs for each format.
                if (&reader == &item)
                    continue;
                std::vector<double> got;
                // Finding the item is an error in the typed formats and expected in the text
                // format, hence the negation.
                EXPECT_EQ(reader.read(*s, QString::fromLatin1(item.what), got), !typed)
                    << reader.what << " of " << item.what << " in " << cls->ClassName;
                if (typed)
                    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](double v) { return v == 9; }))
                        << reader.what << " of " << item.what << " in " << cls->ClassName;
            }
            std::vector<double> got;
            EXPECT_FALSE(reader.read(*s, QStringLiteral("missing"), got)) << reader.what << " in " << cls->ClassName;
            // After a failed read the typed formats still show the start value 9, and the text
            // format shows the zeros it set first.
            const double expected = typed ? 9 : 0;
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [&](double v) { return v == expected; }))
                << reader.what << " in " << cls->ClassName;
        }
    }
}

// Integer coordinates travel as doubles inside the library; a value that is not a whole int32
// is refused rather than cut.
TEST(PrpStrmsPoints, IntegerKindRefusesCoordinatesThatAreNotWholeInt32s)
{
    // The pointer is used unchecked, so the table must contain the integer kind.
    const TPointItemKind& kind = *FindPointItemKind(TPropertyItemType::IntegerXY);
    // One value with a fraction, the first whole numbers beyond either end of int32, and NaN, for
    // which ordered comparisons are false, so a range check that only looks for too small or too
    // large would let it pass.
    for (double bad : {0.5, 2147483648.0, -2147483649.0, std::numeric_limits<double>::quiet_NaN()}) {
        for (TPropertyStreamClass cls : kAllFormats) {
            auto s = CreateMemoryPropertyStream(QString(), cls);
            // Goes through the general point write, because WriteIntegerXY takes int32 arguments
            // and could not carry these values. The refusal is required of all three formats.
            EXPECT_THROW(s->WritePointItem("p", kind, {0, {bad, 0}}), EPropertyStream) << bad << " " << cls->ClassName;
        }
    }
}
