// The XML property-stream format: the document written for each item kind (golden texts built
// by hand), the zero-leaving rules of point items, letter-encoded binary and picture items,
// doubles that read back bit for bit, detection, and the safety of saving: data that is not a
// stream of ours is refused instead of replaced, a failed save is raised, a shorter document cuts
// the old tail.
#include "PrpStrmsXML.h"
#include "GenUtils.h"
#include "Guid.h"
#include "NumText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

#include <QImage>
#include <QRandomGenerator>
#include <algorithm>
#include <bit>
#include <charconv>
#include <map>
#include <random>
#include <string>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

// Wraps a copy of the bytes in a memory stream and sets it to the start, because opening and
// detection read from the current position. The shared pointer lets a test keep hold of the memory
// and look at its bytes after the property stream on top of it is gone.
std::shared_ptr<TMemoryStream> memoryOf(const QByteArray& bytes)
{
    auto m = std::make_shared<TMemoryStream>(bytes);
    m->SetPosition(0);
    return m;
}

// Runs the caller's writes on a stream over empty memory and gives back the bytes that saving left
// there. A fill that writes no items gives an empty array, not an empty root element. The fill may
// read as well as write, which the lookup tests rely on.
template <typename Fill>
QByteArray written(Fill fill, const QString& streamName = QString())
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        TPropertyStreamXML s(memory, streamName);
        fill(s);
        // The explicit Close brings a failed save out as an exception inside the test. The inner
        // scope then destroys the stream before the bytes are taken.
        s.Close();
    }
    return memory->Bytes();
}

// Puts together the expected text by plain concatenation, without the writer under test, so that
// both cannot go wrong in the same way. The body must bring its own two-space indentation and a
// line feed after each item, since nothing is added to it here.
QByteArray document(const QByteArray& body, const QByteArray& root = "PropertyStream")
{
    QByteArray d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " Version=\"1.0\" Vendor=\"KelvoSoft\"";
    if (body.isEmpty())
        return d + " />\n";
    return d + ">\n" + body + "</" + root + ">\n";
}

// Opens a stream over its own copy of the bytes and hands it out as the base class, so the tests
// read through the common interface. The constructor already parses: bytes that are no proper
// document throw here, before a test gets an object.
std::unique_ptr<TPropertyStream> reading(const QByteArray& bytes, const QString& streamName = QString())
{
    return std::make_unique<TPropertyStreamXML>(memoryOf(bytes), streamName);
}

// The sixteen bytes are all different, so two swapped bytes would change the text. The digits A to
// F also show whether the writer uses capitals.
const TGUID kGuid = StringToGUID(QStringLiteral("{00112233-4455-6677-8899-AABBCCDDEEFF}"));

// A stream whose writes fail after a number of bytes.
class FailingStream : public TMemoryStream {
public:
    // Reports a failure the way a stream does, by a count of 0 and not by an exception. Turning
    // that count into an error is left to the caller, which is what FailureIsRaisedByClose checks.
    int64_t Write(const void* buffer, int64_t count) override
    {
        if (fail)
            return 0;
        return TMemoryStream::Write(buffer, count);
    }
    // A plain switch: writes go through until a test sets it. It starts off so that a stream can
    // be built and filled normally, and the failure then falls on the save.
    bool fail = false;
};

} // namespace

// The last argument is the default, and 3 differs from 0, so the item is stored. The comparison is
// made on std::string, here and in the other golden tests, so that a failure prints both texts in
// readable form.
TEST(PrpStrmsXMLGolden, CountOfThreeInAnUnnamedStream)
{
    const QByteArray bytes = written([](TPropertyStream& s) { s.WriteInteger("Count", 3, 0); });
    EXPECT_EQ(bytes.toStdString(), document("  <Count Value=\"3\" />\n").toStdString());
}

// Not even the XML declaration appears. The tests that expect nothing for default values depend on
// this, as they compare the whole output with an empty string.
TEST(PrpStrmsXMLGolden, NewStreamWithoutItemsWritesNothing)
{
    EXPECT_TRUE(written([](TPropertyStream&) {}).isEmpty());
}

// Each case gets a stream of its own, so an item can't affect the text of the next one, and the
// label in "what" names the case that failed.
TEST(PrpStrmsXMLGolden, EachItemKind)
{
    QImage image(2, 1, QImage::Format_RGB32);
    image.fill(Qt::red);
    // The lambdas take "auto&" and are bound to TPropertyStream& by the function type here. The
    // body holds just what stands inside the root; an empty body stands for no output at all.
    struct Case {
        const char* what;
        std::function<void(TPropertyStream&)> fill;
        const char* body;
    };
    const Case cases[] = {
        {"integer", [](auto& s) { s.WriteInteger("I", -5, 0); }, "  <I Value=\"-5\" />\n"},
        {"int64", [](auto& s) { s.WriteInt64("I", 5'000'000'000LL, 0); }, "  <I Value=\"5000000000\" />\n"},
        {"double", [](auto& s) { s.WriteDouble("D", 0.1); }, "  <D Value=\"0.1\" />\n"},
        {"date-time", [](auto& s) { s.WriteDateTime("T", 45000.5, 0); }, "  <T Value=\"45000.5\" />\n"},
        {"string", [](auto& s) { s.WriteString("S", QStringLiteral("a<б>&\""), ""); },
         "  <S Value=\"a&lt;б>&amp;&quot;\" />\n"},
        {"boolean", [](auto& s) { s.WriteBoolean("B", true, false); }, "  <B Value=\"True\" />\n"},
        {"false boolean", [](auto& s) { s.WriteBoolean("B", false, true); }, "  <B Value=\"False\" />\n"},
        {"guid", [](auto& s) { s.WriteGUID("G", kGuid); },
         "  <G Value=\"{00112233-4455-6677-8899-AABBCCDDEEFF}\" />\n"},
        {"short binary", [](auto& s) { s.WriteBinary("Bin", "\x01\xAB\xFF", 3); }, "  <Bin Data=\"01ABFF\" />\n"},
        {"empty binary", [](auto& s) { s.WriteBinary("Bin", nullptr, 0); }, "  <Bin Data=\"\" />\n"},
        {"xyzm", [](auto& s) { s.WriteXYZM("P", 1, 0, 2.5, -3); }, "  <P X=\"1\" Z=\"2.5\" M=\"-3\" />\n"},
        {"id xyz", [](auto& s) { s.WriteIdXYZ("P", 3, 0, 1, 0); }, "  <P Id=\"3\" Y=\"1\" />\n"},
        {"integer xy", [](auto& s) { s.WriteIntegerXY("P", 0, 5); }, "  <P Y=\"5\" />\n"},
        {"xy", [](auto& s) { s.WriteXY("P", 0, 5); }, "  <P Y=\"5\" />\n"},
        {"id xy", [](auto& s) { s.WriteIdXY("P", 7, 1.5, 0); }, "  <P Id=\"7\" X=\"1.5\" />\n"},
        {"xyz keeps a negative zero", [](auto& s) { s.WriteXYZ("P", -0.0, 0, 0.5); }, "  <P X=\"-0\" Z=\"0.5\" />\n"},
        {"id xyzm without an id", [](auto& s) { s.WriteIdXYZM("P", 0, 0, 0, 0, 4); }, "  <P M=\"4\" />\n"},
        {"integer xy negative", [](auto& s) { s.WriteIntegerXY("P", -2147483647 - 1, 0); },
         "  <P X=\"-2147483648\" />\n"},
        {"rect",
         [](auto& s) {
             // The members come in the order left, top, right, bottom. The top is 0 and so has no
             // attribute: {1, 0, 3, 2} gives Left 1, Right 3 and Bottom 2.
             s.WriteRect("R", TRect{1, 0, 3, 2});
         },
         "  <R Left=\"1\" Right=\"3\" Bottom=\"2\" />\n"},
        {"empty rect", [](auto& s) { s.WriteRect("R", EmptyRect); }, "  <R Empty=\"True\" />\n"},
        {"model rect",
         [](auto& s) {
             // The members have the same order as in TRect, but the attributes are named by range:
             // the second member, 4, becomes Ymax and the fourth, 2, becomes Ymin. The attributes
             // are also written in another order than the members, both X limits before both Y
             // limits.
             s.WriteModelRect("R", TModelRect{1, 4, 3, 2});
         },
         "  <R Xmin=\"1\" Xmax=\"3\" Ymin=\"2\" Ymax=\"4\" />\n"},
        {"empty model rect", [](auto& s) { s.WriteModelRect("R", EmptyFlatRect); }, "  <R Empty=\"True\" />\n"},
        {"point triple",
         [](auto& s) {
             // The suffix is the index of the point. Zero coordinates are dropped one by one, so
             // the points (1, 0), (0, 2), (3, 4) leave four attributes: X_0, Y_1, X_2 and Y_2.
             s.WritePointTriple("T", TParallelogram{TPoint{1, 0}, TPoint{0, 2}, TPoint{3, 4}});
         },
         "  <T X_0=\"1\" Y_1=\"2\" X_2=\"3\" Y_2=\"4\" />\n"},
        {"null triple", [](auto& s) { s.WriteModelPointTriple("T", NullDoubleParallelogram); },
         "  <T Empty=\"True\" />\n"},
        {"directory",
         [](auto& s) {
             // A created directory becomes the current one, so the integer lands inside it with
             // two more spaces of indentation. CloseDirectory steps back to the root.
             s.CreateDirectory("D");
             s.WriteInteger("x", 1, 0);
             s.CloseDirectory();
         },
         "  <D>\n    <x Value=\"1\" />\n  </D>\n"},
        {"empty directory",
         [](auto& s) {
             // With nothing written between opening and closing, the element is closed in its own
             // tag instead of getting a separate end tag.
             s.CreateDirectory("D");
             s.CloseDirectory();
         },
         "  <D />\n"},
        {"leading digit", [](auto& s) { s.WriteInteger("3D", 1, 0); }, "  <A3D Value=\"1\" />\n"},
        {"nothing for defaults",
         [](auto& s) {
             // The calls that leave nothing behind: a value equal to its default, a null GUID,
             // points whose fields are all 0, a NaN date-time and a default-built rectangle. That
             // rectangle is not the same as EmptyRect, which is stored with an Empty attribute.
             s.WriteInteger("I", 1, 1);
             s.WriteString("S", "x", "x");
             s.WriteGUID("G", TGUID{});
             s.WriteXY("P", 0, 0);
             s.WriteIdXYZM("Q", 0, 0, 0, 0, 0);
             s.WriteIntegerXY("R", 0, 0);
             s.WriteDateTime("T", NAN, 0);
             s.WriteRect("U", TRect{});
             s.WriteBoolean("B", true, true);
         },
         ""},
    };
    for (const auto& c : cases) {
        const QByteArray body = c.body;
        const QByteArray bytes = written(c.fill);
        // An empty body must not go through document(), which would give a self-closed root, while
        // a stream without stored items writes no root at all.
        EXPECT_EQ(bytes.toStdString(), body.isEmpty() ? std::string() : document(body).toStdString()) << c.what;
    }
}

// A new document that is only written and the same writes with a lookup after any one of them
// (from where the document is kept as elements) give the same text: nested, empty and
// digit-named directories, the root's own close, and values with references; values with
// control characters, '>' or '\'' in a second run. Items written before a lookup are found by it.
TEST(PrpStrmsXMLGolden, LookupsBetweenWritesDoNotChangeTheText)
{
    // A small picture for the "Pic" step. It lives until the end of the test because the steps
    // hold a pointer to it and are replayed many times.
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(Qt::blue);
    TBitmap picture;
    picture.SetImage(image);
    using Step = std::function<void(TPropertyStream&)>;
    // One call per step, so that a lookup can be put after any of them. The order matters: the
    // creates and closes pair up, and the last close has no partner because it leaves the root. A
    // new step has to go before that close, as writing after it throws.
    const std::vector<Step> plain = {
        [](auto& s) { s.WriteInteger("Count", 3, 0); },
        [](auto& s) { s.WriteString("plain", QStringLiteral("value of item"), ""); },
        [](auto& s) { s.WriteString("marks", QStringLiteral("a&b<c\"d"), ""); },
        [](auto& s) { s.WriteString("Имя", QStringLiteral("значение"), ""); },
        [](auto& s) { s.CreateDirectory("Outer"); },
        [](auto& s) { s.WriteXY("Points_0", 0.25, -1e-300); },
        [](auto& s) { s.CreateDirectory("Empty"); },
        [](auto& s) { s.CloseDirectory(); },
        [](auto& s) { s.CreateDirectory("7Inner"); },
        [](auto& s) { s.WriteIdXYZM("P", 4, NAN, -INFINITY, -0.0, 1); },
        [](auto& s) { s.CloseDirectory(); },
        [](auto& s) { s.WriteBinary("Bin", "\x01\xAB\xFF", 3); },
        [](auto& s) { s.WriteBinary("Big", "0123456789abcdefghij", 20); },
        [&picture](auto& s) { s.WritePicture("Pic", &picture); },
        [](auto& s) { s.CloseDirectory(); },
        [](auto& s) { s.WriteModelRect("R", EmptyFlatRect); },
        [](auto& s) { s.WriteGUID("G", kGuid); },
        [](auto& s) { s.WriteBoolean("B", true, false); },
        [](auto& s) { s.CloseDirectory(); }, // the root
    };
    // Copies the plain steps and inserts two strings at index 2. That place is still directly
    // under the root, so the directory steps behind it keep their meaning.
    const std::vector<Step> special = [&] {
        std::vector<Step> steps = plain;
        steps.insert(steps.begin() + 2,
                     {
                         [](auto& s) { s.WriteString("angle", QStringLiteral("x>y 'q'"), ""); },
                         [](auto& s) { s.WriteString("controls", QStringLiteral("t\tn\nr\r\x01"), ""); },
                     });
        return steps;
    }();
    for (const std::vector<Step>* steps : {&plain, &special}) {
        // Replays the steps on a new stream and asks for a missing name after the step with the
        // given index. An index equal to the number of steps is never reached, so such a run has
        // no lookup.
        const auto run = [&](size_t lookupAfter) {
            return written([&](TPropertyStream& s) {
                for (size_t i = 0; i < steps->size(); ++i) {
                    (*steps)[i](s);
                    // No lookup follows the last step, since the root is closed by then. The name
                    // asked for is written by no step, so the answer must be false and the lookup
                    // serves just to change how the document is kept.
                    if (i == lookupAfter && i + 1 < steps->size())
                        EXPECT_FALSE(s.ItemExists("Missing")) << i;
                }
            });
        };
        // The reference text, written without any lookup.
        const QByteArray direct = run(steps->size());
        // Comparing runs with each other can't show an error that they share, so two pieces are
        // also checked against fixed text: the references for &, < and the quote, and the A put
        // before a name that starts with a digit.
        EXPECT_TRUE(direct.contains("  <marks Value=\"a&amp;b&lt;c&quot;d\" />\n")) << direct.toStdString();
        EXPECT_TRUE(direct.contains("    <Empty />\n    <A7Inner>\n")) << direct.toStdString();
        // One complete run for each possible place of the lookup. The last one equals the direct
        // run, because the condition above skips its lookup.
        for (size_t k = 0; k < steps->size(); ++k)
            EXPECT_EQ(run(k).toStdString(), direct.toStdString()) << "lookup after step " << k;
    }

    // Lookups see the current directory alone. Inside D, "b" is found but "a" is not; after the
    // close "a" is found again, and the count is 2 for "a" and D, as what lies inside D is not
    // counted. Writing "c" after a read must still append it to D.
    const QByteArray found = written([](TPropertyStream& s) {
        s.WriteInteger("a", 1, 0);
        s.CreateDirectory("D");
        s.WriteInteger("b", 2, 0);
        EXPECT_EQ(s.ReadInteger("b", 0), 2);
        EXPECT_FALSE(s.ItemExists("a"));
        s.WriteInteger("c", 3, 0);
        EXPECT_TRUE(s.CloseDirectory());
        EXPECT_EQ(s.ReadInteger("a", 0), 1);
        EXPECT_EQ(s.ItemCount(), 2);
    });
    EXPECT_EQ(
        found.toStdString(),
        document("  <a Value=\"1\" />\n  <D>\n    <b Value=\"2\" />\n    <c Value=\"3\" />\n  </D>\n").toStdString());
}

// The stream name becomes the root element's name, in the start tag and the end tag alike. Without
// a name the root is PropertyStream, as in the tests above.
TEST(PrpStrmsXMLGolden, RootIsNamedAfterTheStream)
{
    const QByteArray bytes = written([](TPropertyStream& s) { s.WriteBoolean("B", true, false); }, "KelvoGIS-DbInt");
    EXPECT_EQ(bytes.toStdString(), document("  <B Value=\"True\" />\n", "KelvoGIS-DbInt").toStdString());
}

// The two sides of the limit: 16 bytes give 32 capital hex digits and no Size, 17 bytes give a
// Size and letter-encoded data. The 'z' is 0x7A, so "b16" reads as 7A sixteen times.
TEST(PrpStrmsXMLBinary, HexUpTo16BytesLettersBeyond)
{
    QByteArray data16(16, 'z');
    QByteArray data17 = QByteArray(17, '\0');
    // Products cut to one byte. They give a zero byte at index 0 and values above 127 from index 4
    // on (4 * 37 = 148), so an end-of-string or sign mistake in the encoding would show.
    for (int i = 0; i < 17; ++i)
        data17[i] = static_cast<char>(i * 37);
    QByteArray big(100000, 'q');
    const QByteArray bytes = written([&](TPropertyStream& s) {
        s.WriteBinary("b16", data16.constData(), 16);
        s.WriteBinary("b17", data17.constData(), 17);
        s.WriteBinary("big", big.constData(), static_cast<int32_t>(big.size()));
    });
    EXPECT_TRUE(bytes.contains("<b16 Data=\"" + QByteArray(16, 'z').toHex().toUpper() + "\" />"));
    EXPECT_TRUE(bytes.contains("<b17 Size=\"17\" Data=\""));
    // In hex, "big" alone would take 200000 characters. The bound leaves plenty of room, so it
    // tests that compression happens and not how well it does.
    EXPECT_LT(bytes.size(), 2000); // compressed
    auto r = reading(bytes);
    // The size is that of the decoded bytes, not of the text: 16 for "b16" although it has 32
    // digits. A missing item has size 0.
    EXPECT_EQ(r->GetItemSize("b16"), 16);
    EXPECT_EQ(r->GetItemSize("b17"), 17);
    EXPECT_EQ(r->GetItemSize("big"), 100000);
    EXPECT_EQ(r->GetItemSize("none"), 0);
    QByteArray out16(16, '\0'), out17(17, '\0'), outBig(big.size(), '\0');
    EXPECT_TRUE(r->ReadBinary("b16", out16.data(), 16));
    EXPECT_TRUE(r->ReadBinary("b17", out17.data(), 17));
    EXPECT_TRUE(r->ReadBinary("big", outBig.data(), static_cast<int32_t>(outBig.size())));
    EXPECT_EQ(out16, data16);
    EXPECT_EQ(out17, data17);
    EXPECT_EQ(outBig, big);
    // The requested size must match the stored one. Asking for 16 of the 17 bytes is refused, so a
    // caller must take GetItemSize for its buffer.
    EXPECT_FALSE(r->ReadBinary("b17", out16.data(), 16));
}

// One compressor serves all items of a stream: each item's text is what CompressToText gives
// for it alone, and a damaged item read in between leaves the next one readable.
TEST(PrpStrmsXMLBinary, ItemsStayIndependentThroughOneCompressor)
{
    // The sizes all exceed 16, so every item goes through the compressor. Sizes 17, 1024, 100000,
    // 17, 5000 put a short item both before and after the long one.
    std::vector<QByteArray> items;
    for (int size : {17, 1024, 100000, 17, 5000}) {
        QByteArray b(size, Qt::Uninitialized);
        // The pattern depends on the size and the index alone, so items 0 and 3, both 17 bytes,
        // hold the same data. They must get the same text, though a 100000-byte item is compressed
        // between them.
        for (int i = 0; i < size; ++i)
            b[i] = static_cast<char>((i * 131 + size) % 251);
        items.push_back(b);
    }
    const QByteArray bytes = written([&](TPropertyStream& s) {
        for (size_t i = 0; i < items.size(); ++i)
            s.WriteBinary(QStringLiteral("b%1").arg(i), items[i].constData(), static_cast<int32_t>(items[i].size()));
    });
    for (size_t i = 0; i < items.size(); ++i) {
        // The expected element is built from CompressToText on the item by itself. Anything the
        // shared compressor carried over from an earlier item would make the text differ.
        const QByteArray data = "<b" + QByteArray::number(qulonglong(i)) + " Size=\""
                                + QByteArray::number(items[i].size()) + "\" Data=\""
                                + CompressToText(items[i]).toLatin1() + "\" />";
        EXPECT_TRUE(bytes.contains(data)) << i;
    }
    // Works on a copy, as the saved bytes are constant and replace() changes its object. The added
    // item claims 17 bytes but its letters don't decode to them.
    const QByteArray damaged = QByteArray(bytes).replace("<b2 Size", "<bad Size=\"17\" Data=\"ABCDEF\" />\n  <b2 Size");
    auto r = reading(damaged);
    char small[17];
    // The failed read comes first on purpose: the reads below go through the same stream and must
    // not be disturbed by it.
    EXPECT_FALSE(r->ReadBinary("bad", small, 17));
    for (size_t i = 0; i < items.size(); ++i) {
        QByteArray out(items[i].size(), '\0');
        EXPECT_TRUE(r->ReadBinary(QStringLiteral("b%1").arg(i), out.data(), static_cast<int32_t>(out.size()))) << i;
        EXPECT_EQ(out, items[i]) << i;
    }
}

// Four sorts of damage: a digit that is not hex, letters that don't decode, a size beyond reason
// and an odd number of hex digits. The binary reads report it by returning false, so a caller can
// go on with the next item.
TEST(PrpStrmsXMLBinary, DamagedDataIsRefused)
{
    const QByteArray doc = document("  <h Data=\"0G\" />\n  <z Size=\"20\" Data=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" />\n"
                                    "  <huge Size=\"2000000000\" Data=\"ABC\" />\n  <odd Data=\"ABC\" />\n");
    auto r = reading(doc);
    char buf[20];
    EXPECT_FALSE(r->ReadBinary("h", buf, 1));
    EXPECT_FALSE(r->ReadBinary("z", buf, 20));
    EXPECT_FALSE(r->ReadBinary("odd", buf, 1));
    // The size of 2000000000 is refused by an exception and not returned, because callers allocate
    // a buffer from the result, as the mutation test below does. ReadPicture on the same item just
    // answers false.
    EXPECT_THROW(r->GetItemSize("huge"), EPropertyStream);
    TBitmap bitmap;
    EXPECT_FALSE(r->ReadPicture("huge", &bitmap));
}

// A bitmap without an image and a null pointer are both accepted, and the empty one is checked to
// leave no element. The stored picture names its class, which the read side uses.
TEST(PrpStrmsXMLPicture, ImageClassSizeAndLetters)
{
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(QColor(10, 20, 30));
    TBitmap bitmap;
    bitmap.SetImage(image);
    const QByteArray bytes = written([&](TPropertyStream& s) {
        s.WritePicture("P", &bitmap);
        TBitmap empty;
        s.WritePicture("E", &empty);
        s.WritePicture("N", nullptr);
    });
    EXPECT_TRUE(bytes.contains("<P ImageClass=\"Bitmap\" Size=\""));
    EXPECT_FALSE(bytes.contains("<E "));
    auto r = reading(bytes);
    TPropertyItemType type{};
    QString name;
    // ASSERT and not EXPECT, as the type means nothing if the item was not found. The type comes
    // back as Picture from the ImageClass attribute.
    ASSERT_TRUE(r->GetItem(0, type, name));
    EXPECT_EQ(type, TPropertyItemType::Picture);
    TBitmap loaded;
    ASSERT_TRUE(r->ReadPicture("P", &loaded));
    EXPECT_EQ(loaded.Image().size(), image.size());
    // In an image 3 wide and 2 high, (2, 1) is the last pixel, so data cut short would show here.
    EXPECT_EQ(loaded.Image().pixel(2, 1), image.pixel(2, 1));
    // Unlike ReadPicture, this takes no object from the caller but makes one that fits the stored
    // class: "Bitmap" gives a TBitmap.
    auto graphic = r->ReadGraphic("P");
    ASSERT_TRUE(graphic);
    EXPECT_EQ(graphic->ClassName(), QStringLiteral("TBitmap"));
}

// Leaving out zeros must be undone by the reader, which has to set absent fields to 0. An item
// whose fields are all 0 is not stored, so reading it answers false just like a missing one.
TEST(PrpStrmsXMLPoints, ZeroFieldsAreLeftOut)
{
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteXY("zero", 0, 0);
        s.WriteXY("y5", 0, 5);
        s.WriteIdXY("id", 7, 1.5, 0);
        s.WriteIntegerXY("i", 0, 5);
        s.WriteXY("negzero", -0.0, 1);
    });
    auto r = reading(bytes);
    // The start values of 9 would show through if the read left its arguments alone. Even where it
    // returns false, both must come back as 0.
    double x = 9, y = 9;
    EXPECT_FALSE(r->ReadXY("zero", x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0.0, 0.0));
    EXPECT_TRUE(r->ReadXY("y5", x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0.0, 5.0));
    int32_t id = 0;
    EXPECT_TRUE(r->ReadIdXY("id", id, x, y));
    EXPECT_EQ(std::make_tuple(id, x, y), std::make_tuple(7, 1.5, 0.0));
    int32_t ix = 9, iy = 9;
    EXPECT_TRUE(r->ReadIntegerXY("i", ix, iy));
    EXPECT_EQ(std::make_pair(ix, iy), std::make_pair(0, 5));
    EXPECT_TRUE(r->ReadXY("negzero", x, y));
    // A comparison with 0.0 can't tell the two zeros apart, as -0.0 == 0.0 is true. Just the sign
    // bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(x));
    TModelRect rect;
    r->ReadModelRect("none", rect);
    EXPECT_EQ(rect, TModelRect{});
}

// Ordinary values and the special constants are stored side by side, since an empty rectangle or
// null triple has its own mark and must not come back as zeros.
TEST(PrpStrmsXMLPoints, RectanglesAndTriplesReadBack)
{
    const TRect rect{1, -2, 3, 4};
    const TModelRect modelRect{-1.5, 2.25, 3.125, -4};
    const TParallelogram triple{TPoint{1, 2}, TPoint{0, -3}, TPoint{5, 0}};
    const TDoubleParallelogram dtriple{TDoublePoint{0.1, 0.2}, TDoublePoint{0, -3}, TDoublePoint{5, 0}};
    auto r = reading(written([&](TPropertyStream& s) {
        s.WriteRect("r", rect);
        s.WriteRect("er", EmptyRect);
        s.WriteModelRect("m", modelRect);
        s.WriteModelRect("em", EmptyFlatRect);
        s.WritePointTriple("t", triple);
        s.WritePointTriple("nt", NullParallelogram);
        s.WriteModelPointTriple("d", dtriple);
        s.WriteModelPointTriple("nd", NullDoubleParallelogram);
    }));
    // The same variable takes the full rectangle and then the empty one. Values left over from the
    // first read would make the second comparison fail; the other types are read in pairs in the
    // same way.
    TRect r1;
    r->ReadRect("r", r1);
    EXPECT_EQ(r1, rect);
    r->ReadRect("er", r1);
    EXPECT_EQ(r1, EmptyRect);
    TModelRect m1;
    r->ReadModelRect("m", m1);
    EXPECT_EQ(m1, modelRect);
    r->ReadModelRect("em", m1);
    EXPECT_EQ(m1, EmptyFlatRect);
    TParallelogram t1;
    r->ReadPointTriple("t", t1);
    EXPECT_EQ(t1, triple);
    r->ReadPointTriple("nt", t1);
    EXPECT_EQ(t1, NullParallelogram);
    TDoubleParallelogram d1;
    r->ReadModelPointTriple("d", d1);
    EXPECT_EQ(d1, dtriple);
    r->ReadModelPointTriple("nd", d1);
    EXPECT_EQ(d1, NullDoubleParallelogram);
}

TEST(PrpStrmsXMLValues, DoublesReadBackBitForBit)
{
    // Values that a short or careless number text would lose: thirds, the smallest and largest
    // magnitudes, 0.30000000000000004 with its 17 digits, the negative zero and both infinities.
    const double values[] = {0.1,
                             1.0 / 3,
                             -2.0 / 3,
                             1e-300,
                             5e-324,
                             std::numeric_limits<double>::max(),
                             -std::numeric_limits<double>::min(),
                             123456789012345678.0,
                             0.30000000000000004,
                             -0.0,
                             45000.123456789,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e21,
                             1e-7};
    const QByteArray bytes = written([&](TPropertyStream& s) {
        int i = 0;
        for (double v : values) {
            s.WriteDouble(QStringLiteral("d%1").arg(i), v);
            s.WriteXYZ(QStringLiteral("p%1").arg(i), v, v, v);
            // The default of 0.5 is not among the values, so no date-time is left out as being its
            // default. The index moves on here because this is its last use in the round.
            s.WriteDateTime(QStringLiteral("t%1").arg(i++), v, 0.5);
        }
        s.WriteDouble("nan", std::numeric_limits<double>::quiet_NaN());
    });
    auto r = reading(bytes);
    int i = 0;
    for (double v : values) {
        // 99 is not among the values either, so an item that was not found can't pass for one that
        // was.
        const double d = r->ReadDouble(QStringLiteral("d%1").arg(i), 99);
        double x = 0, y = 0, z = 0;
        EXPECT_TRUE(r->ReadXYZ(QStringLiteral("p%1").arg(i), x, y, z));
        const double t = r->ReadDateTime(QStringLiteral("t%1").arg(i++), 99);
        // Compared as bits because == would accept 0.0 for -0.0. Of the point just z is compared,
        // the last field to be written.
        EXPECT_EQ(std::bit_cast<uint64_t>(d), std::bit_cast<uint64_t>(v)) << v;
        EXPECT_EQ(std::bit_cast<uint64_t>(z), std::bit_cast<uint64_t>(v)) << v;
        EXPECT_EQ(std::bit_cast<uint64_t>(t), std::bit_cast<uint64_t>(v)) << v;
    }
    // A NaN is unequal even to itself, so it is kept out of the list; what is checked is that it
    // is still a NaN, not its bits.
    EXPECT_TRUE(std::isnan(r->ReadDouble("nan", 0)));
}

TEST(PrpStrmsXMLValues, NumberTextsOfOtherWritersRead)
{
    // What the number text of the format's first writers gives, and texts edited by hand.
    const double values[] = {1234.5678, 0.001234, 2000, -1e20, 1.5e-10, 0.1};
    QByteArray body;
    for (int i = 0; i < 6; ++i)
        body += "  <v" + QByteArray::number(i) + " Value=\"" + FloatToTextDot(values[i]).toUtf8() + "\" />\n";
    body +=
        "  <e Value=\"1.5E20\" />\n  <blank Value=\" 2.5 \" />\n  <bad Value=\"1,5\" />\n  <inf Value=\"-INF\" />\n";
    auto r = reading(document(body));
    // The expected value is the text converted back, not the original double, because the text may
    // carry fewer digits than the double has. The test is about reading such texts, not about
    // their precision.
    for (int i = 0; i < 6; ++i) {
        bool error = false;
        EXPECT_EQ(r->ReadDouble(QStringLiteral("v%1").arg(i), 0), TextToFloat(FloatToTextDot(values[i]), error)) << i;
    }
    // What the reader tolerates: a capital E and blanks around the number. A decimal comma makes
    // the text no number and gives the default 7, and "-INF" is minus infinity.
    EXPECT_EQ(r->ReadDouble("e", 0), 1.5e20);
    EXPECT_EQ(r->ReadDouble("blank", 0), 2.5);
    EXPECT_EQ(r->ReadDouble("bad", 7), 7);
    EXPECT_EQ(r->ReadDouble("inf", 0), -std::numeric_limits<double>::infinity());
}

// Reads convert the stored text at the time of the call, so one item can be read as several types.
// Text that doesn't fit the type gives the caller's default, not an exception.
TEST(PrpStrmsXMLValues, TextConversionsOfReads)
{
    const QByteArray body =
        "  <i Value=\"42\" />\n  <big Value=\"5000000000\" />\n  <t Value=\"tRUE\" />\n"
        "  <n Value=\"0\" />\n  <junk Value=\"4x\" />\n  <g Value=\"{00112233-4455-6677-8899-aabbccddeeff}\" />\n"
        "  <lf Value=\"a&#10;b&#13;&#10;c\" />\n  <d />\n";
    auto r = reading(document(body));
    EXPECT_EQ(r->ReadInteger("i", 0), 42);
    // 5000000000 is beyond 32 bits (the largest is 2147483647), so the integer read answers the
    // default instead of a cut-off number. The 64-bit read of the same item succeeds.
    EXPECT_EQ(r->ReadInteger("big", -1), -1);
    EXPECT_EQ(r->ReadInt64("big", -1), 5000000000LL);
    EXPECT_EQ(r->ReadInteger("junk", -1), -1);
    // The word is matched without regard to case and "0" counts as false. "4x" is neither a truth
    // word nor a number, so the default decides.
    EXPECT_TRUE(r->ReadBoolean("t", false));
    EXPECT_FALSE(r->ReadBoolean("n", true));
    EXPECT_TRUE(r->ReadBoolean("junk", true));
    TGUID g;
    EXPECT_TRUE(r->ReadGUID("g", g));
    EXPECT_EQ(g, kGuid);
    // "g" still holds the value of the read before. A failed read must clear it, so a caller who
    // ignores the result does not go on with an old GUID.
    EXPECT_FALSE(r->ReadGUID("i", g));
    EXPECT_TRUE(g.IsNull());
    // A lone line feed and a CR LF pair both come back as CR LF, and the pair is not doubled.
    EXPECT_EQ(r->ReadString("lf", ""), QStringLiteral("a\r\nb\r\nc"));
    // An element without a Value counts as present with an empty text; the default is for items
    // that do not exist.
    EXPECT_EQ(r->ReadString("d", "def"), QString()); // an element without Value
    EXPECT_EQ(r->ReadString("none", "def"), QStringLiteral("def"));
}

// The text read is not the text written: "one\ntwo" returns with CR LF. The tab and the control
// character must come back unchanged.
TEST(PrpStrmsXMLValues, StringsWithLineBreaksReadWithCrLf)
{
    auto r = reading(written([](TPropertyStream& s) { s.WriteString("s", "one\ntwo\r\nthree\tfour\x01", ""); }));
    EXPECT_EQ(r->ReadString("s", ""), QStringLiteral("one\r\ntwo\r\nthree\tfour\x01"));
}

// The name is stored as A2D, since an XML name can't begin with a digit. Reads and ItemExists
// apply the same change and find "2D", but the listing gives the stored name. Case counts: "2d" is
// another name.
TEST(PrpStrmsXMLNames, LeadingDigitAndListing)
{
    auto r = reading(written([](TPropertyStream& s) {
        s.WriteInteger("2D", 2, 0);
        s.WriteInteger("b", 1, 0);
        s.WriteInteger("A", 3, 0);
    }));
    EXPECT_EQ(r->ReadInteger("2D", 0), 2);
    EXPECT_TRUE(r->ItemExists("2D"));
    EXPECT_FALSE(r->ItemExists("2d"));
    QStringList names;
    TPropertyItemType type{};
    QString name;
    for (int i = 0; r->GetItem(i, type, name); ++i)
        names << name;
    EXPECT_EQ(names, QStringList({"A2D", "b", "A"})); // order of writing
    EXPECT_EQ(r->ItemCount(), 3);
}

// The refused names are empty, contain a blank, markup, a colon or a quote, or start with a hyphen
// or a point. Hyphens, points and digits are fine further inside, and letters need not be Latin.
TEST(PrpStrmsXMLNames, InvalidNamesAreRefused)
{
    auto memory = std::make_shared<TMemoryStream>();
    TPropertyStreamXML s(memory, QString());
    for (const char* bad : {"", "a b", "a<b", "-x", ".x", "a:b", "x\"y"})
        EXPECT_THROW(s.WriteInteger(QString::fromUtf8(bad), 1, 0), EPropertyStream) << bad;
    for (const char* good : {"x", "_x", "x-1.2", "Имя", "7up"})
        EXPECT_NO_THROW(s.WriteInteger(QString::fromUtf8(good), 1, 0)) << good;
}

TEST(PrpStrmsXMLNames, SecondItemOfANameIsStoredInBothModes)
{
    for (bool mode : {false, true}) {
        // The override outlives this test, so it is taken back at the end; otherwise later tests
        // would run in the last mode tried here.
        SetPropertyStreamDebugModeOverride(mode);
        const QByteArray bytes = written([](TPropertyStream& s) {
            s.WriteInteger("x", 1, 0);
            // The read between the two writes brings the first item into the name lookup. The
            // second item must be stored all the same, without an error or a replacement.
            EXPECT_EQ(s.ReadInteger("x", 0), 1);
            s.WriteInteger("x", 2, 0);
        });
        EXPECT_EQ(bytes.count("<x Value="), 2) << mode;
    }
    SetPropertyStreamDebugModeOverride(std::nullopt);
}

// The name index grows while items are written after a lookup, and keeps the first item of a
// name (by its local name) in documents read back.
TEST(PrpStrmsXMLNames, ManyItemsFoundByNameFirstOfEqualNamesWins)
{
    // Item number i has the value i + 1, so that Item_0 too differs from the default 0 and is both
    // written and told apart from a missing item.
    constexpr int kItems = 5000;
    const QByteArray bytes = written([](TPropertyStream& s) {
        s.WriteInteger("Item_0", 1, 0);
        EXPECT_EQ(s.ReadInteger("Item_0", 0), 1); // the index exists from here on
        for (int i = 1; i < kItems; ++i) {
            s.WriteInteger(QStringLiteral("Item_%1").arg(i), i + 1, 0);
            // Now and then looks back at an item halfway: at i = 997 it reads Item_498 and expects
            // 499. This finds entries lost while the index grows.
            if (i % 997 == 0)
                EXPECT_EQ(s.ReadInteger(QStringLiteral("Item_%1").arg(i / 2), 0), i / 2 + 1) << i;
        }
        // A second Item_7 is stored, but lookups go on giving the first one, with the value 8. The
        // same must hold after saving and reading back, where the index is built anew.
        s.WriteInteger("Item_7", -7, 0);
        EXPECT_EQ(s.ReadInteger("Item_7", 0), 8);
    });
    auto r = reading(bytes);
    for (int i = 0; i < kItems; ++i)
        ASSERT_EQ(r->ReadInteger(QStringLiteral("Item_%1").arg(i), 0), i + 1) << i;
    EXPECT_EQ(r->ReadInteger("Item_7", 0), 8);
    // The first name past the last item and the bare common beginning of all the names: a match on
    // part of a name would find something here.
    EXPECT_FALSE(r->ItemExists("Item_5000"));
    EXPECT_FALSE(r->ItemExists("Item_"));

    // The prefix "ns:" is not part of the name looked up, so the first element answers to "a" and
    // hides the plain one after it.
    auto prefixed = reading(document("  <ns:a xmlns:ns=\"urn:x\" Value=\"1\" />\n  <a Value=\"2\" />\n"));
    EXPECT_EQ(prefixed->ReadInteger("a", 0), 1);
}

// The value is the "Value" attribute wherever it stands among an element's attributes, in a
// parsed document and among items written into it afterwards, whatever order they are read in.
TEST(PrpStrmsXMLValues, ValueIsFoundAmongTheAttributesInAnyOrder)
{
    QByteArray body;
    struct Item {
        QString name;
        std::optional<int> value; // none: no "Value" attribute
    };
    std::vector<Item> items;
    for (int i = 0; i < 40; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Five layouts in turn: Value alone, behind another attribute, no attributes, just a
        // foreign one, and Value ahead of the similar Value2. The foreign attributes hold -1,
        // which is neither an item's number nor the default, so reading the wrong one shows.
        switch (i % 5) {
        case 0: body += "  <v" + n + " Value=\"" + n + "\" />\n"; break;
        case 1: body += "  <v" + n + " X=\"-1\" Value=\"" + n + "\" />\n"; break;
        case 2: body += "  <v" + n + " />\n"; break;
        case 3: body += "  <v" + n + " Other=\"-1\" />\n"; break;
        default: body += "  <v" + n + " Value=\"" + n + "\" Value2=\"-1\" />\n"; break;
        }
        // Layouts 2 and 3 have no Value, so their expected number is absent. For i = 7 the
        // remainder is 2 and the read must give its default.
        items.push_back({QStringLiteral("v%1").arg(i), i % 5 == 2 || i % 5 == 3 ? std::nullopt : std::optional(i)});
    }
    for (bool reversed : {false, true}) {
        auto r = reading(document(body));
        std::vector<Item> order = items;
        if (reversed)
            std::reverse(order.begin(), order.end());
        // The second round repeats the reads on the same stream, so anything it remembers from the
        // first round must give the same answers.
        for (int round = 0; round < 2; ++round) {
            for (const Item& item : order) {
                EXPECT_EQ(r->ReadInteger(item.name, -5), item.value.value_or(-5))
                    << item.name.toStdString() << " " << reversed;
                // An element without the attribute is an empty text.
                EXPECT_EQ(r->ReadString(item.name, QStringLiteral("-")),
                          item.value ? QString::number(*item.value) : QString())
                    << item.name.toStdString();
            }
        }
        // The items are added to a document that came from parsing, so the lookup has to cover
        // both kinds. "v1" is read again last to show that adding them left the old ones alone.
        r->WriteInteger("added", 77, 0);
        r->WriteString("addedText", "text", QString());
        EXPECT_EQ(r->ReadInteger("added", 0), 77);
        EXPECT_EQ(r->ReadString("addedText", QString()), QStringLiteral("text"));
        EXPECT_EQ(r->ReadInteger("v1", 0), 1);
    }
}

TEST(PrpStrmsXMLStructure, TypeDerivedFromAttributes)
{
    const QByteArray body =
        "  <a Data=\"00\" />\n  <b ImageClass=\"Bitmap\" />\n  <c Id=\"1\" M=\"1\" />\n  <d Id=\"1\" Z=\"1\" />\n"
        "  <e Id=\"1\" />\n  <f M=\"1\" />\n  <g Z=\"1\" />\n  <h Y=\"1\" />\n  <i Left=\"1\" />\n"
        "  <j Xmin=\"1\" />\n  <k />\n  <l Value=\"1\" />\n  <m Empty=\"True\" />\n  <n X=\"1\" />\n";
    using T = TPropertyItemType;
    // The expected types in document order, worked out from attributes alone. M outranks Z, and an
    // Id picks the variant with an id. Rectangle attributes count as XY, a Value is a String
    // whatever was written, no attributes at all means a directory, and a lone Empty gives Any.
    const T expected[] = {T::Binary, T::Picture, T::IdXYZM, T::IdXYZ,     T::IdXY,   T::XYZM, T::XYZ,
                          T::XY,     T::XY,      T::XY,     T::Directory, T::String, T::Any,  T::XY};
    auto r = reading(document(body));
    ASSERT_EQ(r->ItemCount(), 14);
    for (int i = 0; i < 14; ++i) {
        T type{};
        QString name;
        ASSERT_TRUE(r->GetItem(i, type, name));
        EXPECT_EQ(type, expected[i]) << name.toStdString();
    }
    // Two hex digits are one byte, and the one-character text also has size 1.
    EXPECT_EQ(r->GetItemSize("a"), 1);
    EXPECT_EQ(r->GetItemSize("l"), 1);
}

TEST(PrpStrmsXMLStructure, DirectoriesAndTheRoot)
{
    auto memory = std::make_shared<TMemoryStream>();
    {
        // Both directories are still open when the stream goes out of scope. Its destructor must
        // save a complete document, with the end tags in place.
        TPropertyStreamXML s(memory, QString());
        s.CreateDirectory("outer");
        s.CreateDirectory("inner");
        s.WriteString("s", "deep", "");
    }
    memory->SetPosition(0);
    TPropertyStreamXML r(memory, QString());
    // Names are looked up in the current directory, not deeper: "inner" can be opened after
    // "outer" and not from the root.
    EXPECT_FALSE(r.OpenDirectory("inner"));
    ASSERT_TRUE(r.OpenDirectory("outer"));
    ASSERT_TRUE(r.OpenDirectory("inner"));
    EXPECT_EQ(r.ReadString("s", ""), QStringLiteral("deep"));
    EXPECT_TRUE(r.CloseDirectory());
    EXPECT_TRUE(r.CloseDirectory());
    EXPECT_TRUE(r.CloseDirectory());  // the root: the document becomes current
    EXPECT_FALSE(r.CloseDirectory()); // nothing left
    // With the root closed there is no element to hold an item, so a write throws. Rewind makes
    // the root current again, and the stream can be used further.
    EXPECT_THROW(r.WriteInteger("x", 1, 0), EPropertyStream);
    r.Rewind();
    EXPECT_TRUE(r.OpenDirectory("outer"));
}

TEST(PrpStrmsXMLDetect, RootNameDecides)
{
    const QByteArray doc = document("  <x Value=\"1\" />\n", "Other");
    struct Case {
        const char* streamName;
        bool recognised;
    };
    // The root must match the name asked for. An empty name stands for the default root name, so
    // it refuses "Other", and the special name accepts any root.
    const Case cases[] = {{"", false}, {"Other", true}, {"@ignorestreamtype@", true}, {"PropertyStream", false}};
    for (const auto& c : cases) {
        auto m = memoryOf(doc);
        EXPECT_EQ(TPropertyStreamXML::CanOpenStream(*m, QString::fromLatin1(c.streamName)), c.recognised)
            << c.streamName;
        // Detection must leave the stream where it was, so that the caller can open it or try
        // another class next. This holds for refusals as well.
        EXPECT_EQ(m->Position(), 0);
    }
    auto any = reading(doc, TPropertyStreamXML::IgnoreStreamType);
    EXPECT_EQ(any->ReadInteger("x", 0), 1);
    // An empty stream is not recognised as a property stream either, although one can be created
    // on it.
    for (const char* junk : {"", "not xml", "<a", "\x03\xC0\x70\x77"}) {
        auto m = memoryOf(QByteArray(junk));
        EXPECT_FALSE(TPropertyStreamXML::CanOpenStream(*m, QString())) << junk;
    }
}

// Only well-formed documents are property streams: the class test says no and opening raises
// the format error; what is well-formed (references, comments, CDATA, UTF-16) still reads.
TEST(PrpStrmsXMLDetect, WellFormedDocumentsOnly)
{
    const QByteArray item = "  <x Value=\"1\" />\n";
    struct Case {
        const char* what;
        QByteArray data;
        bool wellFormed;
    };
    const Case cases[] = {
        {"plain", document(item), true},
        {"two roots", document(item) + "<PropertyStream />\n", false},
        {"text after the root", document(item) + "tail\n", false},
        {"text before the root", "lead" + document(item), false},
        {"CDATA after the root", document(item) + "<![CDATA[x]]>", false},
        {"duplicate attribute", document("  <x Value=\"1\" Value=\"2\" />\n"), false},
        {"undefined entity", document("  <x Value=\"&nbsp;\" />\n"), false},
        {"undefined entity in text", document("  <x Value=\"1\">&copy;</x>\n"), false},
        {"bare ampersand", document("  <x Value=\"a & b\" />\n"), false},
        {"less-than in a value", document("  <x Value=\"a<b\" />\n"), false},
        {"less-than in a single-quoted value", document("  <x A='>' Value='a<b' />\n"), false},
        {"greater-than and control character in values", document("  <x A=\"a>b\" Value=\"\x01\" />\n"), true},
        {"reference to no character", document("  <x Value=\"&#0;\" />\n"), false},
        {"internal subset", "<!DOCTYPE PropertyStream [<!ENTITY e \"v\">]>" + document("  <x Value=\"&e;\" />\n"),
         false},
        {"defined references", document("  <x Value=\"&lt;&amp;&#65;&#x42;&quot;&apos;&gt;\" />\n"), true},
        {"comment and CDATA with ampersands",
         document("  <!-- & -->\n  <x Value=\"1\"><![CDATA[&]]></x>\n") + "<!-- after -->\n", true},
        {"duplicate of two attributes", document("  <x X=\"1\" X=\"2\" />\n"), false},
        {"duplicate of three attributes", document("  <x X=\"1\" Y=\"2\" X=\"3\" />\n"), false},
        {"two-byte character", document("  <x Value=\"\xC3\xA9\" />\n"), true},
        {"four-byte character", document("  <x Value=\"\xF0\x9F\x98\x80\" />\n"), true},
    };
    // Ill-formed UTF-8 is refused wherever it lies in the text (ASCII runs are checked in blocks).
    std::vector<Case> illFormed;
    // In turn: a continuation byte alone, a byte that UTF-8 does not use, an overlong form, a
    // surrogate, a sequence cut short and a code point above U+10FFFF.
    for (const char* bad : {"\x80", "\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
        // Nine neighbouring offsets bring the bad bytes to each place within an eight-byte block.
        // The letters after them leave enough text for a block check to run past the spot.
        for (int pad = 0; pad < 9; ++pad) {
            const QByteArray value = QByteArray(pad, 'a') + bad + "bcdefghijklmnop";
            illFormed.push_back({"ill-formed UTF-8", document("  <x Value=\"" + value + "\" />\n"), false});
        }
    }
    // A two-byte lead with the data ending behind it: the check must notice the missing byte
    // without reading beyond the end.
    illFormed.push_back({"ill-formed UTF-8 at the end", document(item) + "\xC3", false});
    for (const auto& c : illFormed) {
        auto m = memoryOf(c.data);
        EXPECT_FALSE(TPropertyStreamXML::CanOpenStream(*m, QString())) << c.data.toHex().toStdString();
    }
    for (const auto& c : cases) {
        auto m = memoryOf(c.data);
        EXPECT_EQ(TPropertyStreamXML::CanOpenStream(*m, QString()), c.wellFormed) << c.what;
        // Detection and opening must agree. What detection accepts has to open and show its item;
        // what it refuses has to raise the format error and find no class in the search over
        // streams.
        if (c.wellFormed) {
            EXPECT_TRUE(reading(c.data)->ItemExists("x")) << c.what;
        } else {
            EXPECT_EQ(testsupport::messageOf([&] { reading(c.data); }), QStringLiteral("Файл имеет неверный формат"))
                << c.what;
            // The search starts from the current position, so the stream is put back at the start
            // and does not depend on what the detection above left.
            m->SetPosition(0);
            EXPECT_EQ(FindPropertyStreamClassForStream(*m, QString()), nullptr) << c.what;
        }
    }
    auto refs = reading(document("  <x Value=\"&lt;&amp;&#65;&#x42;&quot;&apos;&gt;\" />\n"));
    EXPECT_EQ(refs->ReadString("x", ""), QStringLiteral("<&AB\"'>"));

    // The same document in UTF-16 with a byte-order mark.
    const QString text = QString::fromUtf8(document("  <x Value=\"ж\" />\n"));
    // The text still declares encoding="UTF-8", so the byte-order mark has to win over the
    // declaration. utf16() gives units in the machine's own byte order, which fits this mark on a
    // little-endian machine; each unit is two bytes.
    QByteArray utf16("\xFF\xFE", 2);
    utf16 += QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    auto m = memoryOf(utf16);
    EXPECT_TRUE(TPropertyStreamXML::CanOpenStream(*m, QString()));
    EXPECT_EQ(reading(utf16)->ReadString("x", ""), QStringLiteral("ж"));
}

// Data that is not a stream of ours is refused rather than silently replaced on saving.
TEST(PrpStrmsXMLSave, ForeignDataIsNotOverwritten)
{
    // Three ways to be foreign: no XML, XML with another root, and the right root in a document
    // that is not well-formed. The third matters because a look at the root name alone would let
    // it through.
    for (const QByteArray& foreign : {QByteArray("plain text, no XML"), QByteArray("<doc><x/></doc>"),
                                      QByteArray("<PropertyStream><unclosed></PropertyStream>")}) {
        auto memory = memoryOf(foreign);
        // The refusal comes from the constructor, so there is never an object whose destructor
        // could save over the data. The bytes are then compared to make sure.
        EXPECT_THROW(TPropertyStreamXML(memory, QString()), EPropertyStream) << foreign.toStdString();
        EXPECT_EQ(memory->Bytes(), foreign);
    }
}

TEST(PrpStrmsXMLSave, FailureIsRaisedByClose)
{
    auto failing = std::make_shared<FailingStream>();
    TPropertyStreamXML s(failing, QString());
    s.WriteInteger("x", 1, 0);
    // Set after the write of the item, which goes into the document and needs no room in the
    // target yet. The save in Close is what meets the failing stream and turns its count of 0 into
    // EWriteError.
    failing->fail = true;
    EXPECT_THROW(s.Close(), EWriteError);
}

TEST(PrpStrmsXMLSave, UnchangedDocumentIsNotRewrittenAndShorterOneCutsTheTail)
{
    // The layout differs on purpose from what the writer produces, in spacing and in the root's
    // attributes, so any rewriting would change the bytes. The 500 characters make it longer than
    // the document that replaces it below.
    const QByteArray stored = "<?xml version=\"1.0\"?>\n<PropertyStream>   <a Value=\"1\"/>"
                              "<b Value=\""
                              + QByteArray(500, 'x') + "\"/></PropertyStream>";
    {
        auto memory = memoryOf(stored);
        {
            TPropertyStreamXML s(memory, QString());
            // Reading builds up the document in memory but must not mark it as changed; otherwise
            // merely opening a file would reformat it.
            EXPECT_EQ(s.ReadInteger("a", 0), 1);
        }
        EXPECT_EQ(memory->Bytes(), stored);
    }
    auto memory = memoryOf(stored);
    {
        TPropertyStreamXML s(memory, QString());
        // Clear drops the old items, and the single new one makes a much shorter document. The
        // full comparison below fails if a single byte of the old text is left behind it.
        s.Clear();
        s.WriteInteger("c", 2, 0);
    }
    EXPECT_EQ(memory->Bytes().toStdString(), document("  <c Value=\"2\" />\n").toStdString());
}

TEST(PrpStrmsXMLSave, FilesThroughTheOpenRoutines)
{
    testsupport::TempDir dir;
    const QString file = dir.file("s.xml");
    {
        // The class has to be named when creating, as an empty file gives nothing to recognise.
        // The scope closes the file before it is opened again below.
        auto s = OpenPropertyStreamFile(file, FileMode::fmCreate, "Doc", TPropertyStreamXML::ClassInfo());
        s->WriteString("name", QStringLiteral("значение"), "");
        s->Close();
    }
    EXPECT_EQ(FindPropertyStreamClassForFile(file, "Doc"), TPropertyStreamXML::ClassInfo());
    // No class is given this time, so the routine has to find it from the content and from the
    // name "Doc", which must equal the root's name.
    auto r = OpenPropertyStreamFile(file, FileMode::fmOpenRead | FileMode::fmShareDenyWrite, "Doc");
    EXPECT_EQ(r->ReadString("name", ""), QStringLiteral("значение"));
}

// Every mutation of a valid document either reads or fails with the stream's own errors.
TEST(PrpStrmsXMLDamaged, MutationsNeverEscape)
{
    // 40 bytes are over the hex limit, so the document has both forms of binary data, besides a
    // directory and a point, for the mutations to hit.
    QByteArray bin(40, 'k');
    const QByteArray good = written([&](TPropertyStream& s) {
        s.WriteInteger("i", 5, 0);
        s.WriteBinary("b", bin.constData(), 40);
        s.CreateDirectory("d");
        s.WriteXYZ("p", 1, 2, 3);
        s.WriteBinary("h", "abc", 3);
        s.CloseDirectory();
    });
    // The fixed seed makes a failing round come back on the next run.
    QRandomGenerator rng(777);
    for (int round = 0; round < 2000; ++round) {
        QByteArray b = good;
        // The bound is drawn afresh at each turn: the first change is certain, the second has a
        // chance of two in three, and the loop ends after three at the latest.
        for (int e = 0; e < 1 + static_cast<int>(rng.bounded(3)); ++e)
            b[static_cast<int>(rng.bounded(static_cast<quint32>(b.size())))] = static_cast<char>(rng.bounded(256));
        try {
            auto r = reading(b);
            // A std::function, so that the lambda can call itself for the directories inside.
            std::function<void()> walk = [&] {
                TPropertyItemType type{};
                QString name;
                for (int i = 0; r->GetItem(i, type, name); ++i) {
                    // The size may come from a damaged Size attribute. A size beyond reason must
                    // throw here, before the buffer is allocated from it.
                    const int32_t size = r->GetItemSize(name);
                    QByteArray buf(size, '\0');
                    // Each item is read as binary, text and number whatever its type. The results
                    // don't matter; what counts is that the reads return or throw EPropertyStream,
                    // since any other exception leaves the test and fails it.
                    r->ReadBinary(name, buf.data(), size);
                    r->ReadString(name, "");
                    r->ReadDouble(name, 0);
                    // Goes down a level just if the directory did open, so that each
                    // CloseDirectory has its partner and the outer loop continues in its own
                    // directory.
                    if (type == TPropertyItemType::Directory && r->OpenDirectory(name)) {
                        walk();
                        r->CloseDirectory();
                    }
                }
            };
            walk();
        } catch (const EPropertyStream&) {
        }
    }
}

// A negative zero is kept in rectangles and triples as in points, also when every other field is
// zero (the item is then not left out as an all-zero one).
TEST(PrpStrmsXMLPoints, NegativeZeroKeptInRectanglesAndTriples)
{
    const TModelRect rect{-0.0, 0, 0, 0};
    const TDoubleParallelogram triple{TDoublePoint{0, -0.0}, TDoublePoint{0, 0}, TDoublePoint{0, 0}};
    const QByteArray bytes = written([&](TPropertyStream& s) {
        s.WriteModelRect("r", rect);
        s.WriteModelPointTriple("t", triple);
    });
    EXPECT_TRUE(bytes.contains("<r Xmin=\"-0\" />")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("<t Y_0=\"-0\" />")) << bytes.toStdString();
    auto r = reading(bytes);
    // Starts from ones, so the sign bit can come from the read alone. The text checks above have
    // shown the writing side by then.
    TModelRect r1{1, 1, 1, 1};
    r->ReadModelRect("r", r1);
    EXPECT_TRUE(std::signbit(r1.Left));
    TDoubleParallelogram t1{};
    r->ReadModelPointTriple("t", t1);
    EXPECT_TRUE(std::signbit(t1[0].Y));
}

// A double's text is std::to_chars' shortest text, byte for byte, whichever way it is made: short
// decimals at every scale and sign, the edges of their ranges, and doubles of full precision.
TEST(PrpStrmsXMLValues, DoubleTextIsTheShortestToCharsText)
{
    // to_chars writes no end mark, so the string is cut at the pointer it returns. Without a
    // precision it gives the fewest digits that read back to the same double.
    auto reference = [](double v) {
        char buf[64];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    std::vector<double> values = {1,
                                  -1,
                                  0.5,
                                  1e6,
                                  1e5,
                                  123000,
                                  1e-8,
                                  1.5e-8,
                                  1e-9,
                                  9999999.99999999,
                                  1e7,
                                  10000000.0001,
                                  99999999999.9999,
                                  1e11,
                                  123456789012.5,
                                  999999999999999.0,
                                  1e15,
                                  1e14,
                                  0.1,
                                  0.001,
                                  0.0001,
                                  100,
                                  1234.25,
                                  -0.125,
                                  5e-324,
                                  1e300,
                                  0.30000000000000004};
    std::mt19937_64 random(53);
    for (int i = 0; i < 200000; ++i) {
        // Whole numbers from -10^12 to 10^12, which the next lines scale: 12345 with 3 decimals
        // becomes 12.345.
        const int64_t units = static_cast<int64_t>(random() % 2000000000001) - 1000000000000;
        const int decimals = static_cast<int>(random() % 12);
        values.push_back(static_cast<double>(units) / std::pow(10.0, decimals));
        // Up to five digits followed by up to eleven zeros, such as 12345 * 100 = 1234500. These
        // are the values where plain and exponent notation compete for the shorter text.
        values.push_back(static_cast<double>(units % 100000) * std::pow(10.0, static_cast<int>(random() % 12)));
        // Any 64 bits, which covers the whole range of exponents and mostly needs full precision.
        // It also yields NaNs and infinities, which the loop below passes over.
        values.push_back(std::bit_cast<double>(random()));
    }
    for (const double v : values) {
        if (std::isfinite(v))
            ASSERT_EQ(XmlDoubleText(v), reference(v)) << std::bit_cast<uint64_t>(v);
    }
}

// Items read in the order written find the first of a repeated name, answer "none" for names
// left out between them, and go on finding the items after a miss; out of order as well.
TEST(PrpStrmsXMLNames, ItemsReadInOrderAmongRepeatsAndGaps)
{
    struct Case {
        const char* what;
        std::vector<int> stored; // item numbers in document order; a number may repeat
    };
    const Case cases[] = {
        {"a gap at the start", {1, 2, 3, 4, 5}},
        {"gaps between", {0, 2, 3, 6, 7, 9}},
        {"a repeat right after", {0, 1, 1, 2, 3}},
        {"a repeat later", {0, 1, 2, 3, 1, 4, 5}},
        {"a repeat at the end", {0, 1, 2, 3, 0}},
        {"more than a small element",
         [] {
             // 6000 numbers without those that leave 3 when divided by 7, plus a repeat of a third
             // of the number after every 500. One of these is no repeat: 1333 leaves 3 and was
             // skipped, so its first place is the late one after 3999.
             std::vector<int> v;
             for (int i = 0; i < 6000; ++i) {
                 if (i % 7 != 3)
                     v.push_back(i);
                 if (i % 500 == 499)
                     v.push_back(i / 3);
             }
             return v;
         }()},
    };
    for (const Case& c : cases) {
        QByteArray body;
        std::map<int, int> firstPosition;
        for (size_t k = 0; k < c.stored.size(); ++k) {
            body += "  <I" + QByteArray::number(c.stored[k]) + " Value=\"" + QByteArray::number(int(k)) + "\" />\n";
            // emplace does not replace an entry, so the first place of a number stays. The value
            // of an item is its position, which tells repeats apart: in {0, 1, 1, 2, 3} the
            // expected value of I1 is 1, not 2.
            firstPosition.emplace(c.stored[k], int(k));
        }
        // Two more names than the highest stored one, so that misses past the end are asked for as
        // well.
        const int last = *std::max_element(c.stored.begin(), c.stored.end()) + 2;
        // In number order, shuffled, and as stored (a repeat is then asked for where it stands).
        std::vector<int> orders[3];
        for (int i = 0; i <= last; ++i)
            orders[0].push_back(i);
        orders[1] = orders[0];
        std::shuffle(orders[1].begin(), orders[1].end(), std::mt19937(7));
        orders[2] = c.stored;
        for (const std::vector<int>& order : orders) {
            // A new stream for each order, so that nothing learnt in one order helps or hides an
            // error in the next.
            auto r = reading(document(body));
            for (const int i : order) {
                const auto found = firstPosition.find(i);
                ASSERT_EQ(r->ReadInteger(QStringLiteral("I%1").arg(i), -1),
                          found == firstPosition.end() ? -1 : found->second)
                    << c.what << " I" << i;
            }
        }
    }
}

// A point item's fields are found whatever the order of its attributes; others are passed over,
// and a field without its attribute, or with a text that is no number, is 0.
TEST(PrpStrmsXMLPoints, FieldsReadWhateverTheirOrder)
{
    const QByteArray body = "  <a Y=\"2\" X=\"1\" />\n"
                            "  <b M=\"4\" Other=\"9\" Z=\"3\" Y=\"2\" X=\"1\" Id=\"5\" />\n"
                            "  <c Xx=\"9\" X=\"1\" Ids=\"9\" I=\"9\" Y=\"x\" />\n"
                            "  <d Y=\"7\" />\n";
    auto r = reading(document(body));
    int32_t id = -1;
    // Starting at -1 shows that absent fields are really set to 0 and not just left alone.
    double x = -1, y = -1, z = -1, m = -1;
    EXPECT_TRUE(r->ReadXY("a", x, y));
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(1.0, 2.0));
    EXPECT_TRUE(r->ReadIdXYZM("b", id, x, y, z, m));
    EXPECT_EQ(std::make_tuple(id, x, y, z, m), std::make_tuple(5, 1.0, 2.0, 3.0, 4.0));
    // The item has more fields than asked for. Reading it as XYZ, and below as integer XY, takes
    // the ones that are needed and is not refused for the others.
    EXPECT_TRUE(r->ReadXYZ("b", x, y, z));
    EXPECT_EQ(std::make_tuple(x, y, z), std::make_tuple(1.0, 2.0, 3.0));
    // The Id is absent and the Y unreadable, yet the read succeeds, since the item exists; both
    // fields are 0.
    EXPECT_TRUE(r->ReadIdXY("c", id, x, y));
    EXPECT_EQ(std::make_tuple(id, x, y), std::make_tuple(0, 1.0, 0.0));
    int32_t ix = -1, iy = -1;
    EXPECT_TRUE(r->ReadIntegerXY("d", ix, iy));
    EXPECT_EQ(std::make_pair(ix, iy), std::make_pair(0, 7));
    EXPECT_TRUE(r->ReadIntegerXY("b", ix, iy));
    EXPECT_EQ(std::make_pair(ix, iy), std::make_pair(1, 2));
}

// A number text reads as std::from_chars reads it, bit for bit, whichever way it is read: short
// decimals with and without fractions, leading zeros, signs, and texts just past the short form
// (16 and more digits, exponents, a bare point).
TEST(PrpStrmsXMLValues, NumberTextReadsAsFromChars)
{
    std::vector<std::string> texts = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "007.50",
                                      "1.",
                                      ".5",
                                      "-.5",
                                      "1.5e3",
                                      "1e5",
                                      "-",
                                      "--1",
                                      "1.-5",
                                      "1..5",
                                      "123456789012345",
                                      "1234567890123456",
                                      "0.000000000000001",
                                      "9007199254740993",
                                      "999999999999999.9",
                                      "0.1234567890123456789",
                                      "-999999999999999"};
    std::mt19937_64 random(1853);
    for (int i = 0; i < 200000; ++i) {
        std::string t = random() % 3 == 0 ? "-" : "";
        // Up to 17 digits before the point and up to 16 after it, so the texts fall on both sides
        // of the limit of the short form. Leading zeros arise by themselves.
        const int whole = 1 + static_cast<int>(random() % 17);
        for (int k = 0; k < whole; ++k)
            t += static_cast<char>('0' + random() % 10);
        if (const int decimals = static_cast<int>(random() % 17); decimals > 0) {
            t += '.';
            for (int k = 0; k < decimals; ++k)
                t += static_cast<char>('0' + random() % 10);
        }
        texts.push_back(t);
    }
    for (const std::string& t : texts) {
        double expected = 0;
        const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), expected);
        // from_chars stops at the first character it can't use and still reports success, so the
        // whole text must have been taken. For "1.-5" it stops at the second sign, and the text
        // counts as unreadable.
        const bool readable = error == std::errc() && end == t.data() + t.size();
        double value = 0;
        // Both must also agree on what is not a number; the value is compared only where there is
        // one. The bits are compared so that "-0" must keep its sign.
        ASSERT_EQ(XmlTextToDouble(t, value), readable) << t;
        if (readable)
            ASSERT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(expected)) << t;
    }
}

// An element large enough that its name table is taken as mapped memory finds every item read
// out of order, and none of the names it does not hold.
TEST(PrpStrmsXMLNames, LargeElementFoundOutOfOrder)
{
    constexpr int kItems = 33000; // 2^17 slots of 24 bytes: more than 2 MB
    // Just even numbers are stored, N0, N2, N4 and so on, with the values 0, 1, 2. Each odd number
    // in between is a name that must not be found.
    QByteArray body;
    for (int i = 0; i < kItems; ++i)
        body += "  <N" + QByteArray::number(i * 2) + " Value=\"" + QByteArray::number(i) + "\" />\n";
    auto r = reading(document(body));
    // Covers the stored and the missing names alike, half of each, and is then shuffled so that
    // neighbours in the document are rarely asked for one after the other.
    std::vector<int> order(2 * kItems);
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = static_cast<int>(k);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    // N6 must give 3 and N7 the default -1. ASSERT stops at the first miss, as a broken table
    // would otherwise report thousands of them.
    for (const int k : order)
        ASSERT_EQ(r->ReadInteger(QStringLiteral("N%1").arg(k), -1), k % 2 == 0 ? k / 2 : -1) << k;
}
