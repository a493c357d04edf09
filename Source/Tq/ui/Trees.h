// Owner-drawn trees. TTreeNodes is a light node model (flat visible-row list rebuilt lazily, so
// trees of 10^5 nodes stay cheap); TCustomExTreeView paints every row itself: dotted lines,
// expand buttons, built-in check/radio states, per-node backgrounds, grid lines, rows several
// lines high that the mouse can resize, and a custom area. TCustomPropTreeView adds a caption and
// a value column (and an optional extra area) with draggable dividers and in-place editor hooks.
// Nodes carry images and state images; labels can be edited in place; nodes are dragged within
// the tree with a drop mark showing where they would land.
#pragma once
#include "StdImgs.h"
#include "SysColors.h"

#include <QAbstractScrollArea>
#include <QPainter>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QLineEdit;
class QMetaObject;
class QObject;

enum TTreeNodeState : std::uint8_t {
    tnsStandard,
    tnsCheckCheckedNormal,
    tnsCheckCheckedGrayed,
    tnsCheckUncheckedNormal,
    tnsCheckUncheckedGrayed,
    tnsCheckMixedNormal,
    tnsCheckMixedGrayed,
    tnsRadioCheckedNormal,
    tnsRadioCheckedGrayed,
    tnsRadioUncheckedNormal,
    tnsRadioUncheckedGrayed,
    tnsCheckCheckedNormalSmall,
    tnsCheckCheckedGrayedSmall,
    tnsCheckUncheckedNormalSmall,
    tnsCheckUncheckedGrayedSmall,
    tnsCheckMixedNormalSmall,
    tnsCheckMixedGrayedSmall,
    tnsRadioCheckedNormalSmall,
    tnsRadioCheckedGrayedSmall,
    tnsRadioUncheckedNormalSmall,
    tnsRadioUncheckedGrayedSmall,
};

// The built-in state a StateIndex code (1581..1600) asks for; any other code is tnsStandard.
TTreeNodeState TreeNodeStateOfIndex(int stateIndex);
// A normal state's grayed twin; grayed states and tnsStandard are returned unchanged.
TTreeNodeState GrayedTreeNodeState(TTreeNodeState state);
bool IsSmallTreeNodeState(TTreeNodeState state);
// Index of the state's image in the TreeImageList strip, -1 for tnsStandard.
int TreeImageIndexOfState(TTreeNodeState state);

enum TTreeDrawOption : int {
    tdoDrawVertLines,
    tdoDrawHorzLine,
    tdoDrawStateImage,
    tdoDrawImage,
    tdoDrawText,
    tdoDrawCustomArea,
    tdoShortBackground,
    tdoDelimitBackground,
    tdoDisableCollapse,
    tdoForceExpand,
    tdoNoGridLines,
};
using TTreeDrawOptions = std::uint16_t;
constexpr TTreeDrawOptions TreeDrawOptionBit(TTreeDrawOption o) { return TTreeDrawOptions(1u << o); }
constexpr bool HasTreeDrawOption(TTreeDrawOptions s, TTreeDrawOption o) { return (s & TreeDrawOptionBit(o)) != 0; }
constexpr TTreeDrawOptions DefaultTreeDrawOptions = 0xBF;

constexpr TColor TreeKeyColor = RGB(0, 0, 255);
constexpr TColor TreeLineColor = RGB(153, 168, 172);

enum TCustomDrawStateFlag : unsigned {
    cdsSelected = 1,
    cdsDisabled = 2,
    cdsFocused = 4,
    cdsHot = 8,
};
using TCustomDrawState = unsigned;

enum THitTest { htNowhere, htOnButton, htOnIndent, htOnStateIcon, htOnIcon, htOnLabel, htOnRight, htToLeft };

class QTimer;
class TTreeNodes;
class TCustomExTreeView;
class TCustomExTreeViewDragObject;

// The built-in state images (the strip "EXTREEIMAGELIST"): the check and radio states, in the
// order TreeImageIndexOfState gives, drawn while the application has no themed style.
class TTreeImageList : public TStandardImageList {
    Q_OBJECT
public:
    explicit TTreeImageList(QObject* owner = nullptr);
};
// The process's instance, created on first use.
TTreeImageList& TreeImageList();
// Shutdown step: frees TreeImageList.
void FinalizeTrees();
// Starts a tree's edit-on-click timer for ms; tests replace it to run the wait on a fake clock.
// An empty function restores the real start.
void SetTreeEditTimerStart(std::function<void(QTimer& timer, int ms)> start);

// Where MoveTo puts a node relative to the destination.
enum TNodeAttachMode { naAdd, naAddFirst, naAddChild, naAddChildFirst, naInsert };

class TTreeNode {
public:
    QString Text() const { return text_; }
    void SetText(const QString& text);
    int ImageIndex = -1;
    int SelectedIndex = -1;
    int StateIndex = -1;
    QObject* Data = nullptr;

    TTreeNode* Parent() const { return parent_; }
    int Level() const { return level_; }
    int Index() const { return index_; }
    int Count() const { return int(children_.size()); }
    bool HasChildren() const { return !children_.empty(); }
    TTreeNode* Item(int i) const { return children_.at(std::size_t(i)).get(); }
    TTreeNode* GetNextSibling() const;
    TTreeNode* GetLastChild() const { return children_.empty() ? nullptr : children_.back().get(); }
    bool Expanded() const { return expanded_; }
    void SetExpanded(bool value);
    void Expand() { SetExpanded(true); }
    void Collapse() { SetExpanded(false); }
    // Every ancestor expanded.
    bool IsVisible() const;
    // Row height in item heights (the integral height), at least 1.
    int IntegralHeight() const { return integral_; }
    bool HasAsParent(const TTreeNode* ancestor) const;
    // Moves the node (with its subtree) beside or under dest; a move into the node's own subtree
    // is refused and leaves the tree as it was.
    void MoveTo(TTreeNode* dest, TNodeAttachMode mode);

private:
    friend class TTreeNodes;
    friend class TCustomExTreeView;
    TTreeNodes* owner_ = nullptr;
    TTreeNode* parent_ = nullptr;
    std::vector<std::unique_ptr<TTreeNode>> children_;
    QString text_;
    int level_ = 0;
    int index_ = 0;
    int integral_ = 1;
    bool expanded_ = false;
    // Row in the view's visible-row cache, valid while rowGen_ matches the cache's generation.
    int row_ = -1;
    unsigned rowGen_ = 0;
};

class TTreeNodes {
public:
    explicit TTreeNodes(TCustomExTreeView& tree);
    ~TTreeNodes();
    // Appends a child of parent (a root node for nullptr).
    TTreeNode* AddChild(TTreeNode* parent, const QString& text);
    void Delete(TTreeNode* node);
    void Clear();
    // Inserts a new node before sibling (under sibling's parent); appends a root for nullptr.
    TTreeNode* Insert(TTreeNode* sibling, const QString& text);
    TTreeNode* AddChildFirst(TTreeNode* parent, const QString& text);
    // Moves node with its subtree before sibling; both have the same parent.
    void MoveBefore(TTreeNode* node, TTreeNode* sibling);
    int Count() const { return count_; }
    int RootCount() const { return int(roots_.size()); }
    TTreeNode* Root(int i) const { return roots_.at(std::size_t(i)).get(); }
    TTreeNode* GetFirstNode() const { return roots_.empty() ? nullptr : roots_.front().get(); }
    void BeginUpdate() { ++updating_; }
    void EndUpdate();
    bool Updating() const { return updating_ > 0; }
    // Calls f for every node in index (pre-)order.
    void ForEach(const std::function<void(TTreeNode*)>& f) const;

private:
    friend class TTreeNode;
    TCustomExTreeView& tree_;
    TTreeNode* InsertAt(TTreeNode* parent, std::size_t at, const QString& text);
    std::vector<std::unique_ptr<TTreeNode>> roots_;
    int count_ = 0;
    int updating_ = 0;
    std::vector<std::unique_ptr<TTreeNode>>& SiblingsOf(TTreeNode* parent)
    {
        return parent ? parent->children_ : roots_;
    }
    static void Renumber(std::vector<std::unique_ptr<TTreeNode>>& list, std::size_t from);
};

class TCustomExTreeView : public QAbstractScrollArea {
    Q_OBJECT
public:
    using TDrawNodeEvent = std::function<void(TCustomExTreeView*, QPainter&, const QRect& rect, const QRect& textRect,
                                              TTreeNode*, TCustomDrawState)>;
    using TNodeEvent = std::function<void(TCustomExTreeView*, TTreeNode*)>;
    using TGetNodeDrawOptionsEvent = std::function<void(TCustomExTreeView*, TTreeNode*, TTreeDrawOptions&)>;
    using TGetNodeBackgroundEvent = std::function<void(TCustomExTreeView*, TTreeNode*, TColor&)>;
    using TBeforeDrawNodeTextEvent = std::function<void(TCustomExTreeView*, TTreeNode*, QPainter*, QRect&)>;
    using TBeforeDrawFocusRectEvent = std::function<void(TCustomExTreeView*, TTreeNode*, QRect&)>;
    using TPrepareNodeDrawTextEvent = std::function<void(TCustomExTreeView*, TTreeNode*, TCustomDrawState, QString&)>;
    using TMeasureNodeEvent = std::function<void(TCustomExTreeView*, TTreeNode*, int& width, int& heightFactor,
                                                 int& minHeightFactor, int& maxHeightFactor, bool& resizable)>;
    using TNodeResizeEvent = std::function<void(TCustomExTreeView*, TTreeNode*, int heightFactor)>;
    using TGetNodeStateEvent = std::function<void(TCustomExTreeView*, TTreeNode*, TTreeNodeState&)>;
    using TGetNodeStatusEvent =
        std::function<void(TCustomExTreeView*, TTreeNode*, bool forLayerIcon, bool& enabled, bool& keyed)>;
    using TSetAutoSizeEvent = std::function<void(TCustomExTreeView*, int w, int h, bool& handled)>;
    using TNotifyEvent = std::function<void(QObject*)>;
    enum TDragMode { dmManual, dmAutomatic };
    enum TDragState { dsDragEnter, dsDragLeave, dsDragMove };
    using TDragOverEvent =
        std::function<void(TCustomExTreeView*, QObject* source, int x, int y, TDragState, bool& accept)>;
    using TDragDropEvent = std::function<void(TCustomExTreeView*, QObject* source, int x, int y)>;
    using TEndDragEvent = std::function<void(TCustomExTreeView*, QObject* target, int x, int y)>;
    using TEditingEvent = std::function<void(TCustomExTreeView*, TTreeNode*, bool& allowEdit)>;
    using TEditedEvent = std::function<void(TCustomExTreeView*, TTreeNode*, QString& text)>;

    explicit TCustomExTreeView(QWidget* parent = nullptr);
    ~TCustomExTreeView() override;

    TTreeNodes& Items() { return *items_; }
    const TTreeNodes& Items() const { return *items_; }
    TTreeNode* Selected() const { return selected_; }
    void SetSelected(TTreeNode* node);

    // Platform tree-view properties this control uses.
    int Indent() const { return indent_; }
    void SetIndent(int v);
    bool ShowRoot = true;
    bool ShowLines = true;
    bool ShowButtons = true;
    bool HideSelection = true;
    bool RowSelect = false;
    bool RightClickSelect = false;
    bool HotTrack = false;
    TColor Color() const { return color_; }
    void SetColor(TColor c);
    // Borrowed image lists: node images and state images by index.
    TCustomImageList* Images() const { return images_; }
    void SetImages(TCustomImageList* list);
    TCustomImageList* StateImages() const { return stateImages_; }
    void SetStateImages(TCustomImageList* list);
    bool ReadOnly = false;
    TDragMode DragMode = dmManual;
    Qt::CursorShape DragCursor = Qt::DragMoveCursor;

    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool v);
    bool AutoTrackInParent = false;
    bool FollowMouse = false;
    bool GridLines() const { return gridLines_; }
    void SetGridLines(bool v);
    bool PermanentSelection() const { return permanentSelection_; }
    void SetPermanentSelection(bool v);
    bool HorizontalScroller() const { return horizontalScroller_; }
    void SetHorizontalScroller(bool v);
    bool ShowScrollers() const { return showScrollers_; }
    void SetShowScrollers(bool v);
    bool ExpandByDblClick = true;
    bool NodeTopAlign = true;
    bool Formatted() const { return formatted_; }
    void SetFormatted(bool v);
    int TopIndexOffset = 2;
    int BottomIndexOffset = 2;
    bool DragSameLevel = false;
    bool DragInsertLine = true;
    bool ShowDropTarget = true;

    TDrawNodeEvent OnDrawNode;
    TNodeEvent OnBeforeDrawNode;
    TGetNodeDrawOptionsEvent OnGetNodeDrawOptions;
    TGetNodeBackgroundEvent OnGetNodeBackground;
    TBeforeDrawNodeTextEvent OnBeforeDrawNodeText;
    TBeforeDrawFocusRectEvent OnBeforeDrawFocusRect;
    TPrepareNodeDrawTextEvent OnPrepareDrawNodeText;
    TMeasureNodeEvent OnMeasureNode;
    TNodeResizeEvent OnNodeResize;
    TGetNodeStateEvent OnGetNodeState;
    TGetNodeStatusEvent OnGetNodeStatus;
    TSetAutoSizeEvent OnSetAutoSize;
    TNotifyEvent OnChange;
    TNotifyEvent OnDblClick;
    TNodeEvent OnExpanded;
    TNodeEvent OnCollapsed;
    TDragOverEvent OnDragOver;
    TDragDropEvent OnDragDrop;
    TEndDragEvent OnEndDrag;
    TEditingEvent OnEditing;
    TEditedEvent OnEdited;

    // The height of one line of a row.
    int ItemHeight() const;
    // Rows in display order (nodes whose ancestors are all expanded).
    const std::vector<TTreeNode*>& VisibleRows() const;
    // The node's full row in client coordinates (empty when it is not visible).
    QRect NodeRowRect(const TTreeNode* node) const;
    // The text rectangle the painter uses for the node (client coordinates, before text measuring).
    QRect NodeTextRect(const TTreeNode* node) const;
    int NodeTextLeft(const TTreeNode* node) const { return NodeTextRect(node).left(); }
    TTreeNode* GetNodeAt(int x, int y) const;
    THitTest GetHitTestInfoAt(int x, int y) const;
    // Content size as the automatic sizing computes it.
    QSize CalcContentSize(bool forAutoSize) const;
    // Repaints the row under (x, y) and the one hovered before; with aClass, the node's Data of that
    // class and the node are returned.
    void TrackHover(int x, int y, QObject*& obj, const QMetaObject* aClass, TTreeNode*& node);
    int HScrollPos() const;
    int VScrollPos() const;
    int ClientWidth() const;
    int ClientHeight() const;
    // Re-applies the height factor of a node (or of all nodes) from GetNodeHeightFactors.
    void ApplyNodeHeight(TTreeNode* node);
    void ApplyAllNodeHeights();
    int ResizeMode() const { return resizeMode_; }

    // Redrawing switched off and on (the platform's redraw message): while off, expanding and
    // collapsing neither re-size nor repaint; switching on re-applies every node's height.
    void SetRedraw(bool on);
    bool RedrawOff() const { return redrawOff_; }

    // Label editing: an editor over the node's text; Enter or leaving it takes the text, Escape
    // drops it. StartEdit returns false when CanEdit refuses.
    bool StartEdit(TTreeNode* node);
    void EndEdit(bool cancel);
    bool IsEditing() const { return editNode_ != nullptr; }
    TTreeNode* EditingNode() const { return editNode_; }
    QLineEdit* EditControl() const { return editor_; }

    // Dragging. BeginDrag(false, -1) starts once the mouse has moved the platform's drag distance.
    void BeginDrag(bool immediate, int threshold = -1);
    void CancelDrag();
    bool Dragging() const { return dragging_; }
    TTreeNode* DraggedNode() const { return dragNode_; }
    TTreeNode* DropNodeTarget() const { return dropNode_; }
    int DropPosition() const { return dropPosition_; }
    // The node highlighted as the drop target (ShowDropTarget without the drop mark).
    TTreeNode* DropTarget() const { return dropTarget_; }
    // The drop mark's node and position, and its window (null while no mark is shown).
    TTreeNode* DropMarkNode() const { return markNode_; }
    int DropMarkPosition() const { return markPosition_; }
    QWidget* DropMarkWindow() const;
    // Drag messages from a source (this tree, its drag object or another control).
    virtual void DragOver(QObject* source, int x, int y, TDragState state, bool& accept);
    virtual void DragDrop(QObject* source, int x, int y);
    void ShowDropMark(TTreeNode* node, int position);
    // The rectangle from the node's row top down to the top of its next sibling (or the bottom of
    // its last visible descendant).
    QRect GetNodeBranchRect(TTreeNode* node) const;
    // The tree offers no drag images.
    QObject* GetDragImages() const { return nullptr; }
    // The cursor the drag shows now.
    Qt::CursorShape CurrentDragCursor() const;

    virtual void RowClick(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    virtual void ForceExpand(TTreeNode* node);
    virtual void DoSetAutoSize(int w, int h);
    virtual bool IsNodeEnabled(TTreeNode* node, bool forLayerIcon);
    virtual bool IsNodeKeyed(TTreeNode* node);
    virtual void UpdateEditor();
    virtual void DrawCustomArea(QPainter& canvas, const QRect& rect, TTreeNode* node, TCustomDrawState state);
    virtual TTreeNodeState GetNodeState(TTreeNode* node);
    virtual bool IsStateImageDisabled(TTreeNode* node);
    virtual Qt::CursorShape GetCursorAt(int x, int y, bool& has);
    virtual void DoBeforeDrawNode(TTreeNode* node);
    virtual TTreeDrawOptions GetNodeDrawOptions(TTreeNode* node);
    virtual void AdjustImageIndex(TTreeNode* node, int& imageIndex);
    virtual int MeasureNodeWidth(TTreeNode* node);
    virtual void BeforeDrawFocusRect(TTreeNode* node, QRect& focusRect);
    virtual void BeforeDrawNodeText(TTreeNode* node, QPainter* canvas, QRect& textRect);
    virtual void PrepareDrawNodeText(TTreeNode* node, TCustomDrawState state, QString& text);
    virtual void GetNodeHeightFactors(TTreeNode* node, bool& resizable, int& heightFactor, int& minHeightFactor,
                                      int& maxHeightFactor);
    virtual void DoNodeResize(TTreeNode* node, int heightFactor);
    virtual TColor GetNodeBackground(TTreeNode* node);
    virtual bool CanDragNode(TTreeNode* node);
    virtual void AdjustDropTarget(int x, int y, TTreeNode*& node, int& position);
    virtual void DropNode(int x, int y, TTreeNode* node, int position);
    virtual bool CanEdit(TTreeNode* node);
    // A finished label edit: OnEdited may change the text before the node takes it.
    virtual void Edit(TTreeNode* node, QString& text);
    // Rows changed and wait to be laid out; the whole viewport is due for a repaint meanwhile.
    bool LayoutPending() const { return layoutPending_; }

protected:
    friend class TTreeNodes;
    friend class TTreeNode;
    virtual void Change();
    virtual void Added(TTreeNode* node);
    virtual void Deleting(TTreeNode* node);
    virtual void Expanded(TTreeNode* node);
    virtual void Collapsed(TTreeNode* node);
    // Paints one row in client coordinates.
    virtual void PaintRow(QPainter& p, TTreeNode* node, TTreeNode* next);
    int HitResizeZone(int x, int y) const;

    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* e) override;

    virtual void DoStartDrag();
    virtual void DoEndDrag(QObject* target, int x, int y);
    void InvalidateLayout();
    void UpdateScrollBars();
    // The scroll bars as the rows now are, when a change has not yet brought them up to date.
    void SettleLayout();
    void UpdateAutoSize();
    void EnsureVisible(TTreeNode* node);
    // Runs a handler without letting an exception leave the event handler.
    template <class F>
    void Guarded(F&& f)
    {
        try {
            f();
        } catch (...) {
            // A handler's failure must not leave the Qt event loop; the row simply stays as it was.
        }
    }

private:
    void RebuildRows() const;
    int RowTop(int row) const;
    int RowOf(const TTreeNode* node) const;
    void DoMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers mods, int x, int y);
    void DrawDottedLine(QPainter& p, int x1, int y1, int x2, int y2) const;
    void DrawExpandButton(QPainter& p, const QRect& r, bool expanded) const;
    void DrawStateIcon(QPainter& p, const QRect& r, TTreeNodeState s, bool hot) const;
    void DrawThemedExpandButton(QPainter& p, const QRect& r, bool expanded) const;
    void TrackSelectionInParent();
    QSize StateColumnSize() const;
    void StartDragging();
    void DragMove(int x, int y);
    void FinishDrag(bool drop, int x, int y);
    void PlaceDropMark();
    bool eventFilter(QObject* watched, QEvent* e) override;

    std::unique_ptr<TTreeNodes> items_;
    TTreeNode* selected_ = nullptr;
    TTreeNode* hot_ = nullptr;
    int indent_ = 19;
    TColor color_ = clWindow;
    bool autoSize_ = false;
    bool gridLines_ = false;
    bool permanentSelection_ = false;
    bool horizontalScroller_ = true;
    bool showScrollers_ = true;
    bool formatted_ = false;
    // Row layout cache: visible nodes and the prefix sums of their tops.
    mutable bool rowsDirty_ = true;
    bool layoutPending_ = false; // the scroll bars wait for the end of a run of changes
    mutable std::vector<TTreeNode*> rows_;
    mutable std::vector<int> tops_;
    mutable unsigned rowGen_ = 0;
    // Widest row painted so far (content coordinates): the horizontal scroll range grows with it.
    int contentWidth_ = 0;
    int lastHScroll_ = 0;
    int lastVScroll_ = 0;
    // Row resizing.
    int resizeMode_ = -1;
    TTreeNode* resizeNode_ = nullptr;
    int pendingFactor_ = 0;
    int resizeRowTop_ = 0;
    bool savedHotTrack_ = false;
    int hoverY_ = -1;
    // The selected node went inside a batch update; the change is reported when the batch ends.
    bool selectionLost_ = false;
    QPointer<TCustomImageList> images_;
    QPointer<TCustomImageList> stateImages_;
    bool redrawOff_ = false;
    // Label editing.
    QLineEdit* editor_ = nullptr;
    TTreeNode* editNode_ = nullptr;
    // Dragging: pending until the mouse moves far enough, then dragging.
    bool dragPending_ = false;
    bool dragging_ = false;
    QPoint dragStart_;
    int dragThreshold_ = -1;
    TTreeNode* dragNode_ = nullptr;
    TTreeNode* dropNode_ = nullptr;
    int dropPosition_ = 0;
    TTreeNode* dropTarget_ = nullptr;
    bool dropAccepted_ = false;
    TTreeNode* markNode_ = nullptr;
    int markPosition_ = 0;
    std::unique_ptr<QWidget> markWindow_;
    std::unique_ptr<TCustomExTreeViewDragObject> dragObject_;
    QPoint pressPos_;
    int hoverX_ = -1;
    // A click on the selected node's label starts editing once no double click follows.
    QTimer* editTimer_ = nullptr;
};

// The drag object of a tree: the cursor tells whether and where a drop would land.
class TCustomExTreeViewDragObject : public QObject {
    Q_OBJECT
public:
    explicit TCustomExTreeViewDragObject(TCustomExTreeView* tree) : tree_(tree) {}
    TCustomExTreeView* Control() const { return tree_; }
    // No drop node: no-drop; over the dragged node itself: the arrow; else the tree's DragCursor.
    Qt::CursorShape GetDragCursor(bool accepted, int x, int y) const;

private:
    TCustomExTreeView* tree_;
};

// The drop mark: a strip as wide as the tree with an arrow and a bar where the node would land.
// The mouse passes through it and only the mark itself is painted over the rows.
class TDragDestWindow : public QWidget {
    Q_OBJECT
public:
    TDragDestWindow(TCustomExTreeView* tree, QWidget* parent);
    void SetMark(TTreeNode* node, int position);
    TTreeNode* Node() const { return node_; }
    int Position() const { return position_; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    TCustomExTreeView* tree_;
    TTreeNode* node_ = nullptr;
    int position_ = 0;
};

class TExTreeView : public TCustomExTreeView {
    Q_OBJECT
public:
    using TCustomExTreeView::TCustomExTreeView;
};

class TCustomPropTreeView : public TExTreeView {
    Q_OBJECT
public:
    explicit TCustomPropTreeView(QWidget* parent = nullptr);

    int SourceWidth() const { return sourceWidth_; }
    void SetSourceWidth(int w);
    int ParamWidth() const;
    void SetParamWidth(int w);
    int MinSourceWidth() const { return minSourceWidth_; }
    void SetMinSourceWidth(int w);
    int MinParamWidth() const { return minParamWidth_; }
    void SetMinParamWidth(int w);
    bool ShowExtraArea() const { return showExtraArea_; }
    void SetShowExtraArea(bool v);
    bool AllowSourceResizing = true;
    int TreeWidth() const { return SourceWidth() + ParamWidth(); }
    TNotifyEvent OnSourceResize;

    int GetValueLeft() const { return sourceWidth_ - HScrollPos(); }
    int GetExtraAreaLeft() const { return TreeWidth() - HScrollPos(); }
    int HitDivider(int x) const;
    TTreeNode* EditorNode() const { return editorNode_; }

    virtual void DrawExtraArea(TTreeNode* node, QPainter& canvas, TCustomDrawState state, const QRect& rect);
    virtual void DrawValueCell(TTreeNode* node, QPainter& canvas, TCustomDrawState state, const QRect& rect);
    virtual void ShowEditor(TTreeNode* node, QWidget* parent, const QRect& rect);
    virtual void HideEditor(TTreeNode* node);

    void UpdateEditor() override;
    void DrawCustomArea(QPainter& canvas, const QRect& rect, TTreeNode* node, TCustomDrawState state) override;

protected:
    void Change() override;
    void Deleting(TTreeNode* node) override;
    void resizeEvent(QResizeEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    int sourceWidth_ = 250;
    int paramWidth_ = 100;
    int minSourceWidth_ = 100;
    int minParamWidth_ = 100;
    bool showExtraArea_ = false;
    int dividerMode_ = -1;
    int dividerX_ = INT32_MAX;
    int dividerWidth_ = 0;
    TTreeNode* editorNode_ = nullptr;
};
