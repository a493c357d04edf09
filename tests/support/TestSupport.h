// Helpers shared by the tests: temporary folders, byte views and exception texts.
#pragma once
#include "SysUtils.h"

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QTemporaryDir>
#include <memory>

class QProcess;
class TUnitSteps;

// Registers the start-up steps of the library a test program tests (one definition in each
// test program, calling that library's registration function); the shared main runs them.
void RegisterTestedUnits(TUnitSteps& steps);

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

// A small tmpfs mounted on a temporary folder for the object's life, so that a test can fill a
// disk. Mounting needs root (CAP_SYS_ADMIN); where it fails, Mounted() is false and Reason()
// says why, for the test's skip message.
class SmallTmpfs {
public:
    explicit SmallTmpfs(int kilobytes);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool Mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }
    const QString& Reason() const { return reason_; }

private:
    TempDir dir_;
    bool mounted_ = false;
    QString reason_;
};

// A ramfs (a file system without extended attributes) mounted on a temporary folder for the
// object's life; as SmallTmpfs, Mounted() is false where mounting fails and Reason() says why.
class Ramfs {
public:
    Ramfs();
    ~Ramfs();
    Ramfs(const Ramfs&) = delete;
    Ramfs& operator=(const Ramfs&) = delete;
    bool Mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }
    QString file(const QString& name) const { return dir_.file(name); }
    const QString& Reason() const { return reason_; }

private:
    TempDir dir_;
    bool mounted_ = false;
    QString reason_;
};

// A private registry (KELVO_REGISTRY_DIR on a temporary folder) for the life of the object; the
// previous setting comes back afterwards. Storage managers holding the old hives are the
// caller's to drop (FinalizeStorages) on both sides.
class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;
    QString path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool hadDir_ = false;
    QByteArray oldDir_;
};

// Makes a locale the default for the life of the object, then puts the previous one back.
class LocaleGuard {
public:
    explicit LocaleGuard(const QLocale& locale) : saved_(QLocale()) { QLocale::setDefault(locale); }
    ~LocaleGuard() { QLocale::setDefault(saved_); }
    LocaleGuard(const LocaleGuard&) = delete;
    LocaleGuard& operator=(const LocaleGuard&) = delete;

private:
    QLocale saved_;
};

// Hex text of bytes ("01 0A FF"), for readable assertion failures.
QString hex(const QByteArray& bytes);
QByteArray fromHex(const char* text);

// Another user's account for tests of what a shared machine allows (nobody).
inline constexpr unsigned kOtherUserId = 65534;

// Runs one test of this program in a child process as user kOtherUserId (root drops to it with
// setpriv); the child reads scenario through ChildScenario(). Started is false, with the reason
// in Output, where no other user can be had (not root, or no setpriv): the caller skips.
struct ChildRun {
    bool Started = false;
    bool Passed = false;
    QString Output;
};
ChildRun RunTestAsOtherUser(const QString& testName, const QString& scenario);
// The same as the calling user (a second process on the same files); always started.
ChildRun RunTestInChild(const QString& testName, const QString& scenario);
// Starts one test of this program in a child process with the scenario and answers at once, so
// that the caller works alongside it (two programs on one file); the caller waits for it.
std::unique_ptr<QProcess> StartTestInChild(const QString& testName, const QString& scenario);
// The scenario of a child started by RunTestAsOtherUser, RunTestInChild or StartTestInChild;
// empty in any other process.
QString ChildScenario();

// Drops, for the object's life, the calling thread's power to pass file permission checks, so
// that a test of an unwritable file or folder binds the superuser too (permissions still bind
// it as the owner). Capabilities belong to the thread: only work done on this thread is bound.
// Bound() is false where the thread is root and the kernel refused: the caller skips.
class TNoFileOverride {
public:
    TNoFileOverride();
    ~TNoFileOverride();
    TNoFileOverride(const TNoFileOverride&) = delete;
    TNoFileOverride& operator=(const TNoFileOverride&) = delete;
    bool Bound() const { return bound_; }

private:
    bool bound_ = true;
    bool dropped_ = false;
    unsigned saved_[6] = {};
};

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
