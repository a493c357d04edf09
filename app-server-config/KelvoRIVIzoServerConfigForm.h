// The main form of KelvoRIVIzoServerConfig: the application server's projects and user accounts,
// read from and written to the registry key of the server's settings, and the records that the
// form and its dialogs share.
#pragma once
#include "Registry.h"
#include "SysUtils.h"

#include <QString>
#include <QWidget>
#include <QByteArray>
#include <QSize>
#include <memory>
#include <optional>
#include <vector>

class QFont;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class TKelvoImageList;
class QDialog;
class TTextEdit;
class TTextLabel;

KELVO_DECLARE_EXCEPTION(ERegProjectException, Exception)

// Registry layout of the server's settings.
namespace ServerConfigRegistry {
inline const QString KeyPath = QStringLiteral("Software\\KelvoSoft\\KelvoGIS\\5\\Application Server");
inline const QString UsersKey = QStringLiteral("Users");
} // namespace ServerConfigRegistry

class TRegProject {
public:
    TRegProject() = default;
    TRegProject(const TRegProject& source) = default;
    TRegProject& operator=(const TRegProject&) = default;

    QString Name;
    QString FileName;
    QString GUID;
    int Index = 0;
};

class TRegUser {
public:
    TRegUser() = default;
    TRegUser(const TRegUser& source) = default;
    TRegUser& operator=(const TRegUser&) = default;

    int ID = 0;
    QString Login;
    QString Password;
};

// The project name of a project file: the text after the last path separator ('\' or '/')
// before the first ".Upr" (compared case-sensitively), ending four characters before the end of
// the path; without ".Upr" the whole path less its last four characters.
QString ProjectNameFromFileName(const QString& fileName);

// Passwords as the server stores them: narrowed to the ANSI code page, scrambled, widened back.
QString PasswordToRegistry(const QString& password);
QString PasswordFromRegistry(const QString& stored);

// The font of the program's forms: Tahoma 11 pixels high; where Tahoma is missing, a face of
// similar width before the platform's wide default, so that labels fit the forms' layout.
QFont ServerConfigFont();

// Puts text into a dialog's edit whole: the edit's length limit grows to hold a longer value, so
// that confirming the dialog does not cut it.
void SetWholeText(TTextEdit* edit, const QString& text);

// The dialogs' layout from their measured texts: the designed geometry (at the designed font)
// where the labels fit, else the edits move right of the widest label and the dialog grows;
// the edits keep their width, the buttons their designed size or more.
struct TEditDialogRow {
    TTextLabel* label;
    TTextEdit* edit;
};
struct TEditDialogDesign {
    QSize client;
    int editX;
    int editWidth;
    int firstRowY;
    int buttonY;
};
void LayOutEditDialog(QDialog* dialog, const std::vector<TEditDialogRow>& rows, const TEditDialogDesign& design,
                      QPushButton* leftButton, const std::vector<QPushButton*>& rightButtons);

// The open-dialog filter of project files.
inline const QString ProjectFileFilter = QStringLiteral("Проект KelvoGIS|*.Upr");

class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Builds the form and runs FormCreate; an error there is shown and the form opens anyway.
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    bool SaveToRegistry();
    void AddProjectItem(const TRegProject& project, bool markModified);
    void AddUserItem(const TRegUser& user, bool markModified);

    const std::vector<std::unique_ptr<TRegProject>>& ProjectList() const { return projectList_; }
    const std::vector<std::unique_ptr<TRegUser>>& UserList() const { return userList_; }
    int MaxUserID() const { return maxUserID_; }
    bool ReadOnlyMode() const { return readOnlyMode_; }
    bool Modified() const { return modified_; }
    bool ReadIncomplete() const { return readIncomplete_; }

    // Commands (the handlers of the form's controls).
    void bApplyClick();
    void btnOKClick();
    void btnCancelClick();
    void tbCreateClick();
    void tbEditClick();
    void tbDeleteClick();
    void tbCreateUserClick();
    void tbEditUserClick();
    void tbDeleteUserClick();
    void tbRegisterDllClick();

protected:
    void FormCreate();
    void FormDestroy();

private:
    void BuildControls();
    QToolButton* AddToolButton(QWidget* bar, const QString& name, const QString& caption, int imageIndex);
    void ReadProjects(const TRegistryKeyImage& key);
    void ReadUsers(TRegistry& reg, TRegistryKeyImage& users);
    // The digest of the stored state (see stored_), with the saves' changes applied.
    QByteArray StoredStateDigest();
    void ApplyStoredChanges();
    // The user values stored beyond the first count records, by folded name.
    QStringList StoredUsersBeyond(int count) const;
    // The save question; false when the command must end.
    bool ConfirmSave();
    void RemoveProjectRow(int row);
    // The record of a user row (end() when there is none).
    std::vector<std::unique_ptr<TRegUser>>::iterator UserOfRow(int row);

    QTabWidget* PageControl1 = nullptr;
    QTreeWidget* lvProjectSettings = nullptr;
    QTreeWidget* lvUsers = nullptr;
    QToolButton* tbCreate = nullptr;
    QToolButton* tbEdit = nullptr;
    QToolButton* tbDelete = nullptr;
    QToolButton* tbRegisterDll = nullptr;
    QToolButton* tbUnregisterDll = nullptr;
    QToolButton* tbCreateUser = nullptr;
    QToolButton* tbEditUser = nullptr;
    QToolButton* tbDeleteUser = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* bApply = nullptr;
    TKelvoImageList* KelvoImageList1 = nullptr;

    std::vector<std::unique_ptr<TRegProject>> projectList_;
    std::vector<std::unique_ptr<TRegUser>> userList_;
    int maxUserID_ = 0;
    bool readOnlyMode_ = false;
    bool modified_ = false;
    // A read error left the lists partial: the first save asks before overwriting the rest.
    bool readIncomplete_ = false;
    // What the lists were read from or last saved as: both keys whole, and the hive's change
    // mark at that moment. While the mark stays, nobody else changed the hive and a save need
    // not read the keys again; when it moved, the keys' digests tell whether anyone changed
    // them. None when the lists could not be read whole.
    struct TStoredState {
        TRegistryKeyImage key;
        TRegistryKeyImage users;
        // The saves' writes (a value) and deletes (none) since the images were read, applied
        // only when a digest is wanted: most saves never need one.
        std::vector<std::pair<QString, std::optional<QString>>> keyChanges;
        std::vector<std::pair<QString, std::optional<QString>>> userChanges;
        std::optional<TRegistryChangeMark> mark;
    };
    std::optional<TStoredState> stored_;
    // The connection the lists were read through, kept for the saves: a mark means something
    // only to the connection that took it.
    std::unique_ptr<TRegistry> registry_;
};
