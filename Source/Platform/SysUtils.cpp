/*
 * Keeps each exception's text both as a QString and as UTF-8 for what(), and supplies the helpers
 * that raise exceptions or turn errno values into text.
 */
#include "SysUtils.h"

#include <cstring>

// utf8_ is built from the member, declared and initialized first, because the parameter has been
// moved from by then.
Exception::Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}

Exception::~Exception() = default;

void Exception::SetMessage(const QString& message)
{
    message_ = message;
    utf8_ = message_.toStdString();
}

EAbort::EAbort() : Exception(QStringLiteral("Operation aborted")) {}

void KelvoAssert(bool condition, const char* unit, int line, const QString& message)
{
    if (condition)
        return;
    const QString text = message.isEmpty() ? QStringLiteral("Нарушена целостность данных") : message;
    throw EAssertionFailed(QStringLiteral("%1 (%2, строка %3)").arg(text, QString::fromLatin1(unit)).arg(line));
}

void Abort() { throw EAbort(); }

QString SysErrorMessage(int error)
{
    if (error == 0)
        return {};
    char buffer[256];
    // GNU strerror_r returns the text, which may not be in buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}
