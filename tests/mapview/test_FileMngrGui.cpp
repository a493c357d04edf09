// The file manager's boxes and dialogs reach the platform's: the right kind of box, its answer,
// and the save dialog's request.
#include "FileMngr.h"
#include "FileMngrGui.h"

#include "Dialogs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(FileMngrGui, QuestionsAndMessagesBecomeMessageBoxes)
{
    TFileManagerDialogs dialogs;
    // Each row pairs what the manager asks for with what the platform box must show and what must
    // come back. For example, a warning with Yes/No/Cancel answered by mrCancel has to show
    // mbYesNoCancel and return faCancel.
    struct Case {
        TFileMessageKind kind;
        TFileMessageButtons buttons;
        TModalResult pressed;
        TMsgDlgType type;
        TMsgDlgButtons shown;
        TFileAnswer answer;
    } cases[] = {
        {TFileMessageKind::fmkWarning, TFileMessageButtons::fmbYesNo, mrNo, mtWarning, mbYesNo, TFileAnswer::faNo},
        {TFileMessageKind::fmkConfirmation, TFileMessageButtons::fmbYesNo, mrYes, mtConfirmation, mbYesNo,
         TFileAnswer::faYes},
        {TFileMessageKind::fmkWarning, TFileMessageButtons::fmbYesNoCancel, mrCancel, mtWarning, mbYesNoCancel,
         TFileAnswer::faCancel},
        {TFileMessageKind::fmkError, TFileMessageButtons::fmbOK, mrOk, mtError, TMsgDlgButtons{mbOK},
         TFileAnswer::faOK},
    };
    for (const Case& c : cases) {
        // The script is loaded with the button to press before the box is asked for, and a new one
        // per row keeps the call list to that row's single box.
        TMessageBoxScript script{c.pressed};
        EXPECT_EQ(dialogs.ShowFileMessage(QStringLiteral("текст"), c.kind, c.buttons), c.answer);
        ASSERT_EQ(script.Calls().size(), 1u);
        EXPECT_EQ(script.Calls()[0].Type, c.type);
        EXPECT_EQ(script.Calls()[0].Buttons, c.shown);
        EXPECT_EQ(script.Calls()[0].Text, QStringLiteral("текст"));
    }
}

TEST(FileMngrGui, TheSaveDialogGetsTheManagersProposal)
{
    TOpenDialogOptions seen;
    // The handler keeps a copy of the request and returns no file name, as a cancelled dialog
    // would. That is why ExecuteSaveDialog ends in EAbort below.
    const TFileDialogHandler previous =
        SetSaveDialogHandler([&](const TOpenDialogOptions& o) -> std::optional<QString> {
            seen = o;
            return std::nullopt;
        });
    TFileManagerDialogs dialogs;
    // The services pointer refers to a local object, so the former one has to be put back before
    // this test returns.
    IFileDialogServices* before = SetFileDialogServices(&dialogs);
    testsupport::TempDir tmp;
    EXPECT_THROW(FileManager().ExecuteSaveDialog(tmp.file("map.txt"), 0), EAbort);
    SetFileDialogServices(before);
    SetSaveDialogHandler(previous);
    // The proposal keeps the folder and base name of map.txt and swaps its extension for ggd.
    EXPECT_EQ(seen.FileName, tmp.file("map.ggd"));
    EXPECT_EQ(seen.Filter, QStringLiteral("Описания рельефа (*.ggd)|*.ggd"));
    EXPECT_EQ(seen.Title, QStringLiteral("Выбор файла описания рельефа"));
    EXPECT_EQ(seen.DefaultExt, QStringLiteral("ggd"));
}

} // namespace
