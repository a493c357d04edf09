// The tree view: painting.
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

QColor Q(TColor c) { return ColorToQColor(c); }

// Themes are on unless the application paints with the classic style.
bool ThemesOn() { return !TMenuColors::IsClassicLook(); }

} // namespace

// ---- painting -----------------------------------------------------------------------------------

void TCustomExTreeView::DrawDottedLine(QPainter& p, int x1, int y1, int x2, int y2) const
{
    p.setPen(Q(TreeLineColor));
    // A dot is drawn where x + y is even, whatever the start point, so the pieces drawn row by row
    // join without a break in the pattern: at x = 11 the dots fall on y = 21, 23 and so on. The
    // ends may come in either order and both are included; a line that is not vertical is drawn
    // level at y1.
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

// Draws a box of 9 by 9 pixels around the centre of r, with a minus when open and a plus when
// closed. For a rectangle of 24 by 16 at the origin the centre is 11, 8 and the box covers 7 to 15
// by 4 to 12.
void TCustomExTreeView::DrawExpandButton(QPainter& p, const QRect& r, bool expanded) const
{
    const int cx = (r.left() + r.right() + 1) / 2 - 1;
    const int cy = (r.top() + r.bottom() + 1) / 2;
    p.fillRect(QRect(QPoint(cx - 4, cy - 4), QPoint(cx + 4, cy + 4)), Q(clWindow));
    p.setPen(Q(TreeLineColor));
    p.setBrush(Qt::NoBrush);
    // A one pixel pen makes drawRect cover one pixel more than the given width and height; the
    // adjustment keeps the frame on the edge of the filled box.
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
    // State_Children is what makes the style draw an expand indicator; without it a branch counts
    // as having nothing to open.
    opt.state = QStyle::State_Enabled | QStyle::State_Children | QStyle::State_Item;
    if (expanded)
        opt.state |= QStyle::State_Open;
    style()->drawPrimitive(QStyle::PE_IndicatorBranch, &opt, &p, this);
}

// Takes the state number apart by arithmetic, so it relies on the order of the enum values: small
// states lie 10 above their normal counterparts, and even numbers are the grayed ones. A change to
// that numbering must be matched here.
void TCustomExTreeView::DrawStateIcon(QPainter& p, const QRect& r, TTreeNodeState s, bool hot) const
{
    const bool small = IsSmallTreeNodeState(s);
    const int base = small ? s - 10 : s;
    const bool radio = base >= tnsRadioCheckedNormal;
    const bool grayed = (base % 2) == 0;
    // Each kind takes two consecutive numbers, normal and grayed: 1 and 2 give 0, 3 and 4 give 1,
    // 5 and 6 give 2, and 7 starts again at 0.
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

// Paints one row from back to front: background, lines, button, icons, text, grid line, custom
// area and focus frame. next is the row below, or null for the last; the grid line between the two
// depends on the options and background of both. The order matters because later parts draw over
// earlier ones, and x moves right as the icons take up room.
void TCustomExTreeView::PaintRow(QPainter& p, TTreeNode* node, TTreeNode* next)
{
    const QRect row = NodeRowRect(node);
    // With ShowRoot, and lines or buttons to draw, the top level gets a column of its own, which
    // moves each row one indent to the right.
    const int depth = node->level_ + (ShowRoot && (ShowLines || ShowButtons) ? 1 : 0);
    const int indentX = depth * indent_;
    const QFont savedFont = font();

    TCustomDrawState state = 0;
    if (node == selected_)
        state |= cdsSelected | (hasFocus() ? cdsFocused : 0u);
    if (node == hot_ && HotTrack)
        state |= cdsHot;
    // A permanent selection keeps its full highlight without the focus. Otherwise HideSelection
    // strips both flags when the focus is elsewhere, and the row is then painted, image included,
    // as if it were not selected.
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
    // The height at which the horizontal line meets the row: the middle, or 7 pixels below the top
    // in top-aligned rows. A row from 40 to 60 gives 49.
    const int lineY = NodeTopAlign ? rowTop + 7 : (rowTop + rowBottom - 1) / 2;
    const TTreeNodeState nodeState = GetNodeState(node);
    QRect textRect = NodeTextRect(node);

    // Background; the last pixel row always keeps the control's colour for the grid line.
    const TColor back = GetNodeBackground(node);
    const TColor nextBack = next ? GetNodeBackground(next) : color_;
    const TTreeDrawOptions nextOptions = next ? GetNodeDrawOptions(next) : DefaultTreeDrawOptions;
    // A short background begins at the text, not at the left edge of the row. A row in the
    // control's own colour counts as short too, since no difference would show.
    const auto isShort = [this](TTreeDrawOptions o, TColor b) {
        return HasTreeDrawOption(o, tdoNoGridLines) || HasTreeDrawOption(o, tdoShortBackground)
               || ColorToRGB(b) == ColorToRGB(color_);
    };
    const bool rowShort = isShort(options, back);
    const bool nextShort = !next || isShort(nextOptions, nextBack);
    p.fillRect(QRect(row.left(), rowTop, row.width(), row.height() - 1), Q(back));
    p.fillRect(QRect(row.left(), rowBottom - 1, row.width(), 1), Q(color_));
    if (rowShort) {
        // Paints the part left of the text back to the control's colour, after the full width was
        // filled above.
        p.fillRect(QRect(QPoint(row.left(), rowTop), QPoint(textRect.left() - 1, rowBottom - 2)), Q(color_));
        if (HasTreeDrawOption(options, tdoDelimitBackground) && ColorToRGB(back) != ColorToRGB(color_)) {
            p.setPen(Q(clSilver));
            p.drawLine(textRect.left() - 1, rowTop, textRect.left() - 1, rowBottom - 1);
        }
    }

    // Connecting lines.
    if (ShowLines) {
        // Start of the icon column. The loop walks from the node up through its parents and moves
        // one indent left per level, so each ancestor gets its own column.
        int x = row.left() + indentX + 3;
        for (TTreeNode* n = node; n; n = n->parent_) {
            if (n->level_ == 0 && !ShowRoot)
                break;
            // With an indent of 19 and depth 2, x starts at 41 and the node's line stands at 30;
            // its parent's is at 11.
            const int vx = x - indent_ + 8;
            TTreeNode* sibling = n->GetNextSibling();
            if (n == node) {
                if (HasTreeDrawOption(options, tdoDrawHorzLine)) {
                    DrawDottedLine(p, vx, lineY, x, lineY);
                    // The line reaches up to a parent or an earlier sibling. Only the very first
                    // top-level node has neither, so its line starts at the middle of the row.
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
    if (ShowButtons && !HasTreeDrawOption(options, tdoDisableCollapse) && depth > 0
        && (node->HasChildren() || HasTreeDrawOption(options, tdoForceExpand))) {
        const int top = NodeTopAlign ? rowTop : (rowTop + rowBottom) / 2 - 8;
        const QRect button(row.left() + indentX - indent_, top, 24, 16);
        // A node shown with a button because of tdoForceExpand has no children yet, so it is drawn
        // closed whatever expanded_ says.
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
            // A small state is drawn in a tighter rectangle within the same column: for a column
            // of 16 by 16 the box is 15 by 14 normally and 12 by 10 when small.
            const int k = IsSmallTreeNodeState(s) ? 1 : 0;
            // Runs the hit test for the hot row alone. Which part of the row counts as this icon
            // depends on StateIndex.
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
        // The node image follows to the right, so the column width is added even though the small
        // box is narrower.
        x += column.width();
    } else if (HasTreeDrawOption(options, tdoDrawStateImage) && stateImages_ && node->StateIndex >= 0) {
        const int y = NodeTopAlign ? rowTop : (rowTop + rowBottom - stateImages_->Height()) / 2;
        DrawImageFaded(canvas(), x, y, stateEnabled && !IsStateImageDisabled(node) ? 1 : 0, node->StateIndex,
                       stateImages_);
        x += stateImages_->Width();
    }

    // Node image.
    if (HasTreeDrawOption(options, tdoDrawImage)) {
        // Uses the flags as adjusted above, so a selection hidden by HideSelection shows the
        // normal image.
        int index = (state & cdsSelected) ? node->SelectedIndex : node->ImageIndex;
        AdjustImageIndex(node, index);
        if (images_ && index >= 0)
            DrawImageFaded(canvas(), x, imageY, enabled ? 1 : 0, index, images_);
    }

    bool resizable = false;
    int factor = 1, minF = 1, maxF = 1;
    GetNodeHeightFactors(node, resizable, factor, minF, maxF);
    // Rows at least two units high get a thin frame near their lower edge, starting beyond the
    // image, as a sign of the resize strip.
    if (HasTreeDrawOption(options, tdoDrawImage) && resizable && factor >= 2) {
        p.setPen(Q(TreeLineColor));
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(QPoint(x + 19, rowBottom - 4), QPoint(row.right(), rowBottom - 2)).adjusted(0, 0, -1, -1));
    }

    // Colours.
    bool disabledSelection = false;
    QColor brush, text;
    bool fillText = true;
    // The drop target borrows the look of a focused row, though its state flags stay unchanged.
    if ((state & cdsFocused) || (node == dropTarget_ && node)) {
        brush = Q(clHighlight);
        text = Q(clHighlightText);
        if (!enabled) {
            // Halfway between the highlight and the row's background, so a disabled node still
            // shows as selected; the frame at the end of the method gets an extra outline for it.
            brush = Q(BlendColors(clHighlight, back, 1, 1));
            disabledSelection = true;
        }
    } else if (state & cdsSelected) {
        brush = Q(clBtnFace);
        text = Q(keyed ? TreeKeyColor : enabled ? clWindowText : clGrayText);
    } else {
        brush = Q(back);
        text = Q(keyed ? TreeKeyColor : enabled ? clWindowText : clGrayText);
        // The row's background is already in place under the text, so no second fill is needed.
        fillText = false;
    }
    QFont f = p.font();
    f.setUnderline((state & cdsHot) != 0);
    p.setFont(f);

    // Text.
    QString caption = node->text_;
    // Works on a copy of the text, so a changed caption affects the drawing and not the node. It
    // has to come before the measuring below.
    PrepareDrawNodeText(node, state, caption);
    const QFontMetrics fm(p.font());
    // An empty caption is measured as "Gg" to get the height of a normal line; its width is then
    // replaced by 5.
    QSize measured = formatted_ ? MeasureFormattedText(p, caption.isEmpty() ? QStringLiteral("Gg") : caption, false,
                                                       BottomIndexOffset, TopIndexOffset)
                                : fm.size(0, caption.isEmpty() ? QStringLiteral("Gg") : caption);
    // Room for the text plus 7 pixels: a caption 40 wide gives a rectangle of 47. The - 1 is there
    // because QRect's right edge is inclusive.
    textRect.setRight(textRect.left() + (caption.isEmpty() ? 5 : measured.width() + 7) - 1);
    const int th = measured.height() + 2;
    // Shrinks the rectangle to the line height and centres it; a text as high as the row or higher
    // keeps the full rectangle.
    if (th < textRect.height()) {
        const int top = NodeTopAlign ? rowTop + 7 - th / 2 : (textRect.top() + textRect.bottom() + 1 - th) / 2;
        textRect = QRect(textRect.left(), top, textRect.width(), th);
    }
    // While the selected node is being edited its text is left out, since the editor stands in its
    // place.
    if (HasTreeDrawOption(options, tdoDrawText) && !(editNode_ && node == selected_)) {
        // A copy, so that a change made by BeforeDrawNodeText does not reach the grid line, the
        // focus frame or the content width.
        QRect r = textRect;
        BeforeDrawNodeText(node, &p, r);
        if (fillText)
            p.fillRect(r, brush);
        p.setPen(text);
        if (formatted_)
            DrawFormattedTextRect(p, caption, r.translated(2, 1), Qt::AlignLeft, false, true, false, nullptr,
                                  TopIndexOffset, BottomIndexOffset);
        else
            p.drawText(r.left() + 2, r.top() + (r.height() - fm.height()) / 2 + fm.ascent(), caption);
    }
    f.setUnderline(false);
    p.setFont(f);

    // Grid line under the row.
    if (gridLines_) {
        // The line begins where the colour of this row or the next begins. With this text at 60
        // and the next at 41, both short, it starts at 41; a next row with a full background pulls
        // it to the left edge.
        int gx = rowShort ? textRect.left() : row.left();
        if (nextShort && next) {
            QRect nr = NodeTextRect(next);
            BeforeDrawNodeText(next, &p, nr);
            int nx = nr.left();
            if (ColorToRGB(back) == ColorToRGB(color_) && ColorToRGB(nextBack) != ColorToRGB(color_))
                --nx;
            if ((nx < gx && !HasTreeDrawOption(nextOptions, tdoNoGridLines))
                || HasTreeDrawOption(options, tdoNoGridLines))
                gx = nx;
        } else if (!nextShort) {
            gx = row.left();
        }
        // The line belongs to both rows, so it is left out only when this row refuses it and the
        // next one does too or does not exist.
        if (!(HasTreeDrawOption(options, tdoNoGridLines)
              && (!next || HasTreeDrawOption(nextOptions, tdoNoGridLines)))) {
            p.setPen(Q(clSilver));
            p.drawLine(gx, rowBottom - 1, row.right(), rowBottom - 1);
        }
    }

    if (HasTreeDrawOption(options, tdoDrawCustomArea))
        DrawCustomArea(p, row, node, state);

    if (!editNode_ && (state & cdsFocused)) {
        QRect r = textRect;
        BeforeDrawFocusRect(node, r);
        // BeforeDrawFocusRect can suppress the frame by handing back an empty rectangle.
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
    // The widest row is learned while painting. The scroll offset turns the position on screen
    // into one within the content; paintEvent uses the result for the scroll bar.
    contentWidth_ = std::max(contentWidth_, textRect.right() + 1 + HScrollPos());
    if (OnDrawNode)
        OnDrawNode(this, p, row, textRect, node, state);
    // Undoes a font change made on the control by a handler during the painting, so it does not
    // carry over to the next row.
    if (font() != savedFont)
        setFont(savedFont);
}

void TCustomExTreeView::paintEvent(QPaintEvent* e)
{
    QPainter p(viewport());
    p.fillRect(e->rect(), Q(color_));
    RebuildRows();
    // Painting can find the view scrolled since the last time; the editor is then moved to follow
    // its node.
    if (HScrollPos() != lastHScroll_ || VScrollPos() != lastVScroll_) {
        lastHScroll_ = HScrollPos();
        lastVScroll_ = VScrollPos();
        Guarded([this] { UpdateEditor(); });
    }
    if (rows_.empty())
        return;
    const int y0 = e->rect().top() + VScrollPos();
    // Finds the last row that starts at or above y0: with tops 0, 20, 40 and y0 = 25, upper_bound
    // points at 40 and the step back gives row 1. The max covers a y0 before the first top.
    auto it = std::upper_bound(tops_.begin(), tops_.end(), y0);
    std::size_t row = std::size_t(std::max<std::ptrdiff_t>(0, (it - tops_.begin()) - 1));
    for (; row < rows_.size() && RowTop(int(row)) <= e->rect().bottom(); ++row) {
        TTreeNode* next = row + 1 < rows_.size() ? rows_[row + 1] : nullptr;
        // Each row leaves its own pen, brush and font behind; the restore gives the next row a
        // fresh start.
        p.save();
        Guarded([&] { PaintRow(p, rows_[row], next); });
        p.restore();
    }
    // The range is only widened here, as further rows turn out to be wider than those painted so
    // far.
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
    // The whole viewport is repainted instead of having its pixels shifted.
    viewport()->update();
    // The mark is a child window with a fixed position in the viewport, so it has to be placed
    // again to stay at its node.
    if (markWindow_)
        PlaceDropMark();
    Guarded([this] { UpdateEditor(); });
}

bool TCustomExTreeView::viewportEvent(QEvent* e)
{
    // Row heights and text widths depend on the font, so the layout is dropped before the base
    // class handles the event.
    if (e->type() == QEvent::FontChange)
        InvalidateLayout();
    return QAbstractScrollArea::viewportEvent(e);
}
