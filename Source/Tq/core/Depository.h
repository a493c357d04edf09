// A small ordered store of named values of any variant type, kept by documents, saved into and
// loaded from a property-stream directory, and offered to scripts through its twin TCDepository.
// Names are compared exactly; entries keep the order in which they were appended.
#pragma once
#include "AutoObjs.h"
#include "ObjBase.h"
#include "Variants.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

class TPropertyStream;

struct TDepositRec {
    QString Name;
    TVariant Value;
};

class IDepository : public IDispatch {
public:
    static constexpr TGUID IID{0x60020001, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    virtual HRESULT Count(int32_t* count) = 0;
    virtual HRESULT Clear() = 0;
    // A string index selects by name, any other by position (converted to an integer).
    virtual HRESULT get_Item(const TVariant& index, TVariant* value) = 0;
    virtual HRESULT put_Item(const TVariant& index, const TVariant& value) = 0;
    virtual HRESULT Name(int32_t index, QString* name) = 0;
    // An ordinal index deletes by position, any other is taken as a name.
    virtual HRESULT Delete(const TVariant& index) = 0;
    virtual HRESULT IndexOf(const QString& name, int32_t* index) = 0;
    virtual HRESULT Exists(const QString& name, VARIANT_BOOL* result) = 0;

protected:
    ~IDepository() = default;
};

class TDepository : public TObject {
public:
    TDepository() = default;
    // Clears the store and detaches a living twin, which then answers as a twin without a store.
    ~TDepository() override;
    TDepository(const TDepository&) = delete;
    TDepository& operator=(const TDepository&) = delete;

    // Called at the end of every modifying operation.
    virtual void Changed() {}

    int32_t Count() const { return list_ ? static_cast<int32_t>(list_->size()) : 0; }
    void Clear();
    // Positions outside 0..Count-1 raise EListError "Индекс списка слишком велик (%d)".
    TVariant GetValue(int32_t index) const;
    void SetValue(int32_t index, const TVariant& value);
    // Empty for an absent name.
    TVariant GetValueByName(const QString& name) const;
    void SetValueByName(const QString& name, const TVariant& value);
    QString GetName(int32_t index);
    // Nothing for a store that never had a list.
    void Delete(int32_t index);
    int32_t IndexOf(const QString& name) const;

    // "Count", then "Name_<i>" and the variant "Value_<i>" per entry.
    void SaveToStream(TPropertyStream& stream) const;
    // Skips entries whose name is empty or repeated, or whose items cannot be read. An entry
    // saved with an Empty value comes back with an Empty value.
    void LoadFromStream(TPropertyStream& stream);

    // The one twin while it lives; EOleError when no factory is registered for TCDepository.
    ComPtr<IDepository> GetAutomationObject();

private:
    using TList = std::vector<std::unique_ptr<TDepositRec>>;
    TList& list();
    void checkIndex(int32_t index) const;

    std::unique_ptr<TList> list_;
    TTwinAnchor twin_;
};

class TCDepository : public TAutoImpl<TComAutoObject, IDepository> {
public:
    static constexpr const char* ClassName = "TCDepository";
    explicit TCDepository(TDepository* store) : store_(store) {}

    HRESULT Count(int32_t* count) override;
    HRESULT Clear() override;
    HRESULT get_Item(const TVariant& index, TVariant* value) override;
    HRESULT put_Item(const TVariant& index, const TVariant& value) override;
    HRESULT Name(int32_t index, QString* name) override;
    HRESULT Delete(const TVariant& index) override;
    HRESULT IndexOf(const QString& name, int32_t* index) override;
    HRESULT Exists(const QString& name, VARIANT_BOOL* result) override;

    TDepository* Store() const { return store_; }
    void ModelDestroyed() noexcept override { store_ = nullptr; }

private:
    TDepository* store_;
};

// Registers the factory of TCDepository (with its dispatch table).
void InitializeDepository();
