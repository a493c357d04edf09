// The data grid over datasets: glyph and check cells, picture blobs, showing, editing and
// posting over SQLite, pick lists, cached lookups, column selection, viewers and printing.
#include "DbGrids2.h"
#include "Dialogs.h"
#include "Graphics.h"
#include "Forms.h"
#include "Printers.h"
#include "SqlDb.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSqlQuery>
#include <QStyle>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// Rows held in memory; posts are kept by the base class's cache.
class MemDataSet : public TDataSet {
public:
    // Both members must be filled before Open(), because the base class reads field definitions
    // and records through the two overrides below.
    std::vector<TFieldDef> defs;
    std::vector<std::vector<QVariant>> rows;

protected:
    void InternalInitFieldDefs(std::vector<TFieldDef>& d) override { d = defs; }
    // Hands out a copy, so a posted edit or a deletion changes the base class's rows and leaves
    // this vector as the test wrote it.
    void InternalFetch(const std::vector<TFieldDef>&, std::vector<std::vector<QVariant>>& r) override { r = rows; }
};

// The single red pixel sits in the bottom right corner, so a picture that comes back flipped,
// mirrored or cropped no longer equals the sample. The 5x3 size is what the viewer tests expect in
// their status texts and scaled sizes.
QImage sampleImage()
{
    QImage image(5, 3, QImage::Format_RGB32);
    image.fill(QColor(10, 200, 30));
    image.setPixelColor(4, 2, QColor(255, 0, 0));
    return image;
}

TEST(DbGridCells, GlyphsAndCheckStates)
{
    MemDataSet ds;
    ds.defs = {{QStringLiteral("M"), ftMemo},
               {QStringLiteral("P"), ftGraphic},
               {QStringLiteral("N"), ftInteger},
               {QStringLiteral("T"), ftString, 10},
               {QStringLiteral("B"), ftBoolean}};
    // The first record has empty memo and picture fields, the second has them filled and the other
    // fields null, so one Next() switches each kind of field between its two looks.
    ds.rows = {{QVariant(), QVariant(), 7, QStringLiteral("yes"), true},
               {QStringLiteral("text"), QByteArray("x"), QVariant(), QVariant(), QVariant()}};
    ds.Open();
    // An empty blob field gets the glyph of its kind moved by GlyphEmptyOffset, while a field that
    // has no glyph at all reports -1.
    EXPECT_EQ(GetFieldGlyph(ds.FieldByName(QStringLiteral("M"))), GlyphMemo + GlyphEmptyOffset);
    EXPECT_EQ(GetFieldGlyph(ds.FieldByName(QStringLiteral("P"))), GlyphPict + GlyphEmptyOffset);
    EXPECT_EQ(GetFieldGlyph(ds.FieldByName(QStringLiteral("N"))), -1);
    // With both value lists empty a boolean field is judged by its own value. The result is 1 for
    // checked, 0 for unchecked and 2 for neither, which is also what a null gives below.
    EXPECT_EQ(FieldCheckState(ds.FieldByName(QStringLiteral("B")), {}, {}), 1);
    ds.Next();
    EXPECT_EQ(GetFieldGlyph(ds.FieldByName(QStringLiteral("M"))), GlyphMemo);
    EXPECT_EQ(GetFieldGlyph(ds.FieldByName(QStringLiteral("P"))), GlyphPict);
    EXPECT_EQ(FieldCheckState(ds.FieldByName(QStringLiteral("T")), QStringLiteral("Y;YES"), QStringLiteral("N")), 2);
    EXPECT_EQ(FieldCheckState(ds.FieldByName(QStringLiteral("B")), {}, {}), 2);

    struct Case {
        const char* text;
        int state;
    };
    // Entries match whole and regardless of case: "yes" equals the entry YES, but "YE" is just a
    // part of it and "no" is longer than N, so both end up undecided (2) like the empty text.
    const Case cases[] = {{"yes", 1}, {"Y", 1}, {"n", 0}, {"YE", 2}, {"", 2}, {"no", 2}};
    MemDataSet texts;
    texts.defs = {{QStringLiteral("T"), ftString, 10}};
    for (const Case& c : cases)
        texts.rows.push_back({QString::fromLatin1(c.text)});
    texts.Open();
    for (const Case& c : cases) {
        // Fields(0) reads the current record, so Next() has to run once per case to keep the
        // dataset in step with the table.
        EXPECT_EQ(FieldCheckState(texts.Fields(0), QStringLiteral("Y;YES"), QStringLiteral("N")), c.state) << c.text;
        texts.Next();
    }
}

// Pins down the stored layout byte by byte: a 16-bit 1, a 16-bit 0x0100, a 32-bit length, then the
// image file itself. Numbers are little-endian, so a blob starts with the bytes 01 00 00 01.
TEST(DbGridCells, PictureBlobHeaderIsExactAndBareFilesAreRead)
{
    const QImage image = sampleImage();
    const QByteArray blob = PictureToBlob(image);
    // Stops the test here if there is no data behind the header, since the reads below take eight
    // bytes through a raw pointer without checking the length.
    ASSERT_GT(blob.size(), 8);
    const auto* b = reinterpret_cast<const uchar*>(blob.constData());
    EXPECT_EQ(qFromLittleEndian<quint16>(b), 1);
    EXPECT_EQ(qFromLittleEndian<quint16>(b + 2), 0x0100);
    // The length field counts the image data alone, without the eight header bytes.
    EXPECT_EQ(qint64(qFromLittleEndian<quint32>(b + 4)), blob.size() - 8);
    EXPECT_EQ(blob.mid(8, 2), QByteArray("BM"));
    // Decoding may yield another pixel format, and QImage compares formats as well as pixels, so
    // both sides are brought to RGB32 first.
    EXPECT_EQ(PictureFromBlob(blob).convertToFormat(QImage::Format_RGB32), image);

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    EXPECT_EQ(PictureFromBlob(png).convertToFormat(QImage::Format_RGB32), image);
    // A null image still gets its header, with nothing behind it.
    EXPECT_EQ(PictureToBlob(QImage()).size(), 8);
    // Damaged input gives no picture rather than an error.
    EXPECT_TRUE(PictureFromBlob(blob.left(20)).isNull());
    // The length 11 is passed explicitly because the literal contains zero bytes, at which a plain
    // C string would end. The first four bytes look like a proper header, but what follows is
    // neither a fitting length nor an image.
    EXPECT_TRUE(PictureFromBlob(QByteArray("\x01\x00\x00\x01garbage", 11)).isNull());
    EXPECT_TRUE(PictureFromBlob(QByteArray()).isNull());
}

// Gives each test a fresh SQLite file with a small items table, a kinds table to look codes up in,
// and a grid already attached to the open items dataset. The expected values in the tests are
// taken from the rows inserted here, so a change to this data touches many of them.
class DbGridSql : public ::testing::Test {
protected:
    void SetUp() override
    {
        conn.DatabaseName = dir.file(QStringLiteral("grid.db"));
        conn.Open();
        conn.Execute(QStringLiteral("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(20), kind INTEGER, "
                                    "flag VARCHAR(5))"));
        // SQLite numbers the rows 1 to 4 through the integer primary key, so grid row 0 is id 1.
        // Two rows matter as edge cases: 'screw' has a null flag, and 'washer' has kind 5, for
        // which the kinds table has no code.
        conn.Execute(QStringLiteral("INSERT INTO items (name, kind, flag) VALUES ('bolt', 1, 'Y'), ('nut', 2, 'N'), "
                                    "('screw', 1, NULL), ('washer', 5, 'Y')"));
        conn.Execute(QStringLiteral("CREATE TABLE kinds (code INTEGER PRIMARY KEY, title VARCHAR(20), "
                                    "abbr VARCHAR(5))"));
        // The abbreviations cover a null, a filled and an empty text, which the lookup test needs
        // to show that null and empty parts are both left out of the joined text.
        conn.Execute(QStringLiteral("INSERT INTO kinds (code, title, abbr) VALUES (0, 'zero', NULL), "
                                    "(1, 'metal', 'M'), (2, 'plastic', '')"));
        ds.SetConnection(&conn);
        ds.TableName = QStringLiteral("items");
        kinds.SetConnection(&conn);
        kinds.TableName = QStringLiteral("kinds");
        source.SetDataSet(&ds);
        // The kinds dataset is wired up but stays closed, so that a test can look at a lookup
        // column before and after opening it.
        kindSource.SetDataSet(&kinds);
        ds.Open();
        grid.resize(600, 300);
        grid.SetDataSource(&source);
    }

    // Finds a column by the exact, case-sensitive field name. The result is -1 for an unknown
    // name, and most callers pass it straight on to Columns() or a model index, so the name has to
    // exist.
    int columnOf(const char* name) const
    {
        for (int i = 0; i < grid.ColumnCount(); ++i)
            if (grid.Columns(i)->FieldName == QLatin1String(name))
                return i;
        return -1;
    }

    // Members are destroyed in reverse order of declaration: the grid goes first, then the
    // sources, the datasets and the connection, and the directory with the database file last.
    // Reordering them would let objects outlive what they are attached to.
    testsupport::TempDir dir;
    TSqlConnection conn;
    TSqlDataSet ds, kinds;
    TDataSource source, kindSource;
    TDBXGrid grid;
};

TEST_F(DbGridSql, ShowsEditsAndPosts)
{
    ASSERT_EQ(grid.ColumnCount(), 4);
    ASSERT_EQ(grid.Model()->rowCount(), 4);
    const int name = columnOf("name");
    EXPECT_EQ(grid.Model()->index(1, name).data().toString(), u"nut");
    EXPECT_EQ(grid.Model()->headerData(name, Qt::Horizontal, Qt::DisplayRole).toString(), u"name");

    // Moving the grid's current cell moves the dataset, and the other way round.
    grid.setCurrentIndex(grid.Model()->index(2, name));
    // RecNo counts from 1 and model rows from 0, so row 2 is record 3.
    EXPECT_EQ(ds.RecNo(), 3);
    ds.First();
    EXPECT_EQ(grid.currentIndex().row(), 0);

    grid.setCurrentIndex(grid.Model()->index(1, name));
    // The model writes into the dataset's field and thereby starts an edit. The database file
    // still holds the old name until the row is posted.
    ASSERT_TRUE(grid.Model()->setData(grid.Model()->index(1, name), QStringLiteral("nut M8"), Qt::EditRole));
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    EXPECT_EQ(grid.Model()->index(1, name).data().toString(), u"nut M8");
    grid.setCurrentIndex(grid.Model()->index(3, name)); // leaving the row posts it
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    // The post re-reads the rows; the cell moved to stays current.
    EXPECT_EQ(grid.currentIndex(), grid.Model()->index(3, name));

    // A second dataset runs its own query, so the value comes from the database and not from the
    // rows the grid's dataset holds.
    TSqlDataSet check;
    check.SetConnection(&conn);
    check.SetSQL(QStringLiteral("SELECT name FROM items WHERE id = 2"));
    check.Open();
    EXPECT_EQ(check.Fields(0)->AsString(), u"nut M8");

    // An inserted row shows in its place until it is posted.
    ds.First();
    // Insert() puts the new row at the current position, here the first, so 'bolt' moves down to
    // row 1 and the row count includes the row that is not posted yet.
    ds.Insert();
    EXPECT_EQ(grid.Model()->rowCount(), 5);
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("pin"));
    EXPECT_EQ(grid.Model()->index(0, name).data().toString(), u"pin");
    EXPECT_EQ(grid.Model()->index(1, name).data().toString(), u"bolt");
    ds.Cancel();
    EXPECT_EQ(grid.Model()->rowCount(), 4);
}

// An exact decimal shows and is typed as its text: every digit reaches the file, and a value
// with more digits than the column holds is refused and leaves the cell as it was.
TEST_F(DbGridSql, ExactDecimalsShowAndEditEveryDigit)
{
    // The column is added while the dataset is closed, and reopening it is what brings the new
    // field and its grid column.
    ds.Close();
    conn.Execute(QStringLiteral("ALTER TABLE items ADD COLUMN price NUMERIC(30,10)"));
    // A plain number or text would be turned into a floating-point value by the column's NUMERIC
    // affinity and lose digits beyond roughly the sixteenth. SQLite leaves blobs unconverted, so
    // the 21 digits arrive intact.
    conn.Execute(QStringLiteral("UPDATE items SET price = CAST('98765432109876543210.5' AS BLOB) WHERE id = 1"));
    ds.Open();
    const int price = columnOf("price");
    // Guards the index: -1 would make invalid model indexes, and the failures after that would say
    // little about the cause.
    ASSERT_GE(price, 0);
    EXPECT_EQ(grid.Model()->index(0, price).data().toString(), u"98765432109876543210.5");
    grid.setCurrentIndex(grid.Model()->index(1, price));
    // 20 digits before the point and 10 after it are exactly what NUMERIC(30,10) can hold, so this
    // is the longest value that must be accepted.
    ASSERT_TRUE(grid.Model()->setData(grid.Model()->index(1, price), QStringLiteral("12345678901234567890.0123456789"),
                                      Qt::EditRole));
    grid.setCurrentIndex(grid.Model()->index(2, price)); // leaving the row posts it
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(grid.Model()->index(1, price).data().toString(), u"12345678901234567890.0123456789");
    // Reads the column through a bare Qt query, going round the dataset's own handling of
    // decimals.
    QSqlQuery q(conn.Database());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT CAST(price AS TEXT) FROM items WHERE id = 2")) && q.next());
    EXPECT_EQ(q.value(0).toString(), u"12345678901234567890.0123456789");
    // Answers the message box that the refusal brings up and records its text, so the test does
    // not wait for a user.
    const TMessageBoxScript boxes{mrOk};
    // Eleven decimals where the column has room for ten: the value is refused as a whole, not
    // rounded to fit.
    EXPECT_FALSE(grid.Model()->setData(grid.Model()->index(2, price), QStringLiteral("0.01234567891"), Qt::EditRole));
    ASSERT_EQ(boxes.Texts().size(), 1);
    EXPECT_TRUE(boxes.Texts()[0].contains(u"не помещается в поле 'price'")) << boxes.Texts()[0].toStdString();
    EXPECT_TRUE(grid.Model()->index(2, price).data().toString().isEmpty());
    ds.Cancel();
}

TEST_F(DbGridSql, PickListShowsTextsAndStoresValues)
{
    TColumn* kind = grid.Columns(columnOf("kind"));
    kind->PickList = {QStringLiteral("Yes"), QStringLiteral("No")};
    // Texts and values belong together by position: a stored 1 shows as "Yes" and a stored 2 as
    // "No". The cell content is found from the value, the stored value from the text.
    kind->PickValues() = {QStringLiteral("1"), QStringLiteral("2")};
    const int col = kind->Index();
    EXPECT_EQ(grid.CellContent(0, col).Text, u"Yes");
    EXPECT_EQ(grid.CellContent(1, col).Text, u"No");
    EXPECT_EQ(grid.CellContent(3, col).Text, u""); // 5 is not a stored value
    EXPECT_EQ(grid.EditStyle(col), TEditStyle::esPickList);
    EXPECT_EQ(grid.DropDownItems(col), kind->PickList);

    ds.First();
    // EditText() and CloseUp() work on the current record, so the dataset has to stand on the row
    // being checked.
    EXPECT_EQ(grid.EditText(col), u"Yes");
    // Accepts the entry at index 1, "No", whose paired value is 2.
    grid.CloseUp(col, 1);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 2);
    // Posting makes the 2 permanent in the first row, and the last check of this test relies on
    // finding it there.
    ds.Post();
    ds.Next();
    // The second row still holds 2, so a result of 1 shows that the text was translated.
    grid.SetEditText(col, QStringLiteral("Yes")); // a typed entry maps back too
    EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 1);
    ds.Cancel();

    // Without matching values the pick list stores the texts themselves.
    kind->SetPickValues(nullptr);
    EXPECT_FALSE(kind->HasPickValues());
    // The first row holds the 2 posted above. It matches neither pick text, yet it is shown as it
    // is; with values present an unmatched value gave an empty cell.
    EXPECT_EQ(grid.CellContent(0, col).Text, u"2");
}

TEST_F(DbGridSql, CheckColumnsAndEditRules)
{
    TColumn* flag = grid.Columns(columnOf("flag"));
    // A semicolon separates the accepted values, and any one of them counts as checked.
    flag->ValueChecked = QStringLiteral("Y;YES");
    const int col = flag->Index();
    EXPECT_TRUE(grid.CanEditShow(col)); // one list alone still edits
    flag->ValueUnchecked = QStringLiteral("N");
    // With both lists set the column turns into a check column, and no text editor may open over
    // the box.
    EXPECT_FALSE(grid.CanEditShow(col));
    EXPECT_EQ(grid.CellContent(0, col).Glyph, GlyphChecked);
    EXPECT_EQ(grid.CellContent(1, col).Glyph, GlyphUnchecked);
    // The null flag of 'screw' is in neither list, so the box is drawn grayed.
    EXPECT_EQ(grid.CellContent(2, col).Glyph, GlyphGrayed);
    // The model's flags have to agree with CanEditShow(), because Qt's view asks the model whether
    // a cell may be edited.
    EXPECT_FALSE(grid.Model()->flags(grid.Model()->index(0, col)) & Qt::ItemIsEditable);
    EXPECT_TRUE(grid.Model()->flags(grid.Model()->index(0, columnOf("name"))) & Qt::ItemIsEditable);
    grid.ReadOnly = true;
    EXPECT_FALSE(grid.CanEditShow(columnOf("name")));
}

TEST_F(DbGridSql, LookupTextsAreCachedPerColumn)
{
    TColumn* kind = grid.Columns(columnOf("kind"));
    const int col = kind->Index();
    kind->SetLookupDataSource(&kindSource);
    kind->SetKeyField(QStringLiteral("code"));
    // Several list fields are given in one string, and their values are joined with a comma and a
    // space in this order.
    kind->SetListField(QStringLiteral("title;abbr"));
    // A closed lookup dataset leaves a plain column.
    EXPECT_EQ(grid.EditStyle(col), TEditStyle::esSimple);
    EXPECT_EQ(grid.CellContent(0, col).Text, u"1");

    kinds.Open();
    EXPECT_EQ(grid.EditStyle(col), TEditStyle::esDataList);
    // Kind 1 finds the row (1, 'metal', 'M') and shows its two parts joined.
    EXPECT_EQ(grid.CellContent(0, col).Text, u"metal, M");
    EXPECT_EQ(grid.CellContent(1, col).Text, u"plastic"); // an empty part is left out
    EXPECT_EQ(grid.CellContent(3, col).Text, u"");        // no such code
    for (int pass = 0; pass < 3; ++pass)
        grid.grab(); // paints every visible cell
    // Four rows hold three distinct keys: 1, 2 and 5. The key without a match is cached too, so it
    // is not searched for again, and painting three times adds no further entries.
    EXPECT_EQ(kind->LookupCacheSize(), 3);

    // A change of the lookup data is seen at once.
    kinds.Locate(QStringLiteral("code"), std::vector<QVariant>{1}, 0);
    kinds.Edit();
    kinds.FieldByName(QStringLiteral("title"))->SetAsString(QStringLiteral("steel"));
    kinds.Post();
    // The cache already held "metal, M" for key 1, so posting to the lookup dataset must have
    // dropped that entry.
    EXPECT_EQ(grid.CellContent(0, col).Text, u"steel, M");

    // Choosing from the drop-down stores the key of the chosen lookup row.
    ds.First();
    EXPECT_EQ(grid.DropDownItems(col),
              (QStringList{QStringLiteral("zero"), QStringLiteral("steel, M"), QStringLiteral("plastic")}));
    // Entry 2 is "plastic" with code 2, while the first item held kind 1. The field takes the key,
    // not the text shown in the list.
    grid.CloseUp(col, 2);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 2);
    ds.Cancel();
}

// Creates the editor through the delegate directly, without opening it in the view, and fires its
// button as an action.
TEST_F(DbGridSql, EllipsisButtonAsksTheOwner)
{
    const int col = columnOf("name");
    grid.Columns(col)->ButtonStyle = TColumnButtonStyle::cbsEllipsis;
    EXPECT_EQ(grid.EditStyle(col), TEditStyle::esEllipsis);
    int clicks = 0;
    grid.OnEditButtonClick = [&](TCustomDBXGrid*) { ++clicks; };
    // The grid is passed as the parent, but the unique_ptr deletes the editor at the end of the
    // test, before the fixture's grid goes. A QObject leaves its parent when destroyed, so it is
    // not deleted twice.
    std::unique_ptr<QWidget> editor(
        grid.itemDelegate()->createEditor(&grid, QStyleOptionViewItem(), grid.Model()->index(0, col)));
    auto* edit = qobject_cast<QLineEdit*>(editor.get());
    ASSERT_NE(edit, nullptr);
    // The ellipsis button is a QAction on the line edit, and exactly one must be there before it
    // is triggered.
    ASSERT_EQ(edit->actions().size(), 1);
    edit->actions().first()->trigger();
    EXPECT_EQ(clicks, 1);
}

TEST_F(DbGridSql, TitleClicksSelectColumns)
{
    const int col = columnOf("name");
    grid.show();
    // Emits the header's signal itself, so the test does not depend on where the section is drawn
    // or on its size.
    auto click = [&](int section) { emit grid.horizontalHeader()->sectionClicked(section); };
    click(col);
    EXPECT_EQ(grid.SelectedIndex(), col);
    EXPECT_TRUE(grid.Columns(col)->Selected());
    // A second click on the selected title takes the selection away, which SelectedIndex() reports
    // as -1.
    click(col);
    EXPECT_EQ(grid.SelectedIndex(), -1);
    grid.ColumnSelect = false;
    click(col);
    EXPECT_EQ(grid.SelectedIndex(), -1);
    // An index past the end is brought back to the last column, 3 of the four here. Setting the
    // index from code works even though clicks are switched off at this point.
    grid.SetSelectedIndex(99);
    EXPECT_EQ(grid.SelectedIndex(), grid.ColumnCount() - 1);
}

TEST_F(DbGridSql, RecordSelectionIsTheOwnersChoice)
{
    // The handler reads the dataset's fields and gets the values of the row being asked about, not
    // those of the row the user is on. The dataset stands on the first row, of kind 1, and still
    // the second row, of kind 2, comes out unselected.
    grid.OnGetRecordSelected = [&](QObject*, bool& selected) {
        selected = ds.FieldByName(QStringLiteral("kind"))->AsInteger() == 1;
    };
    EXPECT_TRUE(grid.CellContent(0, 0).Highlighted);
    EXPECT_FALSE(grid.CellContent(1, 0).Highlighted);
    EXPECT_TRUE(grid.CellContent(2, 0).Highlighted);
}

TEST_F(DbGridSql, PrintsAllRowsToAFile)
{
    TPrinter printer;
    const QString out = dir.file(QStringLiteral("grid.pdf"));
    // With a file name set, the print goes into that file, so the test needs no real printer.
    printer.SetOutputFileName(out);
    grid.Print(printer, QStringLiteral("Items"));
    // QFileInfo reports size 0 for a missing file, so this one check covers both a file that was
    // not written and one with hardly any content.
    EXPECT_GT(QFileInfo(out).size(), 500);
}

// --- right-to-left --------------------------------------------------------------------------

// A grid over many rows reads the rows it shows and those it scrolls to, not the whole table;
// moving the dataset past them, or printing, reads on and the grid follows.
TEST_F(DbGridSql, ManyRowsAreReadAsTheGridNeedsThem)
{
    constexpr int kRows = 5000;
    // One statement makes all the rows: the recursive query counts from 1 up to the bound limit.
    // Together with the fixture's four rows the table then holds 5004.
    conn.Execute(QStringLiteral("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?) "
                                "INSERT INTO items (name, kind) SELECT 'item ' || i, i % 3 FROM s"),
                 {kRows});
    ds.Close();
    ds.Open();
    grid.show();
    // The grid learns which rows are visible when it is laid out and painted, so pending events
    // have to run before the row counts mean anything.
    QApplication::processEvents();
    QAbstractItemModel* model = grid.model();
    EXPECT_TRUE(ds.RowsPending());
    EXPECT_GT(model->rowCount(), 10);
    // The bounds are wide on purpose, as how many rows are read ahead depends on the batch size
    // and the visible height. What matters is that the rows on screen are there and the table is
    // not read whole.
    EXPECT_LT(model->rowCount(), 1000);
    // Model and dataset must agree on the number of rows at each step, or the view would ask for
    // rows the dataset has not got.
    EXPECT_EQ(model->rowCount(), ds.DisplayRowCount());

    // Scrolling to the end of what was read reads the next rows.
    const int before = model->rowCount();
    grid.scrollToBottom();
    QApplication::processEvents();
    EXPECT_GT(model->rowCount(), before);
    EXPECT_LT(model->rowCount(), kRows);

    // The dataset moving beyond the rows read: the grid gets the rows and the current cell.
    ds.SetRecNo(model->rowCount() + 300);
    // Taken from the dataset and turned from a record number, which starts at 1, into a model row,
    // which starts at 0.
    const int target = ds.RecNo() - 1;
    EXPECT_EQ(model->rowCount(), ds.DisplayRowCount());
    EXPECT_EQ(grid.currentIndex().row(), target);
    EXPECT_EQ(model->data(model->index(target, columnOf("name"))).toString(),
              ds.FieldByName(QStringLiteral("name"))->AsString());

    ds.Last();
    // Going to the last record forces the rest of the table to be read: 5000 generated rows and
    // the fixture's 4, the last being row 5003.
    EXPECT_EQ(model->rowCount(), kRows + 4);
    EXPECT_EQ(grid.currentIndex().row(), kRows + 3);
}

TEST(DbGridRightToLeft, AlignmentMirrorsLeftAndRightOnly)
{
    struct Case {
        TAlignment alignment;
        bool rtl;
        Qt::Alignment expected;
    };
    const Case cases[] = {
        {taLeftJustify, false, Qt::AlignLeft},   {taLeftJustify, true, Qt::AlignRight},
        {taRightJustify, false, Qt::AlignRight}, {taRightJustify, true, Qt::AlignLeft},
        {taCenter, false, Qt::AlignHCenter},     {taCenter, true, Qt::AlignHCenter},
    };
    for (const Case& c : cases) {
        // Right-to-left swaps left and right and leaves centred text alone, so a left-justified
        // column comes out as right-aligned.
        const Qt::Alignment a = VisualAlignment(c.alignment, c.rtl);
        // Absolute: a painter on a right-to-left widget must not swap it back.
        EXPECT_EQ(a, c.expected | Qt::AlignAbsolute) << int(c.alignment) << c.rtl;
    }
}

TEST(DbGridRightToLeft, DropDownKeepsToTheLeadingEdge)
{
    const QRect screen(0, 0, 800, 600);
    // QRect's right edge is the last pixel inside it: 100 + 80 - 1 = 179.
    const QRect editor(100, 50, 80, 20); // right edge at 179
    const QSize size(120, 60);
    struct Case {
        TDropDownAlign align;
        bool rtl;
        int left;
    };
    const Case cases[] = {
        {daLeft, false, 100}, {daLeft, true, 60}, // right edges meet at 179
        {daRight, false, 60}, {daRight, true, 100}, {daCenter, false, 80}, {daCenter, true, 80},
    };
    for (const Case& c : cases) {
        // The list is 40 pixels wider than the editor. Starting at 100 it sticks out to the right;
        // starting at 60 it ends at 60 + 120 - 1 = 179, level with the editor. Centred it starts
        // at 100 + (80 - 120) / 2 = 80 in both directions.
        const QRect r = DropDownRect(editor, size, c.align, c.rtl, screen);
        EXPECT_EQ(r.left(), c.left) << int(c.align) << c.rtl;
        // The list hangs directly below the editor: 50 + 20 = 70.
        EXPECT_EQ(r.top(), 70) << int(c.align) << c.rtl;
        EXPECT_EQ(r.size(), size);
    }
    // Near the bottom of the screen the list goes above the editor.
    const QRect low(100, 560, 80, 20);
    // Below the editor the list would reach 580 + 60 = 640, past the screen height of 600, so it
    // goes above, at 560 - 60 = 500. The horizontal rule for right-to-left still applies there.
    EXPECT_EQ(DropDownRect(low, size, daLeft, true, screen), QRect(60, 500, 120, 60));
    // 520 + 20 = 540, and 60 more pixels end exactly at 600, which still counts as fitting.
    EXPECT_EQ(DropDownRect(QRect(100, 520, 80, 20), size, daLeft, false, screen).top(), 540); // just fits
}

namespace {
// The horizontal extent of dark (text) pixels of an image, or an empty pair when there are none.
std::pair<int, int> inkColumns(const QImage& image)
{
    // The start values are reversed, so an image without ink comes back with lo greater than hi.
    // Callers have to test for that before they use the numbers.
    int lo = image.width(), hi = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 128)
                lo = std::min(lo, x), hi = std::max(hi, x);
    return {lo, hi};
}

// Delivers the event straight to the widget and returns when it has been handled, without moving
// the real pointer. The position is in the target's own coordinates.
void sendMouse(QWidget* target, QEvent::Type type, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
{
    // Holds the buttons that are down after the event: none after a release, and none during a
    // move, so a move is a hover and not a drag.
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::MouseButtons() : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(pos), QPointF(target->mapToGlobal(pos)),
                  type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
    QApplication::sendEvent(target, &e);
}

// The event carries a key code but no text, so it can drive commands such as arrows, Enter and
// Escape but cannot type a character.
void sendKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent e(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &e);
    QCoreApplication::processEvents(); // the view commits and closes its editor queued
}

// The grid's open in-place editor (closed ones are hidden until they are deleted), or null.
TDBXGridInplaceEdit* openEditor(const TCustomDBXGrid& grid)
{
    // A closed editor remains a child of the grid until its deferred deletion runs, so finding a
    // child is not enough and visibility decides.
    for (auto* e : grid.findChildren<TDBXGridInplaceEdit*>())
        if (e->isVisible())
            return e;
    return nullptr;
}

// Opens the in-place editor on a cell; closed editors are gone first.
TDBXGridInplaceEdit* editCell(TCustomDBXGrid& grid, const QModelIndex& index)
{
    // Deferred deletions are asked for by type because processEvents() may leave them waiting when
    // no event loop is running. Without this, editors from an earlier pass would pile up under the
    // grid.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Making the cell current first brings the dataset to the row, so the editor works on the
    // right record. The result is null if no editor opened, which callers check.
    grid.setCurrentIndex(index);
    grid.edit(index);
    return openEditor(grid);
}

// Ends the edit with Escape and destroys the editor, so the caller's pointer is dead afterwards. A
// shown drop-down list has to be closed first, since Escape would then close the list and not the
// edit.
void endEdit(QWidget* editor)
{
    sendKey(editor, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace

TEST_F(DbGridSql, CtrlDelAsksAndDeletesAsTheOptionsSay)
{
    struct Case {
        TDBGridOptions Options;
        std::vector<TModalResult> Answers;
        int Asked;
        int Left;
    };
    // The cases run on the same table one after the other, so the remaining rows carry over: 4
    // after the refusal, 3 after the first deletion, 2 after the one without a question.
    const Case cases[] = {
        {DefaultDBGridOptions, {mrCancel}, 1, 4},
        {DefaultDBGridOptions, {mrOk}, 1, 3},
        {TDBGridOptions(DefaultDBGridOptions & ~dgConfirmDelete), {}, 0, 2},
    };
    for (const Case& c : cases) {
        grid.SetOptions(c.Options);
        // A new script per case starts with no recorded calls, so the count below belongs to this
        // case alone.
        TMessageBoxScript answers;
        for (TModalResult r : c.Answers)
            answers.Answer(r);
        ds.First();
        sendKey(&grid, Qt::Key_Delete, Qt::ControlModifier);
        // Has to stop the test on a mismatch, because the next check reads the first recorded
        // call.
        ASSERT_EQ(int(answers.Calls().size()), c.Asked);
        if (c.Asked) {
            EXPECT_EQ(answers.Calls()[0].Text, u"Удалить запись?");
        }
        EXPECT_EQ(ds.RecordCount(), c.Left);
    }
    // Counts the rows in the database itself, to see that the deletions did not stop at the
    // dataset's own list.
    TSqlDataSet check;
    check.SetConnection(&conn);
    check.SetSQL(QStringLiteral("SELECT COUNT(*) FROM items"));
    check.Open();
    EXPECT_EQ(check.Fields(0)->AsInteger(), 2);

    // A read-only grid deletes nothing; a read-only dataset says why.
    grid.ReadOnly = true;
    sendKey(&grid, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(ds.RecordCount(), 2);
    grid.ReadOnly = false;
    ds.Close();
    // ReadOnly is set between closing and opening, so the dataset comes up read-only as a whole.
    ds.ReadOnly = true;
    ds.Open();
    TMessageBoxScript answers{mrOk};
    sendKey(&grid, Qt::Key_Delete, Qt::ControlModifier);
    // The key still reaches the dataset here, because the grid allows deleting, and the refusal
    // arrives as a message box.
    EXPECT_EQ(answers.Texts().last(), u"Невозможно изменить набор данных только для чтения");
    EXPECT_EQ(ds.RecordCount(), 2);
}

TEST_F(DbGridSql, OptionsShowAtOnceAndAnUntouchedNewRowGoesOnExit)
{
    grid.SetOptions(DefaultDBGridOptions);
    EXPECT_FALSE(grid.horizontalHeader()->isHidden());
    EXPECT_FALSE(grid.verticalHeader()->isHidden());
    EXPECT_TRUE(grid.showGrid());
    // The given set replaces the former options completely. Titles, row indicator and grid lines
    // are not in it and therefore vanish, and row selection switches off editing in place.
    grid.SetOptions(dgRowSelect | dgCancelOnExit);
    EXPECT_TRUE(grid.horizontalHeader()->isHidden());
    EXPECT_TRUE(grid.verticalHeader()->isHidden());
    EXPECT_FALSE(grid.showGrid());
    EXPECT_EQ(grid.selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(grid.editTriggers(), QAbstractItemView::NoEditTriggers);

    ds.Insert();
    // The event is sent by hand, so the result does not depend on the test window really having
    // the focus.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&grid, &out);
    // Nothing was entered into the new row, so leaving the grid cancels the insert.
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    ds.Insert();
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("pin"));
    QApplication::sendEvent(&grid, &out);
    // Once a field has a value the row is kept, and the insert goes on waiting for a post or a
    // cancel.
    EXPECT_EQ(ds.State(), TDataSetState::dsInsert);
    ds.Cancel();
}

TEST_F(DbGridSql, CellTextSitsAtTheMirroredEdge)
{
    TColumn* name = grid.Columns(columnOf("name"));
    const QModelIndex index = grid.Model()->index(0, name->Index()); // "bolt"
    struct Case {
        TAlignment alignment;
        bool rtl;
        bool atRight;
    };
    const Case cases[] = {
        {taLeftJustify, false, false},
        {taLeftJustify, true, true},
        {taRightJustify, false, true},
        {taRightJustify, true, false},
    };
    // Each case paints one cell into a blank 200-pixel image through the delegate and finds the
    // text by its dark pixels. The short word "bolt" fits in one half, so the middle at 100 tells
    // left from right.
    for (const Case& c : cases) {
        name->Alignment = c.alignment;
        grid.setLayoutDirection(c.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        QImage image(200, 22, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = grid.palette();
        // Black on white is set explicitly, so the search for dark pixels works whatever colours
        // the platform's theme has.
        option.palette.setColor(QPalette::Base, Qt::white);
        option.palette.setColor(QPalette::Text, Qt::black);
        {
            // The painter lives in its own block because it has to finish before the image is
            // read.
            QPainter painter(&image);
            grid.itemDelegate()->paint(&painter, option, index);
        }
        const auto [lo, hi] = inkColumns(image);
        ASSERT_LE(lo, hi) << "no text drawn";
        if (c.atRight) {
            EXPECT_GT(lo, 100) << int(c.alignment) << c.rtl;
            EXPECT_GE(hi, 190) << int(c.alignment) << c.rtl; // 2 px in from the edge
        } else {
            EXPECT_LT(hi, 100) << int(c.alignment) << c.rtl;
            EXPECT_LE(lo, 9) << int(c.alignment) << c.rtl;
        }
    }
    // Check and glyph cells stay centred: both directions paint the same picture.
    TColumn* flag = grid.Columns(columnOf("flag"));
    flag->ValueChecked = QStringLiteral("Y");
    flag->ValueUnchecked = QStringLiteral("N");
    QImage glyphs[2];
    for (bool rtl : {false, true}) {
        grid.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        QImage& image = glyphs[rtl];
        // An odd width has a true middle column: 61 pixels put it at column 30, the value the
        // glyph's centre is compared with below.
        image = QImage(61, 22, QImage::Format_RGB32);
        image.fill(Qt::white);
        QStyleOptionViewItem option;
        option.rect = image.rect();
        option.palette = grid.palette();
        QPainter painter(&image);
        grid.itemDelegate()->paint(&painter, option, grid.Model()->index(0, flag->Index()));
    }
    EXPECT_EQ(glyphs[0], glyphs[1]);
    const auto [glyphLo, glyphHi] = inkColumns(glyphs[1]);
    // The centre is the mean of the outermost dark columns. Three pixels of tolerance allow for a
    // check mark whose ink is not symmetric.
    EXPECT_NEAR((glyphLo + glyphHi) / 2.0, 30, 3);

    // Titles mirror the same way.
    name->TitleAlignment = taLeftJustify;
    grid.setLayoutDirection(Qt::RightToLeft);
    const int title = grid.Model()->headerData(name->Index(), Qt::Horizontal, Qt::TextAlignmentRole).toInt();
    // Qt's horizontal mask includes the AlignAbsolute bit, so the comparison covers that flag as
    // well as the side.
    EXPECT_EQ(title & Qt::AlignHorizontal_Mask, Qt::AlignRight | Qt::AlignAbsolute);
    name->TitleAlignment = taCenter;
    EXPECT_EQ(grid.Model()->headerData(name->Index(), Qt::Horizontal, Qt::TextAlignmentRole).toInt()
                  & Qt::AlignHorizontal_Mask,
              Qt::AlignHCenter | Qt::AlignAbsolute);
}

// Walks one pick-list editor through its layout, mouse handling and keys, first left-to-right and
// then right-to-left. The steps build on each other, as each starts with the list and the field in
// the state the previous one left.
TEST_F(DbGridSql, EditorButtonSitsAtTheLeadingEdgesFarSide)
{
    TColumn* kind = grid.Columns(columnOf("kind"));
    // The long entry makes the list wider than the editor. Otherwise both edges would line up and
    // the check of the leading edge would prove nothing.
    kind->PickList = {QStringLiteral("Yes"), QStringLiteral("No, and a rather long entry")};
    kind->PickValues() = {QStringLiteral("1"), QStringLiteral("2")};
    const QModelIndex index = grid.Model()->index(0, kind->Index());
    grid.show();
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl ? "right-to-left" : "left-to-right");
        grid.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        ds.First();
        auto* editor = editCell(grid, index);
        ASSERT_NE(editor, nullptr);
        ASSERT_EQ(editor->EditStyle(), TEditStyle::esPickList);
        const QRect button = editor->ButtonRect();
        const QRect text = editor->TextRect();
        ASSERT_FALSE(button.isEmpty());
        // The button takes its width from the style's scroll bar, so the expected number is asked
        // from the same style and not written down.
        EXPECT_EQ(button.width(), editor->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, editor));
        if (rtl)
            EXPECT_EQ(button.left(), 0);
        else
            EXPECT_EQ(button.right(), editor->width() - 1);
        EXPECT_FALSE(text.intersects(button));
        // Together with the check for overlap, this means the two areas share out the editor with
        // no gap between them.
        EXPECT_EQ(text.united(button), editor->rect());
        // The line edit lays its text out beside the button, not under it.
        const QMargins margins = editor->textMargins();
        EXPECT_EQ(rtl ? margins.left() : margins.right(), button.width());

        // Over the button the cursor is an arrow; over the text a text cursor.
        sendMouse(editor, QEvent::MouseMove, button.center());
        EXPECT_EQ(editor->cursor().shape(), Qt::ArrowCursor);
        sendMouse(editor, QEvent::MouseMove, text.center());
        EXPECT_EQ(editor->cursor().shape(), Qt::IBeamCursor);

        // A press on the text drops nothing; a press on the button drops the list at the
        // leading edge, as wide as its widest entry.
        sendMouse(editor, QEvent::MouseButtonPress, text.center());
        sendMouse(editor, QEvent::MouseButtonRelease, text.center());
        EXPECT_FALSE(editor->ListVisible());
        sendMouse(editor, QEvent::MouseButtonPress, button.center());
        ASSERT_TRUE(editor->ListVisible());
        EXPECT_TRUE(editor->Pressed());
        sendMouse(editor, QEvent::MouseButtonRelease, button.center());
        // The press has already opened the list, and releasing on the button must not close it
        // again.
        EXPECT_TRUE(editor->ListVisible());
        const QRect list = editor->List()->geometry();
        // The list's geometry is compared in screen coordinates, so the editor's rectangle has to
        // be converted from its own.
        const QRect global(editor->mapToGlobal(QPoint(0, 0)), editor->size());
        EXPECT_GT(list.width(), editor->width());
        if (rtl)
            EXPECT_EQ(list.right(), global.right());
        else
            EXPECT_EQ(list.left(), global.left());
        EXPECT_EQ(editor->List()->currentRow(), 0); // the entry of the edit text
        // Double clicks over the button do nothing; a second press closes the list unaccepted.
        sendMouse(editor, QEvent::MouseButtonDblClick, button.center());
        EXPECT_TRUE(editor->ListVisible());
        sendMouse(editor, QEvent::MouseButtonPress, button.center());
        EXPECT_FALSE(editor->ListVisible());
        EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 1);

        // Keys: Alt+Down drops it, Down moves, Enter accepts and the editor stays open.
        sendKey(editor, Qt::Key_Down, Qt::AltModifier);
        ASSERT_TRUE(editor->ListVisible());
        // The list opened on entry 0, so one step down reaches entry 1, whose stored value is 2.
        sendKey(editor, Qt::Key_Down);
        sendKey(editor, Qt::Key_Return);
        EXPECT_FALSE(editor->ListVisible());
        // The same pointer coming back means Enter was used up by the list and did not also close
        // the editor.
        EXPECT_EQ(openEditor(grid), editor);
        EXPECT_EQ(editor->text(), u"No, and a rather long entry");
        EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 2);
        // Typing while the list is shown searches its entries.
        sendKey(editor, Qt::Key_Down, Qt::AltModifier);
        for (int key : {Qt::Key_Y, Qt::Key_Backspace, Qt::Key_N, Qt::Key_O}) {
            // These events are built by hand since the search needs the typed character, which
            // sendKey() leaves out. The sequence searches for "y", takes it back and then types
            // "no", so the search text also has to cope with being emptied.
            QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier,
                        key == Qt::Key_Backspace ? QString() : QKeySequence(key).toString().toLower());
            QApplication::sendEvent(editor, &e);
        }
        EXPECT_EQ(editor->List()->SearchText(), u"no");
        EXPECT_EQ(editor->List()->currentRow(), 1);
        EXPECT_EQ(editor->text(), u"No, and a rather long entry"); // the editor's text is untouched
        // The list is open at this point, so Escape closes it and the editor stays.
        sendKey(editor, Qt::Key_Escape);
        // Escape closes a shown list without accepting, still without ending the edit.
        sendKey(editor, Qt::Key_Up, Qt::AltModifier);
        // Moves the highlight up to "Yes" so that there is something to discard; the field must
        // still hold 2 after the Escape.
        sendKey(editor, Qt::Key_Up);
        sendKey(editor, Qt::Key_Escape);
        EXPECT_FALSE(editor->ListVisible());
        EXPECT_EQ(openEditor(grid), editor);
        EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 2);
        endEdit(editor); // now it ends the edit
        EXPECT_EQ(openEditor(grid), nullptr);
        // Brings kind back to 1, which the right-to-left pass expects when it opens the list and
        // looks for entry 0.
        ds.Cancel();
    }
}

TEST_F(DbGridSql, AnOpenEditorKeepsItsTextUntilItsOwnFieldChanges)
{
    const QModelIndex index = grid.Model()->index(0, columnOf("name"));
    grid.show();
    ds.First();
    auto* editor = editCell(grid, index);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->text(), u"bolt");
    // The text is in the editor alone and has not been stored, so a careless refresh from the
    // dataset would lose it.
    editor->setText(QStringLiteral("bolt M6"));
    // Another field of the row changes: what the user typed stays.
    ds.Edit();
    ds.FieldByName(QStringLiteral("kind"))->SetAsInteger(7);
    // Runs queued updates, so the check also sees a refresh that arrives later and not during the
    // field change.
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text(), u"bolt M6");
    // The editor's own field changes behind it: the editor shows the new value.
    ds.FieldByName(QStringLiteral("name"))->SetAsString(QStringLiteral("nail"));
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text(), u"nail");
    ds.Cancel();
}

TEST_F(DbGridSql, EllipsisButtonClicksOnItsSideOnly)
{
    const int col = columnOf("name");
    grid.Columns(col)->ButtonStyle = TColumnButtonStyle::cbsEllipsis;
    int clicks = 0;
    grid.OnEditButtonClick = [&](TCustomDBXGrid*) { ++clicks; };
    grid.show();
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl ? "right-to-left" : "left-to-right");
        grid.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        const QModelIndex index = grid.Model()->index(0, col);
        auto* editor = editCell(grid, index);
        ASSERT_NE(editor, nullptr);
        // The counter is shared by both passes and starts anew in each, so the exact totals below
        // hold for either direction.
        clicks = 0;
        const QRect button = editor->ButtonRect();
        EXPECT_EQ(rtl ? button.left() : button.right(), rtl ? 0 : editor->width() - 1);
        // Where the button is in the other direction is text here.
        const QPoint mirrored(editor->width() - 1 - button.center().x(), button.center().y());
        // A full click on the mirrored spot must count as a click into the text. It would fire if
        // hit testing ignored the layout direction.
        sendMouse(editor, QEvent::MouseButtonPress, mirrored);
        sendMouse(editor, QEvent::MouseButtonRelease, mirrored);
        EXPECT_EQ(clicks, 0);
        sendMouse(editor, QEvent::MouseButtonPress, button.center());
        EXPECT_TRUE(editor->Pressed());
        EXPECT_EQ(clicks, 0); // fires on release
        sendMouse(editor, QEvent::MouseButtonRelease, button.center());
        EXPECT_EQ(clicks, 1);
        // Ctrl+Enter is the keyboard's way to press the button, so the count goes up by one more.
        sendKey(editor, Qt::Key_Return, Qt::ControlModifier);
        EXPECT_EQ(clicks, 2);
        EXPECT_EQ(openEditor(grid), editor); // Ctrl+Enter does not end the edit
        endEdit(editor);
    }
}

TEST_F(DbGridSql, LookupDropDownAlignmentSwapsForRightToLeft)
{
    TColumn* kind = grid.Columns(columnOf("kind"));
    kind->SetLookupDataSource(&kindSource);
    kind->SetKeyField(QStringLiteral("code"));
    kind->SetListField(QStringLiteral("title"));
    kind->SetDropDownWidth(250); // wider than the cell
    kinds.Open();
    grid.show();
    const QModelIndex index = grid.Model()->index(1, kind->Index());
    struct Case {
        TDropDownAlign align;
        bool rtl;
        bool rightEdgesMeet;
    };
    // Right-to-left turns daLeft into alignment at the right edges and daRight into alignment at
    // the left ones, so each side is reached once in each direction.
    const Case cases[] = {{daLeft, true, true}, {daLeft, false, false}, {daRight, true, false}, {daRight, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.align) << c.rtl);
        kind->SetDropDownAlign(c.align);
        grid.setLayoutDirection(c.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        auto* editor = editCell(grid, index);
        ASSERT_NE(editor, nullptr);
        ASSERT_EQ(editor->EditStyle(), TEditStyle::esDataList);
        sendMouse(editor, QEvent::MouseButtonPress, editor->ButtonRect().center());
        sendMouse(editor, QEvent::MouseButtonRelease, editor->ButtonRect().center());
        ASSERT_TRUE(editor->ListVisible());
        const QRect list = editor->List()->geometry();
        const QRect global(editor->mapToGlobal(QPoint(0, 0)), editor->size());
        // The width set on the column is used exactly, in place of the widest entry.
        EXPECT_EQ(list.width(), 250);
        if (c.rightEdgesMeet)
            EXPECT_EQ(list.right(), global.right());
        else
            EXPECT_EQ(list.left(), global.left());
        EXPECT_EQ(editor->List()->currentRow(), 2); // "plastic", the row's kind
        // Releasing the mouse on an entry of the list accepts it: the key of "zero".
        const QRect item = editor->List()->visualItemRect(editor->List()->item(0));
        sendMouse(editor->List()->viewport(), QEvent::MouseButtonPress, item.center());
        sendMouse(editor->List()->viewport(), QEvent::MouseButtonRelease, item.center());
        EXPECT_FALSE(editor->ListVisible());
        // The key 0 is an ordinary value here and must be stored as such, not be taken for
        // "nothing chosen".
        EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 0);
        // Restores kind 2 before the next case, which expects the list to open on "plastic" again.
        ds.Cancel();
        endEdit(editor);
    }
}

TEST_F(DbGridSql, RightToLeftClicksAndEditsTargetTheirColumn)
{
    grid.setLayoutDirection(Qt::RightToLeft);
    grid.show();
    QApplication::processEvents();
    const int last = grid.ColumnCount() - 1;
    // The first column is drawn at the right.
    EXPECT_GT(grid.visualRect(grid.Model()->index(0, 0)).center().x(),
              grid.visualRect(grid.Model()->index(0, last)).center().x());
    for (int col = 0; col <= last; ++col) {
        // visualRect() already takes the layout direction into account, so a click at its centre
        // must lead back to the same logical column.
        const QPoint at = grid.visualRect(grid.Model()->index(2, col)).center();
        sendMouse(grid.viewport(), QEvent::MouseButtonPress, at);
        sendMouse(grid.viewport(), QEvent::MouseButtonRelease, at);
        EXPECT_EQ(grid.currentIndex().column(), col);
        EXPECT_EQ(grid.currentIndex().row(), 2);
    }
    EXPECT_EQ(ds.RecNo(), 3);

    // Typing into a cell stores into that cell's field and no other.
    const int name = columnOf("name");
    const QModelIndex index = grid.Model()->index(1, name);
    auto* editor = editCell(grid, index);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->Column(), name);
    EXPECT_TRUE(grid.visualRect(index).contains(editor->geometry().center()));
    editor->setText(QStringLiteral("nut RTL"));
    // Enter hands the text over to the field but does not post the row, so the Cancel() at the end
    // still undoes it.
    sendKey(editor, Qt::Key_Return);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("name"))->AsString(), u"nut RTL");
    // The neighbouring columns are checked because a mistake in mirroring would put the text into
    // one of them.
    EXPECT_EQ(ds.FieldByName(QStringLiteral("kind"))->AsInteger(), 2);
    EXPECT_EQ(ds.FieldByName(QStringLiteral("flag"))->AsString(), u"N");
    ds.Cancel();
}

// Opens the viewers on a small dataset and checks that they show the current record and write
// changes back through its fields. They share one dataset, so moving or editing it affects both.
TEST(DbGridViewers, PictureAndMemoViewersFollowTheRecord)
{
    testsupport::TempRegistry registry; // the viewers store their bars
    MemDataSet ds;
    ds.defs = {{QStringLiteral("PIC"), ftGraphic}, {QStringLiteral("NOTE"), ftMemo}, {QStringLiteral("N"), ftInteger}};
    ds.rows = {{PictureToBlob(sampleImage()), QStringLiteral("hello"), 1}, {QVariant(), QVariant(), 2}};
    ds.Open();
    TDataSource source;
    source.SetDataSet(&ds);
    TDBXGrid grid;
    grid.SetDataSource(&source);
    grid.resize(400, 200);
    grid.show();

    const QRect cell = grid.visualRect(grid.Model()->index(0, 0));
    // The double click is sent to the viewport, which is where a table view receives its mouse
    // events; on a picture cell it opens the viewer.
    QMouseEvent dclick(QEvent::MouseButtonDblClick, QPointF(cell.center()),
                       QPointF(grid.viewport()->mapToGlobal(cell.center())), Qt::LeftButton, Qt::LeftButton,
                       Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &dclick);
    TImageFieldViewForm* viewer = ImageFieldViewForm();
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->Scale(), 3);
    EXPECT_EQ(viewer->ImageSize(), QSize(5, 3));
    EXPECT_EQ(viewer->StatusText(), u"Изображение 5x3");
    viewer->SetScale(1);
    // Scale 3 is the original size, and each step down doubles it: 5x3 at 3, 10x6 at 2 and 20x12
    // at 1.
    EXPECT_EQ(viewer->ImageSize(), QSize(20, 12));
    ds.Next();
    EXPECT_TRUE(viewer->EmptyShown());
    EXPECT_EQ(viewer->StatusText(), u"Изображения нет");
    // A further call returns the viewer that is already open, so there is one picture viewer at a
    // time.
    EXPECT_EQ(ShowPictureField(&ds, ds.Fields(0), true), viewer); // reused

    TMemoFieldViewForm* memo = ShowMemoField(&ds, ds.Fields(1), true);
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->windowTitle(), u"Поле \"NOTE\"");
    ds.First();
    EXPECT_EQ(memo->Editor()->toPlainText(), u"hello");
    memo->Editor()->setPlainText(QStringLiteral("hello world"));
    // Changing the text starts the edit by itself, so the user needs no separate edit command.
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    ds.Post();
    EXPECT_EQ(ds.Fields(1)->AsString(), u"hello world");
    ds.Fields(1)->ReadOnly = true;
    // Changing the field's ReadOnly flag does not refresh the viewer by itself in this test, so
    // the text and status are loaded again. "hello world" has 11 characters.
    memo->LoadText();
    EXPECT_EQ(memo->StatusText(), u"В тексте 11 символов (только для чтения)");
    EXPECT_EQ(ShowMemoField(&ds, ds.Fields(2), true), nullptr); // not a memo: the viewer empties
    EXPECT_TRUE(memo->Editor()->toPlainText().isEmpty());

    // Clipboard commands write the field in the headed form.
    ds.First();
    ShowPictureField(&ds, ds.Fields(0), true);
    // Cut copies the picture and clears the field, so what the paste brings back must come from
    // the clipboard.
    viewer->CutToClipboard();
    EXPECT_TRUE(ds.Fields(0)->IsNull());
    viewer->PasteFromClipboard();
    EXPECT_EQ(PictureFromBlob(ds.Fields(0)->Value().toByteArray()).convertToFormat(QImage::Format_RGB32),
              sampleImage());
    // The explicit length is needed because the expected bytes include zeros.
    EXPECT_EQ(ds.Fields(0)->Value().toByteArray().left(4), QByteArray("\x01\x00\x00\x01", 4));
    viewer->DeletePicture();
    EXPECT_TRUE(viewer->EmptyShown());
    ds.Cancel();

    // An empty field is not printed.
    TMessageBoxScript answers({mrOk});
    ShowPictureField(&ds, ds.Fields(0), true);
    ds.Next();
    TPrinter printer;
    printer.SetOutputFileName(QString());
    viewer->Print(printer);
    // The one recorded box is the refusal, shown in place of a printed page.
    ASSERT_EQ(answers.Calls().size(), 1u);
    EXPECT_EQ(answers.Calls()[0].Text, u"Поле пустое, печать невозможна");
    // The viewers are not owned by the grid, so the test frees them while the dataset they show
    // still exists.
    delete memo;
    delete viewer;
    // Destroying the viewer also clears the global pointer, so a later call starts with a new one.
    EXPECT_EQ(ImageFieldViewForm(), nullptr);
}

// Pages of a PDF file the printer wrote.
int pdfPages(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray bytes = f.readAll();
    // The character after the name is part of each pattern, so the "/Type /Pages" node that groups
    // the pages is not counted. This relies on the page objects standing uncompressed in the file.
    return int(bytes.count("/Type /Page\n") + bytes.count("/Type /Page\r") + bytes.count("/Type /Page/")
               + bytes.count("/Type /Page "));
}

TEST(DbGridViewers, PrintingAsksTheDialogAndPrintsEveryPage)
{
    testsupport::TempDir dir;
    QStringList lines;
    // 400 lines need at least five pages as soon as a page holds fewer than 100 of them, which is
    // where the minimum for the memo comes from.
    for (int i = 0; i < 400; ++i)
        lines << QStringLiteral("line %1").arg(i);
    MemDataSet ds;
    ds.defs = {{QStringLiteral("M"), ftMemo}, {QStringLiteral("P"), ftGraphic}};
    ds.rows = {{lines.join(u'\n'), PictureToBlob(sampleImage())}};
    ds.Open();
    TMemoFieldViewForm* memo = ShowMemoField(&ds, ds.Fields(0), true);
    TImageFieldViewForm* viewer = ShowPictureField(&ds, ds.Fields(1), true);
    int asked = 0;
    bool answer = false;
    // The handler replaces the print dialog for the whole program and holds references to local
    // variables, so the previous one has to be put back before the test returns.
    const TPrintDialogHandler previous = SetPrintDialogHandler([&](IPrinterDevice&) {
        ++asked;
        return answer;
    });
    struct Case {
        TFieldViewForm* Form;
        int MinPages;
    };
    for (const Case& c : {Case{memo, 5}, Case{viewer, 1}}) {
        TPrinter printer;
        // The counter stands at 0 for the first form and at 2 for the second, so the files are
        // p0.pdf and p2.pdf, and the check for a missing file is not misled by an earlier print.
        const QString out = dir.file(QStringLiteral("p%1.pdf").arg(asked));
        printer.SetOutputFileName(out);
        // Compares the pointer to find out which viewer is meant and calls Print() on its own
        // type, not through the base pointer.
        const auto print = [&] { return c.Form == memo ? memo->Print(printer) : viewer->Print(printer); };
        answer = false;
        EXPECT_FALSE(print());
        // A declined dialog must leave nothing behind, not even an empty file.
        EXPECT_FALSE(QFileInfo::exists(out));
        answer = true;
        EXPECT_TRUE(print());
        EXPECT_GE(pdfPages(out), c.MinPages);
    }
    // Two viewers, each printed once with a refusal and once with consent.
    EXPECT_EQ(asked, 4);
    SetPrintDialogHandler(previous);
    delete memo;
    delete viewer;
}

TEST(DbGridViewers, NavigatorFollowsPositionAndState)
{
    MemDataSet ds;
    ds.defs = {{QStringLiteral("N"), ftInteger}};
    ds.rows = {{1}, {2}, {3}};
    ds.Open();
    TDataSource source;
    source.SetDataSet(&ds);
    TDBNavigator nav;
    nav.SetDataSource(&source);
    // Turns the buttons' states into a string of ones and zeros in the order of the enumeration,
    // so one comparison shows the whole bar.
    auto enabled = [&nav] {
        QString s;
        for (int b = 0; b < NavigateBtnCount; ++b)
            s += nav.Button(TNavigateBtn(b))->isEnabled() ? u'1' : u'0';
        return s;
    };
    // first, prior, next, last, delete, post, cancel, refresh
    EXPECT_EQ(enabled(), u"00111001");
    nav.BtnClick(nbLast);
    EXPECT_EQ(ds.RecNo(), 3);
    // On the last record next and last go off, while first and prior come on; delete and refresh
    // stay available.
    EXPECT_EQ(enabled(), u"11001001");
    nav.BtnClick(nbPrior);
    EXPECT_EQ(ds.RecNo(), 2);
    EXPECT_EQ(enabled(), u"11111001");
    ds.Edit();
    ds.Fields(0)->SetAsInteger(20);
    // Looks at the last three buttons: during an edit post and cancel are on and refresh is off.
    EXPECT_EQ(enabled().mid(5), u"110");
    nav.BtnClick(nbCancel);
    EXPECT_EQ(ds.Fields(0)->AsInteger(), 2);
    ds.Edit();
    ds.Fields(0)->SetAsInteger(20);
    nav.BtnClick(nbPost);
    EXPECT_EQ(ds.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(ds.Fields(0)->AsInteger(), 20);
    nav.BtnClick(nbFirst);
    EXPECT_EQ(ds.RecNo(), 1);
    {
        // The answers are used up in order: the first delete is declined and keeps three records,
        // the second goes through.
        TMessageBoxScript answers{mrCancel, mrOk};
        nav.BtnClick(nbDelete);
        EXPECT_EQ(ds.RecordCount(), 3);
        nav.BtnClick(nbDelete);
        EXPECT_EQ(answers.Texts(), (QStringList{QStringLiteral("Удалить запись?"), QStringLiteral("Удалить запись?")}));
        EXPECT_EQ(ds.RecordCount(), 2);
        // After the first record is deleted the next one takes its place as the current record,
        // and that is the one changed to 20 above.
        EXPECT_EQ(ds.Fields(0)->AsInteger(), 20);
    }
    ds.Close();
    EXPECT_EQ(enabled(), u"00000000");
}

TEST(DbGridViewers, MemoCommandsFilesAndBars)
{
    testsupport::TempRegistry registry; // the bars' visibility is stored
    testsupport::TempDir dir;
    MemDataSet ds;
    ds.defs = {{QStringLiteral("NOTE"), ftMemo}};
    ds.rows = {{QStringLiteral("hello")}, {QVariant()}};
    ds.Open();
    TMemoFieldViewForm* memo = ShowMemoField(&ds, ds.Fields(0), false);
    ASSERT_NE(memo, nullptr);
    // The last argument decides whether the record buttons are shown. Post stays visible either
    // way, since an edited text must still be stored.
    EXPECT_FALSE(memo->Navigator()->Button(nbFirst)->isVisible());
    EXPECT_TRUE(memo->Navigator()->Button(nbPost)->isVisible());
    ShowMemoField(&ds, ds.Fields(0), true);
    EXPECT_TRUE(memo->Navigator()->Button(nbFirst)->isVisible());

    using C = TMemoFieldViewForm;
    EXPECT_TRUE(memo->Command(C::mcSaveAs)->isEnabled());
    EXPECT_FALSE(memo->Command(C::mcCut)->isEnabled()) << "no selection";
    memo->Command(C::mcSelectAll)->trigger();
    EXPECT_TRUE(memo->Command(C::mcCut)->isEnabled());
    memo->Command(C::mcCopy)->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), u"hello");
    memo->Command(C::mcDelete)->trigger();
    EXPECT_EQ(ds.State(), TDataSetState::dsEdit);
    EXPECT_TRUE(ds.Fields(0)->IsNull()) << "an emptied text clears the field";
    // Saving needs some text, so clearing the field also disables the command.
    EXPECT_FALSE(memo->Command(C::mcSaveAs)->isEnabled());
    EXPECT_TRUE(memo->Command(C::mcUndo)->isEnabled());
    memo->Command(C::mcUndo)->trigger();
    // Undo works on the editor's text, and the restored text flows back into the field as typing
    // does.
    EXPECT_EQ(ds.Fields(0)->AsString(), u"hello");
    ds.Cancel();

    // Save as and load through the (scripted) file dialogs; Windows text is read as ANSI.
    const QString saved = dir.file(QStringLiteral("note.txt"));
    const QString ansi = dir.file(QStringLiteral("ansi.txt"));
    {
        // The file object lives in its own block, so it is closed and its bytes are written out
        // before the viewer loads the file.
        QFile f(ansi);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2")); // "Привет" in Windows-1251
    }
    // Both dialog handlers hold this variable by reference, so assigning to it picks the file for
    // the next command.
    QString answer = saved;
    auto previous =
        SetSaveDialogHandler([&answer](const TOpenDialogOptions&) { return std::optional<QString>(answer); });
    auto previousOpen =
        SetOpenDialogHandler([&answer](const TOpenDialogOptions&) { return std::optional<QString>(answer); });
    memo->Command(C::mcSaveAs)->trigger();
    QFile check(saved);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    // The file holds just the text, with no line end or byte order mark added.
    EXPECT_EQ(check.readAll(), QByteArray("hello"));
    answer = ansi;
    memo->Command(C::mcLoad)->trigger();
    EXPECT_EQ(ds.Fields(0)->AsString(), u"Привет");
    ds.Cancel();
    answer = dir.file(QStringLiteral("missing.txt"));
    {
        TMessageBoxScript boxes({mrOk});
        memo->Command(C::mcLoad)->trigger();
        EXPECT_EQ(boxes.Calls().size(), 1u) << "a missing file is reported";
    }
    // The handlers refer to a local variable, so the former ones are put back before it goes out
    // of scope.
    SetSaveDialogHandler(previous);
    SetOpenDialogHandler(previousOpen);

    // The bars are toggled by their menu items.
    EXPECT_TRUE(memo->StatusBarVisible());
    memo->StatusBarToggle()->trigger();
    EXPECT_FALSE(memo->StatusBarVisible());
    EXPECT_TRUE(memo->StatusBar()->isHidden());
    memo->SetToolBarVisible(false);
    // The coupling goes both ways: the menu item above hid its bar, and hiding a bar from code
    // unchecks the item.
    EXPECT_FALSE(memo->ToolBarToggle()->isChecked());
    memo->close(); // saves the settings and frees the viewer
    // Lets the viewer's own destruction happen. The old pointer must not be used from here until a
    // new viewer is assigned to it.
    QApplication::processEvents();
    EXPECT_EQ(MemoFieldViewForm(), nullptr);
    memo = ShowMemoField(&ds, ds.Fields(0), true);
    EXPECT_FALSE(memo->StatusBarVisible()) << "kept from the closed viewer";
    delete memo;
}

TEST(DbGridViewers, PictureFilesKeepTheHeaderAndBareFilesStillLoad)
{
    testsupport::TempRegistry registry; // the viewers store their bars
    testsupport::TempDir dir;
    MemDataSet ds;
    ds.defs = {{QStringLiteral("PIC"), ftGraphic}};
    ds.rows = {{QVariant()}};
    ds.Open();
    TImageFieldViewForm* viewer = ShowPictureField(&ds, ds.Fields(0), true);
    ASSERT_NE(viewer, nullptr);
    using C = TImageFieldViewForm;
    // An empty field has nothing to save but can still take a picture.
    EXPECT_FALSE(viewer->Command(C::icSaveAs)->isEnabled());
    EXPECT_TRUE(viewer->Command(C::icLoad)->isEnabled());

    const QString bmp = dir.file(QStringLiteral("a.bmp"));
    const QString png = dir.file(QStringLiteral("a.png"));
    const QString junk = dir.file(QStringLiteral("a.txt"));
    ASSERT_TRUE(sampleImage().save(bmp, "BMP"));
    ASSERT_TRUE(sampleImage().save(png, "PNG"));
    {
        QFile f(junk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a picture");
    }
    QFile bmpFile(bmp);
    ASSERT_TRUE(bmpFile.open(QIODevice::ReadOnly));
    // These raw bytes are the reference for storing and for saving, as comparing decoded images
    // would not notice a re-encoded file.
    const QByteArray bmpBytes = bmpFile.readAll();

    viewer->LoadFromFile(bmp);
    const QByteArray stored = ds.Fields(0)->Value().toByteArray();
    EXPECT_EQ(stored.left(4), QByteArray("\x01\x00\x00\x01", 4));
    // The stored length equals the size of the file, without the eight header bytes.
    EXPECT_EQ(qFromLittleEndian<quint32>(stored.constData() + 4), quint32(bmpBytes.size()));
    EXPECT_EQ(stored.mid(8), bmpBytes) << "a BMP file is kept byte for byte";
    EXPECT_EQ(viewer->StatusText(), u"Изображение 5x3");
    EXPECT_TRUE(viewer->ScaleCommand(3)->isChecked());
    viewer->ScaleCommand(2)->trigger();
    EXPECT_EQ(viewer->ImageSize(), QSize(10, 6));
    EXPECT_TRUE(viewer->ScaleCommand(2)->isChecked());
    // The scale commands exclude each other, so choosing one unchecks the former.
    EXPECT_FALSE(viewer->ScaleCommand(3)->isChecked());

    const QString out = dir.file(QStringLiteral("out.bmp"));
    viewer->SaveToFile(out);
    QFile outFile(out);
    ASSERT_TRUE(outFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(outFile.readAll(), bmpBytes) << "the file is saved without the header";

    viewer->LoadFromFile(png); // converted to BMP behind the header
    const QByteArray converted = ds.Fields(0)->Value().toByteArray();
    EXPECT_EQ(converted.mid(8, 2), QByteArray("BM"));
    EXPECT_EQ(PictureFromBlob(converted).convertToFormat(QImage::Format_RGB32), sampleImage());

    // Data that is not an image is reported with an exception, and the failure comes before the
    // field is touched.
    EXPECT_THROW(viewer->LoadFromFile(junk), EInvalidGraphic);
    EXPECT_EQ(ds.Fields(0)->Value().toByteArray(), converted) << "a failed load keeps the field";

    // A stored bare image file (no header) still shows and saves as it is.
    ds.Fields(0)->SetValue(QByteArray(bmpBytes));
    EXPECT_EQ(viewer->StatusText(), u"Изображение 5x3");
    viewer->SaveToFile(out);
    // The file object is still open, with its position at the end after the earlier read. It has
    // to be closed before open() can succeed again and read the new content from the start.
    outFile.close();
    ASSERT_TRUE(outFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(outFile.readAll(), bmpBytes);
    ds.Cancel();
    delete viewer;
}

} // namespace
