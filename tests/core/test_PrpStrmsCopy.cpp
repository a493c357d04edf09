// Deep copies between the three formats: every item type written into one format, copied into
// another with CopyPropertyStream, saved, opened again and read back. Also the start-up
// registration of the formats that the whole test program relies on.
#include "Guid.h"
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"

#include <gtest/gtest.h>

#include <QImage>
#include <bit>
#include <cmath>

namespace {

// The start-up steps of the format units in the program's order, for the whole test program.
class FormatRegistration : public ::testing::Environment {
public:
    // GoogleTest runs this once, before the first test of the program. reopened() passes no class
    // to OpenPropertyStream, so the format has to be found from the data alone.
    void SetUp() override
    {
        InitializePrpStrmsOld();
        InitializePrpStrmsBin();
        InitializePrpStrmsXML();
    }
};
// The initialiser runs before main, early enough for RUN_ALL_TESTS to see the environment.
// GoogleTest takes ownership of the pointer, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const kFormatRegistration =
    ::testing::AddGlobalTestEnvironment(new FormatRegistration);

// All sixteen bytes differ, from 00 to FF, so a swapped byte order in any field of the GUID makes
// the comparison fail.
const TGUID kGuid = StringToGUID(QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));
// The count is passed because the text holds a zero byte; without it the array would end after
// "binary". 6 bytes + the zero + 33 bytes = 40.
const QByteArray kBlob = QByteArray("binary\0data with more than sixteen bytes", 40);

// The one differing pixel sits in column 1 of 4, so a left-right mirror would move it to column 2.
// Its unequal channels show a swap of red and blue.
QImage sampleImage()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(QColor(1, 2, 3));
    image.setPixel(1, 1, qRgb(200, 100, 50));
    return image;
}

// Each value differs from the default passed beside it, since a value equal to its default leaves
// no item. Both directories are closed at the end, so the root is current again.
void fill(TPropertyStream& s)
{
    s.WriteInteger("int", -7, 0);
    // The value lies outside the 32-bit range, so a copy that passes through a 32-bit integer
    // changes it.
    s.WriteInt64("int64", -9'000'000'000LL, 0);
    s.WriteBoolean("bool", true, false);
    s.WriteString("str", QStringLiteral("строка"), "");
    // 300 characters are more than the 255 bytes a short string of the old format holds, so that
    // format has to use its long form.
    s.WriteString("long", QString(300, u'ы'), "");
    // With "" as the default the item would not be written at all; "x" forces an empty text into
    // the stream.
    s.WriteString("emptyish", "", "x");
    s.WriteDouble("dbl", 0.1);
    s.WriteDateTime("date", 45123.75, 0);
    s.WriteGUID("guid", kGuid);
    s.WriteXY("xy", 1.5, -2.5);
    s.WriteXYZ("xyz", 1, 2, 3);
    s.WriteXYZM("xyzm", 1, 2, 3, 4);
    s.WriteIdXY("idxy", 11, 1, 2);
    s.WriteIdXYZ("idxyz", 12, 1, 2, 3);
    s.WriteIdXYZM("idxyzm", 13, 1, 2, 3, 4);
    s.WriteIntegerXY("ixy", -3, 8);
    s.WriteBinary("blob", kBlob.constData(), static_cast<int32_t>(kBlob.size()));
    s.WriteBinary("small", "\x01\x02", 2);
    TBitmap bitmap;
    bitmap.SetImage(sampleImage());
    s.WritePicture("pic", &bitmap);
    s.CreateDirectory("dir");
    s.WriteInteger("inner", 5, 0);
    s.CreateDirectory("deeper");
    s.WriteString("leaf", "leaf", "");
    s.CloseDirectory();
    s.CloseDirectory();
}

enum class Fidelity {
    Typed, // every item keeps its type
    Text,  // typeless values arrive as text items (from XML)
};

// Reads everything back; values that arrive as text are read through the reads that convert
// text when the format has them (the old format), else as the text itself.
void verify(TPropertyStream& s, Fidelity fidelity, bool convertsText, const std::string& what)
{
    // Most checks below carry no message of their own. The trace adds the pair of formats, such as
    // "xml -> old", to each failure reported from this function.
    SCOPED_TRACE(what);
    // Copying xml -> old gives Text with convertsText true, so the typed reads are used on text
    // items. Copying xml -> binary gives Text with false, so the stored text itself is compared.
    const bool typed = fidelity == Fidelity::Typed || convertsText;
    if (typed) {
        EXPECT_EQ(s.ReadInteger("int", 0), -7);
        EXPECT_EQ(s.ReadInt64("int64", 0), -9'000'000'000LL);
        EXPECT_TRUE(s.ReadBoolean("bool", false));
        // Comparing the bits demands the very same double; a value that lost its last digit on the
        // way through text would fail.
        EXPECT_EQ(std::bit_cast<uint64_t>(s.ReadDouble("dbl", 0)), std::bit_cast<uint64_t>(0.1));
        EXPECT_EQ(s.ReadDateTime("date", 0), 45123.75);
        TGUID g;
        EXPECT_TRUE(s.ReadGUID("guid", g));
        EXPECT_EQ(g, kGuid);
    } else {
        EXPECT_EQ(s.ReadString("int", ""), QStringLiteral("-7"));
        EXPECT_EQ(s.ReadString("int64", ""), QStringLiteral("-9000000000"));
        EXPECT_EQ(s.ReadString("bool", ""), QStringLiteral("True"));
        EXPECT_EQ(s.ReadString("dbl", ""), QStringLiteral("0.1"));
        EXPECT_EQ(s.ReadString("guid", ""), GUIDToString(kGuid));
    }
    EXPECT_EQ(s.ReadString("str", ""), QStringLiteral("строка"));
    EXPECT_EQ(s.ReadString("long", ""), QString(300, u'ы'));
    EXPECT_TRUE(s.ItemExists("emptyish"));
    // The default "x" tells a stored empty text from a missing item: a missing one would come back
    // as "x".
    EXPECT_EQ(s.ReadString("emptyish", "x"), QString());
    // The variables are shared by the point reads below, so each check looks at what its read
    // changed last. Only the final "idxyzm" read compares all five values.
    double x = 0, y = 0, z = 0, m = 0;
    int32_t id = 0;
    EXPECT_TRUE(s.ReadXY("xy", x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1.5, -2.5));
    EXPECT_TRUE(s.ReadXYZ("xyz", x, y, z));
    EXPECT_EQ(z, 3.0);
    EXPECT_TRUE(s.ReadXYZM("xyzm", x, y, z, m));
    EXPECT_EQ(m, 4.0);
    EXPECT_TRUE(s.ReadIdXY("idxy", id, x, y));
    EXPECT_EQ(id, 11);
    EXPECT_TRUE(s.ReadIdXYZ("idxyz", id, x, y, z));
    EXPECT_EQ(id, 12);
    EXPECT_TRUE(s.ReadIdXYZM("idxyzm", id, x, y, z, m));
    EXPECT_EQ(std::make_tuple(id, x, y, z, m), std::make_tuple(13, 1.0, 2.0, 3.0, 4.0));
    // The test is on fidelity and not on typed: converting text to numbers does not turn a double
    // point back into an integer point, even when the destination is the old format.
    if (fidelity == Fidelity::Typed) {
        int32_t ix = 0, iy = 0;
        EXPECT_TRUE(s.ReadIntegerXY("ixy", ix, iy));
        EXPECT_EQ(std::make_pair(ix, iy), std::make_pair(-3, 8));
    } else {
        // XML does not tell integer points from double points.
        EXPECT_TRUE(s.ReadXY("ixy", x, y));
        EXPECT_EQ(std::make_pair(x, y), std::make_pair(-3.0, 8.0));
    }
    // The buffer gets the exact stored size, because a read with another size is refused; the old
    // format returns false for 3 bytes offered to a 4-byte item.
    QByteArray blob(kBlob.size(), '\0');
    EXPECT_EQ(s.GetItemSize("blob"), kBlob.size());
    EXPECT_TRUE(s.ReadBinary("blob", blob.data(), static_cast<int32_t>(blob.size())));
    EXPECT_EQ(blob, kBlob);
    char small[2] = {};
    EXPECT_TRUE(s.ReadBinary("small", small, 2));
    EXPECT_EQ(QByteArray(small, 2), QByteArray("\x01\x02", 2));
    TBitmap bitmap;
    EXPECT_TRUE(s.ReadPicture("pic", &bitmap));
    // Image equality also compares the pixel format, which may differ after loading, so the
    // picture is brought back to the format of the sample first.
    EXPECT_EQ(bitmap.Image().convertToFormat(QImage::Format_RGB32), sampleImage());
    // A fatal check: if the directory did not open, the reads below would look in the root and
    // report misleading failures.
    ASSERT_TRUE(s.OpenDirectory("dir"));
    EXPECT_EQ(typed ? s.ReadInteger("inner", 0) : s.ReadString("inner", "").toInt(), 5);
    ASSERT_TRUE(s.OpenDirectory("deeper"));
    EXPECT_EQ(s.ReadString("leaf", ""), QStringLiteral("leaf"));
    s.CloseDirectory();
    s.CloseDirectory();
}

// The flag convertsText says whether the typed reads of this format parse text items. verify()
// needs it for the destination of a copy, not for the source.
struct Format {
    const char* name;
    TPropertyStreamClass cls;
    bool convertsText;
};

// The order matters, because tests below pick formats by index: 0 is the old format, 1 the binary
// one and 2 XML.
std::vector<Format> formats()
{
    return {{"old", TPropertyStreamOld::ClassInfo(), true},
            {"binary", TPropertyStreamBinary::ClassInfo(), false},
            {"xml", TPropertyStreamXML::ClassInfo(), false}};
}

std::shared_ptr<TMemoryStream> written(const Format& f, const std::function<void(TPropertyStream&)>& fillIt)
{
    auto memory = std::make_shared<TMemoryStream>();
    // The memory is still empty and offers nothing to recognise a format by, so the class is named
    // here.
    auto s = OpenPropertyStream(memory, QString(), false, f.cls);
    fillIt(*s);
    // Closing comes before the position is reset, since a format may still write then; the old one
    // patches its directory sizes when directories close.
    s->Close();
    memory->SetPosition(0);
    return memory;
}

// The position is set back on every call, so one memory stream can be opened many times, as the
// nesting test does for each destination.
std::unique_ptr<TPropertyStream> reopened(const std::shared_ptr<TMemoryStream>& memory)
{
    memory->SetPosition(0);
    return OpenPropertyStream(memory, QString());
}

QStringList typesOf(TPropertyStream& s)
{
    QStringList out;
    TPropertyItemType type{};
    QString name;
    // GetItem returns false past the last index, so the loop needs no count.
    for (int i = 0; s.GetItem(i, type, name); ++i) {
        // Only the old format has a separate code for long strings.
        if (type == TPropertyItemType::LongString)
            type = TPropertyItemType::String;
        out << name + "=" + QString::number(static_cast<int>(type));
    }
    // Sorting takes the listing order of each format out of the comparison; only names and types
    // count.
    out.sort();
    return out;
}

} // namespace

TEST(PrpStrmsCopy, EveryPairOfFormats)
{
    for (const Format& from : formats()) {
        for (const Format& to : formats()) {
            const std::string what = std::string(from.name) + " -> " + to.name;
            // The source is written anew for each pair, so each copy starts at the root of a
            // stream that nothing has read before.
            auto source = reopened(written(from, fill));
            ASSERT_EQ(source->GetName(), QStringLiteral("PropertyStream"));
            auto dest = written(to, [&](TPropertyStream& d) { CopyPropertyStream(*source, &d, true); });
            auto result = reopened(dest);
            const bool xmlSource = from.cls == TPropertyStreamXML::ClassInfo();
            verify(*result, xmlSource ? Fidelity::Text : Fidelity::Typed, to.convertsText, what);
            // Between the typed formats every item keeps its type.
            if (!xmlSource && to.cls != TPropertyStreamXML::ClassInfo()) {
                // The copy has already read through source, so the types to compare with come from
                // a fresh stream. For old -> binary the old format's long string counts as a plain
                // string here.
                auto again = reopened(written(from, fill));
                EXPECT_EQ(typesOf(*result).join(' ').toStdString(), typesOf(*again).join(' ').toStdString()) << what;
            }
        }
    }
}

TEST(PrpStrmsCopy, ThroughXmlAndBackIntoTheOldFormat)
{
    // The inner source lives only inside the lambda, which is enough because CopyPropertyStream
    // has finished by the time it returns.
    auto xml = written(formats()[2], [](TPropertyStream& d) {
        auto source = reopened(written(formats()[0], fill));
        CopyPropertyStream(*source, &d, true);
    });
    auto old = written(formats()[0], [&](TPropertyStream& d) {
        auto source = reopened(xml);
        CopyPropertyStream(*source, &d, true);
    });
    auto result = reopened(old);
    // Numbers arrive as text items after XML, yet they are checked with the typed reads, because
    // the old format converts text.
    verify(*result, Fidelity::Text, true, "old -> xml -> old");
}

TEST(PrpStrmsCopy, WithoutRecursionDirectoriesAreSkipped)
{
    for (const Format& from : formats()) {
        auto source = reopened(written(from, fill));
        // Passing false leaves out directories but still copies the plain items beside them, so
        // "int" must arrive and "dir" must not.
        auto dest = written(formats()[0], [&](TPropertyStream& d) { CopyPropertyStream(*source, &d, false); });
        auto result = reopened(dest);
        EXPECT_FALSE(result->ItemExists("dir")) << from.name;
        EXPECT_TRUE(result->ItemExists("int")) << from.name;
    }
}

// Every format takes exactly MaxPropertyStreamDepth directories below the root, so the deepest
// stream of one format copies into each of the others.
TEST(PrpStrmsCopy, NestingLimitIsTheSameInEveryFormat)
{
    // The directories stay open and written() closes the stream around them. Two levels, for
    // example, give d/d/bottom.
    auto nest = [](TPropertyStream& s, int levels) {
        for (int i = 0; i < levels; ++i)
            s.CreateDirectory("d");
        // A text reads the same from each format, while a number would come out of XML as text.
        s.WriteString("bottom", QStringLiteral("7"), QString());
    };
    for (const Format& from : formats()) {
        {
            // This stream serves only to show that one level more than the limit throws; the
            // stream that gets copied is written separately below.
            auto memory = std::make_shared<TMemoryStream>();
            auto s = OpenPropertyStream(memory, QString(), false, from.cls);
            nest(*s, MaxPropertyStreamDepth);
            EXPECT_THROW(s->CreateDirectory("d"), EPropertyStream) << from.name;
        }
        auto deepest = written(from, [&](TPropertyStream& s) { nest(s, MaxPropertyStreamDepth); });
        for (const Format& to : formats()) {
            const std::string what = std::string(from.name) + " -> " + to.name;
            auto source = reopened(deepest);
            auto result = reopened(written(to, [&](TPropertyStream& d) { CopyPropertyStream(*source, &d, true); }));
            int depth = 0;
            // The loop goes down until no further "d" opens, so both a lost level and an extra one
            // change the count. The last directory stays open for the read of "bottom".
            while (result->OpenDirectory("d"))
                ++depth;
            EXPECT_EQ(depth, MaxPropertyStreamDepth) << what;
            EXPECT_EQ(result->ReadString("bottom", ""), QStringLiteral("7")) << what;
        }
    }
}

// A directory with an empty name holds its items apart from its parent's in every format, and
// closing it does not end the parent.
TEST(PrpStrmsCopy, EmptyNamedDirectoryKeepsTheTreeInShape)
{
    // The tree is before, outer{ ""{inside}, after }, last. If closing the unnamed directory also
    // ended "outer", "after" would land in the root.
    auto fillIt = [](TPropertyStream& s) {
        s.WriteInteger("before", 1, 0);
        s.CreateDirectory("outer");
        s.CreateDirectory("");
        s.WriteInteger("inside", 2, 0);
        s.CloseDirectory();
        s.WriteInteger("after", 3, 0);
        s.CloseDirectory();
        s.WriteInteger("last", 4, 0);
    };
    for (const Format& f : formats()) {
        if (f.cls == TPropertyStreamXML::ClassInfo())
            continue; // an XML element needs a name
        auto result = reopened(written(f, fillIt));
        EXPECT_EQ(result->ReadInteger("last", 0), 4) << f.name;
        EXPECT_FALSE(result->ItemExists("inside")) << f.name;
        ASSERT_TRUE(result->OpenDirectory("outer")) << f.name;
        EXPECT_EQ(result->ReadInteger("after", 0), 3) << f.name;
        // "inside" may show up neither in the root nor in "outer"; it belongs to the unnamed
        // directory alone.
        EXPECT_FALSE(result->ItemExists("inside")) << f.name;
    }
    // From the old format, which stores the empty name, into the binary one.
    auto source = reopened(written(formats()[0], fillIt));
    // Index 0 is the old format and index 1 the binary one, so the unnamed directory has to pass
    // through CopyPropertyStream as well.
    auto result = reopened(written(formats()[1], [&](TPropertyStream& d) { CopyPropertyStream(*source, &d, true); }));
    EXPECT_EQ(result->ReadInteger("before", 0), 1);
    EXPECT_EQ(result->ReadInteger("last", 0), 4);
    ASSERT_TRUE(result->OpenDirectory("outer"));
    EXPECT_EQ(result->ReadInteger("after", 0), 3);
}
