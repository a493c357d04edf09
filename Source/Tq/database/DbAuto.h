// Script twins of database-interface documents, linked databases, their items, folders and
// datasets. A twin holds its model object until the model dies first; a detached twin answers
// defaults and ignores setters.
#pragma once
#include "AutoObjs.h"

class TDatabaseInterface;
class TDatabaseInterfaceList;
class TLinkedDatabase;
class TLinkedDatabaseItem;

class ICDatabaseInterface : public IDispatch {
public:
    // The IIDs in this header differ in their first group alone. An interface is asked for by this
    // value, as folderOf does, so each must stay unique and unchanged for existing callers.
    static constexpr TGUID IID{0x60080006, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICDatabaseInterfaces : public IDispatch {
public:
    static constexpr TGUID IID{0x60080010, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICLinkedDatabase : public IDispatch {
public:
    static constexpr TGUID IID{0x6008000C, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICLinkedDatabaseItem : public IDispatch {
public:
    static constexpr TGUID IID{0x60080008, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
// A folder is an item too and derives from the item interface, yet has an IID of its own so that
// it can be told from a plain item.
class ICLinkedDatabaseFolder : public ICLinkedDatabaseItem {
public:
    using Inherited = ICLinkedDatabaseItem;
    static constexpr TGUID IID{0x6008000A, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICLinkedDataset : public ICLinkedDatabaseItem {
public:
    using Inherited = ICLinkedDatabaseItem;
    static constexpr TGUID IID{0x6008000E, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};

// Common base of the twins: it joins one model object to one script interface.
template <class Model, class Interface>
class TCModelTwin : public TAutoImpl<TComAutoObject, Interface> {
public:
    explicit TCModelTwin(Model* model) : model_(model) {}
    // Called when the model goes first. The script may still hold the twin, so the pointer is
    // cleared and later calls find null instead of a dead object.
    void ModelDestroyed() noexcept override { model_ = nullptr; }
    // Null once the model is gone, so callers must test it before each use.
    Model* TargetObject() const { return model_; }

private:
    // Not owned: a twin does not keep its model alive.
    Model* model_;
};

class TCDatabaseInterface final : public TCModelTwin<TDatabaseInterface, ICDatabaseInterface> {
public:
    static constexpr const char* ClassName = "TCDatabaseInterface";
    using TCModelTwin::TCModelTwin;
};
class TCDatabaseInterfaces : public TCModelTwin<TDatabaseInterfaceList, ICDatabaseInterfaces> {
public:
    static constexpr const char* ClassName = "TCDatabaseInterfaces";
    using TCModelTwin::TCModelTwin;
};
class TCLinkedDatabase : public TCModelTwin<TLinkedDatabase, ICLinkedDatabase> {
public:
    static constexpr const char* ClassName = "TCLinkedDatabase";
    using TCModelTwin::TCModelTwin;
};
class TCLinkedDatabaseItem final : public TCModelTwin<TLinkedDatabaseItem, ICLinkedDatabaseItem> {
public:
    static constexpr const char* ClassName = "TCLinkedDatabaseItem";
    using TCModelTwin::TCModelTwin;
};
// The model type is the plain item, not the folder, so that itemMembers can serve this twin as
// well; the folder table casts where it needs more.
class TCLinkedDatabaseFolder final : public TCModelTwin<TLinkedDatabaseItem, ICLinkedDatabaseFolder> {
public:
    static constexpr const char* ClassName = "TCLinkedDatabaseFolder";
    using TCModelTwin::TCModelTwin;
};
// Holds its model as a plain item for the same reason, and is left open for derived twins.
class TCLinkedDataset : public TCModelTwin<TLinkedDatabaseItem, ICLinkedDataset> {
public:
    static constexpr const char* ClassName = "TCLinkedDataset";
    using TCModelTwin::TCModelTwin;
};

// The model's twin, made on first request (null for none).
ComPtr<IDispatch> GetInterfaceTwin(TDatabaseInterface* document);
ComPtr<IDispatch> GetInterfaceListTwin(TDatabaseInterfaceList* list);
ComPtr<IDispatch> GetDatabaseTwin(TLinkedDatabase* database);
// Of the item's kind: dataset, folder or plain item.
ComPtr<IDispatch> GetItemTwin(TLinkedDatabaseItem* item);

// Must run before scripts use these twins, since it registers their member tables.
void InitializeDbAuto();
