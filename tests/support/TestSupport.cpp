#include "TestSupport.h"

namespace testsupport {

TempDir::TempDir() : dir_(std::make_unique<QTemporaryDir>()) {}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QByteArray fromHex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

} // namespace testsupport
