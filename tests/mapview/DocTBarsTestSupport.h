// A small document form for the toolbar tests: a dock site holding two designed toolbars, an
// action list, a map view's modes, and the form's toolbar set.
#pragma once
#include "DocTBars.h"

#include <QComboBox>
#include <QPainter>
#include <QWidget>
#include <memory>

namespace tbarstest {

// Three modes: one plain, one with two groups (the second of two items), one disabled.
class FakeModes : public IInteractionModes {
public:
    // Builds the list afresh from the fields on each call, so a change to zoomGroup, zoomItem or
    // lockedEnabled shows in the next result.
    std::vector<TModeInfo> Modes() const override
    {
        TModeInfo select{QStringLiteral("Select"), QStringLiteral("&Выбор"), QStringLiteral("Выбор объектов"), 0, 7};
        TModeInfo zoom{QStringLiteral("Zoom"), QStringLiteral("&Масштаб"), QStringLiteral("Масштаб"), 0, 8};
        zoom.GroupCount = 2;
        zoom.Group = zoomGroup;
        zoom.Item = zoomItem;
        TModeInfo locked{QStringLiteral("Locked"), QStringLiteral("Закрыт"), QString(), 0, 9};
        locked.Enabled = lockedEnabled;
        return {select, zoom, locked};
    }
    QString CurrentMode() const override { return current; }
    void SetMode(const QString& name, int group, int item) override
    {
        current = name;
        // Only Zoom remembers a choice, and a negative group keeps the last one: after ("Zoom", 1,
        // 1), a call with ("Zoom", -1, -1) still leaves group 1, item 1.
        if (name == QStringLiteral("Zoom") && group >= 0) {
            zoomGroup = group;
            zoomItem = item;
        }
        // Counts every call, including one that names the mode already current.
        ++setCount;
    }
    void GetGroup(const QString&, int group, QString& name, int& itemCount, int& imageIndex) const override
    {
        name = QStringLiteral("Группа %1").arg(group);
        // Group 0 has one item and any other group two; the mode name is ignored. Group 1 thus
        // answers two items and image 11.
        itemCount = group == 0 ? 1 : 2;
        imageIndex = 10 + group;
    }
    void GetItem(const QString&, int group, int item, QString& name, bool& enabled, TShortCut&,
                 int& imageIndex) const override
    {
        // Group 1, item 0 gives "Пункт 1.0" with image 20. The shortcut is left as the caller set
        // it.
        name = QStringLiteral("Пункт %1.%2").arg(group).arg(item);
        enabled = true;
        imageIndex = 20 + item;
    }

    QString current;
    bool lockedEnabled = false;
    int zoomGroup = 0;
    int zoomItem = 0;
    int setCount = 0;
};

class DocumentForm : public QWidget {
public:
    DocumentForm()
    {
        site = new TToolDockSite(this);
        site->setGeometry(0, 0, 600, 30);
        standard = new TDockableToolbar(site);
        standard->setObjectName(QStringLiteral("StandardToolbar"));
        standard->SetText(QStringLiteral("Стандартная"));
        combo = new QComboBox(standard);
        combo->setFixedWidth(120);
        standard->AddControl(combo);
        menu = new TDockableToolbar(site);
        menu->setObjectName(QStringLiteral("ToolbarMenu"));
        menu->SetText(QStringLiteral("Меню"));
        menu->move(200, 0);
        actions = new TActionList(this);
        actions->AddAction(QStringLiteral("FileOpen"), QStringLiteral("&Открыть"), QStringLiteral("Файл"),
                           QStringLiteral("Открыть файл"), 3);
        actions->AddAction(QStringLiteral("FileSave"), QStringLiteral("Сохранить"), QStringLiteral("Файл"),
                           QStringLiteral("Сохранить файл"), 4);
        // Empty third and fourth arguments give the tests an action without the texts the other
        // two carry.
        actions->AddAction(QStringLiteral("Refresh"), QStringLiteral("Обновить"), QString(), QString(), 5);
        set = std::make_unique<TDocToolbars>();
        set->DockSite = site;
        set->ActionList = actions;
        // Tag holds a plain pointer; the unique_ptr remains the owner.
        site->Tag = set.get();
    }
    // The set goes first, while the site, toolbars and actions it refers to still exist; the
    // QWidget base deletes those children later.
    ~DocumentForm() override { set.reset(); }
    // The nameless user toolbar control of an ID.
    TAcceptToolbar* userControl(int id) const
    {
        // The search covers nested children too. A control with an object name is passed over even
        // if its Tag matches, and no match gives null.
        for (TAcceptToolbar* control : findChildren<TAcceptToolbar*>())
            if (control->objectName().isEmpty() && control->Tag == id)
                return control;
        return nullptr;
    }

    TToolDockSite* site;
    TDockableToolbar* standard;
    TDockableToolbar* menu;
    QComboBox* combo;
    TActionList* actions;
    FakeModes modes;
    std::unique_ptr<TDocToolbars> set;
};

inline TUserToolbar* userToolbar(TDocToolbars& set, int id)
{
    // Items of other kinds fail the cast and are skipped. The result still belongs to the set, and
    // is null when no user toolbar has the ID.
    for (int i = 0; i < set.Count(); ++i)
        if (auto* user = dynamic_cast<TUserToolbar*>(set.Items(i)); user && user->ID == id)
            return user;
    return nullptr;
}

} // namespace tbarstest
