// Helpers of the dialog tests: an action run on the next modal form once it is shown, and a
// document over an SQLite file with two tables, offered through an interface list.
#pragma once
#include "DbInt.h"
#include "TestEngine.h"
#include "TestSupport.h"

#include <QApplication>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace dialogtesting {

// The next modal form must be a Form; the action closes it (or schedules the next one first).
// Waits for the form to become modal: code run before the dialog shows may already spin the
// event loop.
template <class Form>
void WhenShown(std::function<void(Form&)> action, int triesLeft = 500)
{
    QTimer::singleShot(triesLeft == 500 ? 0 : 10, [action, triesLeft] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* form = dynamic_cast<Form*>(modal)) {
            action(*form);
            return;
        }
        if (!modal && triesLeft > 0) {
            WhenShown<Form>(action, triesLeft - 1);
            return;
        }
        ADD_FAILURE() << "the modal form is not of the expected type";
        if (modal)
            modal->close();
    });
}

class TestInterfaceList : public TDatabaseInterfaceList {
public:
    std::vector<TDatabaseInterface*> Documents;
    std::vector<TDatabaseInterface*> GetInterfaces() const override { return Documents; }
};

// people (id, name, age, photo) and towns (id, title) in one database of the document "Main";
// a second document "Other" with no databases.
class DatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        testengine::Register();
        file = dir.file(QStringLiteral("data.db"));
        TSqlConnection c;
        c.DatabaseName = file;
        c.Open();
        c.Execute(
            QStringLiteral("CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40), age INTEGER, photo BLOB)"));
        c.Execute(QStringLiteral("INSERT INTO people (name, age) VALUES ('Anna', 31), ('Boris', 45)"));
        c.Execute(QStringLiteral("CREATE TABLE towns (id INTEGER PRIMARY KEY, title VARCHAR(40))"));
        doc.SetName(QStringLiteral("Main"));
        other.SetName(QStringLiteral("Other"));
        db = static_cast<testengine::TestDb*>(testengine::DbClass().Create(&doc));
        db->Sql()->DatabaseName = file;
        people = addTable(QStringLiteral("people"));
        towns = addTable(QStringLiteral("towns"));
        list.Documents = {&doc, &other};
    }

    testengine::TestTable* addTable(const QString& name)
    {
        auto* t = static_cast<testengine::TestTable*>(testengine::TableClass().Create(db, db->Items()));
        t->TableName = name;
        t->Name = name;
        return t;
    }

    testsupport::TempDir dir;
    QString file;
    TDatabaseInterface doc;
    TDatabaseInterface other;
    TestInterfaceList list;
    testengine::TestDb* db = nullptr;
    testengine::TestTable* people = nullptr;
    testengine::TestTable* towns = nullptr;
};

} // namespace dialogtesting
