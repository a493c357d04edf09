// The settings of the engine databases and datasets as tables. One entry says everything about
// a setting: its item in both stored forms, its default, how the object reads and changes it, and
// its row on the property page; storing, reading, the page and row edits all follow the entry.
#pragma once
#include "DbEngines.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "StrmUtls.h"

#include <algorithm>
#include <concepts>
#include <functional>
#include <type_traits>
#include <variant>
#include <vector>

using TEngineValue = std::variant<QString, std::int32_t, bool, QStringList>;

template <class Owner>
struct TEngineSetting {
    using TAddRow = std::function<void(Owner& owner, TProperties& rows, const TEngineValue& value, TEngineRow row)>;

    // The item in property streams and the older binary record; empty for a page row only.
    QString Item;
    TEngineValue Default;
    std::function<TEngineValue(const Owner&)> Get;
    std::function<void(Owner&, const TEngineValue&)> Set;
    // The page row; erEnd for a setting that is stored only.
    TEngineRow Row = erEnd;
    TAddRow AddRow;
    // Place among the group's rows where the page orders them otherwise than the stored items.
    int Page = -1;
    // A part of another setting (a line of a list): applied after the others, when not empty.
    bool Late = false;
    // Another form in property streams (a scrambled secret, an older item name).
    std::function<void(TPropertyStream&, const TEngineValue&)> Write;
    std::function<TEngineValue(TPropertyStream&)> Read;

    TEngineSetting Shown(TEngineRow row, TAddRow addRow, int page = -1) &&
    {
        Row = row;
        AddRow = std::move(addRow);
        Page = page;
        return std::move(*this);
    }
    TEngineSetting AppliedLate() &&
    {
        Late = true;
        return std::move(*this);
    }
    TEngineSetting StoredAs(std::function<void(TPropertyStream&, const TEngineValue&)> write,
                            std::function<TEngineValue(TPropertyStream&)> read) &&
    {
        Write = std::move(write);
        Read = std::move(read);
        return std::move(*this);
    }
};

namespace EngineSettings {

template <class Owner, class V, class Set>
void assign(Owner& owner, const Set& set, const V& value)
{
    if constexpr (std::is_member_function_pointer_v<Set>)
        (owner.*set)(value);
    else if constexpr (std::is_member_object_pointer_v<Set>)
        owner.*set = value;
    else
        set(owner, value);
}

// A setting with its stored item (empty: a page row only), its default, and how it is read and
// changed: a data member, a getter and a setter, or callables taking the owner.
template <class Owner, class V, class Get, class Set>
TEngineSetting<Owner> Setting(const QString& item, V defaultValue, Get get, Set set)
{
    static_assert(std::is_constructible_v<TEngineValue, V>);
    TEngineSetting<Owner> s;
    s.Item = item;
    s.Default = TEngineValue(defaultValue);
    s.Get = [get](const Owner& o) { return TEngineValue(V(std::invoke(get, o))); };
    s.Set = [set](Owner& o, const TEngineValue& v) { assign(o, set, std::get<V>(v)); };
    return s;
}
template <class Owner, class V, class Field>
TEngineSetting<Owner> Setting(const QString& item, V defaultValue, Field field)
{
    return Setting<Owner>(item, std::move(defaultValue), field, field);
}

// The page rows.
template <class Owner>
auto TextRow(const QString& caption)
{
    return [caption](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddText(caption, std::get<QString>(v), {EngineRowId(row)});
    };
}
// Shows stars for the text; the editor masks what is typed.
template <class Owner>
auto PasswordRow(const QString& caption)
{
    return [caption](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        const QString& text = std::get<QString>(v);
        TPropertyText* r = rows.AddText(caption, text, {EngineRowId(row)});
        r->DisplayText = QString(text.size(), u'*');
        r->PasswordChar = u'*';
    };
}
template <class Owner>
auto MemoRow(const QString& caption, int lines)
{
    return [caption, lines](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddMemo(caption, std::get<QString>(v), lines, {EngineRowId(row)});
    };
}
// A drop-down asked when it opens; itemsOf makes the asking function when the page is filled.
template <class Owner>
auto ComboRow(const QString& caption, std::function<std::function<QStringList()>(Owner&)> itemsOf)
{
    return [caption, itemsOf](Owner& o, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        AddEngineComboRow(rows, caption, std::get<QString>(v), itemsOf(o), row);
    };
}
template <class Owner>
auto ComputerRow(const QString& caption, const QString& title)
{
    return [caption, title](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddComputer(caption, std::get<QString>(v), title, {EngineRowId(row)});
    };
}
template <class Owner>
auto FolderRow(const QString& caption, const QString& title)
{
    return [caption, title](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddFolder(caption, std::get<QString>(v), QString(), title, {EngineRowId(row)});
    };
}
template <class Owner>
auto RangeRow(const QString& caption, std::int32_t minValue, std::int32_t maxValue)
{
    return [caption, minValue, maxValue](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddIntegerRange(caption, std::get<std::int32_t>(v), PropertyIntegerRange(minValue, maxValue, 1),
                             {EngineRowId(row)});
    };
}
template <class Owner>
auto ChoiceRow(const QString& caption, const QStringList& items)
{
    return [caption, items](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddIntCombo(caption, std::get<std::int32_t>(v), items, {EngineRowId(row)});
    };
}
template <class Owner>
auto CheckRow(const QString& caption)
{
    return [caption](Owner&, TProperties& rows, const TEngineValue& v, TEngineRow row) {
        rows.AddBoolean(caption, std::get<bool>(v), {EngineRowId(row)});
    };
}

// An edited row's value in the setting's type. A text row gives its own text: the password row
// shows stars in place of it.
inline TEngineValue RowValue(const TProperty& row, const TEngineValue& like)
{
    switch (like.index()) {
    case 1: return row.AsInteger();
    case 2: return row.AsBoolean();
    default: {
        const auto* text = dynamic_cast<const TPropertyText*>(&row);
        return text ? text->Text() : row.AsString();
    }
    }
}

inline void WriteValue(TPropertyStream& s, const QString& item, const TEngineValue& v, const TEngineValue& def)
{
    switch (v.index()) {
    case 0: s.WriteString(item, std::get<QString>(v), std::get<QString>(def)); break;
    case 1: s.WriteInteger(item, std::get<std::int32_t>(v), std::get<std::int32_t>(def)); break;
    case 2: s.WriteBoolean(item, std::get<bool>(v), std::get<bool>(def)); break;
    default: s.WriteStrings(item, &std::get<QStringList>(v)); break;
    }
}

inline TEngineValue ReadValue(TPropertyStream& s, const QString& item, const TEngineValue& def)
{
    switch (def.index()) {
    case 0: return s.ReadString(item, std::get<QString>(def));
    case 1: return s.ReadInteger(item, std::get<std::int32_t>(def));
    case 2: return s.ReadBoolean(item, std::get<bool>(def));
    default: {
        QStringList list;
        s.ReadStrings(item, &list);
        return list;
    }
    }
}

inline TEngineValue ReadOldValue(TStream& stream, const TEngineValue& like)
{
    switch (like.index()) {
    case 0: return ReadStreamString(stream);
    case 1: return ReadStreamInteger(stream);
    case 2: return ReadStreamBoolean(stream);
    default: {
        QStringList list;
        ReadStreamStrings(stream, &list);
        return list;
    }
    }
}

inline bool IsEmptyValue(const TEngineValue& v)
{
    if (const auto* s = std::get_if<QString>(&v))
        return s->isEmpty();
    if (const auto* l = std::get_if<QStringList>(&v))
        return l->isEmpty();
    return false;
}

} // namespace EngineSettings

// The settings one class adds to what its base has: one page group and the stored items, in the
// order the files hold them.
template <class Owner>
struct TEngineSettings {
    // versionName: the name the older binary record checks; empty for the class's own name.
    TEngineSettings(QString group, TEngineRow groupRow, std::vector<TEngineSetting<Owner>> items,
                    QString versionName = QString())
        : Group(std::move(group)), GroupRow(groupRow), Items(std::move(items)), VersionName(std::move(versionName))
    {}
    QString Group;
    TEngineRow GroupRow = erEnd;
    std::vector<TEngineSetting<Owner>> Items;
    QString VersionName;

    // The group and its rows; nothing when no setting has a row.
    void Fill(Owner& owner, TProperties& properties) const
    {
        std::vector<const TEngineSetting<Owner>*> shown;
        for (const TEngineSetting<Owner>& s : Items)
            if (s.Row != erEnd)
                shown.push_back(&s);
        if (shown.empty())
            return;
        const auto place = [this](const TEngineSetting<Owner>* s) {
            return s->Page >= 0 ? s->Page : int(s - Items.data());
        };
        std::stable_sort(shown.begin(), shown.end(), [&](auto* a, auto* b) { return place(a) < place(b); });
        TProperties& rows = AddEngineGroup(properties, Group, GroupRow);
        for (const TEngineSetting<Owner>* s : shown)
            s->AddRow(owner, rows, s->Get(owner), s->Row);
    }
    // True when the row is one of these settings' (then applied).
    bool Apply(Owner& owner, const TProperty& row) const
    {
        for (const TEngineSetting<Owner>& s : Items)
            if (s.Row != erEnd && row.Ids[0] == EngineRowId(s.Row)) {
                s.Set(owner, EngineSettings::RowValue(row, s.Default));
                return true;
            }
        return false;
    }
    void Write(const Owner& owner, TPropertyStream& stream) const
    {
        for (const TEngineSetting<Owner>& s : Items) {
            if (s.Item.isEmpty())
                continue;
            if (s.Write)
                s.Write(stream, s.Get(owner));
            else
                EngineSettings::WriteValue(stream, s.Item, s.Get(owner), s.Default);
        }
    }
    void Read(Owner& owner, TPropertyStream& stream) const
    {
        readEach(owner, [&](const TEngineSetting<Owner>& s) {
            return s.Read ? s.Read(stream) : EngineSettings::ReadValue(stream, s.Item, s.Default);
        });
    }
    void ReadOld(Owner& owner, TStream& stream) const
    {
        readEach(owner,
                 [&](const TEngineSetting<Owner>& s) { return EngineSettings::ReadOldValue(stream, s.Default); });
    }

private:
    template <class F>
    void readEach(Owner& owner, F read) const
    {
        std::vector<std::pair<const TEngineSetting<Owner>*, TEngineValue>> late;
        for (const TEngineSetting<Owner>& s : Items) {
            if (s.Item.isEmpty())
                continue;
            TEngineValue v = read(s);
            if (s.Late)
                late.emplace_back(&s, std::move(v));
            else
                s.Set(owner, v);
        }
        for (const auto& [s, v] : late)
            if (!EngineSettings::IsEmptyValue(v))
                s->Set(owner, v);
    }
};

namespace EngineSettings {
// Items with a stored parameter list (queries and procedures) keep it after their settings.
template <class T>
concept WithParams = requires(T& item)
{
    item.Params.Items;
};
} // namespace EngineSettings

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::FillProperties(TProperties& properties)
{
    Base::FillProperties(properties);
    Self& self = static_cast<Self&>(*this);
    Self::Settings().Fill(self, properties);
    if constexpr (EngineSettings::WithParams<Self>)
        self.Params.FillProperties(properties);
}

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::PropertyChanged(TProperty& row)
{
    Self& self = static_cast<Self&>(*this);
    if (Self::Settings().Apply(self, row))
        return;
    if constexpr (EngineSettings::WithParams<Self>)
        if (self.Params.PropertyChanged(row))
            return;
    Base::PropertyChanged(row);
}

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::WriteProperties(TPropertyStream& stream) const
{
    Base::WriteProperties(stream);
    const Self& self = static_cast<const Self&>(*this);
    Self::Settings().Write(self, stream);
    if constexpr (EngineSettings::WithParams<Self>)
        self.Params.WriteProperties(stream);
}

// Databases connect at none of the changes a document makes while it is read.
template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::ReadProperties(TPropertyStream& stream)
{
    if constexpr (std::is_base_of_v<TLinkedEngineDatabase, Base>) {
        typename Base::ReadingGuard guard(*this);
        readSettings(stream);
    } else {
        readSettings(stream);
    }
}

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::ReadOldStream(TStream& stream)
{
    if constexpr (std::is_base_of_v<TLinkedEngineDatabase, Base>) {
        typename Base::ReadingGuard guard(*this);
        readOldSettings(stream);
    } else {
        readOldSettings(stream);
    }
}

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::readSettings(TPropertyStream& stream)
{
    Base::ReadProperties(stream);
    Self& self = static_cast<Self&>(*this);
    Self::Settings().Read(self, stream);
    if constexpr (EngineSettings::WithParams<Self>)
        self.Params.ReadProperties(stream);
}

template <class Self, class Base>
void TEngineSettingsOf<Self, Base>::readOldSettings(TStream& stream)
{
    const TEngineSettings<Self>& settings = Self::Settings();
    CheckStreamVersion(stream, 1, settings.VersionName.isEmpty() ? this->ClassType().ClassName : settings.VersionName);
    Base::ReadOldStream(stream);
    Self& self = static_cast<Self&>(*this);
    settings.ReadOld(self, stream);
    if constexpr (EngineSettings::WithParams<Self>)
        self.Params.ReadOldStream(stream);
}
