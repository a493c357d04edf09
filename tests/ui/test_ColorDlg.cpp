// The colour dialog: channel edits, the code field and the pickers keep one colour; the apply
// button moves the old colour on and a later cancel returns it; the component's properties go
// through to the live form; a run with OK writes page, palette, cell and title back.
#include "CmplxEdt.h"
#include "CmplxEdtNum.h"
#include "ColorDlg.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Runs Action on the modal dialog once its event loop is up.
void WhenModal(std::function<void(TColorSelectDlg&)> action)
{
    // A timer of 0 fires once an event loop runs, so this has to be called before Execute, which
    // blocks in the dialog's own loop. The action is copied into the timer, but what it captures
    // by reference must live until Execute returns.
    QTimer::singleShot(0, [action] {
        // The cast gives null when no modal widget is up or it is of another type, and the ASSERT
        // then leaves the callback before the form is used.
        auto* form = dynamic_cast<TColorSelectDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(form, nullptr);
        action(*form);
    });
}

} // namespace

TEST(ColorDlg, HexCodeReadsRedGreenBlueFromHighToLow)
{
    // The text reads red first while TColor has red in its low byte, so the digits cannot be used
    // as the number directly. "FF" is taken as 0000FF, which is blue, and empty text counts as 0.
    struct Case {
        const char* text;
        TColor expected;
    } cases[] = {
        {"1A2B3C", RGB(0x1A, 0x2B, 0x3C)},
        {"0000FF", RGB(0, 0, 0xFF)},
        {"FF", RGB(0, 0, 0xFF)}, // short codes fill from the blue end
        {"", clBlack},
        {"FFFFFF", clWhite},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseHexColor(QString::fromLatin1(c.text)), c.expected) << c.text;
    // The formatter writes small letters; the code field shows capitals, as the typing tests
    // expect.
    EXPECT_EQ(FormatHexColor(RGB(0x1A, 0x2B, 0x3C)), QStringLiteral("1a2b3c"));
}

TEST(ColorDlg, ChannelEditsSetTheCodeAndTheColour)
{
    TColorSelectDlg form;
    form.SetNewColor(clWhite);
    form.show();
    for (auto [edit, text] :
         {std::pair{form.IntegerEdit1, "0"}, {form.IntegerEdit2, "0"}, {form.IntegerEdit3, "255"}}) {
        edit->setFocus();
        // Selecting the old text makes the typed digits replace it; otherwise they would be added
        // to the 255 that white left there.
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    // The channels are now 0, 0 and 255, and the edit has to reach the code, the form's colour and
    // the picker alike.
    EXPECT_EQ(form.TextEdit->Text(), QStringLiteral("0000FF"));
    EXPECT_EQ(form.NewColor(), clBlue);
    EXPECT_EQ(form.ColorControls->ColorValue(), clBlue);
}

TEST(ColorDlg, CodeFieldSetsTheChannels)
{
    TColorSelectDlg form;
    form.show();
    form.TextEdit->setFocus();
    form.TextEdit->selectAll();
    QTest::keyClicks(form.TextEdit, "1a2b3c");
    EXPECT_EQ(form.TextEdit->Text(), QStringLiteral("1A2B3C"));
    EXPECT_EQ(form.NewColor(), RGB(0x1A, 0x2B, 0x3C));
    // The code is split by pairs of digits from the left, so 1A goes to the first edit, 2B to the
    // second and 3C to the third.
    EXPECT_EQ(form.IntegerEdit1->Value(), 0x1A);
    EXPECT_EQ(form.IntegerEdit2->Value(), 0x2B);
    EXPECT_EQ(form.IntegerEdit3->Value(), 0x3C);
    // Only hexadecimal digits get in.
    form.TextEdit->selectAll();
    // Both letters are refused and the digits after them are still accepted, so "12" is what
    // remains.
    QTest::keyClicks(form.TextEdit, "zz12");
    EXPECT_EQ(form.TextEdit->Text(), QStringLiteral("12"));
}

TEST(ColorDlg, PickersReportToTheChannels)
{
    TColorSelectDlg form;
    form.ShowPage(cdpRGB3DAdditive);
    // The change starts in the cube, the innermost control, and has to pass through ColorControls
    // to the form. 10, 20 and 30 are 0A, 14 and 1E in the code.
    form.ColorControls->Cube()->SetCubeColor(RGB(10, 20, 30));
    EXPECT_EQ(form.NewColor(), RGB(10, 20, 30));
    EXPECT_EQ(form.TextEdit->Text(), QStringLiteral("0A141E"));
    EXPECT_EQ(form.IntegerEdit2->Value(), 20);
}

TEST(ColorDlg, PaletteTabMakesTheChannelsReadOnly)
{
    TColorSelectDlg form;
    // The tab's index is the page number, so choosing a tab must also switch the type of
    // ColorControls.
    form.TabControl->setCurrentIndex(cdpPalettes);
    EXPECT_EQ(form.ColorControls->ColorControlType(), ctPalette);
    EXPECT_TRUE(form.IntegerEdit1->ReadOnly());
    EXPECT_TRUE(form.TextEdit->ReadOnly());
    form.TabControl->setCurrentIndex(cdpHSBWheel);
    EXPECT_EQ(form.ColorControls->ColorControlType(), ctHSBWheel);
    // Leaving the palette page has to unlock the fields again.
    EXPECT_FALSE(form.IntegerEdit3->ReadOnly());
}

TEST(ColorDlg, HiddenApplyButtonMovesOkAndCancel)
{
    TColorSelectDlg form;
    // The positions are taken before the button is hidden, because SetApplyVisible moves the other
    // two: OK takes the place of Cancel, and Cancel that of Apply.
    const QPoint cancelAt = form.CancelButton->pos(), applyAt = form.ApplyButton->pos();
    form.SetApplyVisible(false);
    EXPECT_FALSE(form.ApplyVisible());
    EXPECT_EQ(form.OKButton->pos(), cancelAt);
    EXPECT_EQ(form.CancelButton->pos(), applyAt);
}

TEST(ColorDlg, ArgbColourSwapsRedAndBlueAndKeepsAlpha)
{
    TExColorDialog dialog;
    // The ARGB number has red in bits 16 to 23 and the colour has it in the low byte. The alpha
    // 0x80 has no place in Color, so it is held separately and joined again when the ARGB value is
    // read.
    dialog.SetARGBColor(0x80FF0000u);
    EXPECT_EQ(dialog.Color(), clRed);
    EXPECT_EQ(dialog.ARGBColor(), 0x80FF0000u);
    EXPECT_EQ(dialog.Alpha(), 0x80);
}

TEST(ColorDlg, StoredPropertiesAreLimited)
{
    TExColorDialog dialog;
    EXPECT_EQ(dialog.Title(), QStringLiteral("Выбор цвета"));
    EXPECT_EQ(dialog.Color(), clWhite);
    // Numbers out of range are limited to the nearest valid one: 17 to the palette page, 99 to
    // palette 50 and -3 to cell 0.
    dialog.SetActivePage(17);
    EXPECT_EQ(dialog.ActivePage(), cdpPalettes);
    dialog.SetPaletteIndex(99);
    EXPECT_EQ(dialog.PaletteIndex(), 50);
    dialog.SetPaletteColorIndex(-3);
    EXPECT_EQ(dialog.PaletteColorIndex(), 0);
}

TEST(ColorDlg, ApplyThenCancelReturnsTheAppliedColour)
{
    TExColorDialog dialog;
    dialog.SetApplyButtonVisible(true);
    dialog.SetColor(clRed);
    int applied = 0;
    // The handler gets the component as its sender, not the form or the button.
    dialog.OnApply = [&](QObject* sender) {
        EXPECT_EQ(sender, &dialog);
        ++applied;
    };
    WhenModal([&](TColorSelectDlg& form) {
        EXPECT_EQ(dialog.Form(), &form);
        EXPECT_EQ(form.OldColor(), clRed);
        dialog.SetColor(clLime); // through the component to the live form
        EXPECT_EQ(form.TextEdit->Text(), QStringLiteral("00FF00"));
        // Apply makes lime the old colour, which is the one a later cancel goes back to. The blue
        // set afterwards is dropped.
        form.ApplyButton->click();
        EXPECT_EQ(form.OldColor(), clLime);
        form.SetNewColor(clBlue);
        form.CancelButton->click();
    });
    // Cancel gives false, yet the colour has moved from red to lime because of the apply.
    EXPECT_FALSE(dialog.Execute());
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(dialog.Color(), clLime);
    // The form exists only while Execute runs, so the pointer has to be null again afterwards.
    EXPECT_EQ(dialog.Form(), nullptr);
}

TEST(ColorDlg, OkWritesPagePaletteAndTitleBack)
{
    TExColorDialog dialog;
    dialog.SetActivePage(cdpHSBWheel);
    dialog.SetTitle("Цвет линии");
    WhenModal([&](TColorSelectDlg& form) {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Цвет линии"));
        EXPECT_EQ(form.TabControl->currentIndex(), cdpHSBWheel);
        EXPECT_FALSE(form.ApplyVisible());
        // These calls go to the component while the form is open and must show there at once. The
        // palette is set before the cell, as the cell index belongs to the palette in use.
        dialog.SetActivePage(cdpPalettes);
        dialog.SetPaletteIndex(1);
        dialog.SetPaletteColorIndex(215);
        EXPECT_EQ(form.NewColor(), clBlack); // the last web-safe cell
        form.OKButton->click();
    });
    EXPECT_TRUE(dialog.Execute());
    // After OK the component has to keep what was chosen in the form, although the form itself is
    // gone.
    EXPECT_EQ(dialog.ActivePage(), cdpPalettes);
    EXPECT_EQ(dialog.PaletteIndex(), 1);
    EXPECT_EQ(dialog.PaletteColorIndex(), 215);
    EXPECT_EQ(dialog.Color(), clBlack);
}

// Renders the form for a person to look at when KELVO_SCREENSHOT_DIR names a folder.
TEST(ColorDlg, Screenshot)
{
    const QString dir = qEnvironmentVariable("KELVO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "KELVO_SCREENSHOT_DIR not set";
    for (int page = 0; page < 6; ++page) {
        TColorSelectDlg form;
        form.SetOldColor(clRed);
        form.ShowPage(page);
        form.SetNewColor(RGB(0x30, 0x80, 0xC0));
        form.show();
        // Lets the pending layout and paint events run before the form is grabbed.
        QApplication::processEvents();
        EXPECT_TRUE(form.grab().save(QDir(dir).filePath(QStringLiteral("ColorSelectDlg%1.png").arg(page))));
    }
}
