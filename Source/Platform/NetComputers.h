// Computers of the local network, found through DNS service discovery (multicast DNS): the hosts
// that announce a workstation, file-sharing or remote-shell service. Discovery needs the system's
// discovery daemon; without it the browser finds nothing and says so, and callers keep asking for
// a typed name.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

// Which hosts the services seen on the network belong to: a host is there from its first
// resolved service until its last service is withdrawn.
class TDiscoveredHosts {
public:
    // A service: interface, protocol, name, type, domain.
    using TServiceKey = std::tuple<int, int, QString, QString, QString>;
    // Seen on the network; its host is not yet known.
    void Announced(const TServiceKey& Service);
    // The host of an announced service; answers whether the host is new. A service withdrawn
    // before it was resolved brings no host.
    bool Resolved(const TServiceKey& Service, const QString& Host);
    // The host that left with this service, when it was the host's last one.
    std::optional<QString> Withdrawn(const TServiceKey& Service);

private:
    std::map<TServiceKey, QString> services_; // empty host: not yet resolved
    std::map<QString, int> hosts_;            // services per host
};

class TNetworkComputerBrowser {
public:
    // Found gets each host name (without the ".local" domain) once, on Context's thread, and
    // Lost gets it when the host's last service is withdrawn (a host found again is reported
    // again); neither is called after Context or the browser is gone.
    using TFoundEvent = std::function<void(const QString& HostName)>;
    TNetworkComputerBrowser(QObject* Context, TFoundEvent Found, TFoundEvent Lost = {});
    ~TNetworkComputerBrowser();
    TNetworkComputerBrowser(const TNetworkComputerBrowser&) = delete;
    TNetworkComputerBrowser& operator=(const TNetworkComputerBrowser&) = delete;

    // False when discovery could not start (no daemon, no memory): nothing will be found.
    bool Browsing() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> impl_;
};

// The host name a discovered service names (escaped as the discovery library writes names), as a
// computer name: its labels unescaped, the ".local" domain and the trailing dot dropped; empty
// for a malformed name.
QString DiscoveredComputerName(const QString& HostName);
