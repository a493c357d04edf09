// The tree view: mouse, keyboard and the click that starts an edit.
#include "Trees.h"

#include "Canvas.h"
#include "ColUtils.h"
#include "FrmtText.h"
#include "GrpUtils.h"
#include "KelvoRes.h"
#include "KelvoResRegs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>

namespace {

// Height in pixels of the strip at the bottom of a row where a press starts a height change.
constexpr int ResizeZone = 7;

// The function-local static is built on first use, so the hook can be set at any point of program
// start. While it is empty, DoMouseDown starts the timer itself.
std::function<void(QTimer&, int)>& treeEditTimerStart()
{
    static std::function<void(QTimer&, int)> start;
    return start;
}

} // namespace

// The hook is shared by all trees and replaces the timer start; whoever sets it must see to it
// that the timer fires. An empty function brings back the normal start.
void SetTreeEditTimerStart(std::function<void(QTimer& timer, int ms)> start)
{
    treeEditTimerStart() = std::move(start);
}

// ---- mouse and keyboard -------------------------------------------------------------------------

int TCustomExTreeView::HitResizeZone(int x, int y) const
{
    TTreeNode* node = GetNodeAt(x, y);
    if (!node)
        return -1;
    auto* self = const_cast<TCustomExTreeView*>(this);
    bool resizable = false;
    int f = 1, minF = 1, maxF = 1;
    // Called through the const_cast because it is not a const method; it fills in resizable, which
    // decides whether the row has a resize strip at all.
    self->GetNodeHeightFactors(node, resizable, f, minF, maxF);
    const int bottom = NodeRowRect(node).bottom() + 1;
    // For a row that ends before y = 60 the strip is 53 to 59. The result 1 is also the value
    // resizeMode_ holds during a resize.
    return resizable && bottom - ResizeZone <= y && y < bottom ? 1 : -1;
}

void TCustomExTreeView::DoMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers mods, int x, int y)
{
    TTreeNode* node = GetNodeAt(x, y);
    if (button == Qt::LeftButton && node && !node->HasChildren()
        && HasTreeDrawOption(GetNodeDrawOptions(node), tdoForceExpand)) {
        // A childless node may still show an expand button when tdoForceExpand is set, so its
        // place is tested by hand. At level 1 with an indent of 19 and no scrolling, x from 23 to
        // 37 hits it.
        const int b = -HScrollPos() + node->level_ * indent_;
        if (x >= b + 4 && x <= b + 18) {
            ForceExpand(node);
            return;
        }
    }
    // A right press ends here, so it starts no drag, resize or edit.
    if (button == Qt::RightButton) {
        if (RightClickSelect && node)
            SetSelected(node);
        resizeMode_ = -1;
        return;
    }
    resizeNode_ = node;
    pendingFactor_ = 0;
    // Saved because a resize switches hot tracking off; mouseReleaseEvent puts this value back.
    savedHotTrack_ = HotTrack;
    resizeMode_ = node ? HitResizeZone(x, y) : -1;
    if (resizeMode_ == 1) {
        resizeRowTop_ = NodeRowRect(node).top();
        HotTrack = false;
        return;
    }
    const THitTest ht = GetHitTestInfoAt(x, y);
    if (ht == htOnButton && node) {
        // Returns before the selection code, so expanding or collapsing by the button neither
        // selects the node nor arms a drag.
        node->SetExpanded(!node->expanded_);
        return;
    }
    // Must precede BeginDrag, which copies it as the start of the drag.
    pressPos_ = {x, y};
    // A click on the label of the node already selected edits it, unless a double click follows.
    const bool editClick = button == Qt::LeftButton && node && node == selected_ && ht == htOnLabel && hasFocus();
    if (node && node != selected_ && RowSelect) {
        RowClick(button, mods, x, y);
        SetSelected(node);
    } else if (node && (ht == htOnLabel || ht == htOnStateIcon || ht == htOnIcon)) {
        SetSelected(node);
    }
    if (DragMode == dmAutomatic && node && (ht == htOnIcon || ht == htOnLabel || ht == htOnRight)
        && CanDragNode(node)) {
        dragNode_ = node;
        // Only arms the drag, so a press and release without enough movement remains a plain
        // click.
        BeginDrag(false, -1);
    }
    // The wait of one double click interval leaves time for the second click, and both
    // mouseDoubleClickEvent and StartDragging stop the timer.
    if (editClick && !ReadOnly) {
        if (treeEditTimerStart())
            treeEditTimerStart()(*editTimer_, QApplication::doubleClickInterval());
        else
            editTimer_->start(QApplication::doubleClickInterval());
    }
}

void TCustomExTreeView::mousePressEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    Guarded([&] { DoMouseDown(e->button(), e->modifiers(), pt.x(), pt.y()); });
}

void TCustomExTreeView::mouseMoveEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    Guarded([&] {
        // The distance is the sum of both axes: with a threshold of 10, a move of 6 across and 4
        // down starts the drag. The same event then goes on to DragMove below.
        if (dragPending_ && (e->buttons() & Qt::LeftButton) && (pt - dragStart_).manhattanLength() >= dragThreshold_)
            StartDragging();
        if (dragging_) {
            DragMove(pt.x(), pt.y());
            return;
        }
        if (resizeMode_ == 1) {
            const int ih = ItemHeight();
            if (ih == 0 || !resizeNode_)
                return;
            bool resizable = false;
            int f = 1, minF = 1, maxF = 1;
            GetNodeHeightFactors(resizeNode_, resizable, f, minF, maxF);
            // Turns the mouse height into a whole number of row units: with the row top at 40 and
            // an item height of 20, y = 95 gives 2.75 and so factor 3.
            int factor = int(std::nearbyint(double(pt.y() - resizeRowTop_) / ih));
            // The factor is at least 1 and minF. The upper limit is applied last, so maxF wins if
            // the two limits contradict each other.
            factor = std::min(std::max({factor, 1, minF}), std::max(maxF, 1));
            // Only the feedback bar depends on this value until the release, so a repaint is due
            // just when it changes.
            if (factor != pendingFactor_) {
                pendingFactor_ = factor;
                viewport()->update();
            }
            return;
        }
        QObject* obj = nullptr;
        TTreeNode* node = nullptr;
        TrackHover(pt.x(), pt.y(), obj, nullptr, node);
        bool has = false;
        const Qt::CursorShape shape = GetCursorAt(pt.x(), pt.y(), has);
        // The resize cursor takes precedence over the one GetCursorAt reports, but not while the
        // left button is held.
        if (!(e->buttons() & Qt::LeftButton) && HitResizeZone(pt.x(), pt.y()) == 1)
            viewport()->setCursor(Qt::SizeVerCursor);
        else if (has)
            viewport()->setCursor(shape);
        else
            viewport()->unsetCursor();
    });
}

void TCustomExTreeView::mouseReleaseEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    Guarded([&] {
        // A release before the threshold was reached leaves an ordinary click, so later moves must
        // not start a drag.
        dragPending_ = false;
        if (dragging_)
            FinishDrag(true, pt.x(), pt.y());
        if (resizeMode_ == 1) {
            // pendingFactor_ is still 0 if the mouse did not move after the press; the row height
            // is then left alone.
            if (pendingFactor_ > 0 && resizeNode_) {
                TTreeNode* node = resizeNode_;
                // The new factor and the height that follows from it are applied inside one update
                // block; the editor is placed afterwards, when the layout has changed.
                items_->BeginUpdate();
                DoNodeResize(node, pendingFactor_);
                ApplyNodeHeight(node);
                items_->EndUpdate();
                UpdateEditor();
            }
            viewport()->update();
            HotTrack = savedHotTrack_;
        }
        resizeMode_ = -1;
        pendingFactor_ = 0;
    });
}

void TCustomExTreeView::mouseDoubleClickEvent(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    Guarded([&] {
        // The first click of the pair may have started the edit timer, and the double click must
        // not end in an editor.
        editTimer_->stop();
        EndEdit(false);
        if (e->button() != Qt::LeftButton)
            return;
        TTreeNode* node = GetNodeAt(pt.x(), pt.y());
        const THitTest ht = GetHitTestInfoAt(pt.x(), pt.y());
        if (ht == htOnLabel && node && node->HasChildren() && ExpandByDblClick) {
            node->SetExpanded(!node->expanded_);
        } else if (ht == htOnButton || ht == htOnIndent || ht == htOnStateIcon || ht == htToLeft) {
            // Qt sends a double click in place of the second press, so it is passed on as a press;
            // otherwise every second one of a series of quick clicks on a button would be lost.
            DoMouseDown(Qt::LeftButton, e->modifiers(), pt.x(), pt.y());
        } else if (!ExpandByDblClick && OnDblClick) {
            OnDblClick(this);
        }
    });
}

void TCustomExTreeView::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_F11 && (e->modifiers() & Qt::AltModifier)) {
        e->ignore(); // the form's shortcut, not the tree's
        return;
    }
    // Cancels a drag already under way; the coordinates -1, -1 go on to OnEndDrag with a null
    // target.
    if (dragging_ && e->key() == Qt::Key_Escape) {
        Guarded([&] { FinishDrag(false, -1, -1); });
        return;
    }
    if (e->key() == Qt::Key_F2 && selected_ && !ReadOnly) {
        Guarded([&] { StartEdit(selected_); });
        return;
    }
    Guarded([&] {
        // The navigation works on indexes into rows_, so the list has to match the tree before
        // RowOf is asked.
        RebuildRows();
        TTreeNode* sel = selected_;
        const int row = RowOf(sel);
        const int last = int(rows_.size()) - 1;
        // One row less than fits, so a row of the old page stays in view: 200 pixels of height
        // with rows of 20 give 9. The inner max prevents a division by zero, the outer one keeps
        // the step at 1 or more.
        const int page = std::max(1, ClientHeight() / std::max(1, ItemHeight()) - 1);
        // Clamping lets the keys below pass rows beyond either end: Page Up from row 3 with a page
        // of 9 asks for -6 and lands on row 0. An empty tree is left alone.
        const auto go = [&](int r) {
            if (last >= 0)
                SetSelected(rows_[std::size_t(std::clamp(r, 0, last))]);
        };
        switch (e->key()) {
        // A negative row means the selection is not among the visible rows; Up and Down then go to
        // the first one.
        case Qt::Key_Up: go(row < 0 ? 0 : row - 1); break;
        case Qt::Key_Down: go(row < 0 ? 0 : row + 1); break;
        case Qt::Key_Home: go(0); break;
        case Qt::Key_End: go(last); break;
        case Qt::Key_PageUp: go(row - page); break;
        case Qt::Key_PageDown: go(row + page); break;
        // Left first closes an open node; on a closed or childless one it moves to the parent.
        case Qt::Key_Left:
            if (!sel)
                break;
            if (sel->HasChildren() && sel->expanded_)
                sel->Collapse();
            else if (sel->parent_)
                SetSelected(sel->parent_);
            break;
        // Right works in steps: a closed node opens, and a further press on the open node moves to
        // its first child. A childless node with tdoForceExpand goes through ForceExpand instead.
        case Qt::Key_Right:
            if (!sel)
                break;
            if (!sel->HasChildren() && HasTreeDrawOption(GetNodeDrawOptions(sel), tdoForceExpand))
                ForceExpand(sel);
            else if (sel->HasChildren() && !sel->expanded_)
                sel->Expand();
            else if (sel->HasChildren())
                SetSelected(sel->Item(0));
            break;
        case Qt::Key_Plus:
            if (sel)
                sel->Expand();
            break;
        case Qt::Key_Minus:
            if (sel)
                sel->Collapse();
            break;
        // An ignored key event travels on to the parent widget, so the form still gets the keys
        // the tree has no use for.
        default: e->ignore(); return;
        }
    });
}
