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
                 {"local", "local"}};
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
