// Helpers shared by the tests: temporary folders, byte views and exception texts.
#pragma once
#include "SysUtils.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace testsupport {

// A temporary folder removed with the object.
class TempDir {
public:
    TempDir();
    QString path() const { return dir_->path(); }
    QString file(const QString& name) const { return dir_->filePath(name); }

private:
    std::unique_ptr<QTemporaryDir> dir_;
};

// Hex text of bytes ("01 0A FF"), for readable assertion failures.
QString hex(const QByteArray& bytes);
QByteArray fromHex(const char* text);

// The message of the library exception that action raises; "<no exception>" when none.
template <class F>
QString messageOf(F&& action)
{
    try {
        action();
    } catch (const Exception& e) {
        return e.Message();
    }
    return QStringLiteral("<no exception>");
}

} // namespace testsupport
