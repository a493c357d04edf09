// Calculated fields over a real dataset: every opening makes the data fields afresh, so the
// fields a prepared expression found at one opening are gone, moved or renamed at the next.
#include "BrItems.h"
#include "DataCalc.h"
#include "SqlDb.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DataCalc, CalculatedFieldsFollowTheFieldsOfEachOpening)
{
    TSqlConnection conn;
    conn.DatabaseName = QStringLiteral(":memory:");
    conn.Open();
    conn.Execute(QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, a DOUBLE, b INTEGER, name TEXT)"));
    conn.Execute(QStringLiteral("INSERT INTO t (a, b, name) VALUES (1.5, 10, 'x'), (2.5, 20, 'y')"));
    TSqlDataSet ds;
    ds.SetConnection(&conn);
    TCalcFields calcs;
    TCalcField* cf = calcs.Add();
    cf->FieldName = QStringLiteral("calc");
    cf->DataType = ftFloat;
    cf->Expression = QStringLiteral("A*2+B");
    PrepareCalcFields(ds, calcs);

    // In this order on one dataset: each opening's fields against the previous one's.
    struct Case {
        const char* sql;
        double first, second; // A*2+B of the two rows; NaN: the field stays null
    };
    const double null = std::nan("");
    const Case cases[] = {
        {"SELECT id, a, b FROM t", 13, 25},
        // The same names at the same places, on new fields with other values.
        {"SELECT id, b AS a, a AS b FROM t", 21.5, 42.5},
        // The same count, the names moved: the field at A's place is now B.
        {"SELECT id, b, a FROM t", 13, 25},
        {"SELECT b, a FROM t", 13, 25},
        // B now text: the sum is an error and the field null.
        {"SELECT id, a, name AS b FROM t", null, null},
        {"SELECT a, id, b FROM t", 13, 25},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            ds.SetSQL(QString::fromUtf8(c.sql));
            ds.Open();
            TField* calc = ds.FieldByName(QStringLiteral("calc"));
            ds.First();
            for (double expected : {c.first, c.second}) {
                ASSERT_FALSE(ds.Eof());
                if (std::isnan(expected))
                    EXPECT_TRUE(calc->IsNull());
                else
                    EXPECT_EQ(calc->AsFloat(), expected);
                ds.Next();
            }
            ds.Close();
        }
    }
}

} // namespace
