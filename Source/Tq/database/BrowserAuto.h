// Script twins of browser items, their list and the calculated fields. A twin holds its model
// object until the model dies first; a detached twin answers defaults and ignores setters.
#pragma once
#include "AutoObjs.h"
#include "DbAuto.h"

#include <functional>

class TBrowserItem;
class TBrowserItems;
class TCalcField;
class TCalcFields;

class ICBrowserItem : public IDispatch {
public:
    static constexpr TGUID IID{0x6007000A, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICBrowserItems : public IDispatch {
public:
    static constexpr TGUID IID{0x6007000C, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICCalcField : public IDispatch {
public:
    static constexpr TGUID IID{0x6007000E, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};
class ICCalcFields : public IDispatch {
public:
    static constexpr TGUID IID{0x60070010, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
};

class TCBrowserItem final : public TCModelTwin<TBrowserItem, ICBrowserItem> {
public:
    static constexpr const char* ClassName = "TCBrowserItem";
    using TCModelTwin::TCModelTwin;
};
class TCBrowserItems final : public TCModelTwin<TBrowserItems, ICBrowserItems> {
public:
    static constexpr const char* ClassName = "TCBrowserItems";
    using TCModelTwin::TCModelTwin;
};
class TCCalcField final : public TCModelTwin<TCalcField, ICCalcField> {
public:
    static constexpr const char* ClassName = "TCCalcField";
    using TCModelTwin::TCModelTwin;
};
class TCCalcFields final : public TCModelTwin<TCalcFields, ICCalcFields> {
public:
    static constexpr const char* ClassName = "TCCalcFields";
    using TCModelTwin::TCModelTwin;
};

// The twins of the model objects, made on first request and kept; null for null.
ComPtr<IDispatch> GetBrowserItemTwin(TBrowserItem* item);
ComPtr<IDispatch> GetBrowserItemsTwin(TBrowserItems* items);
ComPtr<IDispatch> GetCalcFieldTwin(TCalcField* field);
ComPtr<IDispatch> GetCalcFieldsTwin(TCalcFields* fields);
// The model behind a twin passed by a script, or null.
TBrowserItems* BrowserItemsOfTwin(const TVariant& twin);

// The dialogs the twins' Edit and PickFields members open; a program with dialogs sets them.
// Without them Edit answers false and PickFields does nothing.
class IBrowserItemDialogs {
public:
    virtual ~IBrowserItemDialogs() = default;
    virtual bool EditItems(TBrowserItems& items) = 0;
    virtual void PickFields(TBrowserItems& items) = 0;
    virtual void EditItem(TBrowserItem& item) = 0;
    virtual bool EditCalcField(TCalcField& field) = 0;
};
void SetBrowserItemDialogs(IBrowserItemDialogs* dialogs);

void InitializeBrowserAuto();
