// A vector layer that keeps its figures itself, with an R-tree over their extents: what the
// vector view edits when no other layer kind supplies figures. Figure changes are recorded in the
// composition's undo list, and additions and removals too.
#pragma once
#include "SpIndex.h"
#include "VectorContainers.h"

#include <memory>
#include <unordered_map>
#include <vector>

class TFigureVectorLayer : public TVectorLayer {
public:
    static const TLayerClassInfo ClassInfo;
    TFigureVectorLayer(TCompositionPage* Page, TFolderLayer* Parent);
    ~TFigureVectorLayer() override;
    TLayerClass GetClass() const override { return &ClassInfo; }

    // --- Figures ---------------------------------------------------------------------------
    int FigureCount() const { return static_cast<int>(figures_.size()); }
    TFigure* GetFigure(int Index) const { return figures_[size_t(Index)].get(); }
    int IndexOfFigure(const TFigure* Figure) const;
    // The owner interface new figures of this layer are made with.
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
    class TFigureTree;
    class TOwner;
    friend class TOwner;
    void figureChanged(TFigure* Figure, uint16_t Flags);
    void insertAt(int Index, std::unique_ptr<TFigure> Figure);
    std::unique_ptr<TFigure> removeFigure(TFigure* Figure);
    // Out of the index and its slot (left empty); null when the undo list took it.
    std::unique_ptr<TFigure> takeAt(size_t Index);

    std::vector<std::unique_ptr<TFigure>> figures_;
    std::unique_ptr<TOwner> owner_;
    std::unique_ptr<TFigureTree> tree_;
};
