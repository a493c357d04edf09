// Folder and computer dialogs. TFolderDialog lets the user pick a folder of the file system from
// a tree under a root, with a status line and an OK button that OnFolderTest can govern;
// TComputerDialog takes the name of a network computer, typed or picked from the computers that
// the local network announces (when the discovery service runs). Both are modal and keep no state
// between runs beyond their properties.
#pragma once
#include <QDialog>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QDialogButtonBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeView;
class TNetworkComputerBrowser;

enum TFolderDialogOption : std::uint8_t { fdoNoNetwork, fdoNoCurPath, fdoScreenCenter };
using TFolderDialogOptions = std::uint8_t;
constexpr TFolderDialogOptions FolderOption(TFolderDialogOption o) { return TFolderDialogOptions(1u << o); }

// Sender, the folder now selected, whether OK may take it.
using TFolderTestEvent = std::function<void(QObject* sender, const QString& directory, bool& canAccept)>;

// Top-left corner that centres a window of the given size on the screen; a window larger than the
// screen gets a negative corner.
QPoint CenteredDialogPos(const QSize& screen, const QSize& window);

// A computer name as typed: surrounding blanks and leading backslashes dropped.
QString BareComputerName(const QString& text);
// True for the type of a file system whose files lie on another computer (nfs, cifs, sshfs...).
bool IsNetworkFileSystemType(const QString& type);
// True for a well-formed computer name: dot-separated labels of 1 to 63 letters, digits, hyphens
// and underscores (computer names may hold them), none starting or ending with a hyphen, 253
// characters at most.
bool IsValidHostName(const QString& name);

class TFolderDialog : public QObject {
    Q_OBJECT
public:
    explicit TFolderDialog(QObject* owner = nullptr);

    QString Instruction;
    // fdoNoNetwork hides network places: the mount points of network file systems.
    TFolderDialogOptions Options = 0;
    QString Directory;
    TFolderTestEvent OnFolderTest;
    // The folder at the top of the tree; empty or not a folder: the user's desktop folder (the home
    // folder when there is none).
    QString Root;
    // The path of the selection while the dialog is open (and the last one after it closed).
    QString CurrentPath() const { return currentPath_; }

    // True when the user chose a folder, which is then in Directory.
    bool Execute();

private:
    friend class TFolderBrowseForm;
    QString currentPath_;
};

// The window of TFolderDialog; tests reach it through QApplication::activeModalWidget().
class TFolderBrowseForm : public QDialog {
    Q_OBJECT
public:
    TFolderBrowseForm(TFolderDialog& owner, QWidget* parent);

    QTreeView* Tree() const { return tree_; }
    QLabel* StatusLine() const { return status_; }
    QLineEdit* PathEdit() const { return edit_; }
    QPushButton* OkButton() const;
    // Selects a folder by its path; false when it is not a folder under the root.
    bool SelectPath(const QString& path);
    // The file-system path of the selection, empty when nothing is selected.
    QString SelectedPath() const;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void SelectionChanged();
    void PathTyped();

    TFolderDialog& owner_;
    QFileSystemModel* model_;
    QTreeView* tree_;
    QLabel* status_;
    QLineEdit* edit_;
    QDialogButtonBox* buttons_;
    QString rootPath_;
    // Network mount points hidden by fdoNoNetwork.
    QStringList hiddenPlaces_;
    // The folder to open at, until it has been brought into view.
    QString pendingPath_;
};

class TComputerDialog : public QObject {
    Q_OBJECT
public:
    explicit TComputerDialog(QObject* owner = nullptr);

    QString Instruction;
    // A bare computer name: the one offered when the dialog opens, the one chosen after it.
    QString Computer;
    bool ScreenCenter = false;

    // True when the user confirmed a well-formed name, which is then in Computer.
    bool Execute();
};

// The window of TComputerDialog: the computers found on the network, a name edit, a status line
// and OK, enabled for a valid name. Picking a found computer puts its name into the edit.
class TComputerNameForm : public QDialog {
    Q_OBJECT
public:
    TComputerNameForm(TComputerDialog& owner, QWidget* parent);
    ~TComputerNameForm() override;

    QLineEdit* NameEdit() const { return edit_; }
    QLabel* StatusLine() const { return status_; }
    QListWidget* ComputerList() const { return list_; }
    // Says whether the network is browsed or only a typed name is taken.
    QLabel* BrowseLine() const { return browseStatus_; }
    QPushButton* OkButton() const;
    // Lists a computer found on the network (once, in name order).
    void AddComputer(const QString& name);
    // Drops a computer that left the network.
    void RemoveComputer(const QString& name);

private:
    void NameChanged();

    QListWidget* list_;
    QLabel* browseStatus_;
    QLineEdit* edit_;
    QLabel* status_;
    QDialogButtonBox* buttons_;
    std::unique_ptr<TNetworkComputerBrowser> browser_;
};

// Start-up, before any other unit takes row identifiers: takes a block of 158 of them, so that
// every later identifier keeps its place in the sequence.
void InitializeFoldDlgs();
