#include "TestSupport.h"

#include <QFile>

#include <sys/mount.h>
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
    if (::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                options.constData()) != 0) {
        reason_ = QStringLiteral("cannot mount a tmpfs: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    mounted_ = true;
}

SmallTmpfs::~SmallTmpfs()
{
    if (mounted_)
        ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

QByteArray fromHex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

TempRegistry::TempRegistry() : hadDir_(qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR")), oldDir_(qgetenv("KELVO_REGISTRY_DIR"))
{
    qputenv("KELVO_REGISTRY_DIR", dir_.path().toUtf8());
}

TempRegistry::~TempRegistry()
{
    if (hadDir_)
        qputenv("KELVO_REGISTRY_DIR", oldDir_);
    else
        qunsetenv("KELVO_REGISTRY_DIR");
}

} // namespace testsupport
