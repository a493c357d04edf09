// Network computer discovery: host names become computer names; without the discovery daemon
// (as on build machines) the browser says it is not browsing and reports nothing.
#include "NetComputers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <gtest/gtest.h>

namespace {

void Wait(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(NetComputers, HostNamesBecomeComputerNames)
{
    const struct {
        const char* host;
        const char* name;
    } cases[] = {{"files.local", "files"},
                 {"files.local.", "files"},
                 {"FILES.LOCAL", "FILES"},
                 {"srv_1.example.org", "srv_1.example.org"},
                 {"local", "local"},
                 // The library escapes names: bytes beyond ASCII in decimal, a dot inside a label.
                 {R"(\209\129\208\181\209\128\208\178\208\181\209\128.local)", "сервер"},
                 {R"(caf\195\169.local.)", "café"},
                 {R"(my\.pc.local)", "my.pc"},
                 {R"(back\\slash.local)", "back\\slash"},
                 {R"(cut\20)", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveredComputerName(QString::fromUtf8(c.host)), QString::fromUtf8(c.name)) << c.host;
}

TEST(NetComputers, BrowsingStartsOrSaysItCannotAndEndsCleanly)
{
    QStringList found;
    {
        QObject context;
        TNetworkComputerBrowser browser(&context, [&](const QString& name) { found << name; });
        if (!browser.Browsing()) {
            Wait(50);
            EXPECT_TRUE(found.isEmpty());
        }
        // With a daemon, whatever arrives is a well-formed name; destroying the browser while it
        // runs must stop its thread (the sanitizers watch).
        Wait(100);
    }
    QCoreApplication::processEvents();
    for (const QString& name : found)
        EXPECT_FALSE(name.endsWith(QStringLiteral(".local"))) << name.toStdString();
}

// A host stays listed while any of its services is announced; a service withdrawn before it was
// resolved brings nothing, and a host that comes back is new again.
TEST(NetComputers, HostsLeaveWithTheirLastService)
{
    using K = TDiscoveredHosts::TServiceKey;
    const K ssh{2, 0, "files", "_ssh._tcp", "local"}, smb{2, 0, "files", "_smb._tcp", "local"},
        smb6{2, 1, "files", "_smb._tcp", "local"}, other{2, 0, "другой", "_ssh._tcp", "local"};
    TDiscoveredHosts h;
    for (const K& k : {ssh, smb, smb6, other})
        h.Announced(k);
    EXPECT_TRUE(h.Resolved(ssh, "files"));
    EXPECT_FALSE(h.Resolved(smb, "files"));
    EXPECT_FALSE(h.Resolved(smb, "files")) << "resolved twice";
    EXPECT_FALSE(h.Resolved(smb6, "files"));
    EXPECT_FALSE(h.Resolved({9, 9, "x", "y", "z"}, "never announced"));
    EXPECT_EQ(h.Withdrawn(smb), std::nullopt);
    EXPECT_EQ(h.Withdrawn(ssh), std::nullopt);
    EXPECT_EQ(h.Withdrawn(smb6), std::optional<QString>("files"));
    EXPECT_EQ(h.Withdrawn(smb6), std::nullopt) << "withdrawn twice";
    EXPECT_EQ(h.Withdrawn(other), std::nullopt) << "never resolved";
    EXPECT_FALSE(h.Resolved(other, QString::fromUtf8("другой"))) << "resolved after it was withdrawn";
    h.Announced(ssh);
    EXPECT_TRUE(h.Resolved(ssh, "files")) << "back on the network";
}
