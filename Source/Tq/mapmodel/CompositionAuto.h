// The automation twins of compositions and their parts: compositions (plain and layered), layers
// and folders, bookmarks and standard scales. Each twin is reached through the model object's
// anchor (one live twin per object) and answers neutral values once its object is gone. The
// interfaces are dispatch interfaces: members are reached by name or by dispatch index.
#pragma once
#include "AutoObjs.h"
#include "OleAuto.h"

class TComposition;
class TCompositionLayer;
class TContainerBookmark;
class TStandardScale;

class IComposition : public IDispatch {
public:
    static constexpr TGUID IID{0x7C1A4E01, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x01}};

protected:
    ~IComposition() = default;
};

class ILayeredComposition : public IComposition {
public:
    using Inherited = IComposition;
    static constexpr TGUID IID{0x7C1A4E02, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x02}};

protected:
    ~ILayeredComposition() = default;
};

class ICompositionLayer : public IDispatch {
public:
    static constexpr TGUID IID{0x7C1A4E03, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x03}};

protected:
    ~ICompositionLayer() = default;
};

class IFolderLayer : public ICompositionLayer {
public:
    using Inherited = ICompositionLayer;
    static constexpr TGUID IID{0x7C1A4E04, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x04}};

protected:
    ~IFolderLayer() = default;
};

class IContainerBookmark : public IDispatch {
public:
    static constexpr TGUID IID{0x7C1A4E05, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x05}};

protected:
    ~IContainerBookmark() = default;
};

class IStandardScale : public IDispatch {
public:
    static constexpr TGUID IID{0x7C1A4E06, 0x2E4B, 0x4D21, {0x9F, 0x3C, 0x51, 0x0A, 0x6D, 0x22, 0x80, 0x06}};

protected:
    ~IStandardScale() = default;
};

// A twin over a model object it does not own; each side clears the other's link when it dies.
template <class Model, class Base>
class TModelTwin : public Base {
public:
    explicit TModelTwin(Model* Object) : model_(Object) {}
    void ModelDestroyed() noexcept override { model_ = nullptr; }
    Model* GetModel() const { return model_; }

private:
    Model* model_;
};

class TCComposition : public TAutoImpl<TModelTwin<TComposition, TDocObject>, IComposition> {
public:
    static constexpr const char* ClassName = "TCComposition";
    using TAutoImpl::TAutoImpl;
    void Initialize() override;
};

class TCLayeredComposition : public TAutoImpl<TCComposition, ILayeredComposition> {
public:
    static constexpr const char* ClassName = "TCLayeredComposition";
    using TAutoImpl::TAutoImpl;
};

class TCCompositionLayer : public TAutoImpl<TModelTwin<TCompositionLayer, TComAutoObject>, ICompositionLayer> {
public:
    static constexpr const char* ClassName = "TCCompositionLayer";
    using TAutoImpl::TAutoImpl;
    void Initialize() override;
};

class TCFolderLayer : public TAutoImpl<TCCompositionLayer, IFolderLayer> {
public:
    static constexpr const char* ClassName = "TCFolderLayer";
    using TAutoImpl::TAutoImpl;
};

class TCContainerBookmark final : public TAutoImpl<TModelTwin<TContainerBookmark, TComAutoObject>, IContainerBookmark> {
public:
    static constexpr const char* ClassName = "TCContainerBookmark";
    using TAutoImpl::TAutoImpl;
    void Initialize() override;
};

class TCStandardScale final : public TAutoImpl<TModelTwin<TStandardScale, TComAutoObject>, IStandardScale> {
public:
    static constexpr const char* ClassName = "TCStandardScale";
    using TAutoImpl::TAutoImpl;
    void Initialize() override;
};

// The live twin of an object, made on first request (null for null). A layered composition gets
// a TCLayeredComposition, a folder a TCFolderLayer.
ComPtr<IDispatch> CompositionAutoObject(TComposition* Composition);
ComPtr<IDispatch> LayerAutoObject(TCompositionLayer* Layer);
ComPtr<IDispatch> BookmarkAutoObject(TContainerBookmark* Bookmark);
ComPtr<IDispatch> StandardScaleAutoObject(TStandardScale* Scale);

// The layer behind a layer or folder twin; null for anything else.
TCompositionLayer* LayerOfAutoObject(IUnknown* Object);

// Registers the six twin factories (members by name and by dispatch index in interface order).
void InitializeCompositionAuto();
