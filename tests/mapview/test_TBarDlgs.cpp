// The toolbar dialogs driven headless: the image picker, the button dialog, and the
// customisation dialog customising a live toolbar set (drops, moves, drags off, cancel, hints).
#include "TBarDlgs.h"

#include "DocTBarsTestSupport.h"
#include "Hints.h"
#include "TestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace tbarstest;

namespace {

// Adds one red strip, 16 * count pixels wide, in a single call, and the list cuts it into images:
// a count of 5 gives an 80 x 16 strip and five rows in the picker. The dialogs get only the raw
// pointer, so the returned list must outlive them.
std::unique_ptr<TCustomImageList> sampleImages(int count)
{
    auto images = std::make_unique<TCustomImageList>();
    QImage strip(16 * count, 16, QImage::Format_RGB32);
    strip.fill(Qt::red);
    images->AddMasked(strip, Qt::white);
    return images;
}

// Runs body on the modal dialog of type T once it shows.
template <class T>
void onModal(std::function<void(T&)> body)
{
    // The zero timer fires from the event loop, so onModal has to be called before the call that
    // opens the dialog: that call blocks, and its own loop runs the lambda. The body is captured
    // by value because the parameter is gone by then. It must end by closing the dialog, or the
    // blocking call does not return.
    QTimer::singleShot(0, [body] {
        auto* form = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!form) {
            ADD_FAILURE() << "no modal dialog";
            // A dialog of another type is cancelled so that its loop ends and the test fails
            // instead of hanging.
            if (auto* any = qobject_cast<TModalForm*>(QApplication::activeModalWidget()))
                any->SetModalResult(mrCancel);
            return;
        }
        body(*form);
    });
}

TEST(TBarDlgs, ImagePickerBrowsesOrChooses)
{
    const auto images = sampleImages(5);
    {
        TImageListSelectForm browse(images.get(), false);
        EXPECT_EQ(browse.windowTitle(), TBarDlgsTexts::SImageLibrary);
        // The dialog is not shown here, so isVisible would be false for every child. isVisibleTo
        // tells whether the button would appear once the dialog does.
        EXPECT_FALSE(browse.OkButton()->isVisibleTo(&browse));
        EXPECT_EQ(browse.CancelButton()->text(), TBarDlgsTexts::SClose);
        EXPECT_EQ(browse.List()->count(), 5);
    }
    TImageListSelectForm choose(images.get(), true);
    choose.SetSelectedIndex(-1);
    EXPECT_EQ(choose.SelectedIndex(), -1);
    EXPECT_TRUE(choose.IndexEdit()->text().isEmpty());
    choose.List()->setCurrentRow(3);
    EXPECT_EQ(choose.IndexEdit()->text(), QStringLiteral("3"));
    choose.IndexEdit()->clear();
    // The field was just cleared and the signal is emitted by hand, so the index 1 can come only
    // from the signal's argument, not from the field's text.
    emit choose.IndexEdit()->textEdited(QStringLiteral("1"));
    EXPECT_EQ(choose.SelectedIndex(), 1);
    emit choose.IndexEdit()->textEdited(QString());
    EXPECT_EQ(choose.SelectedIndex(), -1);
    choose.List()->setCurrentRow(2);
    choose.CopyIndex();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("2"));

    // The variable is both input and output: the picker opens on row 4, and OK writes the row
    // chosen there, 1, back into it.
    int index = 4;
    onModal<TImageListSelectForm>([](TImageListSelectForm& f) {
        EXPECT_EQ(f.SelectedIndex(), 4);
        f.List()->setCurrentRow(1);
        f.OkButton()->click();
    });
    EXPECT_TRUE(SelectImageIndex(images.get(), &index));
    EXPECT_EQ(index, 1);
}

TEST(TBarDlgs, ItemDialogPreselectsAndStoresTheCommand)
{
    DocumentForm form;
    // The container of modes supplies the first category of the dialog.
    form.set->Container = &form.modes;
    TUserToolbar* toolbar = form.set->AddUserToolbar();
    TUserItem* item = toolbar->AddItem(-1, uikAction, QStringLiteral("FileSave"), {}, {}, -1);
    const auto images = sampleImages(10);

    // The dialog finds the category and the command from the item's kind and name alone: an action
    // named FileSave leads to "Файл" and "Сохранить".
    TToolbarUserItemEditForm dialog(item, form.actions, &form.modes, nullptr, nullptr, images.get());
    // Categories: modes, then the form's categories by name ("Команды" before "Файл").
    ASSERT_EQ(dialog.CategoryCombo()->count(), 3);
    EXPECT_EQ(dialog.CategoryCombo()->itemText(0), DocTBarsTexts::SModesCategory);
    EXPECT_EQ(dialog.CategoryCombo()->currentText(), QStringLiteral("Файл"));
    EXPECT_EQ(dialog.CommandCombo()->currentText(), QStringLiteral("Сохранить"));
    EXPECT_EQ(dialog.CaptionEdit()->text(), QStringLiteral("Сохранить"));
    EXPECT_TRUE(dialog.CheckBox()->isEnabled());
    EXPECT_FALSE(dialog.GroupedBox()->isEnabled()) << "grouping needs a check button";
    dialog.CheckBox()->setChecked(true);
    EXPECT_TRUE(dialog.GroupedBox()->isEnabled());

    // Switching to the modes keeps the row of the command list, so the same row now means a mode.
    // Modes take no check button, defaults or caption, hence the disabled and hidden controls
    // below.
    dialog.CategoryCombo()->setCurrentIndex(0);
    EXPECT_EQ(dialog.CommandCombo()->currentText(), QStringLiteral("Масштаб")) << "the command index is kept";
    EXPECT_FALSE(dialog.CheckBox()->isEnabled());
    EXPECT_FALSE(dialog.DefaultsButton()->isEnabled());
    EXPECT_FALSE(dialog.CaptionEdit()->isVisibleTo(&dialog));
    // StoreItem writes into the live item that was passed to the constructor, turning the action
    // into a mode in place; the pointer held by the test sees the change.
    dialog.StoreItem();
    EXPECT_EQ(item->Kind, uikMode);
    EXPECT_EQ(item->Name, QStringLiteral("Zoom"));

    dialog.CategoryCombo()->setCurrentIndex(1);
    dialog.CommandCombo()->setCurrentIndex(0);
    // FillDefaults takes the caption and picture from the command now chosen, replacing what the
    // fields held. They reach the item only with the StoreItem that follows.
    dialog.FillDefaults();
    EXPECT_EQ(dialog.CaptionEdit()->text(), QStringLiteral("Обновить"));
    EXPECT_EQ(dialog.ImageIndex(), 5);
    dialog.StoreItem();
    EXPECT_EQ(item->Kind, uikAction);
    EXPECT_EQ(item->Name, QStringLiteral("Refresh"));
    EXPECT_EQ(item->ImageIndex, 5);
}

TEST(TBarDlgs, ItemDialogOpensFromTheToolbar)
{
    DocumentForm form;
    TUserToolbar* toolbar = form.set->AddUserToolbar();
    toolbar->AddItem(-1, uikAction, QStringLiteral("FileOpen"), {}, {}, -1);
    onModal<TToolbarUserItemEditForm>([](TToolbarUserItemEditForm& f) {
        f.CaptionEdit()->setText(QStringLiteral("Открыть!"));
        // Closing with cancel skips StoreItem, so the caption typed above stays in the dialog and
        // the item keeps the one it had.
        f.SetModalResult(mrCancel);
    });
    EXPECT_FALSE(toolbar->EditItem(0));
    EXPECT_EQ(toolbar->Items(0)->Caption, QStringLiteral("&Открыть"));
    onModal<TToolbarUserItemEditForm>([](TToolbarUserItemEditForm& f) {
        f.CaptionEdit()->setText(QStringLiteral("Открыть!"));
        // The result is set directly instead of clicking OK, so the item is stored by hand first;
        // EditItem then only has to report success.
        f.StoreItem();
        f.SetModalResult(mrOk);
    });
    EXPECT_TRUE(toolbar->EditItem(0));
    EXPECT_EQ(toolbar->Items(0)->Caption, QStringLiteral("Открыть!"));
}

// Sends a drag entering, moving and dropping mime at x to the preview, as a drag would.
bool dropOnPreview(TToolbarOptionsForm& f, int x, QMimeData* mime)
{
    // The x is in the preview's own coordinates, and the height is fixed at 10 because only the
    // horizontal place decides where an item lands.
    const QPointF at(x, 10);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.Preview(), &enter);
    QDragMoveEvent move(at.toPoint(), Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.Preview(), &move);
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.Preview(), &drop);
    const bool accepted = drop.isAccepted();
    // The events only borrow the mime data, so it can go once the last one is handled. The caller
    // gives up ownership with the call and needs a fresh CommandMime or ButtonMime for each drop.
    delete mime;
    return accepted;
}

// Finds the first entry whose caption matches exactly, in the category now shown, so
// SelectCategory has to come first. The result is -1 when there is none.
int commandRow(TToolbarOptionsForm& f, const QString& caption)
{
    for (int row = 0; row < f.CommandList()->count(); ++row)
        if (f.CommandList()->item(row)->text() == caption)
            return row;
    return -1;
}

TEST(TBarDlgs, CustomisingAToolbarByDragAndDrop)
{
    DocumentForm form;
    form.set->Container = &form.modes;
    TUserToolbar* toolbar = form.set->AddUserToolbar();
    toolbar->SetCaption(QStringLiteral("Мои"));
    toolbar->AddItem(-1, uikAction, QStringLiteral("FileOpen"), {}, {}, -1);
    toolbar->AddItem(-1, uikAction, QStringLiteral("Refresh"), {}, {}, -1);
    // Creates the controls on the form from the set, so that the dialog customises a toolbar that
    // is already live.
    form.set->ApplyToForm();

    onModal<TToolbarOptionsForm>([&](TToolbarOptionsForm& f) {
        EXPECT_TRUE(f.CommandsPageVisible());
        f.Pages()->setCurrentIndex(1);
        ASSERT_EQ(f.CurrentToolbar(), toolbar) << "entering the page picks the first user toolbar";
        const int width = f.PreviewWidth();
        // An 11 pixel margin, two buttons of 23 and another margin of 11 make 68. The drop
        // positions below are built from the same numbers.
        EXPECT_EQ(width, 11 + 23 + 23 + 11);

        // The separator entry dropped right after the last button is appended.
        f.SelectCategory(1); // "Команды"
        const int separator = commandRow(f, DocTBarsTexts::SSeparatorEntry);
        ASSERT_GE(separator, 0);
        // The buttons end at 11 + 46 = 57, so x = 62 lies 5 pixels into the end margin, which
        // still counts as appending.
        EXPECT_TRUE(dropOnPreview(f, 11 + 46 + 5, f.CommandMime(separator)));
        ASSERT_EQ(toolbar->ItemCount(), 3);
        EXPECT_EQ(toolbar->Items(2)->Kind, uikSeparator);
        EXPECT_EQ(f.PreviewWidth(), width + 11);
        // With the separator the items end at 11 + 57 = 68, and x = 108 is 40 pixels past that,
        // beyond the end margin.
        EXPECT_FALSE(dropOnPreview(f, 11 + 57 + 40, f.CommandMime(separator))) << "far right of the end: no drop";

        // A mode dropped before the first button.
        f.SelectCategory(0);
        // At x = 2 the drop falls in the margin left of the first button, so the mode becomes item
        // 0 and the others shift right.
        EXPECT_TRUE(dropOnPreview(f, 2, f.CommandMime(commandRow(f, QStringLiteral("Масштаб")))));
        EXPECT_EQ(toolbar->Items(0)->Kind, uikMode);
        EXPECT_EQ(toolbar->Items(0)->Name, QStringLiteral("Zoom"));
        EXPECT_EQ(toolbar->Items(0)->ImageIndex, 8);

        // The first button moved onto its own place changes nothing; behind the second it moves.
        f.SelectButton(0);
        // Button 0 spans 11 to 34, and x = 31 is in its right part, which means "behind button 0":
        // the place it already has. In the next drop x = 54 is in the right part of button 1,
        // spanning 34 to 57, so the mode ends up as item 1.
        EXPECT_TRUE(dropOnPreview(f, 11 + 20, f.ButtonMime(0)));
        EXPECT_EQ(toolbar->Items(0)->Name, QStringLiteral("Zoom"));
        EXPECT_TRUE(dropOnPreview(f, 11 + 23 + 20, f.ButtonMime(0)));
        EXPECT_EQ(toolbar->Items(1)->Name, QStringLiteral("Zoom"));

        // A button dragged over the preview and dropped nowhere is deleted.
        f.SelectButton(1);
        QMimeData* mime = f.ButtonMime(1);
        // DragOver marks the drag as having been over the preview. EndButtonDrag(false) then
        // reports that no target took it, which removes the button: four items become three. The
        // form no longer needs the mime data at that point.
        f.DragOver({20, 10}, mime);
        delete mime;
        f.EndButtonDrag(false);
        EXPECT_EQ(toolbar->ItemCount(), 3);
        EXPECT_EQ(f.SelectedIndex(), -1);

        f.SetCaptionsMode(2);
        f.SetModalResult(mrOk);
    });
    EXPECT_TRUE(ShowToolbarOptions(form.set.get()));
    // The dialog edits the set itself, so the toolbar pointer from before is still the right one,
    // and its control on the form has been rebuilt to match. Captions mode 2 shows there as List.
    ASSERT_EQ(toolbar->ItemCount(), 3);
    EXPECT_EQ(toolbar->CaptionsMode, 2);
    TAcceptToolbar* control = form.userControl(toolbar->ID);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->Controls().size(), 3);
    EXPECT_TRUE(control->List);
}

TEST(TBarDlgs, CancelRestoresTheSetAndItsControls)
{
    DocumentForm form;
    // The fixed toolbars have to be in the set before the snapshot. Comparing the saved bytes
    // afterwards covers everything the stream holds, without naming each property.
    form.set->ReadFromForm();
    TMemoryStream before;
    form.set->SaveToStream(before, false);

    onModal<TToolbarOptionsForm>([&](TToolbarOptionsForm& f) {
        EXPECT_FALSE(f.CommandsPageVisible()) << "no user toolbar yet";
        f.AddToolbar();
        EXPECT_TRUE(f.CommandsPageVisible());
        f.RenameToolbar(f.ToolbarList()->currentRow(), QStringLiteral("Новая"));
        EXPECT_EQ(f.UserToolbarCombo()->itemText(0), QStringLiteral("Новая"));
        EXPECT_EQ(form.findChildren<TAcceptToolbar*>().size(), 1) << "changes apply at once";
        // The set was read before the user toolbar was added, so row 0 is the fixed toolbar.
        // isHidden reports an explicit hide and works even if the form itself is not on screen.
        f.ToolbarList()->item(0)->setCheckState(Qt::Unchecked);
        EXPECT_TRUE(form.standard->isHidden());
        f.SetModalResult(mrCancel);
    });
    EXPECT_FALSE(ShowToolbarOptions(form.set.get()));
    TMemoryStream after;
    form.set->SaveToStream(after, false);
    EXPECT_EQ(after.Bytes(), before.Bytes());
    EXPECT_TRUE(form.findChildren<TAcceptToolbar*>().isEmpty());
    EXPECT_FALSE(form.standard->isHidden());
}

TEST(TBarDlgs, ToolbarsPageDeletesUserToolbarsOnly)
{
    DocumentForm form;
    form.set->ReadFromForm();
    form.set->AddUserToolbar()->SetCaption(QStringLiteral("А"));
    form.set->AddUserToolbar()->SetCaption(QStringLiteral("Б"));
    form.standard->setEnabled(false);
    TToolbarOptionsForm dialog(form.set.get());
    // Reading the form puts the fixed toolbars after the user ones.
    ASSERT_EQ(dialog.ToolbarList()->count(), 3) << "a disabled fixed toolbar is not listed";
    // Rows 0 and 1 are the user toolbars and row 2 is a fixed one, which is why the delete button
    // is off there and on for row 0.
    EXPECT_EQ(dialog.ToolbarList()->item(2)->text(), QStringLiteral("Меню"));
    dialog.ToolbarList()->setCurrentRow(2);
    EXPECT_FALSE(dialog.DeleteButton()->isEnabled());
    dialog.ToolbarList()->setCurrentRow(0);
    EXPECT_TRUE(dialog.DeleteButton()->isEnabled());
    dialog.DeleteToolbar();
    ASSERT_EQ(dialog.ToolbarList()->count(), 2);
    EXPECT_EQ(dialog.ToolbarList()->currentItem()->text(), QStringLiteral("Б"));
    dialog.Rollback();
    // Rollback brings back the deleted toolbar. The four are two user toolbars and two fixed ones,
    // counting the disabled one that the list leaves out.
    EXPECT_EQ(form.set->Count(), 4);
}

TEST(TBarDlgs, HintPausesAreStoredInMilliseconds)
{
    THintSettings& settings = HintSettings();
    const THintSettings saved = settings;
    // HintSettings is shared by the whole program, so the guard puts the old values back even when
    // the ASSERT below leaves the test early.
    const auto restore = qScopeGuard([&] { settings = saved; });
    DocumentForm form;
    onModal<TToolbarOptionsForm>([](TToolbarOptionsForm& f) {
        // The edit fields work in seconds and the settings in milliseconds: 0.25 typed here is
        // stored as 250, and 12.5 as 12500.
        EXPECT_DOUBLE_EQ(f.HintPauseEdit()->value(), HintSettings().HintPause / 1000.0);
        f.HintPauseEdit()->setValue(0.25);
        f.HintHidePauseEdit()->setValue(12.5);
        f.HintShortPauseEdit()->setValue(0.1);
        f.HintShortCutsBox()->setChecked(false);
        f.SetModalResult(mrOk);
    });
    ASSERT_TRUE(ShowToolbarOptions(form.set.get()));
    EXPECT_EQ(settings.HintPause, 250);
    EXPECT_EQ(settings.HintHidePause, 12500);
    EXPECT_EQ(settings.HintShortPause, 100);
    EXPECT_FALSE(settings.HintShortCuts);
}

TEST(TBarDlgs, HintDelayAddsWhatQtDoesNotWait)
{
    THintSettings settings;
    settings.HintPause = 0;
    settings.HintShortPause = 30;
    // The second argument picks the short pause instead of the normal one. A pause of zero stays
    // zero and does not turn negative when Qt's own wait is taken off.
    EXPECT_EQ(HintDelay(settings, false), 0);
    EXPECT_EQ(HintDelay(settings, true), 30);
    settings.HintPause = 100000;
    // The result may fall short of the full 100000 by the time Qt waits itself, so only a lower
    // bound is checked.
    EXPECT_GT(HintDelay(settings, false), 90000);
}

} // namespace
