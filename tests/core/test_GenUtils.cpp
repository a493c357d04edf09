// General utilities: letters encoding, compressed text, passwords, temporary files, version data,
// display names, dumps and size texts, paths, wildcard match, filters, packs and start-up.
#include "GenUtils.h"

#include "BuildInfo.h"
#include "Packs.h"
#include "Registry.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// toStdString gives UTF-8, so the result compares directly with the Russian literals below, and a
// failed check prints readable text.
std::string Str(const QString& s) { return s.toStdString(); }

using testsupport::LocaleGuard;

// Points TMPDIR at a folder of the test for the life of the object.
class TmpDirGuard {
public:
    // Both the old value and its presence are read in the initializer list, before the body
    // overwrites the variable. Reading them later would save the test's own folder.
    explicit TmpDirGuard(const QString& dir) : saved_(qgetenv("TMPDIR")), had_(qEnvironmentVariableIsSet("TMPDIR"))
    {
        // encodeName turns the path into the byte form that file system calls take, so a folder
        // name with non-ASCII letters survives the trip through the environment.
        qputenv("TMPDIR", QFile::encodeName(dir));
    }
    ~TmpDirGuard()
    {
        // An unset variable must become unset again. Putting back an empty value would leave
        // TMPDIR defined, which other code can tell from an absent one.
        if (had_)
            qputenv("TMPDIR", saved_);
        else
            qunsetenv("TMPDIR");
    }

private:
    QByteArray saved_;
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag
    // keeps the two apart.
    bool had_;
};

// Permission bits of the entry itself: lstat does not follow a symbolic link, so a link in place
// of a folder is not mistaken for its target. The struct starts zeroed, so a path that can't be
// read gives 0 and fails the comparisons with 0700.
mode_t ModeOf(const QString& path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    // The mask drops the file type and keeps the setuid, setgid and sticky bits with the nine
    // permission bits, so an unexpected special bit also fails an exact comparison.
    return st.st_mode & 07777;
}

TEST(GenUtilsLetters, KnownVectors)
{
    struct Case {
        QByteArray bytes;
        const char* text;
    };
    // Two bytes form a little-endian number written as three base 51 digits, lowest first, with
    // 'A' as 0. Bytes 01 00 are 1, so "BAA". FF FF is 65535 = 0 + 10*51 + 25*51*51, so "AKZ". A
    // last odd byte takes two letters: 0x35 is 53 = 2 + 1*51, so "CB".
    const Case cases[] = {
        {QByteArray("\x01\x00", 2), "BAA"},       {QByteArray("\x35", 1), "CB"},
        {QByteArray("\xFF\xFF", 2), "AKZ"},       {QByteArray(), ""},
        {QByteArray("\x00\x00\xFF", 3), "AAAAF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str(EncodeBytesBase51(c.bytes)), c.text);
        // The filler is a value that no expected result contains, so a byte the decoder fails to
        // write shows up in the comparison.
        QByteArray back(c.bytes.size(), '\x77');
        EXPECT_TRUE(DecodeBytesBase51(QString::fromLatin1(c.text), back.data(), static_cast<int>(back.size())));
        EXPECT_EQ(back, c.bytes);
        EXPECT_EQ(Base51DecodedLength(QString::fromLatin1(c.text)), c.bytes.size());
    }
}

TEST(GenUtilsLetters, RoundTripAndAlphabet)
{
    for (int n = 0; n < 64; ++n) {
        QByteArray bytes(n, Qt::Uninitialized);
        // The formula mixes position and length, so the bytes differ along the array and from one
        // length to the next, and values above 0x7F occur as well.
        for (int i = 0; i < n; ++i)
            bytes[i] = static_cast<char>((i * 97 + n * 31) & 0xFF);
        const QString text = EncodeBytesBase51(bytes);
        // Each pair of bytes gives three letters and a single last byte gives two: 5 bytes make
        // 2*3 + 2 = 8 letters.
        ASSERT_EQ(text.size(), (n / 2) * 3 + (n % 2 ? 2 : 0));
        for (qsizetype i = 0; i < text.size(); ++i) {
            EXPECT_GE(text[i].unicode(), u'A');
            // The digits run from 0 to 50, that is from 'A' to 's' by character code, including
            // the signs between 'Z' and 'a'. The third digit of a group is at most 65535 / 2601 =
            // 25, hence 'Z'.
            EXPECT_LE(text[i].unicode(), i % 3 == 2 ? u'Z' : u's');
        }
        QByteArray back(n, '\0');
        ASSERT_TRUE(DecodeBytesBase51(text, back.data(), n));
        EXPECT_EQ(back, bytes);
    }
}

TEST(GenUtilsLetters, WrongLengthLeavesBuffer)
{
    char buffer[4] = {'w', 'x', 'y', 'z'};
    // Two bytes need exactly three letters. These texts have 2, 4, 5 and 0, so they are too short
    // or too long, and the decoder has to refuse them before it writes its first byte.
    const char* texts[] = {"BA", "BAAB", "BAABA", ""};
    for (const char* t : texts) {
        EXPECT_FALSE(DecodeBytesBase51(QString::fromLatin1(t), buffer, 2)) << t;
        EXPECT_EQ(QByteArray(buffer, 4), QByteArray("wxyz"));
    }
    // A negative size is refused even though the text itself is well formed.
    EXPECT_FALSE(DecodeBytesBase51(QStringLiteral("BAA"), buffer, -1));
}

TEST(GenUtilsCompress, RoundTripAndBounds)
{
    QByteArray data;
    // Long runs of 'k' make the data compressible enough to beat the growth of the letters
    // encoding, which spends three letters on two bytes. The changing byte at every seventh place
    // shows whether order and position survive.
    for (int i = 0; i < 5000; ++i)
        data += static_cast<char>(i % 7 == 0 ? i & 0xFF : 'k');
    const QString text = CompressToText(data);
    EXPECT_LT(text.size(), data.size());

    // Exact fit, with guard bytes after the buffer.
    QByteArray out(data.size() + 8, '\x5A');
    int written = -1;
    ASSERT_TRUE(DecompressFromText(text, out.data(), static_cast<int>(data.size()), &written));
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(out.left(data.size()), data);
    EXPECT_EQ(out.mid(data.size()), QByteArray(8, '\x5A'));

    // Larger buffer: fine, the count tells how much came.
    QByteArray roomy(data.size() + 100, '\0');
    ASSERT_TRUE(DecompressFromText(text, roomy.data(), static_cast<int>(roomy.size()), &written));
    EXPECT_EQ(written, data.size());

    // Too small: false, and nothing beyond Size is touched.
    QByteArray small(108, '\x5A');
    // The last argument is left out here: a caller that doesn't need the count may omit it.
    EXPECT_FALSE(DecompressFromText(text, small.data(), 100));
    EXPECT_EQ(small.mid(100), QByteArray(8, '\x5A'));

    // Empty data.
    const QString empty = CompressToText(QByteArray());
    // A null buffer is accepted when its size is 0, because there is nothing to write. With a
    // positive size it is refused, as the last check of the next test shows.
    EXPECT_TRUE(DecompressFromText(empty, nullptr, 0, &written));
    EXPECT_EQ(written, 0);
}

TEST(GenUtilsCompress, DamagedTextsFailQuietly)
{
    const QString good = CompressToText(QByteArray("the same words, the same words, the same words"));
    QString flipped = good;
    // The middle letter becomes 'A', or 'B' if it was 'A' already, so the text really changes
    // whatever the compressor produced.
    flipped[flipped.size() / 2] = QChar(flipped[flipped.size() / 2].unicode() == u'A' ? u'B' : u'A');
    // The damage covers a changed letter, a lost tail, an extra letter, a text of valid letters
    // that is not compressed data, an empty text, and characters outside the alphabet. Each must
    // give false and not an exception.
    const QString texts[] = {flipped,   good.left(good.size() - 3), good + u'A', QStringLiteral("AAAAAA"),
                             QString(), QString(300, QChar(0x4E2D))};
    char buffer[256];
    for (const QString& t : texts)
        EXPECT_FALSE(DecompressFromText(t, buffer, sizeof buffer)) << Str(t);
    EXPECT_FALSE(DecompressFromText(good, nullptr, 10));
}

TEST(GenUtilsPasswords, ScrambleRoundTrip)
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    // The samples cover the empty password, multi-byte UTF-8 text and every byte value including
    // zero. Doubling the full set gives 512 bytes, so each value is met at two positions.
    const QByteArray samples[] = {QByteArray(), QByteArray("a"), QByteArray("пароль"), all, all + all};
    for (const QByteArray& s : samples) {
        const QByteArray scrambled = ScramblePassword(s);
        EXPECT_EQ(scrambled.size(), s.size());
        EXPECT_EQ(UnscramblePassword(scrambled), s);
        if (!s.isEmpty()) {
            EXPECT_NE(scrambled, s);
        }
    }
    // Position matters: equal bytes scramble differently within one period.
    const QByteArray same = ScramblePassword(QByteArray(8, 'x'));
    EXPECT_NE(same[0], same[1]);
}

TEST(GenUtilsDotNet, NoRuntime)
{
    // No object is created here: the call ends in an exception whose message says that the .NET
    // Framework 2.0 is missing, and messageOf hands that text to the comparison.
    EXPECT_EQ(Str(testsupport::messageOf([] {
                  CreateDotNetObject(QStringLiteral("Kelvo.Excel"), QStringLiteral("KelvoExcelConnector"), QUuid());
              })),
              "Отсутствует .NET Framework 2.0");
}

TEST(GenUtilsFolders, SpecialFolders)
{
    const std::uint8_t known[] = {Csidl::AppData,          Csidl::LocalAppData, Csidl::Personal,
                                  Csidl::CommonAppData,    Csidl::ProgramFiles, Csidl::ProgramFilesCommon,
                                  Csidl::DesktopDirectory, Csidl::Templates,    Csidl::Profile};
    for (std::uint8_t code : known) {
        const QString plain = GetSpecialFolderPath(code, false);
        EXPECT_FALSE(plain.isEmpty()) << int(code);
        EXPECT_FALSE(plain.endsWith(u'/')) << int(code);
        // The flag adds exactly one slash at the end, and without it there is none, so callers can
        // append a file name in either form without doubling the separator.
        EXPECT_EQ(GetSpecialFolderPath(code, true), plain + u'/');
        EXPECT_EQ(GetSpecialFolderPath(code | 0x80, false), plain); // only the low 7 bits count
    }
    // The code is masked before it is used and before it is reported: 0xFF & 0x7F is 127, the
    // number in the message.
    EXPECT_EQ(Str(testsupport::messageOf([] { GetSpecialFolderPath(0xFF, false); })),
              "Ошибка при получении местоположения специальной папки (CSIDL = 127)");
}

TEST(GenUtilsTemp, PrivateFolderAndUniqueFiles)
{
    testsupport::TempDir tmp;
    // Declared after tmp, so it is destroyed first: TMPDIR gets its old value back before the
    // folder object goes.
    TmpDirGuard guard(tmp.path());
    const QString dir = GetTempDirectory();
    EXPECT_EQ(dir, tmp.file(QStringLiteral("KelvoSoft")));
    EXPECT_EQ(ModeOf(dir), 0700u);

    const QString a = GetTempFileNameWithPrefix(QStringLiteral("prn"));
    const QString b = GetTempFileNameWithPrefix(QStringLiteral("prn"));
    EXPECT_NE(a, b);
    // The file already exists when its name is returned. Creating it reserves the name, so the
    // second call with the same prefix has to pick another one.
    EXPECT_TRUE(QFileInfo(a).isFile());
    EXPECT_TRUE(a.startsWith(dir + QStringLiteral("/prn")));
    EXPECT_TRUE(a.endsWith(QStringLiteral(".tmp")));

    const QString bmp = GetTempFileNameWithExt(QStringLiteral("img"), QStringLiteral(".bmp"));
    EXPECT_TRUE(bmp.endsWith(QStringLiteral(".bmp")));
    EXPECT_TRUE(QFileInfo(bmp).isFile());

    // A prefix cannot walk out of the folder.
    const QString escaped = GetTempFileNameWithPrefix(QStringLiteral("../../evil"));
    EXPECT_EQ(QFileInfo(escaped).absolutePath(), dir);
}

// A TMPDIR that names no folder falls back to the system's folder; nothing is made under it.
TEST(GenUtilsTemp, ATmpDirThatNamesNoFolderFallsBackToTheSystemFolder)
{
    testsupport::TempDir tmp;
    const QString plain = tmp.file(QStringLiteral("plain"));
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The four names are a missing folder, a folder below a missing one, a plain file, and a path
    // below a plain file. In each case the lookup must neither throw nor create what is missing.
    for (const QString& named : {tmp.file(QStringLiteral("gone")), tmp.file(QStringLiteral("gone/deeper")), plain,
                                 plain + QStringLiteral("/below")}) {
        SCOPED_TRACE(Str(named));
        TmpDirGuard guard(named);
        QString dir;
        EXPECT_NO_THROW(dir = GetTempDirectory());
        // Only the start is compared, because the system's folder is shared between users: if the
        // plain name there belongs to someone else, the result carries a suffix.
        EXPECT_TRUE(dir.startsWith(QStringLiteral("/tmp/KelvoSoft"))) << Str(dir);
        EXPECT_FALSE(QFileInfo::exists(tmp.file(QStringLiteral("gone"))));
        const QString file = GetTempFileNameWithPrefix(QStringLiteral("t"));
        EXPECT_EQ(QFileInfo(file).absolutePath(), dir);
        // This file lies in the system's folder and not in the folder of the test, so it is
        // removed by hand.
        QFile::remove(file);
    }
}

TEST(GenUtilsTemp, WideOwnFolderIsTightened)
{
    testsupport::TempDir tmp;
    TmpDirGuard guard(tmp.path());
    const QString shared = tmp.file(QStringLiteral("KelvoSoft"));
    ASSERT_TRUE(QDir().mkdir(shared));
    ::chmod(QFile::encodeName(shared).constData(), 0777);
    // A folder that already belongs to the current user is kept under the shared name, and only
    // its permissions are reduced. It is not replaced by the per-user name.
    EXPECT_EQ(GetTempDirectory(), shared);
    EXPECT_EQ(ModeOf(shared), 0700u);
}

TEST(GenUtilsTemp, ForeignOrLinkedFolderIsNotUsed)
{
    testsupport::TempDir tmp;
    TmpDirGuard guard(tmp.path());
    const QString shared = tmp.file(QStringLiteral("KelvoSoft"));
    // The second choice is the shared name with the effective user id, for example KelvoSoft-1000
    // for user 1000, so that different users do not compete for it.
    const QString own = shared + u'-' + QString::number(::geteuid());
    // A symbolic link planted under the shared name.
    ASSERT_TRUE(QDir().mkdir(tmp.file(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(QFile::link(tmp.file(QStringLiteral("elsewhere")), shared));
    // The link leads to a folder of the same user, yet it is still not followed: the entry itself
    // has to be a real folder.
    EXPECT_EQ(GetTempDirectory(), own);
    EXPECT_EQ(ModeOf(own), 0700u);

    // Giving a folder to another user needs root, so for other users this part is skipped.
    if (::geteuid() == 0) {
        // A real folder of another user.
        QFile::remove(shared);
        // The per-user folder from the first half is removed, so the next call has to create it
        // again and can't pass on what was left there. QFile::remove above took away only the link
        // and not its target.
        QDir(own).removeRecursively();
        ASSERT_TRUE(QDir().mkdir(shared));
        ASSERT_EQ(::chown(QFile::encodeName(shared).constData(), 65534, 65534), 0);
        EXPECT_EQ(GetTempDirectory(), own);
    }
}

// Both the shared and the per-user name are taken: the folder is a fresh private one, the same
// for every call of the process, and never one of the squatted names.
TEST(GenUtilsTemp, SquattedNamesFallBackToAFolderOfOurOwn)
{
    enum class Squat { Link, File, ForeignFolder };
    const struct Case {
        const char* Name;
        Squat How;
    } cases[] = {
        {"links to a folder elsewhere", Squat::Link},
        {"plain files", Squat::File},
        {"folders of another user", Squat::ForeignFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.How == Squat::ForeignFolder && ::geteuid() != 0)
            continue; // only root can hand a folder to another user
        testsupport::TempDir tmp;
        TmpDirGuard guard(tmp.path());
        const QString shared = tmp.file(QStringLiteral("KelvoSoft"));
        const QString own = shared + u'-' + QString::number(::geteuid());
        const QString elsewhere = tmp.file(QStringLiteral("elsewhere"));
        ASSERT_TRUE(QDir().mkdir(elsewhere));
        // Both names are occupied in the same way, so neither the first nor the second choice is
        // usable and only the third way out is left.
        for (const QString& name : {shared, own}) {
            switch (c.How) {
            case Squat::Link: ASSERT_TRUE(QFile::link(elsewhere, name)); break;
            case Squat::File: {
                QFile file(name);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                break;
            }
            case Squat::ForeignFolder:
                ASSERT_TRUE(QDir().mkdir(name));
                ASSERT_EQ(::chown(QFile::encodeName(name).constData(), 65534, 65534), 0);
                break;
            }
        }
        const QString dir = GetTempDirectory();
        // The fresh folder adds a further part after the user id, so its name starts with the
        // per-user name and a dash but equals neither occupied name.
        EXPECT_TRUE(dir.startsWith(own + u'-')) << Str(dir);
        struct stat st {};
        // lstat and not stat: the folder itself must be a real one owned by the effective user,
        // and a link to such a folder would not do.
        ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The first result is remembered. Without that each call would make another folder, and
        // the files of one process would be spread over several.
        EXPECT_EQ(GetTempDirectory(), dir);
        const QString file = GetTempFileNameWithPrefix(QStringLiteral("t"));
        EXPECT_EQ(QFileInfo(file).absolutePath(), dir);
        EXPECT_TRUE(QDir(elsewhere).isEmpty()); // nothing written through a planted link
        // The file has to go before the shutdown call, which removes the folder only when it is
        // empty.
        QFile::remove(file);
        // Shutdown takes the empty fallback folder away.
        FinalizeGenUtils();
        // The next pass uses another TMPDIR and expects a folder under it, so the fallback of this
        // pass must not outlive it.
        EXPECT_FALSE(QFileInfo::exists(dir));
    }
}

TEST(GenUtilsTemp, TemporaryFileGoesAwayWithItsDescriptor)
{
    testsupport::TempDir tmp;
    TmpDirGuard guard(tmp.path());
    const QString name = GetTempFileNameWithExt(QStringLiteral("buf"), QStringLiteral(".dat"));
    // The file is opened by the name reserved above and its directory entry is removed. The
    // descriptor keeps the data alive, and the system frees it on close, even if the process ends
    // abruptly.
    const int fd = CreateTemporaryFile(name);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(QFileInfo::exists(name)); // no one else can open it any more
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    // Reading and writing share one file position, so it must go back to the start before the
    // three bytes can be read.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    char back[3] = {};
    ASSERT_EQ(::read(fd, back, 3), 3);
    EXPECT_EQ(QByteArray(back, 3), QByteArray("abc"));
    ::close(fd);

    const int fd2 = CreateTempFile(QStringLiteral("x"), QStringLiteral(".bin"));
    EXPECT_GE(fd2, 0);
    ::close(fd2);
    // CreateTempFile gives no name back, so the proof that it left nothing behind is a private
    // folder without files.
    EXPECT_EQ(QDir(GetTempDirectory()).entryList(QDir::Files).size(), 0);

    // Failure is reported as -1 and not by an exception, both for a folder that doesn't exist and
    // for an empty name, so callers must check the descriptor.
    EXPECT_EQ(CreateTemporaryFile(tmp.file(QStringLiteral("missing/folder/file"))), -1);
    EXPECT_EQ(CreateTemporaryFile(QString()), -1);
}

TEST(GenUtilsVersion, OwnProgramAndOtherFiles)
{
    const TFileVersionData own = GetOwnVersionData();
    EXPECT_EQ(own.Major, KELVO_VERSION_MAJOR);
    EXPECT_EQ(own.Minor, KELVO_VERSION_MINOR);
    EXPECT_EQ(own.Release, KELVO_VERSION_RELEASE);
    EXPECT_EQ(own.Build, KELVO_VERSION_BUILD);
    EXPECT_EQ(own.BuildType, KELVO_BUILD_TYPE);
    const QDateTime modified = QFileInfo(QCoreApplication::applicationFilePath()).lastModified();
    // The date is a count of days since 30 December 1899, with the time of day as the fraction:
    // noon is 43200000 / 86400000 = 0.5. The tolerance of 1e-6 day is about 0.09 seconds.
    const double expected =
        QDate(1899, 12, 30).daysTo(modified.date()) + modified.time().msecsSinceStartOfDay() / 86400000.0;
    EXPECT_NEAR(own.BuildDate, expected, 1e-6);
    // The path of the running program gives the same data as the direct call. For other files,
    // existing or not, the result is a default structure and not an error.
    EXPECT_EQ(GetFileVersionData(QCoreApplication::applicationFilePath()), own);

    testsupport::TempDir tmp;
    QFile other(tmp.file(QStringLiteral("lib.so")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();
    EXPECT_EQ(GetFileVersionData(other.fileName()), TFileVersionData{});
    EXPECT_EQ(GetFileVersionData(QString()), TFileVersionData{});
    EXPECT_EQ(GetFileVersionData(tmp.file(QStringLiteral("none"))), TFileVersionData{});
}

TEST(GenUtilsUser, LogonName)
{
    // The expected name comes from the user database by the real user id, so it doesn't depend on
    // variables such as USER.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(Str(GetCurrentUserName()), pw->pw_name);
}

TEST(GenUtilsUser, RegisteredOrganization)
{
    testsupport::TempDir hives;
    const QByteArray saved = qgetenv("KELVO_REGISTRY_DIR");
    const bool had = qEnvironmentVariableIsSet("KELVO_REGISTRY_DIR");
    // The registry is redirected to an empty folder, so the test neither reads nor changes the
    // settings of the user who runs it.
    qputenv("KELVO_REGISTRY_DIR", QFile::encodeName(hives.path()));
    EXPECT_EQ(Str(GetRegisteredOrganization()), ""); // no hive at all
    {
        // The inner scope destroys this object before the value is read, so the check below goes
        // through storage and not through a key that is still open here.
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), true));
        reg.WriteString(QStringLiteral("RegisteredOrganization"), QStringLiteral("КелвоСофт"));
    }
    EXPECT_EQ(Str(GetRegisteredOrganization()), "КелвоСофт");
    {
        TRegistry reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(QStringLiteral("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), false));
        reg.WriteInteger(QStringLiteral("RegisteredOrganization"), 5); // wrong type reads as missing
    }
    EXPECT_EQ(Str(GetRegisteredOrganization()), "");
    if (had)
        qputenv("KELVO_REGISTRY_DIR", saved);
    else
        qunsetenv("KELVO_REGISTRY_DIR");
}

// The dictionary is shared by the whole process, since the lookups take only a name. Each test
// therefore loads its own file and drops it afterwards.
class GenUtilsDictionary : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile file(tmp_.file(QStringLiteral("KelvoDictionary.dic")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file mixes both line endings and holds a blank line, a line without '=', keys in
        // different case, a value of 2000 characters and a repeated key. The lookups show that the
        // bad lines do no harm and that the first "road" wins over the second.
        file.write("road=Дороги\r\n\r\nCity=Города\njunk line\nLAKE=");
        file.write(QByteArray(2000, 'x'));
        file.write("\nroad=second\n");
        file.close();
        LoadDisplayDictionaryFrom(file.fileName());
    }
    // Loading from a name that was never written clears the entries, so later tests don't see
    // them.
    void TearDown() override { LoadDisplayDictionaryFrom(tmp_.file(QStringLiteral("none"))); }

    testsupport::TempDir tmp_;
};

TEST_F(GenUtilsDictionary, Lookups)
{
    struct Case {
        const char* name;
        const char* display;
    };
    // The lookup ignores case, tries the singular and keeps the signs around the word: "Roads" is
    // found as "road", "Cities" as "city" through ies to y, and "(Roads)" keeps its brackets.
    // Names without an entry come back as they are, including "ies" and "S", where hardly anything
    // is left once the ending is taken off.
    const Case cases[] = {
        {"Roads", "Дороги"},      {"road", "Дороги"},   {"Cities", "Города"}, {"(Roads)", "(Дороги)"},
        {"  road_", "  Дороги_"}, {"Rivers", "Rivers"}, {"123", "123"},       {"", ""},
        {"ies", "ies"},           {"S", "S"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Str(LookupDisplayName(QString::fromUtf8(c.name))), c.display) << c.name;
    // The value in the file has 2000 characters, and 1024 of them are kept.
    EXPECT_EQ(LookupDisplayName(QStringLiteral("lake")).size(), 1024);
    // Both kinds of slash separate folders, even mixed in one path. Only the last extension is
    // cut, so "cities.old.shp" becomes "cities.old", which has no entry and is shown unchanged.
    EXPECT_EQ(Str(FileDisplayName(QStringLiteral("/data/maps\\Roads.shp"))), "Дороги");
    EXPECT_EQ(Str(FileDisplayName(QStringLiteral("c:\\maps\\cities.old.shp"))), "cities.old");
}

TEST(GenUtilsText, HexDumpLine)
{
    const std::uint8_t bytes[] = {0x41, 0x42, 0x01, 0xFF};
    struct Case {
        std::int32_t address, maxAddress, count;
        std::uint8_t flags;
        std::int32_t lastIndex;
        const char* text;
    };
    // Flag 1 puts the address in front, with 4 digits up to a largest address of 0xFFFF and 8
    // above it. Flag 2 adds the characters, and 4 with it shows byte 01 as a dot. The hex part is
    // padded to count*3 - 1 places: 2 bytes of 4 fill 11. A last index of 9 is cut to the count,
    // and -1 gives an empty line even with an address requested.
    const Case cases[] = {
        {0, 0xFF, 4, 0, 1, "41 42      "},
        {0x1A, 0x10000, 4, 1, 1, "0000001A  41 42      "},
        {0x1A, 0xFFFF, 4, 1, 1, "001A  41 42      "},
        {0, 0, 4, 2, 3, "41 42 01 FF  AB\x01\xC3\xBF"},
        {0, 0, 3, 6, 9, "41 42 01  AB."},
        {0, 0, 4, 3, -1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Str(HexDumpLine(c.address, c.maxAddress, c.count, c.flags, c.lastIndex, bytes)), c.text);
    EXPECT_EQ(Str(ByteToHex(0xA5)), "A5");
    EXPECT_EQ(Str(Spaces(3)), "   ");
    EXPECT_EQ(Str(Spaces(-1)), "");
}

TEST(GenUtilsText, SizeToText)
{
    // The decimal sign follows the default locale, so it is fixed here. Otherwise the expected
    // texts would depend on the machine.
    LocaleGuard guard(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        std::uint8_t decimals;
        std::int64_t size;
        const char* text;
    };
    // Units change at each factor of 1024, and the sign doesn't affect the choice: -2048 is "-2
    // Кб". The smallest 64-bit number is -2^63, and divided by 2^50 it gives -8192. Its positive
    // counterpart does not fit into the type, so it can't simply be negated.
    const Case cases[] = {
        {0, 1023, "1023 б"},
        {0, 1024, "1 Кб"},
        {1, 1536, "1.5 Кб"},
        {0, -2048, "-2 Кб"},
        {2, 0, "0.00 б"},
        {1, std::int64_t{3} << 30, "3.0 Гб"},
        {0, std::int64_t{1} << 50, "1 Пб"},
        {0, std::numeric_limits<std::int64_t>::min(), "-8192 Пб"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Str(SizeToText(c.decimals, c.size)), c.text) << c.size;
    // This guard is nested in the first one. They are destroyed in reverse order, so the English
    // locale comes back first and then the one from before the test.
    LocaleGuard comma(QLocale(QLocale::Russian, QLocale::Russia));
    EXPECT_EQ(Str(SizeToText(1, 1536)), "1,5 Кб");
}

TEST(GenUtilsPaths, ShortenPathForDisplay)
{
    EXPECT_EQ(Str(ShortenPathForDisplay(QString(), 30)), "");
    // The limit never drops below 20.
    const QString path = QStringLiteral("C:\\Documents\\Projects\\2024\\map.upr"); // 34 characters
    EXPECT_EQ(Str(ShortenPathForDisplay(path, 5)), Str(ShortenPathForDisplay(path, 20)));
    struct Case {
        const char* path;
        int maxLen;
        const char* text;
    };
    // The file name with its separator is kept, three dots stand before it, and the head fills the
    // rest: for 25 that is 14 + 3 + 8 characters. The result may cut a folder name in the middle.
    // Without a separator the extension is kept instead: 14 + 3 + 3 = 20.
    const Case cases[] = {
        {"C:\\Documents\\Projects\\2024\\map.upr", 40, "C:\\Documents\\Projects\\2024\\map.upr"},
        {"C:\\Documents\\Projects\\2024\\map.upr", 25, "C:\\Documents\\P...\\map.upr"},
        {"C:\\Documents\\Projects\\2024\\map.upr", 20, "C:\\Docume...\\map.upr"},
        {"/home/user/projects/maps/roads.shp", 24, "/home/user/.../roads.shp"},
        {"\\\\server\\share\\projects\\maps\\roads.shp", 25, "\\\\server\\sha...\\roads.shp"},
        {"averyveryveryverylongfilename.txt", 20, "averyveryveryv...txt"},
    };
    for (const auto& c : cases) {
        const QString s = ShortenPathForDisplay(QString::fromUtf8(c.path), c.maxLen);
        EXPECT_EQ(Str(s), c.text) << c.path << " " << c.maxLen;
    }
}

TEST(GenUtilsPaths, IsFileAvailable)
{
    testsupport::TempDir tmp;
    QFile file(tmp.file(QStringLiteral("a.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QString backslashed = file.fileName();
    // The converted path starts with a single backslash, so it stays a local path. Two of them
    // would make it a network name.
    backslashed.replace(u'/', u'\\');
    struct Case {
        QString name;
        bool fixedOnly;
        bool available;
    };
    // Network names count as available without a look at the share, in either slash form, unless
    // only fixed drives are asked for. Local names must exist. A path with a drive letter and an
    // empty name are not available here.
    const Case cases[] = {
        {file.fileName(), true, true},
        {file.fileName(), false, true},
        {backslashed, true, true},
        {tmp.file(QStringLiteral("b.txt")), false, false},
        {QStringLiteral("\\\\server\\share\\x.shp"), false, true},
        {QStringLiteral("//server/share/x.shp"), false, true},
        {QStringLiteral("\\\\server\\share\\x.shp"), true, false},
        {QStringLiteral("C:\\maps\\x.shp"), false, false},
        {QString(), false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsFileAvailable(c.name, c.fixedOnly), c.available) << Str(c.name) << " " << c.fixedOnly;
}

TEST(GenUtilsPaths, MatchWildcard)
{
    struct Case {
        const char* s;
        const char* mask;
        bool match;
    };
    // '?' takes exactly one character, '*' takes zero or more, case matters and the mask must
    // cover the whole string. When a later part fails, the last star has to take one more
    // character and try again: in "abcabd" with "*abd" the first "ab" leads nowhere and the second
    // one matches.
    const Case cases[] = {
        {"a.b.txt", "*.txt", true}, // needs the star to take more than the first "."
        {"roads.shp", "*.shp", true},
        {"roads.shx", "*.shp", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "a*", true},
        {"abc", "*b", false},
        {"", "*", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "ABC", false},
        {"aXbXc", "*X*c", true},
        {"abcabd", "*abd", true},
        {"abc", "**c", true},
        {"ab", "ab?", false},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*ppx", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWildcard(QString::fromUtf8(c.s), QString::fromUtf8(c.mask)), c.match) << c.s << " " << c.mask;
}

TEST(GenUtilsPaths, StringHashMod)
{
    // The hash is the length plus the sum of the UTF-16 codes, modulo the divisor: "AB" gives 2 +
    // 65 + 66 = 133, and 133 % 64 = 5. A divisor of 0 throws an exception instead of dividing.
    EXPECT_EQ(StringHashMod(QString(), 64), 0);
    EXPECT_EQ(StringHashMod(QStringLiteral("A"), 64), (1 + 65) % 64);
    EXPECT_EQ(StringHashMod(QStringLiteral("AB"), 64), (2 + 65 + 66) % 64);
    EXPECT_EQ(StringHashMod(QStringLiteral("Я"), 1000), (1 + 0x42F) % 1000);
    EXPECT_THROW(StringHashMod(QStringLiteral("A"), 0), Exception);
}

TEST(GenUtilsFilters, MergeGraphicFilters)
{
    QString merged;
    // The starting text shows when this argument is written: the first call replaces it, while the
    // call with an empty filter below leaves it alone and clears only the merged text.
    QString all = QStringLiteral("unchanged");
    MergeGraphicFilters(
        QStringLiteral("JPEG images (*.jpg)|*.jpg;*.jpeg|Bitmaps (*.bmp)|*.bmp|jpeg IMAGES|*.jfif|PNG|*.png"), merged,
        all);
    // Descriptions are compared without the mask in brackets and without case, so both JPEG
    // entries join under the first spelling. The brackets are rebuilt from the joined masks. The
    // bitmap entry gets a fixed name and moves to the end, although it came second.
    EXPECT_EQ(Str(merged), "JPEG images (*.jpg;*.jpeg;*.jfif)|*.jpg;*.jpeg;*.jfif|PNG (*.png)|*.png|"
                           "Windows bitmaps (*.bmp)|*.bmp");
    EXPECT_EQ(Str(all), "*.jpg;*.jpeg;*.jfif;*.png;*.bmp");
    MergeGraphicFilters(QString(), merged, all);
    EXPECT_EQ(Str(merged), "");
    EXPECT_EQ(Str(all), "*.jpg;*.jpeg;*.jfif;*.png;*.bmp");
}

// Copies the values in pack order, so the comparisons below check order and duplicates as well as
// membership.
std::vector<int> Values(const TIntegerPack& p)
{
    std::vector<int> v;
    for (int i = 0; i < p.Count(); ++i)
        v.push_back(p.GetValue(i));
    return v;
}

TEST(GenUtilsPacks, CombineIntegerPacks)
{
    struct Case {
        std::uint8_t mode;
        std::vector<int> result;
    };
    // The destination starts as 1, 2, 3 and the source as 3, 4, 4. Add skips values already there,
    // so 4 comes in once, while Replace copies the source with its duplicate.
    const Case cases[] = {
        {CombineMode::Add, {1, 2, 3, 4}},
        {CombineMode::Toggle, {1, 2}}, // 3 goes, 4 comes and goes again with its duplicate
        {CombineMode::Remove, {1, 2}},
        {CombineMode::Replace, {3, 4, 4}},
        {CombineMode::Add | CombineMode::Remove, {1, 2, 3, 4}}, // bit 1 wins
        {CombineMode::Toggle | CombineMode::Remove, {1, 2}},
    };
    for (const auto& c : cases) {
        TIntegerPack dest;
        TIntegerPack source;
        for (int v : {1, 2, 3})
            dest.Add(v, true);
        for (int v : {3, 4, 4})
            source.Add(v, true);
        CombineIntegerPacks(dest, source, c.mode);
        EXPECT_EQ(Values(dest), c.result) << int(c.mode);
    }
    TIntegerPack self;
    self.Add(5, true);
    // The same pack is both source and destination, so its contents may change while they are
    // being walked. Add must not grow it, and Toggle must remove each value once and leave it
    // empty.
    CombineIntegerPacks(self, self, CombineMode::Add);
    EXPECT_EQ(Values(self), std::vector<int>{5});
    CombineIntegerPacks(self, self, CombineMode::Toggle);
    EXPECT_EQ(self.Count(), 0);
}

TEST(GenUtilsPacks, CombineObjectPacks)
{
    // The objects live on the stack, so the packs must not delete them. They are declared before
    // the packs and therefore outlive them.
    TObject a, b, c;
    TObjectPack dest(false, false);
    TObjectPack source(false, false);
    dest.Add(&a, false);
    dest.Add(&b, false);
    source.Add(&b, false);
    source.Add(&c, false);
    // The steps build on each other: toggling a, b with b, c leaves a, c; removing b, c leaves a;
    // replacing gives b, c; adding b, c again changes nothing.
    CombineObjectPacks(dest, source, CombineMode::Toggle);
    EXPECT_EQ(dest.Count(), 2);
    EXPECT_GE(dest.IndexOf(&a), 0);
    EXPECT_LT(dest.IndexOf(&b), 0);
    EXPECT_GE(dest.IndexOf(&c), 0);
    CombineObjectPacks(dest, source, CombineMode::Remove);
    EXPECT_EQ(dest.Count(), 1);
    CombineObjectPacks(dest, source, CombineMode::Replace);
    EXPECT_EQ(dest.Count(), 2);
    CombineObjectPacks(dest, source, CombineMode::Add);
    EXPECT_EQ(dest.Count(), 2);
}

void DeferredA() {}
void DeferredB() {}

TEST(GenUtilsStartup, DeferredListsAndHotKeys)
{
    // The lists belong to the whole process and may already hold entries from other code, so the
    // test counts from the present size. The null function is ignored, which is why two
    // registrations add only one entry.
    const auto before = DeferredInitList().size();
    RegisterDeferredInit(nullptr, true);
    RegisterDeferredInit(&DeferredA, true);
    RegisterDeferredInit2(&DeferredB, false);
    ASSERT_EQ(DeferredInitList().size(), before + 1);
    // The second argument is stored with the function, and each register call feeds its own list.
    EXPECT_EQ(DeferredInitList().back(), std::make_pair(&DeferredA, true));
    EXPECT_EQ(DeferredInitList2().back(), std::make_pair(&DeferredB, false));

    // The hot key characters are checked only after this call. They begin with the digits, then
    // the Latin letters, and contain Cyrillic ones too.
    InitializeGenUtils();
    EXPECT_TRUE(MenuHotKeyChars().contains(u'Ё'));
    EXPECT_TRUE(MenuHotKeyChars().startsWith(QStringLiteral("1234567890ABC")));
    EXPECT_FALSE(IsDebugMode());
    EXPECT_EQ(IfThenInt(true, 1, 2), 1);
    EXPECT_EQ(Str(IfThenStr(false, QStringLiteral("a"), QStringLiteral("b"))), "b");
    EXPECT_EQ(GetShiftStateFlags(), 0);
}

} // namespace
