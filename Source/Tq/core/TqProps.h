// Published properties as texts: TPropsStorage turns the Qt meta-object properties of an object
// into texts and back (through callbacks that store them), TPropInfoList lists an object's
// properties sorted by name, and the stored-item routines keep lines "Component.Property" bound
// to their components. Also the word routines that split a text by a set of separators.
#pragma once
#include "ObjBase.h"

#include <QMetaProperty>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QObject;

// The kinds of published properties, numbered as the platform's type kinds.
enum TTypeKind : uint8_t {
    tkUnknown,
    tkInteger,
    tkChar,
    tkEnumeration,
    tkFloat,
    tkString,
    tkSet,
    tkClass,
    tkMethod,
    tkWChar,
    tkLString,
    tkWString,
    tkVariant,
    tkArray,
    tkRecord,
    tkInterface,
    tkInt64,
    tkDynArray,
    tkUString,
};
using TTypeKinds = uint32_t;
constexpr TTypeKinds TypeKindBit(TTypeKind kind) { return TTypeKinds(1) << kind; }
// Every kind but method pointers and the unknown kind.
constexpr TTypeKinds tkProperties =
    ~(TypeKindBit(tkUnknown) | TypeKindBit(tkMethod)) & ((TTypeKinds(1) << (tkUString + 1)) - 1);

// The kind of a meta-object property: int-like types are integers, bool and Q_ENUM types
// enumerations (bool's identifiers are False and True), Q_FLAG types sets, double and float
// floats, QString the Unicode string, QByteArray the ANSI string, QChar the wide character,
// char the character, QObject pointers classes, 64-bit integers int64.
TTypeKind PropertyTypeKind(const QMetaProperty& property);

// The properties of one object of the given kinds, sorted by name.
class TPropInfoList : public TObject {
public:
    TPropInfoList(const QObject* instance, TTypeKinds kinds);
    int Count() const { return int(items_.size()); }
    const QMetaProperty& Items(int index) const { return items_[size_t(index)]; }
    // Exact name, case included; none when absent.
    const QMetaProperty* Find(const QString& name) const;

private:
    std::vector<QMetaProperty> items_;
};

// One line of a stored-property list and the component bound to it.
struct TStoredLine {
    QString Text;
    QPointer<QObject> Object;
};
using TStoredLines = std::vector<TStoredLine>;

class TPropsStorage : public TObject {
public:
    using TReadValue = std::function<QString(const QString& section, const QString& item, const QString& defaultValue)>;
    using TWriteValue = std::function<void(const QString& section, const QString& item, const QString& value)>;

    QObject* Instance = nullptr;
    QString NamePrefix;
    QString Section;
    TReadValue OnReadValue;
    TWriteValue OnWriteValue;

    virtual QString ReadValue(const QString& section, const QString& item, const QString& defaultValue);
    virtual void WriteValue(const QString& section, const QString& item, const QString& value);
    virtual QString ItemName(const QString& propertyName);
    // A new storage with the same two callbacks and nothing else.
    virtual std::unique_ptr<TPropsStorage> CloneStorage();

    void SaveProperty(const QMetaProperty& property);
    // Failures are swallowed: the property keeps its value.
    void LoadProperty(const QMetaProperty& property);
    void SavePropertyList(QObject* form, TStoredLines& lines);
    void LoadPropertyList(QObject* form, TStoredLines& lines);

private:
    // The text SaveProperty writes for the current value (empty for a class property).
    QString ValueText(const QMetaProperty& property);
    void ForEachProperty(QObject* form, TStoredLines& lines, bool save);
};

// "Component.Property": false without a point or with an empty side (both trimmed).
bool SplitStoredItem(const QString& text, QString& component, QString& property);
QString JoinStoredItem(const QString& component, const QString& property);
QString RenameStoredItem(const QString& text, const QString& newComponent);
// The component of the form of that name (letter case ignored); none when absent.
QObject* FindFormComponent(QObject* form, const QString& name);
// fromForm: binds each line to the form's component of its name (lines without one are
// deleted); otherwise rewrites bound lines with their component's current name and deletes
// unbound ones. Lines that do not split are deleted either way.
void SyncStoredList(QObject* form, TStoredLines& lines, bool fromForm);

// Words of a text separated by any character of delims (runs count as one), numbered from 1.
int CountWords(const QString& text, const QString& delims);
// The index (from 0) where word n starts; -1 when there is no such word.
int WordStart(int n, const QString& text, const QString& delims);
// Word n; empty when there is no such word.
QString GetWord(int n, const QString& text, const QString& delims);
