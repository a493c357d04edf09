// Script twins of the engine databases and datasets and of stored parameter lists. Each engine
// twin answers every member of its base twin, then its own, in the order of its interface.
#pragma once
#include "DbAuto.h"

class TLinkedParams;

#define KELVO_DB_IID(Name, Id)                                                                                         \
    class Name : public IDispatch {                                                                                    \
    public:                                                                                                            \
        static constexpr TGUID IID{Id, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};              \
    };
KELVO_DB_IID(ICLinkedBDEDatabase, 0x60080018)
KELVO_DB_IID(ICLinkedADODatabase, 0x6008001C)
KELVO_DB_IID(ICLinkedRDSDatabase, 0x6008001E)
KELVO_DB_IID(ICLinkedRemoteDatabase, 0x60080020)
KELVO_DB_IID(ICLinkedDispatchDatabase, 0x60080024)
KELVO_DB_IID(ICLinkedDCOMDatabase, 0x60080026)
KELVO_DB_IID(ICLinkedOLEnterpriseDatabase, 0x60080028)
KELVO_DB_IID(ICLinkedSocketDatabase, 0x6008002A)
KELVO_DB_IID(ICLinkedWebDatabase, 0x6008002C)
KELVO_DB_IID(ICLinkedBDEDataset, 0x6008002E)
KELVO_DB_IID(ICLinkedBDETable, 0x60080030)
KELVO_DB_IID(ICLinkedBDEQuery, 0x60080032)
KELVO_DB_IID(ICLinkedBDEStoredProc, 0x60080034)
KELVO_DB_IID(ICLinkedADOCustomDataset, 0x60080036)
KELVO_DB_IID(ICLinkedADODataset, 0x60080038)
KELVO_DB_IID(ICLinkedADOTable, 0x60080048)
KELVO_DB_IID(ICLinkedADOQuery, 0x6008003A)
KELVO_DB_IID(ICLinkedADOStoredProc, 0x6008003C)
KELVO_DB_IID(ICLinkedClientDataset, 0x60080046)
KELVO_DB_IID(ICLinkedParams, 0x60080016)
#undef KELVO_DB_IID

// A twin of an engine class: its base twin's members, answering its own interface too.
template <class Base, class Interface, const char* Name>
class TCEngineTwin : public Base {
public:
    static constexpr const char* ClassName = Name;
    using Base::Base;
    HRESULT QueryInterface(const TGUID& iid, void** object) override
    {
        if (object && iid == Interface::IID) {
            *object = static_cast<IDispatch*>(this);
            this->AddRef();
            return S_OK;
        }
        return Base::QueryInterface(iid, object);
    }
};

class TCLinkedParams final : public TCModelTwin<TLinkedParams, ICLinkedParams> {
public:
    static constexpr const char* ClassName = "TCLinkedParams";
    using TCModelTwin::TCModelTwin;
};

// The twin of an engine database or dataset by its class (null for none).
ComPtr<IDispatch> GetEngineDatabaseTwin(TLinkedDatabase* database);
ComPtr<IDispatch> GetEngineItemTwin(TLinkedDatabaseItem* item);
ComPtr<IDispatch> GetParamsTwin(TLinkedParams* params);

// Registers the twin classes; after the base twins.
void InitializeDbEngineAuto();
