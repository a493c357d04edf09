// The file manager's boxes and dialogs over the platform's and the toolkit's.
#include "FileMngrGui.h"

#include "Dialogs.h"
#include "FindFile.h"

namespace {

TFileManagerDialogs& dialogs()
{
    static TFileManagerDialogs instance;
    return instance;
}

} // namespace

TFileAnswer TFileManagerDialogs::ShowFileMessage(const QString& text, TFileMessageKind kind,
                                                 TFileMessageButtons buttons)
{
    const TMsgDlgType type = kind == TFileMessageKind::fmkWarning ? mtWarning
                             : kind == TFileMessageKind::fmkError ? mtError
                                                                  : mtConfirmation;
    const TMsgDlgButtons set = buttons == TFileMessageButtons::fmbYesNo         ? mbYesNo
                               : buttons == TFileMessageButtons::fmbYesNoCancel ? mbYesNoCancel
                                                                                : TMsgDlgButtons{mbOK};
    switch (MessageDlg(text, type, set)) {
    case mrYes: return TFileAnswer::faYes;
    case mrNo: return TFileAnswer::faNo;
    case mrOk: return TFileAnswer::faOK;
    default: return TFileAnswer::faCancel;
    }
}

std::optional<QString> TFileManagerDialogs::ExecuteSaveDialog(const TFileSaveDialogRequest& request)
{
    // The raster save dialog with its preview is not there yet: rasters use the plain one.
    TOpenDialogOptions options;
    options.Filter = request.Filter;
    options.Title = request.Title;
    options.FileName = request.FileName;
    options.DefaultExt = request.DefaultExt;
    return ::ExecuteSaveDialog(options);
}

QString TFileManagerDialogs::FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString& filter,
                                              const QString& prompt, const QString& title)
{
    // The finder words its own message; the prompt names the file when no name is known.
    return ::FindRequiredFile(fileName, defaultExt, filter, title, fileName.isEmpty() ? prompt : title);
}

void InitializeFileMngrGui() { SetFileDialogServices(&dialogs()); }

void FinalizeFileMngrGui()
{
    if (FileDialogServices() == &dialogs())
        SetFileDialogServices(nullptr);
}
