// Network computer discovery over the discovery daemon's client library: one browser per service
// type on a polling thread of the library; each new service is resolved to its host, and every
// host is reported once on the caller's thread.
#include "NetComputers.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/thread-watch.h>

namespace {

// Services that computers (rather than printers or media players) announce.
constexpr const char* ComputerServices[] = {"_workstation._tcp", "_smb._tcp", "_ssh._tcp", "_sftp-ssh._tcp",
                                            "_device-info._tcp"};

TDiscoveredHosts::TServiceKey keyOf(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                                    const char* domain)
{
    return {int(interface), int(protocol), QString::fromUtf8(name ? name : ""), QString::fromUtf8(type ? type : ""),
            QString::fromUtf8(domain ? domain : "")};
}

} // namespace

void TDiscoveredHosts::Announced(const TServiceKey& Service) { services_.try_emplace(Service); }

bool TDiscoveredHosts::Resolved(const TServiceKey& Service, const QString& Host)
{
    const auto it = services_.find(Service);
    if (it == services_.end() || Host.isEmpty() || it->second == Host)
        return false;
    // Renamed: the service counts for its new host only.
    if (!it->second.isEmpty() && --hosts_[it->second] == 0)
        hosts_.erase(it->second);
    it->second = Host;
    return ++hosts_[Host] == 1;
}

std::optional<QString> TDiscoveredHosts::Withdrawn(const TServiceKey& Service)
{
    const auto it = services_.find(Service);
    if (it == services_.end())
        return std::nullopt;
    const QString host = it->second;
    services_.erase(it);
    if (host.isEmpty())
        return std::nullopt;
    const auto h = hosts_.find(host);
    if (h == hosts_.end() || --h->second > 0)
        return std::nullopt;
    hosts_.erase(h);
    return host;
}

struct TNetworkComputerBrowser::TImpl {
    QPointer<QObject> context;
    TFoundEvent found;
    TFoundEvent lost;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Touched only on the library's polling thread.
    TDiscoveredHosts hosts;

    void Report(const TFoundEvent& event, const QString& name)
    {
        QObject* target = context.data();
        if (!target || !event || name.isEmpty())
            return;
        // Queued onto the context's thread; dropped by Qt when the context is gone by then.
        QMetaObject::invokeMethod(
            target, [event, name] { event(name); }, Qt::QueuedConnection);
    }

    static void Resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* hostName, const AvahiAddress*, uint16_t, AvahiStringList*, AvahiLookupResultFlags,
                         void* data)
    {
        auto* self = static_cast<TImpl*>(data);
        if (event == AVAHI_RESOLVER_FOUND && hostName) {
            const QString host = DiscoveredComputerName(QString::fromUtf8(hostName));
            if (self->hosts.Resolved(keyOf(interface, protocol, name, type, domain), host))
                self->Report(self->found, host);
        }
        avahi_service_resolver_free(resolver);
    }

    static void Browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data)
    {
        auto* self = static_cast<TImpl*>(data);
        if (event == AVAHI_BROWSER_REMOVE) {
            if (const std::optional<QString> host =
                    self->hosts.Withdrawn(keyOf(interface, protocol, name, type, domain)))
                self->Report(self->lost, *host);
            return;
        }
        if (event != AVAHI_BROWSER_NEW)
            return;
        self->hosts.Announced(keyOf(interface, protocol, name, type, domain));
        // A resolver that cannot be made only loses this one service.
        avahi_service_resolver_new(self->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   AvahiLookupFlags(0), &TImpl::Resolved, self);
    }

    static void ClientChanged(AvahiClient*, AvahiClientState, void*) {}
};

TNetworkComputerBrowser::TNetworkComputerBrowser(QObject* Context, TFoundEvent Found, TFoundEvent Lost)
    : impl_(std::make_unique<TImpl>())
{
    impl_->context = Context;
    impl_->found = std::move(Found);
    impl_->lost = std::move(Lost);
    impl_->poll = avahi_threaded_poll_new();
    if (!impl_->poll)
        return;
    int error = 0;
    // Without the daemon this fails at once: discovery is simply not available.
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), AvahiClientFlags(0), &TImpl::ClientChanged,
                                     impl_.get(), &error);
    if (!impl_->client)
        return;
    for (const char* type : ComputerServices)
        avahi_service_browser_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type, nullptr,
                                  AvahiLookupFlags(0), &TImpl::Browsed, impl_.get());
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        avahi_client_free(impl_->client);
        impl_->client = nullptr;
    }
}

TNetworkComputerBrowser::~TNetworkComputerBrowser()
{
    if (!impl_->poll)
        return;
    // The polling thread ends before the client (and its browsers and resolvers) goes.
    if (impl_->client)
        avahi_threaded_poll_stop(impl_->poll);
    if (impl_->client)
        avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

bool TNetworkComputerBrowser::Browsing() const { return impl_->client != nullptr; }

QString DiscoveredComputerName(const QString& HostName)
{
    // The library hands host names over escaped: a byte outside plain ASCII as "\209", a dot
    // inside a label as "\.". Each label is unescaped (its bytes are UTF-8).
    const QByteArray escaped = HostName.toUtf8();
    const char* next = escaped.constData();
    QStringList labels;
    while (*next) {
        char label[AVAHI_LABEL_MAX];
        if (!avahi_unescape_label(&next, label, sizeof label))
            return {}; // malformed: no computer name
        labels.append(QString::fromUtf8(label));
    }
    if (labels.size() > 1 && labels.back().compare(QStringLiteral("local"), Qt::CaseInsensitive) == 0)
        labels.removeLast();
    return labels.join(u'.');
}
