// The user dialog.
#include "EditUserForm.h"

#include "AnsiCodePage.h"
#include "Application.h"
#include "Dialogs.h"
#include "CmplxEdt.h"
#include "FrmtText.h"
#include "KelvoRIVIzoServerConfigForm.h"

#include <QPushButton>

namespace {

// Modal editor for the login and password of one user record, which is held by reference and
// changed only when OK succeeds. The constructor loads the record into the edits; OK checks the
// password first, then writes both fields and ends with mrOk, on which the main form refreshes its
// row and marks the lists as modified.
const QString kCaption = QStringLiteral("Пользователь");
const QString kLogin = QStringLiteral("Имя учётной записи:");
const QString kPassword = QStringLiteral("Пароль:");
const QString kOK = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Отмена");
const QString kPasswordNotAnsi = QStringLiteral(
    "Пароль содержит символы, которых нет в кодовой странице Windows-%1, и не может быть сохранён. Используйте "
    "в пароле только символы этой кодовой страницы.");

// With edits 21 and buttons 25 pixels high, the buttons start at 76 and 76 + 25 + margin 10 gives
// this 111; taller controls make the dialog grow.
constexpr int kClientWidth = 457;
constexpr int kClientHeight = 111;
constexpr int kEditWidth = 328;

} // namespace

TEditUserForm::TEditUserForm(QWidget* owner, TRegUser& user) : TModalForm(owner), User(user)
{
    setObjectName(QStringLiteral("EditUserForm"));
    setWindowTitle(kCaption);
    setFont(ServerConfigFont());

    TextLabel1 = new TTextLabel(this);
    TextLabel1->setObjectName(QStringLiteral("TextLabel1"));
    TextLabel1->SetCaption(kLogin);
    TextLabel2 = new TTextLabel(this);
    TextLabel2->setObjectName(QStringLiteral("TextLabel2"));
    TextLabel2->SetCaption(kPassword);
    teLogin = new TTextEdit(this);
    teLogin->setObjectName(QStringLiteral("teLogin"));
    tePassword = new TTextEdit(this);
    tePassword->setObjectName(QStringLiteral("tePassword"));
    tePassword->SetPasswordChar(u'*');

    btnOK = new QPushButton(kOK, this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnCancel = new QPushButton(kCancel, this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setProperty("Cancel", true);
    // Enter presses the focused button; from an edit, the default one ("OK").
    for (QPushButton* b : {btnOK, btnCancel})
        b->setAutoDefault(true);
    btnOK->setDefault(true);

    // The null argument means there is no button at the left edge, as this dialog has nothing to
    // browse for.
    LayOutEditDialog(this, {{TextLabel1, teLogin}, {TextLabel2, tePassword}},
                     {QSize(kClientWidth, kClientHeight), 121, kEditWidth, 12, 76}, nullptr, {btnOK, btnCancel});

    setTabOrder(teLogin, tePassword);
    setTabOrder(tePassword, btnOK);
    setTabOrder(btnOK, btnCancel);

    connect(btnOK, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnCancelClick(); }); });

    SetWholeText(teLogin, User.Login);
    // The record holds the password in plain form, because the main form unscrambles it on reading
    // and scrambles it again on saving.
    SetWholeText(tePassword, User.Password);
}

TEditUserForm::~TEditUserForm() = default;

void TEditUserForm::btnOKClick()
{
    // The password is stored through the ANSI code page: a character outside it would come back
    // as '?', and the account could never log in.
    const QString password = tePassword->Text();
    for (const QChar ch : password) {
        // A '?' from the conversion marks a character the code page lacks, so a '?' really typed
        // is exempted first. On code page 1251 "Ж" passes and "漢" is refused. An empty password
        // skips the loop and is accepted.
        if (ch != u'?' && CharToAnsi(ch.unicode()) == '?') {
            MessageDlg(kPasswordNotAnsi.arg(AnsiCodePage()), mtError, {mbOK});
            tePassword->setFocus();
            // Leaving before any assignment keeps the record whole, and without a modal result the
            // dialog stays open for another try.
            return;
        }
    }
    User.Login = teLogin->Text();
    User.Password = tePassword->Text();
    SetModalResult(mrOk);
}

void TEditUserForm::btnCancelClick() { SetModalResult(mrCancel); }
