// Texts the ANSI code page or XML cannot hold: the binary formats keep every UTF-16 unit, XML
// refuses to save what it cannot hold and to read what is not well-formed, never swapping in
// '?' or U+FFFD without a word.
#include "PrpStrmsBin.h"
#include "PrpStrmsOld.h"
#include "PrpStrmsXML.h"

#include <QStringEncoder>
#include <gtest/gtest.h>

namespace {

// Builds a string from raw UTF-16 units, since a literal cannot spell a lone surrogate. The length
// comes from the list and not from a terminator, so {u'a', 0} gives two units with the NUL kept.
// QString copies the units, so the list may be a temporary.
QString units(std::initializer_list<char16_t> list)
{
    return QString(reinterpret_cast<const QChar*>(list.begin()), qsizetype(list.size()));
}

// Pairs a label for failure messages with a text. None of the texts is empty, so reading an item
// back with an empty default cannot pass for a missing one.
const std::vector<std::pair<const char*, QString>>& texts()
{
    static const std::vector<std::pair<const char*, QString>> cases = {
        {"code page", QStringLiteral("строка")},    {"outside the code page", QStringLiteral("中文 ✓")},
        {"pair", QStringLiteral("a\U0001F600b")},   {"lone high surrogate", units({u'a', 0xD800, u'b'})},
        {"lone low surrogate", units({0xDC00})},    {"reversed pair", units({0xDC00, 0xD800})},
        {"high at the end", units({u'x', 0xDBFF})}, {"long outside the code page", QString(300, QChar(0x4E2D))},
        {"NUL inside", units({u'a', 0, u'b'})},     {"NUL at the end", units({u'a', 0})},
    };
    return cases;
}

// Returns the bytes of a new stream of class cls filled by write. Exceptions are not caught here,
// so the refusal tests see them in their own handlers.
QByteArray written(TPropertyStreamClass cls, const std::function<void(TPropertyStream&)>& write)
{
    auto bytes = std::make_shared<TMemoryStream>();
    {
        // The inner block ends the life of s before the bytes are taken, so whatever it still
        // writes on destruction is in the result.
        auto s = OpenPropertyStream(bytes, QStringLiteral("Texts"), false, cls);
        write(*s);
    }
    return bytes->Bytes();
}

TEST(PrpStrmsText, BinaryFormatsKeepEveryUnit)
{
    for (TPropertyStreamClass cls : {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo()}) {
        // The texts share one stream as items T0 to T9, so a wrongly stored length can also show
        // in a neighbouring item.
        const QByteArray bytes = written(cls, [](TPropertyStream& s) {
            for (size_t i = 0; i < texts().size(); ++i)
                s.WriteString(QStringLiteral("T%1").arg(i), texts()[i].second, QString());
        });
        // No class is passed when reading, so the caller leaves it to OpenPropertyStream to settle
        // the format.
        auto s = OpenPropertyStream(std::make_shared<TMemoryStream>(bytes), QStringLiteral("Texts"));
        for (size_t i = 0; i < texts().size(); ++i)
            EXPECT_EQ(s->ReadString(QStringLiteral("T%1").arg(i), QString()), texts()[i].second)
                << texts()[i].first << " in " << cls->ClassName;
    }
}

// A lone surrogate or a NUL, which no XML document can hold.
TEST(PrpStrmsText, XmlRefusesToSaveWhatItCannotHoldNamingTheItem)
{
    for (const auto& entry : texts()) {
        const char* what = entry.first;
        const QString& text = entry.second;
        // Works out the expected verdict apart from the stream code: a NUL or an unpaired
        // surrogate means refusal.
        bool refused = text.contains(QChar(u'\0'));
        // The ++i steps over the low half of a pair. For a, D83D, DE00, b the test at i = 1 moves
        // i to 2 and accepts, then b is checked. {DC00, D800} fails at once because its first unit
        // is not a high one, and the bounds check stops x, DBFF from reading past the end.
        for (qsizetype i = 0; i < text.size(); ++i)
            refused = refused
                      || (text[i].isSurrogate()
                          && !(text[i].isHighSurrogate() && i + 1 < text.size() && text[++i].isLowSurrogate()));
        // The try covers saving and reading back, so an EPropertyStream from either step fails a
        // text that should have been accepted.
        try {
            const QByteArray bytes = written(TPropertyStreamXML::ClassInfo(), [&](TPropertyStream& s) {
                s.WriteString(QStringLiteral("Caption"), text, QString());
            });
            EXPECT_FALSE(refused) << what << ": saved";
            auto s = OpenPropertyStream(std::make_shared<TMemoryStream>(bytes), QStringLiteral("Texts"));
            EXPECT_EQ(s->ReadString(QStringLiteral("Caption"), QString()), text) << what;
        } catch (const EPropertyStream& e) {
            EXPECT_TRUE(refused) << what << ": " << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QStringLiteral("\"Caption\""))) << e.Message().toStdString();
        }
    }
}

// Item and directory names the code page cannot hold: the formats that store names in it refuse
// them, naming the item, rather than store "名" and "字" both as '?'; names it holds stay apart.
TEST(PrpStrmsText, BinaryFormatsRefuseNamesOutsideTheCodePage)
{
    // One name wholly outside, one mixed with Cyrillic, and one with a surrogate pair. The test
    // relies on an ANSI code page that holds Cyrillic but not these characters.
    const QStringList outside{QStringLiteral("名"), QStringLiteral("Слой字"), QStringLiteral("a\U0001F600")};
    for (TPropertyStreamClass cls : {TPropertyStreamOld::ClassInfo(), TPropertyStreamBinary::ClassInfo()}) {
        SCOPED_TRACE(cls->ClassName);
        for (const QString& name : outside) {
            // Items and directories are named through different calls, so each name is tried in
            // both.
            for (const bool directory : {false, true}) {
                try {
                    written(cls, [&](TPropertyStream& s) {
                        s.WriteInteger(QStringLiteral("Kept"), 1, 0);
                        if (directory)
                            s.CreateDirectory(name);
                        else
                            s.WriteInteger(name, 2, 0);
                    });
                    // Reached only when nothing was thrown. The failure is not fatal, so the
                    // remaining names are still tried.
                    ADD_FAILURE() << name.toStdString() << " written";
                } catch (const EPropertyStream& e) {
                    EXPECT_TRUE(e.Message().contains(QLatin1Char('"') + name + QLatin1Char('"')))
                        << e.Message().toStdString();
                }
            }
        }
        // The values 1, 2 and 3 differ from the read default 0, so a lost name cannot pass
        // unnoticed.
        const QByteArray bytes = written(cls, [](TPropertyStream& s) {
            s.WriteInteger(QStringLiteral("Слой1"), 1, 0);
            s.WriteInteger(QStringLiteral("Слой2"), 2, 0);
            s.CreateDirectory(QStringLiteral("Каталог"));
            s.WriteInteger(QStringLiteral("Ёж"), 3, 0);
            s.CloseDirectory();
        });
        auto s = OpenPropertyStream(std::make_shared<TMemoryStream>(bytes), QStringLiteral("Texts"));
        EXPECT_EQ(s->ReadInteger(QStringLiteral("Слой1"), 0), 1);
        EXPECT_EQ(s->ReadInteger(QStringLiteral("Слой2"), 0), 2);
        // Fatal, because the last item lies inside this directory and cannot be looked up without
        // entering it.
        ASSERT_TRUE(s->OpenDirectory(QStringLiteral("Каталог")));
        EXPECT_EQ(s->ReadInteger(QStringLiteral("Ёж"), 0), 3);
    }
}

TEST(PrpStrmsText, XmlWithIllFormedTextIsNotRead)
{
    const QByteArray good = written(TPropertyStreamXML::ClassInfo(), [](TPropertyStream& s) {
        s.WriteString(QStringLiteral("S"), QStringLiteral("aXYZb"), QString());
    });
    // The cases below patch XYZ in the raw bytes. Were it not there literally, replace would
    // change nothing and they would test an intact document.
    ASSERT_TRUE(good.contains("aXYZb"));
    // Read as it was written first, so that a refusal below is the bytes' fault alone.
    EXPECT_EQ(OpenPropertyStream(std::make_shared<TMemoryStream>(good), QStringLiteral("Texts"))
                  ->ReadString(QStringLiteral("S"), QString()),
              QStringLiteral("aXYZb"));
    // Each replacement is three bytes long, so the document keeps its size. Letters are written as
    // \x41 because a hex escape would swallow a following A or B as another digit.
    const struct {
        const char* What;
        QByteArray Bytes; // in place of "XYZ"
    } cases[] = {
        {"stray continuation byte", QByteArray("\x80\x41\x42")}, {"byte never in UTF-8", QByteArray("\xFF\x41\x42")},
        {"overlong slash", QByteArray("\xC0\xAF\x41")},          {"encoded surrogate", QByteArray("\xED\xA0\x80")},
        {"beyond U+10FFFF", QByteArray("\xF4\x90\x80")},         {"cut short", QByteArray("\xE4\xB8\x41")},
    };
    for (const auto& c : cases) {
        QByteArray bad = good;
        bad.replace("XYZ", c.Bytes);
        // Opening and reading are one expression, so the exception may come from either.
        EXPECT_THROW(OpenPropertyStream(std::make_shared<TMemoryStream>(bad), QStringLiteral("Texts"))
                         ->ReadString(QStringLiteral("S"), QString()),
                     Exception)
            << c.What;
    }
    // The same document as UTF-16 reads; with a lone surrogate in the value it does not.
    QStringEncoder toUtf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    const QString text = QString::fromUtf8(good);
    // The BOM marks the bytes as little-endian UTF-16. The encoder returns a lazy proxy, and
    // naming QByteArray as the type makes the conversion happen here.
    const QByteArray wide = toUtf16(text);
    EXPECT_EQ(OpenPropertyStream(std::make_shared<TMemoryStream>(wide), QStringLiteral("Texts"))
                  ->ReadString(QStringLiteral("S"), QString()),
              QStringLiteral("aXYZb"));
    QString lone = text;
    // D800 is followed by Y and so stays unpaired; the UTF-16 encoder copies units as they are,
    // which carries it into the bytes.
    lone.replace(QStringLiteral("XYZ"), units({0xD800, u'Y', u'Z'}));
    // An encoder keeps state and writes its BOM only at the start, so a second document needs a
    // fresh one.
    QStringEncoder toUtf16Again(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    const QByteArray wideLone = toUtf16Again(lone);
    EXPECT_THROW(OpenPropertyStream(std::make_shared<TMemoryStream>(wideLone), QStringLiteral("Texts"))
                     ->ReadString(QStringLiteral("S"), QString()),
                 Exception);
}

} // namespace
