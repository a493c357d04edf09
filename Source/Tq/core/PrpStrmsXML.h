// The XML property-stream format: one root element named after the stream, an element per item
// named after the item (an "A" before a leading digit), directories as elements holding their
// items, values as attribute texts. The document lives in memory (pugixml) from opening to
// closing and is written back in one piece when the stream closes after a change; a new document
// that is only written stays the text it will be until something else is asked of it.
#pragma once
#include "PrpStrms.h"

#include <memory>
#include <string>
#include <vector>

class TPropertyStreamXML final : public TPropertyStream {
public:
    // The stream name that opens any document, whatever its root element is called.
    static inline const QString IgnoreStreamType = QStringLiteral("@ignorestreamtype@");

    // A new document when nothing follows the stream's position; otherwise the document there,
    // which must parse and hold the root element of the stream name (EPropertyStream
    // "Файл имеет неверный формат" when not, so that data of another kind is never replaced).
    TPropertyStreamXML(std::shared_ptr<TStream> stream, const QString& streamName);
    ~TPropertyStreamXML() override;

    static TPropertyStreamClass ClassInfo();
    // Whether the data from the stream's position is an XML document whose root element is
    // named streamName ("PropertyStream" for none; any root for IgnoreStreamType).
    static bool CanOpenStream(TStream& stream, const QString& streamName);

    int ItemCount() override;
    void Rewind() override;
    void CreateDirectory(const QString& name) override;
    bool OpenDirectory(const QString& name) override;
    bool CloseDirectory() override;
    // Starts a new, empty document.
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

    void WriteRect(const QString& name, const TRect& rect) override;
    void ReadRect(const QString& name, TRect& rect) override;
    void WriteModelRect(const QString& name, const TModelRect& rect) override;
    void ReadModelRect(const QString& name, TModelRect& rect) override;
    void WritePointTriple(const QString& name, const TParallelogram& triple) override;
    void ReadPointTriple(const QString& name, TParallelogram& triple) override;
    void WriteModelPointTriple(const QString& name, const TDoubleParallelogram& triple) override;
    void ReadModelPointTriple(const QString& name, TDoubleParallelogram& triple) override;

    bool GetItem(int index, TPropertyItemType& type, QString& name) override;
    int32_t GetItemSize(const QString& name) override;
    bool ItemExists(const QString& name) override;

protected:
    // Writes the document when it was changed: serialised completely in memory first, then
    // written from the start position and the stream cut after it. Failures are raised.
    void Finish() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// The text of a double that reads back to the same bits: the shortest round-trip decimal form
// with "." ("NAN", "INF", "-INF" for the special values).
std::string XmlDoubleText(double value);
// Reads what XmlDoubleText and the number texts of other writers give ("1.5", "-2E-5",
// "NAN", "INF"); false for anything else.
bool XmlTextToDouble(std::string_view text, double& value);

// The start-up step of the unit: registers the format (last of the three).
void InitializePrpStrmsXML();
