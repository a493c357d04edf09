// The composition with content: pages that each hold a tree of layers under a root folder and a
// current layer. It numbers its layers, builds each layer's model-to-flat steps, draws the active
// page in time slices layer by layer (transparent layers through a premultiplied bitmap blended
// once), raises layer events for the views, and reads and writes pages and layers.
#pragma once
#include "CompositionLayers.h"

#include <QImage>
#include <unordered_map>

namespace LayeredCompositionsTexts {
inline const QString SPageCaption = QStringLiteral("Лист");
inline const QString SAddPageUndo = QStringLiteral("Добавление листа");
inline const QString SDeletePageUndo = QStringLiteral("Удаление листа");
inline const QString SSetPageCaptionUndo = QStringLiteral("Изменение имени листа");
inline const QString SPagesNotSupported = QStringLiteral("Добавление страниц в композицию не поддерживается");
inline const QString SLastPage = QStringLiteral("Удалить единственную страницу композиции нельзя");
} // namespace LayeredCompositionsTexts

class TLayeredComposition;
class TAssembly;

// Model to flat for a bound layer (the active page's root folder when none is bound).
class TCompositionModelFlatTransformator : public TCoordinateTransformator {
public:
    explicit TCompositionModelFlatTransformator(TLayeredComposition* Composition) : composition_(Composition) {}
    void GetSteps(TTransformationSteps& List) override;
    TCompositionLayer* Layer = nullptr;

private:
    TLayeredComposition* composition_;
};

// A view transformator with the composition's steps for a bound layer put first.
class TCompositionPaintTransformator : public TCustomPaintTransformator {
public:
    TCompositionPaintTransformator(TLayeredComposition* Composition, TCoordinateTransformator* View);
    // Takes the view transformator's rectangle, origin, scale and size factor.
    void SetView(TCoordinateTransformator* View);
    void GetSteps(TTransformationSteps& List) override;
    TMeasureUnit GetFlatUnit() const override { return view_ ? view_->GetFlatUnit() : 0; }
    TCompositionLayer* Layer = nullptr;
    bool Output = false;

private:
    TLayeredComposition* composition_;
    TCoordinateTransformator* view_;
};

class TCompositionDrawData : public TObject {
public:
    ~TCompositionDrawData() override;
    std::vector<TCompositionLayer*> Layers;
    bool LayerStarted = false;
    std::unique_ptr<QImage> LayerBitmap;
    std::unique_ptr<TObject> LayerState;
    std::unique_ptr<TCompositionPaintTransformator> PaintTransformator;
    // The target canvas of the bitmap while a transparent layer draws.
    std::unique_ptr<TCanvas> BitmapCanvas;
};

class TCompositionPageUpdateData : public TObject {
public:
    bool BackgroundDone = false;
    bool Started = false;
    std::unique_ptr<TObject> DrawData;
};

// Turns a layer bitmap (pixels of value 1 untouched) into premultiplied pixels with opacity
// 255 - Transparency and draws it at TopLeft; nothing for full transparency.
void BlendLayerBitmap(QImage& Bitmap, uint8_t Transparency, TCanvas& Target, const QPoint& TopLeft);

class TCompositionPage : public TCompositionUpdatableObject {
public:
    explicit TCompositionPage(TLayeredComposition* Composition);
    ~TCompositionPage() override;

    TUndoList* GetUndoList() override;
    void ObjectChanged(TObject* /*Sender*/, int32_t Changes) override { Changed(Changes); }

    const TGUID& ID() const { return id_; }
    TLayeredComposition* Composition() const { return composition_; }
    const QString& Caption() const { return caption_; }
    void SetCaption(const QString& Text);
    TGUID BackgroundPageID;
    bool Modified() const { return modified_; }
    void SetModified(bool Value);
    TCompositionLayer* CurrentLayer() const { return currentLayer_; }
    void SetCurrentLayer(TCompositionLayer* Layer);
    TFolderLayer& RootFolder() { return *rootFolder_; }

    virtual void DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                           uint32_t TimeOverTick, std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished);
    virtual void DrawLayers(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                            uint32_t TimeOverTick, std::unique_ptr<TObject>& DrawData, bool& UpdateFinished);
    // The non-folder layers below Folder (the root folder for null), depth first, in list order.
    virtual void EnumerateLayers(std::vector<TCompositionLayer*>& List, TFolderLayer* Folder);

    void LayerRemoving(TCompositionLayer* Layer);
    void ForEachLayer(const std::function<void(TCompositionLayer*)>& Callback);
    TCompositionLayer* FindLayerBySeqID(int32_t ID);
    TCompositionLayer* FindLayerByCaption(const QString& Caption, const TCompositionLayer* Except);
    bool IsLayerInTree(const TCompositionLayer* Layer) const;
    int GetIndex() const;
    TProjection* GetProjection() const;
    TCompositionLayer* AddLayerFromFile(const QString& FileName, TLayerClass LayerClass, TFolderLayer* Parent);

    // Saved layer set-ups of the page.
    TAssembly* AddAssembly();
    void DeleteAssembly(int Index);
    void MoveAssembly(int From, int To);
    int GetAssemblyCount() const { return static_cast<int>(assemblies_.size()); }
    TAssembly* GetAssembly(int Index) const;
    // The "Assemblies" directory in the stream's current directory.
    void WriteAssemblies(TPropertyStream& Stream);
    void ReadAssemblies(TPropertyStream& Stream);

    // The tree changed: lookups rebuild their indexes.
    void TreeChanged() { seqIndexValid_ = false; }
    void Read(TPropertyStream& Stream, uint8_t& ErrorMode);
    void Write(TPropertyStream& Stream);

protected:
    void ProcessChanges(int32_t& Flags) override;
    void DoChanged() override;

private:
    TGUID id_;
    TLayeredComposition* composition_;
    QString caption_;
    bool modified_ = false;
    TCompositionLayer* currentLayer_ = nullptr;
    std::unique_ptr<TFolderLayer> rootFolder_;
    std::vector<std::unique_ptr<TAssembly>> assemblies_;
    std::unordered_map<int32_t, TCompositionLayer*> seqIndex_;
    bool seqIndexValid_ = false;
};

using TLayerFilter = std::function<bool(TCompositionLayer*, void*)>;

class TLayeredComposition : public TComposition {
public:
    explicit TLayeredComposition(QObject* AOwner = nullptr);
    ~TLayeredComposition() override;

    virtual bool SupportsPages() const { return false; }
    virtual std::unique_ptr<TCompositionPage> NewPage() { return std::make_unique<TCompositionPage>(this); }

    TCompositionPage* InsertPage(int Index);
    TCompositionPage* AddPage();
    void DeletePage(int Index);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    TCompositionPage* GetPage(int Index) const;
    TCompositionPage* FindPageByID(const TGUID& ID) const;
    int GetActivePageIndex();
    TCompositionPage* GetActivePage();
    void SetActivePageIndex(int Index);
    void SetActivePage(TCompositionPage* Page);
    int32_t CurSeqID = 1;
    TCompositionModelFlatTransformator& ModelFlatTransformator() { return *modelFlat_; }
    // The model-to-flat transformator bound to Layer.
    TCoordinateTransformator& LayerModelFlat(TCompositionLayer* Layer);

    void GetTransformationSteps(TCompositionLayer* Layer, TTransformationSteps& List) override;
    void ModifiedChanged() override;
    void DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase, uint32_t TimeOverTick,
                   std::unique_ptr<TObject>& UpdateData, bool& UpdateFinished) override;
    TFlatRect GetFullExtent() override;
    void BeforeSave() override;
    void WriteProperties(TPropertyStream& Stream) override;
    void ReadProperties(TPropertyStream& Stream) override;

    void DoBeforeLayerDraw(TCompositionLayer* Layer, TCanvas* Canvas, TCoordinateTransformator* Transformator,
                           bool& Handled);
    void DoAfterLayerDraw(TCompositionLayer* Layer, TCanvas* Canvas, TCoordinateTransformator* Transformator,
                          bool& Handled);
    virtual void DoLayerSaved(TCompositionLayer* Layer, TPropertyStream& Stream);
    virtual void DoLayerLoaded(TCompositionLayer* Layer, TPropertyStream& Stream);
    void DoLayerAdded(TCompositionLayer* Layer);
    void DoLayerRemoved(TCompositionLayer* Layer);
    bool Destroying() const { return destroying_; }

    // Output drawing (image export).
    void DrawForOutput(TCanvas* Canvas, TCoordinateTransformator* Transformator, TLayerFilter Filter, void* FilterData,
                       bool Flag1, bool Flag2, bool Supersample, uint8_t Factor);
    void DrawForOutputInRect(TCanvas& Canvas, const TRect& Rect, const TFlatPoint& Origin, double Scale,
                             double SizeFactor, bool Flag1, bool Flag2, bool Supersample, uint8_t Factor);
    bool OutputFlag1 = false;
    bool OutputFlag2 = false;
    TLayerFilter OutputFilter;
    void* OutputFilterData = nullptr;

    std::function<void(TLayeredComposition*)> OnChange;
    std::function<void(TLayeredComposition*, TCompositionLayer*, TCanvas*, TCoordinateTransformator*, bool&)>
        OnBeforeLayerDraw;
    std::function<void(TLayeredComposition*, TCompositionLayer*, TCanvas*, TCoordinateTransformator*, bool&)>
        OnAfterLayerDraw;
    std::function<void(TCompositionPage*, TCompositionLayer*, bool&)> OnLayerDrawFilter;
    std::function<void(TLayeredComposition*, TCompositionLayer*, TPropertyStream&)> OnLayerLoaded;
    std::function<void(TLayeredComposition*, TCompositionLayer*, TPropertyStream&)> OnLayerSaved;
    std::function<void(TLayeredComposition*, TCompositionLayer*)> OnLayerAdded;
    std::function<void(TLayeredComposition*, TCompositionLayer*)> OnLayerRemoved;
    std::function<void(TLayeredComposition*, TCompositionPage*)> OnActivePageChange;

private:
    void reinsertPage(int Index, TCompositionPage* Page);
    std::vector<std::unique_ptr<TCompositionPage>> pages_;
    int activePageIndex_ = 0;
    std::unique_ptr<TCompositionModelFlatTransformator> modelFlat_;
    bool destroying_ = false;
};
