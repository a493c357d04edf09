// Stream primitives: byte layouts, limits of stored counts, version check, variants, the file
// create fallback, TOleStream over an adapter, and the arena heap's block rules.
#include "StrmUtls.h"
#include "TestSupport.h"

#include <algorithm>
#include <QFile>
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <sys/time.h>

using testsupport::fromHex;
using testsupport::hex;
using testsupport::messageOf;

namespace {

// The stream starts at position 0 over the decoded bytes, ready for a reader.
TMemoryStream streamOf(const char* hexText) { return TMemoryStream(fromHex(hexText)); }

// A memory stream that counts the reads asked of it.
class CountingStream : public TMemoryStream {
public:
    using TMemoryStream::TMemoryStream;
    // Counts calls, including those that deliver fewer bytes than asked or none.
    int reads = 0;
    // Largest size asked for, not delivered, so an oversized request shows even on a stream of a
    // few bytes.
    int64_t largestRead = 0;
    // Records the request before passing it on. Being a derived class, it also sends strings
    // through the streamed path rather than the in-place one.
    int64_t Read(void* buffer, int64_t count) override
    {
        ++reads;
        largestRead = std::max(largestRead, count);
        return TMemoryStream::Read(buffer, count);
    }
};

} // namespace

TEST(StrmUtls, WriterLayouts)
{
    struct Case {
        const char* name;
        void (*write)(TStream&);
        const char* bytes;
    };
    // Numbers are little-endian, so -2 becomes FE FF FF FF. A string is a 32-bit character count
    // followed by one byte per character in the Cyrillic code page: "Яa" gives 2, then DF 61. An
    // empty string is the count alone.
    const Case cases[] = {
        {"byte", [](TStream& s) { WriteStreamByte(s, 0xAB); }, "AB"},
        {"true", [](TStream& s) { WriteStreamBoolean(s, true); }, "01"},
        {"false", [](TStream& s) { WriteStreamBoolean(s, false); }, "00"},
        {"integer", [](TStream& s) { WriteStreamInteger(s, -2); }, "FE FF FF FF"},
        {"cardinal", [](TStream& s) { WriteStreamCardinal(s, 0x01020304); }, "04 03 02 01"},
        {"version", [](TStream& s) { WriteStreamVersion(s, 3); }, "03 00 00 00"},
        {"int64", [](TStream& s) { WriteStreamInt64(s, 0x0102030405060708); }, "08 07 06 05 04 03 02 01"},
        {"single", [](TStream& s) { WriteStreamSingle(s, 1.0f); }, "00 00 80 3F"},
        {"empty string", [](TStream& s) { WriteStreamString(s, QString()); }, "00 00 00 00"},
        {"ansi string", [](TStream& s) { WriteStreamString(s, QStringLiteral("Яa")); }, "02 00 00 00 DF 61"},
    };
    for (const auto& c : cases) {
        TMemoryStream s;
        c.write(s);
        // Passing the expected text through fromHex and hex gives both sides the same spelling, so
        // spacing in the table does not matter.
        EXPECT_EQ(hex(s.Bytes()), hex(fromHex(c.bytes))) << c.name;
    }
}

TEST(StrmUtls, ReadersConsumeExactlyTheirLayout)
{
    // The values lie end to end in the order of the reads below. A reader that takes one byte too
    // many or too few therefore spoils the next value, and the last line checks that nothing is
    // left over.
    TMemoryStream s = streamOf("FF 34 12 02 FE FF FF FF FF FF FF FF 08 07 06 05 04 03 02 01 00 00 C0 3F"
                               "00 00 00 00 00 00 F8 BF 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00"
                               "03 00 00 00 DF E6 61 02 00 00 00 2F 04 41 00");
    EXPECT_EQ(ReadStreamByte(s), 0xFF);
    EXPECT_EQ(ReadStreamWord(s), 0x1234);
    EXPECT_TRUE(ReadStreamBoolean(s)); // any non-zero byte
    EXPECT_EQ(ReadStreamInteger(s), -2);
    EXPECT_EQ(ReadStreamCardinal(s), 0xFFFFFFFFu);
    EXPECT_EQ(ReadStreamInt64(s), 0x0102030405060708);
    EXPECT_EQ(ReadStreamSingle(s), 1.5);
    EXPECT_EQ(ReadStreamDouble(s), -1.5);
    // Any 16-byte target will do for the GUID reader. As four 32-bit fields the bytes give a = 1,
    // b = 0, c = 2, d = 0.
    struct {
        int32_t a, b, c, d;
    } rec{};
    ReadStreamGUID(s, rec);
    EXPECT_EQ(rec.a, 1);
    EXPECT_EQ(rec.c, 2);
    EXPECT_EQ(ReadStreamString(s), QStringLiteral("Яжa"));
    // Wide strings count characters, not bytes: the count 2 is followed by four bytes, 2F 04 for Я
    // and 41 00 for A.
    EXPECT_EQ(ReadStreamWideString(s), QStringLiteral("ЯA"));
    EXPECT_EQ(s.Position(), s.Size());
}

TEST(StrmUtls, ShortStreamsRaiseReadError)
{
    struct Case {
        const char* name;
        const char* bytes;
        void (*read)(TStream&);
    };
    // Each row stops before its value is complete. The wide text claims 2 characters, so 4 bytes,
    // and has 3; the string list claims 2 strings and ends after the first; the variant has its
    // type and 2 of the 8 bytes of a double.
    const Case cases[] = {
        {"byte", "", [](TStream& s) { ReadStreamByte(s); }},
        {"word", "01", [](TStream& s) { ReadStreamWord(s); }},
        {"integer", "01 02 03", [](TStream& s) { ReadStreamInteger(s); }},
        {"int64", "01 02 03 04 05 06 07", [](TStream& s) { ReadStreamInt64(s); }},
        {"double", "01 02 03 04", [](TStream& s) { ReadStreamDouble(s); }},
        {"guid", "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
         [](TStream& s) {
             char b[16];
             ReadStreamGUID(s, b);
         }},
        {"string text", "03 00 00 00 61 62", [](TStream& s) { ReadStreamString(s); }},
        {"wide text", "02 00 00 00 61 00 62", [](TStream& s) { ReadStreamWideString(s); }},
        {"string list", "02 00 00 00 01 00 00 00 61", [](TStream& s) { ReadStreamStrings(s, nullptr); }},
        {"variant double", "05 00 00 00 00 00", [](TStream& s) { ReadStreamVariant(s); }},
        {"version", "01 00", [](TStream& s) { CheckStreamVersion(s, 1, QString()); }},
    };
    for (const auto& c : cases) {
        TMemoryStream s = streamOf(c.bytes);
        // Only EReadError is caught: another exception type escapes and fails the test, and a read
        // that returns reaches ADD_FAILURE.
        try {
            c.read(s);
            ADD_FAILURE() << c.name;
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Ошибка чтения из потока")) << c.name;
        }
    }
}

TEST(StrmUtls, StoredCountLimits)
{
    // Exactly the limit is a valid count: the read then only lacks the bytes.
    struct Case {
        int32_t count;
        bool wide;
        bool rejectedByLimit;
    };
    // The limit is 0x800000 (8388608) characters for both kinds of string, so wide text may take
    // twice the bytes. A negative count is refused as well, down to the smallest 32-bit value.
    const Case cases[] = {
        {0x800000, false, false}, {0x800001, false, true}, {-1, false, true},
        {0x800000, true, false},  {0x800001, true, true},  {std::numeric_limits<int32_t>::min(), true, true},
    };
    for (const auto& c : cases) {
        TMemoryStream s;
        WriteStreamInteger(s, c.count);
        // Four bytes follow the count, so a count that passes the limit still has far too little
        // text behind it.
        s.WriteBuffer("abcd", 4);
        s.SetPosition(0);
        const auto read = [&] { c.wide ? ReadStreamWideString(s) : ReadStreamString(s); };
        // Both outcomes raise the same error, so the position tells them apart: a count over the
        // limit is refused right after its own four bytes.
        if (c.rejectedByLimit) {
            EXPECT_EQ(messageOf(read), QStringLiteral("Ошибка чтения из потока")) << c.count;
            EXPECT_EQ(s.Position(), 4) << "nothing is read after the count";
        } else {
            EXPECT_THROW(read(), EReadError) << c.count;
        }
    }
    // A limit-sized string that is really there reads in full.
    TMemoryStream big;
    // The limit is inclusive for the writer as well as for the reader.
    WriteStreamString(big, QString(0x800000, u'x'));
    big.SetPosition(0);
    EXPECT_EQ(ReadStreamString(big).size(), 0x800000);

    // One more character: the writer refuses it, as the reader would, and writes nothing.
    TMemoryStream over;
    // These four bytes stand in the stream beforehand. If the size and position are still 4
    // afterwards, not even the count was written before the refusal.
    WriteStreamInteger(over, 7);
    EXPECT_EQ(messageOf([&] { WriteStreamString(over, QString(0x800001, u'x')); }),
              QStringLiteral("Ошибка чтения из потока"));
    EXPECT_EQ(over.Size(), 4);
    EXPECT_EQ(over.Position(), 4);
}

// A memory stream with the room takes a string in place; one without it, one written at a gap
// and a derived class take the streamed path. Each way gives the same bytes and reads them back.
TEST(StrmUtls, StringsWrittenInPlaceOrStreamedAlike)
{
    struct Case {
        const char* name;
        int64_t before; // bytes already in the stream (0x11 each)
        int64_t at;     // position of the string
        bool derived;
    };
    // The string overwrites bytes inside the stream at 600/10, and runs past 4096 at 4094: "Яa"
    // takes 6 bytes and ends at 4100. In the gap row it starts at 5 with one byte present, leaving
    // bytes 1 to 4 to be filled.
    const Case cases[] = {
        {"fresh stream", 0, 0, false},          {"room reserved", 1, 1, false},
        {"overwriting inside", 600, 10, false}, {"crossing the reserved room", 4094, 4094, false},
        {"after a gap", 1, 5, false},           {"derived class", 1, 1, true},
    };
    // 300 is 0x12C, stored as 2C 01 00 00, so the count needs more than its lowest byte.
    const QString long300(300, QChar(0x0416)); // Ж, C6 in the code page
    const struct {
        QString text;
        QByteArray stored;
    } texts[] = {
        {QStringLiteral("Яa"), fromHex("02 00 00 00 DF 61")},
        {QString(), fromHex("00 00 00 00")},
        {long300, fromHex("2C 01 00 00") + QByteArray(300, char(0xC6))},
    };
    for (const auto& t : texts)
        for (const Case& c : cases) {
            std::unique_ptr<TMemoryStream> s =
                c.derived ? std::make_unique<CountingStream>() : std::make_unique<TMemoryStream>();
            // The expected content is built apart from the stream: the old bytes, zeros for a gap,
            // then the stored string laid over them. Where the string reaches past the end,
            // replace drops the overlapped tail and inserts the whole string, so the same call
            // covers appending.
            QByteArray expected(c.before, char(0x11));
            s->WriteBuffer(expected.constData(), expected.size());
            if (c.at > c.before)
                expected.append(QByteArray(c.at - c.before, '\0'));
            expected.replace(c.at, t.stored.size(), t.stored);
            // Setting the position beyond the end only prepares the gap; the write that follows
            // has to fill it with zeros.
            s->SetPosition(c.at);
            WriteStreamString(*s, t.text);
            EXPECT_EQ(hex(s->Bytes()), hex(expected)) << c.name << " " << t.text.size();
            // Both paths must leave the position just behind the string, or the next value written
            // would land in the wrong place.
            EXPECT_EQ(s->Position(), c.at + t.stored.size()) << c.name;
            s->SetPosition(c.at);
            EXPECT_EQ(ReadStreamString(*s), t.text) << c.name;
            EXPECT_EQ(s->Position(), c.at + t.stored.size()) << c.name;
        }
}

TEST(StrmUtls, HugeCountOnShortStreamAllocatesNothing)
{
    // A stream that claims a large string but ends: no 8 MB buffer is made for it.
    CountingStream s(fromHex("00 00 80 00 61 62 63"));
    EXPECT_THROW(ReadStreamString(s), EReadError);
    // Four bytes is the read of the count itself. The reader has to notice the shortage without
    // asking the stream for the 8 MB.
    EXPECT_LE(s.largestRead, 4);
}

TEST(StrmUtls, OneStreamCallPerValue)
{
    // A string costs a call for its count and one for its text; an empty one no second call.
    struct Case {
        const char* name;
        const char* bytes;
        void (*read)(TStream&);
        int calls;
    };
    // The list of two strings costs 4 calls: its own count, the count of the empty string, then
    // count and text of "a". A variant costs one call for its type and one for its value.
    const Case cases[] = {
        {"empty string", "00 00 00 00 FF", [](TStream& s) { EXPECT_EQ(ReadStreamString(s), QString()); }, 1},
        {"string", "02 00 00 00 61 62 FF", [](TStream& s) { ReadStreamString(s); }, 2},
        {"empty wide string", "00 00 00 00 FF", [](TStream& s) { ReadStreamWideString(s); }, 1},
        {"wide string", "01 00 00 00 61 00 FF", [](TStream& s) { ReadStreamWideString(s); }, 2},
        {"int64", "01 02 03 04 05 06 07 08 FF", [](TStream& s) { ReadStreamInt64(s); }, 1},
        {"guid", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F FF",
         [](TStream& s) {
             char b[16];
             ReadStreamGUID(s, b);
         },
         1},
        {"variant double", "05 00 00 00 00 00 00 00 00 00 F0 3F FF", [](TStream& s) { ReadStreamVariant(s); }, 2},
        {"two strings", "02 00 00 00 00 00 00 00 01 00 00 00 61 FF", [](TStream& s) { ReadStreamStrings(s, nullptr); },
         4},
    };
    for (const auto& c : cases) {
        CountingStream s(fromHex(c.bytes));
        c.read(s);
        EXPECT_EQ(s.reads, c.calls) << c.name;
        // Each row ends with a spare FF that must stay unread, so calls cannot be saved by reading
        // ahead.
        EXPECT_EQ(s.Position(), s.Size() - 1) << c.name;
    }
}

TEST(StrmUtls, StringListsWithAndWithoutList)
{
    TMemoryStream s;
    // There is no list writer in use here: the layout is a count followed by that many ordinary
    // strings.
    WriteStreamInteger(s, 3);
    for (const char* t : {"один", "", "три"})
        WriteStreamString(s, QString::fromUtf8(t));
    // A marker behind the list; reading it back shows that the list was consumed to its exact end.
    WriteStreamByte(s, 0x5A);

    s.SetPosition(0);
    // The old entry must vanish: the list is replaced, not appended to.
    QStringList list{QStringLiteral("old")};
    EXPECT_EQ(ReadStreamStrings(s, &list), 3);
    EXPECT_EQ(list, (QStringList{QStringLiteral("один"), QString(), QStringLiteral("три")}));
    EXPECT_EQ(ReadStreamByte(s), 0x5A);

    s.SetPosition(0);
    // With a null list the strings are read past and still counted, so a caller can skip a list it
    // does not want.
    EXPECT_EQ(ReadStreamStrings(s, nullptr), 3);
    EXPECT_EQ(ReadStreamByte(s), 0x5A);
}

TEST(StrmUtls, CheckStreamVersion)
{
    struct Case {
        int32_t stored;
        int32_t supported;
        const char* name;
        const char* error; // null: passes
    };
    // A stored version up to the supported one passes, a newer one fails. The name is trimmed and
    // set in brackets, and a blank name becomes the plain word for an object. The rows with 999
    // pass although 999 is larger than the supported version: a plain comparison would refuse
    // them, while the difference wrapped to 32 bits is negative (999 + 2147483647 gives
    // -2147482650).
    const Case cases[] = {
        {1, 1, "x", nullptr},
        {0, 1, "x", nullptr},
        {2, 1, "точечная фигура",
         "Необходимо обновить версию программы, т.к. произошла ошибка версии при считывании [точечная фигура]"},
        {2, 1, " \t\r\n", "Необходимо обновить версию программы, т.к. произошла ошибка версии при считывании объекта"},
        {2, 1, "", "Необходимо обновить версию программы, т.к. произошла ошибка версии при считывании объекта"},
        {5, 1, "\t TLayer \n",
         "Необходимо обновить версию программы, т.к. произошла ошибка версии при считывании [TLayer]"},
        {999, -2147483647, "x", nullptr},
        {999, std::numeric_limits<int32_t>::min(), "x", nullptr},
        {-2147483647, -2147483646, "x", nullptr},
    };
    for (const auto& c : cases) {
        TMemoryStream s;
        WriteStreamVersion(s, c.stored);
        WriteStreamByte(s, 1);
        s.SetPosition(0);
        // No row stores -7, so the check below also proves that the variable was written.
        int32_t version = -7;
        if (c.error) {
            try {
                CheckStreamVersion(s, version, c.supported, QString::fromUtf8(c.name));
                ADD_FAILURE() << c.stored;
            } catch (const EVersionMismatch& e) {
                EXPECT_EQ(e.Message(), QString::fromUtf8(c.error));
            }
        } else {
            CheckStreamVersion(s, version, c.supported, QString::fromUtf8(c.name));
        }
        EXPECT_EQ(version, c.stored) << "the version is given back even when the check fails";
        // Passing or failing, the check takes the four bytes of the version and leaves the byte
        // behind it unread.
        EXPECT_EQ(s.Position(), 4);
    }
}

TEST(StrmUtls, ReadStreamVariantTable)
{
    struct Case {
        const char* bytes;
        TVariant expected;
        int64_t consumed;
    };
    // A 32-bit type comes first, then a value whose size depends on it. A single widens to a
    // double, and type 6 reads as a plain double like type 5. The byte array counts in units of
    // two bytes: a count of 1 brings 2F 04, so 4 + 4 + 2 = 10 bytes are consumed. An unsupported
    // type gives an empty variant and leaves the bytes behind it unread.
    const Case cases[] = {
        {"00 00 00 00 FF", TVariant(), 4},
        {"01 00 00 00 FF", TVariant::Null(), 4},
        {"02 00 00 00 FE FF", TVariant::FromSmallint(-2), 6},
        {"03 00 00 00 FE FF FF FF", TVariant(int32_t(-2)), 8},
        {"04 00 00 00 00 00 C0 3F", TVariant(1.5), 8},
        {"05 00 00 00 00 00 00 00 00 00 F8 3F", TVariant(1.5), 12},
        {"06 00 00 00 00 00 00 00 00 00 F8 3F", TVariant(1.5), 12},
        {"07 00 00 00 00 00 00 00 00 00 F8 3F", TVariant::FromDate(1.5), 12},
        {"08 00 00 00 02 00 00 00 2F 04 41 00", TVariant::FromOleStr(QStringLiteral("ЯA")), 12},
        {"0B 00 00 00 07", TVariant(true), 5},
        {"0B 00 00 00 00", TVariant(false), 5},
        {"11 00 00 00 C8", TVariant::FromByte(200), 5},
        {"00 01 00 00 02 00 00 00 DF 61", TVariant(QStringLiteral("Яa")), 10},
        {"00 20 00 00 01 00 00 00 2F 04", TVariant::FromByteArray(QByteArray("\x2F\x04", 2)), 10},
        {"0C 00 00 00 01 02 03 04", TVariant(), 4},
        {"FF FF FF FF 01 02 03 04", TVariant(), 4},
    };
    for (const auto& c : cases) {
        TMemoryStream s = streamOf(c.bytes);
        const TVariant v = ReadStreamVariant(s);
        EXPECT_EQ(v, c.expected) << c.bytes;
        // The type is compared as well as the value, so the right number under the wrong type
        // fails.
        EXPECT_EQ(v.VarType(), c.expected.VarType()) << c.bytes;
        EXPECT_EQ(s.Position(), c.consumed) << c.bytes;
    }
}

TEST(StrmUtls, SkipStreamBytes)
{
    // Zero and negative counts move nothing; from position 1 the three rows end at 1, 1 and 4.
    for (const int32_t count : {0, -5, 3}) {
        TMemoryStream s = streamOf("01 02 03 04 05");
        s.SetPosition(1);
        SkipStreamBytes(s, count);
        EXPECT_EQ(s.Position(), 1 + std::max(count, 0));
    }
}

TEST(StrmUtls, RaiseStreamReadErrorAddsSystemText)
{
    // Without a system error code the message stands alone. With one, the system's text follows in
    // brackets after a \r.
    EXPECT_EQ(messageOf([] { RaiseStreamReadError(nullptr, QStringLiteral("m")); }), QStringLiteral("m"));
    const QString withError = messageOf([] { RaiseStreamReadError(nullptr, QStringLiteral("m"), ENOENT); });
    EXPECT_EQ(withError, QStringLiteral("m\r(") + SysErrorMessage(ENOENT) + QStringLiteral(")"));
    EXPECT_THROW(RaiseStreamReadError(nullptr, QStringLiteral("m")), EStreamError);
}

TEST(StrmUtls, CreateFileStreamTakesOverHeldFile)
{
    testsupport::TempDir dir;
    const QString name = dir.file(QStringLiteral("held.dat"));
    {
        TFileStream f(name, FileMode::fmCreate);
        f.WriteBuffer("old content", 11);
    }
    // A reader that lets others write refuses exclusive re-creation but not a deny-write opening.
    TFileStream reader(name, FileMode::fmOpenRead | FileMode::fmShareDenyNone);
    // Plain creation fails while the reader is open, which proves that the next call succeeds
    // through its fallback and not by an ordinary creation.
    EXPECT_THROW(TFileStream(name, FileMode::fmCreate), EFCreateError);
    auto stream = CreateFileStream(name, FileMode::fmCreate);
    EXPECT_EQ(stream->Position(), 0);
    // The fallback opens an existing file, so it must cut the old 11 bytes itself; left in place,
    // they would follow the new content.
    EXPECT_EQ(stream->Size(), 0);
    stream->WriteBuffer("new", 3);
    // The stream is still open here, so the written bytes must have reached the file without
    // waiting for it to close.
    EXPECT_EQ(QFileInfo(name).size(), 3);
}

TEST(StrmUtls, CreateFileStreamErrors)
{
    testsupport::TempDir dir;
    const QString name = dir.file(QStringLiteral("locked.dat"));
    {
        TFileStream f(name, FileMode::fmCreate);
        f.WriteBuffer("x", 1);
    }
    // A writer that denies writing to others blocks both the creation and the fallback.
    TFileStream writer(name, FileMode::fmOpenReadWrite | FileMode::fmShareDenyWrite);
    // The error is the one of opening, not of creating, because the fallback's opening was the
    // last thing to fail.
    EXPECT_THROW(CreateFileStream(name, FileMode::fmCreate), EFOpenError);
    // The old content may be cut only once the file is open, or a refused call would destroy it.
    EXPECT_EQ(QFileInfo(name).size(), 1) << "a refused creation keeps the old file";

    const QString missing = dir.file(QStringLiteral("no/such/dir.dat"));
    // Only the beginning of the message is compared, since the rest depends on the system.
    const QString text = messageOf([&] { CreateFileStream(missing, FileMode::fmCreate); });
    EXPECT_TRUE(text.startsWith(QStringLiteral("Невозможно создать файл \"") + missing + QStringLiteral("\". ")))
        << text.toStdString();
    EXPECT_THROW(CreateFileStream(missing, FileMode::fmOpenRead), EFOpenError);

    // A plain creation of a new file and an opening of an existing one.
    const QString fresh = dir.file(QStringLiteral("fresh.dat"));
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // the next line opens it.
    CreateFileStream(fresh, FileMode::fmCreate)->WriteBuffer("ab", 2);
    EXPECT_EQ(CreateFileStream(fresh, FileMode::fmOpenRead | FileMode::fmShareDenyNone)->Size(), 2);
}

TEST(StrmUtls, GetFileStreamDateHasDosPrecisionInUtc)
{
    testsupport::TempDir dir;
    const QString name = dir.file(QStringLiteral("dated.dat"));
    auto stream = CreateFileStream(name, FileMode::fmCreate);
    // Expected dates count days, with the time as a fraction of a day, on the scale where
    // 1970-01-01 is day 25569.
    struct Case {
        time_t unixTime;
        double expected;
    };
    // DOS times have steps of two seconds, so 12:34:57 becomes 12:34:56 and the last row in range,
    // 23:59:59, becomes 86398 seconds. The seconds just outside both ends, 315532799 and
    // 4354819200, give 0.0.
    const Case cases[] = {
        // 2000-01-01 00:00:00 UTC is day 36526.
        {946684800, 36526.0},
        // 2000-01-01 12:34:57: the odd second drops to 56.
        {946684800 + 12 * 3600 + 34 * 60 + 57, 36526.0 + (12 * 3600 + 34 * 60 + 56) / 86400.0},
        // The DOS form holds 1980-01-01 00:00:00 to 2107-12-31 23:59:58; outside it no date.
        {315532800, 29221.0},
        {315532799, 0.0},
        {4354819199, 75971.0 + 86398 / 86400.0},
        {4354819200, 0.0},
        {0, 0.0},
    };
    for (const auto& c : cases) {
        // Access and modification time are set alike on the open handle, with zero microseconds so
        // that rounding cannot blur the result.
        const struct timeval times[2] = {{c.unixTime, 0}, {c.unixTime, 0}};
        ASSERT_EQ(::futimes(stream->Handle(), times), 0);
        EXPECT_DOUBLE_EQ(GetFileStreamDate(*stream), c.expected) << c.unixTime;
    }
}

TEST(StrmUtls, OleStreamOverAdapter)
{
    // The adapter is given this stream by reference, so it has to be declared before the OLE
    // stream and outlive it.
    TMemoryStream memory;
    TOleStream ole(MakeCom<TStreamAdapter>(memory));
    WriteStreamString(ole, QStringLiteral("текст"));
    WriteStreamInteger(ole, 42);
    // 4 bytes of count, 5 of text and 4 for the integer make 13.
    EXPECT_EQ(ole.Size(), 13);
    EXPECT_EQ(ole.Seek(0, TSeekOrigin::soBeginning), 0);
    EXPECT_EQ(ReadStreamString(ole), QStringLiteral("текст"));
    EXPECT_EQ(ReadStreamInteger(ole), 42);
    // Both values have been read, so the position is at the end and one more byte is a read error.
    EXPECT_THROW(ReadStreamByte(ole), EReadError);
    // The new size passes through the interface and the adapter to the memory stream; seeking -1
    // from its end then gives 3.
    ole.SetSize(4);
    EXPECT_EQ(memory.Size(), 4);
    EXPECT_EQ(ole.Seek(-1, TSeekOrigin::soEnd), 3);
}

TEST(StrmUtls, OleStreamReleasesItsInterfaceAndReportsRefusals)
{
    // A stream that refuses everything, counting live references.
    class Refusing : public TInterfacedObject<IStream> {
    public:
        // The caller's counter goes up with the object and down in the destructor, so a lost or
        // doubled release shows in it.
        explicit Refusing(int& alive) : alive_(alive) { ++alive_; }
        ~Refusing() override { --alive_; }
        // Sets the count to zero before returning the failure code, so the caller must pass a
        // valid pointer for it. Write does the same.
        HRESULT Read(void*, uint32_t, uint32_t* done) override { return *done = 0, STG_E_READFAULT; }
        HRESULT Write(const void*, uint32_t, uint32_t* done) override { return *done = 0, STG_E_WRITEFAULT; }
        HRESULT Seek(int64_t, int32_t, uint64_t*) override { return STG_E_INVALIDFUNCTION; }
        HRESULT SetSize(uint64_t) override { return E_FAIL; }
        HRESULT Stat(uint64_t*) override { return E_FAIL; }

    private:
        int& alive_;
    };
    int alive = 0;
    {
        TOleStream ole(MakeCom<Refusing>(alive));
        EXPECT_EQ(alive, 1);
        EXPECT_THROW(WriteStreamInteger(ole, 1), EWriteError);
        EXPECT_THROW(ReadStreamInteger(ole), EReadError);
        // A refused seek is reported as -1, whereas refused reads, writes and size changes raise.
        EXPECT_EQ(ole.Seek(0, TSeekOrigin::soCurrent), -1);
        EXPECT_THROW(ole.SetSize(0), EStreamError);
        // Asks for the interface again by way of its base, which adds a reference of its own. This
        // pointer is destroyed before the OLE stream, and both must be gone for the counter to
        // return to 0.
        ComPtr<IStream> again = ComPtr<IUnknown>(ole.Stream()).As<IStream>();
        EXPECT_TRUE(again);
    }
    EXPECT_EQ(alive, 0);
}

TEST(LocalHeap, BlockRules)
{
    TLocalHeap heap;
    // Empty and negative requests give null and leave the heap untouched: no block is made and no
    // bytes are counted.
    EXPECT_EQ(heap.Alloc(0), nullptr);
    EXPECT_EQ(heap.Alloc(-5), nullptr);
    EXPECT_EQ(heap.AllocatedBytes(), 0);
    EXPECT_EQ(heap.BlockCount(), 0);

    heap.Alloc(8192); // exactly a block: an ordinary block, full
    ASSERT_EQ(heap.BlockCount(), 1);
    EXPECT_EQ(heap.BlockCapacity(0), 8192);
    EXPECT_EQ(heap.BlockUsed(0), 8192);

    // 8193 bytes exceed an ordinary block of 8192, so a block is made for them, rounded up to 3 *
    // 4096 = 12288.
    auto* big = static_cast<uint8_t*>(heap.Alloc(8193)); // rounded up to 4096s
    ASSERT_EQ(heap.BlockCount(), 2);
    EXPECT_EQ(heap.BlockCapacity(1), 12288);
    // The rest of the large block serves small requests (from the next 8-byte boundary).
    auto* small = static_cast<uint8_t*>(heap.Alloc(4088));
    EXPECT_EQ(heap.BlockCount(), 2);
    EXPECT_EQ(small, big + 8200);
    // The total counts the bytes asked for; the 7 bytes of padding are left out.
    EXPECT_EQ(heap.AllocatedBytes(), 8192 + 8193 + 4088);

    heap.Clear();
    EXPECT_EQ(heap.BlockCount(), 0);
    EXPECT_EQ(heap.AllocatedBytes(), 0);

    heap.Alloc(8000);
    heap.Alloc(500); // does not fit the 192 bytes left: a new block; the rest is never used
    EXPECT_EQ(heap.BlockCount(), 2);
    // These 8 bytes would fit the 192 left in the first block, but requests are served from the
    // newest one, so the first block stays at 8000 used.
    heap.Alloc(8);
    EXPECT_EQ(heap.BlockCount(), 2);
    EXPECT_EQ(heap.BlockUsed(0), 8000);
}

TEST(LocalHeap, MemoryIsZeroedAlignedAndDistinct)
{
    TLocalHeap heap;
    std::vector<uint8_t*> blocks;
    // Odd sizes force padding before the next piece, and 9000 needs a block of its own in the
    // middle of the run.
    for (int size : {1, 3, 8, 13, 100, 7, 9000, 2}) {
        auto* p = static_cast<uint8_t*>(heap.Alloc(size));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(p[i], 0) << size;
        // Dirties the piece so that a later one overlapping it would fail the zero check.
        std::memset(p, 0xFF, size);
        blocks.push_back(p);
    }
    EXPECT_EQ(heap.AllocatedBytes(), 1 + 3 + 8 + 13 + 100 + 7 + 9000 + 2);
}

// Enough node-sized requests to span many ordinary blocks, a large block among them, and a
// second round after Clear into memory the first round dirtied.
TEST(LocalHeap, ManyBlocksStayZeroedDistinctAndAccounted)
{
    TLocalHeap heap;
    // The second round must find zeroed memory although the first has filled every piece with A5.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<uint8_t*, int>> given;
        int64_t total = 0;
        for (int i = 0; i < 20000; ++i) {
            // Sizes cycle through 24, 32, 40, 48 and 56; request 7000 is larger than an ordinary
            // block.
            const int size = i == 7000 ? 20000 : 24 + i % 5 * 8;
            auto* p = static_cast<uint8_t*>(heap.Alloc(size));
            ASSERT_NE(p, nullptr);
            for (int k = 0; k < size; ++k)
                ASSERT_EQ(p[k], 0) << round << ' ' << i;
            std::memset(p, 0xA5, static_cast<size_t>(size));
            given.emplace_back(p, size);
            total += size;
        }
        EXPECT_EQ(heap.AllocatedBytes(), total);
        // Every block but the large one is an ordinary one, and the uses add up to the requests
        // plus the padding to 8 bytes between them.
        int64_t used = 0;
        int large = 0;
        for (int b = 0; b < heap.BlockCount(); ++b) {
            if (heap.BlockCapacity(b) != 8192) {
                // 20000 rounded up to a multiple of 4096 is 20480.
                EXPECT_EQ(heap.BlockCapacity(b), 20480);
                ++large;
            }
            EXPECT_LE(heap.BlockUsed(b), heap.BlockCapacity(b));
            used += heap.BlockUsed(b);
        }
        EXPECT_EQ(large, 1);
        EXPECT_GE(used, total);
        // Padding is under 8 bytes per request, which bounds the sum. The unused ends of blocks
        // are not part of it.
        EXPECT_LT(used, total + 8 * int64_t(given.size()));
        // No two requests overlap.
        std::sort(given.begin(), given.end());
        for (size_t k = 1; k < given.size(); ++k)
            ASSERT_GE(given[k].first, given[k - 1].first + given[k - 1].second);
        heap.Clear();
        EXPECT_EQ(heap.BlockCount(), 0);
    }
}

// A heap of several MB reaches the runs the system maps apart (whole huge pages), and a large
// block of that size too: each piece is zero, in reach and apart from the others, in a second
// round as in the first.
TEST(LocalHeap, MappedRunsStayZeroedDistinctAcrossClear)
{
    TLocalHeap heap;
    // The extra 5 bytes keep the size off any multiple of 4096, so the rounding is tested too.
    constexpr int kLarge = (3 << 20) + 5;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::pair<uint8_t*, int>> given;
        for (int i = 0; i < 2000; ++i) {
            // Pieces of 4000, 4008 and 4016 bytes fit two to an ordinary block, so about 2000 of
            // them need some 1000 blocks, or 8 MB.
            const int size = i == 1500 ? kLarge : 4000 + i % 3 * 8;
            auto* p = static_cast<uint8_t*>(heap.Alloc(size));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % TLocalHeap::Alignment, 0u);
            ASSERT_TRUE(std::all_of(p, p + size, [](uint8_t b) { return b == 0; })) << round << ' ' << i;
            std::memset(p, 0xA5, static_cast<size_t>(size));
            given.emplace_back(p, size);
        }
        int large = 0;
        for (int b = 0; b < heap.BlockCount(); ++b)
            large += heap.BlockCapacity(b) == (int64_t(kLarge) + 4095) / 4096 * 4096;
        EXPECT_EQ(large, 1);
        std::sort(given.begin(), given.end());
        for (size_t k = 1; k < given.size(); ++k)
            ASSERT_GE(given[k].first, given[k - 1].first + given[k - 1].second);
        heap.Clear();
    }
}

TEST(LocalHeap, AbsentHeapGivesCallerOwnedZeroedMemory)
{
    // Without a heap nobody else frees this memory, so the smart pointer takes it over. It is
    // zeroed like memory from a heap.
    TLocalMemPtr p(LocalHeapAlloc(nullptr, 64));
    ASSERT_NE(p, nullptr);
    const auto* bytes = static_cast<const uint8_t*>(p.get());
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(bytes[i], 0);
    // A zero request gives null with or without a heap, so there is nothing to free.
    EXPECT_EQ(LocalHeapAlloc(nullptr, 0), nullptr);
}

TEST(StrmUtls, StreamAdapterResultCodes)
{
    // Given as a unique_ptr, the stream belongs to the adapter and goes with it, unlike the one
    // passed by reference further down.
    auto adapter = MakeCom<TStreamAdapter>(std::make_unique<TMemoryStream>(QByteArray("abcdef")));
    uint64_t size = 0;
    EXPECT_EQ(adapter->Stat(&size), S_OK);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(adapter->Stat(nullptr), STG_E_INVALIDPOINTER);
    uint64_t position = 99;
    EXPECT_EQ(adapter->Seek(2, STREAM_SEEK_SET, &position), S_OK);
    EXPECT_EQ(position, 2u);
    // 3 lies beyond the valid origins 0 to 2. The refusal must leave the position at 2, on which
    // the next read depends.
    EXPECT_EQ(adapter->Seek(0, 3, &position), STG_E_INVALIDFUNCTION);
    char buffer[8] = {};
    uint32_t done = 0;
    // 8 bytes are asked for at position 2 of 6, so 4 arrive and the result is still S_OK. Callers
    // have to look at the count.
    EXPECT_EQ(adapter->Read(buffer, 8, &done), S_OK);
    EXPECT_EQ(done, 4u) << "a short read shows only in the count";
    EXPECT_EQ(adapter->Read(nullptr, 1, &done), STG_E_INVALIDPOINTER);
    // The count pointer may be null for a write.
    EXPECT_EQ(adapter->Write("xy", 2, nullptr), S_OK);
    EXPECT_EQ(adapter->SetSize(3), S_OK);
    EXPECT_EQ(adapter->Stat(&size), S_OK);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(adapter.As<IStream>().Get(), adapter.Get());
    EXPECT_TRUE(adapter.As<IUnknown>());

    // A stream that cannot grow reports a write fault instead of raising.
    class Fixed : public TStream {
    public:
        int64_t Read(void*, int64_t) override { return 0; }
        int64_t Write(const void*, int64_t) override { throw EWriteError(QStringLiteral("full")); }
        int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    };
    Fixed fixed;
    auto failing = MakeCom<TStreamAdapter>(fixed);
    EXPECT_EQ(failing->Write("x", 1, &done), STG_E_WRITEFAULT);
    // A failed write must report zero bytes, so a caller that reads the count gets a defined
    // value.
    EXPECT_EQ(done, 0u);
    // Fixed has no SetSize of its own, so this is the adapter's answer for a stream with just the
    // inherited one.
    EXPECT_EQ(failing->SetSize(10), E_FAIL);
}

TEST(StrmUtls, ComPtrConvertsOnlyTowardsABaseInterface)
{
    // A narrowing conversion would be an unchecked cast: it must go through As.
    static_assert(std::is_constructible_v<ComPtr<IUnknown>, ComPtr<IStream>>);
    static_assert(!std::is_constructible_v<ComPtr<IStream>, ComPtr<IUnknown>>);
    // The adapter pointer widens to its base interface without a cast; As then asks the object
    // itself for IStream and gets it back.
    const ComPtr<IUnknown> unknown = MakeCom<TStreamAdapter>(std::make_unique<TMemoryStream>());
    EXPECT_TRUE(unknown.As<IStream>());
}
