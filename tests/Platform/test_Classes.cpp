/*
 * Checks the ANSI text conversion and the memory and file streams against bytes, positions and
 * error codes written out by hand. The memory stream steps build on each other, each starting from
 * the size and content the one before left, so their order matters. One helper runs the same
 * transfer on a plain memory stream and on a derived one that counts its virtual calls, and the
 * two results must agree. The file stream tests open one file twice within a single process and
 * expect the share modes to hold there too.
 */
#include "AnsiCodePage.h"
#include "Classes.h"
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <gtest/gtest.h>

// Every byte has to come back unchanged, also those without a character in the code page. Byte
// 0x98, for one, becomes U+0098 and is turned back from there.
TEST(AnsiCodePage, EveryByteRoundTrips)
{
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const QString s = FromAnsi(&c, 1);
        ASSERT_EQ(ToAnsi(s), QByteArray(1, c)) << b;
    }
}

TEST(AnsiCodePage, CyrillicAndUnmapped)
{
    EXPECT_EQ(ToAnsi(QStringLiteral("Ёж")), QByteArray("\xA8\xE6"));
    // A character the code page cannot hold becomes a question mark and does not raise.
    EXPECT_EQ(ToAnsi(QStringLiteral("中")), QByteArray("?"));
    EXPECT_EQ(FromAnsi(QByteArray("\x98")), QString(QChar(0x98)));
}

TEST(MemoryStream, ShortReadRaisesReadError)
{
    TMemoryStream s(QByteArray("abc"));
    char buf[4];
    try {
        s.ReadBuffer(buf, 4);
        FAIL();
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Ошибка чтения из потока"));
    }
}

TEST(MemoryStream, WritePastEndZeroFills)
{
    TMemoryStream s;
    s.SetPosition(3);
    s.WriteBuffer("x", 1);
    EXPECT_EQ(s.Bytes(), QByteArray("\0\0\0x", 4));
}

// Room kept after a shrink, or grown ahead of the size, must never show its old bytes.
TEST(MemoryStream, GrowthKeepsBytesAndGapsReadAsZeros)
{
    TMemoryStream s;
    QByteArray expected;
    for (int i = 0; i < 5000; ++i) {
        const char chunk[3] = {char(i), char(i >> 8), char(i * 7)};
        s.WriteBuffer(chunk, 3);
        expected.append(chunk, 3);
    }
    EXPECT_EQ(s.Size(), 15000);
    EXPECT_EQ(s.Bytes(), expected);

    s.SetSize(2);
    // Shrinking pulls the position back from 15000 to the new end.
    EXPECT_EQ(s.Position(), 2);
    s.SetPosition(6);
    s.WriteBuffer("x", 1);
    // The write at 6 leaves bytes 2 to 5 unwritten. They lie in room that held old data, so they
    // must be cleared and not merely uncovered.
    EXPECT_EQ(s.Bytes(), expected.left(2) + QByteArray(4, '\0') + "x");

    s.SetSize(3);
    s.SetSize(9);
    // Cut to 3, only the two first bytes and one zero remain; grown to 9, everything after the two
    // bytes reads as zero and the earlier "x" at 6 is gone.
    EXPECT_EQ(s.Bytes(), expected.left(2) + QByteArray(7, '\0'));

    char buffer[4] = {};
    s.SetPosition(20);
    EXPECT_EQ(s.Read(buffer, 4), 0);
    EXPECT_EQ(s.Size(), 9);
    s.Clear();
    EXPECT_EQ(s.Size(), 0);
    EXPECT_TRUE(s.Bytes().isEmpty());
}

namespace {

// Forwards to the memory stream and counts the calls: a derived class's own Read and Write must
// see every transfer, which the plain memory stream copies in place.
class CountingMemoryStream : public TMemoryStream {
public:
    int calls = 0;
    int64_t Read(void* buffer, int64_t count) override
    {
        ++calls;
        return TMemoryStream::Read(buffer, count);
    }
    int64_t Write(const void* buffer, int64_t count) override
    {
        ++calls;
        return TMemoryStream::Write(buffer, count);
    }
};

// One transfer at a position, as text: what moved, the position and size after, or the error.
std::string transfer(TMemoryStream& s, int64_t position, bool write, int64_t count, char fill)
{
    s.SetPosition(position);
    // A negative count would become a huge size_t, so the buffer is made from at least 0 while the
    // stream is still given the count as it came.
    std::string data(static_cast<size_t>(std::max<int64_t>(count, 0)), fill);
    try {
        if (write)
            s.WriteBuffer(data.data(), count);
        else
            s.ReadBuffer(data.data(), count);
    } catch (const EReadError&) {
        return "read error";
    } catch (const EWriteError&) {
        return "write error";
    }
    return (write ? std::string() : data.substr(0, 8)) + " at " + std::to_string(s.Position()) + " of "
           + std::to_string(s.Size());
}

} // namespace

// The in-place copies of a plain memory stream give what the virtual Read and Write give.
TEST(MemoryStream, InPlaceTransfersMatchTheVirtualOnes)
{
    struct Step {
        const char* what;
        int64_t position;
        bool write;
        int64_t count;
    };
    // The steps share one stream. After the write at 6 the size is 9, so the read of 5 at 7 finds
    // only two bytes; after 5000 more at 9 the size is 5009, and 5008 is the last byte.
    const Step steps[] = {
        {"first write", 0, true, 4},
        {"overwrite inside", 2, true, 2},
        {"write leaving a gap", 6, true, 3},
        {"read the gap", 3, false, 5},
        {"short read", 7, false, 5},
        {"read at the end", 9, false, 1},
        {"read before the start", -1, false, 2},
        {"write beyond the room", 9, true, 5000},
        {"read nothing", 100, false, 0},
        {"write before the start", -2, true, 1},
        {"read the last byte", 5008, false, 1},
    };
    TMemoryStream plain;
    CountingMemoryStream counting;
    int moves = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        const char fill = static_cast<char>('a' + i);
        const std::string expected = transfer(counting, step.position, step.write, step.count, fill);
        EXPECT_EQ(transfer(plain, step.position, step.write, step.count, fill), expected) << step.what;
        moves += step.count > 0;
        // Each step that moves bytes must have gone through the counting overrides. Otherwise both
        // streams would have used the in-place copies and their agreement would prove nothing.
        EXPECT_GE(counting.calls, moves) << step.what;
    }
    EXPECT_EQ(plain.Bytes(), counting.Bytes());
}

TEST(FileStream, ShareModesRefuseEachOther)
{
    testsupport::TempDir dir;
    const QString name = dir.file("a.bin");
    using namespace FileMode;
    TFileStream writer(name, fmCreate);
    // The creating stream holds the file alone: even a reader that denies nothing is refused.
    EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareDenyNone), EFOpenError);
    struct Case {
        uint16_t first, second;
        bool allowed;
    };
    // A pair is allowed only if each opening's access fits the other's share mode. So a reader
    // that denies writing is refused after a writer, just as the writer is refused after the
    // reader.
    const Case cases[] = {
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
        {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
    };
    const QString other = dir.file("b.bin");
    TFileStream(other, fmCreate);
    for (const Case& c : cases) {
        TFileStream first(other, c.first);
        bool opened = true;
        try {
            TFileStream second(other, c.second);
        } catch (const EFOpenError&) {
            opened = false;
        }
        EXPECT_EQ(opened, c.allowed) << c.first << " then " << c.second;
    }
}

TEST(FileStream, MissingFileRaisesOpenError)
{
    testsupport::TempDir dir;
    EXPECT_THROW(TFileStream(dir.file("missing"), FileMode::fmOpenRead), EFOpenError);
}

TEST(FileStream, TryOpenTellsASharingViolationFromOtherFailures)
{
    testsupport::TempDir dir;
    using namespace FileMode;
    const QString name = dir.file("held.bin");
    TFileStream(name, fmCreate);
    TFileStream holder(name, fmOpenRead | fmShareDenyWrite);
    struct Case {
        QString name;
        uint16_t mode;
        int error;
    } cases[] = {
        {name, fmOpenReadWrite | fmShareDenyWrite, kSharingViolationError},
        {name, fmOpenRead | fmShareDenyNone, 0},
        {dir.file("missing"), fmOpenRead, ENOENT},
        {dir.path(), fmOpenRead, EISDIR},
    };
    for (const Case& c : cases) {
        // Starts at -1, so a success has to set 0 itself.
        int error = -1;
        const std::unique_ptr<TFileStream> stream = TFileStream::TryOpen(c.name, c.mode, error);
        EXPECT_EQ(error, c.error) << c.name.toStdString();
        EXPECT_EQ(stream != nullptr, c.error == 0);
    }
}
