// The old property-stream format, the default for new streams: items written straight through
// to the byte stream in one pass (type byte, name, payload), directories carrying their byte
// size and item count, a GUID as magic. Reading indexes each directory as it is opened.
//
// Item names are compared ignoring letter case within a bucket of the name index, where the
// bucket is (length + sum of the UTF-16 code units) mod 64: names that differ only in case are
// the same item only when their buckets coincide ("ab" and "AB"), otherwise distinct ("a" and
// "A"). Stored files rely on this rule; the lookup, the duplicate test, the listing and
// ItemCount all follow it.
#pragma once
#include "PrpStrms.h"
#include "StrmUtls.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The name index of one directory: each name (its ANSI bytes, as stored) with the item's type
// byte, the position of its payload and, for fixed payloads of up to 8 bytes, the payload itself.
// Records live in a TLocalHeap and are freed with the index. A name equal to one present (ignoring case, in the same bucket) is not added again.
class TPropertyStreamCache {
public:
    struct Item {
        int64_t Position; // absolute position of the payload (the byte after the name)
        // A payload of at most 8 bytes (ValueSize of them), kept so that reading a small value
        // does not visit the stream's bytes; an item's payload never changes once written.
        std::array<uint8_t, 8> Value;
        uint32_t Hash; // of the case-folded name
        uint8_t Type;  // the type byte as stored
        uint8_t NameLength;
        uint8_t Bucket;    // (length + sum of UTF-16 code units) mod 64
        uint8_t ValueSize; // 0: the payload is only in the stream
        const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
        std::string_view NameView() const { return {Name(), NameLength}; }
    };

    // A name with its bucket and hash, worked out once for a lookup followed by an addition.
    struct Key {
        std::string_view Name;
        uint8_t Bucket;
        uint32_t Hash;
    };

    // expected: how many names will be added (the index is sized for them at once).
    explicit TPropertyStreamCache(size_t expected = 0);
    TPropertyStreamCache(const TPropertyStreamCache&) = delete;
    TPropertyStreamCache& operator=(const TPropertyStreamCache&) = delete;

    Key KeyOf(std::string_view ansiName) const { return KeyOf(ansiName, BucketOf(ansiName)); }
    // With the bucket already known (BucketOf of the name).
    Key KeyOf(std::string_view ansiName, uint8_t bucket) const { return {ansiName, bucket, hashOf(ansiName, bucket)}; }

    const Item* Find(const Key& key) const;
    const Item* Find(std::string_view ansiName) const { return Find(KeyOf(ansiName)); }
    // The item of that name: the one already present, or a new one; added tells which. value:
    // the payload's bytes, kept in the item when there are at most 8 of them.
    const Item* Add(const Key& key, uint8_t type, int64_t position, bool* added = nullptr, const void* value = nullptr,
                    int valueSize = 0);
    const Item* Add(std::string_view ansiName, uint8_t type, int64_t position, bool* added = nullptr)
    {
        return Add(KeyOf(ansiName), type, position, added);
    }
    int Count() const { return count_; }
    // The items sorted by name ignoring case (names equal but for case: by their code units);
    // the order is kept until a name is added.
    const Item* ItemAt(int index);

    // Whether two ANSI names are the same item name (same bucket, equal ignoring case).
    static bool SameName(std::string_view a, std::string_view b);
    // The bucket of an ANSI name: (its UTF-16 length + the sum of its code units) mod 64.
    static uint8_t BucketOf(std::string_view ansiName);

private:
    uint32_t hashOf(std::string_view name, uint8_t bucket) const;
    // The slot holding the key's item, or the empty slot where it would go.
    size_t slotOf(const Key& key) const;
    // The low bits of a slot hold three bits of the hash (items are 8-byte aligned).
    static constexpr uintptr_t kTagMask = 7;
    static Item* itemOf(uintptr_t slot) { return reinterpret_cast<Item*>(slot & ~kTagMask); }
    void grow();

    TLocalHeap heap_;
    const uint8_t* fold_; // case folding of ANSI bytes for the code page in force
    // Open addressing, power-of-two size: an item's address and three bits of its hash; 0 when empty.
    std::vector<uintptr_t> slots_;
    int count_ = 0;
    std::vector<const Item*> sorted_;
    bool sortedValid_ = false;
};

class TPropertyStreamOld : public TPropertyStream {
public:
    // Starts a new stream when nothing follows the stream's position, else reads from there.
    TPropertyStreamOld(std::shared_ptr<TStream> stream, const QString& streamName);
    ~TPropertyStreamOld() override;

    static TPropertyStreamClass ClassInfo();
    // The magic GUID, or one of the recognised variants, at offset 0 of the data.
    static bool CanOpenStream(TStream& stream, const QString& streamName);

    int ItemCount() override;
    void Rewind() override;
    void CreateDirectory(const QString& name) override;
    bool OpenDirectory(const QString& name) override;
    bool CloseDirectory() override;
    void Clear() override;

    void WriteInteger(const QString& name, int32_t value, int32_t defaultValue) override;
    int32_t ReadInteger(const QString& name, int32_t defaultValue) override;
    void WriteInt64(const QString& name, int64_t value, int64_t defaultValue) override;
    int64_t ReadInt64(const QString& name, int64_t defaultValue) override;
    void WriteBoolean(const QString& name, bool value, bool defaultValue) override;
    bool ReadBoolean(const QString& name, bool defaultValue) override;
    void WriteString(const QString& name, const QString& value, const QString& defaultValue) override;
    QString ReadString(const QString& name, const QString& defaultValue) override;
    void WriteDouble(const QString& name, double value) override;
    double ReadDouble(const QString& name, double defaultValue) override;
    void WritePicture(const QString& name, const TGraphic* graphic) override;
    bool ReadPicture(const QString& name, TGraphic* graphic) override;
    void WriteBinary(const QString& name, const void* buffer, int32_t size) override;
    bool ReadBinary(const QString& name, void* buffer, int32_t size) override;
    void WriteGUID(const QString& name, const TGUID& guid) override;
    bool ReadGUID(const QString& name, TGUID& guid) override;
    void WritePointItem(const QString& name, const TPointItemKind& kind, const TPointItemValue& value) override;
    bool ReadPointItem(const QString& name, const TPointItemKind& kind, const TPointItemTarget& target) override;
    void WriteDateTime(const QString& name, double value, double defaultValue) override;
    double ReadDateTime(const QString& name, double defaultValue) override;

    bool GetItem(int index, TPropertyItemType& type, QString& name) override;
    int32_t GetItemSize(const QString& name) override;
    bool ItemExists(const QString& name) override;

protected:
    void Finish() override;

private:
    class Io;
    struct Dir;
    struct Found;

    Dir& current();
    Found find(const QString& name);
    // The name's ANSI bytes (in nameBuffer_) with their bucket and hash in the current index;
    // names are at most 255 units long.
    TPropertyStreamCache::Key keyOf(const QString& name);
    // payload: written after the header when given.
    bool beginItem(const QString& name, uint8_t type, const void* payload = nullptr, int size = 0);
    void endItem();
    void writeFixed(const QString& name, uint8_t type, const void* payload, int size);
    bool readFixed(const QString& name, uint8_t type, void* payload, int size);
    // A fixed payload: from the index when it keeps it, else from the stream.
    template <class T>
    T payloadOf(const Found& f);
    bool readText(const Found& item, QString& text);
    void startNew();
    void indexDirectory(Dir& dir);
    void requireWritable();

    std::unique_ptr<Io> io_;
    int64_t origin_ = 0;    // offset of the format's first byte in the byte stream
    std::vector<Dir> dirs_; // the top level first, the current directory last
    // Room beyond the longest name, so that names are copied in whole steps of 16 bytes.
    std::array<char, 255 + 17> nameBuffer_{};
    std::vector<uint8_t> textBuffer_;
};

// The start-up step of the unit: registers the format (first of the three).
void InitializePrpStrmsOld();
