/*
 * Gives scripts late-bound access to browser items, their list and the calculated fields by
 * building one dispatch table for each twin class. InitializeBrowserAuto registers the four
 * tables; a script call then lands in a lambda that receives the model object and works on it
 * directly, so the tables hold no model data of their own. Members that answer other model objects
 * go through the twin getters near the end, which keep a twin with its model. Members that open
 * dialogs share one pointer, which is read at call time, so it may be set before or after
 * registration.
 */
#include "BrowserAuto.h"

#include "BrItems.h"
#include "DbBrowser.h"
#include "DispHelpers.h"

using namespace disphelpers;

namespace {

// Not owned here. The dialog members test it for null on each call, so passing null to
// SetBrowserItemDialogs before the dialogs object is destroyed is enough to switch them off.
IBrowserItemDialogs* itemDialogs = nullptr;

TVariant disp(const ComPtr<IDispatch>& d) { return dispatchOf(d.Get()); }

// Typed members of a plain model field: a getter and a setter with the value conventions.
template <class W, class M>
struct TFieldProps {
    // Needed only while members are being added. The lambdas below capture the member pointer, and
    // for a bit its mask, by value and never this struct, so a local TFieldProps may go out of
    // scope while the table lives on.
    TDispatchTableOf<W>& t;

    // As in the other helpers, the third argument of prop is the answer of a detached twin, here
    // an empty text.
    void text(const char* name, QString M::*field)
    {
        prop<W, M>(
            t, name, TVariant(QString()), [field](M& m, TArgs) { return TVariant(m.*field); },
            [field](M& m, const TVariant& v) { m.*field = v.ToString(); });
    }
    template <class I>
    void integer(const char* name, I M::*field)
    {
        prop<W, M>(
            t, name, TVariant(int32_t(0)), [field](M& m, TArgs) { return TVariant(int32_t(m.*field)); },
            [field](M& m, const TVariant& v) { m.*field = I(v.ToInteger()); });
    }
    void boolean(const char* name, bool M::*field)
    {
        prop<W, M>(
            t, name, TVariant(false), [field](M& m, TArgs) { return TVariant(m.*field); },
            [field](M& m, const TVariant& v) { m.*field = v.ToBoolean(); });
    }
    void real(const char* name, double M::*field)
    {
        prop<W, M>(
            t, name, TVariant(0.0), [field](M& m, TArgs) { return TVariant(m.*field); },
            [field](M& m, const TVariant& v) { m.*field = v.ToDouble(); });
    }
    void guid(const char* name, TGUID M::*field)
    {
        // A malformed text raises before the field is touched.
        prop<W, M>(
            t, name, TVariant(QString()), [field](M& m, TArgs) { return TVariant(GUIDToString(m.*field)); },
            [field](M& m, const TVariant& v) { m.*field = StringToGUID(v.ToString()); });
    }
    // A list travels as one text. The setter undoes what the getter does, so reading the member
    // and writing it back leaves the same list.
    void lines(const char* name, QStringList M::*field)
    {
        prop<W, M>(
            t, name, TVariant(QString()),
            [field](M& m, TArgs) {
                QString text;
                // Every line gets a terminator, the last one too: the list a, b becomes
                // "a\r\nb\r\n". This is why the setter has to drop one empty tail.
                for (const QString& s : m.*field)
                    text += s + QStringLiteral("\r\n");
                return TVariant(text);
            },
            [field](M& m, const TVariant& v) {
                QString text = v.ToString();
                // Pairs are replaced before single carriage returns. In the other order "\r\n"
                // would turn into two line feeds and add an empty line between each two lines.
                text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
                QStringList list = text.split(u'\n');
                // Only one empty tail goes: "a\n" gives one line, while "a\n\n" gives a and an
                // empty line. An empty text splits into a single empty entry, which is removed
                // here, so it yields an empty list.
                if (!list.isEmpty() && list.last().isEmpty())
                    list.removeLast();
                m.*field = list;
            });
    }
    // Exposes one flag of a byte as a boolean of its own; several members may share the same byte.
    void bit(const char* name, uint8_t M::*field, uint8_t mask)
    {
        prop<W, M>(
            t, name, TVariant(false), [field, mask](M& m, TArgs) { return TVariant(((m.*field) & mask) != 0); },
            [field, mask](M& m, const TVariant& v) {
                // Only the masked bit changes. With the byte at 5 and mask 2, true gives 7 and
                // false leaves 5. The operators work on int, hence the cast back to uint8_t.
                m.*field = v.ToBoolean() ? uint8_t(m.*field | mask) : uint8_t(m.*field & ~mask);
            });
    }
};

std::shared_ptr<TDispatchTable> itemTable()
{
    using W = TCBrowserItem;
    using M = TBrowserItem;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    method<W, M>(*t, "Edit", 0, [](M& m, TArgs) {
        if (itemDialogs)
            itemDialogs->EditItem(m);
        return TVariant();
    });
    TFieldProps<W, M> p{*t};
    p.text("FieldName", &M::FieldName);
    p.integer("FieldView", &M::FieldView);
    p.text("DisplayName", &M::DisplayName);
    p.text("DefaultValue", &M::DefaultValue);
    p.boolean("Required", &M::Required);
    p.boolean("ReadOnly", &M::ReadOnly);
    p.boolean("Visible", &M::Visible);
    p.text("ColumnName", &M::ColumnName);
    p.integer("ControlWidth", &M::ControlWidth);
    p.integer("ControlHeight", &M::ControlHeight);
    p.integer("ColumnWidth", &M::ColumnWidth);
    p.text("FontName", &M::FontName);
    p.integer("FontSize", &M::FontSize);
    p.integer("FontColor", &M::FontColor);
    p.integer("FontStyle", &M::FontStyle);
    p.integer("FontCharset", &M::FontCharset);
    p.text("ButtonText", &M::ButtonText);
    p.integer("Alignment", &M::Alignment);
    p.text("EditMask", &M::EditMask);
    p.text("DisplayFormat", &M::DisplayFormat);
    p.text("EditFormat", &M::EditFormat);
    p.boolean("RangeCheck", &M::RangeCheck);
    p.integer("MaxIntValue", &M::MaxIntValue);
    p.integer("MinIntValue", &M::MinIntValue);
    p.real("MaxFloatValue", &M::MaxFloatValue);
    p.real("MinFloatValue", &M::MinFloatValue);
    p.integer("Precision", &M::Precision);
    p.integer("DateTimeStyle", &M::DateTimeStyle);
    p.integer("TimeView", &M::TimeView);
    p.text("ValueChecked", &M::ValueChecked);
    p.text("ValueUnchecked", &M::ValueUnchecked);
    p.guid("ComboInterfaceID", &M::ComboInterfaceID);
    p.integer("ComboDatabaseID", &M::ComboDatabaseID);
    p.integer("ComboDatasetID", &M::ComboDatasetID);
    p.text("ComboField", &M::ComboField);
    p.lines("ComboItems", &M::ComboItems);
    p.guid("RadioInterfaceID", &M::RadioInterfaceID);
    p.integer("RadioDatabaseID", &M::RadioDatabaseID);
    p.integer("RadioDatasetID", &M::RadioDatasetID);
    p.text("RadioItemsField", &M::RadioItemsField);
    p.text("RadioValuesField", &M::RadioValuesField);
    p.lines("RadioItems", &M::RadioItems);
    p.lines("RadioValues", &M::RadioValues);
    p.guid("LookupInterfaceID", &M::LookupInterfaceID);
    p.integer("LookupDatabaseID", &M::LookupDatabaseID);
    p.integer("LookupDatasetID", &M::LookupDatasetID);
    p.text("LookupKeyField", &M::LookupKeyField);
    p.text("LookupListField", &M::LookupListField);
    p.text("LookupParams", &M::LookupParams);
    p.integer("DropDownAlign", &M::DropDownAlign);
    p.integer("DropDownWidth", &M::DropDownWidth);
    p.boolean("ImageCenter", &M::ImageCenter);
    p.boolean("ImageStretch", &M::ImageStretch);
    p.boolean("AutoDisplay", &M::AutoDisplay);
    p.integer("MemoScrollBars", &M::MemoScrollBars);
    p.boolean("MemoWordWrap", &M::MemoWordWrap);
    p.boolean("RtfPlainText", &M::RtfPlainText);
    p.boolean("RtfHideScrollers", &M::RtfHideScrollers);
    p.integer("BinaryBytePerRow", &M::BinaryBytePerRow);
    // These three members share BinaryOptions, so their masks must stay distinct single bits. A
    // byte of 5 reads as address on, text off and dots on.
    p.bit("BinaryShowAddress", &M::BinaryOptions, 1);
    p.bit("BinaryShowText", &M::BinaryOptions, 2);
    p.bit("BinaryCtrlAsDot", &M::BinaryOptions, 4);
    return t;
}

std::shared_ptr<TDispatchTable> itemsTable()
{
    using W = TCBrowserItems;
    using M = TBrowserItems;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    method<W, M>(*t, "Add", 0, [](M& m, TArgs) { return disp(GetBrowserItemTwin(m.Add())); });
    method<W, M>(*t, "FillDefault", 0, [](M& m, TArgs) {
        // A list without a browser passes a null dataset on, so FillFromDataSet has to accept
        // null.
        FillFromDataSet(m, m.Browser() ? m.Browser()->BrowserDataSet() : nullptr);
        return TVariant();
    });
    method<W, M>(*t, "PickFields", 0, [](M& m, TArgs) {
        if (itemDialogs)
            itemDialogs->PickFields(m);
        return TVariant();
    });
    prop<W, M>(*t, "Count", TVariant(int32_t(0)), [](M& m, TArgs) { return TVariant(int32_t(m.GetCount())); });
    // Written out by hand because it takes an index. On a detached twin it reports S_OK and leaves
    // the result as the caller set it; with a live list and no argument it asks for item 0.
    t->Property(
        QStringLiteral("Item"),
        [](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] { r = disp(GetBrowserItemTwin(m->GetItem(a.empty() ? 0 : a[0].ToInteger()))); });
        },
        readOnly<W>(), 1);
    // The dialog's own answer goes back to the script; false also covers a detached twin and a
    // program without dialogs.
    method<W, M>(
        *t, "Edit", 0, [](M& m, TArgs) { return TVariant(itemDialogs ? itemDialogs->EditItems(m) : false); },
        TVariant(false));
    // A name that is not found answers an empty variant instead of one built from a null dispatch
    // pointer, so a script can test for it. A missing argument searches for an empty name.
    t->Property(
        QStringLiteral("ByFieldName"),
        [](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] {
                TBrowserItem* i = m->FindByFieldName(a.empty() ? QString() : a[0].ToString());
                r = i ? disp(GetBrowserItemTwin(i)) : TVariant();
            });
        },
        readOnly<W>(), 1);
    t->Property(
        QStringLiteral("ByDisplayName"),
        [](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] {
                TBrowserItem* i = m->FindByDisplayName(a.empty() ? QString() : a[0].ToString());
                r = i ? disp(GetBrowserItemTwin(i)) : TVariant();
            });
        },
        readOnly<W>(), 1);
    // Hands out the address of the list as a number, widened to 64 bits so that it fits on either
    // pointer size. The number keeps nothing alive and is meaningful only while the list exists.
    prop<W, M>(*t, "Object", TVariant(int64_t(0)),
               [](M& m, TArgs) { return TVariant(int64_t(reinterpret_cast<intptr_t>(&m))); });
    // Takes the address of the list's own calculated fields, because their twin is kept on that
    // very object.
    prop<W, M>(*t, "CalcFields", TVariant(), [](M& m, TArgs) { return disp(GetCalcFieldsTwin(&m.CalcFields())); });
    return t;
}

std::shared_ptr<TDispatchTable> calcFieldTable()
{
    using W = TCCalcField;
    using M = TCalcField;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    method<W, M>(
        *t, "Edit", 0, [](M& m, TArgs) { return TVariant(itemDialogs ? itemDialogs->EditCalcField(m) : false); },
        TVariant(false));
    TFieldProps<W, M> p{*t};
    p.text("FieldName", &M::FieldName);
    p.integer("DataType", &M::DataType);
    p.text("Expression", &M::Expression);
    p.integer("FieldSize", &M::FieldSize);
    return t;
}

std::shared_ptr<TDispatchTable> calcFieldsTable()
{
    using W = TCCalcFields;
    using M = TCalcFields;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    prop<W, M>(*t, "Count", TVariant(int32_t(0)), [](M& m, TArgs) { return TVariant(int32_t(m.GetCount())); });
    // Follows the same pattern as Item of the browser items: detached leaves the result untouched,
    // and no argument means index 0.
    t->Property(
        QStringLiteral("Item"),
        [](W& w, TArgs a, TVariant& r) -> HRESULT {
            M* m = w.TargetObject();
            if (!m)
                return S_OK;
            return SafeCall(w, [&] { r = disp(GetCalcFieldTwin(m->GetItem(a.empty() ? 0 : a[0].ToInteger()))); });
        },
        readOnly<W>(), 1);
    method<W, M>(*t, "Clear", 0, [](M& m, TArgs) {
        m.Clear();
        return TVariant();
    });
    method<W, M>(*t, "Add", 0, [](M& m, TArgs) { return disp(GetCalcFieldTwin(m.Add())); });
    // Without an argument, index 0 is deleted.
    method<W, M>(*t, "Delete", 1, [](M& m, TArgs a) {
        m.Delete(a.empty() ? 0 : a[0].ToInteger());
        return TVariant();
    });
    return t;
}

} // namespace

// The twin is kept in the item's AutoObject, so repeated requests answer the same object. The
// three getters below work alike.
ComPtr<IDispatch> GetBrowserItemTwin(TBrowserItem* item)
{
    return item ? twinOf<TCBrowserItem>(item, item->AutoObject) : ComPtr<IDispatch>();
}

ComPtr<IDispatch> GetBrowserItemsTwin(TBrowserItems* items)
{
    return items ? twinOf<TCBrowserItems>(items, items->AutoObject) : ComPtr<IDispatch>();
}

ComPtr<IDispatch> GetCalcFieldTwin(TCalcField* field)
{
    return field ? twinOf<TCCalcField>(field, field->AutoObject) : ComPtr<IDispatch>();
}

ComPtr<IDispatch> GetCalcFieldsTwin(TCalcFields* fields)
{
    return fields ? twinOf<TCCalcFields>(fields, fields->AutoObject) : ComPtr<IDispatch>();
}

TBrowserItems* BrowserItemsOfTwin(const TVariant& twin)
{
    // A script may pass nothing at all; that is sorted out before the conversion to an interface.
    if (twin.IsEmpty() || twin.IsNull())
        return nullptr;
    auto u = twin.ToUnknown();
    if (!u)
        return nullptr;
    // Asking for the interface first rejects foreign objects. The static_cast after it holds only
    // as long as TCBrowserItems is the sole class implementing ICBrowserItems. The pointer
    // returned is not owned by the caller, and is null for a detached twin.
    auto items = u.As<ICBrowserItems>();
    return items ? static_cast<TCBrowserItems*>(items.Get())->TargetObject() : nullptr;
}

void SetBrowserItemDialogs(IBrowserItemDialogs* dialogs) { itemDialogs = dialogs; }

// Each class is paired with its interface and table here, so a new twin class needs its own line.
void InitializeBrowserAuto()
{
    RegisterTwin<TCBrowserItem, ICBrowserItem>(itemTable());
    RegisterTwin<TCBrowserItems, ICBrowserItems>(itemsTable());
    RegisterTwin<TCCalcField, ICCalcField>(calcFieldTable());
    RegisterTwin<TCCalcFields, ICCalcFields>(calcFieldsTable());
}
