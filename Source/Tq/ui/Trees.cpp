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
    tnsCheckCheckedNormal,        tnsCheckMixedNormal,         tnsCheckUncheckedNormal,
    tnsRadioCheckedNormal,        tnsRadioUncheckedNormal,     tnsCheckCheckedGrayed,
    tnsCheckMixedGrayed,          tnsCheckUncheckedGrayed,     tnsRadioCheckedGrayed,
    tnsRadioUncheckedGrayed,      tnsCheckCheckedNormalSmall,  tnsCheckMixedNormalSmall,
    tnsCheckUncheckedNormalSmall, tnsRadioCheckedNormalSmall,  tnsRadioUncheckedNormalSmall,
    tnsCheckCheckedGrayedSmall,   tnsCheckMixedGrayedSmall,    tnsCheckUncheckedGrayedSmall,
    tnsRadioCheckedGrayedSmall,   tnsRadioUncheckedGrayedSmall,
};
// State 1..10 -> image index of the strip (small states add 10).
constexpr int ImageOfState[10] = {0, 5, 2, 7, 1, 6, 3, 8, 4, 9};

constexpr int ResizeZone = 7;
// Indexes of the drop-mark arrows in the shared image list.
constexpr int DropArrowIndex = 482;
constexpr int DropArrowDeepIndex = 481;

QColor Q(TColor c) { return ColorToQColor(c); }

// Themes are on unless the application paints with the classic style.
bool ThemesOn() { return !TMenuColors::IsClassicLook(); }

std::unique_ptr<TTreeImageList>& TreeImageListInstance()
{
    static std::unique_ptr<TTreeImageList> instance;
    return instance;
}

std::function<void(QTimer&, int)>& treeEditTimerStart()
{
    static std::function<void(QTimer&, int)> start;
    return start;
}

} // namespace

TTreeNodeState TreeNodeStateOfIndex(int stateIndex)
{
    const int i = stateIndex - FirstStateCode;
    return i >= 0 && i < StateCodeCount ? StateOfCode[i] : tnsStandard;
}

TTreeNodeState GrayedTreeNodeState(TTreeNodeState state)
{
    return state != tnsStandard && (state % 2) == 1 ? TTreeNodeState(state + 1) : state;
}

bool IsSmallTreeNodeState(TTreeNodeState state) { return state >= tnsCheckCheckedNormalSmall; }

int TreeImageIndexOfState(TTreeNodeState state)
{
    if (state == tnsStandard)
        return -1;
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
    if (!instance)
        instance = std::make_unique<TTreeImageList>();
    return *instance;
}

void FinalizeTrees() { TreeImageListInstance().reset(); }

void SetTreeEditTimerStart(std::function<void(QTimer& timer, int ms)> start)
{
    treeEditTimerStart() = std::move(start);
}

// ---- nodes ------------------------------------------------------------------------------------

void TTreeNode::SetText(const QString& text)
{
    text_ = text;
    if (owner_ && !owner_->Updating())
        owner_->tree_.viewport()->update();
}

TTreeNode* TTreeNode::GetNextSibling() const
{
    const auto& list = parent_ ? parent_->children_ : owner_->roots_;
    return std::size_t(index_ + 1) < list.size() ? list[std::size_t(index_ + 1)].get() : nullptr;
}

void TTreeNode::SetExpanded(bool value)
{
    if (value == expanded_)
        return;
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
    const bool asChild = mode == naAddChild || mode == naAddChildFirst;
    TTreeNode* newParent = dest ? (asChild ? dest : dest->parent_) : nullptr;
    if (newParent == this || (newParent && newParent->HasAsParent(this)))
        return; // a node cannot go inside its own subtree
    TTreeNodes& nodes = *owner_;
    auto& oldList = nodes.SiblingsOf(parent_);
    const std::size_t oldAt = std::size_t(index_);
    std::unique_ptr<TTreeNode> self = std::move(oldList[oldAt]);
    oldList.erase(oldList.begin() + std::ptrdiff_t(oldAt));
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
    if (!sibling)
        return AddChild(nullptr, text);
    return InsertAt(sibling->parent_, std::size_t(sibling->index_), text);
}

TTreeNode* TTreeNodes::AddChildFirst(TTreeNode* parent, const QString& text) { return InsertAt(parent, 0, text); }

void TTreeNodes::MoveBefore(TTreeNode* node, TTreeNode* sibling)
{
    if (!node || !sibling || node == sibling || node->parent_ != sibling->parent_)
        return;
    auto& list = node->parent_ ? node->parent_->children_ : roots_;
    auto owned = std::move(list[std::size_t(node->index_)]);
    list.erase(list.begin() + node->index_);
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
    BeginUpdate();
    while (!roots_.empty())
        Delete(roots_.back().get());
    EndUpdate();
}

void TTreeNodes::EndUpdate()
{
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

template <class F> void TCustomExTreeView::Guarded(F&& f)
{
    try {
        f();
    } catch (...) {
        // A handler's failure must not leave the Qt event loop; the row simply stays as it was.
    }
}

TCustomExTreeView::TCustomExTreeView(QWidget* parent)
    : QAbstractScrollArea(parent), items_(std::make_unique<TTreeNodes>(*this))
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    editTimer_ = new QTimer(this);
    editTimer_->setSingleShot(true);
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
    rowsDirty_ = true;
    if (items_ && items_->Updating())
        return;
    UpdateScrollBars();
    viewport()->update();
}

void TCustomExTreeView::RebuildRows() const
{
    if (!rowsDirty_)
        return;
    rows_.clear();
    tops_.clear();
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
        if (n->expanded_)
            for (auto it = n->children_.rbegin(); it != n->children_.rend(); ++it)
                stack.push_back(it->get());
    }
    tops_.push_back(top);
    rowsDirty_ = false;
}

const std::vector<TTreeNode*>& TCustomExTreeView::VisibleRows() const
{
    RebuildRows();
    return rows_;
}

int TCustomExTreeView::RowTop(int row) const { return tops_[std::size_t(row)] - VScrollPos(); }

int TCustomExTreeView::RowOf(const TTreeNode* node) const
{
    RebuildRows();
    if (!node || node->rowGen_ != rowGen_ || std::size_t(node->row_) >= rows_.size() ||
        rows_[std::size_t(node->row_)] != node)
        return -1;
    return node->row_;
}

QRect TCustomExTreeView::NodeRowRect(const TTreeNode* node) const
{
    const int row = RowOf(node);
    if (row < 0)
        return {};
    const int top = RowTop(row);
    return QRect(QPoint(-HScrollPos(), top),
                 QPoint(std::max(ClientWidth(), ClientWidth() + HScrollPos()) - HScrollPos() - 1,
                        top + node->integral_ * ItemHeight() - 1));
}

QRect TCustomExTreeView::NodeTextRect(const TTreeNode* node) const
{
    const QRect row = NodeRowRect(node);
    if (row.isNull())
        return {};
    const int depth = node->level_ + (ShowRoot && (ShowLines || ShowButtons) ? 1 : 0);
    int left = row.left() + depth * indent_ + 3;
    auto* self = const_cast<TCustomExTreeView*>(this);
    auto* n = const_cast<TTreeNode*>(node);
    // Room kept for a state image and the node image, as a stock tree keeps it.
    if (stateImages_ && node->StateIndex >= 0)
        left += stateImages_->Width();
    if (images_)
        left += node->ImageIndex >= 0 ? images_->Width() : images_->Width() - 16;
    // A built-in state gets a column of its own.
    if ((!stateImages_ || node->StateIndex < 0) && HasTreeDrawOption(self->GetNodeDrawOptions(n), tdoDrawStateImage) &&
        self->GetNodeState(n) != tnsStandard)
        left += StateColumnSize().width();
    const int w = fontMetrics().horizontalAdvance(node->text_);
    return QRect(QPoint(left, row.top()), QPoint(left + (node->text_.isEmpty() ? 5 : w + 7) - 1, row.bottom()));
}

TTreeNode* TCustomExTreeView::GetNodeAt(int, int y) const
{
    RebuildRows();
    if (y < 0)
        return nullptr;
    const int contentY = y + VScrollPos();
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
    const int indentX = rowLeft + depth * indent_;
    if (x < indentX - indent_)
        return htOnIndent;
    if (x < indentX + 3)
        return ShowButtons && depth > 0 &&
                       (node->HasChildren() ||
                        HasTreeDrawOption(const_cast<TCustomExTreeView*>(this)->GetNodeDrawOptions(node), tdoForceExpand))
                   ? htOnButton
                   : htOnIndent;
    const QRect text = NodeTextRect(node);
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
    const int row = RowOf(node);
    if (row < 0)
        return;
    const int top = tops_[std::size_t(row)];
    const int bottom = tops_[std::size_t(row) + 1];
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
    if (t < p)
        bar->setValue(t);
    else if (b - p > h)
        bar->setValue(b - t > h ? t : b - h);
}

void TCustomExTreeView::Added(TTreeNode* node) { ApplyNodeHeight(node); }

void TCustomExTreeView::Deleting(TTreeNode* node)
{
    if (hot_ == node)
        hot_ = nullptr;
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
    factor = std::max(1, factor);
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
        if (forAutoSize && !n->IsVisible())
            return;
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
    int width = 0, f = 1, minF = 1, maxF = 1;
    bool resizable = false;
    if (OnMeasureNode)
        OnMeasureNode(this, node, width, f, minF, maxF, resizable);
    return width;
}

void TCustomExTreeView::BeforeDrawFocusRect(TTreeNode* node, QRect& focusRect)
{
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

void TCustomExTreeView::GetNodeHeightFactors(TTreeNode* node, bool& resizable, int& heightFactor,
                                             int& minHeightFactor, int& maxHeightFactor)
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

// ---- painting -----------------------------------------------------------------------------------

void TCustomExTreeView::DrawDottedLine(QPainter& p, int x1, int y1, int x2, int y2) const
{
    p.setPen(Q(TreeLineColor));
    if (x1 == x2) {
        for (int y = std::min(y1, y2); y <= std::max(y1, y2); ++y)
            if (((x1 + y) & 1) == 0)
                p.drawPoint(x1, y);
    } else {
        for (int x = std::min(x1, x2); x <= std::max(x1, x2); ++x)
            if (((x + y1) & 1) == 0)
                p.drawPoint(x, y1);
    }
}

void TCustomExTreeView::DrawExpandButton(QPainter& p, const QRect& r, bool expanded) const
{
    const int cx = (r.left() + r.right() + 1) / 2 - 1;
    const int cy = (r.top() + r.bottom() + 1) / 2;
    p.fillRect(QRect(QPoint(cx - 4, cy - 4), QPoint(cx + 4, cy + 4)), Q(clWindow));
    p.setPen(Q(TreeLineColor));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(QPoint(cx - 4, cy - 4), QPoint(cx + 4, cy + 4)).adjusted(0, 0, -1, -1));
    p.setPen(Qt::black);
    p.drawLine(cx - 2, cy, cx + 2, cy);
    if (!expanded)
        p.drawLine(cx, cy - 2, cx, cy + 2);
}

void TCustomExTreeView::DrawThemedExpandButton(QPainter& p, const QRect& r, bool expanded) const
{
    QStyleOption opt;
    opt.initFrom(this);
    opt.rect = r;
    opt.state = QStyle::State_Enabled | QStyle::State_Children | QStyle::State_Item;
    if (expanded)
        opt.state |= QStyle::State_Open;
    style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, &p, this);
}

void TCustomExTreeView::DrawStateIcon(QPainter& p, const QRect& r, TTreeNodeState s, bool hot) const
{
    const bool small = IsSmallTreeNodeState(s);
    const int base = small ? s - 10 : s;
    const bool radio = base >= tnsRadioCheckedNormal;
    const bool grayed = (base % 2) == 0;
    const int kind = (base - 1) / 2 % 3; // check: 0 checked, 1 unchecked, 2 mixed; radio: 0 checked, 1 unchecked
    QStyleOptionButton opt;
    opt.rect = r;
    opt.state = grayed ? QStyle::State_None : QStyle::State_Enabled;
    if (hot && !grayed)
        opt.state |= QStyle::State_MouseOver;
    if (radio)
        opt.state |= kind == 0 ? QStyle::State_On : QStyle::State_Off;
    else
        opt.state |= kind == 0 ? QStyle::State_On : kind == 2 ? QStyle::State_NoChange : QStyle::State_Off;
    style()->drawPrimitive(radio ? QStyle::PE_IndicatorRadioButton : QStyle::PE_IndicatorCheckBox, &opt, &p, this);
}

void TCustomExTreeView::PaintRow(QPainter& p, TTreeNode* node, TTreeNode* next)
{
    const QRect row = NodeRowRect(node);
    const int depth = node->level_ + (ShowRoot && (ShowLines || ShowButtons) ? 1 : 0);
    const int indentX = depth * indent_;
    const QFont savedFont = font();

    TCustomDrawState state = 0;
    if (node == selected_)
        state |= cdsSelected | (hasFocus() ? cdsFocused : 0u);
    if (node == hot_ && HotTrack)
        state |= cdsHot;
    if (permanentSelection_ && node == selected_)
        state |= cdsFocused;
    else if (!hasFocus() && HideSelection)
        state &= ~(cdsSelected | cdsFocused);

    const TTreeDrawOptions options = GetNodeDrawOptions(node);
    DoBeforeDrawNode(node);
    const bool enabled = IsNodeEnabled(node, false);
    const bool stateEnabled = IsNodeEnabled(node, true);
    const bool keyed = IsNodeKeyed(node);
    if (!enabled)
        state |= cdsDisabled;

    const int rowTop = row.top(), rowBottom = row.bottom() + 1;
    const int lineY = NodeTopAlign ? rowTop + 7 : (rowTop + rowBottom - 1) / 2;
    const TTreeNodeState nodeState = GetNodeState(node);
    QRect textRect = NodeTextRect(node);

    // Background; the last pixel row always keeps the control's colour for the grid line.
    const TColor back = GetNodeBackground(node);
    const TColor nextBack = next ? GetNodeBackground(next) : color_;
    const TTreeDrawOptions nextOptions = next ? GetNodeDrawOptions(next) : DefaultTreeDrawOptions;
    const auto isShort = [this](TTreeDrawOptions o, TColor b) {
        return HasTreeDrawOption(o, tdoNoGridLines) || HasTreeDrawOption(o, tdoShortBackground) ||
               ColorToRGB(b) == ColorToRGB(color_);
    };
    const bool rowShort = isShort(options, back);
    const bool nextShort = !next || isShort(nextOptions, nextBack);
    p.fillRect(QRect(row.left(), rowTop, row.width(), row.height() - 1), Q(back));
    p.fillRect(QRect(row.left(), rowBottom - 1, row.width(), 1), Q(color_));
    if (rowShort) {
        p.fillRect(QRect(QPoint(row.left(), rowTop), QPoint(textRect.left() - 1, rowBottom - 2)), Q(color_));
        if (HasTreeDrawOption(options, tdoDelimitBackground) && ColorToRGB(back) != ColorToRGB(color_)) {
            p.setPen(Q(clSilver));
            p.drawLine(textRect.left() - 1, rowTop, textRect.left() - 1, rowBottom - 1);
        }
    }

    // Connecting lines.
    if (ShowLines) {
        int x = row.left() + indentX + 3;
        for (TTreeNode* n = node; n; n = n->parent_) {
            if (n->level_ == 0 && !ShowRoot)
                break;
            const int vx = x - indent_ + 8;
            TTreeNode* sibling = n->GetNextSibling();
            if (n == node) {
                if (HasTreeDrawOption(options, tdoDrawHorzLine)) {
                    DrawDottedLine(p, vx, lineY, x, lineY);
                    const bool above = n->level_ > 0 || n->index_ > 0;
                    if (above && sibling)
                        DrawDottedLine(p, vx, rowTop, vx, rowBottom - 1);
                    else if (above)
                        DrawDottedLine(p, vx, rowTop, vx, lineY);
                    else if (sibling)
                        DrawDottedLine(p, vx, lineY, vx, rowBottom - 1);
                }
            } else if (HasTreeDrawOption(options, tdoDrawVertLines) && sibling) {
                DrawDottedLine(p, vx, rowTop, vx, rowBottom - 1);
            }
            x -= indent_;
        }
    }

    // Expand button.
    if (ShowButtons && !HasTreeDrawOption(options, tdoDisableCollapse) && depth > 0 &&
        (node->HasChildren() || HasTreeDrawOption(options, tdoForceExpand))) {
        const int top = NodeTopAlign ? rowTop : (rowTop + rowBottom) / 2 - 8;
        const QRect button(row.left() + indentX - indent_, top, 24, 16);
        const bool open = node->HasChildren() && node->expanded_;
        if (ThemesOn())
            DrawThemedExpandButton(p, button, open);
        else
            DrawExpandButton(p, button, open);
    }

    // State icon: a built-in state or the node's state image.
    int x = row.left() + indentX + 3;
    const int imageY = NodeTopAlign ? rowTop : (rowTop + rowBottom) / 2 - 8;
    // Made only for rows that draw images; style 1 draws an image as it is, 0 faded.
    std::optional<TCanvas> canvasHolder;
    const auto canvas = [&] {
        if (!canvasHolder)
            canvasHolder.emplace(&p);
        return &*canvasHolder;
    };
    if (HasTreeDrawOption(options, tdoDrawStateImage) && nodeState != tnsStandard) {
        const TTreeNodeState s = stateEnabled ? nodeState : GrayedTreeNodeState(nodeState);
        const QSize column = StateColumnSize();
        if (ThemesOn()) {
            const int k = IsSmallTreeNodeState(s) ? 1 : 0;
            const bool hot = node == hot_ && [&] {
                const THitTest ht = GetHitTestInfoAt(hoverX_, hoverY_);
                return node->StateIndex > 0 ? ht == htOnStateIcon : ht == htOnIcon;
            }();
            DrawStateIcon(p,
                          QRect(x + 1 + k, (rowTop + rowBottom - column.height()) / 2 + 2 * k + 1,
                                column.width() - 1 - 3 * k, column.height() - 2 - 4 * k),
                          s, hot);
        } else {
            DrawImageFaded(canvas(), x, imageY, stateEnabled ? 1 : 0, TreeImageIndexOfState(s), &TreeImageList());
        }
        x += column.width();
    } else if (HasTreeDrawOption(options, tdoDrawStateImage) && stateImages_ && node->StateIndex >= 0) {
        const int y = NodeTopAlign ? rowTop : (rowTop + rowBottom - stateImages_->Height()) / 2;
        DrawImageFaded(canvas(), x, y, stateEnabled && !IsStateImageDisabled(node) ? 1 : 0, node->StateIndex,
                       stateImages_);
        x += stateImages_->Width();
    }

    // Node image.
    if (HasTreeDrawOption(options, tdoDrawImage)) {
        int index = (state & cdsSelected) ? node->SelectedIndex : node->ImageIndex;
        AdjustImageIndex(node, index);
        if (images_ && index >= 0)
            DrawImageFaded(canvas(), x, imageY, enabled ? 1 : 0, index, images_);
    }

    bool resizable = false;
    int factor = 1, minF = 1, maxF = 1;
    GetNodeHeightFactors(node, resizable, factor, minF, maxF);
    if (HasTreeDrawOption(options, tdoDrawImage) && resizable && factor >= 2) {
        p.setPen(Q(TreeLineColor));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(QPoint(x + 19, rowBottom - 4), QPoint(row.right(), rowBottom - 2)).adjusted(0, 0, -1, -1));
    }

    // Colours.
    bool disabledSelection = false;
    QColor brush, text;
    bool fillText = true;
    if ((state & cdsFocused) || (node == dropTarget_ && node)) {
        brush = Q(clHighlight);
        text = Q(clHighlightText);
        if (!enabled) {
            brush = Q(BlendColors(clHighlight, back, 1, 1));
            disabledSelection = true;
        }
    } else if (state & cdsSelected) {
        brush = Q(clBtnFace);
        text = Q(keyed ? TreeKeyColor : enabled ? clWindowText : clGrayText);
    } else {
        brush = Q(back);
        text = Q(keyed ? TreeKeyColor : enabled ? clWindowText : clGrayText);
        fillText = false;
    }
    QFont f = p.font();
    f.setUnderline((state & cdsHot) != 0);
    p.setFont(f);

    // Text.
    QString caption = node->text_;
    PrepareDrawNodeText(node, state, caption);
    const QFontMetrics fm(p.font());
    QSize measured = formatted_ ? MeasureFormattedText(p, caption.isEmpty() ? QStringLiteral("Gg") : caption, false,
                                                       BottomIndexOffset, TopIndexOffset)
                                : fm.size(0, caption.isEmpty() ? QStringLiteral("Gg") : caption);
    textRect.setRight(textRect.left() + (caption.isEmpty() ? 5 : measured.width() + 7) - 1);
    const int th = measured.height() + 2;
    if (th < textRect.height()) {
        const int top = NodeTopAlign ? rowTop + 7 - th / 2 : (textRect.top() + textRect.bottom() + 1 - th) / 2;
        textRect = QRect(textRect.left(), top, textRect.width(), th);
    }
    if (HasTreeDrawOption(options, tdoDrawText) && !(editNode_ && node == selected_)) {
        QRect r = textRect;
        BeforeDrawNodeText(node, &p, r);
        if (fillText)
            p.fillRect(r, brush);
        p.setPen(text);
        if (formatted_)
            DrawFormattedTextRect(p, caption, r.translated(2, 1), Qt::AlignLeft, false, true, false, nullptr, TopIndexOffset,
                                  BottomIndexOffset);
        else
            p.drawText(r.left() + 2, r.top() + (r.height() - fm.height()) / 2 + fm.ascent(), caption);
    }
    f.setUnderline(false);
    p.setFont(f);

    // Grid line under the row.
    if (gridLines_) {
        int gx = rowShort ? textRect.left() : row.left();
        if (nextShort && next) {
            QRect nr = NodeTextRect(next);
            BeforeDrawNodeText(next, &p, nr);
            int nx = nr.left();
            if (ColorToRGB(back) == ColorToRGB(color_) && ColorToRGB(nextBack) != ColorToRGB(color_))
                --nx;
            if ((nx < gx && !HasTreeDrawOption(nextOptions, tdoNoGridLines)) ||
                HasTreeDrawOption(options, tdoNoGridLines))
                gx = nx;
        } else if (!nextShort) {
            gx = row.left();
        }
        if (!(HasTreeDrawOption(options, tdoNoGridLines) &&
              (!next || HasTreeDrawOption(nextOptions, tdoNoGridLines)))) {
            p.setPen(Q(clSilver));
            p.drawLine(gx, rowBottom - 1, row.right(), rowBottom - 1);
        }
    }

    if (HasTreeDrawOption(options, tdoDrawCustomArea))
        DrawCustomArea(p, row, node, state);

    if (!editNode_ && (state & cdsFocused)) {
        QRect r = textRect;
        BeforeDrawFocusRect(node, r);
        if (!r.isEmpty()) {
            if (disabledSelection) {
                p.setPen(Q(clHighlight));
                p.setBrush(Qt::NoBrush);
                p.drawRect(r.adjusted(0, 0, -1, -1));
            }
            QPen dots(Qt::black, 1, Qt::DotLine);
            p.setPen(dots);
            p.setBrush(Qt::NoBrush);
            p.drawRect(r.adjusted(0, 0, -1, -1));
        }
    }
    contentWidth_ = std::max(contentWidth_, textRect.right() + 1 + HScrollPos());
    if (OnDrawNode)
        OnDrawNode(this, p, row, textRect, node, state);
    if (font() != savedFont)
        setFont(savedFont);
}

void TCustomExTreeView::paintEvent(QPaintEvent* e)
{
    QPainter p(viewport());
    p.fillRect(e->rect(), Q(color_));
    RebuildRows();
    if (HScrollPos() != lastHScroll_ || VScrollPos() != lastVScroll_) {
        lastHScroll_ = HScrollPos();
        lastVScroll_ = VScrollPos();
        Guarded([this] { UpdateEditor(); });
    }
    if (rows_.empty())
        return;
    const int y0 = e->rect().top() + VScrollPos();
    auto it = std::upper_bound(tops_.begin(), tops_.end(), y0);
    std::size_t row = std::size_t(std::max<std::ptrdiff_t>(0, (it - tops_.begin()) - 1));
    for (; row < rows_.size() && RowTop(int(row)) <= e->rect().bottom(); ++row) {
        TTreeNode* next = row + 1 < rows_.size() ? rows_[row + 1] : nullptr;
        p.save();
        Guarded([&] { PaintRow(p, rows_[row], next); });
        p.restore();
    }
    if (horizontalScrollBar()->maximum() < contentWidth_ - ClientWidth())
        horizontalScrollBar()->setRange(0, contentWidth_ - ClientWidth());
    if (resizeMode_ == 1 && pendingFactor_ > 0 && resizeNode_) {
        // Feedback of a row resize in progress: a silver bar where the row's bottom would go.
        const int y = pendingFactor_ * ItemHeight() + resizeRowTop_ - 1;
        p.fillRect(QRect(QPoint(NodeTextLeft(resizeNode_), y - 3), QPoint(ClientWidth(), y)), Q(clSilver));
    }
}

void TCustomExTreeView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    UpdateScrollBars();
    Guarded([this] { UpdateEditor(); });
}

void TCustomExTreeView::scrollContentsBy(int, int)
{
    viewport()->update();
    if (markWindow_)
        PlaceDropMark();
    Guarded([this] { UpdateEditor(); });
}

bool TCustomExTreeView::viewportEvent(QEvent* e)
{
    if (e->type() == QEvent::FontChange)
        InvalidateLayout();
    return QAbstractScrollArea::viewportEvent(e);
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
    self->GetNodeHeightFactors(node, resizable, f, minF, maxF);
    const int bottom = NodeRowRect(node).bottom() + 1;
    return resizable && bottom - ResizeZone <= y && y < bottom ? 1 : -1;
}

void TCustomExTreeView::DoMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers mods, int x, int y)
{
    TTreeNode* node = GetNodeAt(x, y);
    if (button == Qt::LeftButton && node && !node->HasChildren() &&
        HasTreeDrawOption(GetNodeDrawOptions(node), tdoForceExpand)) {
        const int b = -HScrollPos() + node->level_ * indent_;
        if (x >= b + 4 && x <= b + 18) {
            ForceExpand(node);
            return;
        }
    }
    if (button == Qt::RightButton) {
        if (RightClickSelect && node)
            SetSelected(node);
        resizeMode_ = -1;
        return;
    }
    resizeNode_ = node;
    pendingFactor_ = 0;
    savedHotTrack_ = HotTrack;
    resizeMode_ = node ? HitResizeZone(x, y) : -1;
    if (resizeMode_ == 1) {
        resizeRowTop_ = NodeRowRect(node).top();
        HotTrack = false;
        return;
    }
    const THitTest ht = GetHitTestInfoAt(x, y);
    if (ht == htOnButton && node) {
        node->SetExpanded(!node->expanded_);
        return;
    }
    pressPos_ = {x, y};
    // A click on the label of the node already selected edits it, unless a double click follows.
    const bool editClick = button == Qt::LeftButton && node && node == selected_ && ht == htOnLabel && hasFocus();
    if (node && node != selected_ && RowSelect) {
        RowClick(button, mods, x, y);
        SetSelected(node);
    } else if (node && (ht == htOnLabel || ht == htOnStateIcon || ht == htOnIcon)) {
        SetSelected(node);
    }
    if (DragMode == dmAutomatic && node && (ht == htOnIcon || ht == htOnLabel || ht == htOnRight) &&
        CanDragNode(node)) {
        dragNode_ = node;
        BeginDrag(false, -1);
    }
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
        if (dragPending_ && (e->buttons() & Qt::LeftButton) &&
            (pt - dragStart_).manhattanLength() >= dragThreshold_)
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
            int factor = int(std::nearbyint(double(pt.y() - resizeRowTop_) / ih));
            factor = std::min(std::max({factor, 1, minF}), std::max(maxF, 1));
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
        dragPending_ = false;
        if (dragging_)
            FinishDrag(true, pt.x(), pt.y());
        if (resizeMode_ == 1) {
            if (pendingFactor_ > 0 && resizeNode_) {
                TTreeNode* node = resizeNode_;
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
        editTimer_->stop();
        EndEdit(false);
        if (e->button() != Qt::LeftButton)
            return;
        TTreeNode* node = GetNodeAt(pt.x(), pt.y());
        const THitTest ht = GetHitTestInfoAt(pt.x(), pt.y());
        if (ht == htOnLabel && node && node->HasChildren() && ExpandByDblClick) {
            node->SetExpanded(!node->expanded_);
        } else if (ht == htOnButton || ht == htOnIndent || ht == htOnStateIcon || ht == htToLeft) {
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
    if (dragging_ && e->key() == Qt::Key_Escape) {
        Guarded([&] { FinishDrag(false, -1, -1); });
        return;
    }
    if (e->key() == Qt::Key_F2 && selected_ && !ReadOnly) {
        Guarded([&] { StartEdit(selected_); });
        return;
    }
    Guarded([&] {
        RebuildRows();
        TTreeNode* sel = selected_;
        const int row = RowOf(sel);
        const int last = int(rows_.size()) - 1;
        const int page = std::max(1, ClientHeight() / std::max(1, ItemHeight()) - 1);
        const auto go = [&](int r) {
            if (last >= 0)
                SetSelected(rows_[std::size_t(std::clamp(r, 0, last))]);
        };
        switch (e->key()) {
        case Qt::Key_Up: go(row < 0 ? 0 : row - 1); break;
        case Qt::Key_Down: go(row < 0 ? 0 : row + 1); break;
        case Qt::Key_Home: go(0); break;
        case Qt::Key_End: go(last); break;
        case Qt::Key_PageUp: go(row - page); break;
        case Qt::Key_PageDown: go(row + page); break;
        case Qt::Key_Left:
            if (!sel)
                break;
            if (sel->HasChildren() && sel->expanded_)
                sel->Collapse();
            else if (sel->parent_)
                SetSelected(sel->parent_);
            break;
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
        default: e->ignore(); return;
        }
    });
}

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
    if (OnEdited)
        OnEdited(this, node, text);
    node->SetText(text);
    UpdateAutoSize();
}

bool TCustomExTreeView::StartEdit(TTreeNode* node)
{
    editTimer_->stop();
    if (!node || editNode_ || !CanEdit(node))
        return false;
    SetSelected(node);
    if (!editor_) {
        editor_ = new QLineEdit(viewport());
        editor_->installEventFilter(this);
    }
    editNode_ = node;
    const QRect text = NodeTextRect(node);
    const QRect row = NodeRowRect(node);
    const int width = std::max(text.width() + 20, 60);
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
    const bool hadFocus = editor_->hasFocus();
    editor_->hide();
    if (hadFocus)
        setFocus();
    viewport()->update();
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
                return true;
            }
        } else if (e->type() == QEvent::FocusOut) {
            Guarded([&] { EndEdit(false); });
        }
    }
    return QAbstractScrollArea::eventFilter(watched, e);
}

// ---- drag and drop ------------------------------------------------------------------------------

Qt::CursorShape TCustomExTreeViewDragObject::GetDragCursor(bool, int, int) const
{
    if (!tree_->DropNodeTarget())
        return Qt::ForbiddenCursor;
    if (tree_->DropNodeTarget() == tree_->DraggedNode())
        return Qt::ArrowCursor;
    return tree_->DragCursor;
}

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
    editTimer_->stop();
    dragging_ = true;
    DoStartDrag();
    bool accept = true;
    DragOver(dragObject_.get(), pressPos_.x(), pressPos_.y(), dsDragEnter, accept);
    dropAccepted_ = accept;
}

void TCustomExTreeView::DoStartDrag()
{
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
    viewport()->setCursor(CurrentDragCursor());
}

Qt::CursorShape TCustomExTreeView::CurrentDragCursor() const
{
    return dragObject_ ? dragObject_->GetDragCursor(dropAccepted_, 0, 0) : Qt::ArrowCursor;
}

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
    dragging_ = false;
    if (lands)
        DragDrop(dragObject_.get(), x, y);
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
        position = y > (r.top() + r.bottom() + 1) / 2 ? 1 : 0;
    }
    AdjustDropTarget(x, y, node, position);
    accept = node != nullptr;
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
    if (!DragInsertLine && ShowDropTarget && dropTarget_ != dropNode_) {
        dropTarget_ = dropNode_;
        viewport()->update();
    }
}

void TCustomExTreeView::DragDrop(QObject* source, int x, int y)
{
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
    if (markWindow_ && node == markNode_ && position == markPosition_)
        return;
    // Below a node and above its next sibling are one place: no repaint when moving between them.
    const bool samePlace = markWindow_ && markNode_ &&
                           ((markPosition_ == 1 && position == 0 && markNode_->GetNextSibling() == node) ||
                            (markPosition_ == 0 && position == 1 && node->GetNextSibling() == markNode_));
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
    const int line = markPosition_ == 0 ? row.top() : GetNodeBranchRect(markNode_).bottom() + 1;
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
    int x0 = (node_->Level() + (tree_->ShowRoot ? 1 : 0)) * tree_->Indent();
    if (position_ == 2)
        x0 += 2 * tree_->Indent();
    if (x0 >= l)
        return;
    const int arrow = position_ == 2 ? DropArrowDeepIndex : DropArrowIndex;
    const TCustomImageList* shared = SharedImageList();
    if (shared && arrow < shared->Count()) {
        p.drawPixmap(x0 - 15, position_ == 2 ? -4 : -3, shared->Image(arrow));
    } else {
        // Without the shared images: a small arrow of our own pointing at the bar.
        const QPoint tip[] = {{x0 - 12, 1}, {x0 - 12, 11}, {x0 - 2, 6}};
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawPolygon(tip, 3);
    }
    p.fillRect(QRect(QPoint(x0, 4), QPoint(l - 1, 6)), Qt::black);
    p.fillRect(QRect(QPoint(l - 3, 2), QPoint(l - 1, 8)), Qt::black);
}

// ---- the property tree --------------------------------------------------------------------------

TCustomPropTreeView::TCustomPropTreeView(QWidget* parent) : TExTreeView(parent) { SetGridLines(true); }

void TCustomPropTreeView::SetSourceWidth(int w)
{
    if (!showExtraArea_ && w + minParamWidth_ > ClientWidth())
        w = ClientWidth() - minParamWidth_;
    w = std::max(w, minSourceWidth_);
    if (w == sourceWidth_)
        return;
    sourceWidth_ = w;
    viewport()->update();
    UpdateEditor();
    if (OnSourceResize)
        OnSourceResize(this);
}

int TCustomPropTreeView::ParamWidth() const { return showExtraArea_ ? paramWidth_ : ClientWidth() - sourceWidth_; }

void TCustomPropTreeView::SetParamWidth(int w)
{
    w = std::max(w, minParamWidth_);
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
    if (isVisible() && node->IsVisible() && IsNodeEnabled(node, false) && row.bottom() + 1 > 0 &&
        row.top() < ClientHeight())
        ShowEditor(node, this,
                   QRect(QPoint(GetValueLeft(), row.top() - 1), QPoint(GetValueLeft() + ParamWidth() - 1, row.bottom())));
    else
        HideEditor(node);
}

void TCustomPropTreeView::Change()
{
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
    if (!(e->buttons() & Qt::LeftButton) && HitDivider(x) != -1)
        viewport()->setCursor(Qt::SplitHCursor);
}

void TCustomPropTreeView::mouseReleaseEvent(QMouseEvent* e)
{
    TExTreeView::mouseReleaseEvent(e);
    dividerX_ = INT32_MAX;
}
