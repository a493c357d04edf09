/*
 * Exposes datasets and their fields to scripts through wrappers that a single registry tracks. A
 * request for a wrapper searches the registry first and creates one only when the component has
 * none; creation attaches the wrapper, which enters it in the registry and asks for notice of the
 * component's destruction. When that notice comes, the registry clears the pointer in the wrappers
 * concerned, and their members fall back to default answers. InitializeDataAuto must run before
 * anything is wrapped, and FinalizeDataAuto detaches whatever wrappers are left.
 */
#include "DataAuto.h"

#include "DB.h"
#include "DispHelpers.h"
#include "SqlDb.h"

#include <algorithm>

namespace {
// Messages of the exceptions raised below: no interface to the object can be obtained, invalid
// type cast, and the dataset does not support indexes.
const QString SNoInterface = QStringLiteral("Интерфейс к объекту не может быть получен");
const QString SInvalidCast = QStringLiteral("Недопустимое приведение типа");
const QString SNoIndexes = QStringLiteral("Набор данных не поддерживает индексы");

// The registry shared by all wrappers. While it is null, wrapperOf raises and Attach leaves a
// wrapper detached.
TComponentOwner* owner = nullptr;

using namespace disphelpers;

// Values compared as scripts mean them: numbers by value, texts by text, nulls with nulls.
bool variantsEqual(const TVariant& a, const TVariant& b)
{
    // Null and empty count as the same absence of a value: the two equal each other but equal
    // neither 0 nor an empty text.
    const bool an = a.IsNull() || a.IsEmpty(), bn = b.IsNull() || b.IsEmpty();
    if (an || bn)
        return an && bn;
    try {
        // Numbers, booleans and dates are compared as doubles, so an integer 5 equals a float 5.0.
        // If just one side is of these kinds, both are compared as text, which is case-sensitive.
        if ((a.IsNumeric() || a.VarType() == varBoolean || a.VarType() == varDate)
            && (b.IsNumeric() || b.VarType() == varBoolean || b.VarType() == varDate))
            return a.ToDouble() == b.ToDouble();
        return a.ToString() == b.ToString();
    } catch (const Exception&) {
        // Values that cannot be compared are not equal.
        return false;
    }
}

} // namespace

TComponentOwner* ComponentOwner() { return owner; }

TComponentOwner::~TComponentOwner()
{
    Destroying();
    // Walks a copy, because Attach erases the wrapper from wrappers_ and would invalidate the
    // iteration. The global still points here during the loop; Attach needs it to withdraw the
    // notifications, so it is cleared only afterwards.
    for (TCComponent* w : std::vector<TCComponent*>(wrappers_)) {
        try {
            w->Attach(nullptr);
        } catch (...) {
            // A destructor cannot report: every wrapper is let go whatever detaching raises.
        }
    }
    if (owner == this)
        owner = nullptr;
}

// Called when a component is being destroyed. Several wrappers may point to it, so the whole list
// is scanned. Wrappers found stay registered with a null component and leave the list when they
// are attached again or destroyed.
void TComponentOwner::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation != TOperation::opRemove)
        return;
    for (auto it = wrappers_.rbegin(); it != wrappers_.rend(); ++it)
        if ((*it)->component_ == component)
            (*it)->component_ = nullptr;
}

TCComponent::TCComponent(TComponent* component) : madeOnComponent_(true) { Attach(component); }

TCComponent::~TCComponent()
{
    // Attach clears component_, so the pointer is saved first. Leaving the registry before the
    // delete means the component's destruction no longer involves this half-destroyed wrapper. If
    // the component died earlier, the pointer is already null and nothing is deleted twice.
    TComponent* c = component_;
    Attach(nullptr);
    if (OwnsComponent && c) {
        try {
            delete c;
        } catch (...) {
            // A destructor cannot report: the owned component goes whatever it raises.
        }
    }
}

void TCComponent::Initialize()
{
    TDocObject::Initialize();
    if (!madeOnComponent_)
        OwnsComponent = true;
}

// Also serves to detach, with null. Without a registry the wrapper ends up detached even if a
// component is given, since nothing could then clear the pointer when the component dies.
void TCComponent::Attach(TComponent* component)
{
    if (owner) {
        auto& list = owner->wrappers_;
        // The wrapper removes itself before the search for sharers below; otherwise it would count
        // as one and the notification would never be withdrawn.
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        if (component_) {
            // Other wrappers of the same component keep the notification.
            const bool shared =
                std::any_of(list.begin(), list.end(), [this](TCComponent* w) { return w->component_ == component_; });
            if (!shared)
                owner->RemoveFreeNotification(component_);
        }
    }
    component_ = nullptr;
    if (owner && component) {
        component_ = component;
        owner->FreeNotification(component);
        owner->wrappers_.push_back(this);
    }
}

// The cast is unchecked: a TCField must only ever be attached to a TField, and a TCDataset to a
// TDataSet. A detached wrapper gives null.
TField* TCField::Field() const { return static_cast<TField*>(Component()); }
TDataSet* TCDataset::DataSet() const { return static_cast<TDataSet*>(Component()); }

namespace {
template <class T>
ComPtr<T> wrapperOf(TComponent* component, bool ownsComponent)
{
    // Raising on a null component also keeps the search below from matching detached wrappers,
    // whose component is null too.
    if (!owner || !component)
        throw Exception(SNoInterface);
    auto& list = owner->Wrappers();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->Component() != component)
            continue;
        if (auto* w = dynamic_cast<T*>(*it))
            return ComPtr<T>(w);
        // The component already has a wrapper of a different class. Creating a second one would
        // give scripts two objects for one component, so the request fails.
        throw EInvalidCast(SInvalidCast);
    }
    ComPtr<T> w = CreateAutoObject<T>(component);
    // Set only on a new wrapper; for an existing one the ownsComponent argument has no effect.
    // Until this line the component still belongs to the caller.
    w->OwnsComponent = ownsComponent;
    return w;
}

// Null unless the dataset is a TSqlDataSet with a table name and blank SQL. SQL made only of
// spaces counts as blank; any statement disqualifies the dataset even when a table name is set.
TSqlDataSet* asTable(TDataSet* d)
{
    auto* sql = dynamic_cast<TSqlDataSet*>(d);
    return sql && sql->SQL().trimmed().isEmpty() && !sql->TableName.isEmpty() ? sql : nullptr;
}

// The raising form of asTable, for members that have no sensible answer without a table.
TSqlDataSet& tableDataSet(TDataSet& d)
{
    if (TSqlDataSet* table = asTable(&d))
        return *table;
    throw EDatabaseError(SNoIndexes);
}

// No field gives an empty variant, so FindField on an unknown name answers that instead of
// raising. The wrapper does not own the field, which stays with its dataset.
TVariant fieldWrapper(TField* f)
{
    if (!f)
        return TVariant();
    ComPtr<TCField> w = wrapperOf<TCField>(f, false);
    return dispatchOf(static_cast<ICField*>(w.Get()));
}

TVariant datasetWrapper(TDataSet* d)
{
    if (!d)
        return TVariant();
    ComPtr<TCDataset> w = wrapperOf<TCDataset>(d, false);
    return dispatchOf(static_cast<ICDataset*>(w.Get()));
}

std::shared_ptr<TDispatchTable> fieldTable()
{
    using W = TCField;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    using F = TField;
    // An empty variant: what LookupDataSet answers on a detached wrapper, the same as for a field
    // without a lookup dataset.
    const TVariant T0;
    prop<W, F>(*t, "FieldName", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.FieldName()); });
    prop<W, F>(*t, "DisplayName", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.DisplayName()); });
    prop<W, F>(*t, "DataType", TVariant(0), [](F& f, TArgs) { return TVariant(int32_t(f.DataType())); });
    prop<W, F>(*t, "Alignment", TVariant(0), [](F& f, TArgs) { return TVariant(int32_t(f.Alignment)); });
    prop<W, F>(*t, "DefaultExpression", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.DefaultExpression); });
    prop<W, F>(*t, "DisplayWidth", TVariant(0), [](F& f, TArgs) { return TVariant(int32_t(f.DisplayWidth)); });
    prop<W, F>(*t, "LookupDataSet", T0, [](F& f, TArgs) { return datasetWrapper(f.LookupDataSet); });
    prop<W, F>(*t, "LookupKeyFields", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.LookupKeyFields); });
    prop<W, F>(*t, "LookupResultField", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.LookupResultField); });
    prop<W, F>(*t, "KeyFields", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.KeyFields); });
    prop<W, F>(*t, "LookupCache", TVariant(false), [](F& f, TArgs) { return TVariant(f.LookupCache); });
    prop<W, F>(*t, "Origin", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.Origin); });
    // The defaults describe a detached field as one that cannot be edited: read-only here, and
    // CanModify false further down.
    prop<W, F>(*t, "ReadOnly", TVariant(true), [](F& f, TArgs) { return TVariant(f.ReadOnly); });
    prop<W, F>(*t, "Required", TVariant(true), [](F& f, TArgs) { return TVariant(f.Required); });
    prop<W, F>(*t, "Visible", TVariant(true), [](F& f, TArgs) { return TVariant(f.Visible); });
    // The detached answer is Null rather than empty, in keeping with IsNull, which then answers
    // true.
    prop<W, F>(
        *t, "Value", TVariant::Null(), [](F& f, TArgs) { return f.AsVariant(); },
        [](F& f, const TVariant& v) { f.SetAsVariant(v); });
    prop<W, F>(
        *t, "AsString", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.AsString()); },
        [](F& f, const TVariant& v) { f.SetAsString(v.ToString()); });
    prop<W, F>(
        *t, "AsInteger", TVariant(0), [](F& f, TArgs) { return TVariant(f.AsInteger()); },
        [](F& f, const TVariant& v) { f.SetAsInteger(v.ToInteger()); });
    prop<W, F>(
        *t, "AsFloat", TVariant(0.0), [](F& f, TArgs) { return TVariant(f.AsFloat()); },
        [](F& f, const TVariant& v) { f.SetAsFloat(v.ToDouble()); });
    prop<W, F>(
        *t, "AsBoolean", TVariant(false), [](F& f, TArgs) { return TVariant(f.AsBoolean()); },
        [](F& f, const TVariant& v) { f.SetAsBoolean(v.ToBoolean()); });
    prop<W, F>(
        *t, "AsDateTime", TVariant(0.0), [](F& f, TArgs) { return TVariant(f.AsDateTime()); },
        [](F& f, const TVariant& v) { f.SetAsDateTime(v.ToDouble()); });
    prop<W, F>(*t, "IsNull", TVariant(true), [](F& f, TArgs) { return TVariant(f.IsNull()); });
    prop<W, F>(*t, "Lookup", TVariant(false), [](F& f, TArgs) { return TVariant(f.Lookup()); });
    prop<W, F>(*t, "DisplayText", TVariant(QString()), [](F& f, TArgs) { return TVariant(f.DisplayText()); });
    prop<W, F>(*t, "Calculated", TVariant(false), [](F& f, TArgs) { return TVariant(f.Calculated()); });
    prop<W, F>(*t, "CanModify", TVariant(false), [](F& f, TArgs) { return TVariant(f.CanModify()); });
    prop<W, F>(*t, "Size", TVariant(0), [](F& f, TArgs) { return TVariant(int32_t(f.Size)); });
    prop<W, F>(*t, "IsBlob", TVariant(false), [](F& f, TArgs) { return TVariant(f.IsBlob()); });
    method<W, F>(*t, "Clear", 0, [](F& f, TArgs) {
        f.Clear();
        return TVariant();
    });
    // No lookup cache and no focusable controls exist for these fields here.
    method<W, F>(*t, "RefreshLookupList", 0, [](F&, TArgs) { return TVariant(); });
    method<W, F>(*t, "FocusControl", 0, [](F&, TArgs) { return TVariant(); });
    return t;
}

std::shared_ptr<TDispatchTable> datasetTable()
{
    using W = TCDataset;
    using D = TDataSet;
    auto t = std::make_shared<TDispatchTableOf<W>>();
    // Registers a dataset method without arguments or result. The stored lambda copies op, so it
    // does not depend on this helper, which ends with the function.
    auto cmd = [&](const char* name, void (D::*op)()) {
        method<W, D>(*t, name, 0, [op](D& d, TArgs) {
            (d.*op)();
            return TVariant();
        });
    };
    prop<W, D>(*t, "FieldCount", TVariant(0), [](D& d, TArgs) { return TVariant(int32_t(d.FieldCount())); });
    // No argument means field 0. An assignment is accepted with S_OK and dropped.
    t->Property(
        QStringLiteral("Fields"),
        [](W& w, TArgs args, TVariant& r) -> HRESULT {
            D* d = w.TargetObject();
            if (!d)
                return S_OK;
            return SafeCall(w, [&] { r = fieldWrapper(d->Fields(args.empty() ? 0 : args[0].ToInteger())); });
        },
        [](W&, TArgs, TVariant&) -> HRESULT { return S_OK; }, 1);
    cmd("Append", &D::Append);
    cmd("Cancel", &D::Cancel);
    cmd("CheckBrowseMode", &D::CheckBrowseMode);
    cmd("ClearFields", &D::ClearFields);
    cmd("Close", &D::Close);
    cmd("Delete", &D::Delete);
    cmd("DisableControls", &D::DisableControls);
    cmd("Edit", &D::Edit);
    cmd("EnableControls", &D::EnableControls);
    method<W, D>(*t, "FindField", 1, [](D& d, TArgs a) { return fieldWrapper(d.FindField(a[0].ToString())); });
    cmd("First", &D::First);
    cmd("Insert", &D::Insert);
    prop<W, D>(*t, "IsEmpty", TVariant(true), [](D& d, TArgs) { return TVariant(d.IsEmpty()); });
    prop<W, D>(*t, "IsSequenced", TVariant(false), [](D& d, TArgs) { return TVariant(d.IsSequenced()); });
    cmd("Last", &D::Last);
    // The body reads a[0] to a[3]: field names, values, ignore case, partial key. The argument
    // count given here must therefore not fall below 4.
    method<W, D>(
        *t, "Locate", 4,
        [](D& d, TArgs a) {
            const QString keyFields = a[0].ToString();
            const TVariant& values = a[1];
            TLocateOptions options =
                (a[2].ToBoolean() ? loCaseInsensitive : 0u) | (a[3].ToBoolean() ? loPartialKey : 0u);
            if (!d.Locate(keyFields, values, options))
                return TVariant(false);
            // Found records are confirmed against the whole values.
            const QStringList names = SplitFieldNames(keyFields);
            // An array pairs its elements with the field names by position. Two names with a
            // one-element array answer false, because the second name has no value to compare;
            // elements beyond the names are ignored.
            if (const TSafeArray* arr = values.SafeArray()) {
                const auto& el = arr->Elements();
                for (int i = 0; i < names.size(); ++i)
                    if (size_t(i) >= el.size() || !variantsEqual(d.FieldByName(names[i])->AsVariant(), el[size_t(i)]))
                        return TVariant(false);
                return TVariant(true);
            }
            // A value that is not an array is taken for a single field, so keyFields is used whole
            // as one name.
            return TVariant(variantsEqual(d.FieldByName(keyFields.trimmed())->AsVariant(), values));
        },
        TVariant(false));
    method<W, D>(*t, "MoveBy", 1, [](D& d, TArgs a) { return TVariant(int32_t(d.MoveBy(a[0].ToInteger()))); });
    cmd("Next", &D::Next);
    cmd("Open", &D::Open);
    cmd("Post", &D::Post);
    cmd("Prior", &D::Prior);
    cmd("Refresh", &D::Refresh);
    prop<W, D>(*t, "Bof", TVariant(true), [](D& d, TArgs) { return TVariant(d.Bof()); });
    // Bookmark bytes map one to one onto characters (Latin-1), so every byte survives the text.
    prop<W, D>(
        *t, "Bookmark", TVariant(QString()), [](D& d, TArgs) { return TVariant(QString::fromLatin1(d.GetBookmark())); },
        [](D& d, const TVariant& v) {
            const QString text = v.ToString();
            // An empty text is also what a detached wrapper answers for Bookmark; writing it back
            // leaves the position alone.
            if (!text.isEmpty())
                d.GotoBookmark(text.toLatin1());
        });
    prop<W, D>(*t, "CanModify", TVariant(false), [](D& d, TArgs) { return TVariant(d.CanModify()); });
    // Bof, Eof and IsEmpty all default to true, so a script loop that runs until Eof ends at once
    // on a detached dataset.
    prop<W, D>(*t, "Eof", TVariant(true), [](D& d, TArgs) { return TVariant(d.Eof()); });
    prop<W, D>(*t, "RecordCount", TVariant(0), [](D& d, TArgs) { return TVariant(int32_t(d.RecordCount())); });
    prop<W, D>(
        *t, "RecNo", TVariant(0), [](D& d, TArgs) { return TVariant(int32_t(d.RecNo())); },
        [](D& d, const TVariant& v) { d.SetRecNo(v.ToInteger()); });
    prop<W, D>(
        *t, "Filter", TVariant(QString()), [](D& d, TArgs) { return TVariant(d.Filter()); },
        [](D& d, const TVariant& v) { d.SetFilter(v.ToString()); });
    prop<W, D>(
        *t, "Filtered", TVariant(false), [](D& d, TArgs) { return TVariant(d.Filtered()); },
        [](D& d, const TVariant& v) { d.SetFiltered(v.ToBoolean()); });
    prop<W, D>(
        *t, "Active", TVariant(false), [](D& d, TArgs) { return TVariant(d.Active()); },
        [](D& d, const TVariant& v) { d.SetActive(v.ToBoolean()); });
    // Ignores case and answers the first match in field order, so among fields with equal display
    // names the later ones are not reached. No match gives an empty variant.
    method<W, D>(*t, "FieldByDisplayName", 1, [](D& d, TArgs a) {
        const QString name = a[0].ToString();
        for (int i = 0; i < d.FieldCount(); ++i)
            if (d.Fields(i)->DisplayName().compare(name, Qt::CaseInsensitive) == 0)
                return fieldWrapper(d.Fields(i));
        return TVariant();
    });
    // Index members belong to table datasets (a whole table, no SQL); others have no indexes.
    prop<W, D>(*t, "IndexNames", TVariant(QString()),
               [](D& d, TArgs) -> TVariant { return TVariant(tableDataSet(d).IndexNames().join(u';')); });
    prop<W, D>(*t, "IndexName", TVariant(QString()),
               [](D& d, TArgs) -> TVariant { return TVariant(tableDataSet(d).IndexName()); });
    // Field names first, then an index name; a failure of both leaves the order as it was.
    prop<W, D>(
        *t, "Index", TVariant(), [](D&, TArgs) { return TVariant(); },
        [](D& d, const TVariant& value) {
            // Unlike IndexNames and IndexName, which raise for a dataset that is not a table, an
            // assignment to Index is then silently ignored. Reading Index always gives an empty
            // variant.
            TSqlDataSet* table = asTable(&d);
            if (!table)
                return;
            const QString name = value.ToString();
            try {
                table->SetIndexFieldNames(name);
            } catch (const std::exception&) {
                try {
                    table->SetIndexName(name);
                } catch (const std::exception&) {
                    // Neither field names nor an index name: the table keeps its order.
                }
            }
        });
    return t;
}

} // namespace

ComPtr<TCField> GetFieldWrapper(TField* field, bool ownsComponent) { return wrapperOf<TCField>(field, ownsComponent); }

ComPtr<TCDataset> GetDatasetWrapper(TDataSet* dataSet, bool ownsComponent)
{
    return wrapperOf<TCDataset>(dataSet, ownsComponent);
}

// A repeated call registers the tables again but keeps the existing registry, because replacing it
// would lose track of the live wrappers.
void InitializeDataAuto()
{
    RegisterTwin<TCField, ICField>(fieldTable());
    RegisterTwin<TCDataset, ICDataset>(datasetTable());
    if (!owner)
        owner = new TComponentOwner();
}

void FinalizeDataAuto()
{
    // The destructor detaches the remaining wrappers, which may outlive the registry in the hands
    // of scripts and then answer defaults. Calling this without a registry is harmless, as
    // deleting null does nothing.
    delete owner;
    owner = nullptr;
}
