// The packed binary property-stream format: the magic "PrpStrmKelvoSoft", then nested directory
// blocks, each its data area (sub-directories, binary and picture bytes) followed by a table of
// all item names as one comma text, offsets of adaptive width and the small values packed
// together. Counts and lengths are packed in 7-bit groups. A directory's table is built in memory
// while it is written and read in one piece when it is opened; everything read is checked
// against the bytes present before it is used.
#pragma once
#include "PrpStrms.h"

#include <QByteArray>
#include <array>
#include <memory>
#include <vector>

// "PrpStrmKelvoSoft".
inline constexpr std::array<char, 16> PropertyStreamBinaryMagic = {'P', 'r', 'p', 'S', 't', 'r', 'm', 'K',
                                                                   'e', 'l', 'v', 'o', 'S', 'o', 'f', 't'};

// Packs a value of 0 to 0x0FFFFFFF as 7-bit groups, most significant first, bit 7 set on every
// byte but the last; raises Exception "Слишком большое число для упаковки" beyond.
QByteArray PackPropertyCardinal(uint32_t value);

struct TPropertyStreamTable;
struct TPropertyNamePool;

class TPropertyStreamBinary final : public TPropertyStream {
public:
    // CreateOnStream: data carrying the magic at the stream's position is opened at its root;
    // an empty remainder starts a new stream there; other data is refused (EPropertyStream).
    TPropertyStreamBinary(std::shared_ptr<TStream> stream, const QString& streamName);
    ~TPropertyStreamBinary() override;

    static TPropertyStreamClass ClassInfo();
    // Whether the 16 bytes at the stream's position are the magic; the position is kept.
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

private:
    struct Saved {
        std::unique_ptr<TPropertyStreamTable> table;
        int64_t blockPosition;
    };

    void startNew();
    void newRootTable();
    TPropertyStreamTable& writingTable();
    uint8_t* addItem(const QString& name, TPropertyItemType type, size_t payloadSize);
    const uint8_t* findValue(const QString& name, TPropertyItemType type, TPropertyItemType& found, size_t& available);
    void readDirectoryBlock(int64_t blockPosition, int64_t limit);
    void writeTable();
    void pushDirectory();
    void writeData(const void* data, int64_t size);
    int32_t currentDataPosition() const;
    void checkDataRange(int64_t position, int64_t size) const;

    // The names of the last directory written and read, with what was made of them: a stream
    // mostly holds many directories of one kind, whose names, their order and their text are
    // then worked out once.
    struct WrittenNames {
        std::vector<QString> names;  // in the order written
        std::vector<uint32_t> order; // entry indexes in name order
        QByteArray text;             // the names text in the code page
        int codePage = 0;
    };
    struct ReadNames {
        std::vector<char> text; // the names text as stored
        std::shared_ptr<const TPropertyNamePool> pool;
        int codePage = 0;
    };
    WrittenNames writtenNames_;
    ReadNames readNames_;
    std::vector<char> namesBuffer_;
    std::vector<uint8_t> ansiBuffer_;

    int64_t rootPosition_ = 0;
    std::unique_ptr<TPropertyStreamTable> table_;
    int64_t blockPosition_ = 0;
    // Where the next byte of a data area goes while writing.
    int64_t writePosition_ = 0;
    std::vector<Saved> stack_;
};

// Start-up step of the unit: registers the format (second, after the old format).
void InitializePrpStrmsBin();
