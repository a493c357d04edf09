// The tree view: drag and drop.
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

// Indexes of the drop-mark arrows in the shared image list.
constexpr int DropArrowIndex = 482;
// Picked when position_ is 2; the positions 0 and 1 share the other arrow.
constexpr int DropArrowDeepIndex = 481;

} // namespace

// ---- drag and drop ------------------------------------------------------------------------------

Qt::CursorShape TCustomExTreeViewDragObject::GetDragCursor(bool, int, int) const
{
    // The accept flag is ignored on purpose of the result: the cursor follows the drop node, which
    // DragOver has already cleared when the target was refused.
    if (!tree_->DropNodeTarget())
        return Qt::ForbiddenCursor;
    // Over the dragged node itself the plain arrow shows, since dropping there is neither
    // forbidden nor a real move.
    if (tree_->DropNodeTarget() == tree_->DraggedNode())
        return Qt::ArrowCursor;
    return tree_->DragCursor;
}

// Starts the drag at once or merely arms it. An armed drag begins in mouseMoveEvent, once the
// mouse has moved dragThreshold_ from dragStart_. A negative threshold, as DoMouseDown passes,
// means the platform's own start distance. pressPos_ must already hold the press point.
void TCustomExTreeView::BeginDrag(bool immediate, int threshold)
{
    dragThreshold_ = threshold < 0 ? QApplication::startDragDistance() : threshold;
    dragStart_ = pressPos_;
    if (immediate)
        StartDragging();
    else
        dragPending_ = true;
}

void TCustomExTreeView::StartDragging()
{
    dragPending_ = false;
    if (dragging_)
        return;
    // The press that began this drag may also have started the edit timer; without the stop an
    // editor could open in the middle of the drag.
    editTimer_->stop();
    dragging_ = true;
    // Must come before DragOver: AdjustDropTarget does nothing until dragNode_ is set, and
    // DragOver is handed the drag object created here.
    DoStartDrag();
    bool accept = true;
    DragOver(dragObject_.get(), pressPos_.x(), pressPos_.y(), dsDragEnter, accept);
    dropAccepted_ = accept;
}

void TCustomExTreeView::DoStartDrag()
{
    // DoMouseDown sets dragNode_ before it arms a drag; the lookup serves a BeginDrag made without
    // that step.
    if (!dragNode_)
        dragNode_ = GetNodeAt(pressPos_.x(), pressPos_.y());
    if (!dragObject_)
        dragObject_ = std::make_unique<TCustomExTreeViewDragObject>(this);
}

void TCustomExTreeView::DragMove(int x, int y)
{
    bool accept = true;
    DragOver(dragObject_.get(), x, y, dsDragMove, accept);
    dropAccepted_ = accept;
    // Set after DragOver, because the cursor depends on the drop node that call has just chosen or
    // cleared.
    viewport()->setCursor(CurrentDragCursor());
}

Qt::CursorShape TCustomExTreeView::CurrentDragCursor() const
{
    return dragObject_ ? dragObject_->GetDragCursor(dropAccepted_, 0, 0) : Qt::ArrowCursor;
}

// Handles both stages: an armed drag is just disarmed, a running one is ended without a drop.
void TCustomExTreeView::CancelDrag()
{
    dragPending_ = false;
    if (dragging_)
        FinishDrag(false, -1, -1);
}

void TCustomExTreeView::FinishDrag(bool drop, int x, int y)
{
    // A cancelled drag leaves the tree as it was: only a drop the target accepted lands.
    const bool lands = drop && dropAccepted_ && dropNode_;
    // Cleared before the handlers run, so a CancelDrag from within one of them does not enter
    // FinishDrag a second time.
    dragging_ = false;
    // The drop has to run while dragNode_ and dragObject_ are still set: AdjustDropTarget reads
    // the first and DragDrop receives the second.
    if (lands)
        DragDrop(dragObject_.get(), x, y);
    // A null target tells the OnEndDrag handler that nothing was dropped.
    DoEndDrag(lands ? this : nullptr, x, y);
    dragObject_.reset();
    dragNode_ = nullptr;
    dropNode_ = nullptr;
    dropAccepted_ = false;
    viewport()->unsetCursor();
}

void TCustomExTreeView::DoEndDrag(QObject* target, int x, int y)
{
    ShowDropMark(nullptr, 0);
    if (dropTarget_) {
        dropTarget_ = nullptr;
        viewport()->update();
    }
    if (OnEndDrag)
        OnEndDrag(this, target, x, y);
}

// Corrects the node and position found under the mouse. Empty space counts as below the dragged
// node, which then passes the same-level test as its own sibling. With DragSameLevel, a node under
// another parent becomes null, and both callers take that as no target.
void TCustomExTreeView::AdjustDropTarget(int, int, TTreeNode*& node, int& position)
{
    if (!dragNode_)
        return;
    if (!node) {
        node = dragNode_;
        position = 1;
    }
    if (DragSameLevel && node->parent_ != dragNode_->parent_) {
        node = nullptr;
        position = 1;
    }
}

void TCustomExTreeView::DropNode(int, int, TTreeNode*, int) {}

void TCustomExTreeView::DragOver(QObject* source, int x, int y, TDragState state, bool& accept)
{
    if (auto* object = qobject_cast<TCustomExTreeViewDragObject*>(source))
        source = object->Control();
    TTreeNode* node = GetNodeAt(x, y);
    int position = 0;
    if (node) {
        const QRect r = NodeRowRect(node);
        // The upper half of the row gives 0 (above), the lower half 1 (below). For a row covering
        // 40 to 59 the middle is 50, so y = 50 still gives 0 and y = 51 gives 1.
        position = y > (r.top() + r.bottom() + 1) / 2 ? 1 : 0;
    }
    AdjustDropTarget(x, y, node, position);
    accept = node != nullptr;
    // Stored before OnDragOver runs, so the handler can already see the candidate; it is cleared
    // below if the handler refuses or the drag leaves.
    dropNode_ = node;
    dropPosition_ = position;
    if (DragInsertLine)
        ShowDropMark(state == dsDragLeave ? nullptr : node, position);
    if (OnDragOver)
        OnDragOver(this, source, x, y, state, accept);
    if (accept && state != dsDragLeave)
        window()->raise();
    else
        dropNode_ = nullptr;
    // The row highlight stands in for the insert line, so the two are not used together. Comparing
    // with the old target avoids a repaint on each mouse move within one row.
    if (!DragInsertLine && ShowDropTarget && dropTarget_ != dropNode_) {
        dropTarget_ = dropNode_;
        viewport()->update();
    }
}

void TCustomExTreeView::DragDrop(QObject* source, int x, int y)
{
    // The target is worked out afresh from the drop point, by the same half-row rule as in
    // DragOver, not taken from dropNode_.
    TTreeNode* node = GetNodeAt(x, y);
    int position = 0;
    if (node) {
        const QRect r = NodeRowRect(node);
        position = y > (r.top() + r.bottom() + 1) / 2 ? 1 : 0;
    }
    AdjustDropTarget(x, y, node, position);
    if (node)
        DropNode(x, y, node, position);
    if (auto* object = qobject_cast<TCustomExTreeViewDragObject*>(source))
        source = object->Control();
    if (OnDragDrop)
        OnDragDrop(this, source, x, y);
}

// Covers the node's row and its visible descendants. The end is the top of the next sibling or,
// without a visible one, the end of the last row reached by following last children through
// expanded nodes. bottom is exclusive, hence the - 1: a last row ending at 99 gives 100, and the
// rectangle ends at 99.
QRect TCustomExTreeView::GetNodeBranchRect(TTreeNode* node) const
{
    const QRect row = NodeRowRect(node);
    if (row.isNull())
        return {};
    int bottom;
    if (TTreeNode* next = node->GetNextSibling(); next && next->IsVisible()) {
        bottom = NodeRowRect(next).top();
    } else {
        const TTreeNode* last = node;
        while (last->expanded_ && last->HasChildren())
            last = last->GetLastChild();
        bottom = NodeRowRect(last).bottom() + 1;
    }
    return QRect(QPoint(row.left(), row.top()), QPoint(row.right(), bottom - 1));
}

QWidget* TCustomExTreeView::DropMarkWindow() const { return markWindow_.get(); }

void TCustomExTreeView::ShowDropMark(TTreeNode* node, int position)
{
    if (node && !node->IsVisible())
        node = nullptr;
    if (!node) {
        markWindow_.reset();
        markNode_ = nullptr;
        return;
    }
    // Mouse moves repeat the same place many times; nothing has to be moved or repainted then.
    if (markWindow_ && node == markNode_ && position == markPosition_)
        return;
    // Below a node and above its next sibling are one place: no repaint when moving between them.
    const bool samePlace = markWindow_ && markNode_
                           && ((markPosition_ == 1 && position == 0 && markNode_->GetNextSibling() == node)
                               || (markPosition_ == 0 && position == 1 && node->GetNextSibling() == markNode_));
    markNode_ = node;
    markPosition_ = position;
    if (!markWindow_)
        markWindow_ = std::make_unique<TDragDestWindow>(this, viewport());
    static_cast<TDragDestWindow*>(markWindow_.get())->SetMark(node, position);
    PlaceDropMark();
    if (!samePlace)
        markWindow_->update();
}

void TCustomExTreeView::PlaceDropMark()
{
    if (!markWindow_ || !markNode_)
        return;
    const QRect row = NodeRowRect(markNode_);
    // Position 0 marks the top edge of the row; other positions mark the end of the whole branch,
    // so the line does not cut between a node and its open children.
    const int line = markPosition_ == 0 ? row.top() : GetNodeBranchRect(markNode_).bottom() + 1;
    // The 14 pixel window is centred on the line: for a line at 40 it covers 33 to 46.
    markWindow_->setGeometry(row.left(), line - 7, ClientWidth() + HScrollPos(), 14);
    markWindow_->raise();
    markWindow_->show();
}

TDragDestWindow::TDragDestWindow(TCustomExTreeView* tree, QWidget* parent) : QWidget(parent), tree_(tree)
{
    // The mouse passes through, and only the mark itself covers the rows.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void TDragDestWindow::SetMark(TTreeNode* node, int position)
{
    node_ = node;
    position_ = position;
}

void TDragDestWindow::paintEvent(QPaintEvent*)
{
    if (!node_)
        return;
    QPainter p(this);
    const int l = width();
    // The bar starts at the node's indent: level 2 with ShowRoot and an indent of 19 gives 3 * 19
    // = 57, and position 2 moves it two indents further, to 95.
    int x0 = (node_->Level() + (tree_->ShowRoot ? 1 : 0)) * tree_->Indent();
    if (position_ == 2)
        x0 += 2 * tree_->Indent();
    if (x0 >= l)
        return;
    const int arrow = position_ == 2 ? DropArrowDeepIndex : DropArrowIndex;
    const TCustomImageList* shared = SharedImageList();
    // The count is checked because a shorter image list would not hold the arrow; the drawn
    // triangle then takes its place.
    if (shared && arrow < shared->Count()) {
        p.drawPixmap(x0 - 15, position_ == 2 ? -4 : -3, shared->Image(arrow));
    } else {
        // Without the shared images: a small arrow of our own pointing at the bar.
        const QPoint tip[] = {{x0 - 12, 1}, {x0 - 12, 11}, {x0 - 2, 6}};
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPolygon(tip, 3);
    }
    // A bar three pixels high, rows 4 to 6, closed at the right by a cap of seven rows, 2 to 8.
    p.fillRect(QRect(QPoint(x0, 4), QPoint(l - 1, 6)), Qt::black);
    p.fillRect(QRect(QPoint(l - 3, 2), QPoint(l - 1, 8)), Qt::black);
}
