// Property texts: every saved kind round-trips, sets keep high members and read loosely, bad
// numbers keep the value, floats ignore the locale, stored lines follow their components, and
// the word routines count runs of separators as one.
#include "TqProps.h"
#include "TestSupport.h"

#include <QLocale>
#include <QMap>
#include <QObject>
#include <gtest/gtest.h>

namespace {

// The MEMBER properties are read and written straight through the fields, while Set goes through
// its accessor pair. Because Q_OBJECT stands in a .cpp file, the build needs the .moc include at
// the end.
class Sample : public QObject {
    Q_OBJECT
public:
    // The values are single bits, so letters can be joined with |. The last one is bit 20, which
    // would be lost in a set limited to 16 members.
    enum Letter { a = 1, b = 2, c = 4, d = 8, e = 16, big = 1 << 20 };
    Q_DECLARE_FLAGS(Letters, Letter)
    Q_FLAG(Letters)
    enum Colour { Red, Green, Blue };
    Q_ENUM(Colour)

    Q_PROPERTY(int Number MEMBER number)
    Q_PROPERTY(double Ratio MEMBER ratio)
    Q_PROPERTY(float Small MEMBER small)
    Q_PROPERTY(QString Text MEMBER text)
    Q_PROPERTY(bool Flag MEMBER flag)
    Q_PROPERTY(Colour Hue MEMBER hue)
    Q_PROPERTY(Letters Set READ Set WRITE SetSet)
    Q_PROPERTY(QChar Initial MEMBER initial)
    Q_PROPERTY(qlonglong Wide MEMBER wide)
    Q_PROPERTY(QObject* Child MEMBER child)

public:
    Letters Set() const { return letters; }
    void SetSet(Letters value) { letters = value; }
    int number = 0;
    double ratio = 0;
    float small = 0;
    QString text;
    bool flag = false;
    Colour hue = Red;
    Letters letters;
    QChar initial;
    qlonglong wide = 0;
    QObject* child = nullptr;
};

// A storage over a map, standing for the registry.
struct MapStorage {
    QMap<QString, QString> values;
    TPropsStorage props;
    // Both callbacks capture this, so a MapStorage must stay where it was built: a copy would go
    // on using the first one's map. Keys have the form Section/Item.
    MapStorage()
    {
        props.Section = "S";
        props.OnWriteValue = [this](const QString& s, const QString& i, const QString& v) { values[s + "/" + i] = v; };
        props.OnReadValue = [this](const QString& s, const QString& i, const QString& def) {
            return values.value(s + "/" + i, def);
        };
    }
    // The instance and prefix are set on each call, so one storage can serve several objects.
    // Property Number of an object named Obj lands under "S/Obj_Number". The result of Find is
    // dereferenced unchecked, so name must be a listed property.
    void save(QObject* o, const char* name)
    {
        props.Instance = o;
        props.NamePrefix = o->objectName() + "_";
        TPropInfoList list(o, tkProperties);
        props.SaveProperty(*list.Find(name));
    }
    void load(QObject* o, const char* name)
    {
        props.Instance = o;
        props.NamePrefix = o->objectName() + "_";
        TPropInfoList list(o, tkProperties);
        props.LoadProperty(*list.Find(name));
    }
};

TEST(TqProps, SavedTextsByKind)
{
    Sample s;
    s.setObjectName("Obj");
    s.number = -42;
    s.ratio = 1.5;
    // 0.1f widened to double is about 0.100000001, so the expected "0.1" holds only if the text is
    // made with float precision.
    s.small = 0.1f;
    s.text = "  padded ";
    s.flag = true;
    s.hue = Sample::Blue;
    s.letters = Sample::Letters(Sample::a) | Sample::d | Sample::big;
    s.initial = QChar(u'Ж');
    testsupport::LocaleGuard russian{QLocale(QLocale::Russian)}; // floats must not take its comma
    MapStorage m;
    struct Case {
        const char* property;
        QString text;
    };
    const Case cases[] = {
        {"Number", "-42"}, {"Ratio", "1.5"}, {"Small", "0.1"},     {"Text", "padded"},
        {"Flag", "True"},  {"Hue", "Blue"},  {"Set", "[a,d,big]"}, {"Initial", "Ж"},
    };
    for (const Case& c : cases) {
        m.save(&s, c.property);
        EXPECT_EQ(m.values.value(QString("S/Obj_") + c.property), c.text) << c.property;
    }
    // A large value switches to exponent form, written with a capital E and no plus sign.
    s.ratio = 1e20;
    m.save(&s, "Ratio");
    EXPECT_EQ(m.values.value("S/Obj_Ratio"), "1E20");
    // 64-bit integers are listed but neither saved nor loaded.
    m.save(&s, "Wide");
    EXPECT_FALSE(m.values.contains("S/Obj_Wide"));
}

TEST(TqProps, LoadedValuesAndBadTexts)
{
    Sample s;
    s.setObjectName("Obj");
    s.number = 7;
    s.ratio = 2.5;
    s.hue = Sample::Green;
    s.flag = true;
    MapStorage m;
    struct Case {
        const char* property;
        QString stored;
    };
    const Case cases[] = {
        {"Number", "12x"}, // not a number: kept
        {"Ratio", "1,25"}, // written by an older program in a comma locale
        {"Hue", "BLUE"},   // identifiers ignore case
        {"Flag", "false"}, {"Set", "[ d , a , zz ]"}, {"Text", "  spaced  "},
    };
    // Each text goes under the key that save would use. The properties are independent, so all
    // results can be checked after the loop.
    for (const Case& c : cases) {
        m.values[QString("S/Obj_") + c.property] = c.stored;
        m.load(&s, c.property);
    }
    // "12x" is refused as a whole; reading just its leading digits would have given 12.
    EXPECT_EQ(s.number, 7);
    EXPECT_DOUBLE_EQ(s.ratio, 1.25);
    EXPECT_EQ(s.hue, Sample::Blue);
    EXPECT_FALSE(s.flag);
    // Blanks around the names are dropped and the unknown zz is skipped without spoiling the rest,
    // leaving a and d, 1 + 8.
    EXPECT_EQ(s.letters, Sample::Letters(Sample::a) | Sample::d);
    EXPECT_EQ(s.text, "spaced");
    m.values["S/Obj_Ratio"] = "abc";
    m.load(&s, "Ratio");
    EXPECT_DOUBLE_EQ(s.ratio, 1.25) << "a float that does not parse keeps its value";
    m.values["S/Obj_Number"] = "-3";
    m.load(&s, "Number");
    EXPECT_EQ(s.number, -3);
    m.values["S/Obj_Set"] = "[big]";
    m.load(&s, "Set");
    EXPECT_EQ(s.letters, Sample::Letters(Sample::big)) << "members above ordinal 15 read back";
}

TEST(TqProps, ObjectPropertiesSaveNestedWithPrefix)
{
    Sample outer, inner;
    outer.setObjectName("Outer");
    inner.setObjectName("In");
    inner.number = 5;
    outer.child = &inner;
    inner.child = &outer; // a cycle must end
    MapStorage m;
    m.save(&outer, "Child");
    // value() gives an empty string for a missing key too, so this holds whether an empty text or
    // nothing was stored for the object itself.
    EXPECT_EQ(m.values.value("S/Outer_Child"), "");
    // The nested key is the outer prefix, the property name and the inner property name: "Outer_"
    // + "Child" + "Number". The inner object's own name, In, takes no part.
    EXPECT_EQ(m.values.value("S/Outer_ChildNumber"), "5");
    m.values["S/Outer_ChildNumber"] = "9";
    m.load(&outer, "Child");
    EXPECT_EQ(inner.number, 9);
}

TEST(TqProps, PropertyListFollowsRenamedComponents)
{
    QObject form;
    auto* edit = new Sample;
    edit->setParent(&form);
    edit->setObjectName("Edit1");
    edit->text = "hello";
    // Two of the six lines survive the sync. The others lack a point, a component name, a property
    // name or an existing component. "Edit1.text" stays because only its component is looked up at
    // this stage.
    TStoredLines lines = {{"Edit1.Text", nullptr}, {"NoPoint", nullptr},      {".Text", nullptr},
                          {"Edit1.", nullptr},     {"Missing.Text", nullptr}, {"Edit1.text", nullptr}};
    SyncStoredList(&form, lines, true);
    ASSERT_EQ(lines.size(), 2u);
    // The rename comes after the sync, so the line can follow only through the component it was
    // tied to, not through its old text.
    edit->setObjectName("Edit2");
    MapStorage m;
    m.props.SavePropertyList(&form, lines);
    EXPECT_EQ(lines[0].Text, "Edit2.Text");
    EXPECT_EQ(m.values.value("S/Edit2_Text"), "hello");
    EXPECT_EQ(m.values.size(), 1) << "a property named in another case is not found";
    m.values["S/Edit2_Text"] = "back";
    m.props.LoadPropertyList(&form, lines);
    EXPECT_EQ(edit->text, "back");
}

TEST(TqProps, StoredItemsAndWords)
{
    QString c, p;
    EXPECT_TRUE(SplitStoredItem(" Panel . Visible ", c, p));
    EXPECT_EQ(c, "Panel");
    EXPECT_EQ(p, "Visible");
    EXPECT_EQ(JoinStoredItem("A", ""), "");
    EXPECT_EQ(RenameStoredItem("Edit1.Text", "Edit2"), "Edit2.Text");
    EXPECT_EQ(RenameStoredItem("bad", "Edit2"), "");

    const QString delims = " ,";
    struct Case {
        QString text;
        int count;
        QString second;
        int secondStart;
    };
    // Starts are zero-based. In "  a ,, b  " the blanks and commas at 3 to 6 form one gap, so the
    // second word starts at 7. Where there is no second word, the text is empty and the start is
    // -1.
    const Case cases[] = {
        {"10,20,30,40", 4, "20", 3}, {"  a ,, b  ", 2, "b", 7}, {"", 0, "", -1}, {",,,", 0, "", -1}, {"one", 1, "", -1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(CountWords(k.text, delims), k.count) << k.text.toStdString();
        EXPECT_EQ(GetWord(2, k.text, delims), k.second) << k.text.toStdString();
        EXPECT_EQ(WordStart(2, k.text, delims), k.secondStart) << k.text.toStdString();
    }
    // Words are numbered from 1, so word 0 is empty.
    EXPECT_EQ(GetWord(0, "a b", delims), "");
}

} // namespace

#include "test_TqProps.moc"
