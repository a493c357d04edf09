// The toolbar layout stream: bytes of version 10 and of an older version built field by field,
// every older version read, damaged streams refused, and the registry value.
#include "ToolbarLayout.h"

#include "Registry.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <optional>

using testsupport::hex;

namespace {

// Little-endian fields, written here by hand rather than through the stream helpers.
struct Bytes {
    QByteArray data;
    // Appends the low byte first and returns the object so that fields chain in stream order. The
    // cast to unsigned keeps the shifts well defined for negatives: -300 is 0xFFFFFED4 and is
    // stored as D4 FE FF FF.
    Bytes& i32(int32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.append(char((uint32_t(v) >> (8 * i)) & 0xFF));
        return *this;
    }
    Bytes& u8(uint8_t v)
    {
        data.append(char(v));
        return *this;
    }
    // A string is a 32-bit byte count followed by the bytes with no terminator, so "StdBar" takes
    // 4 + 6 bytes. The text ends at the first NUL of the literal.
    Bytes& str(const char* latin)
    {
        const QByteArray s(latin);
        i32(int32_t(s.size()));
        data.append(s);
        return *this;
    }
};

// The arguments follow the member order of the aggregate, which is also the order in which version
// 10 stores an item's fields.
TToolbarLayoutItem item(uint8_t kind, const char* name, const char* caption, const char* hint, int32_t image,
                        bool check, bool grouped)
{
    return {kind,   QString::fromLatin1(name), QString::fromLatin1(caption), QString::fromLatin1(hint), image, check,
            grouped};
}

// Two fixed toolbars and one user toolbar of three items.
TToolbarLayout sample()
{
    // This model and sampleV10() describe the same layout and must change together. The user
    // toolbar sits in the middle, at index 1, which the fixed-only test relies on when it erases
    // that element. Fields not set here keep their defaults, which the bytes spell out, such as
    // the visible flag of 1 for the first toolbar.
    TToolbarLayout layout;
    TToolbarLayoutEntry standard;
    standard.Name = QStringLiteral("StdBar");
    standard.Left = 11;
    standard.Top = 2;
    standard.Width = 120;
    TToolbarLayoutEntry user;
    user.User = true;
    user.ID = 3;
    user.PluginName = QStringLiteral("Plg");
    user.Caption = QStringLiteral("Mine");
    user.CaptionsMode = 2;
    user.Items = {item(uikAction, "acOpen", "Open", "Opens", 7, false, false),
                  item(uikSeparator, "", "", "", -1, false, false), item(uikMode, "Zoom", "Z", "", 12, true, true)};
    user.Visible = false;
    user.Left = -300;
    user.Top = 400;
    user.Floating = true;
    TToolbarLayoutEntry view;
    view.Name = QStringLiteral("ViewBar");
    view.Top = 26;
    layout.Toolbars = {standard, user, view};
    layout.DockHeight = 52;
    return layout;
}

QByteArray sampleV10()
{
    Bytes b;
    // Version, then the number of toolbars.
    b.i32(10).i32(3);
    // A fixed toolbar is kind 0 and its name, followed by the placement: visible, left, top,
    // width, floating.
    b.i32(0).str("StdBar").u8(1).i32(11).i32(2).i32(120).u8(0);
    // A user toolbar is kind 1, ID, plugin name, caption, captions mode and the item count. Its
    // placement comes after the items, so a reader has to consume all three of them to find it.
    b.i32(1).i32(3).str("Plg").str("Mine").u8(2).i32(3);
    b.u8(0).str("acOpen").str("Open").str("Opens").i32(7).u8(0).u8(0);
    b.u8(4).str("").str("").str("").i32(-1).u8(0).u8(0);
    b.u8(5).str("Zoom").str("Z").str("").i32(12).u8(1).u8(1);
    b.u8(0).i32(-300).i32(400).i32(0).u8(1);
    b.i32(0).str("ViewBar").u8(1).i32(0).i32(26).i32(0).u8(0);
    b.i32(52);
    return b.data;
}

// Returns the bytes of a fresh stream, so a result holds one layout and its offsets count from
// zero.
QByteArray write(const TToolbarLayout& layout, bool fixedOnly = false)
{
    TMemoryStream s;
    WriteToolbarLayout(s, layout, fixedOnly);
    return s.Bytes();
}

TToolbarLayout read(const QByteArray& bytes)
{
    TMemoryStream s(bytes);
    TToolbarLayout layout = ReadToolbarLayout(s);
    // Equal values alone would not show a reader that stops early and leaves bytes behind, so the
    // position is checked too. The check is non-fatal, which a function returning a value needs,
    // and the layout is still handed back for comparison.
    EXPECT_EQ(s.Position(), s.Size()) << "the whole stream is read";
    return layout;
}

TEST(ToolbarLayout, Version10BytesAreFieldByField)
{
    // Writer and reader are each held against the hand-built bytes. A round trip alone would pass
    // if both had the same mistake, such as two swapped fields.
    EXPECT_EQ(hex(write(sample())), hex(sampleV10()));
    EXPECT_EQ(read(sampleV10()), sample());
}

TEST(ToolbarLayout, FixedOnlyLeavesUserToolbarsOut)
{
    TToolbarLayout fixed = sample();
    fixed.Toolbars.erase(fixed.Toolbars.begin() + 1);
    const QByteArray bytes = write(sample(), true);
    EXPECT_EQ(hex(bytes), hex(write(fixed)));
    // Bytes 4 to 7 hold the toolbar count. It must be 2, the number written, and not the 3
    // toolbars of the model, or a reader would go on past the last one.
    EXPECT_EQ(bytes.mid(4, 4), Bytes().i32(2).data);
}

TEST(ToolbarLayout, WritesTextInTheAnsiCodePageAndMissingDockHeightAsZero)
{
    TToolbarLayout layout;
    TToolbarLayoutEntry user;
    user.User = true;
    user.ID = 1;
    user.Caption = QStringLiteral("Мои");
    layout.Toolbars = {user};
    const QByteArray bytes = write(layout);
    // The caption starts at offset 20, after version, count, kind, ID and the zero length of the
    // plugin name, four bytes each. Its length is 3 because the code page uses one byte per
    // Cyrillic letter, where UTF-8 would need 6. The explicit size 7 keeps the NUL bytes of the
    // literal.
    EXPECT_EQ(hex(bytes.mid(20, 7)), hex(QByteArray("\x03\x00\x00\x00\xCC\xEE\xE8", 7)));
    EXPECT_EQ(bytes.right(4), Bytes().i32(0).data);
    TToolbarLayout back = read(bytes);
    EXPECT_EQ(back.Toolbars.at(0).Caption, QStringLiteral("Мои"));
    // An unset height is written as 0 and so comes back as a present 0, not as an empty optional.
    EXPECT_EQ(back.DockHeight, 0);
}

// Version 4 as a stored file of that time holds it: fixed toolbars carry their placement right
// after the name, user toolbars none, items an extra string and no caption.
TEST(ToolbarLayout, Version4BytesAreRead)
{
    Bytes b;
    b.i32(4).i32(2);
    b.i32(0).str("StdBar").u8(0).i32(5).i32(6).i32(80).u8(1);
    // Kind 7, ID 9 and an item count of 1.
    b.i32(7).i32(9).i32(1); // any non-zero kind is a user toolbar
    b.u8(1).str("acSave").str("Saves").str("ignored").i32(4);
    b.i32(33);
    const TToolbarLayout layout = read(b.data);
    ASSERT_EQ(layout.Toolbars.size(), 2u);
    const TToolbarLayoutEntry& fixed = layout.Toolbars[0];
    EXPECT_FALSE(fixed.User);
    EXPECT_EQ(fixed.Name, QStringLiteral("StdBar"));
    EXPECT_FALSE(fixed.Visible);
    EXPECT_EQ(fixed.Left, 5);
    EXPECT_EQ(fixed.Top, 6);
    EXPECT_EQ(fixed.Width, 80);
    EXPECT_TRUE(fixed.Floating);
    TToolbarLayoutEntry user;
    user.User = true;
    user.ID = 9;
    // The string right after the name is the hint, so "Saves" must not land in the caption, and
    // the extra string is dropped. Comparing the whole entry also proves that the toolbar keeps
    // the default placement.
    user.Items = {item(1, "acSave", "", "Saves", 4, false, false)};
    EXPECT_EQ(layout.Toolbars[1], user);
    EXPECT_EQ(layout.DockHeight, 33);
}

// Every version from 1 to 10: the stream is put together from the format's table of which field
// each version holds; the model read keeps exactly the fields present and defaults elsewhere.
TEST(ToolbarLayout, EveryVersionReadsItsFields)
{
    const TToolbarLayout full = sample();
    // Each pass builds the bytes and the expected model side by side. A field goes to both under
    // the same version condition, so a field absent from the stream stays at its default in the
    // expected entry.
    for (int32_t v = 1; v <= 10; ++v) {
        SCOPED_TRACE(v);
        Bytes b;
        b.i32(v).i32(int32_t(full.Toolbars.size()));
        TToolbarLayout expected;
        for (const TToolbarLayoutEntry& t : full.Toolbars) {
            TToolbarLayoutEntry e;
            e.User = t.User;
            b.i32(t.User ? 1 : 0);
            if (!t.User) {
                e.Name = t.Name;
                b.str(t.Name.toLatin1().constData());
                // Up to version 4 the placement belongs to fixed toolbars and grows: versions 1
                // and 2 hold visible, left and top, version 3 adds the width and version 4 the
                // floating flag.
                if (v <= 4) {
                    b.u8(t.Visible).i32(t.Left).i32(t.Top);
                    e.Visible = t.Visible, e.Left = t.Left, e.Top = t.Top;
                    // The comma joins the stream write and the expected value into one statement,
                    // so the condition governs both. A further statement here would need braces.
                    if (v >= 3)
                        b.i32(t.Width), e.Width = t.Width;
                    if (v == 4)
                        b.u8(t.Floating), e.Floating = t.Floating;
                }
            } else {
                e.ID = t.ID;
                b.i32(t.ID);
                // The newest field comes before the older caption, so the order in the stream is
                // not the order in which versions gained their fields.
                if (v >= 10)
                    b.str(t.PluginName.toLatin1().constData()), e.PluginName = t.PluginName;
                if (v >= 6)
                    b.str(t.Caption.toLatin1().constData()), e.Caption = t.Caption;
                if (v >= 7)
                    b.u8(t.CaptionsMode), e.CaptionsMode = t.CaptionsMode;
                b.i32(int32_t(t.Items.size()));
                for (const TToolbarLayoutItem& i : t.Items) {
                    TToolbarLayoutItem x;
                    b.u8(i.Kind).str(i.Name.toLatin1().constData());
                    x.Kind = i.Kind, x.Name = i.Name;
                    if (v >= 7)
                        b.str(i.Caption.toLatin1().constData()), x.Caption = i.Caption;
                    b.str(i.Hint.toLatin1().constData()), x.Hint = i.Hint;
                    // The extra string gets no counterpart in the expected item, since the reader
                    // has to skip it. Version 7 is the overlap: its items carry name, caption,
                    // hint and this string, four in all.
                    if (v <= 7)
                        b.str("Old");
                    b.i32(i.ImageIndex), x.ImageIndex = i.ImageIndex;
                    if (v >= 9)
                        b.u8(i.Check).u8(i.Grouped), x.Check = i.Check, x.Grouped = i.Grouped;
                    e.Items.push_back(x);
                }
            }
            // From version 5 the placement follows the body of both kinds of toolbar, after the
            // items of a user one.
            if (v >= 5) {
                b.u8(t.Visible).i32(t.Left).i32(t.Top).i32(t.Width).u8(t.Floating);
                e.Visible = t.Visible, e.Left = t.Left, e.Top = t.Top, e.Width = t.Width, e.Floating = t.Floating;
            }
            expected.Toolbars.push_back(e);
        }
        // Version 1 ends after its last toolbar, and its expected height stays empty.
        if (v >= 2)
            b.i32(*full.DockHeight), expected.DockHeight = full.DockHeight;
        TMemoryStream s(b.data);
        EXPECT_EQ(PeekToolbarLayoutVersion(s), v);
        // Peeking must leave the position at the start, so that a full read can follow on the same
        // stream.
        EXPECT_EQ(s.Position(), 0);
        EXPECT_EQ(read(b.data), expected);
        // What was read writes back as version 10 and reads the same again.
        EXPECT_EQ(read(write(expected)).Toolbars, expected.Toolbars);
    }
}

TEST(ToolbarLayout, NewerVersionIsRefusedWithTheVersionMessage)
{
    // The count and height after the version are well formed, so the version number 11 is the
    // reason for the refusal.
    TMemoryStream s(Bytes().i32(11).i32(0).i32(0).data);
    try {
        ReadToolbarLayout(s);
        FAIL() << "no exception";
    } catch (const EVersionMismatch& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Необходимо обновить версию программы, т.к. произошла ошибка версии при "
                                              "считывании [панель инструментов]"));
    }
}

TEST(ToolbarLayout, MalformedStreamsRaiseTheLayoutError)
{
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Each stream is valid up to the one field under test. In the cut position, version 1 holds
    // one visible fixed toolbar "A" with left 5, then a single byte of the four that top needs.
    // The huge counts have almost no data behind them, so a reader must refuse them without first
    // allocating for the claimed number.
    const Case cases[] = {
        {"empty", {}},
        {"short version", QByteArray("\x0A\x00", 2)},
        {"negative toolbar count", Bytes().i32(10).i32(-1).i32(0).data},
        {"toolbar count beyond the bytes", Bytes().i32(10).i32(0x7FFFFFFF).i32(0).data},
        {"item count beyond the bytes", Bytes().i32(10).i32(1).i32(1).i32(1).str("").str("").u8(0).i32(1000000).data},
        {"negative item count", Bytes().i32(10).i32(1).i32(1).i32(1).str("").str("").u8(0).i32(-5).data},
        {"name longer than the limit", Bytes().i32(10).i32(1).i32(0).i32(0x800001).data},
        {"name longer than the bytes", Bytes().i32(10).i32(1).i32(0).i32(0x10000).data.append(2000, 'x')},
        {"negative name length", Bytes().i32(10).i32(1).i32(0).i32(-1).data},
        {"position cut in the middle", Bytes().i32(1).i32(1).i32(0).str("A").u8(1).i32(5).u8(0).data},
        {"missing dock height", Bytes().i32(10).i32(0).data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream s(c.bytes);
        EXPECT_THROW(ReadToolbarLayout(s), EToolbarLayoutError);
    }
    TMemoryStream s(Bytes().i32(10).i32(0x7FFFFFFF).data);
    // Matching just the start of the message leaves its remaining text free to vary.
    EXPECT_TRUE(testsupport::messageOf([&] {
                    ReadToolbarLayout(s);
                }).startsWith(QStringLiteral("Раскладка панелей инструментов повреждена")));
}

TEST(ToolbarLayout, EveryTruncationOfAStreamIsRefused)
{
    const QByteArray bytes = sampleV10();
    // The loop stops one byte short of the full stream. Refusal at each length holds because
    // version 10 has no optional tail: its last field, the dock height, is required.
    for (qsizetype n = 0; n < bytes.size(); ++n) {
        TMemoryStream s(bytes.left(n));
        EXPECT_THROW(ReadToolbarLayout(s), EToolbarLayoutError) << "length " << n;
    }
}

// Version 1 has no dock height, so its last fixed toolbar may end before its position: the
// toolbar then keeps the position of a new one.
TEST(ToolbarLayout, Version1PositionMayMeetTheEnd)
{
    // The stream ends right after the visible flag. A position that is wholly absent is accepted
    // here, while one that has begun and breaks off is an error in the malformed cases.
    const TToolbarLayout layout = read(Bytes().i32(1).i32(1).i32(0).str("Bar").u8(0).data);
    ASSERT_EQ(layout.Toolbars.size(), 1u);
    EXPECT_FALSE(layout.Toolbars[0].Visible);
    EXPECT_EQ(layout.Toolbars[0].Left, 0);
    EXPECT_EQ(layout.Toolbars[0].Top, 0);
    EXPECT_FALSE(layout.DockHeight.has_value());
}

// Points the registry at a temporary directory for the length of one test. The variable has to be
// set before the test opens a key, and the previous environment is put back afterwards.
class ToolbarLayoutRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // qgetenv returns an empty array both for an unset and for an empty variable, so the
        // separate check is what lets TearDown choose between restoring and unsetting.
        saved_ = qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR") ? std::optional(qgetenv("KELVO_REGISTRY_DIR"))
                                                                 : std::nullopt;
        qputenv("KELVO_REGISTRY_DIR", dir_.path().toUtf8());
    }
    void TearDown() override
    {
        if (saved_)
            qputenv("KELVO_REGISTRY_DIR", *saved_);
        else
            qunsetenv("KELVO_REGISTRY_DIR");
    }
    // Stores raw bytes under the layout's value name, bypassing the save function, so that damaged
    // data can be planted. A failed assertion here leaves this helper but not the calling test.
    static void writeValue(const QString& key, const QByteArray& bytes)
    {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(key, true));
        reg.WriteBinaryData(ToolbarLayoutValueName, bytes);
    }
    // A key that cannot be opened gives an empty array, which then fails a comparison with real
    // bytes.
    static QByteArray readValue(const QString& key)
    {
        TRegistry reg(HKEY_CURRENT_USER);
        return reg.OpenKeyReadOnly(key) ? reg.ReadBinaryData(ToolbarLayoutValueName) : QByteArray();
    }

    testsupport::TempDir dir_;
    std::optional<QByteArray> saved_;
};

TEST_F(ToolbarLayoutRegistry, PathFollowsTheStorageManager)
{
    EXPECT_EQ(ToolbarRegistryPath(), QStringLiteral("\\Software\\KelvoSoft\\KelvoGIS\\7\\Forms\\"));
    EXPECT_EQ(ToolbarRegistryPath(QString()), DefaultToolbarRegistryPath);
    // With or without a trailing backslash on the base, the result has a single separator before
    // "Forms" and ends in one. Callers can therefore append the form name directly.
    EXPECT_EQ(ToolbarRegistryPath(QStringLiteral("\\Software\\X\\Plg\\Sec")),
              QStringLiteral("\\Software\\X\\Plg\\Sec\\Forms\\"));
    EXPECT_EQ(ToolbarRegistryPath(QStringLiteral("\\Software\\X\\")), QStringLiteral("\\Software\\X\\Forms\\"));
}

TEST_F(ToolbarLayoutRegistry, LayoutRoundTripsAsOneBinaryValue)
{
    const QString path = ToolbarRegistryPath();
    ASSERT_TRUE(SaveToolbarLayoutToRegistry(path, QStringLiteral("TMapForm"), sample()));
    // Reads the value back without the load function, which proves that the registry holds exactly
    // the stream format.
    EXPECT_EQ(hex(readValue(path + QStringLiteral("TMapForm"))), hex(sampleV10()));
    EXPECT_EQ(LoadToolbarLayoutFromRegistry(path, QStringLiteral("tmapform")), sample()) << "names ignore case";
}

TEST_F(ToolbarLayoutRegistry, NothingStoredOrLoadedWithoutAUsableValue)
{
    const QString path = ToolbarRegistryPath();
    EXPECT_FALSE(SaveToolbarLayoutToRegistry(path, QString(), sample()));
    // This has to come before the steps below, which create keys under the same path and would
    // make it exist.
    EXPECT_FALSE(TRegistry(HKEY_CURRENT_USER).KeyExists(path)) << "an empty key name stores nothing";
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QString()));
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Missing")));
    {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(path + QStringLiteral("NoValue"), true));
    }
    // A key without the value gives an empty result, just like a missing key.
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("NoValue")));
    writeValue(path + QStringLiteral("Empty"), {});
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Empty")));
    // Thirty bytes end inside the first toolbar: the name ends at 22, visible at 23, left at 27,
    // and top has three of its four bytes. The stream reader throws on such data, while the load
    // turns it into an empty result.
    writeValue(path + QStringLiteral("Cut"), sampleV10().left(30));
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Cut")));
    writeValue(path + QStringLiteral("Newer"), Bytes().i32(11).i32(0).i32(0).data);
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Newer")));
    {
        TRegistry reg(HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey(path + QStringLiteral("Text"), true));
        // A value of the right name but of string type must not be taken for a layout.
        reg.WriteString(ToolbarLayoutValueName, QStringLiteral("not a layout"));
    }
    EXPECT_FALSE(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Text")));
}

// A save that cannot reach the hive reports it and leaves the stored layout as it was.
TEST_F(ToolbarLayoutRegistry, FailedSaveKeepsThePreviousValue)
{
    const QString path = ToolbarRegistryPath();
    ASSERT_TRUE(SaveToolbarLayoutToRegistry(path, QStringLiteral("Form"), sample()));
    // The superuser is not bound by permission bits, so the save would succeed. The object stays
    // alive to the end of the test, covering the failing save and the restoring steps.
    const testsupport::TNoFileOverride asOwner;
    if (!asOwner.Bound())
        GTEST_SKIP() << "permissions cannot be made to bind the superuser here";
    const QString hive = TRegistry::HiveFileName(HKEY_CURRENT_USER);
    QFile::setPermissions(hive, QFile::ReadOwner);
    // Making the file read-only is not enough, since a writable directory would still allow it to
    // be replaced by another file. Execute permission stays so that the hive can be reached and
    // read.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::ExeOwner);
    TToolbarLayout other;
    other.DockHeight = 1;
    // A non-fatal check is needed here: an assertion would return before the permissions are
    // restored and leave a directory that cannot be emptied.
    EXPECT_FALSE(SaveToolbarLayoutToRegistry(path, QStringLiteral("Form"), other));
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(hive, QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(LoadToolbarLayoutFromRegistry(path, QStringLiteral("Form")), sample());
}

} // namespace
