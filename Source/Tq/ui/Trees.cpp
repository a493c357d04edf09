/*
 * Keeps a tree of nodes, shows it as rows in a scroll area, and builds on that a property tree
 * with a source column, a value cell and an optional extra area. Changes to the nodes mark the
 * rows dirty; RebuildRows flattens the expanded part again at the next read, and one queued call
 * then brings the scroll bars up to date. Nodes report additions, deletions and expansion to the
 * view, which must drop its pointers to a node before that node is freed. The property tree
 * follows the selection with an editor placed over the value cell.
 */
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

constexpr int FirstStateCode = 1581;
constexpr int StateCodeCount = 20;
// StateIndex code - 1581 -> built-in state.
constexpr TTreeNodeState StateOfCode[StateCodeCount] = {
    tnsCheckCheckedNormal,        tnsCheckMixedNormal,          tnsCheckUncheckedNormal,
    tnsRadioCheckedNormal,        tnsRadioUncheckedNormal,      tnsCheckCheckedGrayed,
    tnsCheckMixedGrayed,          tnsCheckUncheckedGrayed,      tnsRadioCheckedGrayed,
    tnsRadioUncheckedGrayed,      tnsCheckCheckedNormalSmall,   tnsCheckMixedNormalSmall,
    tnsCheckUncheckedNormalSmall, tnsRadioCheckedNormalSmall,   tnsRadioUncheckedNormalSmall,
    tnsCheckCheckedGrayedSmall,   tnsCheckMixedGrayedSmall,     tnsCheckUncheckedGrayedSmall,
    tnsRadioCheckedGrayedSmall,   tnsRadioUncheckedGrayedSmall,
};
// State 1..10 -> image index of the strip (small states add 10).
constexpr int ImageOfState[10] = {0, 5, 2, 7, 1, 6, 3, 8, 4, 9};

// Holds the shared image list, empty until TreeImageList first needs it.
std::unique_ptr<TTreeImageList>& TreeImageListInstance()
{
    static std::unique_ptr<TTreeImageList> instance;
    return instance;
}

} // namespace

TTreeNodeState TreeNodeStateOfIndex(int stateIndex)
{
    // Codes 1581 to 1600 map to entries 0 to 19: 1584 gives entry 3, tnsRadioCheckedNormal. Any
    // other index means no built-in state.
    const int i = stateIndex - FirstStateCode;
    return i >= 0 && i < StateCodeCount ? StateOfCode[i] : tnsStandard;
}

TTreeNodeState GrayedTreeNodeState(TTreeNodeState state)
{
    // Relies on the order of the enumeration: an odd value is a normal state and the next even one
    // its grayed form, so 3 becomes 4 and 4 stays 4.
    return state != tnsStandard && (state % 2) == 1 ? TTreeNodeState(state + 1) : state;
}

bool IsSmallTreeNodeState(TTreeNodeState state) { return state >= tnsCheckCheckedNormalSmall; }

int TreeImageIndexOfState(TTreeNodeState state)
{
    if (state == tnsStandard)
        return -1;
    // State 2 gives entry 1, image 5; its small form, state 12, gives entry 11, which takes the
    // same image plus 10, so 15.
    const int s = state - 1;
    return s < 10 ? ImageOfState[s] : ImageOfState[s - 10] + 10;
}

TTreeImageList::TTreeImageList(QObject* owner) : TStandardImageList(owner)
{
    LoadImagesFromResource(QStringLiteral("EXTREEIMAGELIST"));
}

TTreeImageList& TreeImageList()
{
    auto& instance = TreeImageListInstance();
    // If the image resource is missing the constructor throws and the instance stays empty, so the
    // next call tries again.
    if (!instance)
        instance = std::make_unique<TTreeImageList>();
    return *instance;
}

// Frees the pixmaps at a chosen moment, since a QPixmap must not outlive the application object. A
// later call of TreeImageList would build the list anew.
void FinalizeTrees() { TreeImageListInstance().reset(); }

// ---- nodes ------------------------------------------------------------------------------------

void TTreeNode::SetText(const QString& text)
{
    text_ = text;
    // During an update no repaint is asked for here; the outermost EndUpdate does it. The row
    // layout stays valid, as text does not change a row's height.
    if (owner_ && !owner_->Updating())
        owner_->tree_.viewport()->update();
}

TTreeNode* TTreeNode::GetNextSibling() const
{
    // A root node has no parent, so its siblings are found through the owner.
    const auto& list = parent_ ? parent_->children_ : owner_->roots_;
    return std::size_t(index_ + 1) < list.size() ? list[std::size_t(index_ + 1)].get() : nullptr;
}

void TTreeNode::SetExpanded(bool value)
{
    if (value == expanded_)
        return;
    // The flag and the dirty mark are set before the view is told, so a handler that reads the
    // rows already sees the new state.
    expanded_ = value;
    if (!owner_)
        return;
    TCustomExTreeView& tree = owner_->tree_;
    tree.InvalidateLayout();
    if (value)
        tree.Expanded(this);
    else
        tree.Collapsed(this);
}

bool TTreeNode::HasAsParent(const TTreeNode* ancestor) const
{
    for (const TTreeNode* p = parent_; p; p = p->parent_)
        if (p == ancestor)
            return true;
    return false;
}

void TTreeNode::MoveTo(TTreeNode* dest, TNodeAttachMode mode)
{
    if (!owner_ || dest == this)
        return;
    // With a child mode dest becomes the parent, otherwise a sibling; a null dest means the root
    // level.
    const bool asChild = mode == naAddChild || mode == naAddChildFirst;
    TTreeNode* newParent = dest ? (asChild ? dest : dest->parent_) : nullptr;
    if (newParent == this || (newParent && newParent->HasAsParent(this)))
        return; // a node cannot go inside its own subtree
    TTreeNodes& nodes = *owner_;
    auto& oldList = nodes.SiblingsOf(parent_);
    const std::size_t oldAt = std::size_t(index_);
    // Ownership is taken out of the list first; erasing the slot while it still held the node
    // would delete the whole subtree.
    std::unique_ptr<TTreeNode> self = std::move(oldList[oldAt]);
    oldList.erase(oldList.begin() + std::ptrdiff_t(oldAt));
    // Renumbered before dest->index_ is read below. Moving node 1 before its sibling 4 first turns
    // that sibling into 3, and inserting at 3 puts the node right before it.
    TTreeNodes::Renumber(oldList, oldAt);
    auto& list = nodes.SiblingsOf(newParent);
    std::size_t at = list.size();
    if (mode == naAddFirst || mode == naAddChildFirst)
        at = 0;
    else if (mode == naInsert && dest)
        at = std::size_t(dest->index_);
    list.insert(list.begin() + std::ptrdiff_t(at), std::move(self));
    TTreeNodes::Renumber(list, at);
    parent_ = newParent;
    // The whole subtree shifts by the same amount: a node of level 1 moved under a parent of level
    // 3 becomes level 4, so each descendant gains 3. The node count does not change.
    const int delta = (newParent ? newParent->level_ + 1 : 0) - level_;
    if (delta != 0) {
        std::vector<TTreeNode*> stack{this};
        while (!stack.empty()) {
            TTreeNode* n = stack.back();
            stack.pop_back();
            n->level_ += delta;
            for (auto& c : n->children_)
                stack.push_back(c.get());
        }
    }
    nodes.tree_.InvalidateLayout();
}

// Looks only at whether the ancestors are expanded; a node scrolled out of sight still counts as
// visible.
bool TTreeNode::IsVisible() const
{
    for (const TTreeNode* p = parent_; p; p = p->parent_)
        if (!p->expanded_)
            return false;
    return true;
}

TTreeNodes::TTreeNodes(TCustomExTreeView& tree) : tree_(tree) {}
TTreeNodes::~TTreeNodes() = default;

TTreeNode* TTreeNodes::AddChild(TTreeNode* parent, const QString& text)
{
    auto node = std::make_unique<TTreeNode>();
    TTreeNode* n = node.get();
    n->owner_ = this;
    n->parent_ = parent;
    n->text_ = text;
    n->level_ = parent ? parent->level_ + 1 : 0;
    auto& list = parent ? parent->children_ : roots_;
    n->index_ = int(list.size());
    list.push_back(std::move(node));
    ++count_;
    tree_.InvalidateLayout();
    // Called once the node is linked, numbered and counted, because the view may ask a handler
    // about it. The returned pointer stays valid when the list grows, since the list holds owning
    // pointers and not the nodes themselves.
    tree_.Added(n);
    return n;
}

TTreeNode* TTreeNodes::InsertAt(TTreeNode* parent, std::size_t at, const QString& text)
{
    auto node = std::make_unique<TTreeNode>();
    TTreeNode* n = node.get();
    n->owner_ = this;
    n->parent_ = parent;
    n->text_ = text;
    n->level_ = parent ? parent->level_ + 1 : 0;
    auto& list = parent ? parent->children_ : roots_;
    // The position must not exceed the number of siblings. Nodes from there on are renumbered
    // before the view hears of the new one.
    list.insert(list.begin() + std::ptrdiff_t(at), std::move(node));
    for (std::size_t i = at; i < list.size(); ++i)
        list[i]->index_ = int(i);
    ++count_;
    tree_.InvalidateLayout();
    tree_.Added(n);
    return n;
}

TTreeNode* TTreeNodes::Insert(TTreeNode* sibling, const QString& text)
{
    // Without a sibling to stand before, the node is appended at the root level.
    if (!sibling)
        return AddChild(nullptr, text);
    return InsertAt(sibling->parent_, std::size_t(sibling->index_), text);
}

TTreeNode* TTreeNodes::AddChildFirst(TTreeNode* parent, const QString& text) { return InsertAt(parent, 0, text); }

void TTreeNodes::MoveBefore(TTreeNode* node, TTreeNode* sibling)
{
    // Works only among children of one parent; levels therefore need no change.
    if (!node || !sibling || node == sibling || node->parent_ != sibling->parent_)
        return;
    auto& list = node->parent_ ? node->parent_->children_ : roots_;
    auto owned = std::move(list[std::size_t(node->index_)]);
    list.erase(list.begin() + node->index_);
    // The sibling's index is still the old one here, unlike in MoveTo. Node 1 before sibling 4
    // goes to 3, because the removal shifted the sibling down; node 4 before sibling 1 goes to 1.
    const std::size_t to = std::size_t(sibling->index_ > node->index_ ? sibling->index_ - 1 : sibling->index_);
    list.insert(list.begin() + std::ptrdiff_t(to), std::move(owned));
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i]->index_ = int(i);
    tree_.InvalidateLayout();
}

void TTreeNodes::Delete(TTreeNode* node)
{
    if (!node)
        return;
    int removed = 0;
    // Children are reported before their parent, and all of them while the subtree still exists,
    // so the view can compare and drop its pointers. The memory is freed only by the erase below.
    const std::function<void(TTreeNode*)> forget = [&](TTreeNode* n) {
        for (auto& c : n->children_)
            forget(c.get());
        tree_.Deleting(n);
        ++removed;
    };
    forget(node);
    auto& list = SiblingsOf(node->parent_);
    const std::size_t at = std::size_t(node->index_);
    list.erase(list.begin() + std::ptrdiff_t(at));
    Renumber(list, at);
    count_ -= removed;
    tree_.InvalidateLayout();
}

void TTreeNodes::Renumber(std::vector<std::unique_ptr<TTreeNode>>& list, std::size_t from)
{
    for (std::size_t i = from; i < list.size(); ++i)
        list[i]->index_ = int(i);
}

void TTreeNodes::Clear()
{
    tree_.contentWidth_ = 0;
    // The update bracket delays the notice of a lost selection, so clearing the tree reports one
    // change at most, after the last node is gone.
    BeginUpdate();
    // Taken from the back so that no remaining root has to be renumbered.
    while (!roots_.empty())
        Delete(roots_.back().get());
    EndUpdate();
}

void TTreeNodes::EndUpdate()
{
    // Updates nest, and only the outermost end settles the layout; a surplus call at zero does
    // nothing.
    if (updating_ > 0 && --updating_ == 0) {
        tree_.InvalidateLayout();
        if (tree_.selectionLost_) {
            tree_.selectionLost_ = false;
            tree_.Change();
        }
    }
}

void TTreeNodes::ForEach(const std::function<void(TTreeNode*)>& f) const
{
    std::vector<TTreeNode*> stack;
    // Pushed in reverse so that the stack yields nodes from top to bottom, each parent before its
    // children. The children are read after f returns, so f must not delete the node it is given.
    for (auto it = roots_.rbegin(); it != roots_.rend(); ++it)
        stack.push_back(it->get());
    while (!stack.empty()) {
        TTreeNode* n = stack.back();
        stack.pop_back();
        f(n);
        for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it)
            stack.push_back(it->get());
    }
}

// ---- the tree view ------------------------------------------------------------------------------

TCustomExTreeView::TCustomExTreeView(QWidget* parent)
    : QAbstractScrollArea(parent), items_(std::make_unique<TTreeNodes>(*this))
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    // Qt no longer clears the background, so painting has to cover the whole viewport.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    editTimer_ = new QTimer(this);
    editTimer_->setSingleShot(true);
    // Edits whatever is selected when the timer fires, not what was selected when it started.
    connect(editTimer_, &QTimer::timeout, this, [this] { Guarded([this] { StartEdit(selected_); }); });
}

TCustomExTreeView::~TCustomExTreeView()
{
    // Nodes call back into the view while they go; drop them while the view is still whole, quietly.
    OnChange = nullptr;
    OnEdited = nullptr;
    markWindow_.reset();
    items_->Clear();
}

void TCustomExTreeView::SetImages(TCustomImageList* list)
{
    images_ = list;
    viewport()->update();
}

void TCustomExTreeView::SetStateImages(TCustomImageList* list)
{
    stateImages_ = list;
    viewport()->update();
}

void TCustomExTreeView::SetRedraw(bool on)
{
    // While redrawing is off, expanding and collapsing skip the automatic size; switching it on
    // measures all nodes again and catches up.
    redrawOff_ = !on;
    viewport()->setUpdatesEnabled(on);
    if (on) {
        ApplyAllNodeHeights();
        viewport()->update();
    }
}

void TCustomExTreeView::SetIndent(int v)
{
    indent_ = std::max(0, v);
    viewport()->update();
}
void TCustomExTreeView::SetColor(TColor c)
{
    color_ = c;
    viewport()->update();
}
void TCustomExTreeView::SetAutoSize(bool v)
{
    autoSize_ = v;
    UpdateAutoSize();
}
void TCustomExTreeView::SetGridLines(bool v)
{
    gridLines_ = v;
    viewport()->update();
}
void TCustomExTreeView::SetPermanentSelection(bool v)
{
    permanentSelection_ = v;
    viewport()->update();
}
void TCustomExTreeView::SetFormatted(bool v)
{
    formatted_ = v;
    viewport()->update();
}
void TCustomExTreeView::SetHorizontalScroller(bool v)
{
    horizontalScroller_ = v;
    UpdateScrollBars();
}
void TCustomExTreeView::SetShowScrollers(bool v)
{
    showScrollers_ = v;
    UpdateScrollBars();
}

int TCustomExTreeView::ItemHeight() const { return std::max(16, fontMetrics().height() + 2); }
int TCustomExTreeView::HScrollPos() const { return horizontalScrollBar()->value(); }
int TCustomExTreeView::VScrollPos() const { return verticalScrollBar()->value(); }
int TCustomExTreeView::ClientWidth() const { return viewport()->width(); }
int TCustomExTreeView::ClientHeight() const { return viewport()->height(); }

void TCustomExTreeView::InvalidateLayout()
{
    // Set ahead of the early return, so that rows read in the middle of an update are still
    // rebuilt.
    rowsDirty_ = true;
    if (items_ && items_->Updating())
        return;
    // The rows are laid out again when next read and the scroll bars follow once the current
    // run of changes is over: laying out on every change made adding rows one by one quadratic.
    if (!layoutPending_) {
        layoutPending_ = true;
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { SettleLayout(); }); }, Qt::QueuedConnection);
    }
    viewport()->update();
}

void TCustomExTreeView::SettleLayout()
{
    // EnsureVisible may call this before the queued call arrives; the cleared flag then turns the
    // queued one into nothing.
    if (layoutPending_)
        UpdateScrollBars();
}

void TCustomExTreeView::RebuildRows() const
{
    if (!rowsDirty_)
        return;
    rows_.clear();
    tops_.clear();
    // A new generation makes the row numbers stored in all nodes stale at once, so nodes that are
    // now hidden need not be visited.
    ++rowGen_;
    const int ih = ItemHeight();
    int top = 0;
    std::vector<TTreeNode*> stack;
    for (int i = items_->RootCount() - 1; i >= 0; --i)
        stack.push_back(items_->Root(i));
    while (!stack.empty()) {
        TTreeNode* n = stack.back();
        stack.pop_back();
        n->row_ = int(rows_.size());
        n->rowGen_ = rowGen_;
        rows_.push_back(n);
        tops_.push_back(top);
        top += n->integral_ * ih;
        // Children of a collapsed node are never pushed, so they get neither a row nor the current
        // generation.
        if (n->expanded_)
            for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it)
                stack.push_back(it->get());
    }
    // One entry more than there are rows, holding the total height: factors 1, 2, 1 at an item
    // height of 18 give 0, 18, 54, 72. The bottom of a row is thus the next entry.
    tops_.push_back(top);
    rowsDirty_ = false;
}

const std::vector<TTreeNode*>& TCustomExTreeView::VisibleRows() const
{
    RebuildRows();
    return rows_;
}

// Reads tops_ as it stands, so the rows must have been rebuilt and the number must be a valid row.
int TCustomExTreeView::RowTop(int row) const { return tops_[std::size_t(row)] - VScrollPos(); }

int TCustomExTreeView::RowOf(const TTreeNode* node) const
{
    RebuildRows();
    // A node without a row carries an old generation or none; the range and identity tests catch a
    // stale number that happens to match. Hidden nodes give -1.
    if (!node || node->rowGen_ != rowGen_ || std::size_t(node->row_) >= rows_.size()
        || rows_[std::size_t(node->row_)] != node)
        return -1;
    return node->row_;
}

QRect TCustomExTreeView::NodeRowRect(const TTreeNode* node) const
{
    const int row = RowOf(node);
    if (row < 0)
        return {};
    const int top = RowTop(row);
    // The row reaches the right edge of the viewport whatever the scroll position: scrolled by 40
    // in a width of 200 it runs from -40 to 199, since QRect's corner points are inclusive.
    return QRect(QPoint(-HScrollPos(), top),
                 QPoint(std::max(ClientWidth(), ClientWidth() + HScrollPos()) - HScrollPos() - 1,
                        top + node->integral_ * ItemHeight() - 1));
}

QRect TCustomExTreeView::NodeTextRect(const TTreeNode* node) const
{
    const QRect row = NodeRowRect(node);
    if (row.isNull())
        return {};
    // Showing lines or buttons at the root moves everything one indent to the right.
    // GetHitTestInfoAt counts the same way and must stay in step.
    const int depth = node->level_ + (ShowRoot && (ShowLines || ShowButtons) ? 1 : 0);
    int left = row.left() + depth * indent_ + 3;
    // The drawing hooks are not const because they can call handlers, though measuring itself
    // changes nothing.
    auto* self = const_cast<TCustomExTreeView*>(this);
    auto* n = const_cast<TTreeNode*>(node);
    // Room kept for a state image and the node image, as a stock tree keeps it.
    if (stateImages_ && node->StateIndex >= 0)
        left += stateImages_->Width();
    // A node without an image keeps only the part of the image width beyond 16: 8 pixels for
    // images 24 wide.
    if (images_)
        left += node->ImageIndex >= 0 ? images_->Width() : images_->Width() - 16;
    // A built-in state gets a column of its own.
    if ((!stateImages_ || node->StateIndex < 0) && HasTreeDrawOption(self->GetNodeDrawOptions(n), tdoDrawStateImage)
        && self->GetNodeState(n) != tnsStandard)
        left += StateColumnSize().width();
    const int w = fontMetrics().horizontalAdvance(node->text_);
    // A text 50 wide gets 57 pixels; an empty one still gets 5, so there is something to hit.
    return QRect(QPoint(left, row.top()), QPoint(left + (node->text_.isEmpty() ? 5 : w + 7) - 1, row.bottom()));
}

TTreeNode* TCustomExTreeView::GetNodeAt(int, int y) const
{
    RebuildRows();
    if (y < 0)
        return nullptr;
    const int contentY = y + VScrollPos();
    // Finds the first top beyond the point and steps back one. With tops 0, 18, 54, 72, a point at
    // 18 finds 54 and gives row 1; at 72 it gives row 3, which does not exist, so the result is
    // null.
    const auto it = std::upper_bound(tops_.begin(), tops_.end(), contentY);
    const auto row = (it - tops_.begin()) - 1;
    return row >= 0 && std::size_t(row) < rows_.size() ? rows_[std::size_t(row)] : nullptr;
}

THitTest TCustomExTreeView::GetHitTestInfoAt(int x, int y) const
{
    TTreeNode* node = GetNodeAt(x, y);
    if (!node)
        return htNowhere;
    if (x < 0)
        return htToLeft;
    const int depth = node->level_ + (ShowRoot && (ShowLines || ShowButtons) ? 1 : 0);
    const int rowLeft = -HScrollPos();
    // At depth 2 with an indent of 20 and no scrolling this is 40: below 20 is indent, 20 to 42 is
    // the button's zone, and from 43 the node's images and text are tested.
    const int indentX = rowLeft + depth * indent_;
    if (x < indentX - indent_)
        return htOnIndent;
    if (x < indentX + 3)
        return ShowButtons && depth > 0
                       && (node->HasChildren()
                           || HasTreeDrawOption(const_cast<TCustomExTreeView*>(this)->GetNodeDrawOptions(node),
                                                tdoForceExpand))
                   ? htOnButton
                   : htOnIndent;
    const QRect text = NodeTextRect(node);
    // The node image lies directly left of the text; what remains between it and the indent
    // belongs to the state image.
    if (x < text.left())
        return images_ && node->ImageIndex >= 0 && x >= text.left() - images_->Width() ? htOnIcon : htOnStateIcon;
    return x <= text.right() ? htOnLabel : htOnRight;
}

QSize TCustomExTreeView::StateColumnSize() const
{
    if (stateImages_)
        return {stateImages_->Width(), stateImages_->Height()};
    if (images_)
        return {images_->Width(), images_->Height()};
    return {16, 16};
}

void TCustomExTreeView::UpdateScrollBars()
{
    // Cleared first, so an invalidation that comes during the work below can queue a new call.
    layoutPending_ = false;
    RebuildRows();
    const Qt::ScrollBarPolicy policy = showScrollers_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    setVerticalScrollBarPolicy(policy);
    setHorizontalScrollBarPolicy(showScrollers_ && horizontalScroller_ ? policy : Qt::ScrollBarAlwaysOff);
    const int total = tops_.empty() ? 0 : tops_.back();
    verticalScrollBar()->setPageStep(std::max(1, ClientHeight()));
    verticalScrollBar()->setSingleStep(ItemHeight());
    verticalScrollBar()->setRange(0, std::max(0, total - ClientHeight()));
    horizontalScrollBar()->setRange(0, std::max(0, contentWidth_ - ClientWidth()));
}

void TCustomExTreeView::SetSelected(TTreeNode* node)
{
    if (node == selected_)
        return;
    // Set before the ancestors expand, so handlers running then already see the new selection. The
    // expansion gives the node a row, without which EnsureVisible could do nothing; Change comes
    // last, when all of this is in place. A null node just clears the selection.
    selected_ = node;
    if (node)
        for (TTreeNode* p = node->parent_; p; p = p->parent_)
            if (!p->expanded_)
                p->SetExpanded(true);
    EnsureVisible(node);
    viewport()->update();
    Change();
}

void TCustomExTreeView::EnsureVisible(TTreeNode* node)
{
    // A scroll bar limits its value to its range, so the range must take in newly added rows
    // before the value is set.
    SettleLayout();
    const int row = RowOf(node);
    if (row < 0)
        return;
    const int top = tops_[std::size_t(row)];
    const int bottom = tops_[std::size_t(row) + 1];
    // Scrolls no further than needed: a row from 200 to 218 in a view 100 high gives 118. For a
    // row taller than the view the top wins: 150 to 270 gives 150, not 170.
    if (top < VScrollPos())
        verticalScrollBar()->setValue(top);
    else if (bottom > VScrollPos() + ClientHeight())
        verticalScrollBar()->setValue(std::min(top, bottom - ClientHeight()));
}

void TCustomExTreeView::Change()
{
    if (OnChange)
        OnChange(this);
    if (AutoTrackInParent)
        TrackSelectionInParent();
}

void TCustomExTreeView::TrackSelectionInParent()
{
    QAbstractScrollArea* area = nullptr;
    // Stops at the nearest enclosing scroll area; without one there is nothing to track.
    for (QWidget* w = parentWidget(); w && !area; w = w->parentWidget())
        area = qobject_cast<QAbstractScrollArea*>(w);
    const QRect row = NodeRowRect(selected_);
    if (!area || row.isNull())
        return;
    QScrollBar* bar = area->verticalScrollBar();
    const int p = bar->value();
    // The row in the parent's content coordinates.
    const int t = viewport()->mapTo(area->viewport(), QPoint(0, row.top())).y() + p;
    const int b = viewport()->mapTo(area->viewport(), QPoint(0, row.bottom() + 1)).y() + p;
    const int h = area->viewport()->height();
    // With the parent at 0 and 100 high, a row from 150 to 170 scrolls it to 70; a row taller than
    // the parent is aligned by its top.
    if (t < p)
        bar->setValue(t);
    else if (b - p > h)
        bar->setValue(b - t > h ? t : b - h);
}

void TCustomExTreeView::Added(TTreeNode* node) { ApplyNodeHeight(node); }

void TCustomExTreeView::Deleting(TTreeNode* node)
{
    // Any pointer to the node kept by the view has to be dropped here, since the node is freed
    // soon after.
    if (hot_ == node)
        hot_ = nullptr;
    // The edit is cancelled, not committed, so no text is written to a node that is going away.
    if (editNode_ == node)
        EndEdit(true);
    if (dragNode_ == node)
        dragNode_ = nullptr;
    if (dropNode_ == node)
        dropNode_ = nullptr;
    if (dropTarget_ == node)
        dropTarget_ = nullptr;
    if (markNode_ == node)
        ShowDropMark(nullptr, 0);
    if (resizeNode_ == node) {
        resizeNode_ = nullptr;
        resizeMode_ = -1;
    }
    if (selected_ == node) {
        // Cleared before Change, so handlers cannot reach the dying node through the selection.
        // During an update the notice waits for EndUpdate.
        selected_ = nullptr;
        if (items_->Updating())
            selectionLost_ = true;
        else
            Change();
    }
}

void TCustomExTreeView::Expanded(TTreeNode* node)
{
    if (!items_->Updating() && !redrawOff_) {
        UpdateAutoSize();
        viewport()->update();
    }
    if (OnExpanded)
        OnExpanded(this, node);
}

void TCustomExTreeView::Collapsed(TTreeNode* node)
{
    // A selection hidden by the collapse moves to the collapsed node.
    for (TTreeNode* p = selected_ ? selected_->parent_ : nullptr; p; p = p->parent_)
        if (p == node) {
            // Selecting expands only the ancestors of the node, not the node itself, so the
            // collapse stands.
            SetSelected(node);
            break;
        }
    if (!items_->Updating() && !redrawOff_)
        UpdateAutoSize();
    if (OnCollapsed)
        OnCollapsed(this, node);
}

void TCustomExTreeView::ApplyNodeHeight(TTreeNode* node)
{
    bool resizable = false;
    int factor = 1, minF = 1, maxF = 1;
    GetNodeHeightFactors(node, resizable, factor, minF, maxF);
    // A factor below 1 would give the row no height, and no point could then hit it.
    factor = std::max(1, factor);
    // Only a real change dirties the layout, so measuring unchanged nodes costs no rebuild.
    if (factor != node->integral_) {
        node->integral_ = factor;
        InvalidateLayout();
    }
}

void TCustomExTreeView::ApplyAllNodeHeights()
{
    items_->ForEach([this](TTreeNode* n) { ApplyNodeHeight(n); });
    UpdateAutoSize();
}

QSize TCustomExTreeView::CalcContentSize(bool forAutoSize) const
{
    auto* self = const_cast<TCustomExTreeView*>(this);
    int width = 0, height = 0;
    const QFontMetrics fm = fontMetrics();
    items_->ForEach([&](TTreeNode* n) {
        // For the automatic size, nodes under a collapsed ancestor do not count.
        if (forAutoSize && !n->IsVisible())
            return;
        // Level 2 with an indent of 20 and a text 50 wide gives 40 + 55 = 95, or 115 with images
        // 16 wide; ShowRoot adds 20 more at the end. A handler can widen this but not narrow it.
        int w = n->level_ * indent_ + std::max(fm.horizontalAdvance(n->text_) + 5, self->MeasureNodeWidth(n));
        if (images_)
            w += images_->Width() + 4;
        if (stateImages_ && n->StateIndex >= 0)
            w += stateImages_->Width() + 4;
        width = std::max(width, w);
        height += n->integral_ * 16;
    });
    if (ShowRoot)
        width += indent_;
    return {width, height};
}

void TCustomExTreeView::UpdateAutoSize()
{
    if (!autoSize_)
        return;
    const QSize s = CalcContentSize(true);
    DoSetAutoSize(s.width(), s.height());
}

void TCustomExTreeView::TrackHover(int x, int y, QObject*& obj, const QMetaObject* aClass, TTreeNode*& node)
{
    TTreeNode* now = GetNodeAt(x, y);
    // hoverY_ still holds the previous position here, which is how the row left behind is found
    // and repainted; it must be updated only afterwards.
    TTreeNode* before = GetNodeAt(x, hoverY_);
    if (now)
        viewport()->update(NodeRowRect(now));
    if (before && before != now)
        viewport()->update(NodeRowRect(before));
    hot_ = now;
    hoverY_ = y;
    hoverX_ = x;
    obj = nullptr;
    node = nullptr;
    // Both results stay null unless the node carries an object of the wanted class.
    if (aClass && now && now->Data && now->Data->metaObject()->inherits(aClass)) {
        obj = now->Data;
        node = now;
    }
    if (FollowMouse && now)
        SetSelected(now);
}

// ---- overridable steps ------------------------------------------------------------------------

void TCustomExTreeView::RowClick(Qt::MouseButton, Qt::KeyboardModifiers, int, int) {}
void TCustomExTreeView::ForceExpand(TTreeNode*) {}

void TCustomExTreeView::DoSetAutoSize(int w, int h)
{
    bool handled = false;
    if (OnSetAutoSize)
        OnSetAutoSize(this, w, h, handled);
    // A handler that sets handled takes over the sizing; otherwise the view resizes itself in
    // place.
    if (!handled)
        setGeometry(x(), y(), w, h);
}

bool TCustomExTreeView::IsNodeEnabled(TTreeNode* node, bool forLayerIcon)
{
    bool enabled = true, keyed = false;
    if (OnGetNodeStatus)
        OnGetNodeStatus(this, node, forLayerIcon, enabled, keyed);
    return enabled;
}

bool TCustomExTreeView::IsNodeKeyed(TTreeNode* node)
{
    bool enabled = false, keyed = false;
    if (OnGetNodeStatus)
        OnGetNodeStatus(this, node, false, enabled, keyed);
    return keyed;
}

void TCustomExTreeView::UpdateEditor() {}
void TCustomExTreeView::DrawCustomArea(QPainter&, const QRect&, TTreeNode*, TCustomDrawState) {}

TTreeNodeState TCustomExTreeView::GetNodeState(TTreeNode* node)
{
    // The state from StateIndex is only the starting value; a handler may replace it.
    TTreeNodeState s = TreeNodeStateOfIndex(node->StateIndex);
    if (OnGetNodeState)
        OnGetNodeState(this, node, s);
    return s;
}

bool TCustomExTreeView::IsStateImageDisabled(TTreeNode*) { return false; }

Qt::CursorShape TCustomExTreeView::GetCursorAt(int, int, bool& has)
{
    has = false;
    return Qt::ArrowCursor;
}

void TCustomExTreeView::DoBeforeDrawNode(TTreeNode* node)
{
    if (OnBeforeDrawNode)
        OnBeforeDrawNode(this, node);
}

TTreeDrawOptions TCustomExTreeView::GetNodeDrawOptions(TTreeNode* node)
{
    TTreeDrawOptions o = DefaultTreeDrawOptions;
    if (OnGetNodeDrawOptions)
        OnGetNodeDrawOptions(this, node, o);
    return o;
}

void TCustomExTreeView::AdjustImageIndex(TTreeNode*, int&) {}

int TCustomExTreeView::MeasureNodeWidth(TTreeNode* node)
{
    // The same handler serves widths and height factors. Here only the width is kept, while
    // GetNodeHeightFactors keeps the factors and drops the width.
    int width = 0, f = 1, minF = 1, maxF = 1;
    bool resizable = false;
    if (OnMeasureNode)
        OnMeasureNode(this, node, width, f, minF, maxF, resizable);
    return width;
}

void TCustomExTreeView::BeforeDrawFocusRect(TTreeNode* node, QRect& focusRect)
{
    // Without a handler of its own, the focus rectangle is adjusted like the text. The canvas is
    // then null, which handlers of OnBeforeDrawNodeText must allow for.
    if (OnBeforeDrawFocusRect)
        OnBeforeDrawFocusRect(this, node, focusRect);
    else
        BeforeDrawNodeText(node, nullptr, focusRect);
}

void TCustomExTreeView::BeforeDrawNodeText(TTreeNode* node, QPainter* canvas, QRect& textRect)
{
    if (OnBeforeDrawNodeText)
        OnBeforeDrawNodeText(this, node, canvas, textRect);
}

void TCustomExTreeView::PrepareDrawNodeText(TTreeNode* node, TCustomDrawState state, QString& text)
{
    if (OnPrepareDrawNodeText)
        OnPrepareDrawNodeText(this, node, state, text);
}

void TCustomExTreeView::GetNodeHeightFactors(TTreeNode* node, bool& resizable, int& heightFactor, int& minHeightFactor,
                                             int& maxHeightFactor)
{
    resizable = false;
    heightFactor = minHeightFactor = maxHeightFactor = 1;
    int width = 0;
    if (OnMeasureNode)
        OnMeasureNode(this, node, width, heightFactor, minHeightFactor, maxHeightFactor, resizable);
}

void TCustomExTreeView::DoNodeResize(TTreeNode* node, int heightFactor)
{
    if (OnNodeResize)
        OnNodeResize(this, node, heightFactor);
}

TColor TCustomExTreeView::GetNodeBackground(TTreeNode* node)
{
    TColor c = color_;
    if (OnGetNodeBackground)
        OnGetNodeBackground(this, node, c);
    return c;
}

bool TCustomExTreeView::CanDragNode(TTreeNode*) { return true; }

// ---- label editing -----------------------------------------------------------------------------

bool TCustomExTreeView::CanEdit(TTreeNode* node)
{
    if (resizeMode_ == 1 || ReadOnly || !node)
        return false;
    bool allow = true;
    if (OnEditing)
        OnEditing(this, node, allow);
    return allow;
}

void TCustomExTreeView::Edit(TTreeNode* node, QString& text)
{
    // Runs before the text is stored, so the node still holds its old text during the call.
    if (OnEdited)
        OnEdited(this, node, text);
    node->SetText(text);
    UpdateAutoSize();
}

bool TCustomExTreeView::StartEdit(TTreeNode* node)
{
    // An edit started by hand makes a waiting timed one pointless.
    editTimer_->stop();
    if (!node || editNode_ || !CanEdit(node))
        return false;
    // Selecting may expand and scroll, so it has to come before the rectangles are measured.
    SetSelected(node);
    if (!editor_) {
        editor_ = new QLineEdit(viewport());
        editor_->installEventFilter(this);
    }
    editNode_ = node;
    const QRect text = NodeTextRect(node);
    const QRect row = NodeRowRect(node);
    const int width = std::max(text.width() + 20, 60);
    // A text rectangle 57 wide at 100 in a view 160 wide asks for 77 but gets the 60 that are
    // left. The room is taken as at least 20, so the editor stays usable near the edge.
    editor_->setGeometry(text.left(), row.top(), std::min(width, std::max(20, ClientWidth() - text.left())),
                         std::min(row.height(), ItemHeight() + 2));
    editor_->setText(node->text_);
    editor_->selectAll();
    editor_->show();
    editor_->setFocus();
    viewport()->update();
    return true;
}

void TCustomExTreeView::EndEdit(bool cancel)
{
    if (!editNode_)
        return;
    // Cleared first: hiding the editor moves the focus, which would end the edit again.
    TTreeNode* node = editNode_;
    editNode_ = nullptr;
    QString text = editor_->text();
    // Asked before hiding, which takes the focus away; the view takes the focus back only if the
    // editor had it.
    const bool hadFocus = editor_->hasFocus();
    editor_->hide();
    if (hadFocus)
        setFocus();
    viewport()->update();
    // Comes last, with the edit already closed, so a handler may start another one.
    if (!cancel)
        Edit(node, text);
}

bool TCustomExTreeView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == editor_ && editNode_) {
        if (e->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(e)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
                Guarded([&] { EndEdit(key == Qt::Key_Escape); });
                // Swallows the key, so it ends the edit and does nothing else.
                return true;
            }
        } else if (e->type() == QEvent::FocusOut) {
            // Losing the focus commits the text; the event still goes on to the editor.
            Guarded([&] { EndEdit(false); });
        }
    }
    return QAbstractScrollArea::eventFilter(watched, e);
}

// ---- the property tree --------------------------------------------------------------------------

TCustomPropTreeView::TCustomPropTreeView(QWidget* parent) : TExTreeView(parent) { SetGridLines(true); }

void TCustomPropTreeView::SetSourceWidth(int w)
{
    // Without the extra area the value cell gets the rest of the width and must keep its minimum:
    // in a view 300 wide with a minimum of 50, asking for 280 gives 250. The source minimum is
    // applied last and wins when both cannot fit.
    if (!showExtraArea_ && w + minParamWidth_ > ClientWidth())
        w = ClientWidth() - minParamWidth_;
    w = std::max(w, minSourceWidth_);
    if (w == sourceWidth_)
        return;
    // Stored before UpdateEditor, which places the editor by the new width.
    sourceWidth_ = w;
    viewport()->update();
    UpdateEditor();
    if (OnSourceResize)
        OnSourceResize(this);
}

// Without the extra area the width follows from the view: 300 less a source of 120 is 180,
// whatever paramWidth_ holds.
int TCustomPropTreeView::ParamWidth() const { return showExtraArea_ ? paramWidth_ : ClientWidth() - sourceWidth_; }

void TCustomPropTreeView::SetParamWidth(int w)
{
    w = std::max(w, minParamWidth_);
    // Done ahead of the test for an unchanged width, because resizeEvent passes the current width
    // just to have the source column shrink into a narrower view.
    if (!showExtraArea_ && minParamWidth_ + sourceWidth_ > ClientWidth())
        SetSourceWidth(ClientWidth() - minParamWidth_);
    if (w == paramWidth_)
        return;
    paramWidth_ = w;
    viewport()->update();
    UpdateEditor();
}

void TCustomPropTreeView::SetMinSourceWidth(int w)
{
    minSourceWidth_ = std::max(0, w);
    // Passing the current width through the setter again applies the new minimum.
    SetSourceWidth(sourceWidth_);
}

void TCustomPropTreeView::SetMinParamWidth(int w)
{
    minParamWidth_ = std::max(0, w);
    SetParamWidth(paramWidth_);
}

void TCustomPropTreeView::SetShowExtraArea(bool v)
{
    showExtraArea_ = v;
    viewport()->update();
}

int TCustomPropTreeView::HitDivider(int x) const
{
    // A divider is caught up to 3 pixels to either side: at 120 that is 117 to 123. The source
    // divider is tested first and wins where both are close.
    if (std::abs(x - sourceWidth_) <= 3 && AllowSourceResizing)
        return 1;
    if (showExtraArea_ && std::abs(x - GetExtraAreaLeft()) <= 3)
        return 2;
    return -1;
}

void TCustomPropTreeView::DrawExtraArea(TTreeNode*, QPainter&, TCustomDrawState, const QRect&) {}
void TCustomPropTreeView::DrawValueCell(TTreeNode*, QPainter&, TCustomDrawState, const QRect&) {}
void TCustomPropTreeView::ShowEditor(TTreeNode*, QWidget*, const QRect&) {}
void TCustomPropTreeView::HideEditor(TTreeNode*) {}

void TCustomPropTreeView::DrawCustomArea(QPainter& canvas, const QRect& rect, TTreeNode* node, TCustomDrawState state)
{
    const int right = showExtraArea_ ? GetExtraAreaLeft() : ClientWidth();
    const QRect cell(QPoint(GetValueLeft(), rect.top()), QPoint(right - 1, rect.bottom()));
    // A source column that fills the view leaves no value cell to draw.
    if (cell.left() < right)
        DrawValueCell(node, canvas, state, cell);
    if (showExtraArea_ && GetExtraAreaLeft() < ClientWidth())
        DrawExtraArea(node, canvas, state,
                      QRect(QPoint(GetExtraAreaLeft(), rect.top()), QPoint(ClientWidth() - 1, rect.bottom())));
}

void TCustomPropTreeView::UpdateEditor()
{
    TTreeNode* node = Selected();
    if (!node || !parentWidget())
        return;
    const QRect row = NodeRowRect(node);
    // Row positions are relative to the viewport, so this asks whether at least part of the row is
    // in sight; otherwise the editor is hidden.
    if (isVisible() && node->IsVisible() && IsNodeEnabled(node, false) && row.bottom() + 1 > 0
        && row.top() < ClientHeight())
        ShowEditor(
            node, this,
            QRect(QPoint(GetValueLeft(), row.top() - 1), QPoint(GetValueLeft() + ParamWidth() - 1, row.bottom())));
    else
        HideEditor(node);
}

void TCustomPropTreeView::Change()
{
    // The handlers run first and may move the selection, so Selected() is compared only
    // afterwards.
    TExTreeView::Change();
    if (Selected() != editorNode_) {
        if (editorNode_) {
            try {
                HideEditor(editorNode_);
            } catch (...) {
                // The old editor's failure must not keep the new row from getting its editor.
            }
        }
        editorNode_ = Selected();
        UpdateEditor();
    }
}

void TCustomPropTreeView::Deleting(TTreeNode* node)
{
    // Forgotten before the base class acts, because that may call Change, which would otherwise
    // hide the editor of a node being deleted.
    if (node == editorNode_)
        editorNode_ = nullptr;
    TExTreeView::Deleting(node);
}

void TCustomPropTreeView::resizeEvent(QResizeEvent* e)
{
    TExTreeView::resizeEvent(e);
    SetParamWidth(paramWidth_);
}

void TCustomPropTreeView::mousePressEvent(QMouseEvent* e)
{
    const int x = int(e->position().x());
    // A press on a divider starts a drag and is kept from the base class. The starting point and
    // width are remembered for the moves.
    dividerMode_ = HitDivider(x);
    if (dividerMode_ == 1 || dividerMode_ == 2) {
        dividerX_ = x;
        dividerWidth_ = dividerMode_ == 1 ? sourceWidth_ : ParamWidth();
        return;
    }
    TExTreeView::mousePressEvent(e);
}

void TCustomPropTreeView::mouseMoveEvent(QMouseEvent* e)
{
    const int x = int(e->position().x());
    // The width is worked out from the start of the drag, so limits hit on the way cause no drift:
    // pressed at 120 with a width of 120 and moved to 150, it becomes 150. INT32_MAX in dividerX_
    // means that no drag is on.
    if ((e->buttons() & Qt::LeftButton) && (dividerMode_ == 1 || dividerMode_ == 2) && dividerX_ != INT32_MAX) {
        Guarded([&] {
            if (dividerMode_ == 1)
                SetSourceWidth(dividerWidth_ + (x - dividerX_));
            else
                SetParamWidth(dividerWidth_ + (x - dividerX_));
        });
        viewport()->setCursor(Qt::SplitHCursor);
        return;
    }
    TExTreeView::mouseMoveEvent(e);
    // Set after the base class has handled the move, so the divider's cursor wins.
    if (!(e->buttons() & Qt::LeftButton) && HitDivider(x) != -1)
        viewport()->setCursor(Qt::SplitHCursor);
}

void TCustomPropTreeView::mouseReleaseEvent(QMouseEvent* e)
{
    TExTreeView::mouseReleaseEvent(e);
    // Ends the drag; dividerMode_ keeps its value until the next press, so this mark alone stops
    // later moves from resizing.
    dividerX_ = INT32_MAX;
}
