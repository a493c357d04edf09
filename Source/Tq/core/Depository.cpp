// The named value store and its twin.
#include "Depository.h"

#include "PrpStrms.h"

namespace {

// Keeps an ordered list of named variant values and offers it to automation through a twin object.
// TDepository owns the records, finds them by position or by name, and writes them to or reads
// them from a property stream. TCDepository forwards its calls to the store inside SafeCall and
// picks position or name from the type of the index. The store makes its twin on first request and
// detaches it when destroyed, while InitializeDepository registers the table that links member
// names to the twin's methods.
const QString SListIndexError = QStringLiteral("Индекс списка слишком велик (%1)");
// The item in which WriteVariant keeps a value's type; absent for an Empty value.
const QString SVarTypeSuffix = QStringLiteral("_VarDataType");

// The type decides, not the content: the string "0" is a name, while the number 0 is a position.
bool selectsByName(const TVariant& index) { return index.VarType() == varOleStr || index.VarType() == varString; }

} // namespace

TDepository::~TDepository()
{
    try {
        Clear();
    } catch (...) {
        // A destructor cannot report; the items are freed whatever their owners raise.
    }
    // This stands outside the try block so that the twin is detached even when Clear throws.
    twin_.Detach();
}

TDepository::TList& TDepository::list()
{
    // The list is created on first need. Code that reads list_ directly relies on Count() being 0
    // until then, since it dereferences the pointer only for positions below that count.
    if (!list_)
        list_ = std::make_unique<TList>();
    return *list_;
}

void TDepository::checkIndex(int32_t index) const
{
    // This has to run before list_ is indexed, as the vector's own operator does no range check.
    if (index < 0 || index >= Count())
        throw EListError(SListIndexError.arg(index));
}

void TDepository::Clear()
{
    if (list_)
        list_->clear();
    Changed();
}

TVariant TDepository::GetValue(int32_t index) const
{
    checkIndex(index);
    return (*list_)[static_cast<size_t>(index)]->Value;
}

void TDepository::SetValue(int32_t index, const TVariant& value)
{
    list();
    checkIndex(index);
    (*list_)[static_cast<size_t>(index)]->Value = value;
    Changed();
}

TVariant TDepository::GetValueByName(const QString& name) const
{
    const int32_t i = IndexOf(name);
    // An unknown name gives an Empty value, whereas a bad position in GetValue throws.
    return i < 0 ? TVariant() : GetValue(i);
}

void TDepository::SetValueByName(const QString& name, const TVariant& value)
{
    const int32_t i = IndexOf(name);
    if (i >= 0) {
        // SetValue calls Changed itself, so the early return keeps it to one call. An existing
        // item keeps its position; a new name goes to the end.
        SetValue(i, value);
        return;
    }
    list().push_back(std::make_unique<TDepositRec>(TDepositRec{name, value}));
    Changed();
}

QString TDepository::GetName(int32_t index)
{
    list();
    checkIndex(index);
    return (*list_)[static_cast<size_t>(index)]->Name;
}

void TDepository::Delete(int32_t index)
{
    // Without a list any index is accepted quietly; once a list exists, a bad one throws.
    if (!list_)
        return;
    checkIndex(index);
    // Later items move down by one, so positions held by callers beyond this one no longer fit.
    list_->erase(list_->begin() + index);
    Changed();
}

// Names match exactly, including case. The scan is linear, and every access by name pays for it.
int32_t TDepository::IndexOf(const QString& name) const
{
    for (int32_t i = 0; i < Count(); ++i)
        if ((*list_)[static_cast<size_t>(i)]->Name == name)
            return i;
    return -1;
}

void TDepository::SaveToStream(TPropertyStream& stream) const
{
    // Entries are numbered from 0 as Name_0, Value_0 and so on; LoadFromStream builds the same
    // item names, so the two must change together.
    stream.WriteInteger(QStringLiteral("Count"), Count(), 0);
    for (int32_t i = 0; i < Count(); ++i) {
        const TDepositRec& rec = *(*list_)[static_cast<size_t>(i)];
        stream.WriteString(QStringLiteral("Name_%1").arg(i), rec.Name, QString());
        stream.WriteVariant(QStringLiteral("Value_%1").arg(i), rec.Value);
    }
}

void TDepository::LoadFromStream(TPropertyStream& stream)
{
    // Loading replaces the contents rather than merging. A count of zero or less leaves the store
    // empty.
    Clear();
    const int32_t n = stream.ReadInteger(QStringLiteral("Count"), 0);
    for (int32_t i = 0; i < n; ++i) {
        try {
            const QString name = stream.ReadString(QStringLiteral("Name_%1").arg(i), QString());
            // Nameless entries and repeated names are skipped, so the first of two equals wins and
            // later positions close up: "a", "a", "b" loads as "a" at 0 and "b" at 1.
            if (name.isEmpty() || IndexOf(name) >= 0)
                continue;
            const QString valueName = QStringLiteral("Value_%1").arg(i);
            TVariant value;
            // An Empty value leaves no type item; it is kept as Empty instead of being lost.
            if (stream.ItemExists(valueName + SVarTypeSuffix))
                stream.ReadVariant(valueName, value);
            if (value.VarType() == varString)
                value = TVariant::FromOleStr(value.ToString());
            // The name was found to be new above, so the record is appended directly, without the
            // second search SetValueByName would make.
            list().push_back(std::make_unique<TDepositRec>(TDepositRec{name, value}));
        } catch (const Exception&) {
            // This entry cannot be read; the others still can.
        }
    }
}

ComPtr<IDepository> TDepository::GetAutomationObject()
{
    // An attached twin is reused, so repeated requests return the same object while it stays
    // attached.
    if (auto* twin = twin_.TwinAs<TCDepository>())
        return ComPtr<IDepository>(twin);
    ComPtr<TCDepository> twin = CreateAutoObject<TCDepository>(this);
    twin_.Attach(*twin);
    return ComPtr<IDepository>(twin.Get());
}

// ---------------------------------------------------------------------------------------------
// The twin: without a store every member answers its default with success.

HRESULT TCDepository::Count(int32_t* count)
{
    return SafeCall(*this, [&] { *count = store_ ? store_->Count() : 0; });
}

HRESULT TCDepository::Clear()
{
    return SafeCall(*this, [&] {
        if (store_)
            store_->Clear();
    });
}

HRESULT TCDepository::get_Item(const TVariant& index, TVariant* value)
{
    // The result is cleared first, so it is Empty when there is no store or the lookup throws.
    return SafeCall(*this, [&] {
        *value = TVariant();
        if (!store_)
            return;
        *value = selectsByName(index) ? store_->GetValueByName(index.ToString()) : store_->GetValue(index.ToInteger());
    });
}

HRESULT TCDepository::put_Item(const TVariant& index, const TVariant& value)
{
    return SafeCall(*this, [&] {
        if (!store_)
            return;
        // Assigning by an unknown name adds an item; assigning by position only replaces an
        // existing one.
        if (selectsByName(index))
            store_->SetValueByName(index.ToString(), value);
        else
            store_->SetValue(index.ToInteger(), value);
    });
}

HRESULT TCDepository::Name(int32_t index, QString* name)
{
    return SafeCall(*this, [&] { *name = store_ ? store_->GetName(index) : QString(); });
}

HRESULT TCDepository::Delete(const TVariant& index)
{
    return SafeCall(*this, [&] {
        if (!store_)
            return;
        // Here whatever is not ordinal is read as a name, while get_Item treats whatever is not a
        // string as a position. An unknown name is ignored.
        if (index.IsOrdinal()) {
            store_->Delete(index.ToInteger());
            return;
        }
        const int32_t i = store_->IndexOf(index.ToString());
        if (i >= 0)
            store_->Delete(i);
    });
}

HRESULT TCDepository::IndexOf(const QString& name, int32_t* index)
{
    return SafeCall(*this, [&] { *index = store_ ? store_->IndexOf(name) : -1; });
}

HRESULT TCDepository::Exists(const QString& name, VARIANT_BOOL* result)
{
    return SafeCall(*this, [&] { *result = ToVariantBool(store_ && store_->IndexOf(name) >= 0); });
}

void InitializeDepository()
{
    // Each entry adapts a typed member to the variant arguments of a dispatch call. Locals start
    // at the member's default, so the result is defined even when the call fails.
    auto table = std::make_shared<TDispatchTableOf<TCDepository>>();
    table->Property(QStringLiteral("Count"), [](TCDepository& t, std::span<const TVariant>, TVariant& r) {
        int32_t n = 0;
        const HRESULT hr = t.Count(&n);
        r = TVariant(n);
        return hr;
    });
    table->Method(QStringLiteral("Clear"), 0,
                  [](TCDepository& t, std::span<const TVariant>, TVariant&) { return t.Clear(); });
    // The closing 1 is the number of index arguments: a[0] is the index, and the setter finds the
    // new value after it in a[1].
    table->Property(
        QStringLiteral("Item"),
        [](TCDepository& t, std::span<const TVariant> a, TVariant& r) { return t.get_Item(a[0], &r); },
        [](TCDepository& t, std::span<const TVariant> a, TVariant&) { return t.put_Item(a[0], a[1]); }, 1);
    table->Method(QStringLiteral("Name"), 1, [](TCDepository& t, std::span<const TVariant> a, TVariant& r) {
        QString s;
        const HRESULT hr = t.Name(a[0].ToInteger(), &s);
        r = TVariant::FromOleStr(s);
        return hr;
    });
    table->Method(QStringLiteral("Delete"), 1,
                  [](TCDepository& t, std::span<const TVariant> a, TVariant&) { return t.Delete(a[0]); });
    table->Method(QStringLiteral("IndexOf"), 1, [](TCDepository& t, std::span<const TVariant> a, TVariant& r) {
        int32_t i = -1;
        const HRESULT hr = t.IndexOf(a[0].ToString(), &i);
        r = TVariant(i);
        return hr;
    });
    table->Method(QStringLiteral("Exists"), 1, [](TCDepository& t, std::span<const TVariant> a, TVariant& r) {
        VARIANT_BOOL b = VARIANT_FALSE;
        const HRESULT hr = t.Exists(a[0].ToString(), &b);
        r = TVariant(b != VARIANT_FALSE);
        return hr;
    });
    TAutoObjectFactory f;
    f.ClassName = QString::fromLatin1(TCDepository::ClassName);
    f.ClassId = TGUID{0x60020002, 0x170B, 0x11D7, {0xA1, 0x3A, 0x00, 0x50, 0xBF, 0x5A, 0x90, 0x3A}};
    f.InterfaceId = IDepository::IID;
    f.ErrorIID = IDepository::IID;
    f.ProgID = QStringLiteral("Kelvo.Depository");
    f.DispatchTable = table;
    // The factory is moved away here, so all its fields, the dispatch table included, must be set
    // before this call.
    ComClassManager().Register(std::move(f));
}
