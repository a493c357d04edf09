// Fuzzes the ODBC connection-text check against the driver manager's reading of what it lets
// through. Each input byte is one character whose low byte is a separator or a key letter and
// whose high byte is one the manager drops (0x01 'ń' is its 'D', 0x04 'л' its ';'); the first
// byte picks the driver's rules and whether the text names a driver first. Whatever the check
// approves, the manager must read the same driver or source first, no key of its own after it,
// and for a driver that takes bytes, exactly the attributes the check rebuilt.
#include "OdbcConnect.h"

#include "DBFilter.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::array<char16_t, 16> lowBytes = {u';', u'=', u'{', u'}', u' ', u'D', u'R', u'I',
                                               u'V', u'E', u'N', u'S', u'U', u'P', u'W', u'/'};
// The last row stands for characters whose low byte is zero, where the manager's text ends.
constexpr std::array<char16_t, 15> highBytes = {0x00, 0x00, 0x01, 0x02, 0x04, 0x05, 0x1F, 0x20,
                                                0x21, 0x30, 0x4E, 0xD8, 0xDC, 0xFE, 0xFF};

QChar character(uint8_t b)
{
    if (b >> 4 == 15)
        return QChar(char16_t(((b & 0x0F) + 1) << 8));
    return QChar(char16_t((highBytes[b >> 4] << 8) | lowBytes[b & 0x0F]));
}
constexpr std::array managerKeys = {"DRIVER", "DSN", "FILEDSN", "SAVEFILE", "DMEnvAttr", "DMConnAttr", "DMStmtAttr"};

// A value as the manager holds it: the low bytes of UTF-16 text, or the UTF-8 bytes.
QByteArray managerBytes(const QString& value, bool wide)
{
    if (!wide)
        return value.toUtf8();
    QByteArray out;
    for (const QChar c : value)
        out += char(c.unicode() & 0xFF);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const QString libraries[] = {QStringLiteral("psqlodbcw.so"), QStringLiteral("libsqlite3odbc.so"),
                                        QStringLiteral("other.so")};
    const QString& library = libraries[(data[0] & 3) % 3];
    const bool wide = (data[0] & 3) % 3 == 0;
    QString text = (data[0] & 4) ? QStringLiteral("DRIVER=X;") : QString();
    for (size_t i = 1; i < size; ++i)
        text += character(data[i]);
    QString sent;
    try {
        sent = OdbcSentText(text, library);
    } catch (const EDatabaseError&) {
        return 0;
    }
    // What Qt hands the manager: "DSN=" before a text naming no driver or server.
    if (!sent.contains(QLatin1String("DRIVER="), Qt::CaseInsensitive)
        && !sent.contains(QLatin1String("SERVER="), Qt::CaseInsensitive))
        sent.prepend(QStringLiteral("DSN="));
    // What the check approved, as the driver reads it.
    const QString logical = wide ? sent : QString::fromUtf8(sent.toLatin1());
    const auto approved = ParseOdbcAttributes(logical);
    if (approved.empty())
        std::abort();
    for (size_t i = 0; i < approved.size(); ++i)
        for (size_t j = i + 1; j < approved.size(); ++j)
            if (approved[i].first.compare(approved[j].first, Qt::CaseInsensitive) == 0)
                std::abort(); // a key twice: parsers that take the first and the last differ
    for (const bool highBytesSpace : {false, true}) {
        const auto seen = OdbcManagerAttributes(sent, highBytesSpace);
        if (seen.empty() || seen[0].first != approved[0].first.toLatin1()
            || seen[0].second != managerBytes(approved[0].second, wide))
            std::abort();
        // After a driver the manager passes over any source; any other key of its own counts.
        const bool byDriver = approved[0].first == u"DRIVER";
        for (size_t i = 1; i < seen.size(); ++i)
            for (const char* key : managerKeys)
                if (seen[i].first.compare(key, Qt::CaseInsensitive) == 0
                    && !(byDriver && seen[i].first.compare("DSN", Qt::CaseInsensitive) == 0))
                    std::abort();
        if (!wide && !highBytesSpace) {
            if (seen.size() != approved.size())
                std::abort();
            for (size_t i = 0; i < seen.size(); ++i)
                if (seen[i].first != approved[i].first.toUtf8() || seen[i].second != approved[i].second.toUtf8())
                    std::abort();
        }
    }
    return 0;
}
