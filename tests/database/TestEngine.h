// A small engine for the tests: a linked database over SQLite (a file named by the "File" key)
// and a table item with SQL and the full filter level.
#pragma once
#include "DbInt.h"
#include "LinkedDb.h"
#include "LinkedDs.h"
#include "PrpStrms.h"
#include "SqlDb.h"
#include "StrmUtls.h"

namespace testengine {

// Builds a small linked-database engine over SQLite: a database object that holds an SQL
// connection, and a table item that makes datasets on that connection. Each engine part is
// described by a function-local static made on first use; its Create function constructs the
// object, whose constructor hands the same descriptor to its base. The two accessors are declared
// ahead of the classes because the constructors call them, while the descriptors in turn construct
// the classes. Register passes the descriptors to the program's registry.
const TLinkedDatabaseClass& DbClass();
const TLinkedDatabaseItemClass& TableClass();

class TestDb : public TLinkedDatabase {
public:
    explicit TestDb(TDatabaseInterface* doc) : TLinkedDatabase(doc, DbClass())
    {
        // Sql() casts the connection statically, so it has to be a TSqlConnection.
        SetConnection(std::make_unique<TSqlConnection>());
    }
    TSqlConnection* Sql() const { return static_cast<TSqlConnection*>(Connection()); }
    void WriteProperties(TPropertyStream& s) const override
    {
        TLinkedDatabase::WriteProperties(s);
        s.WriteString(QStringLiteral("File"), Sql()->DatabaseName, QString());
    }
    void ReadProperties(TPropertyStream& s) override
    {
        TLinkedDatabase::ReadProperties(s);
        Sql()->DatabaseName = s.ReadString(QStringLiteral("File"), QString());
    }
    void ReadOldStream(TStream& stream) override
    {
        // The file name follows the base data in the old stream, so the base must read its part
        // first.
        TLinkedDatabase::ReadOldStream(stream);
        Sql()->DatabaseName = ReadStreamString(stream);
    }
};

class TestTable : public TLinkedDataset {
public:
    TestTable(TLinkedDatabase* db, TLinkedDatabaseFolder* folder) : TLinkedDataset(db, folder, TableClass())
    {
        // SQL and TableName are read when this is called, not when the item is built, so both can
        // be set after construction.
        DatasetClass = [this](TComponent* owner) -> TDataSet* {
            auto* ds = new TSqlDataSet(owner);
            ds->SetConnection(static_cast<TestDb*>(Database())->Sql());
            if (SQL().trimmed().isEmpty())
                ds->TableName = TableName;
            else {
                ds->SetSQL(SQL());
                // With SQL set, the rows come from the query and TableName only names the table
                // for updates.
                ds->UpdateTable = TableName;
            }
            return ds;
        };
    }
    QString TableName;
    void WriteProperties(TPropertyStream& s) const override
    {
        TLinkedDataset::WriteProperties(s);
        s.WriteString(QStringLiteral("TableName"), TableName, QString());
    }
    void ReadProperties(TPropertyStream& s) override
    {
        TLinkedDataset::ReadProperties(s);
        TableName = s.ReadString(QStringLiteral("TableName"), QString());
    }
};

inline const TLinkedDatabaseClass& DbClass()
{
    static const TLinkedDatabaseClass cls = [] {
        TLinkedDatabaseClass c;
        c.ClassName = QStringLiteral("TLinkedTestDatabase");
        c.Parent = &LinkedDatabaseBaseClass();
        c.Create = [](TDatabaseInterface* doc) -> TLinkedDatabase* { return new TestDb(doc); };
        c.ShortCaption = QStringLiteral("SQLite");
        // Its tables take SQL, so they serve as the engine's queries too.
        c.QueryClass = &TableClass();
        return c;
    }();
    return cls;
}

inline const TLinkedDatabaseItemClass& TableClass()
{
    // This initializer must not call DbClass(): DbClass() calls TableClass() while its own static
    // is still being made, and entering that initialization again is undefined behaviour.
    static const TLinkedDatabaseItemClass cls = [] {
        TLinkedDatabaseItemClass c;
        c.ClassName = QStringLiteral("TLinkedTestTable");
        c.Parent = &LinkedDatasetBaseClass();
        c.Create = [](TLinkedDatabase* db, TLinkedDatabaseFolder* f) -> TLinkedDatabaseItem* {
            return new TestTable(db, f);
        };
        c.Caption = QStringLiteral("Таблица");
        c.HasSQL = true;
        c.FilterLevel = 2;
        return c;
    }();
    return cls;
}

// A second engine whose items the first cannot take.
inline const TLinkedDatabaseClass& OtherDbClass()
{
    static const TLinkedDatabaseClass cls = [] {
        TLinkedDatabaseClass c;
        c.ClassName = QStringLiteral("TLinkedOtherDatabase");
        c.Parent = &LinkedDatabaseBaseClass();
        c.Create = [](TDatabaseInterface* doc) -> TLinkedDatabase* { return new TLinkedDatabase(doc, OtherDbClass()); };
        c.ShortCaption = QStringLiteral("Other");
        return c;
    }();
    return cls;
}

inline void Register()
{
    RegisterLinkedDatabaseClass(&DbClass());
    RegisterLinkedDatabaseClass(&OtherDbClass());
    // The fixture calls Register for each test, so the table class is added only while the list is
    // empty.
    if (GetLinkedDatabaseItemClasses(&DbClass()).empty())
        RegisterLinkedDatabaseItemClass(&DbClass(), &TableClass());
}

} // namespace testengine
