// Globally unique identifiers: the 16-byte record that files store (D1 as uint32, D2 and
// D3 as uint16, D4 as eight bytes, stored little-endian), its braced upper-case text form and
// conversion to and from QUuid.
#pragma once
#include <QString>
#include <QUuid>
#include <array>
#include <cstdint>
#include <cstring>

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    std::array<uint8_t, 8> D4{};

    // The 16 bytes as stored in files: D1, D2, D3 little-endian, then D4.
    std::array<uint8_t, 16> ToBytes() const;
    static TGUID FromBytes(const void* bytes16);

    QUuid ToUuid() const;
    static TGUID FromUuid(const QUuid& uuid);

    bool IsNull() const { return *this == TGUID{}; }

    friend bool operator==(const TGUID&, const TGUID&) = default;
    // Orders as the stored bytes do, for sorted containers.
    friend bool operator<(const TGUID& a, const TGUID& b) { return a.ToBytes() < b.ToBytes(); }
};
static_assert(sizeof(TGUID) == 16);

inline constexpr TGUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
QString GUIDToString(const TGUID& guid);
// Accepts exactly the braced form (hex digits of either case); EConvertError otherwise.
TGUID StringToGUID(const QString& text);
// A random (version 4) identifier.
TGUID CreateGUID();
inline bool IsEqualGUID(const TGUID& a, const TGUID& b) { return a == b; }
