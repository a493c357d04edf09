// The file manager's boxes and dialogs: its questions and messages go through the platform's
// message boxes, its save dialog through the platform's file dialog and its missing-file search
// through the missing-file finder.
#pragma once
#include "FileMngrServices.h"

class TFileManagerDialogs final : public IFileDialogServices {
public:
    TFileAnswer ShowFileMessage(const QString& text, TFileMessageKind kind, TFileMessageButtons buttons) override;
    std::optional<QString> ExecuteSaveDialog(const TFileSaveDialogRequest& request) override;
    QString FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString& filter,
                             const QString& prompt, const QString& title) override;
};

// Start-up and shutdown of the unit: the file manager shows its boxes from here on.
void InitializeFileMngrGui();
void FinalizeFileMngrGui();
