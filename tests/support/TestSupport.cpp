/*
 * Puts a test into special surroundings and takes them away again: mounts, a registry setting and
 * thread capabilities are changed in constructors and undone in destructors, and single tests can
 * be rerun in a child process. The mount helpers do not throw on failure but keep a reason text,
 * so a test has to ask Mounted() first. For child runs the scenario travels in an environment
 * variable that childEnvironment sets and ChildScenario reads; RunChild waits and judges the
 * output, StartTestInChild leaves both to its caller.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

TempDir::TempDir() : dir_(std::make_unique<QTemporaryDir>()) {}

SmallTmpfs::SmallTmpfs(int kilobytes)
{
    if (::geteuid() != 0) {
        reason_ = QStringLiteral("mounting a small tmpfs needs root");
        return;
    }
    const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0755";
    if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData())
        != 0) {
        reason_ = QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

SmallTmpfs::~SmallTmpfs()
{
    // This body runs before dir_ is destroyed, so the folder is unmounted by the time
    // QTemporaryDir removes it. MNT_DETACH works even while a file on the mount is still open.
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

Ramfs::Ramfs()
{
    if (::geteuid() != 0) {
        reason_ = QStringLiteral("mounting a ramfs needs root");
        return;
    }
    if (::mount("ramfs", QFile::encodeName(dir_.path()).constData(), "ramfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        reason_ = QStringLiteral("cannot mount a ramfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

Ramfs::~Ramfs()
{
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

QString hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

// QByteArray::fromHex skips characters that are not hex digits, so the spaced text from hex()
// reads back: "01 0A FF" gives three bytes.
QByteArray fromHex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

TempRegistry::TempRegistry()
    : hadDir_(qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR")), oldDir_(qgetenv("KELVO_REGISTRY_DIR"))
{
    qputenv("KELVO_REGISTRY_DIR", dir_.path().toUtf8());
}

TempRegistry::~TempRegistry()
{
    // hadDir_ tells an unset variable from one set to an empty value; oldDir_ is empty in both
    // cases.
    if (hadDir_)
        qputenv("KELVO_REGISTRY_DIR", oldDir_);
    else
        qunsetenv("KELVO_REGISTRY_DIR");
}

namespace {
const char* const kScenarioVariable = "KELVO_TEST_CHILD_SCENARIO";
} // namespace

namespace {

// The environment of a child test with the scenario.
QProcessEnvironment childEnvironment(const QString& scenario)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kScenarioVariable), scenario);
    // A leak report at exit would give a non-zero exit code, and Passed would be false for a test
    // that passed.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    environment.insert(QStringLiteral("HOME"), QDir::tempPath());
    return environment;
}

// Runs one test of this program in a child process with the scenario; program and arguments
// start it (setpriv for another user).
ChildRun RunChild(const QString& program, const QStringList& arguments, const QString& scenario)
{
    ChildRun run;
    QProcess child;
    child.setProcessEnvironment(childEnvironment(scenario));
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    run.Started = true;
    run.Output = QString::fromLocal8Bit(child.readAll());
    // gtest also exits with 0 when the filter matches nothing or the test skips itself, but then
    // it prints 0 tests; the text check keeps such a run from counting as passed.
    run.Passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
                 && run.Output.contains(QStringLiteral("[  PASSED  ] 1 test"));
    return run;
}

} // namespace

ChildRun RunTestAsOtherUser(const QString& testName, const QString& scenario)
{
    ChildRun run;
    if (::geteuid() != 0) {
        run.Output = QStringLiteral("only root can run a test as another user");
        return run;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        run.Output = QStringLiteral("setpriv (util-linux) is needed to run a test as another user");
        return run;
    }
    // The build folder may be closed to the other user: a copy in an open folder, made once.
    static TempDir copyDir;
    // QTemporaryDir opens its folder to the owner alone, so both the folder and the copy get mode
    // 0755 below before the other user starts the program.
    const QString copy = copyDir.file(QStringLiteral("tests_copy"));
    if (!QFile::exists(copy) && !QFile::copy(QCoreApplication::applicationFilePath(), copy)) {
        run.Output = QStringLiteral("cannot copy the test program to ") + copy;
        return run;
    }
    ::chmod(QFile::encodeName(copyDir.path()).constData(), 0755);
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    const QString id = QString::number(kOtherUserId);
    return RunChild(QStringLiteral("setpriv"),
                    {QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
                     QStringLiteral("--"), copy, QStringLiteral("--gtest_filter=") + testName},
                    scenario);
}

ChildRun RunTestInChild(const QString& testName, const QString& scenario)
{
    return RunChild(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName}, scenario);
}

std::unique_ptr<QProcess> StartTestInChild(const QString& testName, const QString& scenario)
{
    // Destroying a QProcess kills a program that still runs, so the caller must hold the pointer
    // until the child is done.
    auto child = std::make_unique<QProcess>();
    child->setProcessEnvironment(childEnvironment(scenario));
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + testName});
    return child;
}

QString ChildScenario() { return qEnvironmentVariable(kScenarioVariable); }

TNoFileOverride::TNoFileOverride()
{
    // bound_ stays true here, as file permissions already bind an ordinary user.
    if (::geteuid() != 0)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    static_assert(sizeof data == sizeof saved_);
    bound_ = false;
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    std::memcpy(saved_, data, sizeof data);
    // Capability numbers index an array of 32-bit words: CAP_FOWNER is 3, so word 0, bit 3. Only
    // the effective set is cleared; the permitted set keeps the bits, which lets the destructor
    // raise them again.
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    dropped_ = ::syscall(SYS_capset, &header, data) == 0;
    bound_ = dropped_;
}

TNoFileOverride::~TNoFileOverride()
{
    if (!dropped_)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    std::memcpy(data, saved_, sizeof data);
    ::syscall(SYS_capset, &header, data);
}

} // namespace testsupport
