// The login and item-selection dialogs of the engine databases.
#include "DbLogin.h"

#include "KelvoRes.h"
#include "StdImgs.h"
#include "SysUtils.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

const QString SDatabaseLabel = QStringLiteral("База данных:");
const QString SUserNameLabel = QStringLiteral("Имя пользователя:");
const QString SPasswordLabel = QStringLiteral("Пароль пользователя:");
const QString SOk = QStringLiteral("OK");
const QString SCancel = QStringLiteral("Отмена");

// A missing list or an index outside 0 to Count() - 1 gives an empty icon, so a name with a bad
// image index is still listed, just without a picture.
QIcon SharedIcon(int index)
{
    TKelvoImageList* list = SharedImageList();
    if (!list || index < 0 || index >= list->Count())
        return {};
    return QIcon(list->Image(index));
}

} // namespace

TDatabaseLoginForm::TDatabaseLoginForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SDatabaseLoginCaption);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    auto* grid = new QGridLayout(this);
    EditDatabase = new QLineEdit(this);
    // A disabled edit cannot take focus: the database name is there to be read, and the tab order
    // set below starts at the user name.
    EditDatabase->setEnabled(false);
    EditUserName = new QLineEdit(this);
    EditPassword = new QLineEdit(this);
    EditPassword->setEchoMode(QLineEdit::Password);
    EditPassword->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    grid->addWidget(new QLabel(SDatabaseLabel, this), 0, 0);
    grid->addWidget(EditDatabase, 1, 0);
    grid->addWidget(new QLabel(SUserNameLabel, this), 2, 0);
    grid->addWidget(EditUserName, 3, 0);
    grid->addWidget(new QLabel(SPasswordLabel, this), 4, 0);
    grid->addWidget(EditPassword, 5, 0);
    // Both button pointers have no initial value until this call, which is handed them, so the
    // tab-order lines that use them must stay after it.
    grid->addLayout(OkCancelRow(ButtonOK, ButtonCancel, SOk), 6, 0);
    setTabOrder(EditUserName, EditPassword);
    setTabOrder(EditPassword, ButtonOK);
    setTabOrder(ButtonOK, ButtonCancel);
    resize(316, 159);
}

// The incoming password is not shown: its edit starts empty, and on OK whatever was typed replaces
// it, even an empty text. The user name, in contrast, is offered for editing.
bool DatabaseLoginDialog(const QString& databaseName, QString& userName, QString& password)
{
    TDatabaseLoginForm form(QApplication::activeWindow());
    form.EditDatabase->setText(databaseName);
    form.EditUserName->setText(userName);
    form.EditUserName->setFocus();
    if (form.ShowModal() != mrOk)
        return false;
    userName = form.EditUserName->text();
    password = form.EditPassword->text();
    // Leave no copy of the password in the form's undo history.
    form.EditPassword->clear();
    return true;
}

TDatabaseItemSelectForm::TDatabaseItemSelectForm(QWidget* owner) : TModalForm(owner)
{
    setWindowTitle(SDatabaseItemSelectCaption);
    setWindowFlags(windowFlags() | Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint);
    setMinimumSize(300, 200);
    auto* column = new QVBoxLayout(this);
    TabControl = new QTabBar(this);
    TabControl->setExpanding(false);
    ListView = new QListWidget(this);
    ListView->setViewMode(QListView::ListMode);
    ListView->setFlow(QListView::TopToBottom);
    // With wrapping on, a full column of names continues in a new column to the right instead of
    // scrolling down.
    ListView->setWrapping(true);
    ListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    column->addWidget(TabControl);
    column->addWidget(ListView, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ButtonOk = new QPushButton(SOk, this);
    ButtonOk->setDefault(true);
    ButtonCancel = new QPushButton(SCancel, this);
    buttons->addWidget(ButtonOk);
    buttons->addWidget(ButtonCancel);
    column->addLayout(buttons);
    connect(ButtonOk, &QPushButton::clicked, this, [this] {
        if (ButtonOk->isEnabled())
            SetModalResult(mrOk);
    });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    connect(TabControl, &QTabBar::currentChanged, this, [this](int) { TabControlChange(); });
    connect(ListView, &QListWidget::itemSelectionChanged, this, [this] { ListViewChange(); });
    connect(ListView, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { ListViewDblClick(); });
    resize(356, 224);
    // The list is still empty, so this disables OK from the start.
    ListViewChange();
}

// Refills the list from the kind behind the current tab. The tab index is used directly as an
// index into TabKinds, so both must be filled in step; the range check also covers -1, which the
// tab bar reports when it has no tabs. Selections are lost on a tab change, which is why a result
// holds names of a single kind.
void TDatabaseItemSelectForm::TabControlChange()
{
    ListView->clear();
    const int tab = TabControl->currentIndex();
    if (tab >= 0 && tab < static_cast<int>(TabKinds.size())) {
        const TDatabaseItems* kind = TabKinds[tab];
        const QIcon icon = SharedIcon(kind->ImageIndex);
        for (const QString& name : *kind->Names)
            new QListWidgetItem(icon, name, ListView);
    }
    // Nothing is selected in the new list, so OK goes off until the user picks a name.
    ListViewChange();
}

void TDatabaseItemSelectForm::ListViewChange() { ButtonOk->setEnabled(!ListView->selectedItems().isEmpty()); }

void TDatabaseItemSelectForm::ListViewDblClick()
{
    // Goes through the button, so that a double click ends the dialog by the same path as OK and
    // does nothing while OK is disabled.
    if (ButtonOk->isEnabled())
        ButtonOk->click();
}

bool SelectDatabaseItems(std::vector<std::unique_ptr<TDatabaseItems>> kinds, int& kindIndex, QStringList& selected)
{
    TDatabaseItemSelectForm form(QApplication::activeWindow());
    {
        // The tab bar emits currentChanged as soon as it gets its first tab. Blocked, the list is
        // not filled halfway through the set-up.
        const QSignalBlocker block(form.TabControl);
        while (form.TabControl->count() > 0)
            form.TabControl->removeTab(0);
        for (size_t i = 0; i < kinds.size(); ++i) {
            // The form borrows this pointer. The kinds parameter owns the objects and outlives the
            // form, which is a local of this function.
            TDatabaseItems* kind = kinds[i].get();
            if (!kind->Names || kind->Names->isEmpty())
                continue;
            // Skipped kinds make tab numbers and array positions differ. With three kinds of which
            // the second has no names, the tabs 0 and 1 carry KindIndex 0 and 2, so a choice on
            // tab 1 answers 2.
            kind->KindIndex = static_cast<int>(i);
            form.TabKinds.push_back(kind);
            form.TabControl->addTab(kind->Caption);
        }
    }
    if (form.TabKinds.empty())
        throw Exception(SNoDatabaseItems);
    form.TabControl->setCurrentIndex(0);
    // The first tab is already current, so setCurrentIndex(0) changes nothing and emits no signal:
    // the list has to be filled by hand.
    form.TabControlChange();
    if (form.ShowModal() != mrOk)
        return false;
    selected.clear();
    // The index is valid here, since an empty TabKinds has already thrown.
    kindIndex = form.TabKinds[form.TabControl->currentIndex()]->KindIndex;
    // Going row by row keeps the list's order whatever order the names were clicked in.
    for (int i = 0; i < form.ListView->count(); ++i)
        if (form.ListView->item(i)->isSelected())
            selected << form.ListView->item(i)->text();
    return true;
}
