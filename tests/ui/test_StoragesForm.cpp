// Form storages on real widgets: closing a form saves its placement, state, active control and
// listed properties, showing a new one restores them; default positions, off-screen positions,
// fixed-size forms and stored show commands.
#include "Registry.h"
#include "Storages.h"
#include "StoragesForm.h"
#include "TestSupport.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <gtest/gtest.h>

// Both instances in a test use the same registry key, which is named after this class, so what one
// form saves the next one finds. The widgets exist and have their object names before the storage
// is given its list of properties.
class TStoredSampleForm : public QWidget {
    Q_OBJECT
public:
    TStoredSampleForm()
    {
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        // The object name is half of a stored entry: "Edit1.text" refers to it, and the saved
        // ActiveControl value is this very name.
        edit->setObjectName("Edit1");
        check = new QCheckBox("x", this);
        check->setObjectName("Check");
        layout->addWidget(edit);
        layout->addWidget(check);
        storage = new TStorage(this);
        storage->SetOptions(TStorageOptions(soState) | soPosition | soActiveControl);
        // The dot turns into an underscore in the registry: Check.checked is saved as the value
        // Check_checked.
        storage->SetStoredPropsText({"Check.checked", "Edit1.text"});
        storage->Loaded();
    }
    QLineEdit* edit;
    QCheckBox* check;
    TStorage* storage;
};

namespace {

// The last part is the form's class name. If the class is renamed, this must follow, or value()
// and store() work on a different key from the storage.
const QString kKey = "Software\\Company\\Product\\Forms\\TStoredSampleForm";

// Points the registry at a temporary directory for the length of one test. Googletest builds a new
// fixture for each test, so no test sees values stored by another.
class StoragesForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitializeStoragesForm();
        FinalizeStorages();
        // Presence is kept apart from the text because TearDown must either put the old value back
        // or unset the variable, and the text alone cannot tell the two cases apart.
        hadDir_ = qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR");
        oldDir_ = qEnvironmentVariable("KELVO_REGISTRY_DIR");
        qputenv("KELVO_REGISTRY_DIR", dir_.path().toUtf8());
    }
    void TearDown() override
    {
        if (hadDir_)
            qputenv("KELVO_REGISTRY_DIR", oldDir_.toUtf8());
        else
            qunsetenv("KELVO_REGISTRY_DIR");
    }
    static QString value(const QString& name)
    {
        TRegistry reg(HKEY_CURRENT_USER);
        if (!reg.OpenKeyReadOnly(kKey) || !reg.ValueExists(name))
            return "<none>";
        return reg.ReadString(name);
    }
    static void store(const QString& name, const QString& v)
    {
        TRegistry reg(HKEY_CURRENT_USER);
        // The true lets the key be created, as a test may store values before any form has saved.
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_TRUE(reg.OpenKey(kKey, true));
        reg.WriteString(name, v);
    }
    static QRect work() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    testsupport::TempDir dir_;
    bool hadDir_ = false;
    QString oldDir_;
};

TEST_F(StoragesForm, CloseSavesAndShowRestores)
{
    const QRect area = work();
    const QRect wanted(area.x() + 40, area.y() + 30, 300, 200);
    {
        TStoredSampleForm form;
        form.show();
        // Set after show(), so the position found in the registry has to be the one held at
        // closing, not the one the form first appeared with.
        form.setGeometry(wanted);
        form.check->setChecked(true);
        form.edit->setText("typed");
        form.activateWindow();
        form.edit->setFocus();
        // Delivers the pending activation and focus events before the form closes and its active
        // control is saved.
        QCoreApplication::processEvents();
        ASSERT_TRUE(form.close());
    }
    EXPECT_EQ(value("ShowCmd"), "1");
    EXPECT_EQ(value("Flags"), "0");
    // The saved corners are left, top, right and bottom, with right as left plus width;
    // QRect::right() would be one less. With a work area starting at 0,0 this is "40,30,340,230".
    EXPECT_EQ(
        value("NormPos"),
        QString("%1,%2,%3,%4").arg(wanted.left()).arg(wanted.top()).arg(wanted.left() + 300).arg(wanted.top() + 200));
    EXPECT_EQ(value("Check_checked"), "True");
    EXPECT_EQ(value("Edit1_text"), "typed");
    EXPECT_EQ(value("ActiveControl"), "Edit1");

    // A new form starts unchecked and with no text, so the values checked below can come only from
    // the registry.
    TStoredSampleForm again;
    again.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(again.geometry(), wanted);
    EXPECT_TRUE(again.check->isChecked());
    EXPECT_EQ(again.edit->text(), "typed");
    // focusWidget() names the child that holds focus within the form, whether or not the window
    // itself is active.
    EXPECT_EQ(again.focusWidget(), again.edit);
}

TEST_F(StoragesForm, DefaultPositionsAndOffScreenPositions)
{
    const QRect desk = QGuiApplication::primaryScreen()->virtualGeometry();
    struct Case {
        TDefaultWindowPos pos;
        QPoint topLeft;
    };
    const QSize size(200, 100);
    // Each corner follows from the area and the 200 by 100 form. On a desktop of 800 by 600 at 0,0
    // the centre case gives (800 - 200) / 2 = 300 and (600 - 100) / 2 = 250.
    const Case cases[] = {
        {dwpDesktopLeftTop, desk.topLeft()},
        {dwpDesktopRightBottom, QPoint(desk.x() + desk.width() - 200, desk.y() + desk.height() - 100)},
        {dwpDesktopCenter, QPoint(desk.x() + (desk.width() - 200) / 2, desk.y() + (desk.height() - 100) / 2)},
        {dwpDesktopBottom, QPoint(desk.x() + (desk.width() - 200) / 2, desk.y() + desk.height() - 100)},
        {dwpWorkAreaRightTop, QPoint(work().x() + work().width() - 200, work().y())},
        {dwpMainFormLeft, QPoint(desk.x(), desk.y() + (desk.height() - 100) / 2)}, // no main form: the desktop
        {dwpLastFormLeftBottom, QPoint(desk.x(), desk.y() + desk.height() - 100)}, // no other form either
    };
    for (const Case& c : cases) {
        TStoredSampleForm form;
        form.resize(size);
        form.storage->SetDefaultWindowPos(c.pos);
        form.storage->SetActive(false); // placed by hand below, nothing saved
        form.storage->RestoreFormState();
        EXPECT_EQ(form.pos(), c.topLeft) << int(c.pos);
    }
    // NormPos without MinMaxPos is not read: the default position applies.
    store("NormPos", "10,10,310,210");
    {
        TStoredSampleForm form;
        form.resize(size);
        form.storage->SetDefaultWindowPos(dwpDesktopLeftTop);
        form.storage->RestoreFormState();
        EXPECT_EQ(form.pos(), desk.topLeft());
    }
    // A rectangle beyond every screen comes back onto one.
    store("MinMaxPos", "-1,-1,-1,-1");
    // The corners span 300 by 200, the size that must survive when the form is brought back.
    store("NormPos", "50000,40000,50300,40200");
    {
        TStoredSampleForm form;
        form.storage->RestoreFormState();
        EXPECT_TRUE(work().contains(form.geometry())) << form.geometry().x() << "," << form.geometry().y();
        EXPECT_EQ(form.size(), QSize(300, 200));
    }
    // A fixed-size form keeps its size and takes the stored position.
    store("NormPos", "20,30,520,430");
    {
        TStoredSampleForm form;
        // The stored rectangle is 500 by 400, but just its corner 20,30 is used. MinMaxPos is
        // still there from the step above, so NormPos is read.
        form.setFixedSize(150, 90);
        form.storage->RestoreFormState();
        EXPECT_EQ(form.geometry(), QRect(20, 30, 150, 90));
    }
}

TEST_F(StoragesForm, StoredShowCommands)
{
    store("MinMaxPos", "-1,-1,-1,-1");
    store("NormPos", "20,30,320,230");
    struct Case {
        QString showCmd;
        bool minimized, maximized;
    };
    // Two stored commands, 6 and 2, both lead to a minimized form; 3 maximizes and 1 leaves it
    // normal.
    const Case cases[] = {{"6", true, false}, {"2", true, false}, {"3", false, true}, {"1", false, false}};
    for (const Case& c : cases) {
        store("ShowCmd", c.showCmd);
        TStoredSampleForm form;
        form.storage->RestoreFormState();
        EXPECT_EQ(form.isMinimized(), c.minimized) << c.showCmd.toStdString();
        EXPECT_EQ(form.isMaximized(), c.maximized) << c.showCmd.toStdString();
    }
    TRegistry reg(HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    reg.DeleteValue("ShowCmd");
    TStoredSampleForm form;
    bool asked = false;
    form.storage->RestoreFormState();
    EXPECT_FALSE(form.isMinimized() || form.isMaximized());
    // With ShowCmd deleted the handler is asked. It receives wsNormal, the state used when no
    // handler is set, and what it writes to the reference is applied.
    form.storage->OnGetDefaultWindowState = [&](TStorage*, TWindowState& state) {
        asked = true;
        EXPECT_EQ(state, wsNormal);
        state = wsMaximized;
    };
    form.storage->RestoreFormState();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(form.isMaximized());
}

TEST_F(StoragesForm, SaveFilterAndHideSaveOnce)
{
    TStoredSampleForm form;
    int saves = 0;
    bool proceed = false;
    form.storage->OnSave = [&](TStorage*) { ++saves; };
    // Both lambdas capture by reference, so changing proceed later switches the filter without
    // setting it again.
    form.storage->OnSaveFilter = [&](TStorage*, bool& p) { p = proceed; };
    form.show();
    form.close();
    EXPECT_EQ(saves, 0) << "the filter held OnSave back";
    EXPECT_EQ(value("ShowCmd"), "1") << "the placement is saved all the same";
    proceed = true;
    form.show();
    form.hide(); // hidden without closing: saves once
    EXPECT_EQ(saves, 1);
    form.show();
    form.close(); // close saves, the hide that follows does not save again
    EXPECT_EQ(saves, 2);
}

TEST_F(StoragesForm, DestroyedWithoutClosingStillSaves)
{
    auto* form = new TStoredSampleForm;
    form->show();
    form->check->setChecked(true);
    QCoreApplication::processEvents();
    // close() is not called, so the values read below must have been written by the time the
    // delete returns.
    delete form;
    EXPECT_EQ(value("Check_checked"), "True");
    EXPECT_NE(value("NormPos"), "<none>");
}

} // namespace

#include "test_StoragesForm.moc"
