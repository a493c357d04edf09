// The login dialog (what it copies back, and that the password never shows) and the item
// selection dialog (tabs only for kinds with names, kind positions, double clicks).
#include "DbLogin.h"
#include "DialogTesting.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>

using dialogtesting::WhenShown;

namespace {

// Both rows type the same new name and password and differ only in the button clicked, so any
// difference in what comes back is due to OK or Cancel.
TEST(DatabaseLogin, OkCopiesTheEditsAndCancelLeavesThemAsHandedIn)
{
    struct Case {
        bool accept;
        bool result;
        QString user;
        QString password;
    };
    const Case cases[] = {
        {true, true, QStringLiteral("boris"), QStringLiteral("s3cret")},
        {false, false, QStringLiteral("anna"), QStringLiteral("old")},
    };
    for (const Case& c : cases) {
        QString user = QStringLiteral("anna");
        QString password = QStringLiteral("old");
        // The handler is registered before the dialog call below because that call returns only
        // once a button has closed the form.
        WhenShown<TDatabaseLoginForm>([&c](TDatabaseLoginForm& f) {
            EXPECT_EQ(f.EditDatabase->text(), u"Склад");
            EXPECT_FALSE(f.EditDatabase->isEnabled());
            EXPECT_EQ(f.EditUserName->text(), u"anna");
            // The box starts empty although "old" was handed in, so the existing password is not
            // put on screen.
            EXPECT_TRUE(f.EditPassword->text().isEmpty());
            EXPECT_EQ(f.EditPassword->echoMode(), QLineEdit::Password);
            EXPECT_EQ(f.windowTitle(), SDatabaseLoginCaption);
            f.EditUserName->setText(QStringLiteral("boris"));
            f.EditPassword->setText(QStringLiteral("s3cret"));
            // The password is not readable through the displayed text.
            EXPECT_FALSE(f.EditPassword->displayText().contains(u"s3cret"));
            (c.accept ? f.ButtonOK : f.ButtonCancel)->click();
        });
        EXPECT_EQ(DatabaseLoginDialog(QStringLiteral("Склад"), user, password), c.result);
        EXPECT_EQ(user, c.user);
        // In the Cancel row the form held "s3cret" when it closed, yet the caller still has "old".
        EXPECT_EQ(password, c.password);
    }
}

// Builds three kinds at array positions 0, 1 and 2 but numbered 1, 2 and 3, so a test can tell a
// position from a number. The lists go in by address, so callers keep them in named locals that
// outlive the dialog call.
std::vector<std::unique_ptr<TDatabaseItems>> kinds(const QStringList& procs, const QStringList& tables,
                                                   const QStringList& views)
{
    std::vector<std::unique_ptr<TDatabaseItems>> k;
    k.push_back(std::make_unique<TDatabaseItems>(QStringLiteral("Процедуры"), 1, &procs));
    k.push_back(std::make_unique<TDatabaseItems>(QStringLiteral("Таблицы"), 2, &tables));
    k.push_back(std::make_unique<TDatabaseItems>(QStringLiteral("Представления"), 3, &views));
    return k;
}

TEST(DatabaseItemSelect, KindsWithoutNamesGetNoTabAndTheChoiceReportsTheArrayPosition)
{
    const QStringList procs, tables{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")},
        views{QStringLiteral("v")};
    WhenShown<TDatabaseItemSelectForm>([](TDatabaseItemSelectForm& f) {
        ASSERT_EQ(f.TabControl->count(), 2);
        EXPECT_EQ(f.TabControl->tabText(0), u"Таблицы");
        EXPECT_EQ(f.ListView->count(), 3);
        EXPECT_FALSE(f.ButtonOk->isEnabled());
        // Selected in the order 2, 1, while the result expected below is b, c: names come back in
        // list order, not in the order they were picked.
        f.ListView->item(2)->setSelected(true);
        f.ListView->item(1)->setSelected(true);
        EXPECT_TRUE(f.ButtonOk->isEnabled());
        f.ButtonOk->click();
    });
    int kind = -1;
    // The old entry must be gone after OK, which shows that the list is replaced and not appended
    // to.
    QStringList selected{QStringLiteral("stale")};
    ASSERT_TRUE(SelectDatabaseItems(kinds(procs, tables, views), kind, selected));
    // The tables are on tab 0 and carry number 2, but sit at position 1 in the array, so 1 can
    // only be the array position.
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(selected, (QStringList{QStringLiteral("b"), QStringLiteral("c")}));

    // The second tab, then Cancel.
    WhenShown<TDatabaseItemSelectForm>([](TDatabaseItemSelectForm& f) {
        // Changing the tab refills the one shared list, here with the single view name.
        f.TabControl->setCurrentIndex(1);
        ASSERT_EQ(f.ListView->count(), 1);
        EXPECT_EQ(f.ListView->item(0)->text(), u"v");
        f.ButtonCancel->click();
    });
    selected.clear();
    EXPECT_FALSE(SelectDatabaseItems(kinds(procs, tables, views), kind, selected));
    EXPECT_TRUE(selected.isEmpty());
}

TEST(DatabaseItemSelect, DoubleClickClosesOnlyWithASelection)
{
    const QStringList none, tables{QStringLiteral("a"), QStringLiteral("b")};
    WhenShown<TDatabaseItemSelectForm>([](TDatabaseItemSelectForm& f) {
        // Nothing is selected yet, so the handler must leave the form open.
        f.ListViewDblClick();
        EXPECT_TRUE(f.isVisible());
        f.ListView->item(0)->setSelected(true);
        // With "a" selected the same call accepts the dialog, so no button click is needed to end
        // it.
        f.ListViewDblClick();
    });
    int kind = -1;
    QStringList selected;
    ASSERT_TRUE(SelectDatabaseItems(kinds(none, tables, none), kind, selected));
    EXPECT_EQ(selected, QStringList{QStringLiteral("a")});
}

TEST(DatabaseItemSelect, AnEmptyCatalogueRaisesWithoutADialog)
{
    const QStringList none;
    // 7 is no position in a three-element array, so finding it unchanged at the end shows that the
    // exception left the output alone.
    int kind = 7;
    QStringList selected;
    try {
        SelectDatabaseItems(kinds(none, none, none), kind, selected);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), SNoDatabaseItems);
    }
    // No handler is registered in this test, because the exception has to come before any form is
    // shown.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(kind, 7);
}

} // namespace
