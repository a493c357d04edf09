// The project dialog: edits the name and path of one project record of the main form.
#pragma once
#include "Forms.h"

class QPushButton;
class TRegProject;
class TTextEdit;
class TTextLabel;

class TForm2 : public TModalForm {
    Q_OBJECT
public:
    // Edits project in place; the dialog neither owns nor copies it.
    TForm2(QWidget* owner, TRegProject& project);
    ~TForm2() override;

    void btnBrowseClick();
    void btnOKClick();
    void btnCancelClick();

private:
    TRegProject& Project;
    TTextLabel* TextLabel1;
    TTextLabel* TextLabel2;
    TTextEdit* teProjectName;
    TTextEdit* teProjectPath;
    QPushButton* btnBrowse;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};
