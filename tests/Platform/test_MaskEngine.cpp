// Edit masks: parsing of the fields, formatting both ways, validation and typing.
#include "MaskEngine.h"

#include <QKeyEvent>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <memory>
#include <string_view>
#include <gtest/gtest.h>

namespace {

QString S(const char16_t* s) { return QString::fromUtf16(s); }

} // namespace

TEST(EditMask, FormatAndUnformat)
{
    struct Case {
        const char16_t* mask;
        const char16_t* text;
        const char16_t* edit;
        const char16_t* back;
    };
    const Case cases[] = {
        // literals saved: text maps position by position
        {u"(999)000-0000;1;_", u"(095)123-4567", u"(095)123-4567", u"(095)123-4567"},
        {u"(999)000-0000;1;_", u"", u"(___)___-____", u"(   )   -    "},
        // literals not saved: the text fills the editable positions only
        {u"000-000;0;_", u"123456", u"123-456", u"123456"},
        {u"000-000;0;*", u"12", u"12*-***", u"12    "},
        // '!' right-aligns a short text
        {u"!999;0; ", u"7", u"  7", u"  7"},
        // case conversion and the no-conversion pair
        {u">LL<ll<>L;0", u"abCDe", u"ABcde", u"ABcde"},
        // escaped mask characters are literals; '_' is a literal blank
        {u"\\L0_0;1", u"L1 2", u"L1 2", u"L1 2"},
        // characters a position refuses stay blank
        {u"00;0;_", u"a5", u"_5", u" 5"},
        // empty mask: the text passes unchanged
        {u"", u"anything", u"anything", u"anything"},
    };
    for (const auto& c : cases) {
        const TEditMask m(S(c.mask));
        EXPECT_EQ(m.FormatText(S(c.text)), S(c.edit)) << QString::fromUtf16(c.mask).toStdString();
        EXPECT_EQ(m.UnformatText(S(c.edit)), S(c.back)) << QString::fromUtf16(c.mask).toStdString();
    }
}

TEST(EditMask, FieldsAndBlankChar)
{
    const TEditMask m(QStringLiteral("00\\;00;0;#"));
    EXPECT_EQ(m.Length(), 5);
    EXPECT_EQ(m.LiteralAt(2), QChar(u';'));
    EXPECT_FALSE(m.SaveLiterals());
    EXPECT_EQ(m.BlankChar(), QChar(u'#'));
    EXPECT_EQ(m.EmptyEditText(), QStringLiteral("##;##"));
    EXPECT_TRUE(TEditMask(QStringLiteral("00")).SaveLiterals());
    EXPECT_EQ(TEditMask(QStringLiteral("00")).BlankChar(), QChar(u'_'));
}

TEST(EditMask, AcceptByKind)
{
    struct Case {
        QChar mask;
        const char16_t* accepted;
        const char16_t* refused;
    };
    const Case cases[] = {
        {u'L', u"aZж", u"1 -"}, {u'l', u"aЖ ", u"1-"}, {u'A', u"a1Я", u" -"},
        {u'a', u"a1 ", u"-."},  {u'C', u"a1-.", u" "}, {u'c', u"a1- ", u""},
        {u'0', u"09", u"a -"},  {u'9', u"09 ", u"a-"}, {u'#', u"09+- ", u"a."},
    };
    for (const auto& c : cases) {
        const TEditMask m{QString(c.mask)};
        for (const QChar ch : S(c.accepted))
            EXPECT_TRUE(m.Accept(0, ch).has_value()) << char(c.mask.unicode()) << " " << int(ch.unicode());
        for (const QChar ch : S(c.refused))
            EXPECT_FALSE(m.Accept(0, ch).has_value()) << char(c.mask.unicode()) << " " << int(ch.unicode());
    }
}

TEST(EditMask, ValidateRequiresRequiredPositions)
{
    const TEditMask m(QStringLiteral("00-99;1;_"));
    int pos = -1;
    EXPECT_TRUE(m.Validate(QStringLiteral("12-__")));
    EXPECT_FALSE(m.Validate(QStringLiteral("1_-34"), &pos));
    EXPECT_EQ(pos, 1);
}

TEST(EditMask, TypingSkipsLiteralsAndRefusesWrongCharacters)
{
    const TEditMask m(QStringLiteral("(000)00;1;_"));
    QString edit = m.EmptyEditText();
    int cursor = 0;
    for (const QChar ch : QStringLiteral("12x345")) {
        const auto r = m.TypeChar(edit, cursor, 0, ch);
        if (ch == u'x') {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        ASSERT_TRUE(r.has_value());
        edit = r->EditText;
        cursor = r->Cursor;
    }
    EXPECT_EQ(edit, QStringLiteral("(123)45"));
    EXPECT_EQ(cursor, 7);
    // Backspace blanks the editable position before the cursor, jumping over the literal.
    const auto b = m.Backspace(edit, 5, 0);
    EXPECT_EQ(b.EditText, QStringLiteral("(12_)45"));
    EXPECT_EQ(b.Cursor, 3);
    // Typing over a selection blanks it first; a typed literal moves past it.
    const auto s = m.TypeChar(QStringLiteral("(123)45"), 1, 4, u'9');
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->EditText, QStringLiteral("(9__)45"));
    const auto lit = m.TypeChar(QStringLiteral("(1__)__"), 4, 0, u')');
    ASSERT_TRUE(lit.has_value());
    EXPECT_EQ(lit->Cursor, 5);
    EXPECT_EQ(m.Paste(m.EmptyEditText(), 0, 0, QStringLiteral("(555)12")).EditText, QStringLiteral("(555)12"));
}

TEST(EditMask, LongPasteFillsTheWholeMask)
{
    // 80,000 positions with a literal after every third digit; the pasted text has the literals
    // in some places and not in others, as pasted text does.
    const int groups = 20000;
    const TEditMask m(QStringLiteral("000-").repeated(groups) + QStringLiteral(";1;_"));
    ASSERT_EQ(m.Length(), 4 * groups);
    QString pasted;
    QString expected;
    for (int g = 0; g < groups; ++g) {
        const QString digits = QString::number(100 + g % 900);
        pasted += digits + (g % 2 ? QStringLiteral("-") : QString());
        expected += digits + u'-';
    }
    const auto r = m.Paste(m.EmptyEditText(), 0, 0, pasted + QStringLiteral("999"));
    EXPECT_EQ(r.EditText, expected);
    EXPECT_EQ(r.Cursor, m.Length());
    // A refused character ends the paste where it stands (1,000 groups are 3,500 characters).
    const auto cut = m.Paste(m.EmptyEditText(), 0, 0, pasted.left(3500) + u'x' + pasted);
    EXPECT_EQ(cut.EditText.left(4000), expected.left(4000));
    EXPECT_EQ(cut.EditText.mid(4000), m.EmptyEditText().mid(4000));
    EXPECT_EQ(cut.Cursor, 4000);
}

TEST(MaskEdit, KeysGoThroughTheMaskAndExitValidates)
{
    TCustomMaskEdit edit;
    edit.SetEditMask(QStringLiteral("00-00;0;_"));
    EXPECT_EQ(edit.EditText(), QStringLiteral("__-__"));
    EXPECT_NO_THROW(edit.ValidateEdit()); // untouched: not validated
    edit.setCursorPosition(0);
    for (const char* k : {"1", "a", "2", "3"}) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromLatin1(k));
        QApplication::sendEvent(&edit, &press);
    }
    EXPECT_EQ(edit.EditText(), QStringLiteral("12-3_"));
    EXPECT_EQ(edit.Text(), QStringLiteral("123 "));
    EXPECT_THROW(edit.ValidateEdit(), EEditMaskError);
    EXPECT_EQ(edit.cursorPosition(), 4);
    edit.SetText(QStringLiteral("9876"));
    EXPECT_EQ(edit.EditText(), QStringLiteral("98-76"));
}

// The context menu's paste, cut and delete keep the mask's layout as the keys do.
TEST(MaskEdit, ContextMenuEditsGoThroughTheMask)
{
    struct Case {
        const char* action;
        int selStart, selLength;
        const char* clipboard;
        const char* editText;
    };
    const Case cases[] = {
        {"edit-paste", 0, 0, "1234", "12-34"},
        {"edit-paste", 3, 0, "9", "12-94"},
        {"edit-cut", 0, 2, "", "__-34"},
        {"delete", 3, 2, "", "12-__"},
    };
    for (const auto& c : cases) {
        TCustomMaskEdit edit;
        edit.SetEditMask(QStringLiteral("00-00;1;_"));
        edit.SetText(QStringLiteral("12-34"));
        if (c.action == std::string_view("edit-paste")) {
            edit.SetText(c.selStart == 0 ? QString() : QStringLiteral("12-34"));
            QGuiApplication::clipboard()->setText(QString::fromLatin1(c.clipboard));
        }
        edit.setSelection(c.selStart, c.selLength);
        if (c.selLength == 0)
            edit.setCursorPosition(c.selStart);
        const std::unique_ptr<QMenu> menu(edit.CreateContextMenu());
        QAction* action = nullptr;
        for (QAction* a : menu->actions())
            if (a->objectName() == QLatin1String(c.action))
                action = a;
        ASSERT_NE(action, nullptr) << c.action;
        action->trigger();
        EXPECT_EQ(edit.EditText(), QString::fromLatin1(c.editText)) << c.action << " " << c.selStart;
    }
}
