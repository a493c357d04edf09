// The two small dialogs of the engine databases: the login form that asks for a user name and a
// password, and the item-selection form that offers a catalogue's tables and procedures on tabs.
#pragma once
#include "Forms.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTabBar;

inline const QString SDatabaseLoginCaption = QStringLiteral("Подключение к базе данных");
inline const QString SDatabaseItemSelectCaption = QStringLiteral("Выбор элементов базы данных");
inline const QString SNoDatabaseItems = QStringLiteral("В базе данных нет доступных элементов");

class TDatabaseLoginForm : public TModalForm {
public:
    explicit TDatabaseLoginForm(QWidget* owner = nullptr);
    QLineEdit* EditDatabase;
    QLineEdit* EditUserName;
    // Echoes "*" only; its text is never logged or shown anywhere else.
    QLineEdit* EditPassword;
    QPushButton* ButtonOK;
    QPushButton* ButtonCancel;
};

// On OK the edits go into userName and password; on Cancel both stay as they were.
bool DatabaseLoginDialog(const QString& databaseName, QString& userName, QString& password);

// One tab of the selection dialog: a caption, an image of the shared list for every name, and the
// names (the caller's list, borrowed).
class TDatabaseItems {
public:
    TDatabaseItems(const QString& caption, int imageIndex, const QStringList* names)
        : Caption(caption), ImageIndex(imageIndex), Names(names)
    {}
    QString Caption;
    int ImageIndex;
    const QStringList* Names;
    // Position of this kind in the array handed to the dialog; set by the dialog.
    int KindIndex = -1;
};

class TDatabaseItemSelectForm : public TModalForm {
public:
    explicit TDatabaseItemSelectForm(QWidget* owner = nullptr);
    QTabBar* TabControl;
    QListWidget* ListView;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // Kinds shown on the tabs, in tab order (borrowed from SelectDatabaseItems).
    std::vector<TDatabaseItems*> TabKinds;
    void TabControlChange();
    void ListViewChange();
    void ListViewDblClick();
};

// Kinds without names get no tab; with no tab at all, Exception SNoDatabaseItems. On OK, kindIndex
// is the array position of the current tab's kind and selected the chosen names in list order.
// The descriptions are owned (and freed) by the function, their name lists are not.
bool SelectDatabaseItems(std::vector<std::unique_ptr<TDatabaseItems>> kinds, int& kindIndex, QStringList& selected);
