// The property pages of a linked database and dataset: their "Проверить" buttons check the
// object only while it lives, however long the page is kept.
#include "DbInt.h"
#include "Dialogs.h"
#include "PrpTrees.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testengine;

namespace {

// Looks through the rows of every group on the page, because the status row's group differs
// between the two pages. Null means that no row has this first identifier.
TProperty* statusRow(const TRootProperties& root, std::int32_t id)
{
    for (int g = 0; g < root.Count(); ++g) {
        const TProperties& rows = *root.Items(g)->Properties();
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Items(i)->Ids[0] == id)
                return rows.Items(i);
    }
    return nullptr;
}

// One run of the test; name becomes the last part of the test's name.
struct PageCase {
    const char* name;
    bool database; // the database's own page, else its table's
};

class TestButtonPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(TestButtonPage, DoesNothingOnceTheObjectIsGone)
{
    Register();
    testsupport::TempDir dir;
    const QString file = dir.file(QStringLiteral("data.db"));
    {
        // The block ends this connection before the database object opens the same file.
        TSqlConnection c;
        c.DatabaseName = file;
        c.Open();
        c.Execute(QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)"));
    }
    TDatabaseInterface doc;
    auto* db = static_cast<TestDb*>(DbClass().Create(&doc));
    db->Sql()->DatabaseName = file;
    auto* table = static_cast<TestTable*>(TableClass().Create(db, db->Items()));
    table->TableName = QStringLiteral("people");

    // Declared after the document, so the page goes first at the end; within the test, though, it
    // outlives the object it shows.
    TRootProperties root(nullptr);
    if (GetParam().database)
        db->FillProperties(root);
    else
        table->FillProperties(root);
    // The two pages use different identifiers for their status rows.
    TProperty* status = statusRow(root, DatabasePropertyId(GetParam().database ? dprStatus : dprDatasetStatus));
    ASSERT_NE(status, nullptr);
    ASSERT_GT(status->ActionCount(), 0);
    auto* button = dynamic_cast<TPropertyButton*>(status->Action(0));
    ASSERT_NE(button, nullptr);

    TMessageBoxScript boxes;
    // The first click is made while the object lives. It proves that the button works, so the
    // silence after the deletion means something.
    button->OnClick(status, QRect());
    ASSERT_EQ(boxes.Calls().size(), 1u);
    EXPECT_EQ(boxes.Texts()[0], QStringLiteral("Подключение успешно выполнено"));

    if (GetParam().database)
        delete db; // the page stays
    else
        delete table;
    // The button is still on the page while its object is gone. The click must notice this without
    // touching the freed object, and the count of boxes stays at 1.
    button->OnClick(status, QRect());
    EXPECT_EQ(boxes.Calls().size(), 1u);
}

// The name generator makes the runs end in "Dataset" and "Database" instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(LinkedPages, TestButtonPage,
                         ::testing::Values(PageCase{"Dataset", false}, PageCase{"Database", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
