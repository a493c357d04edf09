// Property texts over Qt's meta-object system. Numbers are written without the locale (a dot,
// the exponent as "E20"), sets with every member of the 32 possible, and a text that does not
// parse leaves the property as it was.
#include "TqProps.h"

#include "NumText.h"

#include <QMetaEnum>
#include <QObject>
#include <QScopeGuard>
#include <QVariant>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace {

// Objects referring to objects are followed this deep at most (they may refer back).
constexpr int kMaxCloneDepth = 8;

// The brackets, the comma and the space all separate words, so "[A, C]" splits into A and C.
// LoadProperty hands the same set to CountWords and GetWord, which keeps their word numbers in
// step.
const QString kWordDelims = QStringLiteral(" ,[]");

// The general format with the given significant digits and a dot: 1.5, 0.0001, 1E20, 1E-5.
QString floatText(double value, int precision)
{
    // NaN and the infinities are handled first because to_chars would spell them in lower case and
    // add no exponent to rewrite.
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    // At most 15 significant digits are asked for, so even a text such as -1.23456789012345e-308
    // takes 22 characters, and the result's error code needs no test.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    // to_chars writes a sign and at least two exponent digits, as in 1e+20 or 1e-05. The exponent
    // is therefore parsed and written anew, which gives 1E20 and 1E-5.
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e < 0)
        return text;
    int exponent = 0;
    const QByteArray digits = text.mid(e + 1).toLatin1();
    // from_chars accepts a minus but no plus, so a leading plus is stepped over. Without this,
    // "+20" would fail to parse and leave the exponent 0.
    const char* first = digits.constData() + (digits.startsWith('+') ? 1 : 0);
    std::from_chars(first, digits.constData() + digits.size(), exponent);
    return text.left(e) + QLatin1Char('E') + QString::number(exponent);
}

// A float widened to double shows digits it never had: 0.1f becomes 0.100000001490116 at 15 digits
// but 0.1 at 7.
int floatPrecision(const QMetaProperty& property) { return property.metaType().id() == QMetaType::Float ? 7 : 15; }

// Subtracting 1 and masking clears the lowest set bit: 8 & 7 is 0, so 8 passes, while 6 & 5 leaves
// 4, so 6 does not. The arithmetic is unsigned so that bit 31 works without overflow.
bool isSingleBit(int value) { return value != 0 && (unsigned(value) & (unsigned(value) - 1)) == 0; }

// Counts the shifts needed to bring a single bit down to 1: 8 goes to 4, 2, 1 and gives 3. Both 0
// and 1 give 0, so isSingleBit has to be tested first.
int bitOrdinal(unsigned value)
{
    int n = 0;
    while (value > 1)
        value >>= 1, ++n;
    return n;
}

// The key of the single-bit member of ordinal n, or null.
const char* setMemberKey(const QMetaEnum& e, int ordinal)
{
    // Combined masks and zero members are passed over. When two keys name the same bit, the one
    // declared first is taken.
    for (int i = 0; i < e.keyCount(); ++i)
        if (isSingleBit(e.value(i)) && bitOrdinal(unsigned(e.value(i))) == ordinal)
            return e.key(i);
    return nullptr;
}

int enumValue(const QVariant& v)
{
    bool ok = false;
    const int n = v.toInt(&ok);
    if (ok)
        return n;
    // Flags types hand their bits over as an unsigned value.
    return int(v.toUInt());
}

// The metatype flag has to be tested before the cast: constData points at the stored pointer, so
// reading it as an object pointer is valid just for such types. The result may also be null
// because the property itself is null.
QObject* objectValue(const QVariant& v)
{
    return v.metaType().flags().testFlag(QMetaType::PointerToQObject) ? *static_cast<QObject* const*>(v.constData())
                                                                      : nullptr;
}

} // namespace

TTypeKind PropertyTypeKind(const QMetaProperty& property)
{
    // Flag types count as enum types too, hence the second question. A bool is no enum type for Qt
    // and reaches the switch below, so code that meets tkEnumeration must ask for Bool before it
    // uses the property's enumerator.
    if (property.isEnumType())
        return property.isFlagType() ? tkSet : tkEnumeration;
    const QMetaType type = property.metaType();
    if (type.flags().testFlag(QMetaType::PointerToQObject))
        return tkClass;
    switch (type.id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar: return tkInteger;
    case QMetaType::Char: return tkChar;
    case QMetaType::QChar: return tkWChar;
    case QMetaType::Bool: return tkEnumeration;
    case QMetaType::Double:
    case QMetaType::Float: return tkFloat;
    case QMetaType::QString: return tkUString;
    case QMetaType::QByteArray: return tkLString;
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return tkInt64;
    case QMetaType::QVariant: return tkVariant;
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QByteArrayList: return tkDynArray;
    case QMetaType::UnknownType: return tkUnknown;
    default: return tkRecord;
    }
}

// ---------------------------------------------------------------------------------------------
// TPropInfoList

TPropInfoList::TPropInfoList(const QObject* instance, TTypeKinds kinds)
{
    // No object gives an empty list, in which Find finds nothing.
    if (!instance)
        return;
    const QMetaObject* meta = instance->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        // Properties without a getter are left out, since saving and loading both begin by reading
        // the current value. Inherited properties are included, as propertyCount covers the base
        // classes.
        if (p.isReadable() && (kinds & TypeKindBit(PropertyTypeKind(p))))
            items_.push_back(p);
    }
    // Find does a binary search with the same byte-wise comparison, so the two must change
    // together. The list is not altered after this, which keeps the pointers Find returns valid
    // for its lifetime.
    std::sort(items_.begin(), items_.end(),
              [](const QMetaProperty& a, const QMetaProperty& b) { return qstrcmp(a.name(), b.name()) < 0; });
}

const QMetaProperty* TPropInfoList::Find(const QString& name) const
{
    const QByteArray key = name.toUtf8();
    const auto it =
        std::lower_bound(items_.begin(), items_.end(), key, [](const QMetaProperty& p, const QByteArray& k) {
            return qstrcmp(p.name(), k.constData()) < 0;
        });
    // lower_bound gives the first name not less than the key, which need not be equal: with Left
    // and Top in the list, "Name" lands on Top and is refused here.
    return it != items_.end() && key == it->name() ? &*it : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TPropsStorage

QString TPropsStorage::ReadValue(const QString& section, const QString& item, const QString& defaultValue)
{
    return OnReadValue ? OnReadValue(section, item, defaultValue) : QString();
}

void TPropsStorage::WriteValue(const QString& section, const QString& item, const QString& value)
{
    if (OnWriteValue)
        OnWriteValue(section, item, value);
}

// The prefix and the name are joined without a separator. ForEachProperty sets the prefix
// "Edit1_", so Caption is stored as "Edit1_Caption", and Size of a nested object under Font as
// "Edit1_FontSize".
QString TPropsStorage::ItemName(const QString& propertyName) { return NamePrefix + propertyName; }

// The caller fills in Instance, NamePrefix and Section. A derived class that overrides ReadValue
// or WriteValue has to override this as well, or nested objects would go through the plain
// callbacks.
std::unique_ptr<TPropsStorage> TPropsStorage::CloneStorage()
{
    auto clone = std::make_unique<TPropsStorage>();
    clone->OnReadValue = OnReadValue;
    clone->OnWriteValue = OnWriteValue;
    return clone;
}

// Instance must be set. The result serves twice: SaveProperty stores it, and LoadProperty passes
// it as the default for an item the storage lacks.
QString TPropsStorage::ValueText(const QMetaProperty& property)
{
    const QVariant v = property.read(Instance);
    switch (PropertyTypeKind(property)) {
    case tkInteger: return QString::number(v.toLongLong());
    case tkChar:
    case tkWChar: return v.toChar().isNull() ? QString() : QString(v.toChar());
    case tkEnumeration:
        if (property.metaType().id() == QMetaType::Bool)
            return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
        // A value without a key gives an empty text, which makes LoadProperty leave the property
        // alone.
        return QString::fromLatin1(property.enumerator().valueToKey(enumValue(v)));
    case tkFloat: return floatText(v.toDouble(), floatPrecision(property));
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString: return v.toString();
    case tkSet: {
        // Members come out in bit order: with A=1, B=2 and C=4, the value 5 becomes "[A,C]". Bits
        // without a key of their own are left out, and an empty set is "[]", not an empty text.
        const unsigned bits = unsigned(enumValue(v));
        QStringList members;
        for (int ordinal = 0; ordinal < 32; ++ordinal)
            if (bits & (1u << ordinal))
                if (const char* key = setMemberKey(property.enumerator(), ordinal))
                    members << QString::fromLatin1(key);
        return QLatin1Char('[') + members.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    default: return QString();
    }
}

namespace {
// Nesting depth of class properties, shared by saving and loading on the same thread. It lives
// outside the storages because each nested object is handled by a new clone.
thread_local int cloneDepth = 0;
}

void TPropsStorage::SaveProperty(const QMetaProperty& property)
{
    const TTypeKind kind = PropertyTypeKind(property);
    if (kind == tkClass) {
        // A null object, or one beyond the depth limit, contributes no nested items. The limit is
        // what ends the recursion when two objects refer to each other.
        if (QObject* object = objectValue(property.read(Instance)); object && cloneDepth < kMaxCloneDepth) {
            auto clone = CloneStorage();
            clone->Instance = object;
            clone->NamePrefix = NamePrefix + QString::fromLatin1(property.name());
            clone->Section = Section;
            ++cloneDepth;
            // The guard lowers the depth even when a write callback throws. A count left too high
            // would make later saves on this thread stop at a shallower level.
            const auto leave = qScopeGuard([] { --cloneDepth; });
            const TPropInfoList list(object, tkProperties);
            for (int i = 0; i < list.Count(); ++i)
                clone->SaveProperty(list.Items(i));
        }
        // The class property itself gets an empty item after its nested ones, also when there was
        // no object. LoadProperty does not read it.
        WriteValue(Section, ItemName(QString::fromLatin1(property.name())), QString());
        return;
    }
    // ValueText gives an empty text for the remaining kinds, such as 64-bit integers, variants and
    // lists, so they are stopped here rather than stored as empty items.
    switch (kind) {
    case tkInteger:
    case tkChar:
    case tkWChar:
    case tkEnumeration:
    case tkFloat:
    case tkString:
    case tkLString:
    case tkWString:
    case tkUString:
    case tkSet: break;
    default: return;
    }
    WriteValue(Section, ItemName(QString::fromLatin1(property.name())), ValueText(property).trimmed());
}

void TPropsStorage::LoadProperty(const QMetaProperty& property)
{
    try {
        const TTypeKind kind = PropertyTypeKind(property);
        const QString name = QString::fromLatin1(property.name());
        if (kind == tkClass) {
            QObject* object = objectValue(property.read(Instance));
            // The referenced object is neither created nor replaced on loading; just the
            // properties of the one already there are set.
            if (!object || cloneDepth >= kMaxCloneDepth)
                return;
            auto clone = CloneStorage();
            clone->Instance = object;
            clone->NamePrefix = NamePrefix + name;
            clone->Section = Section;
            ++cloneDepth;
            // The nested calls swallow their own failures, so one property that cannot be restored
            // does not hold up its siblings.
            const TPropInfoList list(object, tkProperties);
            for (int i = 0; i < list.Count(); ++i)
                clone->LoadProperty(list.Items(i));
            --cloneDepth;
            return;
        }
        const bool isString = kind == tkString || kind == tkLString || kind == tkWString || kind == tkUString;
        switch (kind) {
        case tkInteger:
        case tkChar:
        case tkWChar:
        case tkEnumeration:
        case tkFloat:
        case tkSet: break;
        default:
            if (!isString)
                return;
        }
        const QString defaultText = ValueText(property);
        // An empty text for a non-string kind means that the current value has no text form, for
        // example an enumeration value without a key. For strings, empty is an ordinary value.
        if (defaultText.isEmpty() && !isString)
            return;
        const QString text = ReadValue(Section, ItemName(name), defaultText).trimmed();
        switch (kind) {
        case tkInteger: {
            // A text that is no number keeps the value rather than zeroing it.
            bool ok = false;
            const qlonglong n = text.toLongLong(&ok);
            if (ok)
                property.write(Instance, QVariant(n));
            break;
        }
        case tkChar:
        case tkWChar:
            if (!text.isEmpty())
                property.write(Instance, QVariant(text.at(0)));
            break;
        case tkEnumeration: {
            if (property.metaType().id() == QMetaType::Bool) {
                if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
                    property.write(Instance, true);
                else if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
                    property.write(Instance, false);
                break;
            }
            const QMetaEnum e = property.enumerator();
            // Names are compared without letter case, so two keys may match one text. Sorting by
            // value, then by index, makes the lowest value win: with left=3 and Left=1, "LEFT"
            // gives 1.
            std::vector<std::pair<int, int>> byValue; // value, index: from the minimum up
            for (int i = 0; i < e.keyCount(); ++i)
                byValue.emplace_back(e.value(i), i);
            std::stable_sort(byValue.begin(), byValue.end());
            for (const auto& [value, index] : byValue)
                if (text.compare(QString::fromLatin1(e.key(index)), Qt::CaseInsensitive) == 0) {
                    property.write(Instance, QVariant(value));
                    break;
                }
            break;
        }
        case tkFloat: {
            bool error = false;
            const double value = TextToFloat(text, error);
            if (!error)
                property.write(Instance, QVariant(value));
            break;
        }
        case tkSet: {
            const QMetaEnum e = property.enumerator();
            // The set is built from nothing, so members missing from the text are cleared and "[]"
            // empties it. Unknown words are ignored: "[A,X,C]" with A=1 and C=4 gives 5.
            unsigned bits = 0;
            for (int n = 1, count = CountWords(text, kWordDelims); n <= count; ++n) {
                const QString word = GetWord(n, text, kWordDelims);
                for (int i = 0; i < e.keyCount(); ++i)
                    if (isSingleBit(e.value(i))
                        && word.compare(QString::fromLatin1(e.key(i)), Qt::CaseInsensitive) == 0)
                        bits |= unsigned(e.value(i));
            }
            property.write(Instance, QVariant(static_cast<int>(bits)));
            break;
        }
        default:
            // Written as UTF-8, the encoding in which QVariant turns a byte array into the text
            // that ValueText returns.
            if (kind == tkLString)
                property.write(Instance, QVariant(text.toUtf8()));
            else
                property.write(Instance, QVariant(text));
            break;
        }
    } catch (...) {
        // The property keeps its value.
    }
}

void TPropsStorage::ForEachProperty(QObject* form, TStoredLines& lines, bool save)
{
    // One sorted list is kept per component name, so several lines for the same component do not
    // list and sort its properties again.
    std::map<QString, std::unique_ptr<TPropInfoList>> infoLists;
    try {
        // Rewrites the caller's lines from the objects bound to them and deletes unbound ones. The
        // lines therefore have to be bound beforehand, by SyncStoredList with fromForm true.
        SyncStoredList(form, lines, false);
        for (const TStoredLine& line : lines)
            if (line.Object && !infoLists.count(line.Object->objectName()))
                infoLists.emplace(line.Object->objectName(),
                                  std::make_unique<TPropInfoList>(line.Object.data(), tkProperties));
    } catch (...) {
        // Properties that cannot be listed are neither stored nor restored.
        return;
    }
    for (const TStoredLine& line : lines) {
        QString component, property;
        // The object is tested again because setting a property may run code that destroys a
        // component; the QPointer is null then.
        if (!SplitStoredItem(line.Text, component, property) || !line.Object)
            continue;
        Instance = line.Object.data();
        NamePrefix = Instance->objectName() + QLatin1Char('_');
        const auto it = infoLists.find(Instance->objectName());
        if (it == infoLists.end())
            continue;
        if (const QMetaProperty* p = it->second->Find(property)) {
            if (save)
                SaveProperty(*p);
            else
                LoadProperty(*p);
        }
    }
}

void TPropsStorage::SavePropertyList(QObject* form, TStoredLines& lines) { ForEachProperty(form, lines, true); }

void TPropsStorage::LoadPropertyList(QObject* form, TStoredLines& lines) { ForEachProperty(form, lines, false); }

// ---------------------------------------------------------------------------------------------
// Stored items

bool SplitStoredItem(const QString& text, QString& component, QString& property)
{
    // The first point divides the text, so "A.B.C" gives A and "B.C". Without a point the output
    // strings stay untouched; with an empty side they are already overwritten when false is
    // returned.
    const qsizetype point = text.indexOf(QLatin1Char('.'));
    if (point < 0)
        return false;
    component = text.left(point).trimmed();
    property = text.mid(point + 1).trimmed();
    return !component.isEmpty() && !property.isEmpty();
}

QString JoinStoredItem(const QString& component, const QString& property)
{
    if (component.isEmpty() || property.isEmpty())
        return QString();
    return component + QLatin1Char('.') + property;
}

QString RenameStoredItem(const QString& text, const QString& newComponent)
{
    QString component, property;
    if (!SplitStoredItem(text, component, property))
        return QString();
    return JoinStoredItem(newComponent, property);
}

QObject* FindFormComponent(QObject* form, const QString& name)
{
    if (!form || name.isEmpty())
        return nullptr;
    // findChildren searches all levels below the form but does not return the form itself.
    const QList<QObject*> all = form->findChildren<QObject*>();
    for (QObject* o : all)
        if (o->objectName().compare(name, Qt::CaseInsensitive) == 0)
            return o;
    return nullptr;
}

void SyncStoredList(QObject* form, TStoredLines& lines, bool fromForm)
{
    // Runs from the end so that erasing a line does not shift those still to be visited. After an
    // erase the reference to the line is dead, so nothing in the pass may use it.
    for (size_t i = lines.size(); i-- > 0;) {
        TStoredLine& line = lines[i];
        QString component, property;
        if (!SplitStoredItem(line.Text, component, property)) {
            lines.erase(lines.begin() + std::ptrdiff_t(i));
            continue;
        }
        if (fromForm) {
            line.Object = FindFormComponent(form, component);
            if (!line.Object)
                lines.erase(lines.begin() + std::ptrdiff_t(i));
        } else if (line.Object) {
            // A component whose name has been cleared gives an empty text, and its line is then
            // deleted.
            line.Text = RenameStoredItem(line.Text, line.Object->objectName());
            if (line.Text.isEmpty())
                lines.erase(lines.begin() + std::ptrdiff_t(i));
        } else {
            lines.erase(lines.begin() + std::ptrdiff_t(i));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Words

int CountWords(const QString& text, const QString& delims)
{
    // A word is counted where a non-separator follows a separator or the start: "[A, C]" has two
    // such places, so the empty gaps between separators add nothing.
    int count = 0;
    bool inWord = false;
    for (QChar c : text) {
        const bool delim = delims.contains(c);
        if (!delim && !inWord)
            ++count;
        inWord = !delim;
    }
    return count;
}

int WordStart(int n, const QString& text, const QString& delims)
{
    int count = 0;
    bool inWord = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool delim = delims.contains(text.at(i));
        // The order of the tests matters: the counter rises just at the start of a word. In "[A,
        // C]" word 2 starts at index 4. A number below 1 is never reached and gives -1.
        if (!delim && !inWord && ++count == n)
            return int(i);
        inWord = !delim;
    }
    return -1;
}

QString GetWord(int n, const QString& text, const QString& delims)
{
    const int start = WordStart(n, text, delims);
    if (start < 0)
        return QString();
    qsizetype end = start;
    while (end < text.size() && !delims.contains(text.at(end)))
        ++end;
    return text.mid(start, end - start);
}
