// The project dialog.
#include "EditItemForm.h"

#include "Application.h"
#include "CmplxEdt.h"
#include "Dialogs.h"
#include "FrmtText.h"
#include "KelvoRIVIzoServerConfigForm.h"

#include <QPushButton>

namespace {

// Modal editor for the name and file path of one project, working directly on the record the
// caller passes by reference. The constructor builds and places the controls, wires the buttons
// and, last, loads the record into the two edits. Browsing refreshes record and edits from the
// chosen file; OK copies the edits into the record and ends the dialog with mrOk.
const QString kCaption = QStringLiteral("Редактирование свойств проекта");
const QString kProjectName = QStringLiteral("Имя проекта:");
const QString kProjectPath = QStringLiteral("Путь к проекту:");
const QString kBrowse = QStringLiteral("Обзор...");
const QString kOK = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Отмена");

// These sizes are minimums: edit position 105 + width 345 + margin 8 gives exactly 458, so longer
// labels widen the dialog and leave the edits at full width.
constexpr int kClientWidth = 458;
constexpr int kClientHeight = 115;
constexpr int kEditWidth = 345;

} // namespace

TForm2::TForm2(QWidget* owner, TRegProject& project) : TModalForm(owner), Project(project)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(kCaption);
    setFont(ServerConfigFont());

    TextLabel1 = new TTextLabel(this);
    TextLabel1->setObjectName(QStringLiteral("TextLabel1"));
    TextLabel1->SetCaption(kProjectName);
    TextLabel2 = new TTextLabel(this);
    TextLabel2->setObjectName(QStringLiteral("TextLabel2"));
    TextLabel2->SetCaption(kProjectPath);
    teProjectName = new TTextEdit(this);
    teProjectName->setObjectName(QStringLiteral("teProjectName"));
    teProjectPath = new TTextEdit(this);
    teProjectPath->setObjectName(QStringLiteral("teProjectPath"));

    btnBrowse = new QPushButton(kBrowse, this);
    btnBrowse->setObjectName(QStringLiteral("btnBrowse"));
    btnOK = new QPushButton(kOK, this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(kCancel, this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setProperty("Cancel", true);
    // Enter presses the focused button; from an edit, the default one ("OK").
    for (QPushButton* b : {btnBrowse, btnOK, btnCancel})
        b->setAutoDefault(true);
    btnOK->setDefault(true);

    // The right-hand buttons are placed from the right edge inwards, so the last in the list,
    // Cancel, is outermost.
    LayOutEditDialog(this, {{TextLabel1, teProjectName}, {TextLabel2, teProjectPath}},
                     {QSize(kClientWidth, kClientHeight), 105, kEditWidth, 12, 80}, btnBrowse, {btnOK, btnCancel});

    setTabOrder(teProjectName, teProjectPath);
    setTabOrder(teProjectPath, btnBrowse);
    setTabOrder(btnBrowse, btnOK);
    setTabOrder(btnOK, btnCancel);

    connect(btnBrowse, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnBrowseClick(); }); });
    connect(btnOK, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnCancelClick(); }); });

    // SetWholeText raises an edit's length limit when the text exceeds it, so a long stored path
    // is not cut and then written back short by OK.
    SetWholeText(teProjectName, Project.Name);
    SetWholeText(teProjectPath, Project.FileName);
}

TForm2::~TForm2() = default;

void TForm2::btnBrowseClick()
{
    TOpenDialogOptions options;
    options.Filter = ProjectFileFilter;
    if (const auto chosen = ExecuteOpenDialog(options))
        Project.FileName = *chosen;
    if (!Project.FileName.isEmpty()) {
        // The name is the part between the last separator and the four-character extension:
        // "C:\Maps\City.Upr" gives "City".
        Project.Name = ProjectNameFromFileName(Project.FileName);
        SetWholeText(teProjectName, Project.Name);
        SetWholeText(teProjectPath, Project.FileName);
    }
}

void TForm2::btnOKClick()
{
    // Both texts are taken as typed, empty ones included; the record's GUID stays as it was.
    Project.Name = teProjectName->Text();
    Project.FileName = teProjectPath->Text();
    SetModalResult(mrOk);
}

void TForm2::btnCancelClick() { SetModalResult(mrCancel); }
