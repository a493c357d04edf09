// The abort dialog: its texts and values, the buttons' modal results, and the whole path from
// Esc during an operation to the exception that stops it.
#include "FrmtText.h"
#include "PrgrAbrt.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Clicks the named button of the next abort dialog once it is shown (polling, since events may
// be processed before the dialog opens).
void clickWhenShown(const char* button, int attempts = 200)
{
    QTimer::singleShot(5, [button, attempts] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* form = qobject_cast<TProgressAbortForm*>(w); form && form->isVisible()) {
                form->findChild<QPushButton*>(QString::fromLatin1(button))->click();
                return;
            }
        }
        if (attempts > 0)
            clickWhenShown(button, attempts - 1);
        else
            ADD_FAILURE() << "no abort dialog shown";
    });
}

} // namespace

TEST(PrgrAbrt, DialogShowsTextsAndTimes)
{
    TProgressAbortForm form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Прерывание операции"));
    EXPECT_EQ(form.ButtonYes->text(), QStringLiteral("&Прервать"));
    EXPECT_EQ(form.ButtonAll->text(), QStringLiteral("&Прервать все"));
    EXPECT_EQ(form.ButtonNo->text(), QStringLiteral("&Нет"));

    struct Case {
        double percent;
        bool allowAll;
        const char* rest;
    };
    const double second = 1.0 / 86400.0;
    for (const Case c : {Case{25.0, true, "0:00:30.0 с"}, Case{0.0, false, ""}}) {
        form.SetProgress(QStringLiteral("Чтение"), c.allowAll, 100.0, c.percent, 100.0 + 10.0 * second);
        EXPECT_EQ(form.LabelProgressText->Caption(), QStringLiteral("Чтение"));
        EXPECT_EQ(form.LabelTimeValue->text(), QStringLiteral("0:00:10.0 с"));
        EXPECT_EQ(form.LabelTimeRestValue->text(), QString::fromUtf8(c.rest));
        EXPECT_EQ(form.ButtonAll->isVisibleTo(&form), c.allowAll);
    }
}

TEST(PrgrAbrt, ButtonsGiveTheirModalResults)
{
    struct Case {
        const char* button;
        int result;
    };
    TProgressUserInterface ui;
    for (const Case c : {Case{"ButtonYes", 6}, Case{"ButtonAll", 8}, Case{"ButtonNo", 7}}) {
        clickWhenShown(c.button);
        EXPECT_EQ(ui.ShowAbortDialog(QStringLiteral("x"), true, 0, 50), c.result) << c.button;
    }
}

TEST(PrgrAbrt, EscapeDuringAnOperationAbortsIt)
{
    InitializeProgress();
    InitializePrgrAbrt();
    ProgressHooks().ProgressAbortEnabled = true;
    QWidget window;
    window.show();
    BeginProgress(10, QStringLiteral("Операция"), 0);
    QTest::keyClick(&window, Qt::Key_Escape); // delivered synchronously; queue one for the poll too
    QCoreApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    clickWhenShown("ButtonYes");
    EXPECT_THROW(SetProgressPosition(1), EProgressAbortCur);
    EndProgress();
    ProgressHooks().ProgressAbortEnabled = false;
    FinalizePrgrAbrt();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}
