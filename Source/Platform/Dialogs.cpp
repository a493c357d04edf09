// Message boxes over QMessageBox and file dialogs over QFileDialog, each behind a replaceable
// handler.
#include "Dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <map>
#include <utility>

namespace {

using namespace DialogTexts;

// One row of the button table: the modal result a press answers with, and the role by which Qt
// places the button in the box.
struct ButtonInfo {
    TMsgDlgBtn Button;
    TModalResult Result;
    QMessageBox::ButtonRole Role;
};

// Rows are looked up by the numeric value of TMsgDlgBtn, so their order must follow the enum:
// mbCancel is 3 and has to stay the fourth row. A row out of place would give a button another
// one's result and role. mbHelp answers mrNone.
constexpr ButtonInfo kButtons[] = {
    {mbYes, mrYes, QMessageBox::YesRole},          {mbNo, mrNo, QMessageBox::NoRole},
    {mbOK, mrOk, QMessageBox::AcceptRole},         {mbCancel, mrCancel, QMessageBox::RejectRole},
    {mbAbort, mrAbort, QMessageBox::RejectRole},   {mbRetry, mrRetry, QMessageBox::AcceptRole},
    {mbIgnore, mrIgnore, QMessageBox::AcceptRole}, {mbAll, mrAll, QMessageBox::YesRole},
    {mbNoToAll, mrNoToAll, QMessageBox::NoRole},   {mbYesToAll, mrYesToAll, QMessageBox::YesRole},
    {mbHelp, mrNone, QMessageBox::HelpRole},       {mbClose, mrClose, QMessageBox::RejectRole},
};

// The handler lives in a function-local static, so it is built on first use whatever the order of
// static initialisation. It is returned by reference because the setter exchanges it in place; an
// empty function means the real box.
TMessageBoxHandler& MessageBoxHandler()
{
    static TMessageBoxHandler handler;
    return handler;
}

// Open and save dialogs keep separate handlers, so replacing one leaves the other as it was.
TFileDialogHandler& OpenDialogHandler()
{
    static TFileDialogHandler handler;
    return handler;
}

TFileDialogHandler& SaveDialogHandler()
{
    static TFileDialogHandler handler;
    return handler;
}

// mtCustom leaves the switch and ends without an icon.
QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    case mtCustom: break;
    }
    return QMessageBox::NoIcon;
}

// Without a GUI application (a command-line tool) there is no box to show.
bool HaveGui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

// Blocks in exec until the box is answered, then translates the pressed Qt button back into a
// modal result.
TModalResult ShowMessageBox(const TMessageBoxRequest& request)
{
    // With nobody to ask, the text goes to the log and the cancel button's result is the answer: a
    // Yes/No question counts as No.
    if (!HaveGui()) {
        qWarning("%s: %s", qUtf8Printable(request.Caption), qUtf8Printable(request.Text));
        return ModalResultOf(request.CancelButton);
    }
    QMessageBox box(IconOf(request.Type), request.Caption, request.Text, QMessageBox::NoButton,
                    QApplication::activeWindow());
    // Qt reports the pressed button as a pointer, so each button is remembered here with its
    // result.
    std::map<QAbstractButton*, TModalResult> results;
    for (TMsgDlgBtn b : request.Buttons.List()) {
        QPushButton* button = box.addButton(ButtonCaption(b), kButtons[b].Role);
        results[button] = ModalResultOf(b);
        if (b == request.DefaultButton)
            box.setDefaultButton(button);
        if (b == request.CancelButton)
            box.setEscapeButton(button);
    }
    box.exec();
    // A box that ends without one of the buttons added above counts as cancelled.
    const auto found = results.find(box.clickedButton());
    return found != results.end() ? found->second : ModalResultOf(request.CancelButton);
}

// Qt's filter text for one entry; "*.*" means every file, also names without a dot.
QString QtNameFilter(const TDialogFilter& filter)
{
    QStringList masks;
    for (const QString& mask : filter.Masks)
        masks.append(mask == QLatin1String("*.*") ? QStringLiteral("*") : mask);
    return QStringLiteral("%1 (%2)").arg(filter.Description, masks.join(QLatin1Char(' ')));
}

// Only a name without a suffix is extended: "report" with "txt" becomes "report.txt", while
// "report.csv" stays as it is.
QString WithDefaultExt(const QString& fileName, const QString& defaultExt)
{
    if (defaultExt.isEmpty() || !QFileInfo(fileName).suffix().isEmpty())
        return fileName;
    return fileName + QLatin1Char('.') + defaultExt;
}

// Answers nothing both when the user cancels and when there is no GUI, so callers treat the two
// alike.
std::optional<QStringList> RunFileDialog(const TOpenDialogOptions& options, bool save)
{
    if (!HaveGui())
        return std::nullopt;
    QFileDialog dialog(QApplication::activeWindow(),
                       options.Title.isEmpty() ? (save ? SSaveDialogTitle : SOpenDialogTitle) : options.Title,
                       options.InitialDir);
    // Qt's own dialog matches masks case-insensitively; native ones may not.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(save                  ? QFileDialog::AnyFile
                       : options.MultiSelect ? QFileDialog::ExistingFiles
                                             : QFileDialog::ExistingFile);
    QStringList filters;
    for (const TDialogFilter& f : ParseDialogFilter(options.Filter))
        filters.append(QtNameFilter(f));
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        // FilterIndex counts from 1: 2 selects the second filter, while 0 or a number past the end
        // falls back to the first.
        const int index = options.FilterIndex - 1;
        dialog.selectNameFilter(filters.value(index >= 0 && index < filters.size() ? index : 0));
    }
    if (!options.FileName.isEmpty())
        dialog.selectFile(options.FileName);
    if (!options.DefaultExt.isEmpty())
        dialog.setDefaultSuffix(options.DefaultExt);
    dialog.move(CenterOverOwner(dialog.sizeHint()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles();
}

// A handler takes the place of the whole dialog, yet its answer passes through the same empty
// check and default extension as a real choice.
std::optional<QString> ExecuteFileDialog(const TFileDialogHandler& handler, const TOpenDialogOptions& options,
                                         bool save)
{
    std::optional<QString> chosen;
    if (handler)
        chosen = handler(options);
    else if (const std::optional<QStringList> files = RunFileDialog(options, save))
        chosen = files->constFirst();
    // A handler's empty name means the same as cancelling.
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return WithDefaultExt(*chosen, options.DefaultExt);
}

// Case-insensitive wildcard match of folded texts; '*' backtracks to its last position.
bool WildcardMatch(QStringView name, QStringView mask)
{
    // starMask is the last '*' met and starName the place in the name where the text after it is
    // being tried. For "abcb" against "a*b" the first b matches too early; the star then takes in
    // "b" and "bc" until the last b ends both texts.
    qsizetype n = 0, m = 0, starMask = -1, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == u'?' || mask[m] == name[n])) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == u'*') {
            starMask = m++;
            starName = n;
        } else if (starMask >= 0) {
            // The last star swallows one more character and the mask resumes just after it.
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    // Stars left at the end of the mask match the empty rest of the name.
    while (m < mask.size() && mask[m] == u'*')
        ++m;
    return m == mask.size();
}

} // namespace

// Walks the table instead of the bits, so the order in which the caller named the buttons is lost.
std::vector<TMsgDlgBtn> TMsgDlgButtons::List() const
{
    std::vector<TMsgDlgBtn> list;
    for (const ButtonInfo& info : kButtons)
        if (Contains(info.Button))
            list.push_back(info.Button);
    return list;
}

TModalResult ModalResultOf(TMsgDlgBtn button) { return kButtons[button].Result; }

QString ButtonCaption(TMsgDlgBtn button)
{
    // Indexed by the enum value like kButtons. The assertion below catches a missing caption but
    // not two that are swapped.
    static const QString captions[] = {SMsgDlgYes,     SMsgDlgNo,       SMsgDlgOK,     SMsgDlgCancel,
                                       SMsgDlgAbort,   SMsgDlgRetry,    SMsgDlgIgnore, SMsgDlgAll,
                                       SMsgDlgNoToAll, SMsgDlgYesToAll, SMsgDlgHelp,   SMsgDlgClose};
    static_assert(std::size(captions) == std::size(kButtons));
    return captions[button];
}

QString MessageCaption(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return SMsgDlgWarning;
    case mtError: return SMsgDlgError;
    case mtInformation: return SMsgDlgInformation;
    case mtConfirmation: return SMsgDlgConfirm;
    case mtCustom: break;
    }
    return ApplicationTitle();
}

// The previous handler is handed back so that a caller can put it back later.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler)
{
    return std::exchange(MessageBoxHandler(), std::move(handler));
}

// Prefers OK, else Yes; when the set has neither, the overload below picks the first button.
TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int helpContext)
{
    return MessageDlg(text, type, buttons, helpContext, buttons.Contains(mbOK) ? mbOK : mbYes);
}

TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int /*helpContext*/,
                        TMsgDlgBtn defaultButton)
{
    // Guarantees at least one button, which front and back of the list below rely on.
    if (buttons.Empty())
        buttons = {mbOK};
    const std::vector<TMsgDlgBtn> list = buttons.List();
    TMessageBoxRequest request;
    request.Type = type;
    request.Caption = MessageCaption(type);
    request.Text = text;
    request.Buttons = buttons;
    // Both choices must name a button the box has. Abort/Retry/Ignore has none of the preferred
    // ones, so Enter gives Abort, the first, and Esc gives Ignore, the last.
    request.DefaultButton = buttons.Contains(defaultButton) ? defaultButton
                            : buttons.Contains(mbOK)        ? mbOK
                            : buttons.Contains(mbYes)       ? mbYes
                                                            : list.front();
    request.CancelButton = buttons.Contains(mbCancel) ? mbCancel
                           : buttons.Contains(mbNo)   ? mbNo
                           : buttons.Contains(mbOK)   ? mbOK
                                                      : list.back();
    return ExecuteMessageBox(request);
}

TModalResult ExecuteMessageBox(const TMessageBoxRequest& request)
{
    const TMessageBoxHandler& handler = MessageBoxHandler();
    return handler ? handler(request) : ShowMessageBox(request);
}

QString ApplicationTitle()
{
    const QString title = QGuiApplication::applicationDisplayName();
    return title.isEmpty() ? QCoreApplication::applicationName() : title;
}

void ShowMessage(const QString& text) { MessageDlg(text, mtCustom, {mbOK}); }

// The installed handler captures this, so the object must stay where it is while installed. Nested
// scripts have to end in reverse order of creation, because each puts back the handler it found.
TMessageBoxScript::TMessageBoxScript(std::initializer_list<TModalResult> answers) : answers_(answers)
{
    previous_ = SetMessageBoxHandler([this](const TMessageBoxRequest& request) {
        calls_.push_back(request);
        if (answers_.empty())
            return ModalResultOf(request.DefaultButton);
        const TModalResult answer = answers_.front();
        answers_.pop_front();
        return answer;
    });
}

TMessageBoxScript::~TMessageBoxScript() { SetMessageBoxHandler(std::move(previous_)); }

QStringList TMessageBoxScript::Texts() const
{
    QStringList texts;
    for (const TMessageBoxRequest& call : calls_)
        texts.append(call.Text);
    return texts;
}

// Descriptions and mask lists alternate between the bars. "A|*.a;*.b|B" gives A with two masks,
// and the lone B is dropped because no part follows it.
std::vector<TDialogFilter> ParseDialogFilter(const QString& filter)
{
    std::vector<TDialogFilter> result;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList masks;
        for (const QString& mask : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (const QString m = mask.trimmed(); !m.isEmpty())
                masks.append(m);
        result.push_back({parts[i], masks});
    }
    return result;
}

bool MatchesFileMask(const QString& fileName, const QString& mask)
{
    // Answered before the wildcard match, which would demand a dot for "*.*" and so refuse a name
    // like "README".
    if (mask == QLatin1String("*.*") || mask == QLatin1String("*"))
        return true;
    // WildcardMatch compares characters exactly, so both sides are folded here.
    return WildcardMatch(fileName.toCaseFolded(), mask.toCaseFolded());
}

TFileDialogHandler SetOpenDialogHandler(TFileDialogHandler handler)
{
    return std::exchange(OpenDialogHandler(), std::move(handler));
}

TFileDialogHandler SetSaveDialogHandler(TFileDialogHandler handler)
{
    return std::exchange(SaveDialogHandler(), std::move(handler));
}

std::optional<QString> ExecuteOpenDialog(const TOpenDialogOptions& options)
{
    return ExecuteFileDialog(OpenDialogHandler(), options, false);
}

// Takes the options by value because it sets MultiSelect in its own copy, which the handler sees
// too.
std::optional<QStringList> ExecuteOpenDialogFiles(TOpenDialogOptions options)
{
    options.MultiSelect = true;
    std::optional<QStringList> files;
    if (const TFileDialogHandler& handler = OpenDialogHandler()) {
        if (const std::optional<QString> answer = handler(options))
            files = answer->split(u'\n', Qt::SkipEmptyParts);
    } else
        files = RunFileDialog(options, false);
    if (!files || files->isEmpty())
        return std::nullopt;
    // Each name gets the default extension on its own, so a mixed choice may have only some of its
    // names extended.
    for (QString& file : *files)
        file = WithDefaultExt(file, options.DefaultExt);
    return files;
}

std::optional<QString> ExecuteSaveDialog(const TOpenDialogOptions& options)
{
    return ExecuteFileDialog(SaveDialogHandler(), options, true);
}

// The incoming fileName is the dialog's starting selection; it is overwritten only when a file was
// chosen and keeps its value on cancel.
bool PromptForFileName(QString& fileName, const QString& filter, const QString& defaultExt, const QString& title,
                       const QString& initialDir, bool saveDialog)
{
    TOpenDialogOptions options;
    options.Filter = filter;
    options.DefaultExt = defaultExt;
    options.Title = title;
    options.InitialDir = initialDir;
    options.FileName = fileName;
    const std::optional<QString> chosen = saveDialog ? ExecuteSaveDialog(options) : ExecuteOpenDialog(options);
    if (!chosen)
        return false;
    fileName = *chosen;
    return true;
}
