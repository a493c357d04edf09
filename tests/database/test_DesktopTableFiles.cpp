// Desktop tables whose file is not a file: a device, a link to one, a pipe. Opening refuses
// them at once instead of waiting on the pipe or reading the device.
#include "DesktopTables.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(DesktopTableFiles, OnlyRegularFilesOpen)
{
    testsupport::TempDir dir;
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.file(QStringLiteral("zero.dbf"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.file(QStringLiteral("zero.db"))));
    for (const char* pipe : {"pipe.dbf", "pipe.db"})
        ASSERT_EQ(::mkfifo(QFile::encodeName(dir.file(QString::fromLatin1(pipe))).constData(), 0600), 0);
    for (const char* name : {"zero.dbf", "zero.db", "pipe.dbf", "pipe.db"}) {
        TDesktopTable table;
        table.FileName = dir.file(QString::fromLatin1(name));
        EXPECT_THROW(table.Open(), EDatabaseError) << name;
        EXPECT_FALSE(table.Active()) << name;
    }
}

} // namespace
