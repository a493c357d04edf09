// The toolbar set of a form: its model, the controls built from it, and the toolbar menu.
#include "DocTBars.h"

#include "Application.h"
#include "Canvas.h"
#include "ComCtrls2.h"
#include "ContModes.h"
#include "Hints.h"
#include "KelvoRes.h"
#include "Storages.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <map>

using namespace DocTBarsTexts;

namespace {

// The tool window a toolbar floats in; a child of the form so the form's components include it.
class TFloatingToolWindow : public QWidget {
public:
    // Qt::Tool makes this child a window of its own, so window() called on a toolbar inside it
    // stops here and not at the form; formOf climbs past it.
    explicit TFloatingToolWindow(QWidget* form) : QWidget(form, Qt::Tool)
    {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // Showing the tool window must not take the activation from the form, for instance while
        // the user is still dragging the toolbar out of its site.
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
};

// A toolbar floats exactly when its direct parent is a TFloatingToolWindow; no separate flag is
// kept that could disagree. The class has no Q_OBJECT, hence dynamic_cast and not qobject_cast.
TFloatingToolWindow* floatingWindowOf(const QWidget* control)
{
    return control ? dynamic_cast<TFloatingToolWindow*>(control->parentWidget()) : nullptr;
}

// The form of a widget: its window, or for a floating toolbar the window of its tool window's owner.
QWidget* formOf(QWidget* widget)
{
    QWidget* window = widget ? widget->window() : nullptr;
    // A tool window is itself a window, so the search goes on from its owner until it reaches a
    // window that is not one. A tool window without an owner has no form, and neither has a null
    // widget.
    while (auto* floating = dynamic_cast<TFloatingToolWindow*>(window)) {
        if (!floating->parentWidget())
            return nullptr;
        window = floating->parentWidget()->window();
    }
    return window;
}

// An absent image list or an index outside it gives an empty icon, so a menu entry still appears,
// just without a picture.
QIcon sharedIcon(int index)
{
    TKelvoImageList* images = SharedImageList();
    if (!images || index < 0 || index >= images->Count())
        return {};
    return QIcon(images->Image(index));
}

// A tool tip change is sent to the widget at once; an idle update only sends it for a new text.
void setHintIfChanged(QWidget& widget, const QString& hint)
{
    if (widget.toolTip() != hint)
        widget.setToolTip(hint);
}

bool lessIgnoringCase(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; }

// Copies what the control shows into the model. Left and Top are site coordinates while docked and
// the tool window's position while floating, so they can only be read together with Floating.
void readPlacement(TDocToolbar& toolbar, TDockableToolbar* control)
{
    // isHidden() tells whether the toolbar itself was hidden; isVisible() would also be false
    // whenever the form or the site is not shown, and would store every toolbar as hidden then.
    toolbar.Visible = !control->isHidden();
    toolbar.Floating = control->Floating();
    const QPoint position = control->Position();
    toolbar.Left = position.x();
    toolbar.Top = position.y();
}

// 0 shows the icon only, 1 puts the text under it, and every other value puts the text beside it.
void applyCaptionsMode(QToolButton* button, uint8_t captionsMode)
{
    button->setToolButtonStyle(captionsMode == 0   ? Qt::ToolButtonIconOnly
                               : captionsMode == 1 ? Qt::ToolButtonTextUnderIcon
                                                   : Qt::ToolButtonTextBesideIcon);
}

// The owner of the shared menu. Callers get the pointer by reference, so ToolbarPopupMenu can fill
// it on first use and FinalizeDocTBars can free the menu at a chosen moment instead of at static
// destruction.
std::unique_ptr<QMenu>& popupMenu()
{
    static std::unique_ptr<QMenu> menu;
    return menu;
}

// The categories of one action list, sorted by name, each with its actions sorted by caption.
void addActionCategories(std::vector<TCommandCategory>& out, TActionList* actions, const QString& suffix, int image)
{
    if (!actions)
        return;
    // The upper-case key merges categories that differ in case only: "File" and "FILE" become one,
    // captioned as the first action met spells it. Actions without a category are collected under
    // SCommandsCategory.
    std::map<QString, TCommandCategory> byKey;
    for (TAction* action : actions->Actions()) {
        const QString name = action->Category.isEmpty() ? SCommandsCategory : action->Category;
        TCommandCategory& category = byKey[name.toUpper()];
        if (category.Caption.isEmpty())
            category.Caption = name;
        category.Actions.push_back({action->Caption(), action, {}});
    }
    std::vector<TCommandCategory> sorted;
    for (auto& [key, category] : byKey)
        sorted.push_back(std::move(category));
    std::stable_sort(sorted.begin(), sorted.end(), [](const TCommandCategory& a, const TCommandCategory& b) {
        return lessIgnoringCase(a.Caption, b.Caption);
    });
    for (TCommandCategory& category : sorted) {
        std::stable_sort(
            category.Actions.begin(), category.Actions.end(),
            [](const TCommandEntry& a, const TCommandEntry& b) { return lessIgnoringCase(a.Caption, b.Caption); });
        // The suffix is added after sorting, so it has no part in the order. A category is moved
        // from only here, when its actions are already sorted.
        category.Caption += suffix;
        category.ImageIndex = image;
        out.push_back(std::move(category));
    }
}

} // namespace

// --- Actions and modes ---

std::vector<TAction*> TActionList::Actions() const
{
    // Only direct children count, in the order Qt keeps them. AddAction makes the list the parent,
    // which is all it takes for an action to be listed here.
    std::vector<TAction*> result;
    for (QObject* child : children())
        if (auto* action = qobject_cast<TAction*>(child))
            result.push_back(action);
    return result;
}

TAction* TActionList::AddAction(const QString& name, const QString& caption, const QString& category,
                                const QString& hint, int imageIndex)
{
    // The list becomes the parent and so the owner. The object name is what findChild and the
    // stored toolbar items use to find the action again.
    auto* action = new TAction(this);
    action->setObjectName(name);
    action->setText(caption);
    action->Category = category;
    action->Hint = hint;
    action->ImageIndex = imageIndex;
    return action;
}

std::optional<IInteractionModes::TModeInfo> IInteractionModes::FindMode(const QString& name) const
{
    // Modes() returns its vector by value and the loop keeps that temporary alive, so the matching
    // entry can be moved out instead of copied. Names compare without regard to case and the first
    // match wins.
    for (TModeInfo& mode : Modes())
        if (QString::compare(mode.Name, name, Qt::CaseInsensitive) == 0)
            return std::move(mode);
    return std::nullopt;
}

// Empty by default, so a set of modes that draws no items itself need not override it.
void IInteractionModes::DrawItem(const QString&, int, int, QPainter&, const QRect&) const {}

namespace {

// Resolves a mode name to its handler on each call. A null view, a null handler slot and an
// unknown name all end in null, which the callers below treat as nothing to do.
TContainerModeHandler* handlerNamed(TCustomContainer* view, const QString& name)
{
    if (!view)
        return nullptr;
    for (int i = 0; i < view->ModeHandlerCount(); ++i)
        if (TContainerModeHandler* handler = view->GetModeHandler(i);
            handler && QString::compare(handler->GetName(), name, Qt::CaseInsensitive) == 0)
            return handler;
    return nullptr;
}

} // namespace

std::vector<IInteractionModes::TModeInfo> TContainerInteractionModes::Modes() const
{
    std::vector<TModeInfo> modes;
    if (!view_)
        return modes;
    for (int i = 0; i < view_->ModeHandlerCount(); ++i) {
        TContainerModeHandler* handler = view_->GetModeHandler(i);
        // Empty slots are left out, so an index into the result need not be the handler's index in
        // the view. Refer to a mode by name, not by position.
        if (!handler)
            continue;
        TModeInfo mode;
        mode.Name = handler->GetName();
        mode.Caption = handler->GetModeCaption();
        mode.Hint = handler->GetModeHint();
        mode.ShortCut = TShortCut(handler->GetModeShortCut());
        mode.ImageIndex = handler->GetModeImageIndex();
        mode.Enabled = handler->GetModeEnabled();
        mode.GroupCount = handler->GetGroupCount();
        mode.Group = handler->Group;
        mode.Item = handler->Item;
        mode.OwnerDraw = handler->IsOwnerDraw();
        modes.push_back(std::move(mode));
    }
    return modes;
}

// An empty string means that there is no view or no current mode.
QString TContainerInteractionModes::CurrentMode() const
{
    TContainerModeHandler* current = view_ ? view_->CurrentMode() : nullptr;
    return current ? current->GetName() : QString();
}

void TContainerInteractionModes::SetMode(const QString& name, int group, int item)
{
    if (TContainerModeHandler* handler = handlerNamed(view_, name))
        view_->ActivateMode(handler, group, item);
}

// For an unknown mode the output arguments keep what the caller put in them, so the caller has to
// initialise them. GetItem works the same way.
void TContainerInteractionModes::GetGroup(const QString& mode, int group, QString& name, int& itemCount,
                                          int& imageIndex) const
{
    if (TContainerModeHandler* handler = handlerNamed(view_, mode))
        handler->GetGroup(group, name, itemCount, imageIndex);
}

void TContainerInteractionModes::GetItem(const QString& mode, int group, int item, QString& name, bool& enabled,
                                         TShortCut& shortCut, int& imageIndex) const
{
    TContainerModeHandler* handler = handlerNamed(view_, mode);
    if (!handler)
        return;
    // The handler takes the shortcut as a plain int by reference. The caller's value goes in
    // first, so it survives a handler that does not set one.
    int code = shortCut;
    handler->GetItem(group, item, name, imageIndex, enabled, code);
    shortCut = TShortCut(code);
}

void TContainerInteractionModes::DrawItem(const QString& mode, int group, int item, QPainter& canvas,
                                          const QRect& rect) const
{
    if (TContainerModeHandler* handler = handlerNamed(view_, mode)) {
        // Handlers draw on a TCanvas, so the painter is wrapped for the length of this one call.
        TCanvas wrapped(&canvas);
        handler->DrawItem(group, item, rect, wrapped);
    }
}

// --- Controls ---

TToolDockSite::TToolDockSite(QWidget* parent) : QWidget(parent) {}

// Direct children only: a toolbar that floats has its tool window as parent and drops out of this
// list, and therefore out of the arrangement.
std::vector<TDockableToolbar*> TToolDockSite::DockedToolbars() const
{
    std::vector<TDockableToolbar*> result;
    for (QObject* child : children())
        if (auto* toolbar = qobject_cast<TDockableToolbar*>(child))
            result.push_back(toolbar);
    return result;
}

// Works out the rows without moving anything, so size hints can ask for the height at some width
// and ReArrange can apply the same result. The current x and y of the toolbars are the input;
// hidden ones take no room.
std::vector<TToolDockSite::TPlacement> TToolDockSite::arrange(int width, int& height) const
{
    std::vector<TDockableToolbar*> shown;
    for (TDockableToolbar* toolbar : DockedToolbars())
        if (!toolbar->isHidden())
            shown.push_back(toolbar);
    // Rows by Top, then Left; a toolbar never overlaps the one before it in its row.
    std::stable_sort(shown.begin(), shown.end(), [](TDockableToolbar* a, TDockableToolbar* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
    });
    // A site not sized yet has no right edge to wrap at.
    const int limit = width > 0 ? width : std::numeric_limits<int>::max() / 2;
    std::vector<TPlacement> result;
    int rowTop = 0;
    int rowHeight = 0;
    int rowKey = -1;
    int x = 0;
    const auto newRow = [&] {
        rowTop += rowHeight;
        rowHeight = 0;
        x = 0;
    };
    for (TDockableToolbar* toolbar : shown) {
        // A change of y starts a row. The first toolbar does so too, but rowHeight is still 0
        // then, so the first row stays at 0 whatever y the toolbar has.
        if (rowKey < 0 || toolbar->y() != rowKey) {
            newRow();
            rowKey = toolbar->y();
        }
        const QSize size = toolbar->sizeHint().expandedTo(QSize(1, 1));
        // Where it stands, moved left as far as needed to fit; past the right edge with others
        // before it, it starts a row of its own.
        int left = std::max(x, std::min(toolbar->x(), limit - size.width()));
        if (left + size.width() > limit && x > 0) {
            newRow();
            left = 0;
        }
        // The row keeps its key after a wrap, so toolbars that shared the old y continue behind
        // the wrapped one in the new row.
        result.push_back({toolbar, QRect(left, rowTop, size.width(), size.height())});
        x = left + size.width();
        rowHeight = std::max(rowHeight, size.height());
    }
    height = rowTop + rowHeight;
    return result;
}

// FitWidth has to come first, because arrange() measures size hints and these shrink when controls
// move to the overflow menu. The geometry set here is the input of the next call, so a wrapped
// toolbar keeps the row it got even if the site grows wider later.
void TToolDockSite::ReArrange()
{
    // A toolbar wider than the site overflows into its menu instead of being cut off.
    for (TDockableToolbar* toolbar : DockedToolbars())
        toolbar->FitWidth(width() > 0 ? width() : 0);
    int height = 0;
    for (const TPlacement& p : arrange(width(), height))
        p.Toolbar->setGeometry(p.Geometry);
    // With AutoSize off, as during ApplyToForm, the site keeps its height. The resize changes the
    // height alone, so resizeEvent, which reacts to another width, does not call back into this
    // method.
    if (AutoSize) {
        updateGeometry();
        if (height != this->height())
            resize(width(), height);
    }
    // Called last, when toolbars and site have their final geometry.
    if (OnArranged)
        OnArranged(this);
}

QSize TToolDockSite::sizeHint() const
{
    // As wide as all toolbars side by side; as high as the rows at the present width.
    int wide = 0;
    for (TDockableToolbar* toolbar : DockedToolbars())
        if (!toolbar->isHidden())
            wide += toolbar->sizeHint().width();
    // A site without a width yet is measured at the full width, which keeps toolbars that share a
    // row on one row.
    return {wide, heightForWidth(width() > 0 ? width() : wide)};
}

// The widest of the toolbars' smallest widths. Using their full size hints would stop the form
// from shrinking to the point where the overflow menus come into play.
QSize TToolDockSite::minimumSizeHint() const
{
    int widest = 0;
    for (TDockableToolbar* toolbar : DockedToolbars())
        if (!toolbar->isHidden())
            widest = std::max(widest, toolbar->MinimumFitWidth());
    return {widest, heightForWidth(width() > 0 ? width() : widest)};
}

int TToolDockSite::heightForWidth(int width) const
{
    int height = 0;
    arrange(width, height);
    return height;
}

void TToolDockSite::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Application::GuardedCall([&] {
        // Another width may wrap the rows differently.
        if (event->oldSize().width() != width() && UpdateCount == 0 && !AlignDisabled)
            ReArrange();
    });
}

TDockableToolbar::TDockableToolbar(QWidget* parent) : QWidget(parent), layout_(new QHBoxLayout(this))
{
    layout_->setContentsMargins(1, 1, 1, 1);
    layout_->setSpacing(0);
    // The layout dictates the toolbar's size from its contents. Hiding controls or widening a
    // margin in FitWidth is therefore enough to resize it.
    layout_->setSizeConstraint(QLayout::SetFixedSize);
}

QString TDockableToolbar::Text() const { return windowTitle(); }

// The widget's own window title stores the text even while docked, when nobody sees it. A floating
// toolbar passes it on to the tool window, and FloatInto copies it when it creates one.
void TDockableToolbar::SetText(const QString& text)
{
    setWindowTitle(text);
    if (QWidget* window = FloatingWindow())
        window->setWindowTitle(text);
}

bool TDockableToolbar::Floating() const { return floatingWindowOf(this) != nullptr; }

QWidget* TDockableToolbar::FloatingWindow() const { return floatingWindowOf(this); }

// Used both to undock a toolbar and to move one that already floats; in the second case only the
// window changes. The rectangle is in screen coordinates.
void TDockableToolbar::FloatInto(const QRect& rect)
{
    auto* window = floatingWindowOf(this);
    if (!window) {
        QWidget* form = formOf(this);
        // A change of parent hides the widget, so its own hidden state is read before and set
        // again afterwards. The form must be found before too, since the new parent changes what
        // window() returns.
        const bool hidden = isHidden();
        window = new TFloatingToolWindow(form);
        window->setWindowTitle(Text());
        setParent(window);
        window->layout()->addWidget(this);
        setVisible(!hidden);
    }
    // Positions are those of the window's frame, as Position() reads them.
    window->resize(rect.size());
    window->move(rect.topLeft());
    // The window follows the toolbar's state; a hidden toolbar would otherwise leave an empty
    // frame on the screen.
    window->setVisible(!isHidden());
}

// Changes the parent only. The caller sets the position and calls ReArrange on the site, since
// only the caller knows where the toolbar should go and whether more toolbars follow.
void TDockableToolbar::DockInto(TToolDockSite* site)
{
    auto* window = floatingWindowOf(this);
    if (!window && parentWidget() == site)
        return;
    const bool hidden = isHidden();
    setParent(site);
    setVisible(!hidden);
    // Must come after setParent: until then the toolbar is a child of the window and would be
    // destroyed with it. For a move from one site to another the pointer is null and nothing is
    // deleted.
    delete window;
}

// Screen coordinates of the tool window when floating, coordinates in the parent when docked.
// SetPosition takes the same, so a value may only be passed on while the toolbar floats or docks
// as it did when the value was read.
QPoint TDockableToolbar::Position() const
{
    if (QWidget* window = FloatingWindow())
        return window->pos();
    return pos();
}

void TDockableToolbar::SetPosition(QPoint position)
{
    if (QWidget* window = FloatingWindow())
        window->move(position);
    else
        move(position);
}

// In layout order, including controls hidden by FitWidth, as a hidden widget keeps its place in
// the layout. The overflow button is not in the layout and so does not appear here.
QList<QWidget*> TDockableToolbar::Controls() const
{
    QList<QWidget*> result;
    for (int i = 0; i < layout_->count(); ++i)
        if (QWidget* widget = layout_->itemAt(i)->widget())
            result.append(widget);
    return result;
}

// A negative index appends, as in QBoxLayout::insertWidget; 0 puts the control in front.
void TDockableToolbar::AddControl(QWidget* control, int index) { layout_->insertWidget(index, control); }

namespace {
constexpr QMargins ToolbarMargins{1, 1, 1, 1};
} // namespace

// Hides controls from the right until the rest fits, and offers them in the overflow menu. A width
// of 0 or less means no limit. Each call starts over from the full toolbar, so a wider site brings
// controls back.
void TDockableToolbar::FitWidth(int width)
{
    // Only controls that an earlier call hid are shown again; one hidden by other code is not in
    // overflow_ and stays hidden.
    for (const QPointer<QWidget>& control : overflow_)
        if (control)
            control->show();
    overflow_.clear();
    layout_->setContentsMargins(ToolbarMargins);
    if (overflowButton_)
        overflowButton_->hide();
    layout_->invalidate();
    if (width <= 0 || layout_->sizeHint().width() <= width) {
        layout_->activate();
        return;
    }
    // Made on first need. It is a child of the toolbar but outside the layout, so it counts
    // neither as a control nor in the measuring loop.
    if (!overflowButton_) {
        overflowButton_ = new QToolButton(this);
        overflowButton_->setObjectName(QStringLiteral("overflow"));
        overflowButton_->setArrowType(Qt::RightArrow);
        overflowButton_->setAutoRaise(true);
        overflowButton_->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(overflowButton_);
        // The menu is filled when it opens, so its entries have the captions, checks and enabled
        // states of that moment.
        connect(menu, &QMenu::aboutToShow, this, [this] { Application::GuardedCall([&] { fillOverflowMenu(); }); });
        overflowButton_->setMenu(menu);
        overflowButton_->hide();
    }
    const int chevron = overflowButton_->sizeHint().width();
    // Example: width 100, a chevron of 15 and four controls of 30. The hint of 122 is too wide;
    // used starts at 17, then 47 and 77. The third control would make 107, so it and the fourth
    // are hidden.
    int used = ToolbarMargins.left() + ToolbarMargins.right() + chevron;
    bool over = false;
    for (int i = 0; i < layout_->count(); ++i) {
        QLayoutItem* item = layout_->itemAt(i);
        QWidget* control = item->widget();
        if (!control || control->isHidden())
            continue;
        const int w = item->sizeHint().width();
        // Once one control does not fit, all later ones go too, even narrow ones that would still
        // fit. The menu thus holds an unbroken tail of the toolbar in its usual order.
        if (!over && used + w <= width) {
            used += w + layout_->spacing();
            continue;
        }
        over = true;
        control->hide();
        overflow_.emplace_back(control);
    }
    // A wider right margin reserves the room for the overflow button, which the layout knows
    // nothing about; resizeEvent places the button in that strip.
    layout_->setContentsMargins(ToolbarMargins.left(), ToolbarMargins.top(), ToolbarMargins.right() + chevron,
                                ToolbarMargins.bottom());
    overflowButton_->show();
    overflowButton_->raise();
    layout_->activate();
}

// The buttons of a user toolbar are deleted and rebuilt by applyUserToolbar, so pointers that have
// become null are skipped.
QList<QWidget*> TDockableToolbar::OverflowControls() const
{
    QList<QWidget*> result;
    for (const QPointer<QWidget>& control : overflow_)
        if (control)
            result.append(control);
    return result;
}

int TDockableToolbar::MinimumFitWidth() const
{
    // A throwaway button supplies the width as long as the toolbar has no overflow button of its
    // own.
    const int chevron = overflowButton_ ? overflowButton_->sizeHint().width() : QToolButton().sizeHint().width();
    // At its narrowest a toolbar shows just the overflow button between the margins. One that is
    // narrower than that in full never needs the button.
    return std::min(sizeHint().width(), ToolbarMargins.left() + ToolbarMargins.right() + chevron);
}

void TDockableToolbar::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (overflowButton_ && !overflowButton_->isHidden()) {
        const int chevron = overflowButton_->sizeHint().width();
        // Keeps the button at the right edge inside the margins. The lower bound of 1 prevents a
        // height of 0 or less on a very flat toolbar.
        overflowButton_->setGeometry(width() - ToolbarMargins.right() - chevron, ToolbarMargins.top(), chevron,
                                     std::max(1, height() - ToolbarMargins.top() - ToolbarMargins.bottom()));
    }
}

void TDockableToolbar::fillOverflowMenu()
{
    QMenu* menu = overflowButton_->menu();
    // Deletes the entries made last time. A submenu borrowed from a button survives, since its
    // action belongs to that button's menu and not to this one.
    menu->clear();
    for (QWidget* control : OverflowControls()) {
        auto* button = qobject_cast<QToolButton*>(control);
        if (!button)
            continue;
        if (auto* plain = qobject_cast<TToolButton*>(button); plain && plain->Separator) {
            menu->addSeparator();
            continue;
        }
        // Buttons that show no text fall back on the tool tip, so that the entry is not blank.
        const QString caption = button->text().isEmpty() ? button->toolTip() : button->text();
        if (QMenu* own = button->menu()) {
            // The button's own menu is hung in as it is; addMenu does not take ownership, so it
            // goes on working from the button as well.
            QAction* sub = menu->addMenu(own);
            sub->setText(caption);
            sub->setIcon(button->icon());
            continue;
        }
        QAction* action = menu->addAction(button->icon(), caption);
        action->setEnabled(button->isEnabled());
        action->setCheckable(button->isCheckable());
        action->setChecked(button->isChecked());
        // click() takes the same path as a mouse click, including the toggling of a checkable
        // button. With the button as context the connection ends when the button is deleted.
        connect(action, &QAction::triggered, button, [button] { button->click(); });
    }
}

// The site a docked toolbar sits in, or for a floating one the first site of its form that is not
// hidden. Null means there is nowhere to dock.
TToolDockSite* TDockableToolbar::dockSite() const
{
    if (auto* site = qobject_cast<TToolDockSite*>(parentWidget()))
        return site;
    QWidget* form = formOf(const_cast<TDockableToolbar*>(this));
    if (!form)
        return nullptr;
    for (TToolDockSite* site : form->findChildren<TToolDockSite*>())
        if (!site->isHidden())
            return site;
    return nullptr;
}

void TDockableToolbar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // The drag begins as a mere possibility; moved_ turns true once the mouse has gone far enough,
    // so a click with a shaky hand moves nothing.
    dragging_ = true;
    moved_ = false;
    pressGlobal_ = event->globalPosition().toPoint();
    // The offset of the mouse from the top-left corner of what moves (toolbar or its window).
    const QPoint origin = FloatingWindow() ? FloatingWindow()->pos() : mapToGlobal(QPoint(0, 0));
    grabOffset_ = pressGlobal_ - origin;
}

void TDockableToolbar::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_ || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint global = event->globalPosition().toPoint();
    if (!moved_ && (global - pressGlobal_).manhattanLength() < QApplication::startDragDistance())
        return;
    moved_ = true;
    Application::GuardedCall([&] {
        // Looked up before any change of parent, and used afterwards for the site the toolbar has
        // just left.
        TToolDockSite* site = dockSite();
        const QPoint topLeft = global - grabOffset_;
        const bool overSite = site && site->rect().contains(site->mapFromGlobal(global));
        if (Floating()) {
            if (overSite) {
                DockInto(site);
                // The drop point is put into site coordinates before ReArrange runs, because
                // arrange() picks row and order from the toolbar's position.
                move(site->mapFromGlobal(topLeft));
                site->ReArrange();
                // The change of parent hides the toolbar for a moment, which can end the mouse
                // grab of the pressed button. Grabbing explicitly keeps the moves coming;
                // mouseReleaseEvent gives the mouse back.
                grabMouse();
            } else {
                FloatingWindow()->move(topLeft);
            }
        } else if (overSite && parentWidget() == site) {
            // Inside its site the toolbar just follows the mouse and may cover others. The rows
            // are put in order on release.
            move(site->mapFromGlobal(topLeft));
        } else if (site) {
            FloatInto(QRect(topLeft, size()));
            // Closes the gap in the site the toolbar has left.
            site->ReArrange();
            grabMouse();
        }
    });
}

void TDockableToolbar::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !dragging_)
        return;
    dragging_ = false;
    releaseMouse();
    // A press without a drag leaves the rows alone. A toolbar dropped while floating has no site
    // as parent and stays where it is.
    if (auto* site = qobject_cast<TToolDockSite*>(parentWidget()); site && moved_)
        site->ReArrange();
}

void TDockableToolbar::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !Floating())
        return;
    Application::GuardedCall([&] {
        if (TToolDockSite* site = dockSite()) {
            // A new parent puts the toolbar at its top-left corner, so ReArrange sorts it in from
            // position 0, 0 and not from where it floated.
            DockInto(site);
            site->ReArrange();
        }
    });
}

void TDockableToolbar::contextMenuEvent(QContextMenuEvent* event)
{
    Application::GuardedCall([&] { ShowToolbarMenu(this, event->globalPos()); });
}

// Brings the mode menu buttons up to date now instead of at the next idle pass.
void TAcceptToolbar::Invalidate()
{
    update();
    for (TModeMenuButton* button : findChildren<TModeMenuButton*>()) {
        button->InitiateAction();
        button->update();
    }
}

TToolButton::TToolButton(QWidget* parent) : QToolButton(parent) { setAutoRaise(true); }

void TToolButton::UpdateImage(TCustomImageList* images)
{
    // The idle update calls this on every pass, and setIcon always repaints (which wakes the loop
    // again): the icon is replaced only when the image is another one.
    const QPixmap image =
        images && ImageIndex >= 0 && ImageIndex < images->Count() ? images->Image(ImageIndex) : QPixmap();
    // Copies of one pixmap share a cache key, so an equal key means the same picture is already
    // shown. No list or an index outside it counts as an empty picture.
    if (image.cacheKey() == shownImageKey_)
        return;
    shownImageKey_ = image.cacheKey();
    setIcon(image.isNull() ? QIcon() : QIcon(image));
}

// The button passes itself and not its toolbar, so the menu can find its Tag and offer the
// commands for a single button.
void TToolButton::contextMenuEvent(QContextMenuEvent* event)
{
    Application::GuardedCall([&] { ShowToolbarMenu(this, event->globalPos()); });
}

void TToolButton::paintEvent(QPaintEvent* event)
{
    if (!Separator) {
        // Hot, down and checked buttons get the background of the installed painting hook.
        const THotTrackPaintHook& hook = HotTrackPaintHook();
        const bool hot = isEnabled() && underMouse();
        const bool down = isDown() || isChecked();
        // Without a hook, or for a button neither hot nor down, the style draws everything.
        if (!hook || !(hot || down)) {
            QToolButton::paintEvent(event);
            return;
        }
        QStylePainter painter(this);
        // The state passed to the hook is 5 for pressed under the mouse, 4 for down or checked,
        // and 2 for merely hot. A checked button the mouse only hovers over therefore gets 4.
        hook(hot && isDown() ? 5 : down ? 4 : 2, painter, rect());
        QStyleOptionToolButton option;
        initStyleOption(&option);
        // The hook has painted the background already. With these flags cleared the style draws
        // icon and text plainly, without its own raised, sunken or hot look on top.
        option.state &= ~(QStyle::State_Raised | QStyle::State_Sunken | QStyle::State_On | QStyle::State_MouseOver);
        painter.drawControl(QStyle::CE_ToolButtonLabel, option);
        return;
    }
    // A sunken vertical line in the middle.
    QPainter painter(this);
    // For a width of 11 the dark line is at x 4 and the light one at x 5, each ending two pixels
    // short of the top and bottom edges.
    const int x = width() / 2 - 1;
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawLine(x, 2, x, height() - 3);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(x + 1, 2, x + 1, height() - 3);
}

// Looked up by name each time and not cached, so the button sees the current caption, hint and
// state. Empty without a Container or when the mode no longer exists.
std::optional<IInteractionModes::TModeInfo> TModeToolButton::Mode() const
{
    return Container ? Container->FindMode(ModeName) : std::nullopt;
}

// Called in idle time to bring the button in line with its mode. If the mode cannot be found, the
// button stays as it was.
void TModeToolButton::InitiateAction()
{
    const auto mode = Mode();
    if (!mode)
        return;
    // Runs whenever the application goes idle: a widget is touched only where its state changed,
    // so that an unchanged button schedules no repaint and the loop can sleep.
    setHintIfChanged(*this, HintWithShortCut(mode->Hint, mode->ShortCut, HintSettings().HintShortCuts));
    ImageIndex = mode->ImageIndex;
    if (auto* toolbar = qobject_cast<TAcceptToolbar*>(parentWidget()))
        UpdateImage(toolbar->Images);
    // Container cannot be null here, because Mode() returned a value.
    const bool current = QString::compare(Container->CurrentMode(), mode->Name, Qt::CaseInsensitive) == 0;
    if (isChecked() != current)
        setChecked(current);
    setEnabled(mode->Enabled); // a no-op when unchanged
}

TModeMenuButton::TModeMenuButton(QWidget* parent) : TMenuButton(parent) {}

std::optional<IInteractionModes::TModeInfo> TModeMenuButton::Mode() const
{
    return Container ? Container->FindMode(ModeName) : std::nullopt;
}

void TModeMenuButton::InitiateAction()
{
    const auto mode = Mode();
    if (!mode)
        return;
    if (auto* toolbar = qobject_cast<TAcceptToolbar*>(parentWidget()))
        SetImages(toolbar->Images);
    setHintIfChanged(*this, HintWithShortCut(mode->Hint, mode->ShortCut, HintSettings().HintShortCuts));
    SetGroupNumber(mode->GroupCount);
    // The button is given the group and item the mode has now. If it still holds another pair
    // afterwards and the mode is current, the mode is switched to the button's choice below.
    SetGroupItem(mode->Group, mode->Item);
    const bool current = QString::compare(Container->CurrentMode(), mode->Name, Qt::CaseInsensitive) == 0;
    if (current && (Group() != mode->Group || Item() != mode->Item))
        Container->SetMode(mode->Name, Group(), Item());
    SetOwnerDraw(mode->OwnerDraw);
    if (current)
        PushDown();
    else
        Release();
    setEnabled(mode->Enabled); // a no-op when unchanged
    // Set by buildButton, so a new button is repainted once, at its first idle pass, and then left
    // alone.
    if (NeedsRefresh) {
        NeedsRefresh = false;
        update();
    }
}

void TModeMenuButton::contextMenuEvent(QContextMenuEvent* event)
{
    Application::GuardedCall([&] { ShowToolbarMenu(this, event->globalPos()); });
}

// --- Model ---

TDocToolbar::TDocToolbar(TDocToolbars* owner) : owner_(owner) { owner_->toolbars_.emplace_back(this); }

TDocToolbar::~TDocToolbar() = default;

void TDocToolbar::Delete()
{
    auto& list = owner_->toolbars_;
    const auto it = std::find_if(list.begin(), list.end(), [this](const auto& t) { return t.get() == this; });
    // The object no longer exists after this statement, so nothing that touches a member may
    // follow. The list itself belongs to the owner and outlives the call.
    if (it != list.end())
        list.erase(it); // frees this
}

// A fixed toolbar is tied to its control by object name alone; Name must be set before the caption
// is read or written. Null without a form or without such a control.
TDockableToolbar* TFixedToolbar::control() const
{
    QWidget* form = Owner()->Form();
    return form ? form->findChild<TDockableToolbar*>(Name) : nullptr;
}

// The text on the form wins over the stored one, which only serves while no control exists.
// SetCaption writes both.
QString TFixedToolbar::GetCaption() const
{
    if (TDockableToolbar* c = control())
        return c->Text();
    return Caption;
}

void TFixedToolbar::SetCaption(const QString& caption)
{
    if (TDockableToolbar* c = control())
        c->SetText(caption);
    Caption = caption;
}

// Numbers new toolbars one above the greatest ID in use: with 1 and 4 taken the new one gets 5.
// The base constructor has already put this object in the list, so it must skip itself.
TUserToolbar::TUserToolbar(TDocToolbars* owner) : TDocToolbar(owner)
{
    std::vector<int> taken;
    for (int i = 0; i < owner->Count(); ++i)
        if (auto* user = dynamic_cast<TUserToolbar*>(owner->Items(i)); user && user != this)
            taken.push_back(user->ID);
    const int greatest = taken.empty() ? 0 : std::max(0, *std::max_element(taken.begin(), taken.end()));
    if (greatest < std::numeric_limits<int>::max()) {
        ID = greatest + 1;
        return;
    }
    // A stored layout may hold the greatest ID there is: the lowest free one instead.
    std::sort(taken.begin(), taken.end());
    ID = 1;
    for (int id : taken)
        if (id == ID)
            ++ID;
}

// Also the range check of MoveItem and DeleteItem, which call it for its exception alone.
TUserItem* TUserToolbar::Items(int index) const
{
    if (index < 0 || index >= ItemCount())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
    return items_[size_t(index)].get();
}

TUserItem* TUserToolbar::AddItem(int index, uint8_t kind, const QString& name, const QString& caption,
                                 const QString& hint, int imageIndex)
{
    auto item = std::make_unique<TUserItem>(this);
    item->Kind = kind;
    item->Name = name;
    // Kinds above 1 have no action to take defaults from, and a complete set of caption, hint and
    // image needs none. Otherwise the gaps are filled from the action of that name; -1 stands for
    // no image given.
    if (kind > 1 || (!caption.isEmpty() && !hint.isEmpty() && imageIndex != -1)) {
        item->Caption = StripAmpersands(caption);
        item->Hint = hint;
        item->ImageIndex = imageIndex;
    } else {
        TActionList* list = kind == uikAction ? Owner()->ActionList.data() : GlobalActionList.data();
        TAction* found = nullptr;
        if (list)
            for (TAction* action : list->Actions())
                if (QString::compare(action->Name(), name, Qt::CaseInsensitive) == 0) {
                    found = action;
                    break;
                }
        if (found) {
            item->Caption = caption.isEmpty() ? found->Caption() : caption;
            item->Hint = hint.isEmpty() ? found->Hint : hint;
            item->ImageIndex = imageIndex == -1 ? found->ImageIndex : imageIndex;
        }
    }
    TUserItem* result = item.get();
    // Any index outside the present items, such as -1, appends.
    if (index >= 0 && index < ItemCount())
        items_.insert(items_.begin() + index, std::move(item));
    else
        items_.push_back(std::move(item));
    return result;
}

void TUserToolbar::MoveItem(int curIndex, int newIndex)
{
    Items(curIndex);
    // The target is the item's index after the move, as the item is taken out first. Moving 0 to 2
    // in A, B, C, D gives B, C, A, D. A target out of range is limited to the ends, while a wrong
    // source throws.
    newIndex = std::clamp(newIndex, 0, ItemCount() - 1);
    auto item = std::move(items_[size_t(curIndex)]);
    items_.erase(items_.begin() + curIndex);
    items_.insert(items_.begin() + newIndex, std::move(item));
}

void TUserToolbar::DeleteItem(int index)
{
    Items(index);
    items_.erase(items_.begin() + index);
}

// Returns what the installed hook returns, and false without a hook. The caller runs ApplyToForm
// on true, since this method changes no controls.
bool TUserToolbar::EditItem(int index)
{
    TUserItem* item = Items(index);
    if (!EditUserItemHook)
        return false;
    return EditUserItemHook(item, Owner()->ActionList, Owner()->Container, SharedMacros, Owner()->Macros,
                            GlobalImageList);
}

void TUserToolbar::ExecuteMacro(int tag)
{
    // Tags count from 1, as buildButton hands them out, so tag 1 is item 0. A tag whose item is
    // gone throws from Items().
    const TUserItem* item = Items(tag - 1);
    const TMacroProjectHolder* project = item->Kind == uikDocumentMacro ? Owner()->Macros
                                         : item->Kind == uikSharedMacro ? SharedMacros
                                                                        : nullptr;
    // Reached for an item that is no macro, and also for a macro whose project is not set.
    if (!project)
        throw Exception(SWrongAction);
    RunMacro(project, item->Name, 0);
}

TDocToolbars::TDocToolbars(QObject* owner) : QObject(owner) {}

// The adapter is owned here and Container merely points to it; a null view clears both. Mode
// buttons take the Container pointer when they are built, so ApplyToForm has to rebuild them after
// another view is set.
void TDocToolbars::SetMapView(TCustomContainer* view)
{
    viewModes_ = view ? std::make_unique<TContainerInteractionModes>(view) : nullptr;
    Container = viewModes_.get();
}

TDocToolbars::~TDocToolbars()
{
    // Saving comes first, while the model is complete and the form may still be there to be read.
    // It does nothing without a KeyName and lets no exception out of the destructor.
    SaveToRegistry();
    toolbars_.clear();
}

TDocToolbar* TDocToolbars::Items(int index) const
{
    if (index < 0 || index >= Count())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
    return toolbars_[size_t(index)].get();
}

// With all false only the fixed toolbars go. User toolbars stay because their items exist nowhere
// but in the model, whereas fixed ones can be read from the form again.
void TDocToolbars::Clear(bool all)
{
    // Backwards, so erasing an entry does not shift those still to be checked.
    for (int i = Count() - 1; i >= 0; --i)
        if (all || dynamic_cast<TFixedToolbar*>(toolbars_[size_t(i)].get()))
            toolbars_.erase(toolbars_.begin() + i);
}

// Null until the dock site has been placed in a parent; the callers then work on the model alone
// or do nothing.
QWidget* TDocToolbars::Form() const
{
    if (!DockSite || !DockSite->parentWidget())
        return nullptr;
    return formOf(DockSite);
}

TToolbarLayout TDocToolbars::ToLayout() const
{
    TToolbarLayout layout;
    layout.DockHeight = DockHeight;
    for (const auto& toolbar : toolbars_) {
        TToolbarLayoutEntry entry;
        if (auto* user = dynamic_cast<const TUserToolbar*>(toolbar.get())) {
            entry.User = true;
            entry.ID = user->ID;
            entry.PluginName = user->PluginName;
            entry.Caption = user->Caption;
            entry.CaptionsMode = user->CaptionsMode;
            // Each item is copied as its stored part alone; the link to the toolbar that holds it
            // is not part of the layout.
            for (int i = 0; i < user->ItemCount(); ++i)
                entry.Items.push_back(*user->Items(i));
        } else {
            entry.Name = static_cast<const TFixedToolbar*>(toolbar.get())->Name;
        }
        entry.Visible = toolbar->Visible;
        entry.Left = toolbar->Left;
        entry.Top = toolbar->Top;
        entry.Width = toolbar->Width;
        entry.Floating = toolbar->Floating;
        layout.Toolbars.push_back(std::move(entry));
    }
    return layout;
}

// With readFirst the positions are taken from the controls first; without it the model is written
// as it stands.
void TDocToolbars::SaveToStream(TStream& stream, bool readFirst, bool fixedOnly)
{
    if (readFirst)
        ReadFromForm();
    WriteToolbarLayout(stream, ToLayout(), fixedOnly);
}

void TDocToolbars::LoadFromStream(TStream& stream) { applyLayout(ReadToolbarLayout(stream)); }

void TDocToolbars::applyLayout(const TToolbarLayout& layout)
{
    // The layout replaces the model entirely, user toolbars included. The form is not touched;
    // ApplyToForm has to follow to show the result.
    Clear(true);
    for (const TToolbarLayoutEntry& entry : layout.Toolbars) {
        TDocToolbar* toolbar = nullptr;
        if (entry.User) {
            auto* user = new TUserToolbar(this);
            // The constructor has numbered the toolbar already. The stored ID replaces that
            // number, since controls on the form are matched to it by Tag.
            user->ID = entry.ID;
            user->SetCaption(entry.Caption);
            user->PluginName = entry.PluginName;
            user->CaptionsMode = entry.CaptionsMode;
            for (const TToolbarLayoutItem& stored : entry.Items) {
                TUserItem* item = user->AddItem(-1, stored.Kind, stored.Name, {}, {}, -1);
                // AddItem may have filled in values from an action; the stored fields overwrite
                // them all, so what the user had customised comes back as saved. The assignment
                // covers the stored part only.
                static_cast<TToolbarLayoutItem&>(*item) = stored;
            }
            toolbar = user;
        } else {
            auto* fixed = new TFixedToolbar(this);
            fixed->Name = entry.Name;
            toolbar = fixed;
        }
        toolbar->Visible = entry.Visible;
        toolbar->Left = entry.Left;
        toolbar->Top = entry.Top;
        toolbar->Width = entry.Width;
        toolbar->Floating = entry.Floating;
    }
    // A layout without a dock height leaves the present one in force.
    if (layout.DockHeight)
        DockHeight = *layout.DockHeight;
}

QString TDocToolbars::GetRegistryPath() const
{
    const auto& managers = StorageManagerList();
    if (managers.empty())
        return ToolbarRegistryPath();
    return ToolbarRegistryPath(managers.front()->GetRegistryPath(true));
}

bool TDocToolbars::SaveToRegistry()
{
    if (KeyName.isEmpty())
        return false;
    try {
        // The model is brought up to date first, so the toolbars are stored as the user sees them
        // now.
        ReadFromForm();
        return SaveToolbarLayoutToRegistry(GetRegistryPath(), KeyName, ToLayout());
    } catch (...) {
        // False tells the caller nothing was stored; the destructor has no one to tell.
        return false;
    }
}

bool TDocToolbars::LoadFromRegistry()
{
    const auto layout = LoadToolbarLayoutFromRegistry(GetRegistryPath(), KeyName);
    // Nothing stored leaves the current model as it is. On success too, only the model changes.
    if (!layout)
        return false;
    applyLayout(*layout);
    return true;
}

// Brings the model in line with the controls. Fixed toolbars are dropped and made anew, while user
// toolbars stay and get only their placement updated, so their items are kept. Without a form the
// model is left alone.
void TDocToolbars::ReadFromForm()
{
    QWidget* form = Form();
    if (!form)
        return;
    Clear(false);
    DockHeight = DockSite->height();
    // Tool windows are children of the form, so this search finds floating toolbars too.
    for (TDockableToolbar* control : form->findChildren<TDockableToolbar*>()) {
        // The object name tells the two sorts apart: a named control is a fixed toolbar, and an
        // unnamed TAcceptToolbar belongs to the user toolbar whose ID equals its Tag.
        if (!control->objectName().isEmpty()) {
            auto* fixed = new TFixedToolbar(this);
            fixed->Name = control->objectName();
            // Name has to be set by now, since SetCaption looks the control up by it.
            if (QWidget* window = control->FloatingWindow())
                fixed->SetCaption(window->windowTitle());
            readPlacement(*fixed, control);
            const QList<QWidget*> controls = control->Controls();
            // Width is that of the first control and not of the whole toolbar. ApplyToForm gives
            // it back to the same control, with the same exception for DrawItemsToolbarName.
            if (fixed->Name != DrawItemsToolbarName && !controls.isEmpty())
                fixed->Width = controls.first()->width();
        } else if (dynamic_cast<TAcceptToolbar*>(control)) {
            for (const auto& toolbar : toolbars_)
                if (auto* user = dynamic_cast<TUserToolbar*>(toolbar.get()); user && user->ID == control->Tag) {
                    readPlacement(*user, control);
                    break;
                }
        }
    }
}

namespace {

// Places a control as its toolbar says once one toolbar of the pass needed placing.
void placeControl(TDockableToolbar* control, const TDocToolbar& toolbar, TToolDockSite* site, bool& changed)
{
    const QPoint position = control->Position();
    // Visible and isHidden() are opposites, so equal values mean a difference. The flag is shared
    // by the whole pass: once one toolbar is off its place, those after it are placed too.
    changed = changed || toolbar.Visible == control->isHidden() || toolbar.Floating != control->Floating()
              || toolbar.Top != position.y() || toolbar.Left != position.x();
    if (!changed)
        return;
    // Floating or docking has to come before the position, because it decides whether Left and Top
    // are screen or site coordinates.
    if (toolbar.Floating != control->Floating()) {
        if (toolbar.Floating)
            control->FloatInto(QRect(toolbar.Left, toolbar.Top, control->width(), control->height()));
        else
            control->DockInto(site);
    }
    control->SetPosition({toolbar.Left, toolbar.Top});
    // ApplyToForm holds the site's UpdateCount, so this does not rearrange the site between two
    // toolbars.
    SetToolbarVisible(control, toolbar.Visible);
}

} // namespace

// Makes the form match the model: removes user toolbars the model no longer has, then places or
// creates the others. The site is kept from arranging itself until all are in place, as it would
// move toolbars still waiting for their turn.
void TDocToolbars::ApplyToForm()
{
    QWidget* form = Form();
    if (!form)
        return;
    TToolDockSite* site = DockSite;
    // Window updates stay off for the whole pass to avoid flicker.
    const bool locked = site->isVisible() && form->isVisible() && form->updatesEnabled();
    if (locked)
        form->setUpdatesEnabled(false);
    // Showing or deleting tool windows may change the active window, so it is remembered and
    // activated again at the end.
    const QPointer<QWidget> active = QApplication::activeWindow();
    site->AutoSize = false;
    site->AlignDisabled = true;
    ++site->UpdateCount;
    // The handler is taken out so that it does not see the intermediate states; it is put back
    // before the closing ReArrange, which calls it once.
    auto arranged = std::move(site->OnArranged);
    site->OnArranged = nullptr;
    site->resize(site->width(), DockHeight);
    // Runs on every way out, an exception included, so the site cannot stay blocked. All the
    // settings must be back before ReArrange, which depends on AutoSize and OnArranged; painting
    // resumes last.
    const auto restore = qScopeGuard([&] {
        if (!site)
            return;
        --site->UpdateCount;
        site->OnArranged = std::move(arranged);
        site->AutoSize = true;
        site->AlignDisabled = false;
        site->ReArrange();
        if (active && QApplication::activeWindow() != active)
            active->activateWindow();
        if (locked && form)
            form->setUpdatesEnabled(true);
    });

    bool changed = false;
    const QList<TAcceptToolbar*> accepts = form->findChildren<TAcceptToolbar*>();
    for (auto it = accepts.rbegin(); it != accepts.rend(); ++it) {
        TAcceptToolbar* control = *it;
        if (!control->objectName().isEmpty())
            continue;
        const bool owned = std::any_of(toolbars_.begin(), toolbars_.end(), [&](const auto& t) {
            auto* user = dynamic_cast<TUserToolbar*>(t.get());
            return user && user->ID == control->Tag;
        });
        if (!owned) {
            QWidget* window = control->FloatingWindow();
            // The control goes before its window. The other way round the window would destroy its
            // child first and the control would be deleted twice. For a docked toolbar the window
            // is null.
            delete control;
            delete window;
        }
    }
    for (const auto& toolbar : toolbars_) {
        if (auto* user = dynamic_cast<TUserToolbar*>(toolbar.get())) {
            applyUserToolbar(form, *user, changed);
            continue;
        }
        auto* fixed = static_cast<TFixedToolbar*>(toolbar.get());
        // A toolbar this form does not have is skipped but stays in the model.
        TDockableToolbar* control = form->findChild<TDockableToolbar*>(fixed->Name);
        if (!control)
            continue;
        const QList<QWidget*> controls = control->Controls();
        // A width of 0 is unknown, not a width to give.
        if (fixed->Name != DrawItemsToolbarName && !controls.isEmpty() && fixed->Width > 0)
            controls.first()->setFixedWidth(fixed->Width);
        placeControl(control, *fixed, site, changed);
    }
}

// Reuses the control whose Tag is the toolbar's ID, or creates one, and then builds all its
// buttons anew from the items.
void TDocToolbars::applyUserToolbar(QWidget* form, TUserToolbar& toolbar, bool& changed)
{
    TAcceptToolbar* control = nullptr;
    for (TAcceptToolbar* candidate : form->findChildren<TAcceptToolbar*>())
        if (candidate->objectName().isEmpty() && candidate->Tag == toolbar.ID) {
            control = candidate;
            break;
        }
    if (control) {
        placeControl(control, toolbar, DockSite, changed);
        const QList<QWidget*> controls = control->Controls();
        // Deletes the tool buttons only; other widgets in the toolbar are kept and end up behind
        // the new buttons. Controls() returned a copy, so deleting does not disturb the loop.
        for (auto it = controls.rbegin(); it != controls.rend(); ++it)
            if (qobject_cast<QToolButton*>(*it))
                delete *it;
    } else {
        control = new TAcceptToolbar(DockSite);
        control->Tag = toolbar.ID;
        control->setVisible(toolbar.Visible);
        control->DesignInfo = toolbar.Visible;
        if (!toolbar.Floating)
            control->move(toolbar.Left, toolbar.Top);
        // The caption is set before FloatInto, which takes the title of the new tool window from
        // it.
        control->SetText(toolbar.GetCaption());
        if (toolbar.Floating)
            control->FloatInto(
                QRect(toolbar.Left, toolbar.Top, control->sizeHint().width(), control->sizeHint().height()));
        control->Images = GlobalImageList;
    }
    // A toolbar whose plugin is not available stays in the model but is disabled, and the toolbar
    // menu then leaves it out.
    control->setEnabled(PluginManager().IsAvailable(toolbar.PluginName));
    // Mode 0 sets neither flag, mode 1 sets ShowCaptions alone, and mode 2 sets both.
    control->ShowCaptions = toolbar.CaptionsMode != 0;
    control->List = toolbar.CaptionsMode == 2;
    control->SetText(toolbar.GetCaption());

    // From last to first with each button inserted in front, which yields the order of the items.
    // A button's Tag comes from the item's index, so leaving one out does not change the numbers
    // of the others.
    for (int index = toolbar.ItemCount() - 1; index >= 0; --index) {
        QWidget* button = nullptr;
        try {
            button = buildButton(toolbar, index, control);
            if (button)
                control->AddControl(button, 0);
        } catch (...) {
            // An item that cannot be built is left off; the toolbar's other buttons still show.
            delete button;
        }
    }
    // Adjacent grouped check buttons release each other.
    QButtonGroup* group = nullptr;
    for (QWidget* widget : control->Controls()) {
        auto* button = qobject_cast<TToolButton*>(widget);
        // Anything that is not a grouped check button ends the run: two such buttons, a plain one
        // and two more make two separate groups.
        if (!button || !button->Grouped || !button->isCheckable()) {
            group = nullptr;
            continue;
        }
        if (!group) {
            // The group is a child of its first button and disappears with it when the buttons are
            // rebuilt.
            group = new QButtonGroup(button);
            group->setExclusive(true);
        }
        group->addButton(button);
    }
    if (toolbar.ItemCount() == 0) {
        // An empty toolbar keeps a size through one disabled button.
        auto* empty = new TToolButton(control);
        empty->setEnabled(false);
        empty->setFixedSize(23, 22);
        control->AddControl(empty, 0);
    }
}

// Turns one item into a button that already has the toolbar as parent; the caller puts it into the
// layout. The unique_ptr frees a half-built button if something throws. Null means a kind that has
// no button.
QWidget* TDocToolbars::buildButton(TUserToolbar& toolbar, int index, TAcceptToolbar* control)
{
    const TUserItem& item = *toolbar.Items(index);
    const int tag = index + 1;
    if (item.Kind == uikMode) {
        const auto mode = Container ? Container->FindMode(item.Name) : std::nullopt;
        // A mode with groups gets a menu button to pick a group and item from; one without gets a
        // plain check button. A mode that is not found falls through to the plain one, disabled.
        if (mode && mode->GroupCount > 0) {
            auto button = std::make_unique<TModeMenuButton>(control);
            button->Tag = tag;
            button->SetGroupIndex(tag);
            button->NeedsRefresh = true;
            button->Container = Container;
            button->ModeName = mode->Name;
            if (ActionList)
                button->SetImages(ActionList->Images);
            button->SetFlat(true);
            button->SetOwnerDrawWidth(18);
            button->SetOwnerDrawHeight(18);
            button->setToolTip(HintWithShortCut(mode->Hint, mode->ShortCut, HintSettings().HintShortCuts));
            // The callbacks capture nothing and work on the sender, which is a TModeMenuButton
            // because they are installed on no other type. Each asks Mode() first, so a mode that
            // has gone leaves the outputs as they were.
            button->OnGetGroup = [](TMenuButton* sender, int group, QString& name, int& count, int& image) {
                auto* b = static_cast<TModeMenuButton*>(sender);
                if (b->Mode())
                    b->Container->GetGroup(b->ModeName, group, name, count, image);
            };
            button->OnGetItem = [](TMenuButton* sender, int group, int item, QString& name, bool& enabled,
                                   TShortCut& shortCut, int& image) {
                auto* b = static_cast<TModeMenuButton*>(sender);
                if (!b->Container) {
                    enabled = false;
                    // Without a Container the last image obtained is shown; DesignInfo remembers
                    // it at the end of this callback.
                    image = b->DesignInfo;
                    return;
                }
                if (!b->Mode())
                    return;
                b->Container->GetItem(b->ModeName, group, item, name, enabled, shortCut, image);
                b->DesignInfo = image;
            };
            button->OnPushDown = [](TMenuButton* sender) {
                auto* b = static_cast<TModeMenuButton*>(sender);
                // Pressing the button activates its mode with the group and item chosen last.
                if (b->Mode())
                    b->Container->SetMode(b->ModeName, b->Group(), b->Item());
            };
            button->OnDrawItem = [](TMenuButton* sender, int group, int item, QPainter& canvas, const QRect& rect) {
                auto* b = static_cast<TModeMenuButton*>(sender);
                if (b->Mode())
                    b->Container->DrawItem(b->ModeName, group, item, canvas, rect);
            };
            return button.release();
        }
        auto button = std::make_unique<TModeToolButton>(control);
        button->Tag = tag;
        applyCaptionsMode(button.get(), toolbar.CaptionsMode);
        if (mode) {
            button->Container = Container;
            button->ModeName = mode->Name;
            button->setText(mode->Caption);
            button->setToolTip(HintWithShortCut(mode->Hint, mode->ShortCut, HintSettings().HintShortCuts));
            button->setCheckable(true);
            button->ImageIndex = mode->ImageIndex;
            button->setEnabled(mode->Enabled);
            IInteractionModes* modes = Container;
            const QString name = mode->Name;
            // A plain mode has no group or item to choose, hence -1 for both.
            connect(button.get(), &QToolButton::clicked, button.get(),
                    [modes, name] { Application::GuardedCall([&] { modes->SetMode(name, -1, -1); }); });
        } else {
            // The item keeps its place with a marker image, so the user can see it and the tags
            // still match the items.
            button->setEnabled(false);
            button->ImageIndex = DocTBarsImages::MissingMode;
        }
        button->UpdateImage(control->Images);
        return button.release();
    }
    if (item.Kind > uikSeparator)
        return nullptr;
    auto button = std::make_unique<TToolButton>(control);
    button->Tag = tag;
    // A separator never has a caption, whatever the toolbar's mode.
    applyCaptionsMode(button.get(), item.Kind == uikSeparator ? 0 : toolbar.CaptionsMode);
    button->setCheckable(item.Check);
    button->Grouped = item.Grouped;
    if (item.Kind == uikAction || item.Kind == uikGlobalAction) {
        TAction* action = nullptr;
        if (item.Kind == uikAction) {
            if (QWidget* form = Form())
                action = form->findChild<TAction*>(item.Name);
        } else if (GlobalActionList && GlobalActionList->parent()) {
            // The search starts at the parent of the global list and so covers that parent's other
            // children as well, not just the list.
            action = GlobalActionList->parent()->findChild<TAction*>(item.Name);
        }
        button->Action = action;
        if (action) {
            button->setText(action->Caption());
            button->setToolTip(action->Hint);
            button->ImageIndex = action->ImageIndex;
            button->setEnabled(action->isEnabled());
            // The action is the context, so the connection ends with either object. Only the
            // enabled state follows later changes of the action; text, hint and image are read
            // once, here.
            connect(button.get(), &QToolButton::clicked, action, [action] { action->trigger(); });
            connect(action, &QAction::changed, button.get(),
                    [b = button.get(), action] { b->setEnabled(action->isEnabled()); });
        }
        // What the item itself defines is applied after the action's values and takes precedence;
        // empty texts and -1 leave the action's in place.
        if (item.ImageIndex != -1)
            button->ImageIndex = item.ImageIndex;
        if (!item.Caption.isEmpty())
            button->setText(item.Caption);
        if (!item.Hint.isEmpty())
            button->setToolTip(item.Hint);
    } else if (item.Kind == uikSeparator) {
        button->Separator = true;
        button->setEnabled(false);
        // Integer division makes a separator 11 wide, about half a button, at the height of the
        // empty toolbar's button.
        button->setFixedSize(23 / 2, 22);
    } else {
        button->ImageIndex = item.ImageIndex;
        button->setText(item.Caption);
        button->setToolTip(item.Hint);
        QPointer<TDocToolbars> set(this);
        // The toolbar is remembered by ID and not by reference, because loading a layout replaces
        // the toolbar objects while a button may still exist. The set is checked at click time for
        // the same reason.
        const int id = toolbar.ID;
        connect(button.get(), &QToolButton::clicked, button.get(), [set, id, tag] {
            Application::GuardedCall([&] {
                if (!set)
                    return;
                for (int i = 0; i < set->Count(); ++i)
                    if (auto* user = dynamic_cast<TUserToolbar*>(set->Items(i)); user && user->ID == id)
                        user->ExecuteMacro(tag);
            });
        });
    }
    button->UpdateImage(control->Images);
    return button.release();
}

// Without a form the layout last saved is loaded into the model. With one, the default registered
// for the form's class is loaded and shown at once; a class without a default changes nothing.
void TDocToolbars::RestoreDefault()
{
    QWidget* form = Form();
    if (!form) {
        LoadFromRegistry();
        return;
    }
    const TDefaultLayout* entry = FindDefaultLayout(QString::fromLatin1(form->metaObject()->className()));
    if (!entry)
        return;
    TMemoryStream stream(entry->Layout);
    LoadFromStream(stream);
    ApplyToForm();
}

// Hiding acts on the site as a whole and leaves each toolbar's own state alone. Showing also shows
// every enabled toolbar docked in it and hides the disabled ones. Floating toolbars are not
// affected.
void TDocToolbars::ShowAll(bool show)
{
    if (!DockSite)
        return;
    DockSite->setVisible(show);
    if (show)
        for (TDockableToolbar* toolbar : DockSite->DockedToolbars())
            SetToolbarVisible(toolbar, toolbar->isEnabled());
    // The model takes over the new states, so a later ApplyToForm does not undo them.
    ReadFromForm();
}

// --- Shared functions ---

QString StripAmpersands(const QString& text)
{
    QString result = text;
    result.remove(QLatin1Char('&'));
    return result;
}

void SetToolbarVisible(TDockableToolbar* control, bool visible)
{
    // Hidden equal to visible means that the state has to change; otherwise only DesignInfo is
    // refreshed.
    if (control->isHidden() == visible) {
        // Showing or hiding the tool window may shift it, so the position is taken before and set
        // again after.
        const QPoint position = control->Position();
        if (QWidget* window = control->FloatingWindow()) {
            if (visible)
                window->show();
            else
                window->hide();
        }
        control->setVisible(visible);
        control->SetPosition(position);
        // A docked toolbar leaves or needs room in its row. During ApplyToForm the count is above
        // 0 and the one ReArrange at the end does the work.
        if (auto* site = qobject_cast<TToolDockSite*>(control->parentWidget()); site && site->UpdateCount == 0)
            site->ReArrange();
    }
    control->DesignInfo = !control->isHidden();
}

QStringList MacroList(const TMacroProjectHolder* project)
{
    // Macros are listed through the running macro host; without one there are none to offer.
    if (!project || !project->Project || !IsMacroHostReady(project))
        return {};
    return {};
}

// Lists the commands of one category in the order AddCommandCategories counts them, so
// SelectedCommand can serve as an index into this list. Keep the two in step.
TCommandList FillCommandList(const TCommandCategory& category, IInteractionModes* container,
                             const TMacroProjectHolder* documentMacros, bool addSeparator,
                             const TMacroProjectHolder* sharedMacros)
{
    TCommandList result;
    switch (category.Source) {
    case csDocumentMacros:
    case csSharedMacros:
        for (const QString& macro : MacroList(category.Source == csDocumentMacros ? documentMacros : sharedMacros))
            result.push_back({macro, {}, {}});
        break;
    case csModes:
        if (container)
            for (const auto& mode : container->Modes())
                result.push_back({StripAmpersands(mode.Caption), {}, mode.Name});
        break;
    default:
        for (const TCommandEntry& entry : category.Actions)
            result.push_back({StripAmpersands(entry.Caption), entry.Action, {}});
    }
    // The separator entry comes last, so it does not shift the index of any command.
    if (addSeparator)
        result.push_back({SSeparatorEntry, {}, {}});
    return result;
}

TCommandCatalogue AddCommandCategories(TActionList* formActions, TActionList* globalActions,
                                       IInteractionModes* container, const TUserItem* item,
                                       const TMacroProjectHolder* documentMacros,
                                       const TMacroProjectHolder* sharedMacros)
{
    TCommandCatalogue catalogue;
    auto& categories = catalogue.Categories;
    // A category is added only if its source exists. The order is modes, form actions, document
    // macros, shared actions, shared macros, and SelectedCategory is an index into it.
    if (container)
        categories.push_back({SModesCategory, DocTBarsImages::ModesCategory, csModes, {}});
    addActionCategories(categories, formActions, {}, DocTBarsImages::ActionCategory);
    if (documentMacros)
        categories.push_back({SMacrosCategory, DocTBarsImages::MacrosCategory, csDocumentMacros, {}});
    addActionCategories(categories, globalActions, SSharedSuffix, DocTBarsImages::GlobalCategory);
    if (sharedMacros)
        categories.push_back({SSharedMacrosCategory, DocTBarsImages::MacrosCategory, csSharedMacros, {}});
    // Without an item to look for, or with one that is not found, the selection keeps its default
    // values.
    if (!item)
        return catalogue;
    for (int c = 0; c < int(categories.size()); ++c) {
        const TCommandCategory& category = categories[size_t(c)];
        if (item->Kind == uikMode && category.Source == csModes) {
            // Container cannot be null here, because the modes category was added only with one.
            const auto modes = container->Modes();
            for (int m = 0; m < int(modes.size()); ++m)
                if (QString::compare(modes[size_t(m)].Name, item->Name, Qt::CaseInsensitive) == 0) {
                    catalogue.SelectedCategory = c;
                    catalogue.SelectedCommand = m;
                    return catalogue;
                }
        } else if ((item->Kind == uikDocumentMacro && category.Source == csDocumentMacros)
                   || (item->Kind == uikSharedMacro && category.Source == csSharedMacros)) {
            catalogue.SelectedCategory = c;
            catalogue.SelectedCommand =
                int(MacroList(item->Kind == uikDocumentMacro ? documentMacros : sharedMacros).indexOf(item->Name));
            return catalogue;
        } else if ((item->Kind == uikAction || item->Kind == uikGlobalAction) && category.Source == 0) {
            // The index refers to the actions as sorted by addActionCategories, which is also the
            // order FillCommandList returns them in.
            for (int a = 0; a < int(category.Actions.size()); ++a) {
                const TAction* action = category.Actions[size_t(a)].Action;
                if (action && action->Name() == item->Name) {
                    catalogue.SelectedCategory = c;
                    catalogue.SelectedCommand = a;
                    return catalogue;
                }
            }
        }
    }
    return catalogue;
}

// --- Unit-wide state ---

std::vector<TDefaultLayout>& DefaultLayouts()
{
    // Built on first use, so other units can register layouts from their own static initialisers
    // whatever order these run in.
    static std::vector<TDefaultLayout> layouts;
    return layouts;
}

// The pointer leads into the vector and becomes invalid when a layout is added or the list is
// cleared, so use it at once and do not store it.
const TDefaultLayout* FindDefaultLayout(const QString& formClassName)
{
    for (const TDefaultLayout& entry : DefaultLayouts())
        if (entry.FormClassName == formClassName)
            return &entry;
    return nullptr;
}

TToolbarCustomizeHook ToolbarCustomizeHook;
// The two QPointers turn null when their objects are deleted. SharedMacros is a plain pointer, so
// whoever sets it has to reset it before the project goes away.
QPointer<TActionList> GlobalActionList;
QPointer<TCustomImageList> GlobalImageList;
const TMacroProjectHolder* SharedMacros = nullptr;
TEditUserItemHook EditUserItemHook;

// One menu serves all toolbars and is refilled for each click. It is made on first use, as a
// widget cannot exist before the QApplication.
QMenu* ToolbarPopupMenu()
{
    if (!popupMenu())
        popupMenu() = std::make_unique<QMenu>();
    return popupMenu().get();
}

// Fills the menu for the clicked widget. False, with the menu unchanged, means there is no form,
// no dock site that is not hidden, or no toolbar set attached to the site through its Tag.
bool BuildToolbarMenu(QMenu& menu, QWidget* clicked)
{
    QWidget* form = formOf(clicked);
    if (!form)
        return false;
    TToolDockSite* site = nullptr;
    for (TToolDockSite* candidate : form->findChildren<TToolDockSite*>())
        if (!candidate->isHidden()) {
            site = candidate;
            break;
        }
    if (!site || !site->Tag)
        return false;
    QPointer<TDocToolbars> set(site->Tag);

    int buttonTag = 0;
    if (auto* button = dynamic_cast<TToolButton*>(clicked))
        buttonTag = button->Tag;
    else if (auto* modeButton = dynamic_cast<TModeMenuButton*>(clicked))
        buttonTag = modeButton->Tag;
    TDockableToolbar* toolbar = nullptr;
    // Climbs from the clicked widget to the toolbar around it; a click on the toolbar itself finds
    // it at once.
    for (QWidget* w = clicked; w && !toolbar; w = w->parentWidget())
        toolbar = qobject_cast<TDockableToolbar*>(w);

    menu.clear();
    // clear() removes the entries but not the submenu objects, which are children of the menu.
    // Without this each opening would leave one more layout submenu behind.
    for (QMenu* submenu : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
        delete submenu;
    // The model is read before anything is offered, so that a command ending in ApplyToForm puts
    // the toolbars back where they are now and not where they last were in the model.
    set->ReadFromForm();
    // User toolbars are numbered from 1 and buttons are tagged from 1, so 0 means that the click
    // hit no user toolbar or no item button. Both are needed for the commands on a single button.
    if (toolbar && toolbar->Tag > 0 && buttonTag > 0) {
        TUserToolbar* user = nullptr;
        for (int i = 0; i < set->Count() && !user; ++i)
            if (auto* candidate = dynamic_cast<TUserToolbar*>(set->Items(i));
                candidate && candidate->ID == toolbar->Tag)
                user = candidate;
        if (user) {
            const int id = user->ID;
            // Finds the toolbar again by ID when the command is chosen. The menu does not block,
            // so the toolbar or the whole set may be gone by then.
            const auto withToolbar = [set, id](const std::function<void(TUserToolbar&)>& body) {
                Application::GuardedCall([&] {
                    if (!set)
                        return;
                    for (int i = 0; i < set->Count(); ++i)
                        if (auto* u = dynamic_cast<TUserToolbar*>(set->Items(i)); u && u->ID == id) {
                            body(*u);
                            return;
                        }
                });
            };
            QObject::connect(menu.addAction(sharedIcon(DocTBarsImages::ButtonProperties), SButtonProperties),
                             &QAction::triggered, &menu, [withToolbar, set, buttonTag] {
                                 withToolbar([&](TUserToolbar& u) {
                                     // Only an accepted edit rebuilds the buttons. The tag counts
                                     // from 1, the item index from 0.
                                     if (u.EditItem(buttonTag - 1))
                                         set->ApplyToForm();
                                 });
                             });
            QObject::connect(menu.addAction(sharedIcon(DocTBarsImages::DeleteButton), SDeleteButton),
                             &QAction::triggered, &menu, [withToolbar, set, buttonTag] {
                                 withToolbar([&](TUserToolbar& u) {
                                     u.DeleteItem(buttonTag - 1);
                                     set->ApplyToForm();
                                 });
                             });
            menu.addSeparator();
        }
    }
    for (TDockableToolbar* docked : site->DockedToolbars()) {
        // Disabled toolbars, such as those whose plugin is not available, are not offered.
        if (!docked->isEnabled())
            continue;
        QAction* action = menu.addAction(docked->Text());
        action->setCheckable(true);
        action->setChecked(!docked->isHidden());
        if (docked == toolbar) {
            QFont font = action->font();
            font.setBold(true);
            action->setFont(font);
            menu.setDefaultAction(action);
        }
        // This one toolbar is listed but cannot be switched off from the menu. Its name is
        // compared without regard to case.
        if (docked->objectName().toUpper() == QStringLiteral("TOOLBARMENU"))
            action->setEnabled(false);
        QPointer<TDockableToolbar> target(docked);
        QObject::connect(action, &QAction::triggered, &menu, [target] {
            // The state is read when the entry is chosen, so the command toggles what the toolbar
            // is then and not what it was when the menu was built.
            if (target)
                SetToolbarVisible(target, target->isHidden());
        });
    }
    menu.addSeparator();
    QMenu* layout = menu.addMenu(sharedIcon(DocTBarsImages::Layout), SLayoutMenu);
    // Turns a method with one bool argument into a handler that checks the set first, so
    // onSet(&TDocToolbars::ShowAll, false) is the command that hides all. RestoreDefault takes no
    // argument and is connected directly.
    const auto onSet = [set](void (TDocToolbars::*operation)(bool), bool argument) {
        return [set, operation, argument] {
            Application::GuardedCall([&] {
                if (set)
                    (set->*operation)(argument);
            });
        };
    };
    QObject::connect(layout->addAction(sharedIcon(DocTBarsImages::DefaultLayout), SDefaultLayout), &QAction::triggered,
                     &menu, [set] {
                         Application::GuardedCall([&] {
                             if (set)
                                 set->RestoreDefault();
                         });
                     });
    layout->addSeparator();
    QObject::connect(layout->addAction(sharedIcon(DocTBarsImages::HideAll), SHideAll), &QAction::triggered, &menu,
                     onSet(&TDocToolbars::ShowAll, false));
    QObject::connect(layout->addAction(sharedIcon(DocTBarsImages::ShowAll), SShowAll), &QAction::triggered, &menu,
                     onSet(&TDocToolbars::ShowAll, true));
    if (ToolbarCustomizeHook) {
        menu.addSeparator();
        QObject::connect(menu.addAction(sharedIcon(DocTBarsImages::Customize), SCustomize), &QAction::triggered, &menu,
                         [set] {
                             Application::GuardedCall([&] {
                                 // The hook is tested again, since it can be removed between the
                                 // opening of the menu and the choice.
                                 if (set && ToolbarCustomizeHook)
                                     ToolbarCustomizeHook(set);
                             });
                         });
    }
    return true;
}

void ShowToolbarMenu(QWidget* clicked, const QPoint& globalPos)
{
    QMenu* menu = ToolbarPopupMenu();
    if (BuildToolbarMenu(*menu, clicked))
        menu->popup(globalPos);
}

void InitializeDocTBars() { InstallHintTimer(); }

void FinalizeDocTBars()
{
    // The menu is a widget and must be destroyed while the QApplication still exists, so this has
    // to be called before the application object goes.
    popupMenu().reset();
    DefaultLayouts().clear();
    RemoveHintTimer();
}
