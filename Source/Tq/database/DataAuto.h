// Script access to data components: TCDataset over a dataset and TCField over a field, both on
// TCComponent. A process-wide registry keeps every live wrapper, hands out the existing one when
// a component is wrapped again, and detaches wrappers whose component is destroyed, so that a
// script never reaches a freed component. Members are reached by dispatch in interface order.
#pragma once
#include "AutoObjs.h"
#include "Components.h"

#include <vector>

class TDataSet;
class TField;

class ICField : public IDispatch {
public:
    static constexpr TGUID IID{0x60070006, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICDataset : public IDispatch {
public:
    static constexpr TGUID IID{0x60070008, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};

// A wrapper of another class exists for the component.
KELVO_DECLARE_EXCEPTION(EInvalidCast, Exception)

class TCComponent;

class TComponentOwner : public TComponent {
public:
    TComponentOwner() : TComponent(nullptr) {}
    ~TComponentOwner() override;
    const std::vector<TCComponent*>& Wrappers() const { return wrappers_; }

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    friend class TCComponent;
    std::vector<TCComponent*> wrappers_;
};

// The registry; null before start-up and after shutdown.
TComponentOwner* ComponentOwner();
void InitializeDataAuto();
void FinalizeDataAuto();

class TCComponent : public TDocObject {
public:
    ~TCComponent() override;
    void Initialize() override;
    TComponent* Component() const { return component_; }
    bool OwnsComponent = false;
    // Leaves the previous component, then joins the registry on the new one (none: detached).
    void Attach(TComponent* component);

protected:
    explicit TCComponent(TComponent* component);

private:
    friend class TComponentOwner;
    TComponent* component_ = nullptr;
    bool madeOnComponent_ = false;
};

class TCField final : public TAutoImpl<TCComponent, ICField> {
public:
    static constexpr const char* ClassName = "TCField";
    explicit TCField(TComponent* component = nullptr) : TAutoImpl(component) {}
    TField* Field() const;
    TField* TargetObject() const { return Field(); }
};

class TCDataset final : public TAutoImpl<TCComponent, ICDataset> {
public:
    static constexpr const char* ClassName = "TCDataset";
    explicit TCDataset(TComponent* component = nullptr) : TAutoImpl(component) {}
    TDataSet* DataSet() const;
    TDataSet* TargetObject() const { return DataSet(); }
};

// The live wrapper of the component, or a new one of the class. "Интерфейс к объекту не может
// быть получен" without the registry or component; EInvalidCast for a wrapper of another class.
// A new wrapper made with ownsComponent takes the component over and frees it when it goes.
ComPtr<TCField> GetFieldWrapper(TField* field, bool ownsComponent = false);
ComPtr<TCDataset> GetDatasetWrapper(TDataSet* dataSet, bool ownsComponent = false);
