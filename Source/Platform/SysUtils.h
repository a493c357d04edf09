// The platform's exception family and small system helpers that the library units share.
// Every failure of the library is an exception deriving from Exception; silent cancellations
// derive from EAbort and are never shown to the user.
#pragma once
#include <QString>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(QString message);
    ~Exception() override;

    const QString& Message() const noexcept { return message_; }
    void SetMessage(const QString& message);
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

#define KELVO_DECLARE_EXCEPTION(Name, Base)                                                                            \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        using Base::Base;                                                                                              \
    };

// A silent cancellation: the exception boundary swallows it without a message.
class EAbort : public Exception {
public:
    EAbort();
    using Exception::Exception;
};

KELVO_DECLARE_EXCEPTION(EConvertError, Exception)
KELVO_DECLARE_EXCEPTION(EOSError, Exception)
KELVO_DECLARE_EXCEPTION(EOleError, Exception)
KELVO_DECLARE_EXCEPTION(EListError, Exception)
KELVO_DECLARE_EXCEPTION(EInvalidOperation, Exception)
KELVO_DECLARE_EXCEPTION(EInvalidArgument, Exception)
KELVO_DECLARE_EXCEPTION(EOutOfMemory, Exception)

// An internal consistency check that failed; carries the unit and line in its message.
KELVO_DECLARE_EXCEPTION(EAssertionFailed, Exception)

// Raises EAssertionFailed "<message> (<unit>, строка <line>)" when condition is false.
void KelvoAssert(bool condition, const char* unit, int line, const QString& message = QString());
// The condition is tested inline: asserts sit on hot paths and must cost nothing when they hold.
#define KELVO_ASSERT(cond, unit) (static_cast<bool>(cond) ? void() : ::KelvoAssert(false, unit, __LINE__))

// Raises the silent EAbort.
[[noreturn]] void Abort();

// The system's text for an errno value ("" for 0).
QString SysErrorMessage(int error);
