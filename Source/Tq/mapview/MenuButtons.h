// TMenuButton: a tool button carrying a small menu of groups and items that its owner describes
// through events. A click on a button that is up pushes it down; holding the mouse on it or
// clicking it again drops the menu down; the glyph shows the current item's image with a mark
// when there is more than one choice. Also the toolbar button painting hook (hot, down and
// pressed tool buttons) and HintWithShortCut.
#pragma once
#include "StdImgs.h"

#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QToolButton>
#include <cstdint>
#include <functional>
#include <memory>

class QPainter;
class QStyleOptionMenuItem;

namespace MenuButtonTexts {
inline const QString SDefaultItem = QStringLiteral("Item");
inline const QString SDefaultGroup = QStringLiteral("Group");
} // namespace MenuButtonTexts

// The 16-bit shortcut code of the menus (virtual key in the low byte, 0x2000 Shift, 0x4000
// Ctrl, 0x8000 Alt).
using TShortCut = uint16_t;

class TMenuButton;

using TGetGroupEvent =
    std::function<void(TMenuButton* sender, int group, QString& groupName, int& itemNumber, int& imageIndex)>;
using TGetItemEvent = std::function<void(TMenuButton* sender, int group, int item, QString& itemName, bool& enabled,
                                         TShortCut& shortCut, int& imageIndex)>;
using TDrawItemEvent =
    std::function<void(TMenuButton* sender, int group, int item, QPainter& canvas, const QRect& rect)>;

// Menu item tags hold a group and an item in 8 bits each, so neither may exceed this.
constexpr int MaxMenuButtonIndex = 255;

class TMenuButton : public QToolButton {
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TMenuButton* sender)>;
    explicit TMenuButton(QWidget* parent = nullptr);
    ~TMenuButton() override;

    int GroupNumber() const { return groupNumber_; }
    // Negative values become 0; Group and Item are validated again.
    void SetGroupNumber(int value);
    int Group() const { return group_; }
    void SetGroup(int value) { SetGroupItem(value, item_); }
    int Item() const { return item_; }
    void SetItem(int value) { SetGroupItem(group_, value); }
    // Clamps the group to the groups there are and steps the item back off separators.
    void SetGroupItem(int group, int item);

    bool Flat() const { return autoRaise(); }
    void SetFlat(bool value) { setAutoRaise(value); }
    // Buttons of one parent with the same non-zero index release each other.
    int GroupIndex() const { return groupIndex_; }
    void SetGroupIndex(int value) { groupIndex_ = value; }
    bool AllowAllUp() const { return allowAllUp_; }
    void SetAllowAllUp(bool value) { allowAllUp_ = value; }
    bool Down() const { return down_; }
    // Down false is refused inside a group that does not allow all buttons up.
    void SetDown(bool value);

    TCustomImageList* Images() const { return images_; }
    void SetImages(TCustomImageList* images)
    {
        if (images_ == images)
            return;
        images_ = images;
        update();
    }
    int DropDownTimeout() const { return dropDownTimeout_; }
    // Negative values become 0 (the menu drops down at once).
    void SetDropDownTimeout(int value) { dropDownTimeout_ = std::max(value, 0); }
    bool OwnerDraw() const { return ownerDraw_; }
    void SetOwnerDraw(bool value)
    {
        if (ownerDraw_ == value)
            return;
        ownerDraw_ = value;
        update();
    }
    uint8_t OwnerDrawWidth() const { return ownerDrawWidth_; }
    void SetOwnerDrawWidth(uint8_t value) { ownerDrawWidth_ = value; }
    uint8_t OwnerDrawHeight() const { return ownerDrawHeight_; }
    void SetOwnerDrawHeight(uint8_t value) { ownerDrawHeight_ = value; }
    // Shown instead of the built menu when set; forgotten when it is destroyed.
    QMenu* DropdownMenu() const { return dropdownMenu_; }
    void SetDropdownMenu(QMenu* menu) { dropdownMenu_ = menu; }

    TGetGroupEvent OnGetGroup;
    TGetItemEvent OnGetItem;
    TDrawItemEvent OnDrawItem;
    TNotifyEvent OnPushDown;

    // Builds and shows the menu below the button (or pushes the button down when there is
    // nothing to choose).
    void DropDown();
    void PushDown();
    void Release();

    // The menu the button built at its last drop-down (null before the first).
    QMenu* BuiltMenu() const { return menu_; }
    bool DropDownTimerActive() const { return timer_ && timer_->isActive(); }
    // The glyph as the next paint draws it, rebuilt now.
    QImage Glyph();

    QSize sizeHint() const override { return {23, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class TOwnerDrawMenuStyle;
    // Owner-drawn menu items: their size and their painting (failures leave the item unpainted).
    QSize measureMenuItem(const QStyleOptionMenuItem& option) const;
    void drawMenuItem(QPainter& canvas, const QStyleOptionMenuItem& option, const QAction* action);
    void leftButtonDown();
    // False when nothing is to be shown (the button was pushed down instead, or there is nothing).
    bool buildMenu(QMenu& menu);
    QAction* addCommand(QMenu& menu, int group, int item);
    void commandChosen(int tag);
    int groupItemCount(int group, QString* name = nullptr, int* imageIndex = nullptr);
    QPixmap itemImage(int group, int item, int imageIndex, bool enabled);
    void rebuildGlyph();
    void startTimer();
    void stopTimer();

    int groupNumber_ = 0;
    int group_ = 0;
    int item_ = 0;
    int groupIndex_ = 0;
    bool allowAllUp_ = true;
    bool down_ = false;
    bool leftHeld_ = false;
    int dropDownTimeout_ = 300;
    bool ownerDraw_ = false;
    uint8_t ownerDrawWidth_ = 32;
    uint8_t ownerDrawHeight_ = 32;
    QPointer<TCustomImageList> images_;
    QPointer<QMenu> dropdownMenu_;
    QTimer* timer_ = nullptr;
    QMenu* menu_ = nullptr;
    QStyle* menuStyle_ = nullptr;
    QImage glyph_;
};

// "%s (%s)" of the hint and the shortcut's text when hints show shortcuts, the hint is not empty
// and the shortcut has a text; otherwise the hint.
QString HintWithShortCut(const QString& hint, TShortCut shortCut, bool hintShortCuts = true);
// The text of a shortcut code ("Ctrl+S"); empty for 0 or a key without a name.
QString ShortCutToText(TShortCut shortCut);

// Draws a hot (2), down or checked (4), or hot and pressed (5) tool button background.
void PaintToolButtonElement(int element, QPainter& canvas, const QRect& rect);
// Start-up step: installs PaintToolButtonElement as the toolbar button painting hook.
void InitializeMenuButtons();
// Shutdown step: removes the hook again.
void FinalizeMenuButtons();
