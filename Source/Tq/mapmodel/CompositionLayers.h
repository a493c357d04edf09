// Layers of a layered composition: the base of every layer kind (attributes, visibility and
// scale range, transparency, clip region, projection and affine steps, sequence numbers, the
// file client of the layer's document, persistence and the drawing protocol of one layer), the
// folder that holds child layers, the registries of layer kinds and of their interface
// companions.
#pragma once
#include "ClipRegions.h"
#include "Compositions.h"
#include "Guid.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class TProjection;
class TCompositionPage;
class TLayeredComposition;
class TFolderLayer;
class TCompositionLayer;
class TCompositionLayerGui;

namespace CompositionLayersTexts {
inline const QString SLayerCaption = QStringLiteral("Слой");
inline const QString SFolderCaption = QStringLiteral("Папка");
inline const QString SSetCaptionUndo = QStringLiteral("Изменение имени слоя");
inline const QString SSetVisibleUndo = QStringLiteral("Изменение видимости слоя");
inline const QString SAddLayerUndo = QStringLiteral("Добавление слоя");
inline const QString SDeleteLayerUndo = QStringLiteral("Удаление слоя");
inline const QString SDeleteLayersUndo = QStringLiteral("Удаление слоёв");
inline const QString SNotRegistered = QStringLiteral("Тип слоя %1 не зарегистрирован в системе");
inline const QString SUnsupportedFile = QStringLiteral("Неподдерживаемый тип файла слоя \"%1\"");
inline const QString SStoredInDocument = QStringLiteral("(данные сохраняются в файле документа)");
inline const QString SMapClipCaption = QStringLiteral("Зона отсечения карты");
inline const QString SLayerClipCaption = QStringLiteral("Зона отсечения слоя \"%1\"");
inline const QString SLayerKind = QStringLiteral("слой");
inline const QString SFolderKind = QStringLiteral("папка слоёв");
inline const QString SLegend = QStringLiteral("Legend");
inline const QString SFolderTooDeep = QStringLiteral("Слишком глубокая вложенность папок слоёв");
} // namespace CompositionLayersTexts

// Folders read from a file nest at most this deep.
inline constexpr int MaxLayerFolderDepth = 64;

enum TContainerGridType : uint8_t {
    cgtDotsBeneath,
    cgtDotsAbove,
    cgtCrossesBeneath,
    cgtCrossesAbove,
    cgtDashesBeneath,
    cgtDashesAbove,
    cgtLinesBeneath,
    cgtLinesAbove,
    cgtSquaresBeneath,
    cgtSquaresAbove,
};

// A layer kind: its identity in files and its constructors. Parent is the kind it derives from.
struct TLayerClassInfo {
    const char* ClassName;
    TGUID ClassID;
    const TLayerClassInfo* Parent;
    TCompositionLayer* (*Create)(TCompositionPage* Page, TFolderLayer* Parent);
    // Null: Create, then the caption is set.
    TCompositionLayer* (*CreateNamed)(TCompositionPage* Page, TFolderLayer* Parent, int Position, bool ShowGui,
                                      const QString& Caption);
    // Null: Create.
    TCompositionLayer* (*CreateFromFile)(TCompositionPage* Page, TFolderLayer* Parent, const QString& FileName);
};
using TLayerClass = const TLayerClassInfo*;

bool LayerClassInheritsFrom(TLayerClass Class, TLayerClass Ancestor);

class TLayerClipRegion : public TClipRegion {
public:
    explicit TLayerClipRegion(TCompositionLayer* Layer);
    QString GetDisplayCaption() const;
    TCompositionLayer* Layer() const { return layer_; }

private:
    TCompositionLayer* layer_;
};

class TLayerTransformationStep : public TTransformationStep {
public:
    explicit TLayerTransformationStep(TCompositionLayer* Layer) : layer_(Layer) {}
    TCompositionLayer* Layer() const { return layer_; }

protected:
    TCompositionLayer* layer_;
};

// Through the layer's effective projection; the identity without one.
class TLayerProjectionTransformationStep : public TLayerTransformationStep {
public:
    using TLayerTransformationStep::TLayerTransformationStep;
    void Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
    void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
    bool IsLinear() const override { return false; }
};

class TLayerAffineTransformationStep : public TLayerTransformationStep {
public:
    using TLayerTransformationStep::TLayerTransformationStep;
    void Forward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
    void Backward(int Count, const TDoublePoint* Source, TDoublePoint* Dest) override;
};

// Its changes mark the composition modified.
class TCompositionLayerAffine : public TAffineTransformation {
public:
    explicit TCompositionLayerAffine(TCompositionLayer* Layer) : layer_(Layer) {}
    void Changed() override;

private:
    TCompositionLayer* layer_;
};

class TCompositionLayerUpdateContentData : public TObject {
public:
    int32_t Position1 = INT32_MAX;
    int32_t Position2 = INT32_MAX;
    int32_t Position3 = INT32_MAX;
};

// The interface companion of a layer.
class TCompositionLayerGui {
public:
    explicit TCompositionLayerGui(TCompositionLayer* Layer) : layer_(Layer) {}
    virtual ~TCompositionLayerGui() = default;
    virtual QString GetKindName() const { return CompositionLayersTexts::SLayerKind; }
    virtual void DefaultAction();
    virtual int GetVerbCount(int /*List*/) const { return 0; }
    virtual TMenuVerb GetVerb(int /*List*/, int /*Index*/) const { return EmptyMenuVerb; }
    virtual void ExecuteVerb(int /*List*/, int /*Index*/) {}
    void ShowProperties(int PageIndex);
    TCompositionLayer* Layer() const { return layer_; }

private:
    TCompositionLayer* layer_;
};

class TFolderLayerGui : public TCompositionLayerGui {
public:
    using TCompositionLayerGui::TCompositionLayerGui;
    QString GetKindName() const override { return CompositionLayersTexts::SFolderKind; }
};

using TLayerGuiFactory = std::unique_ptr<TCompositionLayerGui> (*)(TCompositionLayer*);
// The process-wide layer-properties hook (none is installed by the model).
using TLayerPropertiesHook = std::function<void(TCompositionLayer*, int)>;
void SetLayerPropertiesHook(TLayerPropertiesHook Hook);

// Legend enumeration callback: (Item, Text, Kind, Level, Count, Data).
using TLegendCallback = std::function<void(void*, const QString&, int, int, int, int)>;

class TCompositionLayer : public TCompositionOwnedObject {
public:
    static const TLayerClassInfo ClassInfo;

    TCompositionLayer(TCompositionPage* Page, TFolderLayer* Parent);
    ~TCompositionLayer() override;
    TCompositionLayer(const TCompositionLayer&) = delete;
    TCompositionLayer& operator=(const TCompositionLayer&) = delete;

    virtual TLayerClass GetClass() const { return &ClassInfo; }
    QString ClassName() const { return QString::fromLatin1(GetClass()->ClassName); }

    // --- Fields ----------------------------------------------------------------------------
    TCompositionPage* Page() const { return page_; }
    TLayeredComposition* Composition() const { return composition_; }
    TFolderLayer* Parent() const { return parent_; }
    int32_t Tag = 0;
    const QString& Caption() const { return caption_; }
    bool Closed = false;
    bool Unset = false;
    bool Editable = true;
    bool Visible() const { return visible_; }
    bool Printable = true;
    bool ScaleCheck = false;
    double MinDrawScale = 1e-6;
    double MaxDrawScale = 1e6;
    uint8_t Transparency = 0;
    TLayerClipRegion& ClipRegion() { return *clipRegion_; }
    bool DrawingInEditor = false;
    bool Projected = true;
    bool IndividualProjection = false;
    TProjection* Projection() const { return projection_.get(); }
    TLayerProjectionTransformationStep& ProjectionStep() { return *projectionStep_; }
    TCompositionLayerAffine& Affine() { return *affine_; }
    TLayerAffineTransformationStep& AffineStep() { return *affineStep_; }
    bool IndividualGrid = false;
    double IndividualGridSizeX = 1.0;
    double IndividualGridSizeY = 1.0;
    TColor IndividualGridColor = 0x808080;
    TContainerGridType IndividualGridType = cgtCrossesBeneath;
    TCompositionLayerGui& Gui();
    ILayerFileClient* FileClient() const { return fileClient_; }
    // The layer takes the client; it lets go of it (Release) when destroyed or replaced.
    void SetFileClient(ILayerFileClient* Client);
    int32_t SeqID() const { return seqID_; }
    const TGUID& ID() const { return id_; }
    TTwinAnchor AutoObject; // the live automation twin, not counted

    // --- Virtual operations ----------------------------------------------------------------
    virtual int GetVisibleState() const { return visible_ ? 1 : 0; }
    virtual TModelRect GetModelExtent() { return EmptyFlatRect; }
    ILayerFileClient* GetFileClientOfType(int FileType) const;
    bool HasFileClient() const { return fileClient_ != nullptr; }
    virtual bool GetModified() const { return modified_; }
    virtual void SetModified(bool Value);
    QString GetFileName() const;
    virtual void ClipRegionChanged() {}
    virtual void DrawPhase(TCanvas* Canvas, TCoordinateTransformator* Transformator, TDrawPhase Phase,
                           uint32_t TimeOverTick, int Option1, int Option2, std::unique_ptr<TObject>& State,
                           bool& Done);
    virtual void DrawStep(TCanvas* Canvas, TCoordinateTransformator* Transformator, uint32_t TimeOverTick, int Option1,
                          int Option2, int32_t& Position1, int32_t& Position2, int32_t& Position3, bool& Done);
    virtual TFlatRect GetFlatExtent();
    virtual QString GetStorageText() const;
    virtual bool OmitInOutput() const { return false; }
    virtual void ClearModified() { SetModified(false); }
    virtual int GetKind() const { return 0; }
    virtual void WriteToStream(TPropertyStream& Stream);
    virtual void ReadFromStream(TPropertyStream& Stream, uint8_t& ErrorMode);
    virtual void SaveData() {}
    virtual void ReloadData();
    virtual QString GetInfoText(const TModelPoint& /*Point*/) { return {}; }
    virtual QByteArray GetStateData(int /*Kind*/) { return QByteArray(1, '\0'); }
    virtual void SetStateData(const QByteArray& /*Bytes*/, int /*Kind*/) {}
    virtual void EnumLegend(void* Item, const TLegendCallback& Callback);
    bool ParentsShown() const;
    virtual bool CanBeProjected() const { return false; }
    virtual int GetLayerImageIndex(bool Opened) const;

    // --- Operations --------------------------------------------------------------------------
    void SetCaption(const QString& Text);
    void SetCaptionUnique(const QString& Text);
    void MakeUniqueCaption();
    // Visibility and projection change the model only: the views show them after the
    // composition's RefreshViews.
    void SetVisible(bool Value);
    int32_t GetSeqID();
    // Keeps a copy of P (none for null); nothing when P is the layer's own object.
    void SetProjection(const TProjection* P);
    void SetParent(TFolderLayer* Folder, int Position);
    int GetIndex() const;
    bool IsShownBySelf(TCoordinateTransformator* Transformator) const;
    bool IsShownAtScale(TCoordinateTransformator* Transformator, bool Force) const;
    uint8_t GetEffectiveTransparency() const;
    bool IsProjectedChain() const;
    TProjection* GetEffectiveProjection() const;
    void DrawAtOnce(TCanvas* Canvas, TCoordinateTransformator* Transformator, int Option1, int Option2);
    bool IsEditing() const;
    void SetEditing(bool Value);
    // Selects the clip regions of the layer and its ancestors (root first) into Canvas; the
    // returned list restores them in reverse order.
    std::vector<std::optional<QRegion>> SelectClipRegions(TCanvas& Canvas, TCoordinateTransformator& Transformator);
    void RestoreClipRegions(TCanvas& Canvas, std::vector<std::optional<QRegion>>& Saved);

protected:
    void ProcessChanges(int32_t& Flags) override;

private:
    friend class TFolderLayer;
    friend class TCompositionPage;
    void releaseFileClient();
    void setCaptionText(const QString& Text);

    TCompositionPage* page_;
    TLayeredComposition* composition_;
    TFolderLayer* parent_;
    QString caption_;
    QString captionKey_; // caption_ upper-cased: the form captions are compared in
    bool visible_ = true;
    bool modified_ = false;
    std::unique_ptr<TLayerClipRegion> clipRegion_;
    std::unique_ptr<TProjection> projection_;
    std::unique_ptr<TLayerProjectionTransformationStep> projectionStep_;
    std::unique_ptr<TCompositionLayerAffine> affine_;
    std::unique_ptr<TLayerAffineTransformationStep> affineStep_;
    std::unique_ptr<TCompositionLayerGui> gui_;
    ILayerFileClient* fileClient_ = nullptr;
    int32_t seqID_ = 0;
    TGUID id_;
};

class TFolderLayer : public TCompositionLayer {
public:
    static const TLayerClassInfo ClassInfo;

    TFolderLayer(TCompositionPage* Page, TFolderLayer* Parent);
    ~TFolderLayer() override;
    TLayerClass GetClass() const override { return &ClassInfo; }

    void InsertLayer(int Index, TCompositionLayer* Layer);
    void DeleteLayer(int Index);
    void Clear();
    int GetLayerCount() const { return static_cast<int>(layers_.size()); }
    TCompositionLayer* GetLayer(int Index) const;
    bool HasLayers() const;

    int GetVisibleState() const override;
    TModelRect GetModelExtent() override;
    TFlatRect GetFlatExtent() override;
    int GetKind() const override { return 1; }
    bool CanBeProjected() const override { return true; }
    int GetLayerImageIndex(bool Opened) const override { return Opened ? 477 : 476; }
    void WriteToStream(TPropertyStream& Stream) override;
    void ReadFromStream(TPropertyStream& Stream, uint8_t& ErrorMode) override;

private:
    friend class TCompositionLayer;
    friend class TCompositionPage;
    int depth() const;
    void removeChild(TCompositionLayer* Layer);
    void insertChild(int Index, TCompositionLayer* Layer);
    std::vector<TCompositionLayer*> layers_;
};

// --- Registries ------------------------------------------------------------------------------

struct TLayerRegistration {
    TLayerClass LayerClass;
    QString FileFilter;
    QString ImageText;
    uint32_t Flags;
};
inline constexpr uint32_t LayerOpensFiles = 2;

void RegisterLayerClass(TLayerClass Class, const QString& FileFilter, const QString& ImageText, uint32_t Flags);
void ClearLayerClasses();
const std::vector<TLayerRegistration>& LayerRegistrations();
TLayerClass FindLayerClass(const TGUID& ClassID, const QString& ClassName);
TLayerClass FindLayerClassOrRaise(const TGUID& ClassID, const QString& ClassName);
// The first registration that opens files whose filter lists the extension of FileName.
TLayerClass FindLayerClassForFile(const QString& FileName);

void RegisterLayerGui(TLayerClass LayerClass, TLayerGuiFactory Factory);
TLayerGuiFactory GetLayerGuiClass(TLayerClass LayerClass);

// The indexes i < Count for which a directory Prefix + i is present in the stream's current
// directory, ascending: reading costs what is stored, whatever count a damaged file claims.
std::vector<int32_t> PresentIndexedDirectories(TPropertyStream& Stream, const QString& Prefix, int32_t Count);

void InitializeCompositionLayers();
void FinalizeCompositionLayers();
