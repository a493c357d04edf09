// What the file manager needs from the layers above it: the questions, messages and dialogs it
// shows, the missing-file search, and the layers that show a file client's document. The map
// view library sets the real ones at start-up; tests set scripted ones.
#pragma once
#include <QString>

#include <optional>
#include <vector>

class TFileClient;
class ILayerReloadNotify;

enum class TFileMessageKind { fmkWarning, fmkError, fmkConfirmation };
enum class TFileMessageButtons { fmbOK, fmbYesNo, fmbYesNoCancel };
enum class TFileAnswer { faOK, faYes, faNo, faCancel };

// What a save dialog is asked to show.
struct TFileSaveDialogRequest {
    QString FileName; // the first proposal, expanded
    QString Filter;   // "Description|*.ext"
    QString Title;
    QString DefaultExt; // without the dot
    bool RasterDialog = false;
};

class IFileDialogServices {
public:
    virtual ~IFileDialogServices() = default;
    virtual TFileAnswer ShowFileMessage(const QString& text, TFileMessageKind kind, TFileMessageButtons buttons) = 0;
    // The chosen name, or nothing when the dialog was cancelled.
    virtual std::optional<QString> ExecuteSaveDialog(const TFileSaveDialogRequest& request) = 0;
    // The chosen path of a missing file; raises (EFileFindException) when the user gives up.
    virtual QString FindRequiredFile(const QString& fileName, const QString& defaultExt, const QString& filter,
                                     const QString& prompt, const QString& title) = 0;
};

// A layer that shows a file client's document.
struct TFileClientLayer {
    QString Caption;
    ILayerReloadNotify* ReloadNotify = nullptr; // null when the layer does not ask to hear of reloads
};

class IFileLayerServices {
public:
    virtual ~IFileLayerServices() = default;
    // Every layer of every open layered composition whose document of client's type is client's.
    virtual std::vector<TFileClientLayer> ListLayersUsingFileClient(TFileClient& client) = 0;
};

// Set by the layers above (null restores the defaults); the previous ones are answered.
IFileDialogServices* SetFileDialogServices(IFileDialogServices* services);
IFileLayerServices* SetFileLayerServices(IFileLayerServices* services);
IFileDialogServices* FileDialogServices();
IFileLayerServices* FileLayerServices();
