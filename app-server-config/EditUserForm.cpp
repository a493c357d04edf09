// The user dialog.
#include "EditUserForm.h"

#include "Application.h"
#include "CmplxEdt.h"
#include "FrmtText.h"
#include "KelvoRIVIzoServerConfigForm.h"

#include <QPushButton>

namespace {

const QString kCaption = QStringLiteral("Пользователь");
const QString kLogin = QStringLiteral("Имя учётной записи:");
const QString kPassword = QStringLiteral("Пароль:");
const QString kOK = QStringLiteral("OK");
const QString kCancel = QStringLiteral("Отмена");

constexpr int kClientWidth = 457;
constexpr int kClientHeight = 111;
constexpr int kEditWidth = 328;

} // namespace

TEditUserForm::TEditUserForm(QWidget* owner, TRegUser& user) : TModalForm(owner), User(user)
{
    setObjectName(QStringLiteral("EditUserForm"));
    setWindowTitle(kCaption);
    setFont(ServerConfigFont());
    setFixedSize(kClientWidth, kClientHeight);

    TextLabel1 = new TTextLabel(this);
    TextLabel1->setObjectName(QStringLiteral("TextLabel1"));
    TextLabel1->move(8, 15);
    TextLabel1->SetCaption(kLogin);
    TextLabel2 = new TTextLabel(this);
    TextLabel2->setObjectName(QStringLiteral("TextLabel2"));
    TextLabel2->move(8, 45);
    TextLabel2->SetCaption(kPassword);

    teLogin = new TTextEdit(this);
    teLogin->setObjectName(QStringLiteral("teLogin"));
    teLogin->setGeometry(121, 12, kEditWidth, 21);
    tePassword = new TTextEdit(this);
    tePassword->setObjectName(QStringLiteral("tePassword"));
    tePassword->setGeometry(121, 42, kEditWidth, 21);
    tePassword->SetPasswordChar(u'*');
    // A wider substitute font must not let the edits cover the login's label.
    const int labelRight = TextLabel1->x() + TextLabel1->sizeHint().width() + 4;
    if (labelRight > teLogin->x()) {
        const int right = teLogin->geometry().right();
        for (TTextEdit* e : {teLogin, tePassword})
            e->setGeometry(labelRight, e->y(), right - labelRight + 1, e->height());
    }

    btnOK = new QPushButton(kOK, this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(293, 76, 75, 25);
    btnCancel = new QPushButton(kCancel, this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setProperty("Cancel", true);
    btnCancel->setGeometry(374, 76, 75, 25);
    for (QPushButton* b : {btnOK, btnCancel})
        b->setAutoDefault(false);

    setTabOrder(teLogin, tePassword);
    setTabOrder(tePassword, btnOK);
    setTabOrder(btnOK, btnCancel);

    connect(btnOK, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnOKClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { Application::GuardedCall([this] { btnCancelClick(); }); });

    teLogin->SetText(User.Login);
    tePassword->SetText(User.Password);
}

TEditUserForm::~TEditUserForm() = default;

void TEditUserForm::btnOKClick()
{
    User.Login = teLogin->Text();
    User.Password = tePassword->Text();
    SetModalResult(mrOk);
}

void TEditUserForm::btnCancelClick()
{
    SetModalResult(mrCancel);
}
