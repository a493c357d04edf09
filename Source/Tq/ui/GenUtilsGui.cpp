// The widget half of the general utilities.
#include "GenUtilsGui.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QFont>
#include <QKeySequence>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWidget>

namespace {

// Turns menu verbs into Qt actions, and paints the background and scroll bars of a window through
// a given painter. CreateMenuItemFromVerb hands the verb's packed shortcut to
// ShortCutToKeySequence, which reads the modifier bits and has VirtualKeyToQtKey translate the key
// byte; a key without a translation comes back as 0 and ends as an empty sequence, that is, no
// shortcut. DrawThemedScrollBars finds the bars of a scroll area and passes the visible ones to
// DrawScrollBar. Nothing is kept between calls.
int VirtualKeyToQtKey(int vk)
{
    if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A))
        return vk; // digits and letters share their codes
    // Function keys run in the same order in both sets of codes: 0x74 gives Key_F1 + 4, which is
    // Key_F5.
    if (vk >= 0x70 && vk <= 0x87)
        return Qt::Key_F1 + (vk - 0x70);
    if (vk >= 0x60 && vk <= 0x69)
        return Qt::Key_0 + (vk - 0x60);
    struct Pair {
        int Vk;
        int Key;
    };
    static constexpr Pair keys[] = {
        {0x08, Qt::Key_Backspace}, {0x09, Qt::Key_Tab},    {0x0D, Qt::Key_Return},   {0x1B, Qt::Key_Escape},
        {0x20, Qt::Key_Space},     {0x21, Qt::Key_PageUp}, {0x22, Qt::Key_PageDown}, {0x23, Qt::Key_End},
        {0x24, Qt::Key_Home},      {0x25, Qt::Key_Left},   {0x26, Qt::Key_Up},       {0x27, Qt::Key_Right},
        {0x28, Qt::Key_Down},      {0x2D, Qt::Key_Insert}, {0x2E, Qt::Key_Delete},   {0x6A, Qt::Key_Asterisk},
        {0x6B, Qt::Key_Plus},      {0x6D, Qt::Key_Minus},  {0x6E, Qt::Key_Period},   {0x6F, Qt::Key_Slash},
        {0xBB, Qt::Key_Equal},     {0xBC, Qt::Key_Comma},  {0xBD, Qt::Key_Minus},    {0xBE, Qt::Key_Period},
    };
    for (const Pair& p : keys) {
        if (p.Vk == vk)
            return p.Key;
    }
    return 0;
}

QKeySequence ShortCutToKeySequence(std::uint16_t shortCut)
{
    // The low byte is the key and the high bits are modifiers: 0x4053 splits into 0x53, the letter
    // S, and 0x4000, giving Ctrl+S.
    const int key = VirtualKeyToQtKey(shortCut & 0xFF);
    if (key == 0)
        return {};
    int mods = 0;
    if (shortCut & 0x2000)
        mods |= Qt::SHIFT;
    if (shortCut & 0x4000)
        mods |= Qt::CTRL;
    if (shortCut & 0x8000)
        mods |= Qt::ALT;
    return QKeySequence(key | mods);
}

void DrawScrollBar(QPainter& DC, QWidget* Wnd, QScrollBar* bar)
{
    QStyleOptionSlider opt;
    opt.initFrom(bar);
    opt.subControls = QStyle::SC_All;
    // With no active part, no arrow or slider is shown as hovered or pressed.
    opt.activeSubControls = QStyle::SC_None;
    opt.orientation = bar->orientation();
    opt.minimum = bar->minimum();
    opt.maximum = bar->maximum();
    opt.sliderPosition = bar->sliderPosition();
    opt.sliderValue = bar->value();
    opt.singleStep = bar->singleStep();
    opt.pageStep = bar->pageStep();
    opt.upsideDown = bar->invertedAppearance();
    if (bar->orientation() == Qt::Horizontal)
        opt.state |= QStyle::State_Horizontal;
    opt.rect = QRect(QPoint(0, 0), bar->size());
    DC.save();
    // The option's rectangle starts at 0, 0, so the origin is moved to the bar's corner within
    // Wnd; save and restore keep this shift from the caller.
    DC.translate(bar->mapTo(Wnd, QPoint(0, 0)));
    bar->style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &DC, bar);
    DC.restore();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Menu verbs

QAction* CreateMenuItemFromVerb(const TMenuVerb& Verb, QObject* Owner)
{
    auto* action = new QAction(Verb.Caption, Owner); // owned by Owner
    // Has to come before setChecked, since a mark on a non-checkable action does not show.
    action->setCheckable(Verb.Checked || Verb.RadioItem);
    action->setChecked(Verb.Checked);
    action->setEnabled(!Verb.Disabled);
    action->setVisible(Verb.Visible);
    action->setShortcut(ShortCutToKeySequence(Verb.ShortCut));
    action->setProperty("ImageIndex", Verb.ImageIndex);
    action->setProperty("RadioItem", Verb.RadioItem);
    action->setProperty("Default", Verb.Default);
    if (Verb.Default) {
        QFont font = action->font();
        font.setBold(true);
        action->setFont(font);
    }
    return action;
}

// ---------------------------------------------------------------------------------------------
// Painting

void FillWindowBackground(QWidget* Wnd, QPainter& DC, TColor Color)
{
    if (Wnd == nullptr)
        return;
    DC.fillRect(QRect(QPoint(0, 0), Wnd->size()), ColorToQColor(Color == clDefault ? clWindow : Color));
}

TScrollBarsDrawn DrawThemedScrollBars(QWidget* Wnd, QPainter& DC)
{
    TScrollBarsDrawn drawn;
    auto* area = qobject_cast<QAbstractScrollArea*>(Wnd);
    if (area == nullptr)
        return drawn;
    QScrollBar* vert = area->verticalScrollBar();
    QScrollBar* horz = area->horizontalScrollBar();
    // isVisibleTo tells whether the bar would show once Wnd is shown, so the answer also holds
    // while Wnd itself is hidden.
    drawn.Vert = vert != nullptr && vert->isVisibleTo(Wnd);
    drawn.Horz = horz != nullptr && horz->isVisibleTo(Wnd);
    if (drawn.Vert)
        DrawScrollBar(DC, Wnd, vert);
    if (drawn.Horz)
        DrawScrollBar(DC, Wnd, horz);
    if (drawn.Vert && drawn.Horz) {
        // The corner takes x and width from the vertical bar, y and height from the horizontal
        // one: bars at x 180 and y 80, both 16 thick, leave the square at 180, 80 of 16 x 16.
        const QPoint v = vert->mapTo(Wnd, QPoint(0, 0));
        const QPoint h = horz->mapTo(Wnd, QPoint(0, 0));
        DC.fillRect(QRect(v.x(), h.y(), vert->width(), horz->height()), Wnd->palette().color(QPalette::Window));
    }
    return drawn;
}
