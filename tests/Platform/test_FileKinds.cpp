// Names that are not regular files: a device, a link to one, a pipe. Every reader of a file a
// user or a document names refuses them at once instead of reading forever or waiting for a
// writer that never comes.
#include "Classes.h"
#include "CompoundFile.h"
#include "DbConnections.h"
#include "TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The name is only a trace label. The path comes from Make, which runs again in each test
// iteration, so a link or pipe is created inside that iteration's own temporary folder.
struct NotAFile {
    const char* Name;
    std::function<QString(const testsupport::TempDir&)> Make;
};

const std::vector<NotAFile>& notFiles()
{
    static const std::vector<NotAFile> cases = {
        {"device", [](const testsupport::TempDir&) { return QStringLiteral("/dev/zero"); }},
        {"link to a device",
         [](const testsupport::TempDir& dir) {
             const QString link = dir.file(QStringLiteral("zero.udl"));
             EXPECT_TRUE(QFile::link(QStringLiteral("/dev/zero"), link));
             return link;
         }},
        {"pipe",
         [](const testsupport::TempDir& dir) {
             const QString fifo = dir.file(QStringLiteral("pipe.udl"));
             // mkfifo only creates the name. Nobody holds the other end, so a plain blocking open
             // for reading would hang the test here instead of failing it.
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             return fifo;
         }},
    };
    return cases;
}

TEST(FileKinds, StreamsOpenOnlyRegularFiles)
{
    for (const NotAFile& c : notFiles()) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir dir;
        const QString name = c.Make(dir);
        // The read-write mode matters for the pipe: Linux opens a pipe for reading and writing
        // without waiting, so a refusal there has to come from the kind of the file.
        for (const uint16_t mode : {uint16_t(FileMode::fmOpenRead | FileMode::fmShareDenyNone),
                                    uint16_t(FileMode::fmOpenRead | FileMode::fmShareDenyWrite),
                                    uint16_t(FileMode::fmOpenReadWrite | FileMode::fmShareExclusive)}) {
            try {
                TFileStream stream(name, mode);
                ADD_FAILURE() << "opened with mode " << mode;
            } catch (const EFOpenError& e) {
                EXPECT_TRUE(e.Message().contains(QStringLiteral("устройство, канал или сокет")))
                    << e.Message().toStdString();
            }
            int error = 0;
            // TryOpen reports the same refusal without throwing: a null stream plus a code. The
            // code starts at 0, so the next check proves that the call set it.
            EXPECT_EQ(TFileStream::TryOpen(name, mode, error), nullptr);
            EXPECT_EQ(error, kNotRegularFileError);
        }
        EXPECT_THROW(ReadFileUpTo(name, 1024), EFOpenError);
        // The sharing check finds no conflicting holder and answers true, so refusing the name is
        // left to the opening itself.
        EXPECT_TRUE(FileShareAllows(name, FileMode::fmOpenRead));
        // Documents (compound files) go the same way.
        ComPtr<IStorage> storage;
        EXPECT_TRUE(Failed(StgOpenStorage(name, STGM_READ | STGM_SHARE_DENY_WRITE, storage)));
        EXPECT_FALSE(StgIsStorageFile(name));
    }
}

TEST(FileKinds, DataLinkFilesMustBeRegularFiles)
{
    for (const NotAFile& c : notFiles()) {
        SCOPED_TRACE(c.Name);
        testsupport::TempDir dir;
        const QString name = c.Make(dir);
        EXPECT_THROW(ReadDataLinkFile(name), EDatabaseError);
        TConnectionStringConnection conn;
        conn.ConnectionString = QStringLiteral("File Name=\"%1\"").arg(name);
        try {
            conn.SetConnected(true);
            ADD_FAILURE() << "connected";
        } catch (const EDatabaseError& e) {
            // The message has to carry the path, since the connection string is where the user
            // would look for the mistake.
            EXPECT_TRUE(e.Message().contains(name)) << e.Message().toStdString();
        }
    }
}

TEST(FileKinds, ReadingStopsOneByteAfterTheLimit)
{
    testsupport::TempDir dir;
    // Expected is the smaller of Size and Limit + 1. The extra byte tells a caller that the file
    // is over its limit: 10 bytes with limit 10 give 10, while 11 or 200000 bytes give 11.
    const struct {
        int Size;
        int64_t Limit;
        int Expected;
    } cases[] = {{0, 10, 0}, {10, 10, 10}, {11, 10, 11}, {200000, 10, 11}, {200000, 100000, 100001}, {5, 0, 1}};
    for (const auto& c : cases) {
        const QString name = dir.file(QStringLiteral("f%1").arg(c.Size));
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bytes(c.Size, 'x');
        // The repeating alphabet makes a read that starts at a wrong offset differ from the
        // expected prefix.
        for (int i = 0; i < c.Size; ++i)
            bytes[i] = char('a' + i % 26);
        f.write(bytes);
        f.close();
        const QByteArray read = ReadFileUpTo(name, c.Limit);
        EXPECT_EQ(read, bytes.left(c.Expected)) << c.Size << " " << c.Limit;
    }
    // A data-link file over its limit is refused whole.
    const QString big = dir.file(QStringLiteral("big.udl"));
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The head is a plausible link file and the 71680 semicolons after it carry no setting, so the
    // size is what the refusal rests on.
    f.write("[oledb]\nProvider=SQLite;Data Source=x.db\n" + QByteArray(70 * 1024, ';'));
    f.close();
    EXPECT_THROW(ReadDataLinkFile(big), EDatabaseError);
}

} // namespace
