// The property page of a linked dataset: its "Проверить" button checks the dataset only while
// the dataset lives, however long the page is kept.
#include "DbInt.h"
#include "Dialogs.h"
#include "PrpTrees.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace testengine;

namespace {

TProperty* statusRow(const TRootProperties& root)
{
    for (int g = 0; g < root.Count(); ++g) {
        const TProperties& rows = *root.Items(g)->Properties();
        for (int i = 0; i < rows.Count(); ++i)
            if (rows.Items(i)->Ids[0] == DatabasePropertyId(dprDatasetStatus))
                return rows.Items(i);
    }
    return nullptr;
}

TEST(LinkedDatasetPage, TestButtonDoesNothingOnceTheDatasetIsGone)
{
    Register();
    testsupport::TempDir dir;
    const QString file = dir.file(QStringLiteral("data.db"));
    {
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

    TRootProperties root(nullptr);
    table->FillProperties(root);
    TProperty* status = statusRow(root);
    ASSERT_NE(status, nullptr);
    ASSERT_GT(status->ActionCount(), 0);
    auto* button = dynamic_cast<TPropertyButton*>(status->Action(0));
    ASSERT_NE(button, nullptr);

    TMessageBoxScript boxes;
    button->OnClick(status, QRect());
    ASSERT_EQ(boxes.Calls().size(), 1u);
    EXPECT_EQ(boxes.Texts()[0], QStringLiteral("Подключение успешно выполнено"));

    delete table; // the page stays
    button->OnClick(status, QRect());
    EXPECT_EQ(boxes.Calls().size(), 1u);
}

} // namespace
