// Message boxes and file dialogs. Every message box of the system goes through MessageDlg (or
// ShowMessage); every file dialog through ExecuteOpenDialog / ExecuteSaveDialog. Each has a
// replaceable handler, so tests answer boxes and dialogs from a script and never block.
// Filters use the system's syntax "Description|*.ext;*.ext2|Description|mask..."; masks match
// file names case-insensitively, and "*.*" matches every name.
#pragma once
#include "Forms.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

namespace DialogTexts {
inline const QString SMsgDlgWarning = QStringLiteral("Предупреждение");
inline const QString SMsgDlgError = QStringLiteral("Ошибка");
inline const QString SMsgDlgInformation = QStringLiteral("Информация");
inline const QString SMsgDlgConfirm = QStringLiteral("Подтверждение");
inline const QString SMsgDlgYes = QStringLiteral("Да");
inline const QString SMsgDlgNo = QStringLiteral("Нет");
inline const QString SMsgDlgOK = QStringLiteral("OK");
inline const QString SMsgDlgCancel = QStringLiteral("Отмена");
inline const QString SMsgDlgAbort = QStringLiteral("Прервать");
inline const QString SMsgDlgRetry = QStringLiteral("Повторить");
inline const QString SMsgDlgIgnore = QStringLiteral("Пропустить");
inline const QString SMsgDlgAll = QStringLiteral("Все");
inline const QString SMsgDlgNoToAll = QStringLiteral("Нет для всех");
inline const QString SMsgDlgYesToAll = QStringLiteral("Да для всех");
inline const QString SMsgDlgHelp = QStringLiteral("Справка");
inline const QString SMsgDlgClose = QStringLiteral("Закрыть");
inline const QString SOpenDialogTitle = QStringLiteral("Открыть");
inline const QString SSaveDialogTitle = QStringLiteral("Сохранить как");
} // namespace DialogTexts

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

enum TMsgDlgBtn {
    mbYes,
    mbNo,
    mbOK,
    mbCancel,
    mbAbort,
    mbRetry,
    mbIgnore,
    mbAll,
    mbNoToAll,
    mbYesToAll,
    mbHelp,
    mbClose
};

// A set of buttons: {mbYes, mbNo, mbCancel}.
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons)
    {
        for (TMsgDlgBtn b : buttons)
            bits_ |= Bit(b);
    }
    constexpr bool Contains(TMsgDlgBtn button) const { return (bits_ & Bit(button)) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }
    // The buttons in their display order (the order of TMsgDlgBtn).
    std::vector<TMsgDlgBtn> List() const;
    constexpr bool operator==(const TMsgDlgButtons&) const = default;

private:
    static constexpr uint32_t Bit(TMsgDlgBtn b) { return uint32_t{1} << static_cast<int>(b); }
    uint32_t bits_ = 0;
};

inline constexpr TMsgDlgButtons mbYesNo{mbYes, mbNo};
inline constexpr TMsgDlgButtons mbYesNoCancel{mbYes, mbNo, mbCancel};
inline constexpr TMsgDlgButtons mbOKCancel{mbOK, mbCancel};
inline constexpr TMsgDlgButtons mbAbortRetryIgnore{mbAbort, mbRetry, mbIgnore};

// What a message box is asked to show.
struct TMessageBoxRequest {
    TMsgDlgType Type = mtCustom;
    QString Caption;
    QString Text;
    TMsgDlgButtons Buttons;
    TMsgDlgBtn DefaultButton = mbOK;    // the button Enter presses
    TMsgDlgBtn CancelButton = mbCancel; // the button Esc and the close box press
};

using TMessageBoxHandler = std::function<TModalResult(const TMessageBoxRequest&)>;

// Replaces the message box (an empty handler restores the real one); answers the previous.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler);

// Shows a message box and answers the modal result of the pressed button. Without buttons the
// box has OK. The default button is OK, else Yes, else the first; Esc gives Cancel, else No,
// else OK (or the only button).
TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext = 0);
TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext,
                        TMsgDlgBtn defaultButton);
// A box with the application's title and an OK button.
void ShowMessage(const QString& text);
// Shows a prepared request (through the handler when one is set).
TModalResult ExecuteMessageBox(const TMessageBoxRequest& request);
QString ApplicationTitle();

// The modal result of a button, its Russian text.
TModalResult ModalResultOf(TMsgDlgBtn button);
QString ButtonCaption(TMsgDlgBtn button);
QString MessageCaption(TMsgDlgType type);

// Installs itself as the message box handler for its lifetime: records every request and
// answers with the scripted results in order, then with the default button's result.
class TMessageBoxScript {
public:
    explicit TMessageBoxScript(std::initializer_list<TModalResult> answers = {});
    ~TMessageBoxScript();
    TMessageBoxScript(const TMessageBoxScript&) = delete;
    TMessageBoxScript& operator=(const TMessageBoxScript&) = delete;

    void Answer(TModalResult result) { answers_.push_back(result); }
    const std::vector<TMessageBoxRequest>& Calls() const { return calls_; }
    // Texts of the recorded boxes, in order.
    QStringList Texts() const;
    void Clear() { calls_.clear(); }

private:
    std::deque<TModalResult> answers_;
    std::vector<TMessageBoxRequest> calls_;
    TMessageBoxHandler previous_;
};

// --- File dialogs ---

struct TDialogFilter {
    QString Description;
    QStringList Masks;
};

// "Проект KelvoGIS|*.Upr|Все файлы|*.*" -> {{"Проект KelvoGIS", {"*.Upr"}}, {"Все файлы", {"*.*"}}}.
// A trailing description without masks is dropped.
std::vector<TDialogFilter> ParseDialogFilter(const QString& filter);
// '*' and '?' wildcards, case-insensitive; "*.*" and "*" match every name.
bool MatchesFileMask(const QString& fileName, const QString& mask);

struct TOpenDialogOptions {
    QString Filter;
    int FilterIndex = 1; // 1-based, as callers store it
    QString Title;
    QString InitialDir;
    QString FileName;
    QString DefaultExt;       // without the dot; appended when the chosen name has no extension
    bool MultiSelect = false; // set by ExecuteOpenDialogFiles
};

using TFileDialogHandler = std::function<std::optional<QString>(const TOpenDialogOptions&)>;

// The chosen file, or nothing when the dialog was cancelled.
std::optional<QString> ExecuteOpenDialog(const TOpenDialogOptions& options);
std::optional<QString> ExecuteSaveDialog(const TOpenDialogOptions& options);
// The open dialog choosing several existing files; a replacing handler answers them one a line.
std::optional<QStringList> ExecuteOpenDialogFiles(TOpenDialogOptions options);
// Replace the dialogs (an empty handler restores the real one); answer the previous handler.
TFileDialogHandler SetOpenDialogHandler(TFileDialogHandler handler);
TFileDialogHandler SetSaveDialogHandler(TFileDialogHandler handler);

// PromptForFileName: true with fileName set when a file was chosen.
bool PromptForFileName(QString& fileName, const QString& filter = QString(), const QString& defaultExt = QString(),
                       const QString& title = QString(), const QString& initialDir = QString(),
                       bool saveDialog = false);
