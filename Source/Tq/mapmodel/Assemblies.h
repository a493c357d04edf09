// Assemblies: named snapshots of how a page's layers are set up (visibility, folding,
// transparency, clip regions, projections, layer state data, the folder tree, the current layer
// and where the first view looks). An assembly holds copies and finds layers by sequence number
// only, so it outlives the layer objects it describes.
#pragma once
#include "ClipRegions.h"
#include "GeomTypes.h"
#include "OleAuto.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class TAssembly;
class TCompositionLayer;
class TCompositionPage;
class TLayeredComposition;
class TProjection;
class TPropertyStream;

namespace AssembliesTexts {
inline const QString SAssemblyCaption = QStringLiteral("Собрание");
} // namespace AssembliesTexts

// What an assembly covers (its Parameters bits).
namespace AssemblyCovers {
constexpr uint16_t View = 1;
constexpr uint16_t CurrentLayer = 2;
constexpr uint16_t Tree = 4;
constexpr uint16_t Visible = 8;
constexpr uint16_t Closed = 16;
constexpr uint16_t Transparency = 32;
constexpr uint16_t ClipRegion = 64;
constexpr uint16_t Projection = 128;
constexpr uint16_t Renderers = 256;
constexpr uint16_t Data = 512;
constexpr uint16_t All = 1023;
} // namespace AssemblyCovers

inline constexpr int32_t DefaultAssemblyImageIndex = 2624;

class TAssemblyLayerState : public TObject {
public:
    explicit TAssemblyLayerState(TAssembly* Assembly);
    ~TAssemblyLayerState() override;

    TAssembly* Assembly() const { return assembly_; }
    bool Visible = true;
    bool Closed = false;
    uint8_t Transparency = 0;
    bool Projected = false;
    bool IndividualProjection = false;
    int32_t LayerSeqId = 0;
    QByteArray Renderers;
    QByteArray Data;
    // Owned copies; null when the layer had none (or the assembly does not cover them).
    std::unique_ptr<TClipRegion> ClipRegion;
    std::unique_ptr<TProjection> Projection;

    // What is covered comes from the assembly's Parameters.
    void Capture(TCompositionLayer* Layer);
    void Apply(TCompositionLayer* Layer);
    bool DiffersFrom(TCompositionLayer* Layer) const;

    void WriteToStream(TPropertyStream& Stream) const;
    void ReadFromStream(TPropertyStream& Stream);

    // The twin (not owning the state), made on first demand.
    ComPtr<IDispatch> GetAutomationObject();
    TTwinAnchor AutoObject;

private:
    uint16_t covers() const;
    TAssembly* assembly_;
};

struct TAssemblyTreePair {
    int32_t ParentSeqID = 0;
    int32_t LayerSeqID = 0;
    bool operator==(const TAssemblyTreePair&) const = default;
};

class TAssembly : public TObject {
public:
    explicit TAssembly(TCompositionPage* Page);
    ~TAssembly() override;
    TAssembly(const TAssembly&) = delete;
    TAssembly& operator=(const TAssembly&) = delete;

    TCompositionPage* Page() const { return page_; }
    TFlatPoint ViewCenter{0, 0};
    double ViewScale = 1.0;
    QString Caption = AssembliesTexts::SAssemblyCaption;
    QString Description;
    int32_t ImageIndex = DefaultAssemblyImageIndex;
    uint16_t Parameters = 0;
    std::vector<std::unique_ptr<TAssemblyLayerState>> LayerStates;
    int32_t CurrentLayerId = -1;
    std::vector<TAssemblyTreePair> LayerTree;

    // Captures the present state of what P covers (everything for 0).
    void Store(uint16_t P);
    void Restore();
    bool DiffersFrom(TLayeredComposition* Composition) const;

    int GetLayerStateCount() const { return static_cast<int>(LayerStates.size()); }
    TAssemblyLayerState* GetLayerState(int Index) const;

    void WriteToStream(TPropertyStream& Stream) const;
    void ReadFromStream(TPropertyStream& Stream);

    // The twin (not owning the assembly), made on first demand.
    ComPtr<IDispatch> GetAutomationObject();
    TTwinAnchor AutoObject;

private:
    TCompositionPage* page_;
};

// The "LayerTree" binary item: count x (int32 parent, int32 layer), little-endian.
QByteArray EncodeAssemblyTree(const std::vector<TAssemblyTreePair>& Tree);
std::vector<TAssemblyTreePair> DecodeAssemblyTree(const QByteArray& Bytes);
