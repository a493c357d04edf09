// The chained selectors over a document with an SQLite database: what each lists, how a
// selection passes down the chain, remembered selections that vanish, and field filtering.
#include "DB.h"
#include "DbSelects.h"
#include "DialogTesting.h"

using namespace dialogtesting;

namespace {

// Collects the entries in display order, so comparing the result checks the sequence as well as
// the contents.
QStringList texts(const QComboBox& c)
{
    QStringList t;
    for (int i = 0; i < c.count(); ++i)
        t << c.itemText(i);
    return t;
}

// Links four selectors into a chain: interfaces, databases, datasets, fields. Each is told only
// about the next one, so a choice at the top reaches the fields by passing through every link.
class SelectorsTest : public DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        interfaces.SetDatabaseSelector(&databases);
        databases.SetDatasetSelector(&datasets);
        datasets.SetDataFieldSelector(&fields);
    }
    TInterfaceSelector interfaces;
    TDatabaseSelector databases;
    TDataSetSelector datasets;
    TDataFieldSelector fields;
};

TEST_F(SelectorsTest, SelectionPassesDownTheChain)
{
    interfaces.SetCurrentInterface(&doc);
    interfaces.SetInterfaceList(&list);
    EXPECT_EQ(texts(interfaces), (QStringList{QStringLiteral("Main (текущий интерфейс)"), QStringLiteral("Other")}));
    interfaces.SelectByID(doc.Id);
    EXPECT_EQ(interfaces.GetSelected(), &doc);
    EXPECT_EQ(interfaces.GetSelectedID(), doc.Id);
    // The database selector was never given a source directly; it received the document from the
    // selection above it.
    EXPECT_EQ(databases.SourceInterface(), &doc);
    databases.SetCurrentDatabase(db);
    EXPECT_EQ(texts(databases), QStringList{db->Name() + SCurrentDatabaseSuffix});
    databases.SelectObject(db);
    EXPECT_EQ(databases.GetSelectedID(), db->Id);
    // Choosing the database filled this list. Choosing "people" below fills the field list in the
    // same way.
    EXPECT_EQ(texts(datasets), (QStringList{QStringLiteral("people"), QStringLiteral("towns")}));
    datasets.SelectByID(people->ID);
    EXPECT_EQ(datasets.GetSelected(), people);
    // The blob column is not offered; each name carries its type code.
    ASSERT_EQ(texts(fields), (QStringList{QStringLiteral("id"), QStringLiteral("name"), QStringLiteral("age")}));
    EXPECT_EQ(fields.itemData(1).toInt(), int(ftString));
    // A user's change of the interface empties the rest of the chain.
    interfaces.setCurrentIndex(1);
    // Entry 1 is "Other", for which no database is listed. The empty selection then travels on,
    // leaving the datasets without a source and the fields without entries.
    EXPECT_EQ(databases.SourceInterface(), &other);
    EXPECT_EQ(databases.count(), 0);
    EXPECT_EQ(datasets.SourceDatabase(), nullptr);
    EXPECT_EQ(fields.count(), 0);
    EXPECT_TRUE(interfaces.GetSelectedID() == other.Id);
}

TEST_F(SelectorsTest, AVanishedSelectionFallsBackToTheNoneEntryOrNothing)
{
    TLinkedDatabase* second = testengine::DbClass().Create(&doc);
    // Runs once with a none entry and once without. With it, a lost selection lands on index 0;
    // without it there is nothing to land on and the index is -1. In both cases the selected
    // object is null and the ID is 0.
    for (const QString& none : {QStringLiteral("(Не задан)"), QString()}) {
        datasets.SetNoneText(none);
        datasets.SetSourceDatabase(db);
        datasets.SelectByID(towns->ID);
        ASSERT_EQ(datasets.GetSelected(), towns);
        datasets.SetSourceDatabase(second); // no dataset there
        EXPECT_EQ(datasets.GetSelected(), nullptr);
        EXPECT_EQ(datasets.GetSelectedID(), 0);
        EXPECT_EQ(datasets.currentIndex(), none.isEmpty() ? -1 : 0);
        EXPECT_EQ(fields.count(), 0);
        // Drops the second database so that the next pass changes the none text with no source
        // attached.
        datasets.SetSourceDatabase(nullptr);
    }
    // An id that matches nothing: the none entry.
    datasets.SetNoneText(QStringLiteral("(Не задан)"));
    datasets.SetSourceDatabase(db);
    datasets.SelectByID(12345);
    EXPECT_EQ(datasets.currentText(), u"(Не задан)");
}

TEST_F(SelectorsTest, FieldSelectorKeepsTypedTextWhenTheDatasetCannotOpen)
{
    // The table name must be broken before the dataset is handed to the selector, since that is
    // when the fields are read and the opening fails.
    towns->TableName = QStringLiteral("no_such_table");
    // Set before the dataset, so the check below proves that a failed fill does not wipe the text.
    fields.SetFieldName(QStringLiteral("typed"));
    fields.SetSourceDataset(towns);
    EXPECT_EQ(fields.count(), 0);
    EXPECT_EQ(fields.GetFieldName(), u"typed");
}

TEST_F(SelectorsTest, FilterEventDecidesWhichFieldsAreListed)
{
    struct Case {
        std::function<bool(TField*)> accept;
        QStringList expected;
    };
    const Case cases[] = {
        {[](TField*) { return false; }, {}},
        {[](TField* f) { return f->DataType() == ftString; }, {QStringLiteral("name")}},
    };
    for (const Case& c : cases) {
        // The flag arrives as true and the handler overwrites it with its verdict. In the second
        // case "id" and "age" are turned down for not being strings, which leaves only "name".
        fields.OnFieldFilterEvent = [&c](QObject*, TField* f, bool& accept) {
            EXPECT_TRUE(accept);
            accept = c.accept(f);
        };
        // On the second pass the source is already "people". Clearing it first makes the next call
        // a real change, so the list is built again with the new handler.
        fields.SetSourceDataset(nullptr);
        fields.SetSourceDataset(people);
        EXPECT_EQ(texts(fields), c.expected);
    }
}

} // namespace
