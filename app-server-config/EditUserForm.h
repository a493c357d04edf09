// The user dialog: edits the login and password of one user record of the main form.
#pragma once
#include "Forms.h"

class QPushButton;
class TRegUser;
class TTextEdit;
class TTextLabel;

class TEditUserForm : public TModalForm {
    Q_OBJECT
public:
    // Edits user in place when OK is pressed; the dialog neither owns nor copies it.
    TEditUserForm(QWidget* owner, TRegUser& user);
    ~TEditUserForm() override;

    void btnOKClick();
    void btnCancelClick();

private:
    TRegUser& User;
    TTextLabel* TextLabel1;
    TTextLabel* TextLabel2;
    TTextEdit* teLogin;
    TTextEdit* tePassword;
    QPushButton* btnOK;
    QPushButton* btnCancel;
};
