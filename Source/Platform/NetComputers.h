// Computers of the local network, found through DNS service discovery (multicast DNS): the hosts
// that announce a workstation, file-sharing or remote-shell service. Discovery needs the system's
// discovery daemon; without it the browser finds nothing and says so, and callers keep asking for
// a typed name.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class TNetworkComputerBrowser {
public:
    // Found gets each host name (without the ".local" domain) once, on Context's thread; it is
    // not called after Context or the browser is gone.
    using TFoundEvent = std::function<void(const QString& HostName)>;
    TNetworkComputerBrowser(QObject* Context, TFoundEvent Found);
    ~TNetworkComputerBrowser();
    TNetworkComputerBrowser(const TNetworkComputerBrowser&) = delete;
    TNetworkComputerBrowser& operator=(const TNetworkComputerBrowser&) = delete;

    // False when discovery could not start (no daemon, no memory): nothing will be found.
    bool Browsing() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> impl_;
};

// The host name a discovered service names, as a computer name: the ".local" domain and the
// trailing dot dropped.
QString DiscoveredComputerName(const QString& HostName);
