// The menu button, the toolbar button painting hook and the hint with a shortcut.
#include "MenuButtons.h"

#include "Application.h"
#include "ColUtils.h"
#include "ComCtrls2.h"
#include "GenUtils.h"
#include "GenUtilsGui.h"

#include <QAction>
#include <QKeySequence>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>
#include <QToolTip>
#include <algorithm>

using namespace MenuButtonTexts;

namespace {

// A tag packs a group and an item into one integer, the item in the low 8 bits. Group 2, item 5
// gives 2 * 256 + 5 = 517; commandChosen and drawMenuItem get 2 and 5 back by the same shift and
// 0xFF masks, so the shift, the masks and the index limit in addCommand must change together.
constexpr int kTagShift = 8;

int makeTag(int group, int item) { return (group << kTagShift) | item; }

// Gives an empty sequence for code 0. Otherwise a temporary action is built just to read its
// shortcut; the sequence is returned by value, so it survives the action that the unique_ptr
// deletes.
QKeySequence keySequenceOf(TShortCut shortCut)
{
    if (shortCut == 0)
        return {};
    // The menu verb conversion already knows the shortcut codes; borrow it.
    TMenuVerb verb;
    verb.ShortCut = shortCut;
    std::unique_ptr<QAction> action(CreateMenuItemFromVerb(verb, nullptr));
    return action->shortcut();
}

void setBold(QAction* action)
{
    QFont font = action->font();
    font.setBold(true);
    action->setFont(font);
}

} // namespace

// Sizes and paints the items of an owner-drawing button's menus through the button.
class TOwnerDrawMenuStyle : public QProxyStyle {
public:
    // The button is held by a QPointer, which turns null when the button is destroyed; both
    // overrides then fall back to the normal style. They also test ownerDraw_ at each call, so
    // turning owner drawing off takes effect without replacing the style.
    explicit TOwnerDrawMenuStyle(TMenuButton* button) : button_(button) {}

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        if (type != CT_MenuItem || !item || !button_ || !button_->ownerDraw_)
            return QProxyStyle::sizeFromContents(type, option, size, widget);
        return button_->measureMenuItem(*item);
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        const auto* menu = qobject_cast<const QMenu*>(widget);
        // The style option does not say which action it belongs to, so the action is found by the
        // centre of the item's rectangle. drawMenuItem needs it for the tag in its data.
        const QAction* action = menu && item ? menu->actionAt(item->rect.center()) : nullptr;
        if (element != CE_MenuItem || !action || !button_ || !button_->ownerDraw_) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        painter->save();
        try {
            button_->drawMenuItem(*painter, *item, action);
        } catch (...) {
            // Painting must go on: a failing owner-drawn item is left blank.
        }
        // Runs after a failure too, so pens, fonts and brushes set by a half-drawn item do not
        // leak into the next one.
        painter->restore();
    }

private:
    QPointer<TMenuButton> button_;
};

TMenuButton::TMenuButton(QWidget* parent) : QToolButton(parent)
{
    resize(23, 22);
    setFocusPolicy(Qt::NoFocus);
    // Hover makes Qt repaint the button when the mouse enters or leaves, which paintEvent relies
    // on for its hot look.
    setAttribute(Qt::WA_Hover);
}

TMenuButton::~TMenuButton() = default;

void TMenuButton::SetGroupNumber(int value)
{
    // The same number again (each idle update sets it) changes nothing and repaints nothing.
    if (groupNumber_ == std::max(value, 0))
        return;
    groupNumber_ = std::max(value, 0);
    // Fewer groups can leave the current one out of range, and SetGroupItem clamps it: with group_
    // 4 and a new number of 2 it becomes 1.
    SetGroupItem(group_, item_);
    update();
}

// Makes a group and item current after forcing them to something that can be chosen: the group is
// clamped, the item is limited to the group's count, and separators are skipped backwards. Asking
// for item 7 of a group of 3 gives item 2, and if that is a separator, item 1.
void TMenuButton::SetGroupItem(int group, int item)
{
    // With no groups the upper bound would be -1, below the lower bound, which std::clamp does not
    // allow.
    const int g = groupNumber_ == 0 ? 0 : std::clamp(group, 0, groupNumber_ - 1);
    const int i = std::max(item, 0);
    // rebuildGlyph calls this during each paint with the stored values. Without the early return
    // the update() at the end would schedule another paint every time.
    if (g == group_ && i == item_)
        return;
    group_ = g;
    item_ = i;
    if (!OnGetGroup || !OnGetItem) {
        item_ = 0;
    } else {
        const int count = groupItemCount(group_);
        if (count == 0) {
            item_ = 0;
        } else {
            item_ = std::min(item_, count - 1);
            while (item_ >= 0) {
                // The values are reset on each pass, so a handler that leaves the name alone
                // yields the default name and not the separator text of the pass before.
                QString name = SDefaultItem;
                bool enabled = true;
                TShortCut shortCut = 0;
                int image = -1;
                OnGetItem(this, group_, item_, name, enabled, shortCut, image);
                if (name != QStringLiteral("-"))
                    break;
                --item_;
            }
            // The walk ends at -1 when everything down to item 0 is a separator; item 0 is then
            // kept so that the index stays valid.
            item_ = std::max(item_, 0);
        }
    }
    update();
}

void TMenuButton::SetDown(bool value)
{
    if (value == down_)
        return;
    // A button of a group cannot be raised this way unless all of them may be up; otherwise it
    // goes up when a sibling is pushed. Release skips this rule.
    if (!value && groupIndex_ != 0 && !allowAllUp_)
        return;
    down_ = value;
    if (down_ && groupIndex_ != 0 && parentWidget()) {
        // Only direct children of the same parent with the same group index count as siblings.
        // Their down_ is cleared directly, because SetDown(false) could refuse under the rule
        // above.
        for (TMenuButton* other : parentWidget()->findChildren<TMenuButton*>(Qt::FindDirectChildrenOnly)) {
            if (other != this && other->groupIndex_ == groupIndex_ && other->down_) {
                other->down_ = false;
                other->allowAllUp_ = allowAllUp_;
                other->update();
            }
        }
    }
    update();
}

// Does nothing while the button is disabled. The handler runs before the state changes, and it
// runs again when the button is already down, so each chosen command is reported.
void TMenuButton::PushDown()
{
    if (!isEnabled())
        return;
    if (OnPushDown)
        OnPushDown(this);
    if (!down_) {
        const bool saved = allowAllUp_;
        allowAllUp_ = true;
        SetDown(true);
        allowAllUp_ = saved;
    }
}

// Raises the button whatever its group allows; changeEvent uses it when the button becomes
// disabled.
void TMenuButton::Release()
{
    if (!down_)
        return;
    down_ = false;
    update();
}

// The defaults are set before the handler is asked, so without a handler the group has the default
// name, no items and image -1. Callers pass null for the results they do not need.
int TMenuButton::groupItemCount(int group, QString* name, int* imageIndex)
{
    QString groupName = SDefaultGroup;
    int count = 0;
    int image = -1;
    if (OnGetGroup)
        OnGetGroup(this, group, groupName, count, image);
    if (name)
        *name = groupName;
    if (imageIndex)
        *imageIndex = image;
    return count;
}

QPixmap TMenuButton::itemImage(int group, int item, int imageIndex, bool enabled)
{
    // Owner drawing takes precedence and ignores imageIndex. For a 16 x 16 picture the handler
    // gets the rectangle of pixels 1 to 15 on both axes, leaving the first row and column free.
    if (ownerDraw_ && OnDrawItem) {
        QPixmap pixmap(ownerDrawWidth_, ownerDrawHeight_);
        pixmap.fill(Qt::transparent);
        {
            // The inner block ends the painter before the pixmap is copied or turned into an icon.
            QPainter painter(&pixmap);
            OnDrawItem(this, group, item, painter, QRect(1, 1, ownerDrawWidth_ - 1, ownerDrawHeight_ - 1));
        }
        return enabled ? pixmap : QIcon(pixmap).pixmap(pixmap.size(), QIcon::Disabled);
    }
    // An index outside the image list gives a null pixmap, which the callers take as no icon.
    if (images_ && imageIndex >= 0 && imageIndex < images_->Count())
        return images_->Image(imageIndex);
    return {};
}

// Separators give no action. Items past the tag's 8 bits are refused: their tags would name
// another item.
QAction* TMenuButton::addCommand(QMenu& menu, int group, int item)
{
    if (group > MaxMenuButtonIndex || item > MaxMenuButtonIndex)
        return nullptr;
    QString name = SDefaultItem;
    bool enabled = true;
    TShortCut shortCut = 0;
    int image = -1;
    if (OnGetItem)
        OnGetItem(this, group, item, name, enabled, shortCut, image);
    if (name == QStringLiteral("-")) {
        menu.addSeparator();
        return nullptr;
    }
    QAction* action = menu.addAction(name);
    // Qt appends the shortcut to the item's text after a tab, which is why measureMenuItem and
    // drawMenuItem split the text there.
    action->setShortcut(keySequenceOf(shortCut));
    action->setEnabled(enabled);
    const QPixmap pixmap = itemImage(group, item, image, enabled);
    if (!pixmap.isNull())
        action->setIcon(QIcon(pixmap));
    const int tag = makeTag(group, item);
    action->setData(tag);
    // The tag is captured by value, and this as the context object drops the connection if the
    // button is destroyed first.
    connect(action, &QAction::triggered, this, [this, tag] { Application::GuardedCall([&] { commandChosen(tag); }); });
    return action;
}

void TMenuButton::commandChosen(int tag)
{
    stopTimer();
    update();
    // The selection changes before PushDown, so the OnPushDown handler already sees the chosen
    // group and item.
    SetGroupItem((tag >> kTagShift) & 0xFF, tag & 0xFF);
    PushDown();
}

// Fills the menu and returns true if there is something to show. With no groups, or one group
// holding one item, the button acts as a plain push button: it is pushed here and false is
// returned. One larger group becomes a flat list; several groups become one entry each.
bool TMenuButton::buildMenu(QMenu& menu)
{
    menu.clear();
    if (groupNumber_ <= 0) {
        PushDown();
        return false;
    }
    if (groupNumber_ == 1) {
        const int count = groupItemCount(0);
        if (count == 1) {
            PushDown();
            return false;
        }
        if (count <= 0)
            return false;
        for (int i = 0; i < count; ++i) {
            // Separators and refused items come back as null. Comparing the item alone is enough,
            // since with a single group group_ is clamped to 0.
            if (QAction* action = addCommand(menu, 0, i); action && i == item_) {
                action->setCheckable(true);
                action->setChecked(true);
                setBold(action);
            }
        }
        return true;
    }
    // Groups past the limit are left out, because a tag could not name them.
    const int groups = std::min(groupNumber_, MaxMenuButtonIndex + 1);
    for (int g = 0; g < groups; ++g) {
        QString name;
        int image = -1;
        const int count = groupItemCount(g, &name, &image);
        const bool isDefault = g == group_;
        // An empty group still shows its name, disabled, while a group with one item puts that
        // command straight into the menu without a submenu.
        if (count <= 0) {
            QAction* action = menu.addAction(name);
            action->setData(makeTag(g, 0));
            action->setEnabled(false);
            if (isDefault)
                setBold(action);
        } else if (count == 1) {
            if (QAction* action = addCommand(menu, g, 0)) {
                if (isDefault) {
                    setBold(action);
                    action->setCheckable(true);
                    action->setChecked(true);
                    action->setProperty("RadioItem", true);
                    action->setIcon({});
                }
            }
        } else {
            QMenu* sub = menu.addMenu(name);
            // Qt does not pass a widget's own style on to its children, so without this the
            // submenu would not be painted through the button.
            sub->setStyle(menu.style());
            QAction* groupAction = sub->menuAction();
            // The group's entry carries the tag of its item 0, so in an owner-drawn menu
            // drawMenuItem shows that item's picture beside the group name.
            groupAction->setData(makeTag(g, 0));
            if (isDefault) {
                setBold(groupAction);
                groupAction->setCheckable(true);
                groupAction->setChecked(true);
            }
            const QPixmap pixmap = itemImage(g, 0, image, true);
            // The default group shows its check mark and takes no icon, and owner-drawn menus get
            // their picture from drawMenuItem.
            if (!pixmap.isNull() && !isDefault && !(ownerDraw_ && OnDrawItem))
                groupAction->setIcon(QIcon(pixmap));
            for (int i = 0; i < count; ++i) {
                if (QAction* action = addCommand(*sub, g, i); action && isDefault && i == item_) {
                    action->setCheckable(true);
                    action->setChecked(true);
                    setBold(action);
                }
            }
        }
    }
    return true;
}

QSize TMenuButton::measureMenuItem(const QStyleOptionMenuItem& option) const
{
    if (option.menuItemType == QStyleOptionMenuItem::Separator)
        return {30, 5};
    const QFontMetrics metrics(option.font);
    // Without a tab the index is -1, and left(-1) returns the whole text, so the next line needs
    // no special case.
    const qsizetype tab = option.text.indexOf(QLatin1Char('\t'));
    // With pictures 16 wide, a text of 50 and a shortcut of 40 pixels, the width is 50 + 16 + 6 =
    // 72, then 72 + 40 + 18 = 130.
    int width = metrics.horizontalAdvance(option.text.left(tab)) + ownerDrawWidth_ + 6;
    if (tab >= 0)
        width += metrics.horizontalAdvance(option.text.mid(tab + 1)) + 18;
    return {width, ownerDrawHeight_ + 4};
}

// Paints one row in layers: background and picture column by state, then the picture, then the
// text and shortcut. Along the way, background is changed to the colour that lies behind the
// picture, which the later steps use to fill the picture area.
void TMenuButton::drawMenuItem(QPainter& canvas, const QStyleOptionMenuItem& option, const QAction* action)
{
    const TMenuColors& colors = MenuColors();
    const QRect r = option.rect;
    const int column = ownerDrawWidth_ + 4;
    const QRect bar(r.left(), r.top(), column, r.height());
    const bool enabled = option.state & QStyle::State_Enabled;
    const bool selected = option.state & QStyle::State_Selected;
    // Actions without data, such as separators, get -1. The masks turn that into 255 and 255, so
    // group and item mean something only when tag is not negative.
    const int tag = action->data().isValid() ? action->data().toInt() : -1;
    const int group = (tag >> kTagShift) & 0xFF;
    const int item = tag & 0xFF;
    const bool current = tag >= 0 && group == group_ && item == item_;
    canvas.setRenderHint(QPainter::Antialiasing, false);
    QColor text;
    QColor background = ColorToQColor(colors.GetMenuColor());
    // Disabled is tested first, so a disabled row under the cursor keeps its plain look.
    if (!enabled) {
        canvas.fillRect(r, background);
        canvas.fillRect(bar, ColorToQColor(colors.GetBarColor()));
        background = ColorToQColor(colors.GetBarColor());
        text = ColorToQColor(colors.GetDisabledTextColor());
    } else if (selected) {
        background = ColorToQColor(colors.GetHighlightColor());
        canvas.fillRect(r, background);
        canvas.setPen(ColorToQColor(colors.GetHighlightFrameColor()));
        // A one-pixel outline covers one pixel more than the rectangle's size, so the size is
        // reduced to keep the frame inside the row.
        canvas.drawRect(r.adjusted(0, 0, -1, -1));
        text = ColorToQColor(colors.GetHighlightTextColor());
    } else {
        canvas.fillRect(r, background);
        canvas.fillRect(bar, ColorToQColor(colors.GetBarColor()));
        background = ColorToQColor(colors.GetBarColor());
        text = ColorToQColor(colors.GetTextColor());
    }
    if (option.menuItemType == QStyleOptionMenuItem::Separator) {
        const int y = r.top() + r.height() / 2;
        canvas.setPen(option.palette.color(QPalette::Dark));
        canvas.drawLine(r.left() + column + 7, y, r.right(), y);
        canvas.setPen(option.palette.color(QPalette::Light));
        canvas.drawLine(r.left() + column + 7, y + 1, r.right(), y + 1);
        return;
    }
    // The picture is centred vertically: a 16-pixel picture in a row of 20 starts 2 pixels below
    // the top.
    const QRect imageArea(r.left() + 2, r.top() + (r.height() - ownerDrawHeight_) / 2, ownerDrawWidth_,
                          ownerDrawHeight_);
    if (current) {
        const TColor blend = BlendColors(colors.GetHighlightColor(),
                                         selected ? colors.GetHighlightFrameColor() : colors.GetMenuColor(), 1, 1);
        background = ColorToQColor(blend);
        canvas.setPen(ColorToQColor(colors.GetHighlightFrameColor()));
        // The frame lies one pixel outside the picture area on each side. For an area covering
        // columns 2 to 17 it is drawn in columns 1 and 18.
        canvas.drawRect(imageArea.adjusted(-1, -1, 0, 0));
    }
    canvas.fillRect(imageArea, background);
    if (OnDrawItem && tag >= 0) {
        // The picture is drawn off screen on the row's own background colour, so that the disabled
        // case below can read that colour back from a pixel.
        QImage image(ownerDrawWidth_, ownerDrawHeight_, QImage::Format_ARGB32_Premultiplied);
        image.fill(background);
        {
            QPainter imageCanvas(&image);
            OnDrawItem(this, group, item, imageCanvas,
                       QRect(QPoint(1, 1), QPoint(ownerDrawWidth_ - 1, ownerDrawHeight_ - 1)));
        }
        QPixmap pixmap = QPixmap::fromImage(image);
        // Column 0 lies outside the rectangle given to OnDrawItem, so it still has the background
        // colour if the handler keeps to its rectangle.
        if (!enabled) {
            // The bottom-left pixel is the transparent colour of the greyed image.
            pixmap.setMask(pixmap.createMaskFromColor(image.pixelColor(0, image.height() - 1), Qt::MaskInColor));
            pixmap = QIcon(pixmap).pixmap(pixmap.size(), QIcon::Disabled);
        }
        canvas.drawPixmap(imageArea.topLeft(), pixmap);
    }
    QFont font = option.font;
    font.setBold(current);
    canvas.setFont(font);
    canvas.setPen(text);
    const QFontMetrics metrics(font);
    // The height of "Gg", with both a tall letter and a descender, is used for every text, so the
    // rows line up whatever letters they contain.
    const int textTop = r.top() + (r.height() - metrics.boundingRect(QStringLiteral("Gg")).height()) / 2;
    // Text and shortcut share this rectangle, one aligned left and the other right. With a picture
    // width of 16 and a row of 130 it starts at 27 and is 97 wide, leaving a margin of 6 on the
    // right.
    const QRect textRect(r.left() + ownerDrawWidth_ + 11, textTop, r.width() - ownerDrawWidth_ - 17,
                         metrics.boundingRect(QStringLiteral("Gg")).height());
    const qsizetype tab = option.text.indexOf(QLatin1Char('\t'));
    canvas.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, option.text.left(tab));
    if (tab >= 0)
        canvas.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, option.text.mid(tab + 1));
}

// Shows dropdownMenu_ as it is when one is set; otherwise the button's own menu is created once
// and refilled at each opening, so it reflects what the handlers answer now.
void TMenuButton::DropDown()
{
    stopTimer();
    QToolTip::hideText();
    QMenu* shown = dropdownMenu_;
    if (!shown) {
        if (!menu_)
            menu_ = new QMenu(this);
        if (ownerDraw_ && !menuStyle_) {
            menuStyle_ = new TOwnerDrawMenuStyle(this);
            // QWidget::setStyle does not take ownership, so the button is made the style's parent
            // and deletes it.
            menuStyle_->setParent(this);
        }
        // Must come before buildMenu, which copies this style to the submenus. Null returns the
        // menu to the application's style.
        menu_->setStyle(ownerDraw_ ? menuStyle_ : nullptr);
        menu_->setFont(font());
        // False means that buildMenu has already pushed the button or found nothing to offer.
        if (!buildMenu(*menu_))
            return;
        shown = menu_;
    }
    PushDown();
    // popup returns at once; the choice arrives later through commandChosen. The menu opens at the
    // button's lower left corner.
    shown->popup(mapToGlobal(QPoint(0, height())));
}

void TMenuButton::startTimer()
{
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        connect(timer_, &QTimer::timeout, this, [this] { Application::GuardedCall([this] { DropDown(); }); });
    }
    // Starting a timer that is already running begins the full delay again.
    timer_->start(dropDownTimeout_);
}

void TMenuButton::stopTimer()
{
    if (timer_)
        timer_->stop();
}

// Decides between pushing the button and opening its menu. A raised button of a group is pushed at
// once and opens the menu only if it is held for dropDownTimeout_, or immediately when that is not
// positive. A button already down, or one outside any group, goes straight to the menu.
void TMenuButton::leftButtonDown()
{
    stopTimer();
    // Kept because PushDown changes down_, and the delayed menu is meant only for a press that
    // found the button up.
    const bool wasDown = down_;
    if (isEnabled() && !down_ && groupIndex_ != 0) {
        PushDown();
    } else if (groupNumber_ > 0 && OnGetGroup) {
        if (groupItemCount(0) > 1 || groupNumber_ > 1)
            DropDown();
    } else {
        DropDown();
    }
    if (wasDown || groupIndex_ == 0)
        return;
    if (dropDownTimeout_ > 0)
        startTimer();
    else
        DropDown();
}

void TMenuButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Set before the handler so that a repaint while the mouse is held uses the pressed look.
    // QToolButton's own press handling is not called for the left button; the state lives in
    // down_.
    leftHeld_ = true;
    Application::GuardedCall([this] { leftButtonDown(); });
}

void TMenuButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        leftHeld_ = false;
    // Letting go before the delay has passed cancels the menu, so a short click only pushes the
    // button.
    stopTimer();
    update();
}

void TMenuButton::resizeEvent(QResizeEvent* event)
{
    QToolButton::resizeEvent(event);
    Application::GuardedCall([this] { SetGroupNumber(groupNumber_); });
}

void TMenuButton::changeEvent(QEvent* event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        Release();
}

// Failures leave the glyph empty rather than the paint unfinished.
void TMenuButton::rebuildGlyph()
{
    // The glyph leaves a margin of 2 pixels on every side, matching the offset at which paintEvent
    // draws it. A button of 23 x 22 has a glyph of 19 x 18.
    const int w = std::max(width() - 4, 0);
    const int h = std::max(height() - 4, 0);
    glyph_ = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
    glyph_.fill(Qt::transparent);
    try {
        SetGroupItem(group_, item_);
        QPainter painter(&glyph_);
        if (ownerDraw_ && OnDrawItem) {
            OnDrawItem(this, group_, item_, painter, QRect(1, 1, w - 2, h - 2));
        } else if (images_ && OnGetItem) {
            QString name = SDefaultItem;
            bool enabled = true;
            TShortCut shortCut = 0;
            int image = -1;
            OnGetItem(this, group_, item_, name, enabled, shortCut, image);
            if (image >= 0 && image < images_->Count()) {
                const QPixmap pixmap = images_->Image(image);
                painter.drawPixmap((w - pixmap.width()) / 2, (h - pixmap.height()) / 2, pixmap);
            }
        }
        const bool oneChoice = groupNumber_ > 0 && OnGetGroup && groupItemCount(0) <= 1;
        if (!oneChoice) {
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setPen(Qt::NoPen);
            painter.setBrush(Qt::black);
            // A small triangle in the lower right corner marks a button with a menu. For a 19 x 18
            // glyph its corners are (18, 17), (12, 17) and (18, 11).
            const QPoint corners[] = {{w - 1, h - 1}, {w - 7, h - 1}, {w - 1, h - 7}};
            painter.drawPolygon(corners, 3);
            // Clear mode erases a diagonal line next to the triangle's long side, so the mark
            // stays apart from the picture beneath it.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            painter.setPen(QPen(Qt::transparent, 0));
            painter.drawLine(QPoint(w - 7, h - 2), QPoint(w - 1, h - 8));
        }
    } catch (...) {
        // A glyph that cannot be drawn is left transparent; painting goes on.
        glyph_.fill(Qt::transparent);
    }
}

// The glyph is rebuilt at each call, so the caller gets the current selection without waiting for
// a paint.
QImage TMenuButton::Glyph()
{
    rebuildGlyph();
    return glyph_;
}

void TMenuButton::paintEvent(QPaintEvent*)
{
    Application::GuardedCall([this] {
        rebuildGlyph();
        QPainter painter(this);
        // A disabled button is left to the style, which greys the icon; the hot and pressed looks
        // do not apply.
        if (!isEnabled()) {
            QStyleOptionToolButton option;
            initStyleOption(&option);
            option.icon = QIcon(QPixmap::fromImage(glyph_));
            option.iconSize = glyph_.size();
            option.toolButtonStyle = Qt::ToolButtonIconOnly;
            style()->drawComplexControl(QStyle::CC_ToolButton, &option, &painter, this);
            return;
        }
        // Background, hot look and glyph are put together in a pixmap and copied in one step, so
        // no half-painted state appears on screen.
        QPixmap buffer(size());
        buffer.fill(palette().color(backgroundRole()));
        {
            QPainter canvas(&buffer);
            // The element is 5 while down with the left button held, 4 while down and 2 when
            // merely under the mouse, the codes that have a look in PaintToolButtonElement.
            if (underMouse() || down_)
                PaintHotTrack(down_ ? (leftHeld_ ? 5 : 4) : 2, canvas, rect());
            canvas.drawImage(2, 2, glyph_);
        }
        painter.drawPixmap(0, 0, buffer);
    });
}

// Portable text does not depend on the platform or the interface language. Code 0 gives an empty
// string.
QString ShortCutToText(TShortCut shortCut) { return keySequenceOf(shortCut).toString(QKeySequence::PortableText); }

QString HintWithShortCut(const QString& hint, TShortCut shortCut, bool hintShortCuts)
{
    if (!hintShortCuts || hint.isEmpty() || shortCut == 0)
        return hint;
    const QString text = ShortCutToText(shortCut);
    // A hint "Open" with Ctrl+O becomes "Open (Ctrl+O)". Both values go in by one arg call, so a
    // "%2" inside the hint itself is not replaced.
    return text.isEmpty() ? hint : QStringLiteral("%1 (%2)").arg(hint, text);
}

// The ribbon look: warm gradients framed in a darker tone, the deeper the pressed the state.
void PaintToolButtonElement(int element, QPainter& canvas, const QRect& rect)
{
    struct Look {
        int Element;
        QColor Top, Bottom, Frame;
    };
    static const Look looks[] = {
        {2, QColor(0xFF, 0xF5, 0xCC), QColor(0xFF, 0xDB, 0x75), QColor(0xDB, 0xCE, 0x99)},
        {4, QColor(0xFF, 0xD5, 0x8C), QColor(0xFF, 0xAD, 0x55), QColor(0xC2, 0x8A, 0x30)},
        {5, QColor(0xFE, 0x91, 0x4E), QColor(0xFF, 0xD3, 0x8E), QColor(0x8E, 0x81, 0x5C)},
    };
    const auto look =
        std::find_if(std::begin(looks), std::end(looks), [&](const Look& l) { return l.Element == element; });
    // Elements without a row in the table, and empty rectangles, are left unpainted.
    if (look == std::end(looks) || rect.isEmpty())
        return;
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, false);
    // The gradient runs from the top edge to the bottom edge, so each pixel row has one colour.
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, look->Top);
    gradient.setColorAt(1, look->Bottom);
    canvas.fillRect(rect, gradient);
    canvas.setPen(look->Frame);
    canvas.setBrush(Qt::NoBrush);
    canvas.drawRect(rect.adjusted(0, 0, -1, -1));
    canvas.restore();
}

void InitializeMenuButtons() { SetHotTrackPaintHook(PaintToolButtonElement); }

// An empty hook removes PaintToolButtonElement again at shutdown.
void FinalizeMenuButtons() { SetHotTrackPaintHook({}); }
