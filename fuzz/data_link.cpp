// Fuzzes the data-link file reader and the connection-string parser behind it: the input is a
// ".udl" file. A damaged file must end in EDatabaseError; a connection string that parses must
// join and parse again to the same pairs. A crash, a hang or a huge allocation is a finding.
#include "DbConnections.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

QString& linkFile()
{
    static QString name;
    return name;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static QTemporaryDir dir;
    if (!dir.isValid())
        std::abort();
    linkFile() = dir.filePath(QStringLiteral("link.udl"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        QFile file(linkFile());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    std::vector<std::pair<QString, QString>> pairs;
    try {
        pairs = ParseConnectionString(ReadDataLinkFile(linkFile()));
    } catch (const EDatabaseError&) {
        return 0;
    }
    if (ParseConnectionString(JoinConnectionString(pairs)) != pairs)
        std::abort();
    return 0;
}
