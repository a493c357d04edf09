// Packs: the library's ordered containers. Entries are sorted by a typed key and may carry one
// object; all packs share one engine, a red-black tree whose nodes count their subtree, so an
// entry is reached by position (0 = smallest key) as fast as by key. Nodes live in the pack's
// own TLocalHeap and are released together when the pack empties.
#pragma once
#include "ObjBase.h"
#include "StrmUtls.h"
#include "SysUtils.h"

#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// Failures of packs: bad index, unpaired EndUpdate, deletion during Enumerate, bad record size.
KELVO_DECLARE_EXCEPTION(EPackError, Exception)

// One entry. The key follows the fixed fields in the same allocation.
struct TPackNode {
    TPackNode* Parent;
    TPackNode* Left;  // smaller keys
    TPackNode* Right; // greater or equal keys
    int32_t Count;    // nodes of the subtree rooted here, this one included
    bool Red;
    TObject* Obj;

    void* Key() { return reinterpret_cast<std::byte*>(this) + sizeof(TPackNode); }
    const void* Key() const { return reinterpret_cast<const std::byte*>(this) + sizeof(TPackNode); }
    template <class T>
    const T& KeyAs() const
    {
        return *static_cast<const T*>(Key());
    }
};
static_assert(sizeof(TPackNode) % TLocalHeap::Alignment == 0, "keys start aligned");

// Enumeration callback of the base: the key (pointer to a key variable), the entry's object and
// the caller's data pointer.
using TPackEnumProc = std::function<void(const void* key, TObject* obj, void* data)>;
using TPackChangeEvent = std::function<void(TObject* sender)>;

class TCustomPack : public TObject {
public:
    explicit TCustomPack(bool ownsObjects);
    ~TCustomPack() override;
    TCustomPack(const TCustomPack&) = delete;
    TCustomPack& operator=(const TCustomPack&) = delete;

    // Keys are passed as pointers to a variable of the pack's key type.
    // Without allowDuplicates an equal key makes the call do nothing and return null (obj stays
    // the caller's); otherwise the new node, placed after every equal key.
    TPackNode* Add(const void* key, TObject* obj, bool allowDuplicates);
    // Deletes the entry FindNode finds, or every entry of the key; one notification at most.
    bool Remove(const void* key, bool all);
    void Delete(int32_t index);
    void DeleteNode(TPackNode* node);
    // Deletes every entry; raises like DeleteNode while an Enumerate runs on the pack.
    void Clear();

    bool Contains(const void* key) const { return FindNode(key, false) != nullptr; }
    // Exact match, or with nearest the closest key (ties go to the neighbour of the node where
    // the descent ended); null when none.
    TPackNode* FindNode(const void* key, bool nearest) const;
    // -1 when absent; among equal keys the first met on the path from the root.
    int32_t IndexOf(const void* key) const;
    TPackNode* GetNode(int32_t index) const;
    TObject* GetObject(int32_t index) const { return GetNode(index)->Obj; }
    static TObject* GetNodeObject(const TPackNode* node) { return node ? node->Obj : nullptr; }
    // Copies the node's key into the caller's key variable; nothing for a null node.
    void GetKey(const TPackNode* node, void* key);

    TPackNode* FirstNode() const;
    TPackNode* LastNode() const;
    TPackNode* NextNode(const TPackNode* node) const;
    TPackNode* PrevNode(const TPackNode* node) const;

    // Calls callback for every entry in key order; deletions are refused until it returns.
    void Enumerate(void* data, bool descending, const TPackEnumProc& callback);

    void BeginUpdate();
    void EndUpdate();
    // Announces a change now, or at the EndUpdate that closes the outermost update.
    void Changed();

    int32_t Count() const { return count_; }
    bool OwnsObjects() const { return ownsObjects_; }
    int32_t UpdateCount() const { return updateCount_; }
    int32_t EnumerateCount() const { return enumerateCount_; }
    const TLocalHeap& Heap() const { return heap_; }

    TPackChangeEvent OnChange;

    virtual int32_t KeySize() const = 0;
    virtual int32_t CompareKeys(const void* key1, const void* key2) const = 0;
    // |CompareKeys| by default; FindNode compares these as doubles.
    virtual double KeyDistance(const void* key1, const void* key2) const;

protected:
    // Copies a key into a node slot; dest holds a valid key already.
    virtual void AssignKey(void* dest, const void* source) = 0;
    // Copies a key out into a caller's variable; AssignKey by default. Packs whose AssignKey
    // releases what dest held must not release the caller's value.
    virtual void CopyKey(void* dest, const void* source);
    // Releases the key of an entry that goes.
    virtual void FreeKey(void* key);
    // Releases the old slot of a key that a deletion moved into another node.
    virtual void ReleaseMovedKey(void* key);
    virtual void DoChange();
    // Makes a fresh zero-filled slot hold an empty key before the first AssignKey.
    virtual void InitKey(void* slot);
    // Whether an object handed to DisposeObject must live on (it is still in use by the pack).
    virtual bool ObjectStillHeld(TObject* obj) const;

    // Frees obj once the tree is consistent again (at the end of the running deletion), so
    // destructors that look at the pack see it whole.
    void DisposeObject(TObject* obj);
    // Clear without the enumeration guard and without letting exceptions out: for destructors
    // of the concrete packs, which must clear while their key operations still exist.
    void DestroyEntries() noexcept;

private:
    // A child link (Left or Right): the mirrored cases of the tree are written once each.
    using Link = TPackNode* TPackNode::*;

    TPackNode* nil() const { return const_cast<TPackNode*>(&sentinel_); }
    void rotate(TPackNode* x, Link down, Link up);
    void insertFixup(TPackNode* z);
    void deleteFixup(TPackNode* x);
    TPackNode* extreme(TPackNode* x, Link side) const;
    TPackNode* neighbour(const TPackNode* node, Link side, Link other) const;
    void checkNotEnumerating() const;
    void clearEntries();
    void releaseDisposed();

    // Each pack has its own sentinel: deletion writes its Parent link.
    TPackNode sentinel_{};
    TLocalHeap heap_;
    TPackNode* root_;
    int32_t count_ = 0;
    int32_t updateCount_ = 0;
    bool changed_ = false;
    int32_t enumerateCount_ = 0;
    bool ownsObjects_;
    std::vector<TObject*> disposed_;
};

// Common base of the value-keyed packs.
class TValuePack : public TCustomPack {
public:
    using TCustomPack::TCustomPack;
};

class TIntegerPack : public TValuePack {
public:
    explicit TIntegerPack(bool ownsObjects = false);
    ~TIntegerPack() override;

    TPackNode* Add(int32_t value, bool allowDuplicates) { return AddObject(value, nullptr, allowDuplicates); }
    TPackNode* AddObject(int32_t value, TObject* obj, bool allowDuplicates);
    bool Remove(int32_t value, bool all) { return TCustomPack::Remove(&value, all); }
    bool Contains(int32_t value) const { return TCustomPack::Contains(&value); }
    TPackNode* FindNode(int32_t value, bool nearest) const { return TCustomPack::FindNode(&value, nearest); }
    int32_t IndexOf(int32_t value) const { return TCustomPack::IndexOf(&value); }
    int32_t GetValue(int32_t index) const { return GetNode(index)->KeyAs<int32_t>(); }
    static int32_t NodeValue(const TPackNode* node) { return node ? node->KeyAs<int32_t>() : 0; }
    // The object of an exact match; null when absent.
    TObject* GetObjectOf(int32_t value) const { return GetNodeObject(FindNode(value, false)); }

    int32_t KeySize() const override { return sizeof(int32_t); }
    int32_t CompareKeys(const void* key1, const void* key2) const override;
    // Exact for every pair of int32 keys.
    double KeyDistance(const void* key1, const void* key2) const override;

protected:
    void AssignKey(void* dest, const void* source) override;
};

using TDoublePackEnumProc = std::function<void(double key, TObject* obj, void* data)>;

// NaN keys sort after every number and equal each other, so they cannot break the order.
class TDoublePack : public TValuePack {
public:
    explicit TDoublePack(bool ownsObjects = false);
    ~TDoublePack() override;

    TPackNode* AddObject(double value, TObject* obj, bool allowDuplicates);
    bool Remove(double value, bool all) { return TCustomPack::Remove(&value, all); }
    bool Contains(double value) const { return TCustomPack::Contains(&value); }
    TPackNode* FindNode(double value, bool nearest) const { return TCustomPack::FindNode(&value, nearest); }
    int32_t IndexOf(double value) const { return TCustomPack::IndexOf(&value); }
    double GetValue(int32_t index) const { return GetNode(index)->KeyAs<double>(); }
    static double NodeValue(const TPackNode* node) { return node ? node->KeyAs<double>() : 0.0; }
    // A null proc does nothing.
    void Enumerate(const TDoublePackEnumProc& proc, void* data, bool descending);

    int32_t KeySize() const override { return sizeof(double); }
    int32_t CompareKeys(const void* key1, const void* key2) const override;
    double KeyDistance(const void* key1, const void* key2) const override;

protected:
    void AssignKey(void* dest, const void* source) override;
};

using TPointerPackEnumProc = std::function<void(void* p, TObject* obj)>;

class TPointerPack : public TValuePack {
public:
    explicit TPointerPack(bool ownsObjects = false);
    ~TPointerPack() override;

    TPackNode* Add(void* p, bool allowDuplicates) { return AddObject(p, nullptr, allowDuplicates); }
    TPackNode* AddObject(void* p, TObject* obj, bool allowDuplicates);
    bool Remove(void* p, bool all) { return TCustomPack::Remove(&p, all); }
    bool Contains(void* p) const { return TCustomPack::Contains(&p); }
    int32_t IndexOf(void* p) const { return TCustomPack::IndexOf(&p); }
    void* GetPointer(int32_t index) const { return GetNode(index)->KeyAs<void*>(); }
    static void* NodePointer(const TPackNode* node) { return node ? node->KeyAs<void*>() : nullptr; }
    // An empty callback does nothing.
    void Enumerate(bool descending, const TPointerPackEnumProc& callback);

    int32_t KeySize() const override { return sizeof(void*); }
    int32_t CompareKeys(const void* key1, const void* key2) const override;
    // -1, 0, 1 comparing the addresses as signed integers.
    virtual int32_t ComparePointers(const void* a, const void* b) const;

protected:
    void AssignKey(void* dest, const void* source) override;
};

// Keys are objects; with ownsKeys the pack frees a key object when its last entry goes.
class TObjectPack : public TCustomPack {
public:
    TObjectPack(bool ownsKeys, bool ownsObjects);
    ~TObjectPack() override;

    TPackNode* Add(TObject* item, bool allowDuplicates) { return AddObject(item, nullptr, allowDuplicates); }
    TPackNode* AddObject(TObject* item, TObject* obj, bool allowDuplicates);
    // all is honoured only when the pack does not own its keys: an owning pack removes one
    // entry per call.
    bool Remove(TObject* item, bool all);
    bool Contains(TObject* item) const { return TCustomPack::Contains(&item); }
    int32_t IndexOf(TObject* item) const { return TCustomPack::IndexOf(&item); }
    TObject* GetItem(int32_t index) const { return GetNode(index)->KeyAs<TObject*>(); }
    static TObject* NodeItem(const TPackNode* node) { return node ? node->KeyAs<TObject*>() : nullptr; }
    // Key object of the smallest node; null when empty.
    TObject* First() const { return NodeItem(FirstNode()); }
    bool OwnsKeys() const { return ownsKeys_; }

    int32_t KeySize() const override { return sizeof(TObject*); }
    int32_t CompareKeys(const void* key1, const void* key2) const override;
    virtual int32_t ComparePointers(const void* a, const void* b) const;

protected:
    // With ownsKeys the object now in dest is released (unless another entry still holds it).
    void AssignKey(void* dest, const void* source) override;
    void CopyKey(void* dest, const void* source) override;
    void FreeKey(void* key) override;
    bool ObjectStillHeld(TObject* obj) const override;

private:
    bool ownsKeys_;
};

using TStringPackEnumProc = std::function<void(const QString& s, void* data)>;

class TStringPack : public TValuePack {
public:
    TStringPack(bool caseSensitive, bool ownsObjects = false);
    ~TStringPack() override;

    TPackNode* Add(const QString& s, bool allowDuplicates) { return AddObject(s, nullptr, allowDuplicates); }
    TPackNode* AddObject(const QString& s, TObject* obj, bool allowDuplicates);
    bool Remove(const QString& s, bool all) { return TCustomPack::Remove(&s, all); }
    bool Contains(const QString& s) const { return TCustomPack::Contains(&s); }
    TPackNode* FindNode(const QString& s) const { return TCustomPack::FindNode(&s, false); }
    int32_t IndexOf(const QString& s) const { return TCustomPack::IndexOf(&s); }
    QString GetString(int32_t index) const { return GetNode(index)->KeyAs<QString>(); }
    static QString GetNodeString(const TPackNode* node) { return node ? node->KeyAs<QString>() : QString(); }
    QString FirstString() const { return GetNodeString(FirstNode()); }
    void Enumerate(void* data, bool descending, const TStringPackEnumProc& callback);
    // Clears, then adds the list's strings (with the objects given alongside, when any).
    void SetStrings(const QStringList* list, bool allowDuplicates);
    void SetStrings(const QStringList& list, std::span<TObject* const> objects, bool allowDuplicates);

    // The keys in ascending order, each quoted when it holds a blank or control character, the
    // quote character or the delimiter, joined by the delimiter; two quote characters when the
    // pack is empty or holds only the empty string.
    QString GetDelimitedText() const;
    // The delimited text with ',' and '"'.
    QString CommaText();

    bool CaseSensitive() const { return caseSensitive_; }
    QChar Delimiter = u',';
    QChar QuoteChar = u'"';

    int32_t KeySize() const override { return sizeof(QString); }
    // The difference of the first differing UTF-16 code units (ASCII letters folded to upper
    // case unless case-sensitive), else of the lengths.
    int32_t CompareKeys(const void* key1, const void* key2) const override;

protected:
    void AssignKey(void* dest, const void* source) override;
    void FreeKey(void* key) override;
    void ReleaseMovedKey(void* key) override;
    void InitKey(void* slot) override;

private:
    bool caseSensitive_;
};

// Sets result negative, 0 or positive as key1 sorts before, with or after key2.
using TRecordCompareEvent = std::function<void(const void* key1, const void* key2, int32_t& result)>;

// Keys are records of a fixed size; without a compare event they sort by their bytes in memory
// order. The pack never owns objects.
class TRecordPack : public TValuePack {
public:
    TRecordPack(int32_t recordSize, TRecordCompareEvent onCompare = {});
    ~TRecordPack() override;

    TPackNode* Add(const void* rec, bool allowDuplicates) { return TCustomPack::Add(rec, nullptr, allowDuplicates); }
    bool Remove(const void* rec, bool all) { return TCustomPack::Remove(rec, all); }
    bool Contains(const void* rec) const { return TCustomPack::Contains(rec); }
    TPackNode* FindNode(const void* rec) const { return TCustomPack::FindNode(rec, false); }
    void GetRecord(const TPackNode* node, void* rec) { GetKey(node, rec); }
    int32_t RecordSize() const { return recordSize_; }

    int32_t KeySize() const override { return recordSize_; }
    int32_t CompareKeys(const void* key1, const void* key2) const override;

protected:
    void AssignKey(void* dest, const void* source) override;

private:
    int32_t recordSize_;
    TRecordCompareEvent onCompare_;
};
