// The connection tests of databases and datasets, and loading query files into a database.
#include "DB.h"
#include "Dialogs.h"
#include "DialogTesting.h"

#include <QFile>

using namespace dialogtesting;

namespace {

using LinkedDbGuiTest = DatabaseFixture;

TEST_F(LinkedDbGuiTest, TestsSayWhetherTheConnectionWorks)
{
    TMessageBoxScript boxes;
    db->Test();
    people->Test();
    EXPECT_EQ(boxes.Texts(), (QStringList{QStringLiteral("Подключение успешно выполнено"),
                                          QStringLiteral("Подключение успешно выполнено")}));
    // A test gives back what it opened: no count stays on the connection and no instance on the
    // table.
    EXPECT_EQ(db->OpenCount, 0);
    EXPECT_EQ(people->GetInstanceCount(), 0);
    // Empties the list so that the count below covers only the two failing tests.
    boxes.Clear();
    // Here the connection works and only the table is missing; the database's own path is spoiled
    // afterwards, so the two errors have different causes.
    towns->TableName = QStringLiteral("no_such_table");
    towns->Test();
    db->Sql()->DatabaseName = dir.file(QStringLiteral("missing/dir/x.db"));
    db->Test();
    ASSERT_EQ(boxes.Calls().size(), 2u);
    for (const TMessageBoxRequest& r : boxes.Calls())
        EXPECT_EQ(r.Type, mtError);
    EXPECT_EQ(boxes.Calls()[1].Text, db->GetStatusText());
}

TEST_F(LinkedDbGuiTest, AddQueriesMakesAnItemPerReadableFileAndListsTheOthers)
{
    const QString good = dir.file(QStringLiteral("Adults.sql"));
    QFile f(good);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file has bare line feeds and a final one. The loaded SQL has CR LF between its lines and
    // no break at the end.
    f.write("SELECT id, name\nFROM people\nWHERE age > 18\n");
    f.close();
    const QString missing = dir.file(QStringLiteral("gone.sql"));
    TOpenDialogOptions seen;
    // The setter returns the handler it replaces, which is put back after the call. The lambda
    // refers to locals of this test and must not stay installed.
    const TFileDialogHandler previous =
        SetOpenDialogHandler([&](const TOpenDialogOptions& o) -> std::optional<QString> {
            seen = o;
            // Several chosen files come as one string, separated by line feeds. The missing one
            // stands first to show that it does not stop the good one.
            return missing + u'\n' + good;
        });
    TMessageBoxScript boxes;
    TLinkedDatabaseFolder* folder = db->Items()->AddFolder();
    // True although one file failed: the failure is told in a message box.
    EXPECT_TRUE(db->AddQueries(folder));
    SetOpenDialogHandler(previous);
    EXPECT_TRUE(seen.MultiSelect);
    EXPECT_EQ(seen.Title, u"Выбор файла запроса");
    ASSERT_EQ(folder->Count(), 1);
    auto* query = dynamic_cast<TLinkedDataset*>(folder->Children(0));
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(query->Name, u"Adults");
    EXPECT_EQ(query->SQL(), u"SELECT id, name\r\nFROM people\r\nWHERE age > 18");
    // The query was not just stored: its result fields were found and given browser items.
    EXPECT_NE(query->BrowserItems().FindByFieldName(QStringLiteral("name")), nullptr);
    EXPECT_EQ(boxes.Texts(), QStringList{QStringLiteral("Следующие файлы запросов не загружены:\r\r\n") + missing});

    // An empty answer means the dialog was cancelled, and AddQueries gives false. Despite its
    // name, the variable holds the former handler.
    const TFileDialogHandler cancel = SetOpenDialogHandler([](const TOpenDialogOptions&) { return std::nullopt; });
    EXPECT_FALSE(db->AddQueries(nullptr));
    SetOpenDialogHandler(cancel);
    TLinkedDatabase* plain = testengine::OtherDbClass().Create(&doc);
    EXPECT_FALSE(plain->AddQueries(nullptr));
}

} // namespace
