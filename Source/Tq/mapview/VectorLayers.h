// A vector layer that keeps its figures itself, with an R-tree over their extents: what the
// vector view edits when no other layer kind supplies figures. Figure changes are recorded in the
// composition's undo list, and additions and removals too.
#pragma once
#include "SpIndex.h"
#include "VectorContainers.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TSeamFill;

class TFigureVectorLayer : public TVectorLayer {
public:
    static const TLayerClassInfo ClassInfo;
    TFigureVectorLayer(TCompositionPage* Page, TFolderLayer* Parent);
    ~TFigureVectorLayer() override;
    TLayerClass GetClass() const override { return &ClassInfo; }

    // --- Figures ---------------------------------------------------------------------------
    int FigureCount() const;
    TFigure* GetFigure(int Index) const;
    int IndexOfFigure(const TFigure* Figure) const;
    // The owner interface new figures of this layer are made with. A figure's edits reach the
    // undo list once AddFigure has taken it; those before are part of the addition.
    IFigureEvents* FigureOwner();
    // Takes the figure (made with FigureOwner); the addition is undoable. The views show it
    // after Refresh or the composition's RefreshViews.
    TFigure* AddFigure(std::unique_ptr<TFigure> Figure);
    // The figures inside Rect through the index (what CollectFigures adds), as a list.
    std::vector<TFigure*> FiguresIn(const TModelRect& Rect);

    // --- Settings ---------------------------------------------------------------------------
    double SnapTolerance = 1;
    uint8_t Flags = 0;
    bool Linked = false;
    std::vector<TGUID> LinkedIds;
    std::vector<IVectorLayerDataset*> Datasets;
    // Counts of the commit operations (what a layer bound to storage would write).
    int FigureCommits = 0, PointCommits = 0, LinkedCommits = 0;

    // --- TVectorLayer -------------------------------------------------------------------------
    double Tolerance() const override { return SnapTolerance; }
    void Refresh(bool Full) override;
    int FigureIdentifier(TFigure* Figure) const override { return Figure ? Figure->Tag : 0; }
    void CollectFigures(const TModelRect& Rect, TFigurePack& Pack) override;
    TFigure* FindFigureAt(const TModelPoint& Point, double Distance, bool VisibleOnly,
                          const TFigurePack* Among) override;
    TAdjustPointDynArray GetAdjustPoints(TFigure* Figure, TCoordinateTransformator& Transformator) override;
    int AdjustPointCount(TFigure* Figure) override { return Figure ? Figure->GetAdjustPointCount() : 0; }
    int AdjustPointCursor(TFigure* Figure, int Index) override
    {
        return Figure ? Figure->GetAdjustPointCursor(Index) : 0;
    }
    TAdjustPoint GetAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator) override;
    bool CanMoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator) override;
    void MoveAdjustPoint(TFigure* Figure, int Index, TCoordinateTransformator& Transformator, TCanvas* Canvas,
                         int Phase, const TModelPoint& New, const TModelPoint& Old) override;
    void DeleteAdjustPoints(TFigure* Figure, const TIntegerPack& Indexes) override;
    void ConvertFigures(const TFigurePack& Pack, ICoordinateConvertor& Convertor) override;
    bool SetSelection(const TFigurePack* Pack) override;
    void GetSelection(TFigurePack& Pack) override;
    void DeleteFigures(const TFigurePack& Pack) override;
    void CommitFigure(TFigure*) override { ++FigureCommits; }
    void CommitPoint(TFigure*, int) override { ++PointCommits; }
    void CommitLinked(const TFigurePack&) override { ++LinkedCommits; }
    uint8_t AttributeFlags() const override { return Flags; }
    bool IsLinked() const override { return Linked; }
    std::vector<TGUID> LinkedLayers() const override { return LinkedIds; }
    std::vector<IVectorLayerDataset*> BoundDatasets() const override { return Datasets; }

    // --- TCompositionLayer --------------------------------------------------------------------
    TModelRect GetModelExtent() override;
    void DrawStep(TCanvas* Canvas, TCoordinateTransformator* Transformator, uint32_t TimeOverTick, int Option1,
                  int Option2, int32_t& Position1, int32_t& Position2, int32_t& Position3, bool& Done) override;

    // The handle offset of open parts at the transformator's scale.
    static double HandleOffsetOf(TCoordinateTransformator& Transformator);

private:
    // A number for each figure by its address, in one array probed linearly: filling and
    // clearing it allocate once, where a node map allocates and frees a node per figure (the
    // most of taking or ranking a million figures).
    class TFigureNumbers {
    public:
        size_t Size() const { return count_; }
        // Null when the figure has no number.
        const uint64_t* Find(const TFigure* Figure) const
        {
            if (count_ == 0 || !Figure)
                return nullptr;
            for (size_t i = home(Figure);; i = (i + 1) & (entries_.size() - 1)) {
                if (entries_[i].Key == Figure)
                    return &entries_[i].Value;
                if (!entries_[i].Key)
                    return nullptr;
            }
        }
        void Set(const TFigure* Figure, uint64_t Value);
        void Reserve(size_t Count);
        void Clear()
        {
            entries_ = {};
            count_ = 0;
        }

    private:
        struct TEntry {
            const TFigure* Key;
            uint64_t Value;
        };
        size_t home(const TFigure* Figure) const
        {
            return static_cast<size_t>((reinterpret_cast<std::uintptr_t>(Figure) * 0x9E3779B97F4A7C15ull) >> shift_);
        }
        std::vector<TEntry> entries_;
        size_t count_ = 0;
        int shift_ = 64;
    };

    class TFigureTree;
    class TCurvedTree;
    class TOwner;
    class TTakenFigures;
    class TPutFigures;
    friend class TOwner;
    void figureChanged(TFigure* Figure, uint16_t Flags);
    void insertAt(int Index, std::unique_ptr<TFigure> Figure);
    // Expected: as for recordTaken.
    std::unique_ptr<TFigure> removeFigure(TFigure* Figure, size_t Expected = 1);
    // The undo list's batch this layer filed last in the block being recorded, when it is the
    // newest item there; null otherwise. Figures added or taken in a row share one item.
    template <class Batch>
    Batch* newestBatch();
    // Records that the figure came in (undone, it goes again).
    void recordPut(TFigure* Figure);
    // Records that the figure went from Index (undone, it comes back there); the undo list
    // holds it meanwhile. Expected: how many more a caller will take in this row.
    void recordTaken(int32_t Index, std::unique_ptr<TFigure> Figure, size_t Expected);
    // Out of the index and its slot (left empty until settle); null when the undo list took it.
    // Index is the figure's index as the layer shows it, which the undo records.
    std::unique_ptr<TFigure> takeAt(size_t Slot, size_t Index, size_t Expected = 1);
    // Closes the emptied slots and puts the waiting figures in: the list as the layer shows it.
    void settle() const;
    // The figure's slot in figures_ (SIZE_MAX when it is not there).
    size_t slotOf(const TFigure* Figure) const;
    // The slots of the pack's figures that are in the layer, each once, last first.
    std::vector<size_t> slotsOf(const TFigurePack& Pack) const;
    // The figure's slot when it lies just left of the emptied slots (or last), else SIZE_MAX.
    size_t neighbourSlotOf(const TFigure* Figure) const;

    // Drawing: the figures met by the drawn area, in the layer's order.
    void sortByRank(std::vector<TFigure*>& Figures);
    const TFlatRect& curvedExtentOf(TFigure* Figure, const TTransformationSteps& Steps, size_t Curved);
    void checkCurvedSteps(const TTransformationSteps& Steps, size_t Curved);
    // The index of the curved extents brought up to date with the figures.
    void updateCurvedTree(const TTransformationSteps& Steps, size_t Curved);

    // Removals and restores of many figures in a row (an undo, a redo) stay linear: a removal
    // leaves its slot empty and a restore waits in pending_ (ascending indexes) until the
    // figures are next read.
    mutable std::vector<std::unique_ptr<TFigure>> figures_;
    mutable std::vector<std::pair<int, std::unique_ptr<TFigure>>> pending_;
    mutable size_t holes_ = 0;
    mutable size_t firstHole_ = SIZE_MAX;
    mutable size_t lastHole_ = 0;
    // Slots by figure; removed figures may linger until the next rebuild (slotOf checks).
    mutable TFigureNumbers slots_;
    mutable bool slotsValid_ = true;
    std::unique_ptr<TOwner> owner_;
    std::unique_ptr<TFigureTree> tree_;
    // Figures of the layer whose extent the index refused (empty, not finite): the index takes
    // them when they change, and the layer's extent counts them beside the index's.
    std::unordered_set<TFigure*> unindexed_;
    // Ranks that order figures as the layer does; renumbered when a figure came in between.
    // Removed figures keep theirs until the list outgrows twice the figures.
    TFigureNumbers ranks_;
    uint64_t nextRank_ = 0;
    bool ranksStale_ = false;
    // Extents of the figures after the curved steps of the drawing transformation (a projection),
    // valid for the steps whose probe images are kept beside them.
    std::unordered_map<const TFigure*, TFlatRect> curvedExtents_;
    // An index over those extents, made when first drawn under the steps; figures added or
    // changed since wait in curvedStale_ (removed ones leave both).
    std::unique_ptr<TCurvedTree> curvedTree_;
    bool curvedTreeMade_ = false;
    std::unordered_set<TFigure*> curvedStale_;
    TTransformationSteps curvedSteps_;
    std::vector<TDoublePoint> curvedProbes_;
    std::vector<TDoublePoint> curvedBuffer_;
    // The fill of polygons through the curved steps' projection, made once for their extents
    // where a polygon may be drawn beyond its vertices (round a place drawn at infinity, or
    // round the antipode of a rim); null where none is.
    std::unique_ptr<TSeamFill> curvedFill_;
    bool curvedFillAsked_ = false;
};
