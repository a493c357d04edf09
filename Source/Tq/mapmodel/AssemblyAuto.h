// The automation twins of assemblies and their layer states. A twin serves a model object it
// does not own; when the object goes first the twin answers neutral values and ignores setters.
#pragma once
#include "Assemblies.h"
#include "AutoObjs.h"

#include <functional>

class TCompositionLayer;
class TLayeredComposition;

namespace MapAuto {
class IAssembly : public IDispatch {
public:
    static constexpr TGUID IID{0x6004006A, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};

protected:
    ~IAssembly() = default;
};
class IAssemblyLayerState : public IDispatch {
public:
    static constexpr TGUID IID{0x6004006C, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};

protected:
    ~IAssemblyLayerState() = default;
};
} // namespace MapAuto

namespace AssemblyAutoTexts {
inline const QString SNotALayer = QStringLiteral("Объект не является слоем композиции");
inline const QString SNotAComposition = QStringLiteral("Объект не является многослойной композицией");
} // namespace AssemblyAutoTexts

class TCAssembly final : public TAutoImpl<TComAutoObject, MapAuto::IAssembly> {
public:
    static constexpr const char* ClassName = "TCAssembly";
    explicit TCAssembly(TAssembly* Assembly) : assembly_(Assembly) {}
    void Initialize() override;
    void ModelDestroyed() noexcept override { assembly_ = nullptr; }
    TAssembly* Assembly() const { return assembly_; }

private:
    TAssembly* assembly_;
};

class TCAssemblyLayerState final : public TAutoImpl<TComAutoObject, MapAuto::IAssemblyLayerState> {
public:
    static constexpr const char* ClassName = "TCAssemblyLayerState";
    explicit TCAssemblyLayerState(TAssemblyLayerState* State) : state_(State) {}
    void Initialize() override;
    void ModelDestroyed() noexcept override { state_ = nullptr; }
    TAssemblyLayerState* State() const { return state_; }

private:
    TAssemblyLayerState* state_;
};

// How the twins recognise the automation objects of layers and layered compositions handed to
// them (set by the units that make those twins); an object nobody recognises is refused.
using TLayerTwinResolver = std::function<TCompositionLayer*(IUnknown*)>;
using TCompositionTwinResolver = std::function<TLayeredComposition*(IUnknown*)>;
using TCompositionTwinMaker = std::function<ComPtr<IDispatch>(TLayeredComposition*)>;
void SetAssemblyTwinResolvers(TLayerTwinResolver Layer, TCompositionTwinResolver Composition,
                              TCompositionTwinMaker MakeComposition);

// Registers the two twin factories.
void InitializeAssemblyAuto();
