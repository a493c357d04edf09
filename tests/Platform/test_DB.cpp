// The data-access layer over SQLite in memory: the cache, filters, bookmarks, locate, editing
// through generated statements, master-detail, parameters and free notification.
#include "DB.h"
#include "SqlDb.h"

#include <QSqlQuery>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Fixture whose tests share one five-row table and one dataset on it. GoogleTest builds a fresh
// object for each test, so an edit or a dropped row in one test cannot reach another. SetUp leaves
// the dataset bound to the table but closed; the tests open it themselves, because some must add
// fields or handlers first.
class DBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SQLite keeps a ":memory:" database inside the one connection that opened it. Data is
        // therefore visible only through conn, and the helper queries have to go through
        // conn.Database() too.
        conn.DatabaseName = QStringLiteral(":memory:");
        conn.Open();
        // An INTEGER PRIMARY KEY numbers the rows itself, so the inserts below give Anna 1, boris
        // 2, Vera 3, Gleb 4 and Anton 5. Tests rely on these ids and on this order. The column
        // types are varied so that each maps to a different field type.
        conn.Execute(QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, "
                                    "age INTEGER, born DATE, city TEXT, score DOUBLE)"));
        // An empty string in the age, born or score column stands for NULL. Vera has no age, Gleb
        // no birth date and Anton no score, which gives the filter and locate tests one null of
        // each kind. The names mix upper and lower case and one city holds a quote, for the
        // comparison and quoting cases.
        const char* rows[][5] = {
            {"Anna", "31", "1993-04-01", "Moscow", "4.5"}, {"boris", "45", "1979-01-20", "Kazan", "3.25"},
            {"Vera", "", "2001-12-31", "Moscow", "5"},     {"Gleb", "19", "", "Omsk", "2.75"},
            {"Anton", "60", "1964-07-07", "O'Hara", ""},
        };
        // The test *r[i] looks at the first character, so an empty text binds a null QVariant
        // instead of 0 or an empty string. Name and city are bound as they are, because no row
        // leaves them out.
        for (auto& r : rows)
            conn.Execute(QStringLiteral("INSERT INTO people (name, age, born, city, score) VALUES (?, ?, ?, ?, ?)"),
                         {QString::fromUtf8(r[0]), *r[1] ? QVariant(QString::fromUtf8(r[1]).toInt()) : QVariant(),
                          *r[2] ? QVariant(QString::fromUtf8(r[2])) : QVariant(), QString::fromUtf8(r[3]),
                          *r[4] ? QVariant(QString::fromUtf8(r[4]).toDouble()) : QVariant()});
        ds.SetConnection(&conn);
        ds.TableName = QStringLiteral("people");
    }

    // Collects the names of the rows the dataset currently shows, in its order, by walking from
    // First to Eof. It moves the cursor and leaves it at the end, so a test that cares about the
    // current row must position again afterwards.
    QStringList names()
    {
        QStringList out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out << ds.FieldByName(QStringLiteral("name"))->AsString();
        return out;
    }

    // Asks the database directly, past the dataset's cache, to prove that a change really reached
    // the table. It returns the first column of the first row as a number, so it also serves to
    // fetch a single id. If the statement yields no row the result is 0.
    int count(const QString& sql)
    {
        QSqlQuery q(conn.Database());
        q.exec(sql);
        q.next();
        return q.value(0).toInt();
    }

    // Declared before ds so that it is destroyed after it: members go in reverse order, and the
    // dataset holds a pointer to this connection.
    TSqlConnection conn;
    TSqlDataSet ds;
};

// Field types come from the declared column types, and the key and NOT NULL marks become
// InPrimaryKey and Required. The field lookup ignores case, as "NAME" shows. The expected date
// 34060 counts days from 1899-12-30: 1970-01-01 is day 25569, and 1993-04-01 lies 8491 days later.
TEST_F(DBTest, OpensWithFieldTypesFromTheTable)
{
    ds.Open();
    ASSERT_EQ(ds.FieldCount(), 6);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("id"))->DataType(), ftAutoInc);
    EXPECT_TRUE(ds.FieldByName(QStringLiteral("id"))->InPrimaryKey);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("NAME"))->DataType(), ftString);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->Size, 40);
    EXPECT_TRUE(ds.FieldByName(QStringLiteral("name"))->Required);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("age"))->DataType(), ftInteger);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("born"))->DataType(), ftDate);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("city"))->DataType(), ftMemo);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("score"))->DataType(), ftFloat);
    EXPECT_EQ(ds.RecordCount(), 5);
    // Dates read as the platform's day numbers.
    EXPECT_DOUBLE_EQ(ds.FieldByName(QStringLiteral("born"))->AsDateTime(), 34060.0);
    EXPECT_THROW(ds.FieldByName(QStringLiteral("nope")), EDatabaseError);
}

// A text counts as true when it is a yes or true word or its first letter, in the spellings
// listed. Other text is false: "1" is not read as a number here, and the leading blank in " yes"
// is not trimmed. Writing a flag stores the full words True and False.
TEST_F(DBTest, TextFieldsReadAndWriteFlagsAsWords)
{
    ds.Open();
    TField* name = ds.FieldByName(QStringLiteral("name"));
    struct Case {
        const char* text;
        bool flag;
    };
    for (const Case& c : {Case{"Yes", true}, Case{"y", true}, Case{"True", true}, Case{"t", true}, Case{"No", false},
                          Case{"False", false}, Case{"Ok", false}, Case{"1", false}, Case{" yes", false}}) {
        SCOPED_TRACE(c.text);
        ds.Edit();
        name->SetAsString(QString::fromUtf8(c.text));
        EXPECT_EQ(name->AsBoolean(), c.flag);
        // Cancelling drops the typed text, so the next case starts from the stored record and
        // nothing is posted to the table.
        ds.Cancel();
    }
    ds.Edit();
    name->SetAsBoolean(true);
    EXPECT_EQ(name->AsString(), u"True");
    name->SetAsBoolean(false);
    EXPECT_EQ(name->AsString(), u"False");
    ds.Cancel();
    // Numbers still read as numbers.
    EXPECT_TRUE(ds.FieldByName(QStringLiteral("age"))->AsBoolean());
}

// RecNo counts from 1 and stays within the rows, while Bof and Eof tell that a move ran against an
// end. The steps depend on each other, since each one starts from the row the previous one left.
TEST_F(DBTest, NavigationKeepsBofEofAndRecNo)
{
    ds.Open();
    EXPECT_TRUE(ds.Bof());
    EXPECT_FALSE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 1);
    // MoveBy returns how far it really got. From row 1 of 5 a request for 10 moves only 4, and
    // running out of rows sets Eof while the last row stays current.
    EXPECT_EQ(ds.MoveBy(10), 4);
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 5);
    ds.Next();
    EXPECT_EQ(ds.RecNo(), 5);
    // Going back from row 5 by 2 lands on row 3 and clears Eof; the returned distance carries the
    // sign of the direction.
    EXPECT_EQ(ds.MoveBy(-2), -2);
    EXPECT_FALSE(ds.Eof());
    ds.SetRecNo(2);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"boris");
    // The first Prior goes from row 2 to row 1. The second has nowhere to go, so the cursor stays
    // on row 1 and Bof is set.
    ds.Prior();
    ds.Prior();
    EXPECT_TRUE(ds.Bof());
    EXPECT_EQ(ds.RecNo(), 1);
    // Closing drops the fields made at opening, hence the count of 0, and navigation on a closed
    // dataset raises instead of doing nothing.
    ds.Close();
    EXPECT_EQ(ds.FieldCount(), 0);
    EXPECT_THROW(ds.First(), EDatabaseError);
}

// Runs each expression against the five rows and compares the names left visible, in table order.
// A comparison with a null value does not match, so Vera, who has no age, is missing from "age >
// 30" yet appears in the "or" case through her city.
TEST_F(DBTest, FilterExpressions)
{
    ds.Open();
    // One expression with its options and the expected names. "= null" behaves like "is null". A
    // trailing * in a compared text matches any ending unless foNoPartialCompare makes it an
    // ordinary character. Substring positions count from 1, so substring('Anna', 2, 2) is "nn".
    // For "score * 2 > 8.9", Anna gives 9 and Vera 10, while boris gives 6.5.
    struct Case {
        const char* filter;
        TFilterOptions options;
        const char* expected;
    } cases[] = {
        {"age > 30", 0, "Anna,boris,Anton"},
        {"age >= 31 and city = 'Moscow'", 0, "Anna"},
        {"city = 'Moscow' or age < 20", 0, "Anna,Vera,Gleb"},
        {"not (city = 'Moscow')", 0, "boris,Gleb,Anton"},
        {"age is null", 0, "Vera"},
        {"age = null", 0, "Vera"},
        {"born is not null and born < '1980-01-01'", 0, "boris,Anton"},
        {"name = 'An*'", 0, "Anna,Anton"},
        {"name = 'An*'", foNoPartialCompare, ""},
        {"name = 'BORIS'", 0, ""},
        {"name = 'BORIS'", foCaseInsensitive, "boris"},
        {"name like '%o%'", 0, "boris,Anton"},
        {"name not like 'A%'", 0, "boris,Vera,Gleb"},
        {"city in ('Omsk', 'Kazan')", 0, "boris,Gleb"},
        {"city = 'O''Hara'", 0, "Anton"},
        {"upper(name) = 'VERA'", 0, "Vera"},
        {"substring(name, 2, 2) = 'nn'", 0, "Anna"},
        {"year(born) = 2001", 0, "Vera"},
        {"score * 2 > 8.9", 0, "Anna,Vera"},
        {"[age] + 1 = 20", 0, "Gleb"},
        {"age > 30 and score > 4", 0, "Anna"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        // The options are set anew for every case, because foCaseInsensitive or foNoPartialCompare
        // left over from an earlier one would change the result.
        ds.SetFilterOptions(c.options);
        ds.SetFilter(QString::fromUtf8(c.filter));
        ds.SetFiltered(true);
        EXPECT_EQ(names().join(u','), QString::fromUtf8(c.expected));
        ds.SetFiltered(false);
    }
    // Filtering only hides rows. With it switched off the count is back to five without the
    // dataset being reopened.
    EXPECT_EQ(ds.RecordCount(), 5);
}

// SetFilter must be all or nothing: when it raises, the old text stays and the old filter goes on
// selecting. The previous filter "age > 40" keeps boris (45) and Anton (60), so a count of 2 after
// each failure shows that the rows were not disturbed either.
TEST_F(DBTest, BadFiltersRaiseAndKeepThePreviousOne)
{
    ds.Open();
    ds.SetFilter(QStringLiteral("age > 40"));
    ds.SetFiltered(true);
    // In order: a missing operand, an unknown field, an open parenthesis, an open string, leftover
    // text, an unknown function, an unknown character, too few arguments, and a division by zero.
    // The last one is well formed and fails only by its value, yet it raises from SetFilter as
    // well.
    const char* bad[] = {"age >",   "nosuch = 1", "(age > 1",        "name = 'x",  "age > 1 junk",
                         "frob(1)", "age # 3",    "substring(name)", "age / 0 = 1"};
    for (const char* f : bad) {
        SCOPED_TRACE(f);
        EXPECT_THROW(ds.SetFilter(QString::fromUtf8(f)), EDatabaseError);
        EXPECT_EQ(ds.Filter(), u"age > 40");
        EXPECT_EQ(ds.RecordCount(), 2);
    }
    // Deep nesting and long chains are refused, not a stack overflow.
    EXPECT_THROW(ds.SetFilter(QString(5000, u'(') + QStringLiteral("age") + QString(5000, u')')), EDatabaseError);
    // Twenty thousand additions in a row contain no parentheses at all, so a limit that counted
    // only parentheses would not stop them. The chain has to be refused by its length or by the
    // depth of the tree it would build.
    QString chain = QStringLiteral("age");
    for (int i = 0; i < 20000; ++i)
        chain += QStringLiteral(" + 1");
    EXPECT_THROW(ds.SetFilter(chain + QStringLiteral(" > 0")), EDatabaseError);
}

// A bookmark stays usable across filter changes as long as its row is visible. Vera passes the
// Moscow filter, so the mark leads back to her; under the Omsk filter she is hidden, so the mark
// is invalid and going to it raises.
TEST_F(DBTest, BookmarksSurviveFilteringAndRejectForeignBytes)
{
    ds.Open();
    ds.SetRecNo(3);
    const TDataSet::TBookmark mark = ds.GetBookmark();
    // Bookmarks of this dataset are 8 bytes long. The three-byte array at the end of the test is
    // refused and raises an error.
    ASSERT_EQ(mark.size(), 8);
    ds.SetFilter(QStringLiteral("city = 'Moscow'"));
    ds.SetFiltered(true);
    ds.Last();
    EXPECT_TRUE(ds.BookmarkValid(mark));
    ds.First();
    ds.GotoBookmark(mark);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Vera");
    ds.SetFilter(QStringLiteral("city = 'Omsk'"));
    EXPECT_FALSE(ds.BookmarkValid(mark));
    EXPECT_THROW(ds.GotoBookmark(mark), EDatabaseError);
    EXPECT_THROW(ds.GotoBookmark(QByteArray("abc")), EDatabaseError);
}

// Locate moves the cursor to the first match and tells whether there was one; Lookup returns a
// value from the matching row instead. Several fields are joined with semicolons and need a list
// with the same number of values, otherwise an error is raised.
TEST_F(DBTest, LocateAndLookup)
{
    ds.Open();
    EXPECT_TRUE(ds.Locate(QStringLiteral("city;age"), std::vector<QVariant>{QStringLiteral("Moscow"), 31}, 0));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Anna");
    EXPECT_FALSE(ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("BORIS")), 0));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Anna"); // not moved
    EXPECT_TRUE(ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("BORIS")), loCaseInsensitive));
    // With loPartialKey the text only has to begin the field's value. "Ant" fits Anton but not
    // Anna, although Anna comes first.
    EXPECT_TRUE(ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("Ant")), loPartialKey));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Anton");
    // A null key finds a null field, unlike a comparison in SQL, so this reaches Vera, whose age
    // is missing.
    EXPECT_TRUE(ds.Locate(QStringLiteral("age"), TVariant::Null(), 0));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Vera");
    // The key is converted to the field's type before comparing, so the text "19" finds the
    // integer 19. The result is Gleb's row.
    EXPECT_TRUE(ds.Locate(QStringLiteral("age"), TVariant(QStringLiteral("19")), 0));
    EXPECT_EQ(ds.Lookup(QStringLiteral("name"), {QStringLiteral("Gleb")}, QStringLiteral("city")).toString(), u"Omsk");
    EXPECT_TRUE(ds.Lookup(QStringLiteral("name"), {QStringLiteral("Nobody")}, QStringLiteral("city")).isNull());
    EXPECT_THROW(ds.Locate(QStringLiteral("name;age"), std::vector<QVariant>{QStringLiteral("x")}, 0), EDatabaseError);
}

// Follows one edit from the refused write outside edit mode, through Post, to the table itself,
// which is read back with a separate query so that the cache cannot answer for it.
TEST_F(DBTest, EditPostsAnUpdateOnTheKeyWithBoundValues)
{
    ds.Open();
    ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("Gleb")), 0);
    EXPECT_THROW(ds.FieldByName(QStringLiteral("age"))->SetAsInteger(1), EDatabaseError); // not editing
    ds.Edit();
    // If the value were pasted into the UPDATE, its quote would end the literal and the rest would
    // drop the table. Bound as a parameter it is plain data, so it comes back character for
    // character and the table still has five rows.
    const QString evil = QStringLiteral("x'); DROP TABLE people; --");
    ds.FieldByName(QStringLiteral("city"))->SetAsString(evil);
    ds.FieldByName(QStringLiteral("age"))->SetAsString(QStringLiteral("20"));
    // Text that is no number raises during the assignment and leaves the field alone, so the 20
    // set just before is what Post writes.
    EXPECT_THROW(ds.FieldByName(QStringLiteral("age"))->SetAsString(QStringLiteral("twenty")), EDatabaseError);
    ds.Post();
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    QSqlQuery q(conn.Database());
    q.exec(QStringLiteral("SELECT city, age FROM people WHERE name = 'Gleb'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), evil);
    EXPECT_EQ(q.value(1).toInt(), 20);
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM people")), 5);
    // Cancel leaves the row as it was.
    ds.Edit();
    ds.FieldByName(QStringLiteral("age"))->SetAsInteger(99);
    ds.Cancel();
    EXPECT_EQ(ds.FieldByName(QStringLiteral("age"))->AsInteger(), 20);
}

// The size a field reports is no limit to cut to: the whole text goes to the engine.
TEST_F(DBTest, TextsLongerThanTheReportedSizeArePostedWhole)
{
    ds.Open();
    ASSERT_EQ(ds.FieldByName(QStringLiteral("name"))->Size, 40);
    // Sixty Cyrillic letters exceed the declared 40 characters and take 120 bytes in UTF-8. SQLite
    // does not enforce the declared length, and its length() counts characters, so the table check
    // below expects 60.
    const QString longName = QString(60, u'ж');
    ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("Gleb")), 0);
    ds.Edit();
    ds.FieldByName(QStringLiteral("name"))->SetAsString(longName);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), longName);
    ds.Post();
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM people WHERE length(name) = 60")), 1);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), longName);
}

// After a post the dataset has to learn the key that the database chose, or later edits could not
// address the row. The five existing rows have keys 1 to 5, so the new one gets 6.
TEST_F(DBTest, InsertFindsTheNewRowByItsGeneratedKey)
{
    ds.Open();
    ds.SetRecNo(2);
    ds.Insert();
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    // A refused post must leave the dataset in insert mode with its buffer intact. The assignments
    // that follow would raise if the insert had been abandoned.
    EXPECT_THROW(ds.Post(), EDatabaseError); // name is required
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Dina"));
    ds.FieldByName(QStringLiteral("born"))->SetAsString(QStringLiteral("2000-02-29"));
    ds.Post();
    // The row stays where it was inserted (second), with the key the database made.
    EXPECT_EQ(ds.RecNo(), 2);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Dina");
    EXPECT_EQ(ds.FieldByName(QStringLiteral("id"))->AsInteger(), 6);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("born"))->AsString(), u"2000-02-29");
    EXPECT_EQ(ds.RecordCount(), 6);
    // Here the helper returns the id itself, not a count: the table's key for Dina must equal the
    // 6 that the cached row shows.
    EXPECT_EQ(count(QStringLiteral("SELECT id FROM people WHERE name = 'Dina'")), 6);
    // Refreshing reads the rows again, and the current record must still be Dina afterwards, even
    // though she was shown second while her key is the highest.
    ds.Refresh();
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Dina");
}

// Deleting makes the following row current, so Gleb takes Vera's place and the second Delete in
// this test acts on him. Because his row is already gone from the table by then, that call has to
// raise.
TEST_F(DBTest, DeleteRemovesTheRowByKey)
{
    ds.Open();
    ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("Vera")), 0);
    ds.Delete();
    EXPECT_EQ(ds.RecordCount(), 4);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"Gleb");
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM people WHERE name = 'Vera'")), 0);
    // A row deleted behind the cache's back is reported, not silently ignored.
    conn.Execute(QStringLiteral("DELETE FROM people WHERE name = 'Gleb'"));
    EXPECT_THROW(ds.Delete(), EDatabaseError);
}

// The table and column names hold a space, a semicolon and a double quote. One insert, one update
// and one delete run through the generated statements, so a name left unquoted in any of them
// would break the test.
TEST_F(DBTest, IdentifiersAreQuotedByTheDriver)
{
    conn.Execute(QStringLiteral("CREATE TABLE \"we\"\"ird; t\" (\"k ey\" INTEGER PRIMARY KEY, \"va\"\"l\" TEXT)"));
    TSqlDataSet t;
    t.SetConnection(&conn);
    // Names are given to the dataset in their plain form, with a single quote character. The
    // doubled quotes appear only in SQL text written by hand, as in the CREATE TABLE above.
    t.TableName = QStringLiteral("we\"ird; t");
    t.Open();
    t.Append();
    t.FieldByName(QStringLiteral("va\"l"))->SetAsString(QStringLiteral("one"));
    t.Post();
    EXPECT_EQ(t.FieldByName(QStringLiteral("k ey"))->AsInteger(), 1);
    t.Edit();
    t.FieldByName(QStringLiteral("va\"l"))->SetAsString(QStringLiteral("two"));
    t.Post();
    t.Delete();
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM \"we\"\"ird; t\"")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM people")), 5);
}

// A query whose result lacks the table's key gives no way to address a row, so CanModify is false
// and Edit raises. The test also checks that parameters exist as soon as SetSQL has parsed the
// text and that their names ignore case.
TEST_F(DBTest, QueriesWithoutKeyAreReadOnly)
{
    TSqlDataSet q;
    q.SetConnection(&conn);
    q.SetSQL(QStringLiteral("SELECT name, age FROM people WHERE age > :minAge ORDER BY age"));
    ASSERT_EQ(q.Params.Count(), 1);
    q.Params.ParamByName(QStringLiteral("MINAGE")).Value = 40;
    q.Open();
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_FALSE(q.CanModify());
    EXPECT_THROW(q.Edit(), EDatabaseError);
    // Parameter text is bound, never spliced.
    q.Close();
    // Pasted into the text this would read "age > 0 OR 1=1" and return all five people. Bound, it
    // is one text value; SQLite sorts numbers before text, so no age is greater and the result is
    // empty.
    q.Params.ParamByName(QStringLiteral("minAge")).Value = QStringLiteral("0 OR 1=1");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 0);
}

// A parameter without a value of its own is filled from the field of the same name in the master's
// current record. The value is taken at opening, so the test closes and opens pets after moving
// the master. Anna (1) owns the cat, boris (2) a dog and a fish.
TEST_F(DBTest, QueryParametersComeFromTheMasterRecord)
{
    conn.Execute(QStringLiteral("CREATE TABLE pets (pid INTEGER PRIMARY KEY, owner INTEGER, kind TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO pets (owner, kind) VALUES (1, 'cat'), (2, 'dog'), (2, 'fish')"));
    ds.Open();
    TDataSource src;
    src.SetDataSet(&ds);
    TSqlDataSet pets;
    pets.SetConnection(&conn);
    pets.SetSQL(QStringLiteral("SELECT kind FROM pets WHERE owner = :id ORDER BY kind"));
    pets.DataSource = &src;
    pets.Open();
    EXPECT_EQ(pets.RecordCount(), 1);
    ds.Next();
    pets.Close();
    pets.Open();
    EXPECT_EQ(pets.RecordCount(), 2);
    EXPECT_EQ(pets.FieldByName(QStringLiteral("kind"))->AsString(), u"dog");
}

// Each name found becomes a question mark and is listed in order without its colon, while the
// remaining text must stay unchanged. Colons inside quotes or comments are left alone, a doubled
// quote does not end a string, and a line comment ends at the newline. Neither "a::text" nor "a:b"
// starts a parameter.
TEST(SqlParams, PlaceholdersOutsideQuotesAndComments)
{
    struct Case {
        const char* sql;
        const char* text;
        const char* names;
    } cases[] = {
        {"select * from t where a = :a and b = :b_2", "select * from t where a = ? and b = ?", "a,b_2"},
        {"select ':x', \":y\" from t where c = :c", "select ':x', \":y\" from t where c = ?", "c"},
        {"select a::text from t -- :z\nwhere d=:d", "select a::text from t -- :z\nwhere d=?", "d"},
        {"select /* :q */ 1 where e=:e", "select /* :q */ 1 where e=?", "e"},
        {"select 'it''s :n' where x = :x", "select 'it''s :n' where x = ?", "x"},
        {"select a:b from t", "select a:b from t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        const TParsedSql p = ParseSqlParams(QString::fromUtf8(c.sql));
        EXPECT_EQ(p.Text, QString::fromUtf8(c.text));
        EXPECT_EQ(p.Names.join(u','), QString::fromUtf8(c.names));
    }
}

// Here the detail follows the master without being reopened: moving ds is enough to change which
// orders are visible. Person 1 has orders a and b, person 2 has c, and person 3 has none.
TEST_F(DBTest, MasterDetailFollowsTheMasterAndFillsNewRows)
{
    conn.Execute(QStringLiteral("CREATE TABLE orders (oid INTEGER PRIMARY KEY, person INTEGER, item TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO orders (person, item) VALUES (1, 'a'), (1, 'b'), (2, 'c')"));
    ds.Open();
    TDataSource src;
    src.SetDataSet(&ds);
    TSqlDataSet orders;
    orders.SetConnection(&conn);
    orders.TableName = QStringLiteral("orders");
    // The two lists are matched by position: the master's id selects the orders whose person
    // equals it.
    orders.MasterFields = QStringLiteral("id");
    orders.DetailFields = QStringLiteral("person");
    orders.SetMasterSource(&src);
    orders.Open();
    EXPECT_EQ(orders.RecordCount(), 2);
    ds.Next();
    EXPECT_EQ(orders.RecordCount(), 1);
    EXPECT_EQ(orders.FieldByName(QStringLiteral("item"))->AsString(), u"c");
    ds.Next();
    EXPECT_EQ(orders.RecordCount(), 0);
    orders.Append();
    // Append copied the linking value from the master's current row, Vera with id 3, without the
    // test setting it. Without that the posted order would fall outside the master's range and
    // vanish from view.
    EXPECT_EQ(orders.FieldByName(QStringLiteral("person"))->AsInteger(), 3);
    orders.FieldByName(QStringLiteral("item"))->SetAsString(QStringLiteral("d"));
    orders.Post();
    EXPECT_EQ(orders.RecordCount(), 1);
    // A master that refers back to its own detail is refused.
    TDataSource detailSrc;
    detailSrc.SetDataSet(&orders);
    EXPECT_THROW(ds.SetMasterSource(&detailSrc), EDatabaseError);
}

// First checks a field computed by a handler, then the notices a data link gets while the dataset
// moves, is edited, is muted and finally loses its source.
TEST_F(DBTest, CalculatedFieldsAndDataLinks)
{
    // Added before opening, while the table's own fields do not exist yet. Once open, the
    // calculated field still comes after the six table fields, hence index 6.
    TField* label = ds.AddField(QStringLiteral("label"), ftString, TFieldKind::fkCalculated, 60);
    ds.OnCalcFields = [&](TDataSet* d) {
        label->SetAsString(d->FieldByName(QStringLiteral("name"))->AsString() + u'/'
                           + d->FieldByName(QStringLiteral("city"))->AsString());
    };
    ds.Open();
    EXPECT_EQ(label->AsString(), u"Anna/Moscow");
    EXPECT_EQ(label->Index(), 6);

    // Counts the notices by kind, so the test can tell that an event arrived and also that it did
    // not arrive more often than expected.
    struct Link : TDataLink {
        int scrolled = 0, changed = 0, active = 0;
        void DataSetScrolled(int) override { ++scrolled; }
        void DataSetChanged() override { ++changed; }
        void ActiveChanged() override { ++active; }
    } link;
    // Allocated on the heap so that the test can destroy it while the link is still attached. It
    // is connected to the link before it has a dataset, and the link becomes active once the
    // dataset is set.
    auto* src = new TDataSource();
    link.SetDataSource(src);
    src->SetDataSet(&ds);
    EXPECT_TRUE(link.Active());
    ds.Next();
    EXPECT_EQ(link.scrolled, 1);
    ds.Edit();
    ds.FieldByName(QStringLiteral("city"))->SetAsString(QStringLiteral("Tver"));
    EXPECT_EQ(label->AsString(), u"boris/Tver"); // recalculated while editing
    ds.Post();
    EXPECT_GE(link.changed, 1);
    ds.DisableControls();
    // While controls are disabled the two moves must send nothing. Enabling them again sends
    // exactly one notice that covers whatever happened in between.
    const int before = link.changed;
    ds.First();
    ds.Last();
    EXPECT_EQ(link.changed, before);
    ds.EnableControls();
    EXPECT_EQ(link.changed, before + 1);
    delete src; // the link is told and forgets it
    EXPECT_EQ(link.DataSource(), nullptr);
}

// RecalculateFields computes lookup and calculated fields again from cached data. The test swaps
// the lookup dataset while browsing, editing, inserting and closed, and checks that field values
// follow while the record state and typed data stay.
TEST_F(DBTest, RecalculatedFieldsFollowANewLookupDatasetWithoutReadingTheRows)
{
    conn.Execute(QStringLiteral("CREATE TABLE old_towns (city TEXT, region TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO old_towns VALUES ('Moscow', 'Centre'), ('Kazan', 'Volga')"));
    conn.Execute(QStringLiteral("CREATE TABLE new_towns (city TEXT, region TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO new_towns VALUES ('Moscow', 'Capital')"));
    TSqlDataSet oldTowns, newTowns;
    // Both town datasets are set up the same way and opened here, since the lookup field reads
    // their rows. Moscow is in both with different regions; Kazan is only in the old one.
    for (auto [towns, table] : {std::pair{&oldTowns, "old_towns"}, std::pair{&newTowns, "new_towns"}}) {
        towns->SetConnection(&conn);
        towns->TableName = QString::fromLatin1(table);
        towns->Open();
    }
    // The city of a person (KeyFields) is searched in the city of the town dataset
    // (LookupKeyFields), and region of the row found becomes the value. For Anna, Moscow gives
    // "Centre".
    TField* region = ds.AddField(QStringLiteral("region"), ftString, TFieldKind::fkLookup, 20);
    region->LookupDataSet = &oldTowns;
    region->LookupKeyFields = QStringLiteral("city");
    region->LookupResultField = QStringLiteral("region");
    region->KeyFields = QStringLiteral("city");
    // A calculated field that reads the lookup value follows it.
    TField* label = ds.AddField(QStringLiteral("label"), ftString, TFieldKind::fkCalculated, 60);
    // The handler reads the lookup field, so lookups have to be computed before it runs. In the
    // opposite order the label would show the region from before the change.
    ds.OnCalcFields = [&](TDataSet* d) {
        label->SetAsString(d->FieldByName(QStringLiteral("name"))->AsString() + u'/' + region->AsString());
    };
    ds.Open();
    EXPECT_EQ(label->AsString(), u"Anna/Centre");
    struct Link : TDataLink {
        int changed = 0;
        void DataSetChanged() override { ++changed; }
    } link;
    TDataSource src;
    link.SetDataSource(&src);
    src.SetDataSet(&ds);

    // Renames everybody in the table without telling the dataset. If recalculating read rows
    // again, labels would start with "Changed"; the expected "Anna/Capital" proves that the cached
    // names were used.
    conn.Execute(QStringLiteral("UPDATE people SET name = 'Changed'"));
    ds.Next(); // boris of Kazan, edited
    ds.Edit();
    ds.FieldByName(QStringLiteral("age"))->SetAsInteger(46);
    region->LookupDataSet = &newTowns;
    // Recalculating must send exactly one changed notice, however many rows it covers. The edited
    // row is in Kazan, which the new dataset lacks, so its region becomes null and the label ends
    // after the slash.
    const int notices = link.changed;
    ds.RecalculateFields();
    EXPECT_EQ(link.changed, notices + 1);
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("age"))->AsInteger(), 46) << "the edit stays";
    EXPECT_TRUE(region->IsNull()) << "the edited record looks up the new dataset";
    EXPECT_EQ(label->AsString(), u"boris/");
    ds.Post();
    ds.First();
    EXPECT_EQ(label->AsString(), u"Anna/Capital") << "cached rows are computed again, not read again";

    ds.Insert();
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("Dina"));
    ds.FieldByName(QStringLiteral("city"))->SetAsString(QStringLiteral("Moscow"));
    // The same swap on a row that is not in the table yet: Dina's city is only in the insert
    // buffer, and switching back to the old towns must turn that into "Centre" without leaving
    // insert mode.
    region->LookupDataSet = &oldTowns;
    ds.RecalculateFields();
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    EXPECT_EQ(label->AsString(), u"Dina/Centre");
    ds.Cancel();

    // On a closed dataset there is nothing to compute, so the call must neither raise nor notify
    // the link.
    ds.Close();
    const int closedNotices = link.changed;
    EXPECT_NO_THROW(ds.RecalculateFields());
    EXPECT_EQ(link.changed, closedNotices);
    region->LookupDataSet = nullptr; // the lookup datasets go first
}

// A component that refers to another is told when that other one is destroyed, so it can drop its
// pointer. The first half shows a data source doing so when its dataset leaves the inner block,
// the second half shows the mechanism with a plain component.
TEST_F(DBTest, FreeNotificationClearsReferences)
{
    TDataSource src;
    {
        TSqlDataSet temp;
        src.SetDataSet(&temp);
    }
    EXPECT_EQ(src.DataSet(), nullptr);
    // Records which component was announced as removed. The test only compares the stored address;
    // the object behind it is gone by then and must not be used through it.
    struct Watcher : TComponent {
        TComponent* gone = nullptr;
        void Notification(TComponent* c, TOperation op) override
        {
            if (op == TOperation::opRemove)
                gone = c;
        }
    } watcher;
    auto* owner = new TComponent();
    auto* owned = new TComponent(owner);
    // The watcher registers with the owned component, not with the owner. Deleting the owner
    // destroys the owned one in turn, and the notice has to arrive on that indirect way too.
    watcher.FreeNotification(owned);
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner; // frees what it owns
    EXPECT_EQ(watcher.gone, owned);
}

// The same connection object fails three times for different reasons and then opens. This shows
// that a failed Open leaves it closed and reusable, with nothing left over from the attempt.
TEST(SqlConnection, UnknownDriverAndBadFileRaise)
{
    TSqlConnection c;
    c.DriverName = QStringLiteral("QNOSUCH");
    EXPECT_THROW(c.Open(), EDatabaseError);
    EXPECT_FALSE(c.Connected());
    c.DriverName = QStringLiteral("QSQLITE");
    c.DatabaseName = QStringLiteral("/nonexistent-dir/x/y.db");
    EXPECT_THROW(c.Open(), EDatabaseError);
    c.DatabaseName = QStringLiteral(":memory:");
    c.LoginPrompt = true;
    // Returning false from the login handler refuses the login, which makes Open raise although
    // the database itself would open. The handler stays set afterwards; it is turning LoginPrompt
    // off that lets the last Open succeed.
    c.OnLogin = [](TSqlConnection*, QString&, QString&) { return false; };
    EXPECT_THROW(c.Open(), EDatabaseError);
    c.LoginPrompt = false;
    c.Open();
    EXPECT_TRUE(c.Connected());
}

// Display rows are what a grid paints. They count from 0, while RecNo counts from 1, so the
// current record 3 is display row 2. Reading one must not move the cursor or fire scroll events,
// and while inserting the new record counts as a row too.
TEST_F(DBTest, DisplayRowsReadWithoutMovingAndShowTheInsertedRow)
{
    ds.Open();
    ds.SetRecNo(3);
    int scrolls = 0;
    ds.AfterScroll = [&](TDataSet*) { ++scrolls; };
    TField* name = ds.FieldByName(QStringLiteral("name"));
    {
        // For the life of this object the fields read the given row; its destructor puts them back
        // on the current record. The surrounding block sets the moment when that happens, so the
        // next check sees Vera again.
        TDataSet::TReadRowScope row(ds, 0);
        ASSERT_TRUE(row.Valid());
        EXPECT_EQ(name->AsString(), u"Anna");
    }
    EXPECT_EQ(name->AsString(), u"Vera");
    EXPECT_EQ(scrolls, 0);
    // Five rows have display indexes 0 to 4. An index outside that range gives a scope that is not
    // valid instead of raising.
    EXPECT_FALSE(TDataSet::TReadRowScope(ds, 5).Valid());
    EXPECT_FALSE(TDataSet::TReadRowScope(ds, -1).Valid());

    // The row being edited reads its edit buffer; others their stored values.
    ds.Edit();
    name->SetAsString(QStringLiteral("Vera K"));
    {
        TDataSet::TReadRowScope row(ds, 2);
        EXPECT_EQ(name->AsString(), u"Vera K");
    }
    ds.Cancel();

    // An inserted row takes the cursor's place; rows after it shift down by one.
    ds.Insert();
    name->SetAsString(QStringLiteral("Zoya"));
    EXPECT_EQ(ds.DisplayRowCount(), 6);
    EXPECT_EQ(ds.ActiveDisplayRow(), 2);
    struct Case {
        int row;
        const char* name;
    };
    // With Zoya at row 2, the rows before her keep their index and the later ones move by one:
    // Vera from 2 to 3, Anton from 4 to 5.
    for (const Case& c : {Case{1, "boris"}, Case{2, "Zoya"}, Case{3, "Vera"}, Case{5, "Anton"}}) {
        TDataSet::TReadRowScope row(ds, c.row);
        EXPECT_EQ(name->AsString(), QString::fromLatin1(c.name)) << c.row;
    }
    // Going to another row posts the new one first and lands on the row that was asked for.
    ASSERT_TRUE(ds.GotoDisplayRow(5));
    // Row 5 was Anton while the insert was pending. Since the posted row stays in its place, the
    // index still means Anton afterwards, and six rows make index 6 the first one out of range.
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(name->AsString(), u"Anton");
    EXPECT_EQ(ds.DisplayRowCount(), 6);
    EXPECT_FALSE(ds.GotoDisplayRow(6));
    ds.Close();
    EXPECT_EQ(ds.DisplayRowCount(), 0);
    EXPECT_EQ(ds.ActiveDisplayRow(), -1);
}

// A table of more rows than one reading hands over: rows come as they are needed, and what
// needs them all (counting, the last row, searching, filtering, posting) still sees them all.
class LazyRowsTest : public ::testing::Test {
protected:
    // Large enough that opening leaves rows unread. The tests check this through RowsPending
    // before relying on it, so a much larger reading portion would call for more rows here.
    static constexpr int kRows = 2000;
    void SetUp() override
    {
        conn.DatabaseName = QStringLiteral(":memory:");
        conn.Open();
        conn.Execute(QStringLiteral("CREATE TABLE many (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER)"));
        // Generates ids 1 to kRows inside the database. Every value follows from the id: row 1700
        // has the name "n1700" and group 0, and each group holds kRows / 10 = 200 rows. A test can
        // thus tell from any field whether it is on the right row.
        conn.Execute(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?) "
                                    "INSERT INTO many (id, name, grp) SELECT i, 'n' || i, i % 10 FROM s"),
                     {kRows});
        ds.SetConnection(&conn);
        // The result contains the key column id, which the editing tests need, because a query
        // without its key opens read-only. The ordering makes row number and id the same until
        // something is inserted or deleted.
        ds.SetSQL(QStringLiteral("SELECT id, name, grp FROM many ORDER BY id"));
    }
    int id() const { return ds.FieldByName(QStringLiteral("id"))->AsInteger(); }
    int count(const QString& sql)
    {
        QSqlQuery q(conn.Database());
        q.exec(sql);
        q.next();
        return q.value(0).toInt();
    }

    TSqlConnection conn;
    TSqlDataSet ds;
};

// Goes through the ways of reaching a row that may not have been read yet. Closing and opening
// again between the parts matters: it brings back the partly read state, so each part has to fetch
// the rest by itself.
TEST_F(LazyRowsTest, NavigationAndSearchingReadRowsAsNeeded)
{
    ds.Open();
    EXPECT_TRUE(ds.RowsPending());
    EXPECT_LT(ds.DisplayRowCount(), kRows / 2);
    const TDataSet::TBookmark first = ds.GetBookmark();

    // Moving past the rows read so far reads on; nothing is skipped or read twice.
    EXPECT_EQ(ds.MoveBy(700), 700);
    EXPECT_EQ(id(), 701);
    EXPECT_EQ(ds.RecNo(), 701);
    ds.SetRecNo(1200);
    EXPECT_EQ(id(), 1200);
    EXPECT_EQ(ds.Lookup(QStringLiteral("id"), {1500}, QStringLiteral("name")).toString(), u"n1500");
    ASSERT_TRUE(ds.Locate(QStringLiteral("name"), TVariant(QStringLiteral("n1700")), 0));
    EXPECT_EQ(id(), 1700);
    // Only after reading everything can the search know that id 2001 does not exist, so no rows
    // are pending afterwards. The cursor stays on 1700, where the successful Locate put it.
    EXPECT_FALSE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(kRows + 1)), 0));
    EXPECT_FALSE(ds.RowsPending());
    EXPECT_EQ(id(), 1700);
    // Taken from the first rows, the bookmark must still lead to them after the remaining rows
    // have been added to the cache.
    ds.GotoBookmark(first);
    EXPECT_EQ(id(), 1);

    ds.Close();
    ds.Open();
    EXPECT_EQ(ds.RecordCount(), kRows);
    ds.Close();
    ds.Open();
    ds.Last();
    EXPECT_EQ(id(), kRows);
    EXPECT_TRUE(ds.Eof());
    ds.Close();
    ds.Open();
    // The variable sum counts the steps at which the id equals the step number. Both totals reach
    // kRows only if no row was skipped, repeated or delivered out of order where one portion ends
    // and the next begins.
    int walked = 0, sum = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        ++walked;
        sum += id() == walked ? 1 : 0;
    }
    EXPECT_EQ(walked, kRows);
    EXPECT_EQ(sum, kRows);

    // At most MaxRecords rows, however they are read.
    ds.Close();
    ds.MaxRecords = 300;
    ds.Open();
    EXPECT_EQ(ds.RecordCount(), 300);
}

// A filter or a master link may match none of the rows read at opening. The dataset then has to
// read on until it finds a visible row, instead of reporting that it is empty.
TEST_F(LazyRowsTest, FiltersAndMasterRangesLookBeyondTheRowsRead)
{
    ds.SetFilter(QStringLiteral("grp = 3"));
    ds.SetFiltered(true);
    ds.Open();
    EXPECT_EQ(id(), 3);
    // Counting needs all rows: of the 2000, those ending in 3 make 200, the first being 3 and the
    // last 1993.
    EXPECT_EQ(ds.RecordCount(), kRows / 10);
    ds.Last();
    EXPECT_EQ(id(), 1993);
    ds.SetFiltered(false);
    ds.Close();

    // A filter matching only rows far down still finds them.
    ds.SetFilter(QStringLiteral("id > 1990"));
    ds.SetFiltered(true);
    ds.Open();
    EXPECT_FALSE(ds.IsEmpty());
    EXPECT_EQ(id(), 1991);
    ds.Close();
    ds.SetFiltered(false);

    TSqlDataSet master;
    master.SetConnection(&conn);
    // The first master row points near the end of the table and the second near its beginning, so
    // the detail has to look both beyond the rows read at opening and back among the earlier ones.
    master.SetSQL(QStringLiteral("SELECT 1995 AS id UNION ALL SELECT 12"));
    master.Open();
    TDataSource source;
    source.SetDataSet(&master);
    ds.SetMasterSource(&source);
    // DetailFields is left unset here, and the master's id is matched with the detail's own id, as
    // the single expected row shows.
    ds.MasterFields = QStringLiteral("id");
    ds.Open();
    EXPECT_EQ(ds.RecordCount(), 1);
    EXPECT_EQ(id(), 1995);
    master.Next();
    EXPECT_EQ(id(), 12);
    // The source and the master are local and are destroyed before the fixture's dataset, so the
    // link is cut while both still exist.
    ds.SetMasterSource(nullptr);
}

// Posting while rows are still unread must not lose the unread ones or bring in a second copy of
// the posted one. The final counts depend on the steps in order: 2000 rows, one appended, one
// inserted, one deleted, which leaves 2001.
TEST_F(LazyRowsTest, EditsWhileRowsRemainAreNeitherLostNorDoubled)
{
    ds.Open();
    ASSERT_TRUE(ds.RowsPending());
    ds.SetRecNo(10);
    ds.Edit();
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("ten"));
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), kRows);
    EXPECT_EQ(id(), 10);

    ds.Close();
    ds.Open();
    ds.Append();
    ds.FieldByName(QStringLiteral("id"))->SetAsInteger(kRows + 1);
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("new"));
    ds.Post();
    EXPECT_EQ(ds.RecordCount(), kRows + 1);
    // Inserted near the top while the rest is unread: the new row is not read a second time.
    ds.Close();
    ds.Open();
    ds.Insert();
    // The new id is the highest, so the query's order puts this row last, among those not read
    // yet, while the cache shows it at the top. Reading on must recognise it; that is what the
    // count of copies checks.
    ds.FieldByName(QStringLiteral("id"))->SetAsInteger(kRows + 2);
    ds.Post();
    int copies = 0;
    for (ds.First(); !ds.Eof(); ds.Next())
        copies += id() == kRows + 2 ? 1 : 0;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(ds.RecordCount(), kRows + 2);

    // Refreshing reads the rows again as far as they were read and keeps the current row.
    ds.Close();
    ds.Open();
    ds.SetRecNo(400);
    // At least 400 rows have been read at this point. The refresh may read more than that but not
    // fewer, and it must not read the whole table, so rows are still pending afterwards.
    const int had = ds.DisplayRowCount();
    ds.Refresh();
    EXPECT_EQ(id(), 400);
    EXPECT_GE(ds.DisplayRowCount(), had);
    EXPECT_TRUE(ds.RowsPending());

    // Cached deletes of a partly read dataset reach the table once applied.
    ds.CachedUpdates = true;
    // With cached updates on, the delete is only noted in the dataset. The table still holds row
    // 400 until ApplyUpdates sends the statement, which the two counts around that call show.
    ds.Delete();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM many WHERE id = 400")), 1);
    ds.ApplyUpdates();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM many WHERE id = 400")), 0);
    EXPECT_EQ(ds.RecordCount(), kRows + 1);
}

// Rows of a table without a key carry the row identity past their fields, chunk after chunk:
// an edit of a row read late reaches that row alone, and the copies read again stay apart.
TEST_F(LazyRowsTest, RowsWithoutAKeyReadLateAreEditedByTheirIdentity)
{
    // CREATE TABLE AS copies the data but no primary key, so rows can be told apart only by the
    // identity SQLite itself gives them.
    conn.Execute(QStringLiteral("CREATE TABLE loose AS SELECT id, name, grp FROM many"));
    // Clears the query set by the fixture, so that the dataset reads the table named on the next
    // line.
    ds.SetSQL(QString());
    ds.TableName = QStringLiteral("loose");
    ds.Open();
    ASSERT_TRUE(ds.RowsPending());
    ASSERT_TRUE(ds.CanModify());
    // The row identity travels with the rows but must not appear as a field, so only the three
    // declared columns are counted.
    EXPECT_EQ(ds.FieldCount(), 3);
    ds.SetRecNo(1500);
    ASSERT_EQ(id(), 1500);
    ds.Edit();
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("late"));
    ds.Post();
    // The first count shows that the edit reached the row with id 1500, the second that it reached
    // no other.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM loose WHERE name = 'late' AND id = 1500")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM loose WHERE name = 'late'")), 1);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"late");
    ds.Last();
    ds.Delete();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM loose")), kRows - 1);
    EXPECT_EQ(ds.RecordCount(), kRows - 1);
    ASSERT_TRUE(ds.Locate(QStringLiteral("id"), TVariant(int32_t(1500)), 0));
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"late");
}

} // namespace

// SQLite's rows are read straight from its statement; each value must come as the driver's own
// query gives it (storage class, bytes), and numbers read as floats where they lie.
TEST(SqlDataSet, SqliteValuesReadAsTheDriverGivesThem)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    // A column without a declared type has no affinity, so SQLite stores each value in the class
    // it was written with. That puts integers, a real, texts, blobs and a null into one column.
    conn.Execute(QStringLiteral("CREATE TABLE mixed (v)"));
    conn.Execute(QStringLiteral("INSERT INTO mixed (v) VALUES (1099511627776), (0.1), (-7), ('Ёж'), (''), "
                                "(x'610062'), (x''), (NULL), ('2.5')"));
    struct Case {
        const char* what;
        bool floatThrows;
        double asFloat;
    };
    // These entries must stay in the order of the inserted values, since the loop pairs them by
    // position. Reading as a float works for numbers, for text that is a number and for null,
    // which gives 0; other text and blobs raise. The first integer is 2 to the power of 40, beyond
    // 32 bits.
    const Case cases[] = {
        {"large integer", false, 1099511627776.0},
        {"real", false, 0.1},
        {"negative integer", false, -7},
        {"text", true, 0},
        {"empty text", true, 0},
        {"blob with a zero byte", true, 0},
        {"empty blob", true, 0},
        {"null", false, 0},
        {"number as text", false, 2.5},
    };
    // A plain driver query over the same rows serves as the reference. It advances in step with
    // the dataset, so both must use the same ordering.
    QSqlQuery driver(conn.Database());
    ASSERT_TRUE(driver.exec(QStringLiteral("SELECT v FROM mixed ORDER BY rowid")));
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.SetSQL(QStringLiteral("SELECT v FROM mixed ORDER BY rowid"));
    ds.Open();
    TField* v = ds.FieldByName(QStringLiteral("v"));
    ds.First();
    for (const Case& c : cases) {
        ASSERT_FALSE(ds.Eof()) << c.what;
        ASSERT_TRUE(driver.next()) << c.what;
        const QVariant want = driver.value(0);
        const QVariant got = v->Value();
        EXPECT_EQ(got.isNull(), want.isNull()) << c.what;
        // For null only the null state is compared; for the rest both the type and the value must
        // agree, which keeps an empty text apart from an empty blob.
        if (!want.isNull()) {
            EXPECT_EQ(got.typeId(), want.typeId()) << c.what;
            EXPECT_EQ(got, want) << c.what;
        }
        if (c.floatThrows)
            EXPECT_THROW(v->AsFloat(), EDatabaseError) << c.what;
        else
            EXPECT_EQ(v->AsFloat(), c.asFloat) << c.what;
        ds.Next();
    }
    EXPECT_TRUE(ds.Eof());
}

// An exact decimal keeps its value as its text in one form whatever it came as, and refuses a
// value with more digits than it holds (before or after the point) instead of rounding it.
TEST(ExactDecimal, ValuesBecomeTheirExactTextOrAreRefused)
{
    // The field belongs to no dataset, because Convert needs only the field's own settings.
    // Precision counts all digits and Size those after the point, so 30 and 10 leave 20 digits
    // before the point.
    TField n(nullptr, QStringLiteral("n"), ftFMTBcd);
    n.Precision = 30;
    n.Size = 10;
    struct Case {
        QVariant value;
        const char* exact; // null: refused
    };
    // Signs, blanks, needless zeros and exponents disappear: "12345E-10" becomes 0.0000012345,
    // which uses just the ten places allowed. The integer -9007199254740993 does not fit a double
    // exactly, so it must not pass through one. Trailing zeros do not count as digits, but a
    // significant eleventh place is refused.
    const Case cases[] = {
        {QStringLiteral("12345678901234567890.0123456789"), "12345678901234567890.0123456789"},
        {QStringLiteral(" -0012345678901234567890.01234567890000 "), "-12345678901234567890.0123456789"},
        {QStringLiteral("+.5"), "0.5"},
        {QStringLiteral("5."), "5"},
        {QStringLiteral("-0.000"), "0"},
        {QStringLiteral("1.5e3"), "1500"},
        {QStringLiteral("12345E-10"), "0.0000012345"},
        {QByteArray("98765432109876543210.5"), "98765432109876543210.5"},
        {QVariant(qint64(-9007199254740993)), "-9007199254740993"},
        {QVariant(0.1), "0.1"},
        {QVariant(1e19), "10000000000000000000"},
        // More digits than the field holds: 21 before the point, 11 after it.
        {QStringLiteral("123456789012345678901"), nullptr},
        {QStringLiteral("1.01234567891"), nullptr},
        {QVariant(1e-11), nullptr},
        // No numbers.
        {QStringLiteral("12,5"), nullptr},
        {QStringLiteral("1e"), nullptr},
        {QStringLiteral("1e+-5"), nullptr},
        {QStringLiteral("1e999999"), nullptr},
        {QStringLiteral("."), nullptr},
        // PostgreSQL's numbers that are none, in its spelling; Precision does not apply.
        {QStringLiteral("nan"), "NaN"},
        {QStringLiteral(" INFINITY "), "Infinity"},
        {QStringLiteral("-infinity"), "-Infinity"},
        {QStringLiteral("+-Infinity"), nullptr},
        {QVariant(std::numeric_limits<double>::infinity()), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        if (!c.exact) {
            EXPECT_THROW(n.Convert(c.value), EDatabaseError);
            continue;
        }
        const QVariant v = n.Convert(c.value);
        // The result is text whatever type came in, since a double would lose digits beyond its
        // precision.
        EXPECT_EQ(v.typeId(), QMetaType::QString);
        EXPECT_EQ(v.toString(), QString::fromLatin1(c.exact));
    }
    // The refusal says what does not fit where.
    try {
        // The value has 21 digits before the point. The message must quote it, name the field and
        // give both limits: 20 (Precision less Size) before the point and 10 after.
        n.Convert(QStringLiteral("123456789012345678901"));
        ADD_FAILURE() << "not refused";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), u"'123456789012345678901' не помещается в поле 'n': цифр до запятой не более 20, "
                               u"после запятой не более 10");
    }
    // Without digits of its own a decimal takes any number of them.
    const TField any(nullptr, QStringLiteral("any"), ftFMTBcd);
    EXPECT_EQ(any.Convert(QStringLiteral("123456789012345678901.01234567891")).toString(),
              u"123456789012345678901.01234567891");
}

// A decimal column of more digits than a double holds is an exact decimal on SQLite: a value
// that a double cannot carry goes in as its text's bytes, which SQLite keeps; the others go as
// before and read as themselves.
TEST(ExactDecimal, SqliteNumericColumnsKeepEveryDigit)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    // Declared digits decide the field type. With 30 and 18 digits n and m become exact decimals,
    // while small with 10 digits stays a float. DECIMAL(18) names no places after the point, so
    // Size is 0.
    conn.Execute(QStringLiteral("CREATE TABLE d (id INTEGER PRIMARY KEY, n NUMERIC(30,10), m DECIMAL(18), "
                                "small NUMERIC(10,2))"));
    conn.Execute(QStringLiteral("INSERT INTO d (id, small) VALUES (1, 12.5)"));
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.TableName = QStringLiteral("d");
    // Fields made before opening stay across reopenings.
    ds.CreateFields();
    ds.Open();
    // These pointers are used across the Close and Open in the loop, which works only because the
    // fields were created before opening.
    TField* n = ds.FieldByName(QStringLiteral("n"));
    TField* m = ds.FieldByName(QStringLiteral("m"));
    EXPECT_EQ(n->DataType(), ftFMTBcd);
    EXPECT_EQ(n->Precision, 30);
    EXPECT_EQ(n->Size, 10);
    EXPECT_EQ(m->DataType(), ftFMTBcd);
    EXPECT_EQ(m->Precision, 18);
    EXPECT_EQ(m->Size, 0);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("small"))->DataType(), ftFloat);
    struct Case {
        const char* typed;
        const char* type; // what SQLite keeps
    };
    // Only the first value has more digits than a double can give back, so it is stored as a blob;
    // SQLite's numeric affinity would turn numeric text into a REAL but leaves blobs alone. The
    // 15- and 16-digit values survive as REAL, and so does 10 to the power of 19, which is too
    // large for a 64-bit integer.
    for (const Case& c :
         {Case{"12345678901234567890.0123456789", "blob"}, Case{"-0.5", "real"}, Case{"1234567890.12345", "real"},
          Case{"1234567890.123456", "real"}, Case{"10000000000000000000", "real"}}) {
        SCOPED_TRACE(c.typed);
        ds.Edit();
        n->SetAsString(QString::fromLatin1(c.typed));
        // Eighteen nines are beyond what a double holds exactly but fit a 64-bit integer, so
        // SQLite keeps them as an integer and no digit is lost.
        m->SetAsString(QStringLiteral("999999999999999999"));
        ds.Post();
        EXPECT_EQ(n->AsString(), QString::fromLatin1(c.typed));
        QSqlQuery q(conn.Database());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT typeof(n), typeof(m) FROM d")) && q.next());
        EXPECT_EQ(q.value(0).toString(), QString::fromLatin1(c.type));
        EXPECT_EQ(q.value(1).toString(), u"integer");
        // The check before this reads the cached record. Reopening makes the dataset read the
        // stored value, so the same text must also come back from the REAL or the blob.
        ds.Close();
        ds.Open();
        EXPECT_EQ(n->AsString(), QString::fromLatin1(c.typed));
        EXPECT_EQ(m->AsString(), u"999999999999999999");
        EXPECT_EQ(m->AsLargeInt(), 999999999999999999);
        EXPECT_EQ(n->AsFloat(), *ParseNumberText(QString::fromLatin1(c.typed)));
    }
    EXPECT_EQ(ds.FieldByName(QStringLiteral("small"))->AsFloat(), 12.5);
}

// A filter compares exact decimals by the numbers they stand for, with every digit: two of them
// (not as texts, where "9" would follow "10"), and one with a number written in the filter.
TEST(ExactDecimal, FiltersCompareByTheNumber)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    conn.Execute(QStringLiteral("CREATE TABLE d (id INTEGER PRIMARY KEY, n NUMERIC(30,10), m NUMERIC(30,10))"));
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.TableName = QStringLiteral("d");
    ds.Open();
    // The pairs are chosen so that a shortcut would fail. As text "9" follows "10", and as doubles
    // the two values in the second row are equal, since they differ by only 0.25. The rows get ids
    // 1 to 5 in this order.
    const char* rows[][2] = {{"9", "10"},
                             {"12345678901234567890.5", "12345678901234567890.25"},
                             {"-10", "-7"},
                             {"-0.5", "-0.25"},
                             {"100", "100"}};
    for (const auto& [n, m] : rows) {
        ds.Append();
        ds.FieldByName(QStringLiteral("n"))->SetAsString(QString::fromLatin1(n));
        ds.FieldByName(QStringLiteral("m"))->SetAsString(QString::fromLatin1(m));
        ds.Post();
    }
    // Lists the ids of the rows the filter leaves visible. It moves the cursor, which does not
    // matter here because each case walks from the start.
    const auto ids = [&] {
        QStringList out;
        for (ds.First(); !ds.Eof(); ds.Next())
            out << ds.FieldByName(QStringLiteral("id"))->AsString();
        return out.join(u',');
    };
    // Literals in the filter keep their digits too: 890.4 at the end lies between the .25 and .5
    // of row 2. Spelling does not matter, so .50 equals .5, 100.0 equals 100, and the quoted '9'
    // is compared as a number.
    struct Case {
        const char* filter;
        const char* ids;
    } cases[] = {
        {"n < m", "1,3,4"},
        {"n > m", "2"},
        {"n = m", "5"},
        {"n >= 12345678901234567890.4", "2"},
        {"n = 12345678901234567890.5", "2"},
        {"n = 12345678901234567890.50", "2"},
        {"m < 12345678901234567890.3 and m > 1e19", "2"},
        {"n < -0.4", "3,4"},
        {"n in (9, 100.0)", "1,5"},
        {"n = '9'", "1"},
        {"m > 9", "1,2,5"},
    };
    // Switched on once for the whole loop, so each SetFilter selects rows at once.
    ds.SetFiltered(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        ds.SetFilter(QString::fromLatin1(c.filter));
        EXPECT_EQ(ids(), QString::fromLatin1(c.ids));
    }
}

// A decimal key SQLite keeps as a REAL (written before, or by others) or as bytes finds its row:
// an edit of each posts instead of saying another changed it.
TEST(ExactDecimal, SqliteDecimalKeysFindTheirRows)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    conn.Execute(QStringLiteral("CREATE TABLE d (k NUMERIC(30,10) PRIMARY KEY, v INTEGER)"));
    // Two keys are stored as REAL with 16 digits and one as the bytes of its text. An UPDATE must
    // send the key in a form that equals the stored one, otherwise it would match no row and the
    // post would fail.
    conn.Execute(QStringLiteral("INSERT INTO d VALUES (0.1234567890123456, 1), (-0.2468013579246801, 2), "
                                "(CAST('12345678901234567890.0123456789' AS BLOB), 3)"));
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    ds.TableName = QStringLiteral("d");
    ds.Open();
    ds.First();
    for (const char* key : {"0.1234567890123456", "-0.2468013579246801", "12345678901234567890.0123456789"}) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(ds.Eof());
        EXPECT_EQ(ds.FieldByName(QStringLiteral("k"))->AsString(), QLatin1String(key));
        ds.Edit();
        // Changes only the value column, so what the post tests is whether the WHERE part finds
        // the row by its key.
        ds.FieldByName(QStringLiteral("v"))->SetAsInteger(ds.FieldByName(QStringLiteral("v"))->AsInteger() + 10);
        EXPECT_NO_THROW(ds.Post());
        // A failed post leaves the dataset editing. Cancelling lets the loop go on and test the
        // remaining keys instead of stopping at the first one.
        if (ds.State() != TDataSetState::dsBrowse)
            ds.Cancel();
        ds.Next();
    }
    QSqlQuery q(conn.Database());
    // The values 1, 2 and 3 each grew by 10, which makes 36. In SQLite a comparison gives 1 or 0,
    // so the second sum counts the REAL keys; it must still be 2, meaning that the posts did not
    // change how the keys are stored.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT SUM(v), SUM(typeof(k) = 'real') FROM d")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 36);
    EXPECT_EQ(q.value(1).toInt(), 2);
}
